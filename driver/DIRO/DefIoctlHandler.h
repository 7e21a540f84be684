// The answers given while no started logic exists.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// The size of the sensor attributes record.
inline constexpr size_t kDefaultAttributesSize = 1580;

void DefIoctlHandler(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode);
void OnGetAttributes(WDFREQUEST request);
