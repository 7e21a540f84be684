// No-op event-trace registration (see etw.h).
#include "platform/etw.h"

#include <atomic>

namespace {
// Starts at 1 because EventSetInformation and EventUnregister refuse 0 as a handle.
std::atomic<REGHANDLE> gNextHandle{1};
} // namespace

ULONG EventRegister(const GUID* providerId, PENABLECALLBACK, PVOID, PREGHANDLE regHandle)
{
    if (providerId == nullptr || regHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *regHandle = gNextHandle.fetch_add(1);
    return ERROR_SUCCESS;
}

ULONG EventSetInformation(REGHANDLE regHandle, ULONG, PVOID information, ULONG length)
{
    // The information is checked but not used; a null pointer passes only with length 0.
    if (regHandle == 0 || (information == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

ULONG EventUnregister(REGHANDLE regHandle)
{
    return regHandle == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}
