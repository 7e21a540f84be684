// The device loader of sensors behind the companion MCU: it creates the MCU object and brings the
// MCU up, reads the chip id through it, then creates the chip and the logic that the id selects.
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/sync.h"

static void McuDevLoaderUnload();

static void _McuDevLoaderNotify(DevLoaderNotifyCallback callback, PVOID context, UINT32 reenum, UINT32 done,
                                UINT32 status)
{
    DevLoaderStatus record = {reenum, done, status};
    callback(&record, context);
}

// Steps up to the chip-id lookup; FALSE when the load failed. `reenum` set with TRUE: the MCU
// will re-enumerate and the load ends here.
static BOOL _McuDevLoaderBringUp(DevLoaderEnv* env, const McuDescriptor* descriptor,
                                 DevLoaderNotifyCallback callback, PVOID callbackContext, UINT32* reenum)
{
    McuCreateParam param = {env->device, env->commandTarget, env->gpioTarget, descriptor};
    McuContext* mcu = descriptor->CreateContext(&param);
    if (mcu == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Events that arrive before a logic exists reach the stubs.
    descriptor->SetEventCallbacks(mcu, &DefaultIo.events, nullptr);
    descriptor->SetFp(mcu, &DefaultFingerPrint, nullptr);
    DevLoaderContext.mcuDescriptor = descriptor;
    DevLoaderContext.mcuInterf = descriptor->mcuInterf;
    DevLoaderContext.mcuContext = mcu;
    _McuDevLoaderNotify(callback, callbackContext, 0, 0, 0);

    const McuInterf* interf = descriptor->mcuInterf;
    if (!interf->WakeUp(mcu)) LOG_PRINT(LOG_LEVEL_WARN, "WakeUp failed");
    if (!interf->SelfCheck(mcu, reenum)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (*reenum != 0) return TRUE;
    LOG_PRINT(LOG_LEVEL_INFO, "psk process...");
    if (!interf->ProcessPsk(mcu)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "update firmware...");
    if (!interf->UpdateFirmware(mcu, reenum)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// The chip and the logic; FALSE when the load failed.
static BOOL _McuDevLoaderCreateStack(DevLoaderEnv* env, const McuDescriptor* descriptor,
                                     DevLoaderNotifyCallback callback, PVOID callbackContext)
{
    auto* mcu = static_cast<McuContext*>(DevLoaderContext.mcuContext);
    const McuInterf* interf = descriptor->mcuInterf;
    if (!interf->ResetFingerPrint(mcu)) LOG_PRINT(LOG_LEVEL_WARN, "reset fingerprint failed");
    Sleep(10);
    UINT32 chipId = 0;
    if (!interf->GetChipId(mcu, &chipId)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get chipid failed");
        return FALSE;
    }
    const FingerPrint* fingerPrint = gDevLoaderGetFingerPrint(chipId >> 8);
    if (fingerPrint == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "finger print module not found, chipid: 0x%x", chipId);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "chipid: 0x%x, name: %s", chipId, fingerPrint->property->name);
    gFingerPrint = fingerPrint;

    FpCreateParam fpParam = {fingerPrint, descriptor->GetIoHub(mcu), nullptr, nullptr};
    FpContext* chip = fingerPrint->CreateContext(&fpParam);
    if (chip == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    DevLoaderContext.fingerPrint = fingerPrint;
    DevLoaderContext.fpInterf = fingerPrint->fpInterf;
    DevLoaderContext.fpContext = chip;
    descriptor->SetFp(mcu, fingerPrint, chip);
    _McuDevLoaderNotify(callback, callbackContext, 0, 0, 0);

    LogicContext* logicContext = DevLoaderCreateLogic(env, fingerPrint, chip, descriptor, mcu);
    if (logicContext == nullptr) return FALSE;
    if (!descriptor->SetEventCallbacks(mcu, DevLoaderEventsOpen(DevLoaderContext.logic->events),
                                       logicContext)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

static void McuDevLoaderLoad(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (env == nullptr || callback == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    const McuDescriptor* descriptor = gMcuDescriptor;
    gFingerPrint = nullptr;
    UINT32 reenum = 0;
    // A load after a re-enumeration that did not happen finds the MCU object of the last one:
    // free it rather than leave two MCU objects on one target.
    if (DevLoaderContext.mcuContext != nullptr || DevLoaderContext.fpContext != nullptr ||
        DevLoaderContext.logicContext != nullptr) {
        LOG_PRINT(LOG_LEVEL_WARN, "stack of an earlier load still present, freeing it");
        _DevLoaderCleanUp();
    }

    BOOL ok = FALSE;
    if (descriptor == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        ok = _McuDevLoaderBringUp(env, descriptor, callback, context, &reenum);
        if (ok && reenum == 0) ok = _McuDevLoaderCreateStack(env, descriptor, callback, context);
    }
    if (ok) {
        _McuDevLoaderNotify(callback, context, reenum, 1, 0);
    } else {
        McuDevLoaderUnload();
        _McuDevLoaderNotify(callback, context, 0, 1, DEV_LOADER_LOAD_FAILED);
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
}

static void McuDevLoaderUnload()
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    _DevLoaderCleanUp();
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
}

const DevLoader gMcuDevLoader = {McuDevLoaderLoad, McuDevLoaderUnload};
