// The HV-series capture end to end: the framework host runs the driver with the HV rows first in
// its chip lookup against the simulated FnHv and HuHv sensors, sends capture requests as the
// biometric service does, and the simulator places and lifts a finger. The answer of each model,
// and a capture that waits across a D0 exit and entry without remote wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Logic/TarselHvSeries/LogicTarselHvSeries.h"
#include "loader/capture_stack.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::CaptureStack;
using diro::test::DebugCapture;
using platform::host::PendingIo;

constexpr DWORD kWaitMs = 20000;
constexpr UINT32 kAnswer = 110448;
constexpr UINT32 kPayload = 156; // absolute offset of the driver's image record
constexpr std::uint8_t kArmDown = 0x32;
constexpr std::uint8_t kArmUp = 0x34;

diro::sim::SimMcuConfig HvConfig(std::uint16_t chipId)
{
    diro::sim::SimMcuConfig config;
    config.chipId = chipId;
    config.hvSeries = true;
    return config;
}

// The stack of one HV model, up; the fixture's TearDown takes it down.
class HvCaptureEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    }
    void TearDown() override
    {
        if (stack_ != nullptr) {
            stack_->Down();
            EXPECT_TRUE(stack_->FaultLines().empty()) << ::testing::PrintToString(stack_->FaultLines());
        }
        platform::RegistryForgetForTest();
    }
    // Under Modern Standby the queue keeps running out of D0, so a capture stays with the logic.
    CaptureStack& Up(std::uint16_t chipId, bool modernStandby = false)
    {
        if (stack_ != nullptr) stack_->Down();
        stack_ = std::make_unique<CaptureStack>(HvConfig(chipId));
        platform::PowerSetModernStandby(modernStandby);
        std::string why;
        EXPECT_TRUE(stack_->Up(&why)) << why << "\n" << log.Text();
        platform::PowerSetModernStandby(false);
        return *stack_;
    }
    // Waits (real time, bounded) until the sensor was armed for finger-down `count` times.
    bool WaitArmedDownCount(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (stack_->Sim().CommandCount(kArmDown) < count)
            if (std::chrono::steady_clock::now() > deadline) return false;
        return stack_->Sim().CommandCount(kArmDown) == count;
    }
    void PlaceFingerFor(const PendingIo& io)
    {
        ASSERT_TRUE(stack_->WaitReadyForFinger(kWaitMs)) << log.Text();
        stack_->Sim().FingerDown();
        ASSERT_TRUE(io.Wait(kWaitMs)) << log.Text();
    }

    diro::test::TempRoot root;
    DebugCapture log;
    std::unique_ptr<CaptureStack> stack_;
};

TEST_F(HvCaptureEndToEnd, EachModelAnswersTheCaptureFromTheBetterOfTwoImages)
{
    const struct {
        std::uint16_t chipId;
        UINT16 typeIndex;
        UINT16 width, height;
    } cases[] = {{0x220C, 9, 108, 88}, {0x220F, 14, 80, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeIndex);
        CaptureStack& stack = Up(c.chipId);
        ASSERT_EQ(stack.Interf(), gHvSeriesLogic.interf);
        const size_t images = stack.Sim().CommandCount(0x20);
        const PendingIo io = stack.Capture(2);
        PlaceFingerFor(io);
        ASSERT_EQ(io.Status(), STATUS_SUCCESS);
        ASSERT_EQ(io.Information(), kAnswer);
        EXPECT_EQ(stack.Sim().CommandCount(0x20), images + 2) << "two candidates";
        const std::vector<BYTE> a = io.Output();
        EXPECT_EQ(platform::LoadLe32(a.data() + 8), 1u) << "sensor status: accept";
        EXPECT_EQ(platform::LoadLe16(a.data() + 120), c.typeIndex);
        EXPECT_EQ(platform::LoadLe16(a.data() + 124), c.width);
        EXPECT_EQ(platform::LoadLe16(a.data() + 126), c.height);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + kPayload + 36), 4), "sgmi");
        EXPECT_TRUE(log.Contains("quality1 = ")) << log.Text();
        EXPECT_EQ(a[kPayload] & 0x0B, 0x0B) << "a new image base, images valid";
        if ((a[kPayload] & 0x40) != 0) {
            EXPECT_GT(a[kPayload + 33], 0) << "the finger covers the sensor";
        }
        // The finger must leave before the next capture.
        EXPECT_TRUE(stack.WaitArmed(kArmUp)) << log.Text();
        stack.Sim().FingerUp();
        EXPECT_TRUE(stack.WaitArmed(kArmDown)) << log.Text();
    }
}

// Under Modern Standby a capture stays with the logic while the device is out of D0. It is armed
// again by the Start of every D0 entry it survives (the configuration's EnableRemoteWakeup is 0)
// and completes; one the device will not come back for is answered when the logic stops.
TEST_F(HvCaptureEndToEnd, PendingCaptureIsArmedAfterEachD0EntryOrAnsweredAtStop)
{
    CaptureStack& stack = Up(0x220C, true);
    const struct {
        const char* what;
        bool idle;
        POWER_ACTION action;
        NTSTATUS answeredAtStop; // STATUS_PENDING: it waits for the finger
    } cases[] = {
        {"sleep", false, PowerActionSleep, STATUS_PENDING},
        {"s0 idle", true, PowerActionNone, STATUS_PENDING},
        {"hibernate", false, PowerActionHibernate, STATUS_CANCELLED},
        {"shutdown", false, PowerActionShutdown, STATUS_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PendingIo io = stack.Capture(2);
        ASSERT_TRUE(stack_->WaitReadyForFinger(kWaitMs)) << log.Text();
        platform::host::Framework& host = stack.Host();
        const size_t armed = stack.Sim().CommandCount(kArmDown);
        // With the display on, a waiting capture holds the device out of S0 idle: it goes off first.
        if (c.idle) {
            ASSERT_EQ(host.NotifyDisplayState(0), 1u);
        }
        ASSERT_EQ(c.idle ? host.IdleS0() : host.ExitD0(c.action, WdfPowerDeviceD3), STATUS_SUCCESS);
        if (c.answeredAtStop != STATUS_PENDING) {
            ASSERT_TRUE(io.Wait(kWaitMs)) << log.Text();
            EXPECT_EQ(io.Status(), c.answeredAtStop);
        } else {
            EXPECT_FALSE(io.Completed());
        }
        ASSERT_EQ(host.EnterD0(c.action, WdfPowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(stack.WaitStarted(kWaitMs)) << log.Text();
        if (c.answeredAtStop != STATUS_PENDING) continue;
        EXPECT_TRUE(WaitArmedDownCount(armed + 1)) << "Start armed the waiting capture\n" << log.Text();
        if (c.idle) {
            ASSERT_EQ(host.NotifyDisplayState(1), 1u);
        }
        PlaceFingerFor(io);
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
        EXPECT_EQ(io.Information(), kAnswer);
        EXPECT_TRUE(stack.WaitArmed(kArmUp));
        stack.Sim().FingerUp();
        EXPECT_TRUE(stack.WaitArmed(kArmDown));
    }
}

} // namespace
