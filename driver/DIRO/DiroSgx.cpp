// Creating, probing and destroying the enclave through the SGX run-time's resolved entry points.
#include "driver/DIRO/DiroSgx.h"

#include <mutex>

#include "driver/Common/GetSysinfo.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/TcpipComm.h"
#include "driver/Common/Sgx/TokenBackup.h"
#include "platform/process.h"

#define SGX_ERROR_ENCLAVE_LOST 0x0004u // the enclave was lost in a power transition
// Matches the size of sgx_launch_token_t, the buffer that enclave creation both reads and
// rewrites.
#define DIRO_SGX_TOKEN_SIZE 1024u
#define DIRO_SGX_RETRY_PAUSE_MS 50u

// The power path and the service's start callback both create and destroy the enclave: one at a
// time, so that no enclave is left behind with its id overwritten.
static std::recursive_mutex gEnclaveLock;

// The new id goes straight into gEnclaveId, so the caller must hold gEnclaveLock and clear the id
// first. updated becomes nonzero when the run-time changed the token, and the 0 asks for a
// non-debug enclave.
static sgx_status_t _CreateEnclave(BYTE* token, INT32* updated)
{
    WCHAR path[MAX_PATH] = {};
    GetWbioPlugPath(path, u"DiroEnclave.signed.dll");
    return gSgxLibrary.createEnclave(path, 0, token, updated, &gEnclaveId, nullptr);
}

// A failure here is only logged, because the second creation attempt follows either way and its
// status is the one reported. The caller checks that the entry point was resolved.
static void _RegisterWhiteListCertificate()
{
    WCHAR path[MAX_PATH] = {};
    GetWbioPlugPath(path, u"sgx_white_list_cert.bin");
    const sgx_status_t status = gSgxLibrary.registerWlCertChain(path);
    if (status != SGX_SUCCESS)
        LOG_PRINT(LOG_LEVEL_FATAL, "sgx_register_wl_cert_chain failed with return status:0x%x", status);
}

UINT32 CreateDiroEnclave()
{
    // The lock has to be recursive: DestroyDiroEnclave takes it again on this same thread, here
    // and on the failure path below.
    std::lock_guard guard(gEnclaveLock);
    // An enclave that still exists is destroyed rather than forgotten.
    if (gEnclaveId != 0) DestroyDiroEnclave();
    BYTE token[DIRO_SGX_TOKEN_SIZE] = {};
    INT32 updated = 0;
    gEnclaveId = 0;
    if (!IsSgxLibraryLoaded() || gSgxLibrary.createEnclave == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "sgx lib is not loaded");
        return 1;
    }
    WCHAR tokenPath[MAX_PATH] = {};
    GetUserFilePath(tokenPath, u"Narvex\\token_diro.dat");
    // A missing backup does not stop creation; it goes on with the token buffer as it stands.
    if (!SgxLoadBackupToken(tokenPath, token)) LOG_PRINT(LOG_LEVEL_DEBUG, "load backup toeken file failed");

    sgx_status_t status = _CreateEnclave(token, &updated);
    // This status skips the certificate and the retry and goes back at once, so that the caller
    // can tell a service that is not running yet from a real failure and call again later.
    if (status == SGX_ERROR_SERVICE_UNAVAILABLE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "sgx create failed, sgx_ret = 0x%x", status);
        return status;
    }
    if (status != SGX_SUCCESS) {
        Sleep(DIRO_SGX_RETRY_PAUSE_MS);
        if (gSgxLibrary.registerWlCertChain != nullptr) _RegisterWhiteListCertificate();
        Sleep(DIRO_SGX_RETRY_PAUSE_MS);
        // The id is cleared before the retry and again if that fails, so a nonzero gEnclaveId
        // keeps meaning that an enclave exists.
        gEnclaveId = 0;
        status = _CreateEnclave(token, &updated);
        if (status != SGX_SUCCESS) {
            LOG_PRINT(LOG_LEVEL_FATAL, "sgx create failed again, sgx_ret = 0x%x", status);
            gEnclaveId = 0;
            return status;
        }
    }
    // Saving a changed token lets the next creation start from it; a failed save costs only a log
    // line.
    if (updated != 0 && !SgxSaveBackupToken(tokenPath, token))
        LOG_PRINT(LOG_LEVEL_DEBUG, "save backup token file failed");

    UINT32 result = 0;
    if (gEnclaveId != 0) EcallEnclaveInit(gEnclaveId, &result); // its answer decides nothing
    // Both lambdas fill these locals, and the globals change only once the result is 0, so a
    // failed query leaves the former lengths in place.
    UINT32 sealGrowth = 0;
    UINT32 encryptGrowth = 0;
    auto ecall = [&](sgx_enclave_id_t id, UINT32* out) {
        return EcallGetSealEncryptLen(id, out, &sealGrowth, &encryptGrowth);
    };
    auto twin = [&] { return GetSealEncryptLen(&sealGrowth, &encryptGrowth); };
    result = SGX_SELECT_TWIN("GetSealEncryptLen", kSgxCallFailed, ecall, twin);
    // An enclave whose growth lengths cannot be read is not kept; after this return gEnclaveId is
    // 0 again.
    if (result != 0) {
        DestroyDiroEnclave();
        return 1;
    }
    gSealIncreaseLen = sealGrowth;
    gAesEncryptIncreaseLen = encryptGrowth;
    LOG_PRINT(LOG_LEVEL_DEBUG, "gSealIncreaseLen = %d, gAesEncryptIncreaseLen = %d", gSealIncreaseLen,
              gAesEncryptIncreaseLen);
    return 0;
}

