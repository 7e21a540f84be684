/*
 * Tests the thread pool, the single-thread wrapper and the wait that an exit event can end. Pool
 * requests run GatedRoutine, which counts its start, blocks on a gate and counts its end, so a
 * test can hold workers busy and decide when they finish. The counters sit in a Work object under
 * its lock, and tests wait for conditions on them instead of sleeping. Work must outlive the pool
 * that uses it, so each test frees the pool, or waits until a worker has freed it, before Work
 * goes out of scope.
 */
#include "driver/Common/Handle.h"
#include "driver/Common/List.h"
#include "driver/Common/ThreadGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/debug.h"
#include "support/debug_capture.h"

namespace {

using namespace std::chrono_literals;

// Routines that report their start and wait on a gate the test opens.
struct Work {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    // Atomic because release functions count without taking the lock.
    std::atomic<int> released{0};
    // Manual-reset: once open it lets through the routines already waiting and those that start
    // later.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ~Work() { CloseHandle(gate); }

    // Waits (bounded, as a guard against a hang) until pred holds.
    template <class Pred> bool WaitFor(Pred pred)
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate runs with the lock held, so it may read the counters directly. The 10
        // seconds are real time, not platform clock time, and false means they ran out.
        return changed.wait_for(guard, 10s, [&] { return pred(*this); });
    }
};

DWORD GatedRoutine(LPVOID p)
{
    auto* work = static_cast<Work*>(p);
    {
        std::lock_guard<std::mutex> guard(work->lock);
        ++work->started;
    }
    work->changed.notify_all();
    WaitForSingleObject(work->gate, INFINITE);
    {
        std::lock_guard<std::mutex> guard(work->lock);
        ++work->finished;
    }
    // Still uses Work after the final count is visible, so seeing that count is not enough to
    // destroy Work; the pool has to be freed first.
    work->changed.notify_all();
    return 0;
}

void CountRelease(PVOID p)
{
    ++static_cast<Work*>(p)->released;
}

INT32 Workers(ThreadPool* pool)
{
    // Workers remove themselves from the list on their own threads, so it may be counted only
    // under the pool's lock.
    EnterCriticalSection(pool->lock);
    INT32 n = ListCount(pool->workers);
    LeaveCriticalSection(pool->lock);
    return n;
}

class ThreadGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scale applies to the whole process, so the old value is kept for TearDown to
        // restore.
        previousScale = platform::ClockScale();
        platform::ClockSetScale(100);
    }
    void TearDown() override { platform::ClockSetScale(previousScale); }
    unsigned previousScale = 1;
};

TEST_F(ThreadGroupTest, PoolGrowsOnDemandUpToItsMaximum)
{
    // Three requests are scheduled each time. A maximum of 5 gives 3 workers, one per blocked
    // request; a maximum of 2 gives 2, and the third request stays queued until the gate opens.
    struct Case {
        INT32 max;
        int expectedWorkers;
    } cases[] = {{5, 3}, {2, 2}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        Work work;
        ThreadPool* pool = ThreadPoolCreate(c.max, 3000);
        ASSERT_NE(pool, nullptr);
        for (int i = 0; i < 3; ++i)
            ThreadPoolSchedule(pool, GatedRoutine, &work);
        // The gate is still closed, so the started routines cannot finish and the worker count
        // holds still for the next check.
        ASSERT_TRUE(work.WaitFor([&](Work& w) { return w.started == c.expectedWorkers; }));
        EXPECT_EQ(Workers(pool), c.expectedWorkers);
        SetEvent(work.gate);
        ASSERT_TRUE(work.WaitFor([](Work& w) { return w.finished == 3; })) << "every request runs";
        EXPECT_EQ(Workers(pool), c.expectedWorkers);
        ThreadPoolFree(pool);
    }
}

TEST_F(ThreadGroupTest, IdleWorkerTakesTheNextRequestAndLeavesAfterTheIdleTimeout)
{
    Work work;
    // Opened beforehand, so the routine runs straight through.
    SetEvent(work.gate);
    ThreadPool* pool = ThreadPoolCreate(5, 3000);
    ASSERT_NE(pool, nullptr);
    ThreadPoolSchedule(pool, GatedRoutine, &work);
    ASSERT_TRUE(work.WaitFor([](Work& w) { return w.finished == 1; }));
    // The routine counts itself as finished before the pool has booked the request as done.
    // Scheduling in between could find the worker still busy and add a second one. The OR with 0
    // is an atomic read.
    while (InterlockedOr(&pool->activeRequests, 0) != 0)
        std::this_thread::yield();

    // The worker's idle wait starts after the second request ends, so never before this tick.
    const ULONGLONG idleSince = GetTickCount64();
    ThreadPoolSchedule(pool, GatedRoutine, &work);
    EXPECT_EQ(Workers(pool), 1) << "an idle worker needs no new one";
    ASSERT_TRUE(work.WaitFor([](Work& w) { return w.finished == 2; }));

    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Workers(pool) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Read after the worker has gone, so the difference covers its whole idle wait.
    ULONGLONG left = GetTickCount64();
    EXPECT_EQ(Workers(pool), 0) << "the idle worker leaves";
    EXPECT_GE(left - idleSince, 3000u) << "but not before the idle time-out";
    ThreadPoolFree(pool);
}

