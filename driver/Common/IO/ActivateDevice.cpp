// Device activation: a stop-idle and resume-idle pair around nothing, so that the device is in D0
// when the call returns and its idle time-out starts again.
#include "driver/Common/IO/ActivateDevice.h"

#include "driver/Common/Log.h"

void ActivateDevice(WDFDEVICE device, UINT8 waitForD0)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (device == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    const NTSTATUS status = WdfDeviceStopIdle(device, waitForD0 != 0 ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        // No reference was taken: a resume here would release one that someone else holds.
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceStopIdle", status);
        return;
    }
    WdfDeviceResumeIdle(device);
}

void ActivateIoTarget(WDFIOTARGET ioTarget, UINT8 waitForD0)
{
    if (ioTarget == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    ActivateDevice(WdfIoTargetGetDevice(ioTarget), waitForD0);
}