void DestroyDiroEnclave()
{
    std::lock_guard guard(gEnclaveLock);
    if (gEnclaveId == 0) return;
    // An unresolved entry point is treated as a failed destroy. The id is cleared below whatever
    // the status, so a second call returns early.
    const sgx_status_t status =
        gSgxLibrary.destroyEnclave != nullptr ? gSgxLibrary.destroyEnclave(gEnclaveId) : SGX_ERROR_UNEXPECTED;
    if (status != SGX_SUCCESS)
        LOG_PRINT(LOG_LEVEL_ERROR, "sgx destroy failed, sgx_ret = 0x%x", status);
    else
        LOG_PRINT(LOG_LEVEL_DEBUG, "sgx destroy success");
    gEnclaveId = 0;
}

// Probes by making a real call into the enclave. Without a library or an enclave the answer is
// TRUE before any call is made; after the call, only SGX_ERROR_ENCLAVE_LOST gives TRUE.
BOOL IsSgxPowerLost()
{
    std::lock_guard guard(gEnclaveLock);
    if (!IsSgxLibraryLoaded()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "sgx lib is not loaded");
        return TRUE;
    }
    if (gEnclaveId == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "sgx enclave not created!");
        return TRUE;
    }
    // The probe needs the SGX status itself, so it calls the enclave directly; only an answer
    // that succeeded replaces the growth lengths.
    UINT32 result = 0;
    UINT32 sealGrowth = 0;
    UINT32 encryptGrowth = 0;
    const sgx_status_t status = EcallGetSealEncryptLen(gEnclaveId, &result, &sealGrowth, &encryptGrowth);
    if (status != SGX_SUCCESS) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, sgx status: 0x%x", "GetSealEncryptLen", status);
    } else if (result == 0) {
        gSealIncreaseLen = sealGrowth;
        gAesEncryptIncreaseLen = encryptGrowth;
    }
    if (status == SGX_ERROR_ENCLAVE_LOST) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "enclave power lost");
        // A lost enclave still holds resources in the run-time, so it is destroyed here, which
        // also leaves the id at 0 for the next CreateDiroEnclave.
        DestroyDiroEnclave();
        return TRUE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "enclave still alive, use it!");
    return FALSE;
}