TEST_F(ThreadGroupTest, FreeWaitsForRunningRequestsAndReleasesQueuedOnes)
{
    Work work;
    // With a single worker, the first request occupies it and the two that follow must queue.
    ThreadPool* pool = ThreadPoolCreate(1, 3000);
    ASSERT_NE(pool, nullptr);
    ThreadPoolSchedule(pool, GatedRoutine, &work);
    ThreadPoolScheduleEx(pool, GatedRoutine, &work, CountRelease);
    ThreadPoolScheduleEx(pool, GatedRoutine, &work, CountRelease);
    ASSERT_TRUE(work.WaitFor([](Work& w) { return w.started == 1; }));

    // Starts at -1, a value the finished counter cannot have, so an unset result is not taken for
    // a count.
    std::atomic<int> finishedWhenFreed{-1};
    // Copied before the freeing thread starts, since the pool must not be touched once it may be
    // gone.
    HANDLE stop = pool->stopEvent;
    std::thread freeing([&] {
        ThreadPoolFree(pool);
        std::lock_guard<std::mutex> guard(work.lock);
        finishedWhenFreed = work.finished;
    });
    // The pool stays allocated while its routine runs, so its stop event can be watched.
    while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0)
        std::this_thread::yield();
    // Opened only after the stop event is seen. Any earlier, the worker could finish and take a
    // queued request before the pool starts to stop.
    SetEvent(work.gate);
    freeing.join();

    EXPECT_EQ(finishedWhenFreed, 1) << "the running request ended before the pool was freed";
    EXPECT_EQ(work.started, 1) << "queued requests never run";
    EXPECT_EQ(work.released, 2) << "queued requests are released";
}

struct SelfFree {
    ThreadPool* pool;
    Work* work;
    HANDLE done;
    HANDLE queued; // set once the second request is queued, so the pool still exists for it
};

// Frees the pool from inside its only worker. The call has to return without waiting for that same
// worker, or done would never be set.
DWORD FreeOwnPool(LPVOID p)
{
    auto* self = static_cast<SelfFree*>(p);
    WaitForSingleObject(self->queued, INFINITE);
    ThreadPoolFree(self->pool);
    SetEvent(self->done);
    return 0;
}

TEST_F(ThreadGroupTest, FreeFromOwnWorkerReleasesQueuedRequests)
{
    Work work;
    ThreadPool* pool = ThreadPoolCreate(1, 3000);
    ASSERT_NE(pool, nullptr);
    SelfFree self{pool, &work, CreateEventW(nullptr, TRUE, FALSE, nullptr),
                  CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ThreadPoolSchedule(pool, FreeOwnPool, &self);
    ThreadPoolScheduleEx(pool, GatedRoutine, &work, CountRelease);
    // From here on the worker may free the pool, so the test does not use the pointer again.
    SetEvent(self.queued);
    ASSERT_EQ(WaitForSingleObject(self.done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(work.started, 0);
    EXPECT_EQ(work.released, 1);
    CloseHandle(self.done);
    CloseHandle(self.queued);
}

TEST_F(ThreadGroupTest, ScheduleAndCreateRefuseBadArguments)
{
    EXPECT_EQ(ThreadPoolCreate(0, 1000), nullptr);
    EXPECT_EQ(ThreadPoolCreate(-1, 1000), nullptr);
    ThreadPool* pool = ThreadPoolCreate(1, 1000);
    // Neither call returns a status, so the refusal shows in the worker count staying at 0.
    ThreadPoolSchedule(pool, nullptr, nullptr);
    ThreadPoolSchedule(nullptr, GatedRoutine, nullptr);
    EXPECT_EQ(Workers(pool), 0);
    ThreadPoolFree(pool);
}

DWORD SetFlag(LPVOID p)
{
    static_cast<std::atomic<bool>*>(p)->store(true);
    return 0;
}

TEST_F(ThreadGroupTest, JoinReturnsOnceTheThreadHasEnded)
{
    std::atomic<bool> ran{false};
    Thread* thread = ThreadCreate(SetFlag, &ran);
    ASSERT_NE(thread, nullptr);
    // The flag is checked only after the join; the thread object is freed separately afterwards.
    ThreadJoin(thread);
    EXPECT_TRUE(ran);
    ThreadFree(thread);
}

using LogCapture = diro::test::DebugCapture;

TEST_F(ThreadGroupTest, GlobalWaitOutcomes)
{
    // A null logged means that the log is not checked. The time-out case expects the caller's own
    // 1500 in the message, whatever the clock scale.
    struct Case {
        const char* what;
        bool handleSet;
        bool exitSet;
        DWORD timeout;
        BOOL expected;
        const char* logged;
    } cases[] = {
        {"handle", true, false, INFINITE, TRUE, nullptr},
        {"exit event", false, true, INFINITE, FALSE, "recved exit event"},
        {"time-out", false, false, 1500, FALSE, "timeout (1500)"},
        {"both: the handle wins", true, true, INFINITE, TRUE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE exitEvent = CreateEventW(nullptr, TRUE, c.exitSet, nullptr);
        HANDLE handle = CreateEventW(nullptr, TRUE, c.handleSet, nullptr);
        LogCapture log;
        EXPECT_EQ(GlobalWait(exitEvent, handle, c.timeout), c.expected);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
        CloseHandle(exitEvent);
        CloseHandle(handle);
    }
    LogCapture log;
    // Null handles make the wait itself fail, which gives the same FALSE as an exit or a time-out;
    // only the log tells them apart.
    EXPECT_FALSE(GlobalWait(nullptr, nullptr, 0));
    EXPECT_TRUE(log.Contains("WaitForMultipleObjects failed"));
}

} // namespace
