/*
 * Implements events, waits on one or several objects, and critical sections on top of POSIX and
 * standard C++ primitives. Waits share one process-wide mutex and condition variable: a change to
 * a signal state is made under the mutex, then every waiter is woken and tests its own objects
 * again. WaitForSingleObject goes through WaitForMultipleObjects, which turns handles into
 * references and leaves the blocking to SyncWait. Critical sections stand apart from this and use
 * a recursive pthread mutex each.
 */
#include "platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <vector>

#include "platform/clock.h"

namespace platform {
namespace {

struct SyncState {
    std::mutex lock;
    std::condition_variable changed;
};

SyncState& Sync()
{
    static SyncState* state = new SyncState; // outlives static destructors of other units
    return *state;
}

// The signalled flag has no lock of its own; callers of these methods hold the shared mutex.
class EventObject final : public WaitableObject {
public:
    EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    bool IsSignalled() const override { return signalled_; }
    void OnWaitSatisfied() override
    {
        // An auto-reset event lets one wait through and then blocks again, while a manual-reset
        // event stays signalled until ResetEvent.
        if (!manualReset_) signalled_ = false;
    }
    void Set(bool signalled) { signalled_ = signalled; }

private:
    const bool manualReset_;
    bool signalled_;
};

// Returns false when some object is not yet signalled; otherwise consumes what the wait takes.
bool TrySatisfy(std::span<const std::shared_ptr<WaitableObject>> objects, bool waitAll, DWORD& result)
{
    if (waitAll) {
        // Tests all objects before consuming any. If A is a signalled auto-reset event and B is
        // not signalled, the wait goes on and A keeps its signal for others.
        for (const auto& o : objects)
            if (!o->IsSignalled()) return false;
        for (const auto& o : objects)
            o->OnWaitSatisfied();
        result = WAIT_OBJECT_0;
        return true;
    }
    // The lowest signalled index wins and only that object is consumed: with 1 and 2 signalled,
    // the result is WAIT_OBJECT_0 + 1 and object 2 stays signalled.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignalled()) {
            objects[i]->OnWaitSatisfied();
            result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

BOOL SetEventState(HANDLE handle, bool signalled)
{
    auto event = HandleGetAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(Sync().lock);
        event->Set(signalled);
    }
    // The flag was set under the mutex, so a waiter either sees it in its test or is already
    // blocked and receives this wake. A reset can satisfy no wait and needs none.
    if (signalled) SyncWakeAll();
    return TRUE;
}

// Kernel thread ids are never 0, which lets 0 stand for "no owner" in a critical section.
DWORD CurrentTid()
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}

} // namespace

std::mutex& SyncMutex()
{
    return Sync().lock;
}

void SyncWakeAll()
{
    // Wakes everyone because waiters for different objects share the condition variable; a single
    // wake could go to a thread whose objects did not change.
    Sync().changed.notify_all();
}

// Takes the shared mutex itself, so the caller must not hold SyncMutex.
DWORD SyncWait(std::span<const std::shared_ptr<WaitableObject>> objects, bool waitAll, DWORD timeoutMs)
{
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Consuming one object twice in one wait-all has no meaning; the system refuses it too.
        if (waitAll)
            for (std::size_t j = 0; j < i; ++j)
                if (objects[j] == objects[i]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }

    // Fixed once before the loop, so wakes meant for other waiters do not extend the timeout.
    const ClockRealTime deadline = ClockDeadline(timeoutMs);
    auto& s = Sync();
    std::unique_lock<std::mutex> guard(s.lock);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        // Tested before any blocking, so a zero timeout polls and can still succeed.
        if (TrySatisfy(objects, waitAll, result)) return result;
        if (timeoutMs == 0) return WAIT_TIMEOUT;
        if (timeoutMs == INFINITE) {
            s.changed.wait(guard);
        } else if (s.changed.wait_until(guard, deadline) == std::cv_status::timeout) {
            // A signal may arrive between the timeout and the return of the mutex, hence one last
            // test.
            return TrySatisfy(objects, waitAll, result) ? result : WAIT_TIMEOUT;
        }
    }
}

} // namespace platform

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name != nullptr && name[0] != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE h = platform::HandleInsert(
        std::make_shared<platform::EventObject>(manualReset != FALSE, initialState != FALSE));
    // Callers commonly read the last error after creating an event to detect an existing one, so a
    // stale value must not remain.
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE event)
{
    return platform::SetEventState(event, true);
}

BOOL ResetEvent(HANDLE event)
{
    return platform::SetEventState(event, false);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    // The count is checked before it sizes the vector or drives reads from the handle array.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references taken here keep every object alive for the whole wait, even when another
    // thread closes its handle meanwhile.
    std::vector<std::shared_ptr<platform::WaitableObject>> objects(count);
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = platform::HandleGetAs<platform::WaitableObject>(handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return platform::SyncWait(objects, waitAll != FALSE, milliseconds);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    InitializeCriticalSectionAndSpinCount(section, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount)
{
    if (section == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, because a thread may enter a section it already owns.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&section->Lock, &attr);
    pthread_mutexattr_destroy(&attr);
    section->OwningThread = 0;
    section->RecursionCount = 0;
    // Only stored; EnterCriticalSection goes straight to the mutex without spinning.
    section->SpinCount = spinCount;
    if (rc != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_lock(&section->Lock);
    std::atomic_ref(section->OwningThread).store(platform::CurrentTid(), std::memory_order_relaxed);
    // Needs no atomic access, since only the thread holding the mutex changes it.
    ++section->RecursionCount;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    // Leaving a section the caller does not own is a caller bug; refuse it rather than release
    // someone else's lock (the recursive mutex would refuse the unlock as well). The owner field
    // is read atomically because a non-owner may look while the owner writes it.
    if (std::atomic_ref(section->OwningThread).load(std::memory_order_relaxed) != platform::CurrentTid())
        return;
    // The owner is cleared before the unlock; afterwards the store could overwrite the next
    // owner's id. After two enters, the first leave takes the count from 2 to 1 and keeps the
    // owner, and the second clears it.
    if (--section->RecursionCount == 0)
        std::atomic_ref(section->OwningThread).store(0u, std::memory_order_relaxed);
    // Runs on every leave, because the recursive mutex keeps its own count and is freed only when
    // the unlocks match the locks.
    pthread_mutex_unlock(&section->Lock);
}

// No thread may hold or be waiting for the section, as destroying a locked pthread mutex is
// undefined.
void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr) return;
    pthread_mutex_destroy(&section->Lock);
    section->OwningThread = 0;
    section->RecursionCount = 0;
}
