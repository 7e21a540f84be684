// A stand-in for the enclave run-time's untrusted module, for the loader and bridge tests: every
// entry point the driver resolves, with answers a test can recognise. Enclave 77 is the only one it
// knows. A test may install a dispatcher that answers the enclave calls in the enclave's place;
// without one, an enclave call writes 1000 + its index into the record's first word.
#include <cstddef>
#include <cstdint>

namespace {
constexpr uint64_t kEnclave = 77;
constexpr uint32_t kInvalidEnclave = 0x2002;

using Dispatcher = uint32_t (*)(uint64_t enclaveId, int32_t index, const void* ocallTable, void* record);
Dispatcher gDispatcher = nullptr;
} // namespace

extern "C" {

// Installs the dispatcher (NULL removes it); not a run-time entry point.
__attribute__((visibility("default"))) void fake_sgx_set_dispatcher(Dispatcher dispatcher)
{
    gDispatcher = dispatcher;
}

__attribute__((visibility("default"))) uint32_t
sgx_create_enclavew(const char16_t*, int32_t, void*, int32_t* updated, uint64_t* enclaveId, void*)
{
    if (updated != nullptr) *updated = 0;
    if (enclaveId != nullptr) *enclaveId = kEnclave;
    return 0;
}

__attribute__((visibility("default"))) uint32_t sgx_destroy_enclave(uint64_t enclaveId)
{
    return enclaveId == kEnclave ? 0 : kInvalidEnclave;
}

// Answers through the dispatcher when one is installed, else writes 1000 + the index.
__attribute__((visibility("default"))) uint32_t sgx_ecall(uint64_t enclaveId, int32_t index,
                                                          const void* ocallTable, void* record)
{
    if (enclaveId != kEnclave) return kInvalidEnclave;
    if (gDispatcher != nullptr) return gDispatcher(enclaveId, index, ocallTable, record);
    if (record != nullptr) *static_cast<int32_t*>(record) = 1000 + index;
    return 0;
}

__attribute__((visibility("default"))) void sgx_oc_cpuidex(int32_t cpuInfo[4], int32_t leaf, int32_t subLeaf)
{
    cpuInfo[0] = leaf;
    cpuInfo[1] = subLeaf;
    cpuInfo[2] = 3;
    cpuInfo[3] = 4;
}

__attribute__((visibility("default"))) int32_t sgx_thread_wait_untrusted_event_ocall(const void*)
{
    return 10;
}

__attribute__((visibility("default"))) int32_t sgx_thread_set_untrusted_event_ocall(const void*)
{
    return 11;
}

__attribute__((visibility("default"))) int32_t sgx_thread_setwait_untrusted_events_ocall(const void*,
                                                                                         const void*)
{
    return 12;
}

__attribute__((visibility("default"))) int32_t sgx_thread_set_multiple_untrusted_events_ocall(const void**,
                                                                                              size_t total)
{
    return static_cast<int32_t>(total);
}
}
