// The display-state notification through the whole stack: the driver registers at
// prepare-hardware, the host's notifications reach the F-series logic, and the logic's base file
// is written only while the display is on. And the notification against the loader: a logic is
// never freed under a display change that is using it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/FingerPrint/FpData.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/PwrSetNotify.h"
#include "loader/capture_stack.h"
#include "loader/capture_stack_fixture.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::CaptureStack;
using diro::test::DebugCapture;

constexpr DWORD kWaitMs = 20000;

bool BaseFileExists()
{
    BaseData data = {};
    const bool read = ReadBaseFromFile(&data) != FALSE;
    FreeBaseData(&data);
    return read;
}

class DisplayEndToEnd : public diro::test::CaptureStackTest {
protected:
    // Sleep and resume; true once the logic has started again.
    bool SleepAndResume()
    {
        platform::host::Framework& host = stack.Host();
        return host.ExitD0(PowerActionSleep, WdfPowerDeviceD3) == STATUS_SUCCESS &&
               host.EnterD0(PowerActionSleep, WdfPowerDeviceD3) == STATUS_SUCCESS &&
               stack.WaitStarted(kWaitMs);
    }
};

TEST_F(DisplayEndToEnd, DisplayChangesReachTheLogicAndTheBaseFileFollowsTheDisplay)
{
    platform::host::Framework& host = stack.Host();
    EXPECT_EQ(host.PowerSettingRegistrations(GUID_CONSOLE_DISPLAY_STATE), 1u);
    // Until the first notification the display counts as off: nothing was written at start.
    EXPECT_EQ(gEnviroment.IsScreenOn, 0u);
    EXPECT_TRUE(log.Contains("Screen is off, using otp from chip"));
    EXPECT_FALSE(BaseFileExists());

    ASSERT_EQ(host.NotifyDisplayState(1), 1u);
    EXPECT_EQ(gEnviroment.IsScreenOn, 1u);
    EXPECT_EQ(stack.Logic()->isScreenOff, 0u);
    EXPECT_TRUE(log.Contains("display is on"));
    // With the display on, the resume's preprocessing set-up finds no file and writes one...
    ASSERT_TRUE(SleepAndResume()) << log.Text();
    EXPECT_TRUE(BaseFileExists());
    const size_t missing = log.Matching("no available base file").size();
    EXPECT_GE(missing, 1u);
    // ... which the next resume reads.
    ASSERT_TRUE(SleepAndResume()) << log.Text();
    EXPECT_EQ(log.Matching("no available base file").size(), missing);

    // Dimmed counts as on and changes nothing in the logic.
    ASSERT_EQ(host.NotifyDisplayState(2), 1u);
    EXPECT_TRUE(log.Contains("display is dimmed"));
    EXPECT_EQ(gEnviroment.IsScreenOn, 1u);
    EXPECT_EQ(stack.Logic()->isScreenOff, 0u);

    // With the display off, nothing is written.
    ASSERT_EQ(host.NotifyDisplayState(0), 1u);
    EXPECT_EQ(gEnviroment.IsScreenOn, 0u);
    EXPECT_EQ(stack.Logic()->isScreenOff, 1u);
    ASSERT_TRUE(DeleteBaseFile());
    ASSERT_TRUE(SleepAndResume()) << log.Text();
    EXPECT_FALSE(BaseFileExists());

    // The removal sees the screen off through the loader, and unregisters.
    stack.Down();
    EXPECT_TRUE(log.Contains("Screen Off"));
    EXPECT_FALSE(log.Contains("UnRegisterPwrSetNotify faild"));
    EXPECT_EQ(host.PowerSettingRegistrations(GUID_CONSOLE_DISPLAY_STATE), 0u);
}

// --- the notification against the loader's clean-up ------------------------------------------

HANDLE gEntered;
HANDLE gRelease;
std::atomic<bool> gInScreen{false};
std::atomic<bool> gFreedDuringScreen{false};

void BlockingScreen(LogicContext*, UINT32)
{
    gInScreen = true;
    SetEvent(gEntered);
    WaitForSingleObject(gRelease, INFINITE);
    gInScreen = false;
}
void FreeLogic(LogicContext* context)
{
    if (gInScreen) gFreedDuringScreen = true;
    delete context;
}
LogicInterf BlockingInterf()
{
    LogicInterf interf{};
    interf.EvtScreenOnOff = BlockingScreen;
    return interf;
}
const LogicInterf kBlockingInterf = BlockingInterf();
const Logic kBlockingLogic = {nullptr, FreeLogic, &kBlockingInterf, nullptr};

TEST(DisplayNotification, TheLogicIsNotFreedUnderADisplayChange)
{
    gEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DevLoaderContext = {};
    DevLoaderContext.logic = &kBlockingLogic;
    DevLoaderContext.logicInterf = &kBlockingInterf;
    DevLoaderContext.logicContext = new LogicContext{};
    const Enviroment saved = gEnviroment;
    DWORD device = 0;
    POWERBROADCAST_SETTING on{GUID_CONSOLE_DISPLAY_STATE, sizeof(DWORD), {1}};

    std::thread display([&] { PowerNotifyCallback(&device, PBT_POWERSETTINGCHANGE, &on); });
    ASSERT_EQ(WaitForSingleObject(gEntered, 10000), WAIT_OBJECT_0);
    std::atomic<bool> cleaned{false};
    std::thread unload([&] {
        _DevLoaderCleanUp();
        cleaned = true;
    });
    // The clean-up waits (looked at for 50 ms) until the display change has left the logic.
    EXPECT_EQ(WaitForSingleObject(gRelease, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(cleaned.load());
    SetEvent(gRelease);
    unload.join();
    display.join();
    EXPECT_FALSE(gFreedDuringScreen.load());
    EXPECT_EQ(DevLoaderContext.logicContext, nullptr);

    // A display change after the clean-up finds no logic.
    DebugCapture log;
    PowerNotifyCallback(&device, PBT_POWERSETTINGCHANGE, &on);
    EXPECT_TRUE(log.Contains("device not ready"));
    gEnviroment = saved;
    CloseHandle(gEntered);
    CloseHandle(gRelease);
}

} // namespace
