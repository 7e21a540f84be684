// The SGX run-time loader, the enclave id and the rule that picks an enclave call or its twin.
//
// Every security-sensitive operation exists twice: an enclave call and an in-process twin. The
// run-time modules "sgx_urts.dll" and "sgx_uae_service.dll" are loaded once per device start from
// the system directory; without them (as on a machine without SGX) the load fails, no enclave is
// created, gEnclaveId stays 0 and every operation runs its twin.
#pragma once

#include <cstddef>

#include "driver/Common/Log.h"
#include "platform/types.h"

using sgx_enclave_id_t = UINT64;
using sgx_status_t = UINT32;

// Status values of the run-time that decide something in the driver.
#define SGX_SUCCESS 0x0000u
#define SGX_ERROR_UNEXPECTED 0x0001u
#define SGX_ERROR_SERVICE_UNAVAILABLE 0x4001u // the SGX service is not running yet
#define SGX_ERROR_INVALID_ENCLAVE_ID 0x2002u

// The process-wide enclave id; 0 while no enclave exists. Written only by enclave creation and
// destruction.
extern sgx_enclave_id_t gEnclaveId;
// Bytes that sealing and the enclave's image encryption add to a buffer (0 without an enclave).
extern UINT32 gSealIncreaseLen;
extern UINT32 gAesEncryptIncreaseLen;

// The run-time's entry points as this driver calls them. The launch token is 1,024 bytes; the
// miscellaneous-attribute record is the run-time's own and passed through untouched.
using SgxCreateEnclaveW = sgx_status_t (*)(const WCHAR* fileName, INT32 debug, void* launchToken,
                                           INT32* launchTokenUpdated, sgx_enclave_id_t* enclaveId,
                                           void* miscAttribute);
using SgxDestroyEnclave = sgx_status_t (*)(sgx_enclave_id_t enclaveId);
using SgxEcallFunction = sgx_status_t (*)(sgx_enclave_id_t enclaveId, INT32 index, const void* ocallTable,
                                          void* record);
using SgxOcCpuidexFunction = void (*)(INT32 cpuInfo[4], INT32 leaf, INT32 subLeaf);
using SgxThreadWaitFunction = INT32 (*)(const void* self);
using SgxThreadSetFunction = INT32 (*)(const void* waiter);
using SgxThreadSetWaitFunction = INT32 (*)(const void* waiter, const void* self);
using SgxThreadSetMultipleFunction = INT32 (*)(const void** waiters, size_t total);
using SgxRegisterWlCertChainW = sgx_status_t (*)(const WCHAR* certificateFile);

// The module handles, the loaded flag and the nine resolved entry points, in this order.
struct SgxLibraryState {
    HMODULE urts;
    HMODULE uaeService;
    UINT32 loaded;
    SgxCreateEnclaveW createEnclave;
    SgxDestroyEnclave destroyEnclave;
    SgxEcallFunction ecall;
    SgxOcCpuidexFunction ocCpuidex;
    SgxThreadWaitFunction threadWaitUntrustedEvent;
    SgxThreadSetFunction threadSetUntrustedEvent;
    SgxThreadSetWaitFunction threadSetwaitUntrustedEvents;
    SgxThreadSetMultipleFunction threadSetMultipleUntrustedEvents;
    SgxRegisterWlCertChainW registerWlCertChain;
};
extern SgxLibraryState gSgxLibrary;

// 0 when both run-time modules are loaded and every entry point resolved (or they already were),
// 1 otherwise (the handles are then forgotten and the loaded flag is 0).
UINT32 LoadSGXLibrary();
// Forgets both module handles; the modules stay mapped, the flag and the entry points stay as
// they are.
void FreeSgxLibaray();
UINT32 IsSgxLibraryLoaded();

// The enclave call through the run-time. Without a resolved "sgx_ecall" it calls nothing and
// answers SGX_ERROR_INVALID_ENCLAVE_ID.
sgx_status_t SgxEcall(sgx_enclave_id_t enclaveId, UINT32 index, const void* ocallTable, void* record);

// Out-call forwarders of the run-time's CPUID and thread-event services. Without the resolved
// function, CPUID answers zeros and the thread services -1.
void SgxOcCpuidex(INT32 cpuInfo[4], INT32 leaf, INT32 subLeaf);
INT32 SgxThreadWaitUntrustedEventOcall(const void* self);
INT32 SgxThreadSetUntrustedEventOcall(const void* waiter);
INT32 SgxThreadSetwaitUntrustedEventsOcall(const void* waiter, const void* self);
INT32 SgxThreadSetMultipleUntrustedEventsOcall(const void** waiters, size_t total);

// The twin selection rule. With an enclave, ecall(gEnclaveId, &result) runs; a nonzero SGX status
// logs "%s failed, sgx status: 0x%x" with the operation's name at level 4 and the operation's
// result becomes sgxFailure (0xE0000001 for a status, 0 for a state or a byte count). Without an
// enclave the twin runs and its result is taken. Neither path is retried.
inline constexpr UINT32 kSgxCallFailed = 0xE0000001u;

template <class Ecall, class Twin>
UINT32 SgxSelectTwin(const char* file, const char* function, UINT32 line, const char* name, UINT32 sgxFailure,
                     Ecall&& ecall, Twin&& twin)
{
    if (gEnclaveId != 0) {
        UINT32 result = 0;
        const sgx_status_t status = ecall(gEnclaveId, &result);
        if (status != SGX_SUCCESS) {
            LogPrint(gLogContext, LOG_LEVEL_ERROR, file, function, line, 0, "%s failed, sgx status: 0x%x",
                     name, status);
            return sgxFailure;
        }
        return result;
    }
    return static_cast<UINT32>(twin());
}

#define SGX_SELECT_TWIN(name, sgxFailure, ecall, twin)                                                       \
    SgxSelectTwin(__FILE__, __func__, __LINE__, (name), (sgxFailure), (ecall), (twin))
