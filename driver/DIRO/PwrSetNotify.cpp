/*
 * Subscribes to console display changes and turns each one into a global screen flag and a call
 * into the logic. Registering first drops an earlier registration, then stores the new handle
 * under a mutex. The callback runs separately: it checks the setting, updates the flag, then takes
 * the logic gate shared and forwards the state if the logic is present. The flag is therefore
 * current even while no logic is loaded.
 */
#include "driver/DIRO/PwrSetNotify.h"

#include <mutex>
#include <shared_mutex>

#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "platform/endian.h"
#include "platform/wdf/wdf.h"

namespace {

std::mutex gPowerNotifyLock; // register and unregister come from Plug and Play callbacks
HPOWERNOTIFY gPowerNotify = nullptr;

} // namespace

DWORD PwrSetNotifyUnregister()
{
    // The callback does not take this lock, so holding it while the unregistration waits for a
    // running callback cannot deadlock.
    std::lock_guard guard(gPowerNotifyLock);
    if (gPowerNotify == nullptr) return 0;
    const DWORD result = PowerSettingUnregisterNotification(gPowerNotify);
    gPowerNotify = nullptr;
    return result;
}

DWORD PwrSetNotifyRegister(DEVICE_CONTEXT* context)
{
    // Must come before the lock below: it takes the same non-recursive mutex.
    PwrSetNotifyUnregister();
    std::lock_guard guard(gPowerNotifyLock);
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient = {PowerNotifyCallback, context};
    HPOWERNOTIFY handle = nullptr;
    DWORD result = PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK,
                                                    &recipient, &handle);
    if (result == ERROR_SUCCESS && handle == nullptr) {
        result = GetLastError();
        if (result == ERROR_SUCCESS) result = ERROR_GEN_FAILURE; // nothing registered is no success
    }
    // A failed registration leaves null here, which makes a later unregister a no-op returning 0.
    gPowerNotify = result == ERROR_SUCCESS ? handle : nullptr;
    return result;
}

ULONG PowerNotifyCallback(PVOID context, ULONG type, PVOID setting)
{
    (void)type;
    const auto* broadcast = static_cast<const POWERBROADCAST_SETTING*>(setting);
    if (context == nullptr || broadcast == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    if (!(broadcast->PowerSetting == GUID_CONSOLE_DISPLAY_STATE)) return 0;
    // The display state is a DWORD; anything else is no display state.
    if (broadcast->DataLength != sizeof(DWORD)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "display state of %u bytes, ignored", broadcast->DataLength);
        return 0;
    }
    const UINT32 state = platform::LoadLe32(broadcast->Data);
    LOG_PRINT(LOG_LEVEL_TRACE, "display state: %d", state);
    gEnviroment.IsScreenOn = state != 0 ? 1 : 0; // dimmed counts as on
    LOG_PRINT(LOG_LEVEL_TRACE, "gEnviroment.IsScreenOn: %d", gEnviroment.IsScreenOn);

    // The logic is not freed while the notification uses it.
    std::shared_lock logicGate(DevLoaderLogicGate());
    const LogicInterf* interf = DevLoaderContext.logicInterf;
    LogicContext* logic = DevLoaderContext.logicContext;
    // The logic gets the raw value, so for a dimmed display it sees 2 while IsScreenOn is 1.
    if (interf != nullptr && logic != nullptr && interf->EvtScreenOnOff != nullptr)
        interf->EvtScreenOnOff(logic, state);
    else
        LOG_PRINT(LOG_LEVEL_TRACE, "device not ready");
    return 0;
}
