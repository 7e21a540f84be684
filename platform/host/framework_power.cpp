// The framework host as the power manager: the driver's power-setting registrations and their
// notifications. A registration is called back on the thread that sends the notification; once
// its unregistration returns, it is called no more.
#include <algorithm>

#include "platform/endian.h"
#include "platform/host/framework_impl.h"

namespace platform::host {

namespace {

// The registrations whose callback runs on this thread (a callback may unregister itself).
thread_local std::vector<const PowerRegistration*> tDelivering;

// Counted, not just tested, because a callback can itself send a notification and so put the same
// registration on this thread twice.
int DeliveringHere(const PowerRegistration* registration)
{
    return static_cast<int>(std::count(tDelivering.begin(), tDelivering.end(), registration));
}

// Waits until the deliveries of the registration on other threads have ended; the caller holds
// the lock.
void WaitDelivered(PowerNotifications& power, std::unique_lock<std::mutex>& lock,
                   const std::shared_ptr<PowerRegistration>& registration)
{
    const int own = DeliveringHere(registration.get());
    // Deliveries on this thread cannot end before the caller returns, so waiting for zero from
    // inside a callback would never finish. With running at 3 and own at 1, the wait ends when the
    // two other threads are done.
    power.idle.wait(lock, [&] { return registration->running <= own; });
}

DWORD FxPowerSettingRegisterNotification(LPCGUID SettingGuid, DWORD Flags, HANDLE Recipient,
                                         PHPOWERNOTIFY RegistrationHandle)
{
    FX_FRAMEWORK(ERROR_CALL_NOT_IMPLEMENTED)
    if (RegistrationHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *RegistrationHandle = nullptr;
    // Only callback recipients: the driver has no window or service to be told through.
    const auto* recipient = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(Recipient);
    if (SettingGuid == nullptr || Flags != DEVICE_NOTIFY_CALLBACK || recipient == nullptr ||
        recipient->Callback == nullptr)
        return ERROR_INVALID_PARAMETER;
    auto registration = std::make_shared<PowerRegistration>();
    registration->setting = *SettingGuid;
    // Copied by value, so the driver's structure need not outlive the call; the context inside it
    // stays the driver's own pointer.
    registration->recipient = *recipient;
    PowerNotifications& power = fw->power;
    std::lock_guard lock(power.mu);
    // The handle is a counter value, not an address, so memory reused by a later registration
    // cannot make an old handle match it.
    registration->handle = power.nextHandle++;
    power.registrations.push_back(registration);
    *RegistrationHandle = reinterpret_cast<HPOWERNOTIFY>(registration->handle);
    return ERROR_SUCCESS;
}

DWORD FxPowerSettingUnregisterNotification(HPOWERNOTIFY RegistrationHandle)
{
    FX_FRAMEWORK(ERROR_CALL_NOT_IMPLEMENTED)
    PowerNotifications& power = fw->power;
    std::unique_lock lock(power.mu);
    const auto it = std::find_if(power.registrations.begin(), power.registrations.end(), [&](const auto& r) {
        return reinterpret_cast<HPOWERNOTIFY>(r->handle) == RegistrationHandle;
    });
    if (it == power.registrations.end()) {
        // power.mu is released before fw->mu is taken, so this path never holds both and sets no
        // order between them.
        lock.unlock();
        std::lock_guard faults(fw->mu);
        AddFault(fw, FaultKind::InvalidHandle,
                 "PowerSettingUnregisterNotification: unknown registration " +
                     HandleText(RegistrationHandle));
        return ERROR_INVALID_HANDLE;
    }
    // Keeps the registration alive through the wait, after the list has dropped its own reference.
    const std::shared_ptr<PowerRegistration> registration = *it;
    // Set before the wait gives up the lock: a notification that has already picked this
    // registration as a target, but not yet begun its callback, sees the flag and skips it.
    registration->removed = true;
    power.registrations.erase(it);
    WaitDelivered(power, lock, registration);
    return ERROR_SUCCESS;
}

} // namespace

void PowerFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(PowerSettingRegisterNotification);
    FX_SLOT(PowerSettingUnregisterNotification);
}

void PowerForgetRegistrations(Framework::Impl* fw)
{
    PowerNotifications& power = fw->power;
    std::unique_lock lock(power.mu);
    std::vector<std::shared_ptr<PowerRegistration>> registrations;
    // The list is emptied first because WaitDelivered releases the lock while it waits, and other
    // threads could then change the vector being walked.
    registrations.swap(power.registrations);
    for (const auto& registration : registrations) {
        registration->removed = true;
        WaitDelivered(power, lock, registration);
    }
}

size_t Framework::NotifyPowerSetting(const GUID& setting, std::span<const BYTE> data)
{
    PowerNotifications& power = impl_->power;
    std::vector<std::shared_ptr<PowerRegistration>> targets;
    {
        // Targets are gathered under the lock but called without it, so a callback can register or
        // unregister without blocking on power.mu.
        std::lock_guard lock(power.mu);
        for (const auto& registration : power.registrations)
            if (registration->setting == setting) targets.push_back(registration);
    }
    // The record, DWORD-aligned as the system hands it out, made anew for each callback.
    const size_t bytes = offsetof(POWERBROADCAST_SETTING, Data) + std::max<size_t>(data.size(), 1);
    // Rounded up to whole DWORDs. The data starts at byte 20, so 4 data bytes make 24 bytes and 6
    // DWORDs, while 5 make 25 bytes and 7 DWORDs.
    std::vector<DWORD> storage((bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
    size_t called = 0;
    for (const auto& registration : targets) {
        {
            // The check and the count share one lock hold. Were they apart, an unregistration
            // could see nothing running and return just before the callback starts.
            std::lock_guard lock(power.mu);
            if (registration->removed) continue;
            ++registration->running;
        }
        // The callback gets a writable record, so it is rebuilt to keep one recipient's changes
        // from reaching the next.
        std::fill(storage.begin(), storage.end(), 0);
        auto* record = reinterpret_cast<POWERBROADCAST_SETTING*>(storage.data());
        record->PowerSetting = setting;
        record->DataLength = static_cast<DWORD>(data.size());
        if (!data.empty()) std::memcpy(record->Data, data.data(), data.size());
        // Lets WaitDelivered recognise this delivery as its own thread's if the callback
        // unregisters itself. Nested notifications push and pop in pairs, so the last entry is
        // this one again afterwards.
        tDelivering.push_back(registration.get());
        registration->recipient.Callback(registration->recipient.Context, PBT_POWERSETTINGCHANGE, record);
        tDelivering.pop_back();
        ++called;
        std::lock_guard lock(power.mu);
        --registration->running;
        // Waiters for different registrations share this condition variable, so all are woken and
        // each checks its own count.
        power.idle.notify_all();
    }
    return called;
}

size_t Framework::NotifyDisplayState(DWORD state)
{
    // The state travels as four little-endian bytes: state 1 becomes 01 00 00 00.
    BYTE data[sizeof(DWORD)];
    platform::StoreLe32(data, state);
    return NotifyPowerSetting(GUID_CONSOLE_DISPLAY_STATE, data);
}

size_t Framework::PowerSettingRegistrations(const GUID& setting) const
{
    PowerNotifications& power = impl_->power;
    std::lock_guard lock(power.mu);
    // A registration leaves the list before its unregistration waits, so one whose last callback
    // is still running is not counted.
    return static_cast<size_t>(std::count_if(power.registrations.begin(), power.registrations.end(),
                                             [&](const auto& r) { return r->setting == setting; }));
}

} // namespace platform::host
