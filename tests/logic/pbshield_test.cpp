// The power-button shield: the embedded-controller commands it sends through the MCU table, when
// and on which thread, the isolation state it records, and its teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/PwrBtnShield/PbShield.h"
#include "platform/clock.h"
#include "support/debug_capture.h"

namespace {

using namespace std::chrono_literals;

// The tests call the shield module with a fake MCU behind it, and FakeSetEcCtrl turns each command
// that reaches the MCU into one of these records. A command runs either on the calling thread or
// on a pool worker, so the record keeps the thread and the time as well as the two values.
struct EcCall {
    UINT32 first;
    UINT32 second;
    ULONGLONG tick; // process-clock ms when the MCU was asked
    std::thread::id thread;
};

// The MCU side: records every SetEcCtrl, answers with `answer`, and can hold a call until released.
struct FakeEc {
    // Guards the fields below against a pool worker. Tests that use just the synchronous form
    // change `answer` without it, because no worker is running then.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EcCall> calls;
    BOOL answer = TRUE;
    bool hold = false;
    bool inside = false;

    // The predicate is checked before the first wait, so calls that came in earlier count. After
    // 10 s of real time it returns false, so a lost command fails the test instead of hanging it.
    bool WaitCalls(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return calls.size() >= count; });
    }
    // Returns a copy, which a test can index and sort without holding the lock.
    std::vector<EcCall> Calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};
// The table entry is a plain function pointer, so the fake is reached through this global. It must
// stay set until Uninit has returned, because a worker may still be using it.
FakeEc* gEc = nullptr;

BOOL FakeSetEcCtrl(McuContext*, UINT32 first, UINT32 second)
{
    std::unique_lock lock(gEc->mutex);
    // Set and announced before the wait on `hold`, so a test can tell that a worker is parked
    // inside the MCU call.
    gEc->inside = true;
    gEc->changed.notify_all();
    // The wait releases the mutex, which lets the test read `inside` and clear `hold` in the
    // meantime.
    gEc->changed.wait(lock, [] { return !gEc->hold; });
    // Recorded after the hold ends: a held command is not yet in `calls`, and its tick is the time
    // of release.
    gEc->calls.push_back({first, second, GetTickCount64(), std::this_thread::get_id()});
    gEc->inside = false;
    gEc->changed.notify_all();
    return gEc->answer;
}

class PbShieldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gEnviroment;
        gEnviroment.powerIsolation = 0;
        // Process time runs four times as fast, so a delay of 500 ms takes about 125 ms of real
        // time.
        platform::ClockSetScale(4);
        gEc = &ec_;
        mcu_.SetEcCtrl = FakeSetEcCtrl;
        shield_.Init(&mcu_, reinterpret_cast<McuContext*>(&mcuContext_));
    }
    void TearDown() override
    {
        // Comes before gEc is cleared and the clock is reset, since a queued command may still
        // call the fake.
        shield_.Uninit();
        gEc = nullptr;
        platform::ClockSetScale(1);
        gEnviroment = saved_;
    }

    const PbShieldModule& shield_ = gPwrBtnShieldModule;
    FakeEc ec_;
    McuInterf mcu_{};
    // Just its address is used, as a non-null context; the fake ignores it.
    int mcuContext_ = 0;
    Enviroment saved_{};
};

