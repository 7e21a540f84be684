// The device, its queue and the default answers, driven through the framework host in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/power.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "support/debug_capture.h"
#include "support/in_process_driver.h"
#include "support/inert_loader.h"

namespace {

using platform::host::Framework;
using platform::host::PendingIo;

// The bus layers stand in for the real ones: they count their calls and give the device its own
// I/O target as primary and command target, so that D0 entry has a target to start.
std::atomic<int> gUsbPrepares{0};
std::atomic<int> gSpiPrepares{0};

NTSTATUS FakeUsbPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    ++gUsbPrepares;
    return diro::test::FakeBusPrepare(device);
}

NTSTATUS FakeSpiPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    ++gSpiPrepares;
    return diro::test::FakeBusPrepare(device);
}

// A logic whose answers the tests choose.
struct FakeLogicState {
    std::atomic<UINT32> started{1};
    std::atomic<int> ioctls{0};
    std::atomic<ULONG> lastCode{0};
    std::atomic<UINT32> stopReason{0};
    std::atomic<int> stops{0};
};
FakeLogicState gFake;

UINT32 FakeIsStarted(LogicContext*)
{
    return gFake.started;
}
UINT32 FakeWaitForStartEvent(LogicContext*, UINT32)
{
    return gFake.started;
}
BOOL FakeStart(LogicContext*, UINT32*)
{
    return TRUE;
}
BOOL FakeStop(LogicContext*, UINT32* sleepReason)
{
    gFake.stopReason = *sleepReason;
    ++gFake.stops;
    return TRUE;
}
void FakeEvtIoCtl(LogicContext*, WDFREQUEST request, UINT32 code)
{
    ++gFake.ioctls;
    gFake.lastCode = code;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}
void FakeEvtIoStop(LogicContext*, WDFREQUEST request, UINT32)
{
    WdfRequestComplete(request, STATUS_CANCELLED);
}
BOOL FakeEnterIdleS0(LogicContext*, UINT32*)
{
    return TRUE;
}

const LogicInterf kFakeInterf = {FakeStart, FakeStop,       FakeIsStarted, FakeWaitForStartEvent,
                                 nullptr,   FakeEvtIoCtl,   FakeEvtIoStop, nullptr,
                                 nullptr,   FakeEnterIdleS0};
const Logic kFakeLogic = {nullptr, nullptr, &kFakeInterf, nullptr};

void InstallFakeLogic(UINT32 started)
{
    gFake.started = started;
    DevLoaderContext.logic = &kFakeLogic;
    DevLoaderContext.logicInterf = &kFakeInterf;
    DevLoaderContext.logicContext = reinterpret_cast<LogicContext*>(&gFake);
}

ULONGLONG Elapsed(ULONGLONG since)
{
    return GetTickCount64() - since;
}

UINT32 U32At(const std::vector<BYTE>& bytes, size_t offset)
{
    return platform::LoadLe32(bytes.data() + offset);
}

class DeviceTest : public ::testing::Test {
protected:
    diro::test::InertLoaderScope inertLoader_; // the test sets DevLoaderContext itself
    void SetUp() override
    {
        savedEnviroment_ = gEnviroment;
        savedUsb_ = gUsbDeviceBus;
        savedSpi_ = gSpiDeviceBus;
        gUsbDeviceBus = {FakeUsbPrepare, diro::test::FakeBusRelease};
        gSpiDeviceBus = {FakeSpiPrepare, diro::test::FakeBusRelease};
        gUsbPrepares = 0;
        gSpiPrepares = 0;
        // The fixed waits (1,000 and 30,000 ms) keep their order but last a hundredth.
        platform::ClockSetScale(100);
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        // Lines go to the debugger output, where the tests read them.
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
    }

    void TearDown() override
    {
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        LogDestroy(mainLog_);
        DevLoaderContext = {};
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        gUsbDeviceBus = savedUsb_;
        gSpiDeviceBus = savedSpi_;
        platform::PowerSetModernStandby(false);
        platform::ClockSetScale(1);
    }

    // The D0 entry starts the start-up thread; the tests change the loader's state only once it
    // has ended.
    void StartDevice(const platform::host::DeviceDescription& description)
    {
        diro::test::StartDevice(framework_, capture_, description);
    }

