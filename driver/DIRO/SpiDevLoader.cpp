// The device loader of sensors on the SPI bus without an MCU: the chip context makes its own I/O
// hub, the chip id is read from the chip itself, and the logic talks to the chip directly. This
// build never selects it (the MCU-mode switch stays on).
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/endian.h"

static void SpiDevLoaderUnload();

static FpContext* _SpiDevLoaderCreateChip(DevLoaderEnv* env, const FingerPrint* fingerPrint)
{
    FpCreateParam param = {fingerPrint, nullptr, env->commandTarget, env->gpioTarget};
    FpContext* chip = fingerPrint->CreateContext(&param);
    if (chip == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return chip;
}

static UINT32 _SpiDevLoaderChipId(const BYTE bytes[4])
{
    return platform::LoadLe32(bytes);
}

// Everything after the parameter check; FALSE when the load failed. `unrecorded` receives a chip
// context that exists but is not yet in DevLoaderContext.
static BOOL _SpiDevLoaderLoad(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context,
                              FpContext** unrecorded)
{
    const FingerPrint* fingerPrint = gFingerPrint;
    if (fingerPrint == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    FpContext* chip = _SpiDevLoaderCreateChip(env, fingerPrint);
    if (chip == nullptr) return FALSE;
    *unrecorded = chip;
    if (!fingerPrint->fpInterf->FpResetFingerPrint(chip, nullptr))
        LOG_PRINT(LOG_LEVEL_WARN, "reset fingerprint failed");
    BYTE bytes[4] = {};
    if (!fingerPrint->fpInterf->GetChipId(chip, bytes)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get chipid failed");
        return FALSE;
    }
    const UINT32 chipId = _SpiDevLoaderChipId(bytes);
    LOG_PRINT(LOG_LEVEL_INFO, "chipid: 0x%x, name: %s", chipId, fingerPrint->property->name);
    if ((chipId >> 8) != fingerPrint->property->chipId) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "chipid not equal, free fpContext");
        fingerPrint->FreeContext(chip);
        *unrecorded = nullptr;
        fingerPrint = GetFingerPrintFromChipidSpi(chipId >> 8);
        if (fingerPrint == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "finger print module not found, chipid: 0x%x", chipId);
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_DEBUG, "create fpContext again");
        chip = _SpiDevLoaderCreateChip(env, fingerPrint);
        if (chip == nullptr) return FALSE;
        LOG_PRINT(LOG_LEVEL_INFO, "chipid: 0x%x, name: %s", chipId, fingerPrint->property->name);
    }
    DevLoaderContext.fingerPrint = fingerPrint;
    DevLoaderContext.fpInterf = fingerPrint->fpInterf;
    DevLoaderContext.fpContext = chip;
    *unrecorded = nullptr;
    DevLoaderStatus progress = {0, 0, 0};
    callback(&progress, context);

    LogicContext* logicContext = DevLoaderCreateLogic(env, fingerPrint, chip, nullptr, nullptr);
    if (logicContext == nullptr) return FALSE;
    if (!fingerPrint->SetEventCallbacks(chip, DevLoaderEventsOpen(DevLoaderContext.logic->events),
                                        logicContext)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

static void SpiDevLoaderLoad(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (env == nullptr || callback == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    FpContext* unrecorded = nullptr;
    DevLoaderStatus status = {0, 1, 0};
    if (!_SpiDevLoaderLoad(env, callback, context, &unrecorded)) {
        // The first guess's chip context, when the load failed before it was recorded.
        if (unrecorded != nullptr && gFingerPrint != nullptr) gFingerPrint->FreeContext(unrecorded);
        SpiDevLoaderUnload();
        status.status = DEV_LOADER_LOAD_FAILED;
    }
    callback(&status, context);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
}

static void SpiDevLoaderUnload()
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    _DevLoaderCleanUp();
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
}

const DevLoader gSpiDevLoader = {SpiDevLoaderLoad, SpiDevLoaderUnload};
