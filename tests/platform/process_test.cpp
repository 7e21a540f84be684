/*
 * Checks threads, events and waits with threads that block on an event until the test releases
 * them. The fixture owns the Worker that the threads receive by address, together with its two
 * events. A test creates its threads, checks them while they are held, sets go and then waits for
 * them to finish. That last wait has to come before TearDown, which closes the events the routine
 * still uses.
 */
#include "platform/process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Worker {
    HANDLE go = nullptr;   // the routine waits for it
    HANDLE done = nullptr; // set as the routine's last step
    // Atomic because several threads can share one Worker and store their ids at the same time.
    std::atomic<DWORD> id{0};
};

DWORD WINAPI WorkerRoutine(LPVOID p)
{
    auto* w = static_cast<Worker*>(p);
    w->id = GetCurrentThreadId();
    if (WaitForSingleObject(w->go, INFINITE) != WAIT_OBJECT_0) return 0xBAD;
    if (w->done) SetEvent(w->done);
    return 0;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Manual reset and not signalled at first. Once set, go stays set, so a single SetEvent
        // releases all 16 threads of ManyThreadsHaveDistinctIds; an auto-reset event would let one
        // through.
        w.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        w.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(w.go, nullptr);
        ASSERT_NE(w.done, nullptr);
    }
    void TearDown() override
    {
        CloseHandle(w.go);
        CloseHandle(w.done);
    }
    Worker w;
};

TEST_F(ThreadTest, HandleSignalsWhenTheThreadEnds)
{
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, WorkerRoutine, &w, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());

    // A zero timeout polls. The thread cannot have ended, because go is not set yet.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(w.go));
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // Read after the wait for the thread's end, so the routine has stored its id by now.
    EXPECT_EQ(w.id.load(), id) << "CreateThread's id differs from GetCurrentThreadId in the thread";
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    EXPECT_TRUE(CloseHandle(t));
}

// The exit event and the thread, as a join that can be broken: the lower index wins when both
// are signalled.
TEST_F(ThreadTest, WaitMixesEventsAndThreads)
{
    HANDLE t = CreateThread(nullptr, 0, WorkerRoutine, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    HANDLE exitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE pair[2] = {exitEvent, t};

    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(w.go));
    // The thread is the one signalled object, and it stands at index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(SetEvent(exitEvent));
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_OBJECT_0);
    CloseHandle(exitEvent);
    CloseHandle(t);
}

TEST_F(ThreadTest, ClosingTheHandleEarlyLeavesTheThreadRunning)
{
    HANDLE t = CreateThread(nullptr, 0, WorkerRoutine, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(CloseHandle(t));
    // The closed handle has to be refused, although the thread behind it is still blocked on go.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(SetEvent(w.go));
    // With the thread handle gone, done is the remaining sign that the routine ran on.
    EXPECT_EQ(WaitForSingleObject(w.done, INFINITE), WAIT_OBJECT_0);
}

TEST_F(ThreadTest, ManyThreadsHaveDistinctIds)
{
    constexpr int kCount = 16;
    HANDLE threads[kCount];
    DWORD ids[kCount];
    for (int i = 0; i < kCount; ++i) {
        // Requests 64 MiB of stack per thread, 1 GiB for all 16. They all stay blocked until go is
        // set, so no id can be reused from a thread that has ended.
        threads[i] = CreateThread(nullptr, 64 * 1024 * 1024, WorkerRoutine, &w, 0, &ids[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    ASSERT_TRUE(SetEvent(w.go));
    EXPECT_EQ(WaitForMultipleObjects(kCount, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (int i = 0; i < kCount; ++i) {
        // Compares each pair once: 16 * 15 / 2 = 120 comparisons.
        for (int j = 0; j < i; ++j)
            EXPECT_NE(ids[i], ids[j]);
        CloseHandle(threads[i]);
    }
}

TEST(Thread, BadArgumentsFail)
{
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(
                  nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0x4 /* suspended */, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Process, Ids)
{
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
}

} // namespace
