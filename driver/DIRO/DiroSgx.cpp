// Enclave creation is not built yet: no enclave is ever created, so every enclave operation runs
// its in-process twin.
#include "driver/DIRO/DiroSgx.h"

#include "driver/Common/Log.h"

UINT32 CreateDiroEnclave()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 1;
}

void DestroyDiroEnclave()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
}

BOOL IsSgxPowerLost()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return TRUE; // no enclave exists
}
