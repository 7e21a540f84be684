// The answers given while no started logic exists.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

void DefIoctlHandler(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode);
void OnGetAttributes(WDFREQUEST request);
// Writes every field of a zeroed attributes record after its PayloadSize (kAttributesRecordSize
// bytes); the sub-type tells a touch sensor from a swipe sensor.
void FillAttributesRecord(BYTE* record, UINT32 sensorSubType);
