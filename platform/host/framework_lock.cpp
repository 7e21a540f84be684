// The framework host's spin locks and wait locks.
#include "platform/clock.h"
#include "platform/host/framework_impl.h"

namespace platform::host {

namespace {

// The new lock is parented to the driver object unless the attributes name another parent. The
// null check comes first so that a refused call leaves no object in the registry.
NTSTATUS FxWdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFSPINLOCK* SpinLock)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxSpinLock* object = CreateObject<FxSpinLock>(fw, Attributes, fw->driver, "WdfSpinLockCreate", &status);
    if (object == nullptr) return status;
    *SpinLock = reinterpret_cast<WDFSPINLOCK>(object);
    return STATUS_SUCCESS;
}

// Holds fw->mu for the lookup only. The caller then blocks on the object's own lock without it;
// otherwise a waiter would keep fw->mu and the holder's release, which looks its handle up here
// too, could never get through. The pointer stays usable afterwards because the registry keeps
// objects until the framework ends.
template <typename T> T* FindLock(WDFOBJECT handle, ObjectKind kind, const char* function)
{
    Framework::Impl* fw = gFramework.load();
    if (fw == nullptr) return nullptr;
    std::lock_guard lock(fw->mu);
    return Find<T>(fw, handle, kind, function);
}

void FxWdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    if (auto* object = FindLock<FxSpinLock>(SpinLock, ObjectKind::SpinLock, "WdfSpinLockAcquire"))
        object->lock.lock();
}

// Must run on the thread that acquired the lock, as std::mutex requires.
void FxWdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    if (auto* object = FindLock<FxSpinLock>(SpinLock, ObjectKind::SpinLock, "WdfSpinLockRelease"))
        object->lock.unlock();
}

NTSTATUS FxWdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFWAITLOCK* Lock)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (Lock == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxWaitLock* object = CreateObject<FxWaitLock>(fw, Attributes, fw->driver, "WdfWaitLockCreate", &status);
    if (object == nullptr) return status;
    *Lock = reinterpret_cast<WDFWAITLOCK>(object);
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    auto* object = FindLock<FxWaitLock>(Lock, ObjectKind::WaitLock, "WdfWaitLockAcquire");
    // Also the answer when no framework is running, since FindLock returns null for both.
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    if (Timeout == nullptr) {
        object->lock.lock();
        return STATUS_SUCCESS;
    }
    // A negative timeout is a relative wait in 100 ns units, rounded up to whole milliseconds:
    // -15000 gives (15000 + 9999) / 10000 = 2, and -1 still waits 1 ms. Zero or a positive value
    // gives 0, a single try.
    const ULONGLONG ms = *Timeout < 0 ? (static_cast<ULONGLONG>(-*Timeout) + 9999) / 10000 : 0;
    return object->lock.try_lock_for(platform::ClockRealDuration(ms)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void FxWdfWaitLockRelease(WDFWAITLOCK Lock)
{
    if (auto* object = FindLock<FxWaitLock>(Lock, ObjectKind::WaitLock, "WdfWaitLockRelease"))
        object->lock.unlock();
}

} // namespace

void LockFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfSpinLockCreate);
    FX_SLOT(WdfSpinLockAcquire);
    FX_SLOT(WdfSpinLockRelease);
    FX_SLOT(WdfWaitLockCreate);
    FX_SLOT(WdfWaitLockAcquire);
    FX_SLOT(WdfWaitLockRelease);
}

} // namespace platform::host
