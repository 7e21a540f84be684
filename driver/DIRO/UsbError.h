// USB error recovery: the write gate every hub transfer passes.
#pragma once

#include "platform/types.h"

struct DEVICE_CONTEXT;

// The device whose USB error fields recovery uses; NULL while recovery is off or was never set up.
extern DEVICE_CONTEXT* gUsbErrorDeviceContext;

// The write gate, called before a transfer takes its hub lock. TRUE at once when recovery is off
// (no device context, UsbErrorSwitch off, active flag 0) or no USB failure is pending; otherwise
// waits up to 1,000 ms for the pipe restart and answers whether it came.
BOOL USBErrorSendData();
