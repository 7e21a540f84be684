// The USB bus layer: the block of bus handles both bus layers fill, and the USB instance of the
// bus table (target device, pipes, continuous reader, S0 idle).
#pragma once

#include "driver/Contract/LoaderTable.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct DEVICE_CONTEXT;

// The bus handles of the device, filled by the bus layer in use.
extern DevLoaderEnv gDevLoaderEnv;

// The continuous reader's transfer length.
#define USB_READER_TRANSFER_LENGTH 32768u

NTSTATUS UsbDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated);
NTSTATUS UsbDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);

// Finds the bulk-in and bulk-out pipes of the USB target (handles 3, 4, 5, 7 and 8) and selects
// the configuration; 0xC0000184 when either pipe is missing.
NTSTATUS SelectInterfaces(WDFDEVICE device);
// Configures the continuous reader on the bulk-in pipe; it reads while the pipe's target runs.
NTSTATUS UsbConfigContinuousReader(DEVICE_CONTEXT* context);

// The reader's completion: hands each non-empty transfer to the MCU layer's RecvPackage.
EVT_WDF_USB_READER_COMPLETION_ROUTINE EvtReadComplete;
// The reader's failure: marks the USB failure pending and starts USB error recovery; TRUE lets
// the framework reset the pipe and read again.
EVT_WDF_USB_READERS_FAILED EvtReadersFailed;

