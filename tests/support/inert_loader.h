// A device loader for tests that set DevLoaderContext up themselves: it builds nothing, touches
// nothing and reports a failed load, so the start-up thread leaves the test's objects alone.
#pragma once

#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/Device.h"

namespace diro::test {

inline void InertLoad(DevLoaderEnv*, DevLoaderNotifyCallback callback, PVOID context)
{
    DevLoaderStatus status{0, 1, DEV_LOADER_LOAD_FAILED};
    if (callback) callback(&status, context);
}

inline void InertUnload() {}

inline const DevLoader kInertLoader = {InertLoad, InertUnload};

// Installs the inert loader for its lifetime.
class InertLoaderScope {
public:
    InertLoaderScope() { gDevLoaderOverride = &kInertLoader; }
    ~InertLoaderScope() { gDevLoaderOverride = nullptr; }
    InertLoaderScope(const InertLoaderScope&) = delete;
    InertLoaderScope& operator=(const InertLoaderScope&) = delete;
};

} // namespace diro::test
