// The framework host's timers: one worker thread each, due times on the process clock.
#include <chrono>

#include "platform/clock.h"
#include "platform/host/framework_impl.h"

namespace platform::host {

// Sets quit under the lock so that TimerLoop sees it on its next check, then waits for the worker.
// The join must happen after the lock is released, because the loop needs fw->mu to finish.
void TimerShutdown(Framework::Impl* fw, FxTimer* timer)
{
    {
        std::lock_guard lock(fw->mu);
        timer->quit = true;
        timer->armed = false;
        timer->cv.notify_all();
    }
    if (!timer->worker.joinable()) return;
    if (timer->worker.get_id() == std::this_thread::get_id())
        timer->worker.detach(); // deleted from its own callback; the loop ends on return
    else
        timer->worker.join();
}

namespace {

// Timers run their callback on a worker thread of their own; due times follow the process clock.
void TimerLoop(Framework::Impl* fw, FxTimer* timer)
{
    // The lock is held throughout except inside the waits and during the callback, so the timer's
    // fields change only under fw->mu.
    std::unique_lock lock(fw->mu);
    while (!timer->quit) {
        if (!timer->armed) {
            timer->cv.wait(lock);
            continue;
        }
        // Any result but a time-out means a notification: the timer may have been restarted,
        // stopped or shut down, so everything is examined again.
        if (timer->cv.wait_until(lock, timer->due) != std::cv_status::timeout) continue;
        if (!timer->armed || timer->quit || std::chrono::steady_clock::now() < timer->due) continue;
        // A one-shot timer is disarmed before its callback, so a restart made inside the callback
        // survives. A periodic timer advances from its previous due time, not from now: due at 100
        // with period 10, it is next due at 110 even if the callback ends at 104.
        if (timer->config.Period == 0)
            timer->armed = false;
        else
            timer->due += platform::ClockRealDuration(timer->config.Period);
        timer->inCallback = true;
        timer->callbackThread = std::this_thread::get_id();
        const PFN_WDF_TIMER callback = timer->config.EvtTimerFunc;
        lock.unlock();
        callback(reinterpret_cast<WDFTIMER>(timer));
        lock.lock();
        timer->inCallback = false;
        fw->cv.notify_all();
    }
}

NTSTATUS FxWdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (Config == nullptr || Timer == nullptr ||
        !CheckSize(fw, Config->Size, sizeof(*Config), "WdfTimerCreate", "WDF_TIMER_CONFIG") ||
        Config->EvtTimerFunc == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfTimerCreate: a timer needs a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    FxTimer* timer = CreateObject<FxTimer>(fw, Attributes, nullptr, "WdfTimerCreate", &status);
    if (timer == nullptr) return status;
    timer->config = *Config;
    // The new thread first needs fw->mu, held here, so it cannot look at the timer before this
    // function returns.
    timer->worker = std::thread([fw, timer] { TimerLoop(fw, timer); });
    *Timer = reinterpret_cast<WDFTIMER>(timer);
    return STATUS_SUCCESS;
}

BOOLEAN FxWdfTimerStart(WDFTIMER Timer, LONGLONG DueTime)
{
    FX_FRAMEWORK(FALSE)
    std::lock_guard lock(fw->mu);
    FxTimer* timer = Find<FxTimer>(fw, Timer, ObjectKind::Timer, "WdfTimerStart");
    if (timer == nullptr) return FALSE;
    const bool wasArmed = timer->armed;
    // Negative: relative, in 100 ns units. An absolute time (positive) is taken as due now.
    const ULONGLONG ms = DueTime < 0 ? (static_cast<ULONGLONG>(-DueTime) + 9999) / 10000 : 0;
    timer->due = std::chrono::steady_clock::now() + platform::ClockRealDuration(ms);
    timer->armed = true;
    timer->cv.notify_all();
    return wasArmed ? TRUE : FALSE;
}

BOOLEAN FxWdfTimerStop(WDFTIMER Timer, BOOLEAN Wait)
{
    FX_FRAMEWORK(FALSE)
    std::unique_lock lock(fw->mu);
    FxTimer* timer = Find<FxTimer>(fw, Timer, ObjectKind::Timer, "WdfTimerStop");
    if (timer == nullptr) return FALSE;
    const bool wasArmed = timer->armed;
    timer->armed = false;
    timer->cv.notify_all();
    // Waiting releases fw->mu, which the loop needs to clear inCallback. A callback stopping its
    // own timer skips the wait, since it would wait for itself.
    if (Wait && timer->callbackThread != std::this_thread::get_id())
        fw->cv.wait(lock, [timer] { return !timer->inCallback; });
    return wasArmed ? TRUE : FALSE;
}

WDFOBJECT FxWdfTimerGetParentObject(WDFTIMER Timer)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxTimer* timer = Find<FxTimer>(fw, Timer, ObjectKind::Timer, "WdfTimerGetParentObject");
    return timer != nullptr ? timer->parent : nullptr;
}

} // namespace

void TimerFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfTimerCreate);
    FX_SLOT(WdfTimerStart);
    FX_SLOT(WdfTimerStop);
    FX_SLOT(WdfTimerGetParentObject);
}

} // namespace platform::host
