// USB error recovery: after a failed read of the continuous reader, a worker thread stops both
// bulk pipes, resets the USB port and starts the pipes again, while every hub transfer waits at
// the write gate for the restart.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct DEVICE_CONTEXT;

// The device whose USB error fields recovery uses; NULL while recovery is off or was never set up.
extern DEVICE_CONTEXT* gUsbErrorDeviceContext;

// Called when the USB bus layer prepares the hardware: with UsbErrorSwitch set, arms recovery on
// the context (no worker yet, active flag 1, both auto-reset events); otherwise switches it off.
// FALSE only for a NULL context.
BOOL USBErrorInit(DEVICE_CONTEXT* context);
// Called when the USB bus layer releases the hardware: stops the worker and closes the events.
BOOL USBErrorRelease(DEVICE_CONTEXT* context);
// Called by the reader-failure callback: starts the worker on the first failure and signals it.
// Always TRUE, so that the framework resets and restarts the pipe as usual.
BOOL USBErrorEvtReadFailedProcess();
// The write gate, called before a transfer takes its hub lock. TRUE at once when recovery is off
// (no device context, UsbErrorSwitch off, active flag 0) or no USB failure is pending; otherwise
// waits up to 1,000 ms for the pipe restart and answers whether it came.
BOOL USBErrorSendData();
// Disarms recovery until the next USBErrorInit (the MCU is about to reset itself).
BOOL USBErrorResetFlag();

BOOL StartESDWorkRunMonitoring(DEVICE_CONTEXT* context);
BOOL StopESDWorkRunMonitoring(DEVICE_CONTEXT* context);
// Stops both bulk pipes, resets the port and starts the pipes again; TRUE when both run again.
BOOL ResetUsbPort(WDFDEVICE device);