TEST_F(PbShieldTest, DelayedEnableReturnsAtOnceAndSendsFromThePoolLater)
{
    EXPECT_EQ(shield_.PbShieldGetState(), 1) << "not isolated after Init";
    const ULONGLONG start = GetTickCount64();
    shield_.Enable(7, 500, 0);
    EXPECT_LT(GetTickCount64() - start, 500u) << "Enable did not wait for the delay";
    ASSERT_TRUE(ec_.WaitCalls(1));
    const EcCall call = ec_.Calls()[0];
    EXPECT_EQ(call.first, 1u);
    EXPECT_EQ(call.second, 7u);
    EXPECT_GE(call.tick - start, 500u);
    EXPECT_NE(call.thread, std::this_thread::get_id());
    // The worker records the state once the MCU has answered.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // WaitCalls can return before the worker has stored the state, so the state is polled rather
    // than read once. The deadline is in real time and is not shortened by the clock scale.
    while (shield_.PbShieldGetState() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(shield_.PbShieldGetState(), 0);
}

TEST_F(PbShieldTest, SecondEnableSendsNothingUntilADisable)
{
    diro::test::DebugCapture log;
    shield_.Enable(1, 0, 1);
    // No wait is needed: with 1 as the last argument the command has been sent when Enable
    // returns.
    ASSERT_EQ(ec_.Calls().size(), 1u);
    EXPECT_TRUE(log.Contains("Power Isolate:ON"));
    EXPECT_FALSE(log.Contains("PwrBtnShiled has enable."));

    shield_.Enable(1, 0, 1);
    EXPECT_TRUE(log.Contains("PwrBtnShiled has enable."));
    EXPECT_EQ(ec_.Calls().size(), 1u);

    shield_.Disable(0, 0, 1);
    EXPECT_TRUE(log.Contains("Power Isolate:OFF"));
    shield_.Enable(2, 0, 1);
    const auto calls = ec_.Calls();
    // The three are enable 1, the disable and enable 2; the repeated enable never reached the MCU.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].first, 0u);
    EXPECT_EQ(calls[1].second, 0u);
    EXPECT_EQ(calls[1].thread, std::this_thread::get_id()) << "a synchronous command runs on the caller";
    EXPECT_EQ(calls[2].first, 1u);
    EXPECT_EQ(calls[2].second, 2u);

    // A reset forgets the enable without sending anything; the next enable is sent again.
    shield_.PbShieldResetEnable();
    shield_.Enable(3, 0, 1);
    EXPECT_EQ(ec_.Calls().size(), 4u);
}

// A delayed enable and an immediate disable, both on the pool, each send their own values.
TEST_F(PbShieldTest, QueuedCommandsKeepTheirOwnValues)
{
    shield_.Enable(5, 500, 0);
    shield_.Disable(9, 0, 0);
    ASSERT_TRUE(ec_.WaitCalls(2));
    auto calls = ec_.Calls();
    // Sorting by the first value puts the disable (0) ahead of the enable (1), so the checks do
    // not depend on which worker ran first.
    std::sort(calls.begin(), calls.end(), [](const EcCall& a, const EcCall& b) { return a.first < b.first; });
    EXPECT_EQ(calls[0].first, 0u);
    EXPECT_EQ(calls[0].second, 9u);
    EXPECT_EQ(calls[1].first, 1u);
    EXPECT_EQ(calls[1].second, 5u);
}

TEST_F(PbShieldTest, RefusedCommandLeavesTheStateAsItWas)
{
    ec_.answer = FALSE;
    shield_.Enable(1, 0, 1);
    EXPECT_EQ(shield_.PbShieldGetState(), 1);
    ec_.answer = TRUE;
    // A disable comes in between so that the next enable is sent, whatever the refused one left
    // behind. From here the state is 0, and the refused disable below must not turn it back to 1.
    shield_.Disable(0, 0, 1);
    shield_.Enable(1, 0, 1);
    EXPECT_EQ(shield_.PbShieldGetState(), 0);
    ec_.answer = FALSE;
    shield_.Disable(0, 0, 1);
    EXPECT_EQ(shield_.PbShieldGetState(), 0);
    EXPECT_EQ(ec_.Calls().size(), 4u);
}

TEST_F(PbShieldTest, PolarityFlagInvertsTheIsolationValue)
{
    // With the flag at 0 an enable sends 1 and a disable 0; here the two values are swapped.
    gEnviroment.powerIsolation = 1;
    shield_.Enable(0, 0, 1);
    shield_.Disable(0, 0, 1);
    const auto calls = ec_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, 0u);
    EXPECT_EQ(calls[1].first, 1u);
}

TEST_F(PbShieldTest, CancelFlagIsKept)
{
    EXPECT_EQ(shield_.PbShieldGetCancelFlag(), 0u);
    shield_.PbShieldSetCancelFlag(1);
    EXPECT_EQ(shield_.PbShieldGetCancelFlag(), 1u);
    shield_.PbShieldSetCancelFlag(0);
    EXPECT_EQ(shield_.PbShieldGetCancelFlag(), 0u);
}

// Uninit waits for a command the MCU is still answering before it frees the state (the sanitizer
// reports the worker's write otherwise), and the module is gone afterwards.
TEST_F(PbShieldTest, UninitWaitsForTheRunningCommand)
{
    {
        std::lock_guard lock(ec_.mutex);
        ec_.hold = true;
    }
    shield_.Enable(4, 0, 0);
    {
        std::unique_lock lock(ec_.mutex);
        // Uninit may start only once the worker is inside the MCU call, otherwise the test would
        // not show that it waits.
        ASSERT_TRUE(ec_.changed.wait_for(lock, 10s, [&] { return ec_.inside; }));
    }
    std::atomic<bool> done = false;
    std::thread uninit([&] {
        shield_.Uninit();
        done = true;
    });
    // Gives an Uninit that does not wait enough time to return and set `done`.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done) << "Uninit returned while its worker was still running";
    {
        std::lock_guard lock(ec_.mutex);
        // Must come before the join: the worker waits for this flag and Uninit waits for the
        // worker.
        ec_.hold = false;
        ec_.changed.notify_all();
    }
    uninit.join();
    EXPECT_EQ(ec_.Calls().size(), 1u);

    diro::test::DebugCapture log;
    shield_.Enable(1, 0, 1);
    shield_.Disable(1, 0, 1);
    EXPECT_EQ(log.Matching("module not inited").size(), 2u);
    EXPECT_EQ(ec_.Calls().size(), 1u);
    // Without a module the state reads 0, whereas a fresh Init gives 1.
    EXPECT_EQ(shield_.PbShieldGetState(), 0);
    // Init again, so that TearDown's Uninit has a module to free.
    shield_.Init(&mcu_, reinterpret_cast<McuContext*>(&mcuContext_));
}

TEST_F(PbShieldTest, InitNeedsTheMcuTableAndContext)
{
    // SetUp has already initialised the module, so it is removed first; otherwise the Enable below
    // would still find it.
    shield_.Uninit();
    diro::test::DebugCapture log;
    shield_.Init(nullptr, reinterpret_cast<McuContext*>(&mcuContext_));
    shield_.Init(&mcu_, nullptr);
    EXPECT_EQ(log.Matching(" -->failed").size(), 2u);
    shield_.Enable(1, 0, 1);
    EXPECT_TRUE(log.Contains("module not inited"));
    EXPECT_TRUE(ec_.Calls().empty());
    shield_.Init(&mcu_, reinterpret_cast<McuContext*>(&mcuContext_));
}

} // namespace
