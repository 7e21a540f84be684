/*
 * Runs single threads with a releasable join, and pools whose workers take requests from one
 * shared queue. Scheduling queues a request under the pool lock and may start a worker; each
 * worker pops requests, runs them outside the lock and removes its own record when it leaves. The
 * worker list therefore doubles as the count of threads still using the pool, and ThreadPoolFree
 * waits on it before the memory goes. The stop event is never reset, so a stopped pool cannot be
 * used again.
 */
#include "driver/Common/ThreadGroup.h"

#include "driver/Common/Galloc.h"
#include "driver/Common/Handle.h"
#include "driver/Common/List.h"
#include "driver/Common/Log.h"
#include "platform/clock.h"

// Time ThreadPoolFree waits before it reports workers that are still busy.
static constexpr DWORD kPoolBusyReportMs = 500;

// Null is returned only when the record cannot be allocated. A failed event or thread is logged
// and leaves its field null in the returned record.
Thread* ThreadCreate(LPTHREAD_START_ROUTINE routine, PVOID context)
{
    LOG_PRINT(9, "enter");
    auto* thread = static_cast<Thread*>(galloc0(sizeof(Thread)));
    if (!thread) {
        LOG_PRINT(9, "exit");
        return nullptr;
    }
    thread->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!thread->event) LOG_PRINT(4, "%s failed, error: %d", "CreateEvent", GetLastError());
    thread->handle = CreateThread(nullptr, 0, routine, context, 0, &thread->id);
    if (!thread->handle) LOG_PRINT(4, "%s failed, error: %d", "CreateThread", GetLastError());
    LOG_PRINT(9, "exit");
    return thread;
}

void ThreadJoin(Thread* thread)
{
    LOG_PRINT(9, "enter");
    if (!thread) {
        LOG_PRINT(4, "invalid param");
        return;
    }
    // Both handles are read before the wait: the record may be freed while it runs.
    HANDLE event = thread->event;
    HANDLE handle = thread->handle;
    if (!GlobalWait(event, handle, INFINITE)) LOG_PRINT(4, " -->failed");
    LOG_PRINT(9, "exit");
}

// Closing the handle does not end the thread, which runs on by itself. The event is set before it
// is closed so that a join waiting on it wakes up.
void ThreadFree(Thread* thread)
{
    LOG_PRINT(9, "enter");
    if (!thread) {
        LOG_PRINT(4, "invalid param");
        return;
    }
    if (thread->event) SetEvent(thread->event);
    if (thread->handle && thread->handle != INVALID_HANDLE_VALUE) CloseHandle(thread->handle);
    if (thread->event && thread->event != INVALID_HANDLE_VALUE) CloseHandle(thread->event);
    gfree(thread);
    LOG_PRINT(9, "exit");
}

// Only the id counts, so a probe with just its id filled in finds the full record with the handle.
BOOL CompareThreadInfo(const void* data, const void* key, UINT32 length)
{
    if (!data || !key || length != sizeof(ThreadInfo)) return FALSE;
    return static_cast<const ThreadInfo*>(data)->id == static_cast<const ThreadInfo*>(key)->id;
}

// Workers change the count without the lock.
static LONG ActiveRequests(ThreadPool* pool)
{
    // OR with 0 changes nothing and returns the current value as one atomic read.
    return InterlockedOr(&pool->activeRequests, 0);
}

static bool PoolStopped(ThreadPool* pool)
{
    // A zero time-out only polls, and as the event is manual-reset the poll does not use up the
    // signal for other workers.
    return WaitForSingleObject(pool->stopEvent, 0) == WAIT_OBJECT_0;
}

// Releases every queued request; the caller holds the pool lock.
static void PoolReleaseQueued(ThreadPool* pool)
{
    void* data = nullptr;
    UINT32 length = 0;
    while (ListPopFront(pool->requests, &data, &length)) {
        auto* request = static_cast<ThreadPoolRequest*>(data);
        // Runs before the record is freed, as the argument is read from it, and under the pool
        // lock: a release routine must not wait for a thread that needs this lock.
        if (request->release) request->release(request->argument);
        gfree(data);
    }
}

// Needs a pool that no other thread will touch again, because the lock itself is deleted. Queued
// requests get no release call here; PoolReleaseQueued has to run first.
static void PoolDestroy(ThreadPool* pool)
{
    ListDestroy(pool->workers);
    DeleteCriticalSection(pool->lock);
    gfree(pool->lock);
    ListDestroy(pool->requests);
    CloseHandle(pool->workEvent);
    CloseHandle(pool->stopEvent);
    gfree(pool);
}

