// Powering the device up for a moment, so that a transfer never meets an idled device.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

void ActivateDevice(WDFDEVICE device, UINT8 waitForD0);
