// Temporary: replaced by the TEE twins.
// The default form of the navigation-base twin until the trusted-side image state exists: it
// logs "not implemented" and fails, so no caller takes an uncut buffer for a base.
#include "driver/Common/Sgx/TwinShimFmach.h"

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"

UINT32 NavBaseFromImageUnify(UINT16*, UINT32, UINT16, BYTE*, UINT32, UINT32, UINT32, UINT32, UINT32, UINT32)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return kSgxCallFailed;
}
