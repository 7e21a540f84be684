/*
 * Creates the logic of the running stack, passes MCU or chip events to it through a counted gate,
 * and takes the stack down again. DevLoaderEventsOpen copies the logic's event table and hands out
 * a table of wrappers; each wrapper checks the gate and counts itself before it calls the logic.
 * DevLoaderEventsClose shuts the gate and waits for calls in progress, and _DevLoaderCleanUp
 * relies on that wait before it frees the logic, then the MCU, then the chip. The replaceable
 * pointers near the top choose the back end and the lookups.
 */
#include "driver/DIRO/DevLoaderImpl.h"

#include <condition_variable>
#include <mutex>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Contract/TestUnitTable.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Mcu/Hollin/UpdateFirmware.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"

const McuDescriptor* gMcuDescriptor = &RealtekMcuDescriptor;

const FingerPrint* gFingerPrint = &gTarselFnSpi;
const Logic* (*gDevLoaderGetLogic)(UINT32 logicType) = GetLogic;
const FingerPrint* (*gDevLoaderGetFingerPrint)(UINT32 chipId) = GetFingerPrintFromChipid;

// The Hollin firmware update names the sensor through the chip lookup, above the MCU layer.
[[maybe_unused]] static const bool kHollinChipLookupFilled = [] {
    // The assignment runs during static initialization; the bool exists only to give it a place to
    // run.
    gHollinChipLookup = GetFingerPrintFromChipid;
    return true;
}();

// The factory-test unit's broken-pixel check: the module the logic put in place.
static BOOL _TestUnitBrokenCheckOnFdtUp(UINT32 mode)
{
    // The module pointer is read at each call, so a module put in later is used without installing
    // the table again.
    return gBrokenCheckModule->CheckOnFdtUp(mode);
}

void DevLoaderInstall()
{
    gDevLoaderOps = {&gMcuDevLoader, &gSpiDevLoader, LogicIsScreenOff, UpdateIapByRealtek};
    gTestUnitOps = {ImageUnsealEncrypt, _TestUnitBrokenCheckOnFdtUp};
}

