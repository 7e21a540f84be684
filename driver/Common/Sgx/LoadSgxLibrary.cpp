/*
 * Loads the two SGX run-time modules, resolves nine functions from them into gSgxLibrary and
 * forwards calls through the stored pointers. LoadSGXLibrary drives this: LoadModules fills the
 * handles, then walks kEntries, whose slots point back into gSgxLibrary, and a failure at any step
 * makes the whole load fail. The forwarders read the same structure and give a fixed answer while
 * their pointer is null, so they can be called before a load.
 */
#include "driver/Common/Sgx/LoadSgxLibrary.h"

#include "driver/Common/GetSysinfo.h"
#include "platform/library.h"

sgx_enclave_id_t gEnclaveId = 0;
UINT32 gSealIncreaseLen = 0;
UINT32 gAesEncryptIncreaseLen = 0;
SgxLibraryState gSgxLibrary = {};

namespace {

enum SgxModule { kUrts, kUaeService };

// The entry points in resolving order, with the module each lives in and its slot in the state.
struct SgxEntry {
    const char* name;
    SgxModule module;
    void (**slot)();
};

// Erases the field's function type so that one table can hold all the slots. Calls still go
// through the typed field, so its declared signature must match the module's function; nothing
// checks that.
template <class F> void (**Slot(F* field))()
{
    return reinterpret_cast<void (**)()>(field);
}

// Holds the addresses of the fields, not their values, so it can be built before anything is
// loaded.
const SgxEntry kEntries[] = {
    {"sgx_create_enclavew", kUrts, Slot(&gSgxLibrary.createEnclave)},
    {"sgx_destroy_enclave", kUrts, Slot(&gSgxLibrary.destroyEnclave)},
    {"sgx_ecall", kUrts, Slot(&gSgxLibrary.ecall)},
    {"sgx_oc_cpuidex", kUrts, Slot(&gSgxLibrary.ocCpuidex)},
    {"sgx_thread_wait_untrusted_event_ocall", kUrts, Slot(&gSgxLibrary.threadWaitUntrustedEvent)},
    {"sgx_thread_set_untrusted_event_ocall", kUrts, Slot(&gSgxLibrary.threadSetUntrustedEvent)},
    {"sgx_thread_setwait_untrusted_events_ocall", kUrts, Slot(&gSgxLibrary.threadSetwaitUntrustedEvents)},
    {"sgx_thread_set_multiple_untrusted_events_ocall", kUrts,
     Slot(&gSgxLibrary.threadSetMultipleUntrustedEvents)},
    {"sgx_register_wl_cert_chainw", kUaeService, Slot(&gSgxLibrary.registerWlCertChain)},
};

HMODULE LoadFromSystem(LPCWSTR name)
{
    // Zeroed so that the test of path[0] below reads a defined value.
    WCHAR path[MAX_PATH] = {};
    GetSystem32Path(path, name);
    if (path[0] == 0) return nullptr; // GetSystem32Path left the error of the failed call
    return LoadLibraryW(path);
}

BOOL LoadModules()
{
    gSgxLibrary.urts = LoadFromSystem(u"sgx_urts.dll");
    if (gSgxLibrary.urts == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Load sgx_urts.dll Error:%x", GetLastError());
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Load sgx_urts.dll OK");
    gSgxLibrary.uaeService = LoadFromSystem(u"sgx_uae_service.dll");
    if (gSgxLibrary.uaeService == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Load sgx_uae_service.dll Error:%x", GetLastError());
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Load sgx_uae_service.dll OK");
    for (const SgxEntry& entry : kEntries) {
        const HMODULE module = entry.module == kUrts ? gSgxLibrary.urts : gSgxLibrary.uaeService;
        FARPROC address = GetProcAddress(module, entry.name);
        // One missing name fails the load, even if the other entries resolved.
        if (address == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "Load function failed");
            return FALSE;
        }
        *entry.slot = reinterpret_cast<void (*)()>(address);
    }
    return TRUE;
}

} // namespace

UINT32 LoadSGXLibrary()
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // Tests the handles and not the loaded flag, so after FreeSgxLibaray the next call loads and
    // resolves again.
    if (gSgxLibrary.urts != nullptr && gSgxLibrary.uaeService != nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "Sgx library still alive, use it");
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return 0;
    }
    UINT32 result = 0;
    if (LoadModules()) {
        gSgxLibrary.loaded = 1;
    } else {
        // A missing function leaves both handles set. Unless they are cleared here, the next call
        // would take the early return above and report success. The flag needs its own reset, as
        // FreeSgxLibaray does not touch it.
        FreeSgxLibaray();
        gSgxLibrary.loaded = 0;
        result = 1;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

void FreeSgxLibaray()
{
    gSgxLibrary.urts = nullptr;
    gSgxLibrary.uaeService = nullptr;
}

UINT32 IsSgxLibraryLoaded()
{
    return gSgxLibrary.loaded;
}

sgx_status_t SgxEcall(sgx_enclave_id_t enclaveId, UINT32 index, const void* ocallTable, void* record)
{
    if (gSgxLibrary.ecall == nullptr) return SGX_ERROR_INVALID_ENCLAVE_ID;
    // The cast loses nothing, since the listed indices end at 0x31.
    return gSgxLibrary.ecall(enclaveId, static_cast<INT32>(index), ocallTable, record);
}

void SgxOcCpuidex(INT32 cpuInfo[4], INT32 leaf, INT32 subLeaf)
{
    if (gSgxLibrary.ocCpuidex == nullptr) {
        // Writes all four words so that the caller does not read leftovers from its own array.
        if (cpuInfo != nullptr) cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
        return;
    }
    gSgxLibrary.ocCpuidex(cpuInfo, leaf, subLeaf);
}

INT32 SgxThreadWaitUntrustedEventOcall(const void* self)
{
    return gSgxLibrary.threadWaitUntrustedEvent != nullptr ? gSgxLibrary.threadWaitUntrustedEvent(self) : -1;
}

INT32 SgxThreadSetUntrustedEventOcall(const void* waiter)
{
    return gSgxLibrary.threadSetUntrustedEvent != nullptr ? gSgxLibrary.threadSetUntrustedEvent(waiter) : -1;
}

INT32 SgxThreadSetwaitUntrustedEventsOcall(const void* waiter, const void* self)
{
    // Both arguments have the same type, so swapping them compiles; waiter is the thread to wake,
    // self the one that then waits.
    return gSgxLibrary.threadSetwaitUntrustedEvents != nullptr
               ? gSgxLibrary.threadSetwaitUntrustedEvents(waiter, self)
               : -1;
}

INT32 SgxThreadSetMultipleUntrustedEventsOcall(const void** waiters, size_t total)
{
    // total counts the pointers in waiters, not bytes.
    return gSgxLibrary.threadSetMultipleUntrustedEvents != nullptr
               ? gSgxLibrary.threadSetMultipleUntrustedEvents(waiters, total)
               : -1;
}
