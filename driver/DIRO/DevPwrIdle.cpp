// The device-idle hold is not built yet: no handle is ever made, and each call refuses with 1.
#include "driver/DIRO/DevPwrIdle.h"

#include "driver/Common/Log.h"

UINT32 DeviceIdle_malloc(DeviceIdle* handle)
{
    (void)handle;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 1;
}

UINT32 DeviceIdle_init(DeviceIdle handle, WDFDEVICE device)
{
    (void)handle;
    (void)device;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 1;
}

UINT32 DeviceIdle_stop(DeviceIdle handle)
{
    (void)handle;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 1;
}

UINT32 DeviceIdle_resume(DeviceIdle handle)
{
    (void)handle;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 1;
}

UINT32 DeviceIdle_free(DeviceIdle* handle)
{
    (void)handle;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 1;
}
