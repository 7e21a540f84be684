// The framework host as the power manager: the driver's power-setting registrations, what a
// notification hands the callback, and unregistration as the end of the callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "framework_test_driver.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/sync.h"

namespace {

using platform::host::FaultKind;
using platform::host::Framework;

constexpr GUID kOtherSetting = {0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};

// What one registration saw.
struct Seen {
    // The three vectors grow together, one entry per callback, so the same index in each describes
    // the same notification.
    std::vector<ULONG> types;
    std::vector<GUID> settings;
    std::vector<std::vector<BYTE>> data;
    // Left empty, it is skipped. A test sets it after registering, which works because the
    // registration holds a pointer to this struct and not a copy.
    std::function<void()> during; // runs inside the callback
};

// The context is the Seen passed at registration, so that object has to outlive the registration
// or the last callback.
ULONG RecordSetting(PVOID context, ULONG type, PVOID setting)
{
    auto* seen = static_cast<Seen*>(context);
    const auto* record = static_cast<const POWERBROADCAST_SETTING*>(setting);
    seen->types.push_back(type);
    seen->settings.push_back(record->PowerSetting);
    // The bytes are copied out by DataLength, so the later checks do not depend on the record
    // outliving the callback.
    seen->data.emplace_back(record->Data, record->Data + record->DataLength);
    // The hook runs last: the notification is already recorded when the hook blocks or
    // unregisters.
    if (seen->during) seen->during();
    return 0;
}

class FrameworkPowerTest : public ::testing::Test {
protected:
    // A failed attach is an ASSERT, so the test body does not run without a driver.
    void SetUp() override
    {
        fwtest::ResetRecord();
        framework_ = std::make_unique<Framework>();
        ASSERT_EQ(framework_->AttachInProcess(fwtest::TestDriverEntry), STATUS_SUCCESS);
    }
    HPOWERNOTIFY Register(const GUID& setting, Seen* seen)
    {
        // This struct is gone when the helper returns, so later notifications rely on the callback
        // and context having been taken from it during the call.
        DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient = {RecordSetting, seen};
        HPOWERNOTIFY handle = nullptr;
        EXPECT_EQ(PowerSettingRegisterNotification(&setting, DEVICE_NOTIFY_CALLBACK, &recipient, &handle),
                  ERROR_SUCCESS);
        EXPECT_NE(handle, nullptr);
        return handle;
    }
    std::unique_ptr<Framework> framework_;
};

TEST_F(FrameworkPowerTest, NotificationReachesTheRegistrationsOfItsSettingOnly)
{
    Seen display, other;
    const HPOWERNOTIFY first = Register(GUID_CONSOLE_DISPLAY_STATE, &display);
    const HPOWERNOTIFY second = Register(kOtherSetting, &other);
    // Two registrations exist by now, but the count is per setting, hence 1.
    EXPECT_EQ(framework_->PowerSettingRegistrations(GUID_CONSOLE_DISPLAY_STATE), 1u);

    // The result is the number of callbacks called. The state 2 arrives as a four-byte
    // little-endian value, checked below as {2, 0, 0, 0}.
    EXPECT_EQ(framework_->NotifyDisplayState(2), 1u);
    const BYTE odd[] = {1, 2, 3};
    EXPECT_EQ(framework_->NotifyPowerSetting(GUID_CONSOLE_DISPLAY_STATE, odd), 1u);
    ASSERT_EQ(display.types.size(), 2u);
    EXPECT_EQ(display.types[0], PBT_POWERSETTINGCHANGE);
    EXPECT_TRUE(display.settings[0] == GUID_CONSOLE_DISPLAY_STATE);
    EXPECT_EQ(display.data[0], (std::vector<BYTE>{2, 0, 0, 0}));
    EXPECT_EQ(display.data[1], (std::vector<BYTE>{1, 2, 3})) << "the data as sent, whatever its length";
    EXPECT_TRUE(other.types.empty());

    EXPECT_EQ(PowerSettingUnregisterNotification(first), ERROR_SUCCESS);
    EXPECT_EQ(framework_->NotifyDisplayState(1), 0u);
    EXPECT_EQ(display.types.size(), 2u);
    EXPECT_EQ(PowerSettingUnregisterNotification(second), ERROR_SUCCESS);
    EXPECT_TRUE(framework_->Faults().empty());
}

TEST_F(FrameworkPowerTest, RefusesWhatIsNoCallbackRegistration)
{
    Seen seen;
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient = {RecordSetting, &seen};
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS noCallback = {nullptr, &seen};
    // Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
    // argument. Flags of 0 mean a window handle recipient.
    const struct {
        const char* what;
        LPCGUID setting;
        DWORD flags;
        HANDLE recipient;
    } cases[] = {
        {"no setting", nullptr, DEVICE_NOTIFY_CALLBACK, &recipient},
        {"a window recipient", &GUID_CONSOLE_DISPLAY_STATE, 0, &recipient},
        {"no recipient", &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK, nullptr},
        {"no callback", &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK, &noCallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a non-null value shows that the refused call itself clears the handle.
        HPOWERNOTIFY handle = reinterpret_cast<HPOWERNOTIFY>(1);
        EXPECT_EQ(PowerSettingRegisterNotification(c.setting, c.flags, c.recipient, &handle),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(handle, nullptr);
    }
    // The missing output handle is tested apart from the table, because the loop always passes
    // one.
    EXPECT_EQ(PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK,
                                               &recipient, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(framework_->PowerSettingRegistrations(GUID_CONSOLE_DISPLAY_STATE), 0u);

    // An unregistration of what was never registered (or twice) is refused and reported.
    const HPOWERNOTIFY handle = Register(GUID_CONSOLE_DISPLAY_STATE, &seen);
    EXPECT_EQ(PowerSettingUnregisterNotification(handle), ERROR_SUCCESS);
    EXPECT_EQ(PowerSettingUnregisterNotification(handle), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(framework_->HasFault(FaultKind::InvalidHandle));
}

TEST_F(FrameworkPowerTest, UnregistrationWaitsForTheCallbackRunningElsewhere)
{
    Seen seen;
    const HPOWERNOTIFY handle = Register(GUID_CONSOLE_DISPLAY_STATE, &seen);
    // Both events are manual-reset and start unsignalled, so once set they stay set and it does
    // not matter which thread arrives first.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> inCallback{false};
    seen.during = [&] {
        inCallback = true;
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
        // Cleared only after the release, so a false value seen after the callback was entered
        // means the wait inside it is over.
        inCallback = false;
    };
    // The notification needs its own thread because its callback blocks until this test sets the
    // release event.
    std::thread notifier([&] { framework_->NotifyDisplayState(0); });
    ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    std::atomic<bool> unregistered{false};
    bool callbackDoneFirst = false;
    std::thread remover([&] {
        EXPECT_EQ(PowerSettingUnregisterNotification(handle), ERROR_SUCCESS);
        // Read directly after the unregistration returns: had it returned early, inCallback would
        // still be true and the final check would fail. The plain bool is read by the test only
        // after the join.
        callbackDoneFirst = !inCallback;
        unregistered = true;
    });
    // The remover is blocked while the callback runs (looked at for 50 ms), then goes on.
    EXPECT_EQ(WaitForSingleObject(release, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(unregistered.load());
    SetEvent(release);
    remover.join();
    notifier.join();
    EXPECT_TRUE(callbackDoneFirst);
    EXPECT_EQ(framework_->NotifyDisplayState(1), 0u);
    CloseHandle(entered);
    CloseHandle(release);
}

TEST_F(FrameworkPowerTest, CallbackMayUnregisterItselfAndUnloadDropsTheRest)
{
    Seen self, kept;
    HPOWERNOTIFY selfHandle = Register(GUID_CONSOLE_DISPLAY_STATE, &self);
    Register(GUID_CONSOLE_DISPLAY_STATE, &kept);
    // The unregistration comes from inside the callback it removes, so waiting for running
    // callbacks, as in the previous test, would here be a wait for itself.
    self.during = [&] { EXPECT_EQ(PowerSettingUnregisterNotification(selfHandle), ERROR_SUCCESS); };
    // Both callbacks count in this round although one removes itself during it. The next round
    // reaches only the other, which leaves one record in self and two in kept.
    EXPECT_EQ(framework_->NotifyDisplayState(1), 2u);
    EXPECT_EQ(framework_->NotifyDisplayState(0), 1u);
    EXPECT_EQ(self.types.size(), 1u);
    EXPECT_EQ(kept.types.size(), 2u);

    // The callbacks live in the driver: once it is gone, nothing is called.
    framework_->UnloadDriver();
    EXPECT_EQ(framework_->PowerSettingRegistrations(GUID_CONSOLE_DISPLAY_STATE), 0u);
    EXPECT_EQ(framework_->NotifyDisplayState(1), 0u);
    // With a driver attached, the null recipient gives ERROR_INVALID_PARAMETER. The different
    // error here shows that the missing binding is noticed before the arguments are judged.
    EXPECT_EQ(PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK, nullptr,
                                               nullptr),
              ERROR_CALL_NOT_IMPLEMENTED)
        << "no framework is bound";
}

} // namespace
