// Events, waits, critical sections and interlocked operations.
//
// Every waitable object (events, threads, and later the layer's other waitables) keeps its state
// under one layer-wide lock and one condition variable: a wait checks all its objects in one
// step, so wait-any and wait-all consume objects atomically, and an object closed while a wait
// is in progress stays alive until that wait ends (the wait holds its own reference).
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "platform/handle.h"
#include "platform/types.h"

// Only ever passed as NULL by our callers; the full record is not needed.
struct SECURITY_ATTRIBUTES;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#ifndef WAIT_OBJECT_0
#define WAIT_OBJECT_0 0x00000000u
#endif
#ifndef WAIT_ABANDONED
#define WAIT_ABANDONED 0x00000080u
#endif
#ifndef WAIT_TIMEOUT
#define WAIT_TIMEOUT 0x00000102u
#endif
#ifndef WAIT_FAILED
#define WAIT_FAILED 0xFFFFFFFFu
#endif
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64u
#endif

namespace platform {

// Base of every object a wait can name. Both hooks are called with SyncMutex() held.
class WaitableObject : public KernelObject {
public:
    virtual bool IsSignalled() const = 0;
    // Called once for each object of a satisfied wait (an auto-reset event resets here).
    virtual void OnWaitSatisfied() {}
};

// The layer-wide lock guarding the state of every waitable object.
std::mutex& SyncMutex();

// Wakes every waiter so it checks its objects again. Call after changing a state (with or
// without SyncMutex() held).
void SyncWakeAll();

// The wait itself, for code of the layer that holds objects rather than handles. Same results as
// WaitForMultipleObjects; the objects must not be null.
DWORD SyncWait(std::span<const std::shared_ptr<WaitableObject>> objects, bool waitAll, DWORD timeoutMs);

} // namespace platform

// Events. A name other than NULL or empty is refused (ERROR_NOT_SUPPORTED): nothing here shares
// events between processes, and an unshared "named" event would fail silently.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events and threads. Wait-any returns WAIT_OBJECT_0 + the lowest signalled index and
// consumes only that object; wait-all consumes all together. 0 ms polls, INFINITE has no limit.
// WAIT_FAILED with ERROR_INVALID_HANDLE for an unknown or closed handle, with
// ERROR_INVALID_PARAMETER for no handles, more than MAXIMUM_WAIT_OBJECTS, or the same object
// twice in a wait-all.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// A recursive lock that callers embed by value. Initialize before use, Delete when done; it
// must not be copied or moved while initialised.
struct CRITICAL_SECTION {
    pthread_mutex_t Lock;
    DWORD OwningThread; // kernel thread id of the owner, 0 when free
    LONG RecursionCount;
    ULONG SpinCount;
};
using PCRITICAL_SECTION = CRITICAL_SECTION*;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Interlocked operations, each a full barrier, with the system's return conventions:
// Increment and Decrement return the new value; Exchange and Or return the value before the
// operation. The Windows signatures take volatile pointers; the operations reach the same object
// through std::atomic_ref, which gives every access the atomicity and order that volatile alone
// does not.
namespace platform::detail {
inline std::atomic_ref<LONG> AtomicRef(LONG volatile* p)
{
    return std::atomic_ref<LONG>(*const_cast<LONG*>(p));
}
} // namespace platform::detail

inline LONG InterlockedIncrement(LONG volatile* addend)
{
    return ++platform::detail::AtomicRef(addend);
}
inline LONG InterlockedDecrement(LONG volatile* addend)
{
    return --platform::detail::AtomicRef(addend);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return platform::detail::AtomicRef(target).exchange(value);
}
inline LONG InterlockedOr(LONG volatile* destination, LONG value)
{
    return platform::detail::AtomicRef(destination).fetch_or(value);
}
