// The power-button shield module.
#include "driver/DIRO/PwrBtnShield/PbShield.h"

#include <atomic>
#include <new>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

constexpr INT32 kPoolThreads = 2;
constexpr UINT32 kPoolIdleMs = 2000;

struct PbShieldState {
    const McuInterf* mcuInterf;
    McuContext* mcuContext;
    CRITICAL_SECTION lock; // serialises the commands to the MCU
    ThreadPool* pool;
    std::atomic<UINT32> cancelFlag;
    std::atomic<UINT8> state;    // the current isolation state: 0 isolated, 1 not
    std::atomic<UINT32> enabled; // set by Enable, cleared by Disable and PbShieldResetEnable
};

// One command for the MCU. Each run gets its own copy, so that an enable and a disable queued in
// quick succession each send their own values.
struct PbShieldCommand {
    PbShieldState* owner;
    UINT32 first;  // the isolation value
    UINT32 second; // passed through from the caller
    UINT32 delayMs;
};

PbShieldState* gShield = nullptr;

DWORD PwrBtnShield_Worker(PVOID argument)
{
    const auto* command = static_cast<const PbShieldCommand*>(argument);
    if (command == nullptr || command->owner == nullptr || command->owner->mcuContext == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    PbShieldState* shield = command->owner;
    EnterCriticalSection(&shield->lock);
    if (command->delayMs != 0) Sleep(command->delayMs);
    // The recorded state follows what the MCU accepted: a refused command leaves it as it was.
    if (shield->mcuInterf->SetEcCtrl(shield->mcuContext, command->first, command->second))
        shield->state = command->first != 0 ? 0 : 1;
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LeaveCriticalSection(&shield->lock);
    return 0;
}

DWORD PbShieldPoolWorker(PVOID argument)
{
    PwrBtnShield_Worker(argument);
    gfree(argument);
    return 0;
}

// A command the pool never ran (it was freed first).
void PbShieldReleaseCommand(PVOID argument)
{
    gfree(argument);
}

void PbShieldRun(PbShieldState* shield, UINT32 first, UINT32 second, UINT32 delayMs, UINT32 synchronous)
{
    if (synchronous != 0) {
        PbShieldCommand command = {shield, first, second, delayMs};
        PwrBtnShield_Worker(&command);
        return;
    }
    auto* command = static_cast<PbShieldCommand*>(galloc0(sizeof(PbShieldCommand)));
    if (command == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    *command = {shield, first, second, delayMs};
    ThreadPoolScheduleEx(shield->pool, PbShieldPoolWorker, command, PbShieldReleaseCommand);
}

bool PbShieldReady()
{
    if (gShield == nullptr || gShield->mcuContext == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module not inited");
        return false;
    }
    return true;
}

void PbShieldInit(const McuInterf* mcuInterf, McuContext* mcuContext)
{
    if (!CheckPointers(2, mcuInterf, mcuContext)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    auto* shield = new (std::nothrow) PbShieldState{};
    if (shield == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    shield->mcuInterf = mcuInterf;
    shield->mcuContext = mcuContext;
    shield->cancelFlag = 0;
    shield->state = 1;
    shield->enabled = 0;
    shield->pool = ThreadPoolCreate(kPoolThreads, kPoolIdleMs);
    if (shield->pool == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        delete shield;
        return;
    }
    InitializeCriticalSection(&shield->lock);
    gShield = shield;
}

void PbShieldUninit()
{
    PbShieldState* shield = gShield;
    if (shield == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module not inited");
        return;
    }
    // Freeing the pool waits for a command that is running (a delayed one included) and drops
    // those still queued, so that no worker outlives the state.
    ThreadPoolFree(shield->pool);
    gShield = nullptr;
    DeleteCriticalSection(&shield->lock);
    delete shield;
}

void PbShieldEnable(UINT32 value, UINT32 delayMs, UINT32 synchronous)
{
    if (!PbShieldReady()) return;
    if (gShield->enabled.exchange(1) != 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "PwrBtnShiled has enable.");
        return;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "Power Isolate:ON");
    PbShieldRun(gShield, gEnviroment.powerIsolation == 0 ? 1 : 0, value, delayMs, synchronous);
}

void PbShieldDisable(UINT32 value, UINT32 delayMs, UINT32 synchronous)
{
    if (!PbShieldReady()) return;
    LOG_PRINT(LOG_LEVEL_INFO, "Power Isolate:OFF");
    PbShieldRun(gShield, gEnviroment.powerIsolation, value, delayMs, synchronous);
    gShield->enabled = 0;
}

void PbShieldSetCancelFlag(UINT32 flag)
{
    if (gShield != nullptr) gShield->cancelFlag = flag;
}

UINT32 PbShieldGetCancelFlag()
{
    return gShield != nullptr ? gShield->cancelFlag.load() : 0;
}

BOOL PbShieldGetState()
{
    return gShield != nullptr ? gShield->state.load() : 0;
}

void PbShieldResetEnable()
{
    if (gShield != nullptr) gShield->enabled = 0;
}

} // namespace

const PbShieldModule gPwrBtnShieldModule = {PbShieldInit,     PbShieldUninit,        PbShieldEnable,
                                            PbShieldDisable,  PbShieldSetCancelFlag, PbShieldGetCancelFlag,
                                            PbShieldGetState, PbShieldResetEnable};
