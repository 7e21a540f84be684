// USB error recovery end to end through the framework host: a failed read of the continuous
// reader starts the worker, which stops the pipes, resets the port and starts them again while
// writers wait at the gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/Usb.h"
#include "driver/DIRO/UsbError.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/clock.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"
#include "support/fake_usb_device.h"

namespace {

using diro::test::DebugCapture;
using diro::test::FakeUsbDevice;
using platform::host::Framework;

constexpr NTSTATUS kReadFailure = static_cast<NTSTATUS>(0xC000009C); // a device data error

class UsbErrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedEnviroment_ = gEnviroment;
        savedConfig_ = *GetDynamicConfig(0);
        // The fixed waits (15, 1,000 and 2,000 ms) keep their order but last a tenth.
        platform::ClockSetScale(10);
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
    }

    void TearDown() override
    {
        usb_.ReleaseReset();
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        LogDestroy(mainLog_);
        DevLoaderContext = {};
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        *GetDynamicConfig(0) = savedConfig_;
        platform::ClockSetScale(1);
    }

    void Start()
    {
        const int reads = usb_.ReadsStarted();
        ASSERT_EQ(
            framework_.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, &usb_)),
            STATUS_SUCCESS);
        ASSERT_EQ(framework_.PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_.EnterD0(PowerActionNone), STATUS_SUCCESS);
        ASSERT_TRUE(usb_.WaitForReads(reads + 1)); // the reader waits for its first transfer
    }

    DEVICE_CONTEXT* Context() { return GetDeviceContext(framework_.Device()); }
    static UINT32 Pending()
    {
        return std::atomic_ref(gEnviroment.usbFailurePending).load(std::memory_order_acquire);
    }

    FakeUsbDevice usb_;
    Framework framework_;
    DebugCapture capture_;
    LogContext* mainLog_ = nullptr;
    Enviroment savedEnviroment_{};
    DynamicConfig savedConfig_{};
};

