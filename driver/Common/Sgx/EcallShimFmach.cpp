// Temporary: replaced by the enclave bridge.
// The enclave-call proxies the F-series chip code calls, until the bridge defines them: without a
// bridge no enclave can be entered.
#include "driver/Common/Sgx/DiroEnclave_u.h"

sgx_status_t EcallNavBaseFromImageUnify(sgx_enclave_id_t, UINT32*, const void*, UINT32, UINT16, void*, UINT32,
                                        UINT32, UINT32, UINT32, UINT32, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}
