// Default forms of the trusted side's frame parse until the trusted-side image state exists:
// both log "not implemented" and fail, so a capture never hands on an image nobody converted.
// They are weak: the trusted side's own definitions replace them when they are linked in.
#include "driver/DIRO/FingerPrint/FpTeeDefault.h"

#include "driver/Common/Log.h"

__attribute__((weak)) INT32 SgxFpParseImage(const BYTE*, UINT32, UINT32, UINT8, UINT32, BYTE*, UINT32)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return static_cast<INT32>(0xE0000001u);
}

__attribute__((weak)) sgx_status_t EcallSgxFpParseImage(sgx_enclave_id_t, UINT32* result, const BYTE*, UINT32,
                                                        UINT32, UINT8, UINT32, BYTE*, UINT32)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    if (result != nullptr) *result = 0xE0000001u;
    return SGX_ERROR_UNEXPECTED;
}
