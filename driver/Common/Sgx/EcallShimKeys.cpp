// Temporary: replaced by the enclave bridge.
// The enclave-call proxies the key step and enclave creation use, answering that there is no
// enclave, so that they link until the bridge's own definitions exist.
#include "driver/Common/Sgx/DiroEnclave_u.h"

sgx_status_t EcallGetSealEncryptLen(sgx_enclave_id_t, UINT32*, UINT32*, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallEnclaveInit(sgx_enclave_id_t, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPresetPskIsValidR(sgx_enclave_id_t, UINT32*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPresetPskWriteKey(sgx_enclave_id_t, UINT32*, const void*, UINT32, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}
