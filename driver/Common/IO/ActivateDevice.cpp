// Device activation is not built yet: the device is left as it is.
#include "driver/Common/IO/ActivateDevice.h"

#include "driver/Common/Log.h"

void ActivateDevice(WDFDEVICE device, UINT8 waitForD0)
{
    (void)device;
    (void)waitForD0;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
}
