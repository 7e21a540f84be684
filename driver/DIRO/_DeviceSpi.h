// The SPI bus layer with its interrupt: the SPI instance of the bus table.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct DEVICE_CONTEXT;

// Fills the interrupt object (handle 6), the SPB target (handles 7 and 8) and the GPIO target
// (handle 9) of gDevLoaderEnv from the device's resources. Fails without an SPI connection or an
// interrupt resource (0xC0000225), when the interrupt or the SPB target cannot be had, and with the
// first failure among the GPIO open, the S0-idle and the wake settings.
NTSTATUS SpiDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated);
// Closes the SPB and GPIO targets and clears handles 8 and 9.
NTSTATUS SpiDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);

// The interrupt routine, at passive level: the MCU reads its message (in chip mode, the chip its
// interrupt); a failed read raises the logic's EvtIoFailed with the reason 1. Always TRUE.
BOOLEAN EvtInterruptIsr(WDFINTERRUPT interrupt, ULONG messageId);
// The device context of the device that owns the interrupt.
DEVICE_CONTEXT* GetInterruptDeviceContext(WDFINTERRUPT interrupt);
