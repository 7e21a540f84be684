/*
 * Holds the one record of the running stack and the locks that keep its parts from being freed
 * while in use. DevLoaderRecvPackage enters the MCU under a shared hold, and DevLoaderTakeMcu
 * empties the record under an exclusive one, so once the take returns no reader is inside the MCU
 * and none can enter. Until a module installs its own loaders, a placeholder reports each load as
 * failed.
 */
#include "driver/DIRO/DevLoaderStack.h"

#include <shared_mutex>

#include "driver/Common/Log.h"
#include "driver/Contract/McuTable.h"

DevLoaderContextRecord DevLoaderContext = {};

// The USB reader's hand-overs to the MCU hold it shared; taking the MCU away holds it alone.
static std::shared_mutex gReaderGate;

BOOL DevLoaderRecvPackage(const BYTE* data, UINT32 length, BOOL* handled)
{
    // Held for the whole call into the MCU. The receive routine must not call DevLoaderTakeMcu on
    // the same thread, as that would wait for this hold.
    std::shared_lock guard(gReaderGate);
    PVOID mcuContext = DevLoaderContext.mcuContext;
    const McuInterf* interf = DevLoaderContext.mcuInterf;
    if (mcuContext == nullptr || interf == nullptr || interf->RecvPackage == nullptr) return FALSE;
    *handled = interf->RecvPackage(static_cast<McuContext*>(mcuContext), data, length);
    return TRUE;
}

std::shared_mutex& DevLoaderLogicGate()
{
    // Built on first use, so the gate is ready whatever order the modules' globals are initialized
    // in.
    static std::shared_mutex gate;
    return gate;
}

PVOID DevLoaderTakeMcu()
{
    std::unique_lock guard(gReaderGate); // waits for a hand-over in progress
    PVOID mcu = DevLoaderContext.mcuContext;
    DevLoaderContext.mcuContext = nullptr;
    return mcu;
}

static void _NoDevLoaderLoad(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context)
{
    (void)env;
    LOG_PRINT(LOG_LEVEL_ERROR, "no device loader is installed");
    DevLoaderStatus status = {0, 1, DEV_LOADER_LOAD_FAILED};
    if (callback != nullptr) callback(&status, context);
}

static void _NoDevLoaderUnload() {}

const DevLoader gNoDevLoader = {_NoDevLoaderLoad, _NoDevLoaderUnload};

DevLoaderOps gDevLoaderOps = {&gNoDevLoader, &gNoDevLoader, nullptr, nullptr};