    void StartUsbDevice()
    {
        StartDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId));
    }

    DEVICE_CONTEXT* Context() { return GetDeviceContext(framework_.Device()); }

    void ExpectNoFaults() { diro::test::ExpectNoFrameworkFaults(framework_); }

    Framework framework_;
    diro::test::DebugCapture capture_;
    LogContext* mainLog_ = nullptr;
    Enviroment savedEnviroment_{};
    DeviceBus savedUsb_{};
    DeviceBus savedSpi_{};
};

TEST_F(DeviceTest, CreationRegistersTheDeviceAsABiometricReader)
{
    StartUsbDevice();
    const GUID reader = {0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};
    const std::vector<GUID> interfaces = framework_.DeviceInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(interfaces[0] == reader);
    EXPECT_TRUE(framework_.PowerPolicyOwner());
    EXPECT_EQ(framework_.DeviceState().NotDisableable, WdfFalse);
    EXPECT_EQ(framework_.PnpCapabilities().SurpriseRemovalOK, WdfTrue);
    DEVICE_CONTEXT* context = Context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->device, framework_.Device());
    EXPECT_EQ(gDevLoaderEnv.device, framework_.Device());
    EXPECT_EQ(context->firstStart, 1u); // no logic: the device starts up
    EXPECT_EQ(context->resumeReason, START_REASON_STARTUP);
    // Without an SGX run-time the enclave cannot start; start-up goes on without it.
    EXPECT_EQ(context->sgxLibraryLoaded, 0u);
    EXPECT_TRUE(capture_.Contains("Load sgx_urts.dll Error:7e"));
    EXPECT_TRUE(capture_.Contains("device start up"));
    ExpectNoFaults();
}

TEST_F(DeviceTest, BusRuleChoosesUsbByIdOrWithoutInterrupt)
{
    gDevLoaderOverride = nullptr; // the loader choice is part of the rule under test
    // Two distinct loaders in the slots the module fills: the device must take the MCU one.
    static const DevLoader mcuLoader = diro::test::kInertLoader;
    static const DevLoader spiLoader = diro::test::kInertLoader;
    const DevLoaderOps saved = gDevLoaderOps;
    gDevLoaderOps = {&mcuLoader, &spiLoader, nullptr, nullptr};
    struct Case {
        const char16_t* hardwareId;
        bool withInterrupt;
        bool usb;
    } const cases[] = {
        {u"USB\\VID_0BDA&PID_5812&REV_0100", false, true},
        {u"usb\\vid_0bda&pid_5812", true, true}, // lower case, an interrupt does not matter
        {u"UsB\\VID_0BDA&PID_5812", true, true},
        {u"ACPI\\NVX0001", true, false},
        {u"ACPI\\NVX0001", false, true}, // no interrupt resource: USB whatever the id
        {u"USB", true, false},           // too short to carry the prefix
        {u"USBX\\VID_0BDA", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::ToUtf8(c.hardwareId)) +
                     (c.withInterrupt ? " with interrupt" : ""));
        gUsbPrepares = 0;
        gSpiPrepares = 0;
        const auto description = c.withInterrupt ? platform::host::SpiDeviceDescription(c.hardwareId)
                                                 : platform::host::UsbDeviceDescription(c.hardwareId);
        ASSERT_EQ(framework_.AddDevice(description), STATUS_SUCCESS);
        ASSERT_EQ(framework_.PrepareHardware(), STATUS_SUCCESS);
        EXPECT_EQ(gEnviroment.usbBus, c.usb ? 1u : 0u);
        EXPECT_EQ(gEnviroment.spiBus, c.usb ? 0u : 1u);
        EXPECT_EQ(gEnviroment.mcuMode, 1u);
        EXPECT_EQ(gUsbPrepares.load(), c.usb ? 1 : 0);
        EXPECT_EQ(gSpiPrepares.load(), c.usb ? 0 : 1);
        EXPECT_EQ(gDevLoader, &mcuLoader);
        ASSERT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
    }
    gDevLoaderOps = saved;
    ExpectNoFaults();
}

