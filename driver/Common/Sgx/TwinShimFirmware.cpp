// Temporary: replaced by the key provisioning.
// The default form of the firmware-check key twin until the key provisioning exists: it logs
// "not implemented" and fails, so no image check is keyed with an invented key.
#include "driver/Common/Sgx/TwinShimFirmware.h"

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"

INT32 GetPmkHmac(const void*, UINT32, void*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return static_cast<INT32>(kSgxCallFailed);
}
