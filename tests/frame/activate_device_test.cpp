// Device activation through the framework host: each successful stop-idle is paired with one
// resume-idle (the host reports a resume without a stop), a failed stop is logged and not
// resumed, and an idled device comes back to D0.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/Log.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"
#include "support/mini_driver.h"

namespace {

using diro::test::DebugCapture;
using platform::host::Framework;

class ActivateDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        framework_ = std::make_unique<Framework>();
        ASSERT_EQ(framework_->AttachInProcess(diro::test::IdleMiniDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_->AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId)),
                  STATUS_SUCCESS);
        ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_->EnterD0(PowerActionNone), STATUS_SUCCESS);
    }
    void TearDown() override { framework_.reset(); }

    std::unique_ptr<Framework> framework_;
    DebugCapture log_;
};

enum class Where { InD0, IdledInS0, OutOfD0 };

TEST_F(ActivateDeviceTest, StopIdleIsPairedWithResumeOnlyWhenItSucceeded)
{
    const struct {
        const char* what;
        Where where;
        UINT8 waitForD0;
        bool stopFails;
        bool inD0After;
    } cases[] = {
        {"in D0", Where::InD0, TRUE, false, true},
        {"idled in S0", Where::IdledInS0, TRUE, false, true},
        {"out of D0, waiting", Where::OutOfD0, TRUE, true, false},
        {"out of D0, not waiting", Where::OutOfD0, FALSE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!framework_->InD0()) {
            ASSERT_EQ(framework_->EnterD0(PowerActionNone, WdfPowerDeviceD3), STATUS_SUCCESS);
        }
        if (c.where == Where::IdledInS0) {
            ASSERT_EQ(framework_->IdleS0(), STATUS_SUCCESS);
        }
        if (c.where == Where::OutOfD0) {
            ASSERT_EQ(framework_->ExitD0(PowerActionSleep), STATUS_SUCCESS);
        }
        log_.Clear();
        framework_->ClearFaults();

        ActivateDevice(framework_->Device(), c.waitForD0);

        EXPECT_TRUE(log_.Contains("enter"));
        EXPECT_EQ(log_.Contains("WdfDeviceStopIdle failed, status: 0xc0000184"), c.stopFails);
        EXPECT_EQ(framework_->StopIdleCount(), 0);
        EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults()[0].Text;
        EXPECT_EQ(framework_->InD0(), c.inD0After);
    }
}

TEST_F(ActivateDeviceTest, ActivateIoTargetActivatesTheTargetsDevice)
{
    ASSERT_EQ(framework_->IdleS0(), STATUS_SUCCESS);
    ASSERT_FALSE(framework_->InD0());
    ActivateIoTarget(WdfDeviceGetIoTarget(framework_->Device()), TRUE);
    EXPECT_TRUE(framework_->InD0());
    EXPECT_EQ(framework_->StopIdleCount(), 0);
    EXPECT_EQ(framework_->IdleS0(), STATUS_SUCCESS) << "the device may idle again";
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(ActivateDeviceTest, NullArgumentsOnlyLog)
{
    ActivateDevice(nullptr, TRUE);
    ActivateIoTarget(nullptr, TRUE);
    EXPECT_EQ(log_.Matching("invalid param").size(), 2u);
    EXPECT_EQ(framework_->StopIdleCount(), 0);
    EXPECT_TRUE(framework_->Faults().empty());
}

} // namespace
