// Temporary: replaced by the enclave bridge.
#include "driver/Common/Sgx/DiroEnclave_u.h"

// Leaves *result unwritten, so a caller has to test the status before reading it. SgxSelectTwin
// does so and returns its sgxFailure value for this status.
sgx_status_t EcallNvTlsInitUnify(sgx_enclave_id_t, UINT32*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallNvTlsHandshakeUnify(sgx_enclave_id_t, UINT32*, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallNvTlsReadUnify(sgx_enclave_id_t, UINT32*, void*, UINT16, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallNvTlsGetStateUnify(sgx_enclave_id_t, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallNvTlsExitUnify(sgx_enclave_id_t, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}