static DWORD _ThreadPoolWorkThread(LPVOID parameter)
{
    auto* pool = static_cast<ThreadPool*>(parameter);
    ThreadInfo self{};
    self.id = GetCurrentThreadId();

    // The scheduler appends this worker's record under the lock after CreateThread returns.
    EnterCriticalSection(pool->lock);
    // The lookup by id also fills self with the stored record, which supplies the thread handle
    // closed on exit.
    if (!ListFind(pool->workers, &self, sizeof(self), CompareThreadInfo, &self))
        LOG_PRINT(4, "not found thread info, tid: %d", self.id);
    LeaveCriticalSection(pool->lock);

    bool idleExit = false;
    while (!PoolStopped(pool)) {
        void* data = nullptr;
        UINT32 length = 0;
        EnterCriticalSection(pool->lock);
        BOOL taken = ListPopFront(pool->requests, &data, &length);
        // Raised under the same lock as the pop; otherwise a scheduler could see the request gone
        // from the queue and still count this worker as idle.
        if (taken) InterlockedIncrement(&pool->activeRequests);
        LeaveCriticalSection(pool->lock);

        if (taken) {
            auto* request = static_cast<ThreadPoolRequest*>(data);
            request->routine(request->argument);
            gfree(data);
            InterlockedDecrement(&pool->activeRequests);
            if (pool->freeingThread == self.id) break; // the routine freed its own pool
            continue;
        }
        // A true result returns to the loop test, which checks stop and queue afresh. Several
        // signals of the auto-reset event can merge into one, so a wake-up may stand for more than
        // one request; workers pop until the queue is empty.
        if (GlobalWait(pool->stopEvent, pool->workEvent, pool->idleTimeout)) continue;
        EnterCriticalSection(pool->lock);
        // A request may have arrived between the end of the wait and taking the lock. Holding the
        // lock from this check until the record is removed keeps a scheduler from counting on a
        // worker that is about to leave.
        if (ListIsEmpty(pool->requests)) {
            idleExit = true; // keeps the lock
            break;
        }
        LeaveCriticalSection(pool->lock);
    }
    if (!idleExit) {
        LOG_PRINT(7, "module exit");
        // The idle exit already owns the lock; the other ways out take it here, so the removal
        // below runs with it held exactly once.
        EnterCriticalSection(pool->lock);
    }

    if (self.handle) CloseHandle(self.handle);
    // From here on ThreadPoolStop no longer counts this worker, so what is still needed from the
    // pool is copied before the lock is released.
    ListRemove(pool->workers, &self, sizeof(self), CompareThreadInfo);
    INT32 numThreads = ListCount(pool->workers);
    LONG active = ActiveRequests(pool);
    bool freeHere = pool->freeingThread == self.id;
    LeaveCriticalSection(pool->lock);
    // Counted under the lock and logged after it: once the list is empty the pool may be gone.
    LOG_PRINT(10, "thread exit, numThreads: %d, activeRequests: %d", numThreads, active);
    // ThreadPoolFree has already waited for the other workers and emptied the queue, so this
    // thread is the last user.
    if (freeHere) PoolDestroy(pool);
    return 0;
}

ThreadPool* ThreadPoolCreate(INT32 maxThreads, UINT32 idleTimeoutMs)
{
    LOG_PRINT(9, "enter");
    if (maxThreads <= 0) {
        LOG_PRINT(4, "invalid param");
        LOG_PRINT(9, "exit");
        return nullptr;
    }
    auto* pool = static_cast<ThreadPool*>(galloc0(sizeof(ThreadPool)));
    if (!pool) {
        LOG_PRINT(9, "exit");
        return nullptr;
    }
    pool->maxThreads = static_cast<UINT32>(maxThreads);
    pool->idleTimeout = idleTimeoutMs;
    // Manual-reset lets one signal stop all workers, while the auto-reset work event wakes one
    // waiter per signal.
    pool->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pool->workEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    pool->lock = static_cast<CRITICAL_SECTION*>(galloc0(sizeof(CRITICAL_SECTION)));
    pool->workers = ListCreate(0);
    pool->requests = ListCreate(0);
    if (!pool->stopEvent || !pool->workEvent || !pool->lock || !pool->workers || !pool->requests) {
        if (!pool->stopEvent || !pool->workEvent)
            LOG_PRINT(4, "%s failed, error: %d", "CreateEvent", GetLastError());
        if (pool->stopEvent) CloseHandle(pool->stopEvent);
        if (pool->workEvent) CloseHandle(pool->workEvent);
        ListDestroy(pool->workers);
        ListDestroy(pool->requests);
        gfree(pool->lock);
        gfree(pool);
        LOG_PRINT(4, " -->failed");
        LOG_PRINT(9, "exit");
        return nullptr;
    }
    // Initialised only after every allocation has succeeded, which is why the failure path frees
    // the lock's memory without deleting a critical section. No thread starts until the first
    // request.
    InitializeCriticalSection(pool->lock);
    LOG_PRINT(9, "exit");
    return pool;
}

