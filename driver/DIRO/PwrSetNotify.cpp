// The display-state notification is not built yet: nothing is registered.
#include "driver/DIRO/PwrSetNotify.h"

#include "driver/Common/Log.h"

DWORD PwrSetNotifyRegister(DEVICE_CONTEXT* context)
{
    (void)context;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD PwrSetNotifyUnregister()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return ERROR_CALL_NOT_IMPLEMENTED;
}