BOOL LogicIsScreenOff(LogicContext* context)
{
    // Without a logic the screen counts as on.
    return context != nullptr && context->isScreenOff != 0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Event gate

namespace {

// The lock guards target, open and running. It is not held while a handler runs, so events on
// several threads can overlap and a handler may itself close the gate.
struct EventGate {
    std::mutex lock;
    std::condition_variable idle;
    McuEvents target{}; // the logic's table while open
    McuEvents table{};  // what the MCU (or chip) holds
    bool open = false;
    UINT32 running = 0; // handlers in progress
};

EventGate gEventGate;
thread_local UINT32 tEventDepth = 0; // gate handlers running on this thread

// The slot is a template argument because the table holds plain function pointers that cannot
// carry data: each event gets its own instance, which knows which member of target to call.
template <auto Slot, typename Arg> void _GateEvent(LogicContext* context, Arg* argument)
{
    void (*handler)(LogicContext*, Arg*) = nullptr;
    {
        std::lock_guard guard(gEventGate.lock);
        if (!gEventGate.open) return;
        handler = gEventGate.target.*Slot;
        if (handler == nullptr) return;
        // Counted under the same lock that read the open flag. A close therefore either sees this
        // event in the count or has shut the gate before the event looked; no handler slips
        // between the two.
        ++gEventGate.running;
    }
    ++tEventDepth;
    handler(context, argument);
    --tEventDepth;
    std::lock_guard guard(gEventGate.lock);
    if (--gEventGate.running == 0) gEventGate.idle.notify_all();
}

} // namespace

const McuEvents* DevLoaderEventsOpen(const McuEvents* logicEvents)
{
    std::lock_guard guard(gEventGate.lock);
    gEventGate.target = logicEvents != nullptr ? *logicEvents : McuEvents{};
    const McuEvents& t = gEventGate.target;
    McuEvents& g = gEventGate.table;
    g.EvtFdt = t.EvtFdt ? _GateEvent<&McuEvents::EvtFdt, FdtEvent> : nullptr;
    g.EvtNotice = t.EvtNotice ? _GateEvent<&McuEvents::EvtNotice, McuNotice> : nullptr;
    g.EvtImage = t.EvtImage ? _GateEvent<&McuEvents::EvtImage, McuImage> : nullptr;
    g.EvtTlsConn = t.EvtTlsConn ? _GateEvent<&McuEvents::EvtTlsConn, UINT32> : nullptr;
    g.EvtMcuPowerLost = t.EvtMcuPowerLost ? _GateEvent<&McuEvents::EvtMcuPowerLost, McuMsgInfo> : nullptr;
    g.EvtIoFailed = t.EvtIoFailed ? _GateEvent<&McuEvents::EvtIoFailed, UINT32> : nullptr;
    g.EvtAlgorithm = t.EvtAlgorithm ? _GateEvent<&McuEvents::EvtAlgorithm, McuAlgResult> : nullptr;
    gEventGate.open = true;
    // The table has static storage and keeps its wrappers after a close. An MCU that still holds
    // it then calls wrappers that find the gate shut and return.
    return &gEventGate.table;
}

void DevLoaderEventsClose()
{
    std::unique_lock guard(gEventGate.lock);
    gEventGate.open = false;
    gEventGate.target = McuEvents{};
    const UINT32 own = tEventDepth;
    // Handlers further up this thread's own stack cannot return while it waits here, so they are
    // left out. Closing from inside the only running handler gives running 1 and own 1, and the
    // wait ends at once.
    gEventGate.idle.wait(guard, [own] { return gEventGate.running <= own; });
}

// ---------------------------------------------------------------------------------------------
// Clean-up

void _DevLoaderCleanUp()
{
    // Each part is tested for NULL, so a stack that was only partly built, or not at all, goes
    // through the same steps.
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    DevLoaderContextRecord& stack = DevLoaderContext;
    // No event may reach the logic once it is freed: detach the tables first, then wait for the
    // handlers already running.
    if (stack.mcuContext != nullptr && stack.mcuDescriptor != nullptr &&
        stack.mcuDescriptor->SetEventCallbacks)
        stack.mcuDescriptor->SetEventCallbacks(static_cast<McuContext*>(stack.mcuContext), nullptr, nullptr);
    else if (stack.fpContext != nullptr && stack.fingerPrint != nullptr &&
             stack.fingerPrint->SetEventCallbacks)
        stack.fingerPrint->SetEventCallbacks(static_cast<FpContext*>(stack.fpContext), nullptr, nullptr);
    DevLoaderEventsClose();

    {
        std::lock_guard logicGate(DevLoaderLogicGate()); // waits for a display notification
        // The logic goes first, because it was created with pointers to the MCU and the chip and
        // may use them until it is freed.
        if (stack.logicContext != nullptr && stack.logic != nullptr && stack.logic->FreeContext != nullptr)
            stack.logic->FreeContext(stack.logicContext);
        stack.logicContext = nullptr;
    }
    PVOID mcu = DevLoaderTakeMcu(); // waits for a USB hand-over in progress
    if (mcu != nullptr && stack.mcuDescriptor != nullptr && stack.mcuDescriptor->FreeContext != nullptr)
        stack.mcuDescriptor->FreeContext(static_cast<McuContext*>(mcu));
    if (stack.fpContext != nullptr && stack.fingerPrint != nullptr &&
        stack.fingerPrint->FreeContext != nullptr)
        stack.fingerPrint->FreeContext(static_cast<FpContext*>(stack.fpContext));
    // Comes last, since the steps above still need the descriptors in the record to find their
    // FreeContext functions.
    stack = DevLoaderContextRecord{};
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

LogicContext* DevLoaderCreateLogic(DevLoaderEnv* env, const FingerPrint* fingerPrint, FpContext* chip,
                                   const McuDescriptor* descriptor, McuContext* mcu)
{
    const Logic* logic =
        gDevLoaderGetLogic != nullptr ? gDevLoaderGetLogic(fingerPrint->property->logicType) : nullptr;
    if (logic == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    // The table is recorded before the context, so whoever sees a logic context in the record also
    // finds the functions to call and free it.
    DevLoaderContext.logic = logic;
    DevLoaderContext.logicInterf = logic->interf;
    LogicCreateParam param = {env->device, env->gpioTarget, logic, descriptor, mcu, fingerPrint, chip};
    LogicContext* logicContext = logic->CreateContext(&param);
    {
        // Only the store is made under the gate; creating the context happens before it, so a
        // display notification is not held up by that work.
        std::lock_guard logicGate(DevLoaderLogicGate());
        DevLoaderContext.logicContext = logicContext;
    }
    if (logicContext == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return logicContext;
}
