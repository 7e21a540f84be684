// The device-idle hold and the display-state notification over the framework host: stop and
// resume stay balanced, the notification keeps IsScreenOn current and reaches the logic with the
// raw display state, and what is no display state changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/DevPwrIdle.h"
#include "driver/DIRO/PwrSetNotify.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"
#include "support/mini_driver.h"

namespace {

using diro::test::DebugCapture;
using platform::host::Framework;

// Runs the idle hold and the display notification against a mini driver attached in process to the
// host framework. The fixture takes the device up to D0 and makes an idle handle that knows no
// device yet, so a test calls DeviceIdle_init itself when it wants one. Results are read from the
// framework's counters and faults, the captured log, gEnviroment and the states collected in
// gScreenStates. gEnviroment and DevLoaderContext are shared by the whole process, so they are
// saved before the driver is attached and put back once the framework is gone.
class PowerHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedEnviroment_ = gEnviroment;
        savedStack_ = DevLoaderContext;
        // With powerManaged set, DeviceIdle_stop refuses to hold the device, so the tests start
        // with it cleared.
        gEnviroment.powerManaged = 0;
        framework_ = std::make_unique<Framework>();
        // The steps follow the order of a device start: attach, add, prepare, D0. A failed ASSERT
        // here skips the test body, but TearDown still runs and has to cope with a half-built
        // fixture.
        ASSERT_EQ(framework_->AttachInProcess(diro::test::IdleMiniDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_->AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId)),
                  STATUS_SUCCESS);
        ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_->EnterD0(PowerActionNone), STATUS_SUCCESS);
        ASSERT_EQ(DeviceIdle_malloc(&idle_), 0u);
    }
    void TearDown() override
    {
        // Done while the framework still exists. It also succeeds when nothing is registered, so
        // tests that never register need no special case.
        PwrSetNotifyUnregister();
        // NULL when SetUp stopped early or the test has already freed the handle.
        if (idle_ != nullptr) DeviceIdle_free(&idle_);
        framework_.reset();
        DevLoaderContext = savedStack_;
        gEnviroment = savedEnviroment_;
    }

    Enviroment savedEnviroment_{};
    DevLoaderContextRecord savedStack_{};
    std::unique_ptr<Framework> framework_;
    DeviceIdle idle_ = nullptr;
    DebugCapture log_;
};

TEST_F(PowerHooksTest, StopHoldsTheDeviceOnceAndResumeReleasesOnlyWhatWasHeld)
{
    ASSERT_EQ(DeviceIdle_init(idle_, framework_->Device()), 0u);
    // A resume with nothing held succeeds but must not reach the framework, or the count would
    // drop below zero.
    EXPECT_EQ(DeviceIdle_resume(idle_), 0u) << "a resume without a stop";
    EXPECT_EQ(framework_->StopIdleCount(), 0);

    EXPECT_EQ(DeviceIdle_stop(idle_), 0u);
    EXPECT_EQ(framework_->StopIdleCount(), 1);
    EXPECT_EQ(framework_->IdleS0(), STATUS_DEVICE_BUSY) << "held in D0";
    // The repeated stop is refused with 1 and adds no second hold, so the single resume below is
    // enough to bring the count from 1 back to 0.
    EXPECT_EQ(DeviceIdle_stop(idle_), 1u);
    EXPECT_EQ(log_.Matching("repeated call").size(), 1u);
    EXPECT_EQ(framework_->StopIdleCount(), 1) << "idle is not stopped twice";

    EXPECT_EQ(DeviceIdle_resume(idle_), 0u);
    EXPECT_EQ(framework_->StopIdleCount(), 0);
    EXPECT_EQ(DeviceIdle_resume(idle_), 0u);
    EXPECT_EQ(framework_->StopIdleCount(), 0);
    EXPECT_EQ(framework_->IdleS0(), STATUS_SUCCESS);
    // Out of S0 idle, the stop brings the device back to D0 for the caller.
    EXPECT_EQ(DeviceIdle_stop(idle_), 0u);
    EXPECT_TRUE(framework_->InD0());
    EXPECT_EQ(DeviceIdle_resume(idle_), 0u);
    // The message is built only when the expectation fails, so Faults()[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults()[0].Text;
}

