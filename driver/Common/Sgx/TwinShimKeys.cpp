// Temporary: replaced by the enclave bridge.
#include "driver/Common/Sgx/TwinShimKeys.h"

#include "driver/Common/Log.h"

// Either pointer may be null; the growth reported is 0, so lengths computed from it stay
// unchanged.
UINT32 GetSealEncryptLen(UINT32* sealGrowth, UINT32* encryptGrowth)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    if (sealGrowth != nullptr) *sealGrowth = 0;
    if (encryptGrowth != nullptr) *encryptGrowth = 0;
    return 0;
}

// Leaves the token buffer untouched; the 0 tells the caller that no backup was loaded.
UINT32 SgxLoadBackupToken(LPCWSTR, BYTE*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 0;
}

UINT32 SgxSaveBackupToken(LPCWSTR, const BYTE*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return 0;
}
