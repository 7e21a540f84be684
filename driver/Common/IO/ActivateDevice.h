// Powering the device up for a moment, so that a transfer never meets a device that the framework
// has idled to a low-power state.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// Stops the device's idling (waiting for D0 when asked) and resumes it at once, which restarts
// the idle time-out. A failed stop is logged and not paired with a resume.
void ActivateDevice(WDFDEVICE device, UINT8 waitForD0);
// ActivateDevice on the device that owns the I/O target.
void ActivateIoTarget(WDFIOTARGET ioTarget, UINT8 waitForD0);