TEST_F(PowerHooksTest, StopRefusesWithoutDeviceWithPowerManagedQueueAndWhenTheFrameworkFails)
{
    // No device, as on the SPI bus.
    EXPECT_EQ(DeviceIdle_stop(idle_), 1u);
    // Without a device a resume fails too, whereas with a device and nothing held it returns 0.
    EXPECT_EQ(DeviceIdle_resume(idle_), 1u);
    EXPECT_EQ(log_.Matching("invaild device hanlde").size(), 2u);

    ASSERT_EQ(DeviceIdle_init(idle_, framework_->Device()), 0u);
    gEnviroment.powerManaged = 1;
    EXPECT_EQ(DeviceIdle_stop(idle_), 1u);
    EXPECT_TRUE(log_.Contains("PowerManaged not need active device manual"));
    gEnviroment.powerManaged = 0;
    EXPECT_EQ(framework_->StopIdleCount(), 0);

    // Out of D0 for sleep, a stop that waits for D0 fails: nothing is held, nothing resumed.
    ASSERT_EQ(framework_->ExitD0(PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(DeviceIdle_stop(idle_), 1u);
    EXPECT_TRUE(log_.Contains("WdfDeviceStopIdle failed, status: 0xc0000184"));
    // The failed stop must not be remembered as a hold; otherwise this resume would release
    // something the framework never counted.
    EXPECT_EQ(DeviceIdle_resume(idle_), 0u);
    EXPECT_EQ(framework_->StopIdleCount(), 0);
    EXPECT_TRUE(framework_->Faults().empty()) << framework_->Faults()[0].Text;
}

TEST_F(PowerHooksTest, HandleArgumentsAndAllocationFailures)
{
    EXPECT_EQ(DeviceIdle_malloc(nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(DeviceIdle_init(nullptr, framework_->Device()), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(DeviceIdle_init(idle_, nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(DeviceIdle_stop(nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(DeviceIdle_resume(nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(DeviceIdle_free(nullptr), SYSDEPEND_INVALID_PARAM);
    // Either allocation failing leaves nothing behind (the leak check would see it).
    for (UINT32 skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        DeviceIdle handle = nullptr;
        // Lets skip allocations through and fails the next one: 0 fails the first allocation of
        // DeviceIdle_malloc, 1 the second.
        GallocInjectFailures(skip, 1);
        EXPECT_EQ(DeviceIdle_malloc(&handle), SYSDEPEND_NO_MEMORY);
        // Switched off at once, so that no later allocation is hit.
        GallocInjectFailures(0, 0);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(DeviceIdle_free(&idle_), 0u);
    EXPECT_EQ(idle_, nullptr);
    // Free sets the handle to NULL, so a second free is refused instead of releasing the memory
    // twice.
    EXPECT_EQ(DeviceIdle_free(&idle_), SYSDEPEND_INVALID_PARAM);
}

// A logic that records the display states it is told.
std::vector<UINT32> gScreenStates;
void RecordScreen(LogicContext*, UINT32 state)
{
    gScreenStates.push_back(state);
}
LogicInterf ScreenInterf()
{
    LogicInterf interf{};
    interf.EvtScreenOnOff = RecordScreen;
    return interf;
}
// Lives as long as the program, so the pointer put into DevLoaderContext stays valid until
// TearDown restores the old record.
const LogicInterf kScreenInterf = ScreenInterf();
UINT32 gLogicStandIn; // never read: the notification only hands it on

TEST_F(PowerHooksTest, DisplayStateKeepsIsScreenOnAndReachesTheLogicRaw)
{
    DWORD context = 0;
    // A plain DWORD serves as the device context, which holds only while nothing reads through the
    // pointer. It must not be NULL, because the callback rejects a NULL context.
    ASSERT_EQ(PwrSetNotifyRegister(reinterpret_cast<DEVICE_CONTEXT*>(&context)), 0u);
    ASSERT_EQ(PwrSetNotifyRegister(reinterpret_cast<DEVICE_CONTEXT*>(&context)), 0u);
    EXPECT_EQ(framework_->PowerSettingRegistrations(GUID_CONSOLE_DISPLAY_STATE), 1u) << "replaced";

    // Before the logic exists only IsScreenOn follows.
    gEnviroment.IsScreenOn = 0;
    // The result is the number of callbacks reached: 1 here, 0 once the registration is gone.
    EXPECT_EQ(framework_->NotifyDisplayState(1), 1u);
    EXPECT_EQ(gEnviroment.IsScreenOn, 1u);
    EXPECT_TRUE(log_.Contains("device not ready"));

    DevLoaderContext.logicInterf = &kScreenInterf;
    DevLoaderContext.logicContext = reinterpret_cast<LogicContext*>(&gLogicStandIn);
    // The list is global and may still hold states from another test.
    gScreenStates.clear();
    // Each row pairs the state sent with the flag expected. State 2 sets IsScreenOn to 1 while the
    // logic still receives 2.
    const struct {
        DWORD state;
        UINT32 screenOn;
    } cases[] = {{0, 0}, {2, 1}, {0, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        log_.Clear();
        framework_->NotifyDisplayState(c.state);
        EXPECT_EQ(gEnviroment.IsScreenOn, c.screenOn) << "dimmed counts as on";
        ASSERT_FALSE(gScreenStates.empty());
        EXPECT_EQ(gScreenStates.back(), c.state) << "the logic gets the raw state";
        EXPECT_TRUE(log_.Contains("display state: " + std::to_string(c.state)));
        EXPECT_TRUE(log_.Contains("gEnviroment.IsScreenOn: " + std::to_string(c.screenOn)));
    }
    // Four notifications give exactly four entries, so none reached the logic twice.
    EXPECT_EQ(gScreenStates.size(), std::size(cases));

    EXPECT_EQ(PwrSetNotifyUnregister(), 0u);
    EXPECT_EQ(PwrSetNotifyUnregister(), 0u) << "nothing left to unregister";
    EXPECT_EQ(framework_->NotifyDisplayState(0), 0u);
    // Still 1 from the last row: the state 0 sent after unregistering was not delivered.
    EXPECT_EQ(gEnviroment.IsScreenOn, 1u);
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(PowerHooksTest, WhatIsNoDisplayStateChangesNothing)
{
    DWORD context = 0;
    ASSERT_EQ(PwrSetNotifyRegister(reinterpret_cast<DEVICE_CONTEXT*>(&context)), 0u);
    DevLoaderContext.logicInterf = &kScreenInterf;
    DevLoaderContext.logicContext = reinterpret_cast<LogicContext*>(&gLogicStandIn);
    gScreenStates.clear();
    // Starts at 1 while the data sent below is all zeros, so a message wrongly taken as a display
    // state would show up as 0.
    gEnviroment.IsScreenOn = 1;
    const BYTE shortState[] = {0, 0};
    const BYTE longState[] = {0, 0, 0, 0, 0, 0, 0, 0};
    // The callback is reached each time, hence 1, but 2, 8 and 0 bytes are not the 4 of a DWORD
    // and the data is ignored.
    EXPECT_EQ(framework_->NotifyPowerSetting(GUID_CONSOLE_DISPLAY_STATE, shortState), 1u);
    EXPECT_EQ(framework_->NotifyPowerSetting(GUID_CONSOLE_DISPLAY_STATE, longState), 1u);
    EXPECT_EQ(framework_->NotifyPowerSetting(GUID_CONSOLE_DISPLAY_STATE, {}), 1u);
    EXPECT_EQ(log_.Matching("ignored").size(), 3u);

    // Another setting, or no context or setting, as a call could bring them.
    POWERBROADCAST_SETTING other{};
    // The length is made right so that only the setting's GUID can cause the refusal.
    other.DataLength = sizeof(DWORD);
    EXPECT_EQ(PowerNotifyCallback(&context, PBT_POWERSETTINGCHANGE, &other), 0u);
    // A well-formed "display off" message, so the call below can only be refused for its NULL
    // context.
    POWERBROADCAST_SETTING off{GUID_CONSOLE_DISPLAY_STATE, sizeof(DWORD), {0}};
    EXPECT_EQ(PowerNotifyCallback(nullptr, PBT_POWERSETTINGCHANGE, &off), 0u);
    EXPECT_EQ(PowerNotifyCallback(&context, PBT_POWERSETTINGCHANGE, nullptr), 0u);
    EXPECT_EQ(log_.Matching("invalid param").size(), 2u);

    EXPECT_EQ(gEnviroment.IsScreenOn, 1u);
    EXPECT_TRUE(gScreenStates.empty());
}

} // namespace
