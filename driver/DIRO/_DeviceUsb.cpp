// The USB bus layer is not built yet: preparing the hardware opens nothing and reports it.
#include "driver/DIRO/_DeviceUsb.h"

#include "driver/Common/Log.h"

DevLoaderEnv gDevLoaderEnv = {};

NTSTATUS UsbDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated)
{
    (void)device;
    (void)resourcesRaw;
    (void)resourcesTranslated;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS UsbDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated)
{
    (void)device;
    (void)resourcesTranslated;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return STATUS_NOT_IMPLEMENTED;
}