TEST_F(DeviceTest, PowerActionsGiveReasons)
{
    struct Case {
        POWER_ACTION action;
        UINT32 reason;
        bool warns;
        bool resetsInitDone;
    } const cases[] = {
        {PowerActionNone, 1, false, false},        {PowerActionReserved, 2, true, false},
        {PowerActionSleep, 2, false, true},        {PowerActionHibernate, 3, false, true},
        {PowerActionShutdown, 4, false, false},    {PowerActionShutdownReset, 5, false, false},
        {PowerActionShutdownOff, 4, false, false}, {PowerActionWarmEject, 2, true, false},
        {PowerActionDisplayOff, 2, true, false},
    };
    StartUsbDevice();
    InstallFakeLogic(1);
    DEVICE_CONTEXT* context = Context();
    for (const Case& c : cases) {
        SCOPED_TRACE(PowerActionName(c.action));
        const std::string warning = "powerAction: " + std::to_string(c.action) + ", see it as system sleep";
        SetEvent(initDoneEvent);
        capture_.Clear();
        ASSERT_EQ(framework_.ExitD0(c.action), STATUS_SUCCESS);
        EXPECT_EQ(context->sleepReason, c.reason);
        EXPECT_EQ(gFake.stopReason.load(), c.reason); // the logic stops with it
        EXPECT_EQ(capture_.Contains(warning), c.warns);
        EXPECT_EQ(WaitForSingleObject(initDoneEvent, 0) == WAIT_TIMEOUT, c.resetsInitDone);
        EXPECT_EQ(gEnviroment.outOfD0, 1u);

        capture_.Clear();
        ASSERT_EQ(framework_.EnterD0(c.action, WdfPowerDeviceD3), STATUS_SUCCESS);
        // The start-up thread signals the init event and writes the start reasons back: let it
        // end before they are read and the next exit resets the event.
        ASSERT_TRUE(capture_.WaitFor("InitThread end"));
        EXPECT_EQ(context->resumeReason, c.reason); // a logic exists: the reason of the resume
        EXPECT_EQ(context->firstStart, 0u);
        EXPECT_EQ(capture_.Contains(warning), c.warns);
        EXPECT_EQ(capture_.Contains("resume from s0 idle"), c.action == PowerActionNone);
        EXPECT_EQ(gEnviroment.outOfD0, 0u);
    }
    ExpectNoFaults();
}

// With the power-on-image switch on, a D0 exit after a query-remove tells the running MCU that the
// driver stops (state 0) before the logic stops; a refusal is only logged.
std::vector<UINT8> gDrvStates;
BOOL gDrvStateAnswer = TRUE;
BOOL FakeSetDrvState(McuContext*, UINT8 state)
{
    gDrvStates.push_back(state);
    return gDrvStateAnswer;
}

