/*
 * Pins down how events, single and multiple waits, critical sections and interlocked operations
 * behave, including their error codes. Event tests mostly look at state through zero-time-out
 * waits, which consume auto-reset events, so the order of the checks is part of the test. Tests
 * that need a second party hand a record on their own stack to a thread routine and wait for the
 * thread's handle before reading the result. The fixture restores the clock scale because one test
 * speeds the clock up.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"

namespace {

// Closes the handles a test creates, whatever happens.
struct Handles {
    std::vector<HANDLE> list;
    // Hands the handle back so that a create call can be wrapped in place. A null from a failed
    // create is stored too and skipped at destruction; checking it is left to the test. A handle
    // added here must not be closed by the test as well.
    HANDLE Add(HANDLE h)
    {
        list.push_back(h);
        return h;
    }
    ~Handles()
    {
        for (HANDLE h : list)
            if (h != nullptr) CloseHandle(h);
    }
};

// True when the event is signalled; consumes an auto-reset event.
bool Poll(HANDLE h)
{
    // A zero time-out never blocks. A failed wait also gives false, so a bad handle looks the same
    // as an unset event.
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override { savedScale = platform::ClockScale(); }
    void TearDown() override { platform::ClockSetScale(savedScale); }
    unsigned savedScale = 1;
    Handles handles;
};

// Position i in the arrays describes event i. `manual` true makes a manual-reset event, and
// `signalledAfter` is what a poll finds once the wait has returned.
struct AnyCase {
    const char* name;
    bool manual[2];
    bool signalled[2];
    DWORD expected;
    bool signalledAfter[2];
};

TEST_F(SyncTest, WaitAnyPicksLowestIndexAndConsumesOnlyTheWinner)
{
    // In "both auto" both events are set: the wait reports index 0 and clears it, event 1 is
    // untouched, so the polls give false, true. In the next row event 0 is manual-reset, so
    // winning does not clear it and both polls give true.
    const AnyCase cases[] = {
        {"both auto", {false, false}, {true, true}, WAIT_OBJECT_0, {false, true}},
        {"manual wins, stays set", {true, false}, {true, true}, WAIT_OBJECT_0, {true, true}},
        {"only second", {false, false}, {false, true}, WAIT_OBJECT_0 + 1, {false, false}},
        {"second manual", {false, true}, {false, true}, WAIT_OBJECT_0 + 1, {false, true}},
        {"none", {false, true}, {false, false}, WAIT_TIMEOUT, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h[2];
        for (int i = 0; i < 2; ++i)
            h[i] = handles.Add(CreateEventW(nullptr, c.manual[i], c.signalled[i], nullptr));
        ASSERT_NE(h[0], nullptr);
        ASSERT_NE(h[1], nullptr);
        EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), c.expected);
        // Polling consumes auto-reset events as well, so an event is looked at just once per row.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(Poll(h[i]), c.signalledAfter[i]) << "index " << i;
    }
}

TEST_F(SyncTest, SetAndResetEvent)
{
    HANDLE manual = handles.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE automatic = handles.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_FALSE(Poll(manual));
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_TRUE(Poll(manual));
    // The second poll shows that the first one did not clear a manual-reset event.
    EXPECT_TRUE(Poll(manual));
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_FALSE(Poll(manual));

    ASSERT_TRUE(SetEvent(automatic));
    ASSERT_TRUE(SetEvent(automatic)); // setting twice still releases one wait
    EXPECT_TRUE(Poll(automatic));
    EXPECT_FALSE(Poll(automatic));
}

TEST_F(SyncTest, WaitAllConsumesNothingUntilAllAreSignalled)
{
    HANDLE h[2] = {handles.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr)),
                   handles.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr))};
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT);
    // This poll takes the signal, which is why h[0] is set again before the wait that should
    // succeed.
    EXPECT_TRUE(Poll(h[0])) << "a failed wait-all consumed its signalled object";

    ASSERT_TRUE(SetEvent(h[0]));
    ASSERT_TRUE(SetEvent(h[1]));
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(Poll(h[0]));
    EXPECT_FALSE(Poll(h[1]));
}

// A waiter blocked in wait-all on {a, b} must not take `a` while `b` is unset, even though it is
// woken by every change: another waiter gets `a`.
struct WaitAllContext {
    HANDLE events[2];
    DWORD result = 0;
};

DWORD WINAPI WaitAllRoutine(LPVOID p)
{
    auto* c = static_cast<WaitAllContext*>(p);
    // Stored before the thread ends, so whoever has waited for the thread's handle can read it
    // without a lock.
    c->result = WaitForMultipleObjects(2, c->events, TRUE, INFINITE);
    return 0;
}

TEST_F(SyncTest, BlockedWaitAllIsAtomic)
{
    WaitAllContext c;
    c.events[0] = handles.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    c.events[1] = handles.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE thread = handles.Add(CreateThread(nullptr, 0, WaitAllRoutine, &c, 0, nullptr));
    ASSERT_NE(thread, nullptr);

    // With events[1] unset, the waiter may wake but must leave events[0] alone. Had it taken the
    // signal, the wait below would run into its 5000 ms limit. That wait consumes the signal
    // itself, so the next round starts with both events unset.
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(SetEvent(c.events[0]));
        std::this_thread::yield();
        ASSERT_EQ(WaitForSingleObject(c.events[0], 5000), WAIT_OBJECT_0) << "round " << round;
    }
    // Now both become set and this thread no longer competes, so the waiter gets the pair. The
    // polls at the end find both cleared, which shows that it consumed them together.
    ASSERT_TRUE(SetEvent(c.events[1]));
    ASSERT_TRUE(SetEvent(c.events[0]));
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(c.result, WAIT_OBJECT_0);
    EXPECT_FALSE(Poll(c.events[0]));
    EXPECT_FALSE(Poll(c.events[1]));
}

TEST_F(SyncTest, TimeOutFollowsTheScaledClock)
{
    // At this scale 1500 ticks have to pass in less than 1000 real milliseconds, which a wait on
    // the unscaled clock could not manage. The same holds for the 30000 ms wait at the end, which
    // would otherwise stall the test run for half a minute.
    platform::ClockSetScale(1000);
    HANDLE e = handles.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const ULONGLONG ticksBefore = GetTickCount64();
    const auto realBefore = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 1500), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - ticksBefore, 1500u);
    EXPECT_LT(std::chrono::steady_clock::now() - realBefore, std::chrono::milliseconds(1000));
    EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 30000), WAIT_TIMEOUT);
}

// A signal from another thread ends a wait with a long time-out.
TEST_F(SyncTest, SignalFromAnotherThreadEndsTheWait)
{
    HANDLE e = handles.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // The set may come before or after the wait begins. An auto-reset event stays signalled until
    // a wait takes it, so neither order can hang.
    std::thread setter([e] { SetEvent(e); });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    setter.join();
}

// Derives from KernelObject and not from WaitableObject, which gives a valid handle that cannot be
// waited on.
class PlainObject : public platform::KernelObject {};

TEST_F(SyncTest, BadHandlesAndArgumentsFail)
{
    HANDLE good = handles.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Inserted after `closed` was closed. The test needs this object to get a different handle
    // value, or the last CloseHandle(closed) below would succeed.
    HANDLE plain = handles.Add(platform::HandleInsert(std::make_shared<PlainObject>()));
    // One entry over the limit. The full list must be refused, its first MAXIMUM_WAIT_OBJECTS
    // entries accepted, and its first two serve as duplicates in a wait-any.
    std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, good);

    // In "closed after good" the first handle is already signalled, yet the call must fail: a bad
    // handle anywhere in the list outweighs a ready one.
    struct Case {
        const char* name;
        std::vector<HANDLE> list;
        BOOL waitAll;
        DWORD error;
    };
    const Case cases[] = {
        {"closed", {closed}, FALSE, ERROR_INVALID_HANDLE},
        {"closed after good", {good, closed}, FALSE, ERROR_INVALID_HANDLE},
        {"null", {nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {"invalid value", {INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
        {"not waitable", {plain}, FALSE, ERROR_INVALID_HANDLE},
        {"no handles", {}, FALSE, ERROR_INVALID_PARAMETER},
        {"more than the maximum", tooMany, FALSE, ERROR_INVALID_PARAMETER},
        {"same object twice in wait-all", {good, good}, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops an error left by the row before from passing as this row's result.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.list.size()), c.list.data(), c.waitAll, 0),
                  WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, tooMany.data(), FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, tooMany.data(), FALSE, 0), WAIT_OBJECT_0) << "duplicates in wait-any";

    // An infinite wait on a dead handle has to fail at once; blocking here would hang the test.
    EXPECT_EQ(WaitForSingleObject(closed, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(plain));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(closed));
}

TEST_F(SyncTest, NamedEventsAreRefused)
{
    SetLastError(ERROR_SUCCESS);
    // Failing outright matters: an unnamed event returned in its place would look shared to the
    // caller while no other opener could find it.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_NE(handles.Add(CreateEventW(nullptr, TRUE, FALSE, u"")), nullptr);
}

// Reports when a wait has looked at it, so the test knows the wait holds its references.
class ProbeObject : public platform::WaitableObject {
public:
    // Never signalled, so it cannot end the wait; it only records that the waiting thread has got
    // as far as examining its objects.
    bool IsSignalled() const override
    {
        checked.store(true);
        return false;
    }
    // Mutable because the const check sets it, atomic because the test thread spins on it
    // meanwhile.
    mutable std::atomic<bool> checked{false};
};

struct CloseDuringWait {
    HANDLE list[3];
    DWORD result = 0;
};

DWORD WINAPI CloseDuringWaitRoutine(LPVOID p)
{
    auto* c = static_cast<CloseDuringWait*>(p);
    c->result = WaitForMultipleObjects(3, c->list, FALSE, INFINITE);
    return 0;
}

TEST_F(SyncTest, HandleClosedDuringAWaitKeepsTheObjectAlive)
{
    auto probe = std::make_shared<ProbeObject>();
    CloseDuringWait c;
    c.list[0] = CreateEventW(nullptr, FALSE, FALSE, nullptr); // closed while waited on
    c.list[1] = handles.Add(platform::HandleInsert(probe));
    c.list[2] = handles.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE thread = handles.Add(CreateThread(nullptr, 0, CloseDuringWaitRoutine, &c, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    // Closing list[0] before the wait has resolved its handles would make the call fail with
    // ERROR_INVALID_HANDLE, so the test holds back until the probe has been examined.
    while (!probe->checked.load())
        std::this_thread::yield();

    ASSERT_TRUE(CloseHandle(c.list[0]));
    ASSERT_TRUE(SetEvent(c.list[2]));
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // Index 2 means that the closed handle at index 0 neither ended the wait nor made it fail.
    EXPECT_EQ(c.result, WAIT_OBJECT_0 + 2);
}

// Critical sections: recursive on the owner, closed to others until the owner leaves fully.
struct Owned {
    int before = 0;
    CRITICAL_SECTION lock; // embedded by value, as callers do
    int after = 0;
};

// A thread's view of the section: what it did, and its result (0xDEAD when it did not run).
struct Visit {
    CRITICAL_SECTION* section;
    DWORD result = 0xDEAD;
};

// 1 when the section's lock is free for this thread, 0 when another thread holds it.
DWORD WINAPI TryLockRoutine(LPVOID p)
{
    auto* v = static_cast<Visit*>(p);
    v->result = 0;
    // Goes to the mutex directly, so the owner and recursion fields stay as they are. The answer
    // describes other threads' access only when this runs on a thread that does not own the
    // section.
    if (pthread_mutex_trylock(&v->section->Lock) != 0) return 0;
    pthread_mutex_unlock(&v->section->Lock);
    v->result = 1;
    return 0;
}

DWORD WINAPI EnterRoutine(LPVOID p)
{
    auto* v = static_cast<Visit*>(p);
    EnterCriticalSection(v->section);
    LeaveCriticalSection(v->section);
    // Reached only after a full enter and leave, so 7 tells a completed visit from one that never
    // got in.
    v->result = 7;
    return 0;
}

DWORD WINAPI LeaveWithoutOwningRoutine(LPVOID p)
{
    auto* v = static_cast<Visit*>(p);
    // The caller does not own the section; the call has to return and leave the owner's hold
    // intact.
    LeaveCriticalSection(v->section);
    v->result = 0;
    return 0;
}

// Runs the routine on a new thread, which therefore owns nothing beforehand. `v` lives on this
// stack frame, so the wait must finish before returning. 0xDEAD comes back if the thread could not
// be created or waited for.
DWORD RunAndWait(LPTHREAD_START_ROUTINE routine, CRITICAL_SECTION* section)
{
    Visit v{section};
    HANDLE t = CreateThread(nullptr, 0, routine, &v, 0, nullptr);
    if (t == nullptr) return 0xDEAD;
    if (WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0) v.result = 0xDEAD;
    CloseHandle(t);
    return v.result;
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    // calloc runs no constructors, so InitializeCriticalSection has to make the section usable
    // from zeroed memory alone.
    auto* o = static_cast<Owned*>(std::calloc(1, sizeof(Owned)));
    ASSERT_NE(o, nullptr);
    InitializeCriticalSection(&o->lock);

    // Two enters bring the count to 2. One leave still shuts out other threads, a leave by a
    // non-owner changes nothing, and only the owner's second leave further down frees the lock.
    EnterCriticalSection(&o->lock);
    EnterCriticalSection(&o->lock); // re-entered by the owner
    EXPECT_EQ(o->lock.RecursionCount, 2);
    EXPECT_EQ(o->lock.OwningThread, GetCurrentThreadId());
    EXPECT_EQ(RunAndWait(TryLockRoutine, &o->lock), 0u);
    LeaveCriticalSection(&o->lock);
    EXPECT_EQ(RunAndWait(TryLockRoutine, &o->lock), 0u) << "released after one of two leaves";
    EXPECT_EQ(RunAndWait(LeaveWithoutOwningRoutine, &o->lock), 0u);
    EXPECT_EQ(RunAndWait(TryLockRoutine, &o->lock), 0u) << "a non-owner's leave released the lock";

    // A blocked enter proceeds once the owner leaves fully.
    Visit blocked{&o->lock};
    HANDLE t = handles.Add(CreateThread(nullptr, 0, EnterRoutine, &blocked, 0, nullptr));
    ASSERT_NE(t, nullptr);
    // The new thread may be blocked already or may not have reached its enter yet; in both cases
    // it must get through after this last leave.
    LeaveCriticalSection(&o->lock);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(blocked.result, 7u);
    EXPECT_EQ(RunAndWait(TryLockRoutine, &o->lock), 1u);
    EXPECT_EQ(o->lock.OwningThread, 0u);

    // The section lies inside the block, so it must be deleted before the memory is freed.
    DeleteCriticalSection(&o->lock);
    std::free(o);
}

TEST_F(SyncTest, CriticalSectionSerialisesUpdates)
{
    struct Shared {
        CRITICAL_SECTION lock;
        long value = 0;
    } shared;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&shared.lock, 4000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            // The read and the write of the plain `value` are separate steps, so a lapse in
            // exclusion could lose an update. Four threads of 10000 rounds must give exactly
            // 40000.
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&shared.lock);
                EnterCriticalSection(&shared.lock);
                long v = shared.value;
                shared.value = v + 1;
                LeaveCriticalSection(&shared.lock);
                LeaveCriticalSection(&shared.lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared.value, 40000);
    DeleteCriticalSection(&shared.lock);
}

TEST(Interlocked, ReturnConventions)
{
    // Increment and decrement return the new value, exchange and or the old one. For instance,
    // or-ing 0xF0 into 0x0F returns 0x0F and stores 0xFF. Incrementing 0x7FFFFFFF wraps to the
    // most negative LONG instead of being undefined as signed overflow.
    struct Case {
        const char* name;
        LONG initial;
        std::function<LONG(LONG volatile*)> op;
        LONG returned;
        LONG after;
    };
    const Case cases[] = {
        {"Increment returns new", 5, [](LONG volatile* p) { return InterlockedIncrement(p); }, 6, 6},
        {"Increment wraps", 0x7FFFFFFF, [](LONG volatile* p) { return InterlockedIncrement(p); },
         static_cast<LONG>(0x80000000u), static_cast<LONG>(0x80000000u)},
        {"Decrement returns new", 1, [](LONG volatile* p) { return InterlockedDecrement(p); }, 0, 0},
        {"Exchange returns old", 5, [](LONG volatile* p) { return InterlockedExchange(p, 9); }, 5, 9},
        {"Or returns old", 0x0F, [](LONG volatile* p) { return InterlockedOr(p, 0xF0); }, 0x0F, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LONG volatile v = c.initial;
        EXPECT_EQ(c.op(&v), c.returned);
        EXPECT_EQ(v, c.after);
    }
}

TEST(Interlocked, NoLostUpdatesUnderContention)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    LONG volatile counter = 0;
    // Starts all threads on the same body and joins them before returning, so `counter` can be
    // read plainly afterwards.
    auto runAll = [](const std::function<void()>& body) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(body);
        for (auto& t : threads)
            t.join();
    };
    runAll([&] {
        for (int i = 0; i < kRounds; ++i)
            InterlockedIncrement(&counter);
    });
    // 8 threads times 20000 rounds is 160000; a lost increment would leave less.
    EXPECT_EQ(counter, kThreads * kRounds);

    // Released as a reference count: exactly one decrement sees zero.
    std::atomic<int> sawZero{0};
    // The same number of decrements takes 160000 back to 0. Only the step from 1 to 0 may return
    // 0, so two threads can never both believe they dropped the last reference.
    runAll([&] {
        for (int i = 0; i < kRounds; ++i)
            if (InterlockedDecrement(&counter) == 0) ++sawZero;
    });
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(sawZero.load(), 1);
}

} // namespace