void ThreadPoolScheduleEx(ThreadPool* pool, LPTHREAD_START_ROUTINE routine, PVOID argument,
                          ThreadPoolRelease release)
{
    if (!pool || !routine) {
        LOG_PRINT(4, "invalid param");
        return;
    }
    EnterCriticalSection(pool->lock);
    // Tested under the lock. A request that passes just before the stop may still be queued, and
    // ThreadPoolFree then releases it with the rest.
    if (PoolStopped(pool)) {
        // A stopped pool never runs another request.
        LeaveCriticalSection(pool->lock);
        LOG_PRINT(5, "threadpool stopped, request dropped");
        if (release) release(argument);
        return;
    }
    INT32 numThreads = ListCount(pool->workers);
    UINT32 idle = static_cast<UINT32>(numThreads - ActiveRequests(pool));
    UINT32 pending = static_cast<UINT32>(ListCount(pool->requests));
    // With 3 workers, 2 of them active, 1 is idle: an empty queue starts none, but 1 pending
    // request does if the maximum exceeds 3. An empty pool has 0 idle and 0 pending, so its first
    // request starts a worker.
    if (idle <= pending && static_cast<UINT32>(numThreads) < pool->maxThreads) {
        LOG_PRINT(10, "create new thread");
        ThreadInfo info{};
        info.handle = CreateThread(nullptr, 0, _ThreadPoolWorkThread, pool, 0, &info.id);
        if (info.handle) {
            if (!ListPushBack(pool->workers, &info, sizeof(info))) LOG_PRINT(4, " -->failed");
            numThreads = ListCount(pool->workers);
        } else {
            // The request is queued all the same and waits for a present or later worker.
            LOG_PRINT(4, "%s failed, error: %d", "CreateThread", GetLastError());
        }
    }
    ThreadPoolRequest request{routine, argument, release};
    if (ListPushBack(pool->requests, &request, sizeof(request))) {
        SetEvent(pool->workEvent);
    } else {
        LOG_PRINT(4, " -->failed");
        if (release) release(argument);
    }
    LOG_PRINT(10, "numThreads: %d, pendingRequests: %d, activeRequests: %d", numThreads,
              ListCount(pool->requests), ActiveRequests(pool));
    LeaveCriticalSection(pool->lock);
}

void ThreadPoolSchedule(ThreadPool* pool, LPTHREAD_START_ROUTINE routine, PVOID argument)
{
    ThreadPoolScheduleEx(pool, routine, argument, nullptr);
}

// Sets the stop event and waits until at most `remaining` workers are left.
static void ThreadPoolStop(ThreadPool* pool, INT32 remaining)
{
    ULONGLONG start = GetTickCount64();
    bool reported = false;
    SetEvent(pool->stopEvent);
    INT32 left;
    for (;;) {
        // The lock is held just for the count and not across the sleep, since leaving workers need
        // it to remove their records.
        EnterCriticalSection(pool->lock);
        left = ListCount(pool->workers);
        LeaveCriticalSection(pool->lock);
        if (left <= remaining) break;
        if (!reported && GetTickCount64() - start >= kPoolBusyReportMs) {
            LOG_PRINT(5, "threadpool is not empty");
            reported = true;
        }
        Sleep(1);
    }
    LOG_PRINT(9, "thread left: %d", left);
}

// One thread may free a pool, once, and no one may schedule on it afterwards.
void ThreadPoolFree(ThreadPool* pool)
{
    LOG_PRINT(9, "enter");
    if (!pool) {
        LOG_PRINT(4, "invalid param");
        return;
    }
    ThreadInfo self{};
    self.id = GetCurrentThreadId();
    EnterCriticalSection(pool->lock);
    bool ownWorker = ListFind(pool->workers, &self, sizeof(self), CompareThreadInfo, &self);
    LeaveCriticalSection(pool->lock);

    // A worker of this pool tolerates one remaining record, its own; waiting for 0 would never
    // end, as it cannot leave before its routine returns.
    ThreadPoolStop(pool, ownWorker ? 1 : 0);
    EnterCriticalSection(pool->lock);
    PoolReleaseQueued(pool);
    // The worker loop compares this id after the routine returns, then leaves and destroys the
    // pool, which must stay alive until that point.
    if (ownWorker) pool->freeingThread = self.id;
    LeaveCriticalSection(pool->lock);
    if (!ownWorker) PoolDestroy(pool);
    LOG_PRINT(9, "exit");
}
