// The device loader of sensors on the SPI bus without an MCU. Not built yet: a load reports failure,
// so the device stays without a logic and requests get the default answers.
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderImpl.h"

static void SpiDevLoaderLoad(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context)
{
    (void)env;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    if (callback == nullptr) return;
    DevLoaderStatus status = {0, 1, DEV_LOADER_LOAD_FAILED};
    callback(&status, context);
}

static void SpiDevLoaderUnload()
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
}

const DevLoader gSpiDevLoader = {SpiDevLoaderLoad, SpiDevLoaderUnload};
