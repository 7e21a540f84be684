// The SPI bus layer with its interrupt: the SPI instance of the bus table.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

NTSTATUS SpiDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated);
NTSTATUS SpiDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