TEST_F(DeviceTest, QueryRemovedExitTellsTheMcuTheDriverStops)
{
    McuInterf mcu{};
    mcu.SetDrvState = FakeSetDrvState;
    int mcuContext = 0;
    StartUsbDevice();
    InstallFakeLogic(1);
    DevLoaderContext.mcuInterf = &mcu;
    DevLoaderContext.mcuContext = &mcuContext;
    const struct {
        const char* what;
        UINT32 powerOnImage;
        UINT32 queryRemoved;
        BOOL answer;
        std::vector<UINT8> states;
    } cases[] = {
        {"switch on, query-removed", 1, 1, TRUE, {0}},
        {"the MCU refuses", 1, 1, FALSE, {0}},
        {"not query-removed", 1, 0, TRUE, {}},
        {"switch off", 0, 1, TRUE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gEnviroment.powerOnImage = c.powerOnImage;
        Context()->queryRemoved = c.queryRemoved;
        gDrvStates.clear();
        gDrvStateAnswer = c.answer;
        const int stops = gFake.stops;
        capture_.Clear();
        ASSERT_EQ(framework_.ExitD0(PowerActionSleep), STATUS_SUCCESS);
        EXPECT_EQ(gDrvStates, c.states);
        EXPECT_EQ(gFake.stops, stops + 1); // the logic stops either way
        EXPECT_EQ(capture_.Contains(" -->failed"), !c.answer);
        ASSERT_EQ(framework_.EnterD0(PowerActionSleep, WdfPowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(capture_.WaitFor("InitThread end"));
    }
    gEnviroment.powerOnImage = 0;
    Context()->queryRemoved = 0;
    ExpectNoFaults();
}

TEST_F(DeviceTest, RequestsWaitForTheLogicByCode)
{
    struct Case {
        ULONG code;
        ULONGLONG waitMs; // the wait before the default answer
        NTSTATUS status;
        ULONG_PTR information;
    } const cases[] = {
        {0x440004, 1000, STATUS_SUCCESS, kAttributesRecordSize},
        {0x442004, 1000, STATUS_SUCCESS, 4},
        {0x440028, 1000, STATUS_NOT_SUPPORTED, 0},
        {0x440010, 1000, STATUS_NOT_SUPPORTED, 0},
        {0x442030, 1000, STATUS_NOT_SUPPORTED, 0},
        {0x440014, 30000, STATUS_NOT_SUPPORTED, 0}, // capture
        {0x440008, 30000, STATUS_NOT_SUPPORTED, 0},
        {0x442140, 30000, STATUS_NOT_SUPPORTED, 0},
    };
    StartUsbDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const ULONGLONG start = GetTickCount64();
        PendingIo io = framework_.DeviceIoControl(c.code, {}, kAttributesRecordSize);
        ASSERT_TRUE(io.Wait(120000));
        const ULONGLONG elapsed = Elapsed(start);
        EXPECT_GE(elapsed, c.waitMs);
        if (c.waitMs == 1000) {
            EXPECT_LT(elapsed, 30000u);
        }
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(io.Information(), c.information);
    }
    EXPECT_TRUE(capture_.Contains("logic layer not ready, wait..."));
    EXPECT_TRUE(capture_.Contains("IoControlCode:0x440014"));
    ExpectNoFaults();
}

TEST_F(DeviceTest, AttributesRecordWithoutLogic)
{
    StartUsbDevice();
    std::vector<BYTE> expected(kAttributesRecordSize, 0);
    const auto put32 = [&](size_t offset, UINT32 value) {
        for (int i = 0; i < 4; ++i)
            expected[offset + i] = static_cast<BYTE>(value >> (8 * i));
    };
    const auto putText = [&](size_t offset, const char* text) {
        for (size_t i = 0; text[i] != 0; ++i)
            expected[offset + 2 * i] = static_cast<BYTE>(text[i]);
    };
    put32(0, 1580);
    put32(8, 1);
    put32(16, 8);
    put32(20, 2);
    put32(24, 0x30023);
    putText(28, "Narvex");
    putText(540, "Narvex Fingerprint Model");
    putText(1052, "000-000-000");
    put32(1564, 1);
    put32(1568, 1);
    put32(1572, 1);
    expected[1576] = 27;
    expected[1578] = 0x01;
    expected[1579] = 0x04;

    for (size_t capacity : {size_t{1580}, size_t{4096}}) {
        SCOPED_TRACE(capacity);
        PendingIo io = framework_.DeviceIoControl(0x440004, {}, capacity);
        ASSERT_TRUE(io.Wait(120000));
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
        ASSERT_EQ(io.Information(), 1580u);
        EXPECT_EQ(io.Output(), expected);
    }
    ExpectNoFaults();
}

TEST_F(DeviceTest, ShortBuffersGetTheSizeOrARefusal)
{
    struct Case {
        ULONG code;
        size_t capacity;
        NTSTATUS status;
        ULONG_PTR information;
        UINT32 firstWord; // when information is 4
    } const cases[] = {
        {0x440004, 3, STATUS_BUFFER_TOO_SMALL, 0, 0}, {0x440004, 4, STATUS_SUCCESS, 4, 1580},
        {0x440004, 100, STATUS_SUCCESS, 4, 1580},     {0x440004, 1579, STATUS_SUCCESS, 4, 1580},
        {0x442004, 3, STATUS_BUFFER_TOO_SMALL, 0, 0}, {0x442004, 4, STATUS_SUCCESS, 4, 0},
        {0x442004, 64, STATUS_SUCCESS, 4, 0},
    };
    StartUsbDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " / " + std::to_string(c.capacity));
        PendingIo io = framework_.DeviceIoControl(c.code, {}, c.capacity);
        ASSERT_TRUE(io.Wait(120000));
        EXPECT_EQ(io.Status(), c.status);
        ASSERT_EQ(io.Information(), c.information);
        if (c.information == 4) {
            EXPECT_EQ(U32At(io.Output(), 0), c.firstWord);
        }
    }
    ExpectNoFaults();
}