TEST_F(UsbErrorTest, ReadFailureResetsThePortOnceWhileWritersWait)
{
    Start();
    usb_.HoldReset();
    usb_.FailRead(kReadFailure);
    ASSERT_TRUE(usb_.WaitForResetEntered(1));
    EXPECT_EQ(Pending(), 1u);
    EXPECT_NE(Context()->usbErrorThread, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(capture_.Contains("pipe read failed, status: 0xc000009c"));

    // A writer arriving now waits at the gate for the restart, then sends.
    std::atomic<int> gate{-1};
    std::atomic<NTSTATUS> sent{STATUS_PENDING};
    std::thread writer([&] {
        gate = USBErrorSendData() ? 1 : 0;
        BYTE bytes[64] = {0x5A};
        sent = UsbPipeWrite(gDevLoaderEnv.commandTarget, bytes, sizeof(bytes), nullptr, 0);
    });
    usb_.ReleaseReset();
    writer.join();
    EXPECT_EQ(gate.load(), 1);
    EXPECT_EQ(sent.load(), STATUS_SUCCESS);
    ASSERT_EQ(usb_.Writes().size(), 1u);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(usb_.Resets(), 1);

    // The worker stopped the reader before the reset and started it again after it.
    const auto events = usb_.Events();
    const auto reset = std::find(events.begin(), events.end(), "reset-port");
    ASSERT_NE(reset, events.end());
    EXPECT_NE(std::find(events.begin(), reset, "cancel-in"), reset);
    EXPECT_NE(std::find(reset, events.end(), "restart-in"), events.end());
    EXPECT_TRUE(capture_.Contains("Start UsbReadPipe ok"));
    EXPECT_TRUE(capture_.Contains("Start UsbWritePipe ok"));

    // A second failure only signals the running worker.
    usb_.FailRead(kReadFailure);
    ASSERT_TRUE(usb_.WaitForEvent("reset-port", 2));
    EXPECT_EQ(capture_.Matching("Start USB error work run thread.").size(), 1u);
    EXPECT_EQ(capture_.Matching("Set USB read failed handle").size(), 2u);
    EXPECT_TRUE(framework_.Faults().empty());
}

TEST_F(UsbErrorTest, FailedResetLeavesWritersTimingOut)
{
    Start();
    usb_.ScriptReset(STATUS_DEVICE_REMOVED);
    usb_.FailRead(kReadFailure);
    ASSERT_TRUE(usb_.WaitForEvent("reset-port"));
    EXPECT_FALSE(USBErrorSendData());
    EXPECT_EQ(Pending(), 1u);
    EXPECT_TRUE(capture_.Contains("****Reset Port Failed status:0xc00002b6****"));
    EXPECT_TRUE(capture_.Contains("Wait pipe restart timeout."));
}

TEST_F(UsbErrorTest, ReadFailuresStartNoRecoveryWhenItIsOff)
{
    struct Case {
        const char* name;
        bool switchOff;
    };
    const Case cases[] = {{"UsbErrorSwitch off", true}, {"disarmed by USBErrorResetFlag", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.switchOff) GetDynamicConfig(0)->UsbErrorSwitch = 0;
        Start();
        if (!c.switchOff) {
            EXPECT_TRUE(USBErrorResetFlag());
        }
        const int reads = usb_.ReadsStarted();
        usb_.FailRead(kReadFailure);
        // The framework restarts the reader by itself after the failure callback has returned.
        ASSERT_TRUE(usb_.WaitForReads(reads + 1));
        EXPECT_EQ(Pending(), 1u);
        EXPECT_TRUE(USBErrorSendData()); // the gate stays open
        EXPECT_FALSE(capture_.Contains("Start USB error work run thread."));
        EXPECT_EQ(usb_.Resets(), 0);
        framework_.ReleaseDevice();
        *GetDynamicConfig(0) = savedConfig_;
        capture_.Clear();
    }
}

TEST_F(UsbErrorTest, ReleaseEndsARunningWorker)
{
    Start();
    usb_.FailRead(kReadFailure);
    // Started, restarted by the framework after the failure, restarted by the worker.
    ASSERT_TRUE(usb_.WaitForEvent("restart-in", 3));
    ASSERT_NE(Context()->usbErrorThread, INVALID_HANDLE_VALUE);
    ASSERT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
    EXPECT_EQ(gUsbErrorDeviceContext, nullptr);
    EXPECT_FALSE(capture_.Contains("did not end"));
    EXPECT_TRUE(framework_.Faults().empty());
}

// The gate and the failure signal on their own, with a worker handle that stands for a running
// worker (none is started).
class UsbErrorGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedEnviroment_ = gEnviroment;
        savedConfig_ = *GetDynamicConfig(0);
        GetDynamicConfig(0)->UsbErrorSwitch = 1;
        platform::ClockSetScale(10);
        context_ = {};
        context_.usbErrorActive = 1;
        context_.usbErrorThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
        context_.readFailedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        context_.pipeRestartEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        gUsbErrorDeviceContext = &context_;
        gEnviroment.usbFailurePending = 1;
    }
    void TearDown() override
    {
        gUsbErrorDeviceContext = nullptr;
        CloseHandle(context_.readFailedEvent);
        CloseHandle(context_.pipeRestartEvent);
        gEnviroment = savedEnviroment_;
        *GetDynamicConfig(0) = savedConfig_;
        platform::ClockSetScale(1);
    }

    DEVICE_CONTEXT context_;
    DebugCapture capture_;
    Enviroment savedEnviroment_{};
    DynamicConfig savedConfig_{};
};

TEST_F(UsbErrorGateTest, AnUntakenRestartDoesNotOpenTheGateForTheNextFailure)
{
    SetEvent(context_.pipeRestartEvent); // a restart that no writer waited for
    EXPECT_TRUE(USBErrorEvtReadFailedProcess());
    EXPECT_EQ(WaitForSingleObject(context_.readFailedEvent, 0), WAIT_OBJECT_0); // the worker is told
    EXPECT_FALSE(USBErrorSendData()); // no restart for this failure yet
    EXPECT_TRUE(capture_.Contains("Wait pipe restart timeout."));
}

TEST_F(UsbErrorGateTest, EveryWriterWaitingForOneRestartGoesOn)
{
    std::atomic<int> passed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&] { passed += USBErrorSendData() ? 1 : 0; });
    // Both have found the failure pending and wait (or are about to).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture_.Matching("USB error, wait pipe restart.").size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // One restart, as the worker signals it.
    std::atomic_ref(gEnviroment.usbFailurePending).store(0u, std::memory_order_release);
    SetEvent(context_.pipeRestartEvent);
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(passed.load(), 2);
}

} // namespace
