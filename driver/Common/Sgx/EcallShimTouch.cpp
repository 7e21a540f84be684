// Temporary: replaced by the enclave bridge.
#include "driver/Common/Sgx/DiroEnclave_u.h"

// While gEnclaveId is 0, SgxSelectTwin runs the twin and does not come here; with any other id
// this nonzero status makes it log the failure and return sgxFailure.
sgx_status_t EcallInitTEEParam(sgx_enclave_id_t, UINT32*, void*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallReleaseTEEParam(sgx_enclave_id_t, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

// The output buffer is left as the caller passed it, so its content means nothing after this
// status.
sgx_status_t EcallSgxFpParseImage(sgx_enclave_id_t, UINT32*, const void*, UINT32, UINT32, UINT8, UINT32,
                                  void*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPppParamInit(sgx_enclave_id_t, UINT32*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPreprocessorInit(sgx_enclave_id_t, UINT32*, const void*, UINT32, const void*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPreprocessorExit(sgx_enclave_id_t, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPreprocessInitCalidata(sgx_enclave_id_t, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPreprocessLoadCalidata(sgx_enclave_id_t, UINT32*, const void*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

// Does not write *length; a caller must not size a buffer from it unless the status is 0.
sgx_status_t EcallPreprocessGetCalidataLen(sgx_enclave_id_t, UINT32*, UINT32*)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}

sgx_status_t EcallPreprocessSaveCalidata(sgx_enclave_id_t, UINT32*, void*, UINT32)
{
    return SGX_ERROR_INVALID_ENCLAVE_ID;
}
