// A stand-in for the enclave run-time's service module, for the loader tests.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint32_t sgx_register_wl_cert_chainw(const char16_t*)
{
    return 0;
}