TEST_F(DeviceTest, LogicThatBecomesReadyTakesTheWaitingRequest)
{
    struct Case {
        UINT32 started;
        NTSTATUS status; // the fake logic answers success, the default handler 0xC00000BB
    } const cases[] = {{1, STATUS_SUCCESS}, {0, STATUS_NOT_SUPPORTED}};
    StartUsbDevice();
    DEVICE_CONTEXT* context = Context();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started);
        DevLoaderContext = {};
        ResetEvent(context->logicReadyEvent);
        gFake.ioctls = 0;
        capture_.Clear();
        const ULONGLONG start = GetTickCount64();
        PendingIo io = framework_.DeviceIoControl(0x440014, {}, 64);
        ASSERT_TRUE(capture_.WaitFor("IoControlCode:0x440014"));
        InstallFakeLogic(c.started);
        SetEvent(context->logicReadyEvent);
        ASSERT_TRUE(io.Wait(120000));
        EXPECT_LT(Elapsed(start), 30000u);
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(gFake.ioctls.load(), c.started ? 1 : 0);
    }
    ExpectNoFaults();
}

TEST_F(DeviceTest, ExistingLogicGetsRequestsAtOnceEvenWhenNotStarted)
{
    StartUsbDevice();
    InstallFakeLogic(0);
    gFake.ioctls = 0;
    PendingIo io = framework_.DeviceIoControl(0x440004, {}, kAttributesRecordSize);
    ASSERT_TRUE(io.Wait(120000));
    EXPECT_FALSE(capture_.Contains("logic layer not ready, wait...")); // handed on without a wait
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_EQ(gFake.ioctls.load(), 1);
    EXPECT_EQ(gFake.lastCode.load(), 0x440004u);
    ExpectNoFaults();
}

TEST_F(DeviceTest, CancelOfAWaitingRequestCompletesItOnce)
{
    StartUsbDevice();
    PendingIo io = framework_.DeviceIoControl(0x440014, {}, 64);
    ASSERT_TRUE(capture_.WaitFor("IoControlCode:0x440014"));
    io.Cancel();
    ASSERT_TRUE(io.Wait(120000));
    EXPECT_EQ(io.Status(), STATUS_NOT_SUPPORTED); // the default answer once the wait has ended
    ExpectNoFaults();
}

TEST_F(DeviceTest, StopOfTheQueueCancelsAWaitingRequestOnce)
{
    struct Case {
        const char* name;
        bool removal; // else a power-down
    } const cases[] = {{"power-down", false}, {"removal", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUsbDevice();
        capture_.Clear();
        const ULONGLONG start = GetTickCount64();
        PendingIo io = framework_.DeviceIoControl(0x440014, {}, 64);
        ASSERT_TRUE(capture_.WaitFor("IoControlCode:0x440014"));
        if (c.removal) {
            ASSERT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(framework_.ExitD0(PowerActionSleep), STATUS_SUCCESS);
        }
        ASSERT_TRUE(io.Wait(120000));
        EXPECT_EQ(io.Status(), STATUS_CANCELLED);
        EXPECT_LT(Elapsed(start), 30000u); // the stop ended the wait
        ExpectNoFaults();
        if (!c.removal) {
            ASSERT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
        }
    }
}

TEST_F(DeviceTest, TeardownOfTheStackKeepsTheDeviceEvents)
{
    StartUsbDevice();
    DEVICE_CONTEXT* context = Context();
    ContextCleanup(framework_.Device());
    // The events are the device object's: still open, so that a restart finds them.
    EXPECT_EQ(WaitForSingleObject(context->stopEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(SetEvent(context->logicReadyEvent));
    EXPECT_TRUE(SetEvent(initDoneEvent));
    ExpectNoFaults();
}

TEST_F(DeviceTest, ModernStandbyKeepsTheQueueRunningOutOfD0)
{
    platform::PowerSetModernStandby(true);
    StartUsbDevice();
    platform::PowerSetModernStandby(false);
    EXPECT_EQ(gEnviroment.modernStandby, 1u);
    EXPECT_EQ(gEnviroment.powerManaged, 0u);
    EXPECT_TRUE(capture_.Contains("system supports Modern Standby"));
    EXPECT_TRUE(capture_.Contains("PowerManaged: 0"));
    EXPECT_TRUE(framework_.PowerPolicyOwner()); // the flag is set only after ownership was claimed

    PendingIo io = framework_.DeviceIoControl(0x440014, {}, 64);
    ASSERT_TRUE(capture_.WaitFor("IoControlCode:0x440014"));
    ASSERT_EQ(framework_.ExitD0(PowerActionSleep), STATUS_SUCCESS);
    ASSERT_TRUE(io.Wait(120000));
    EXPECT_EQ(io.Status(), STATUS_NOT_SUPPORTED); // not stopped with the device: its wait ran out
    ExpectNoFaults();
}

} // namespace
