// The MCU loader against the simulated MCU: the MCU layer's bulk-out writes go to SimMcu::BulkOut
// and a reader thread hands every SimMcu::BulkIn buffer to the loaded MCU's RecvPackage, as in the
// MCU layer's own simulator tests. The key and firmware steps of the back end are replaced by
// passing fakes in a copy of its descriptor (one test keeps the key step), so a load runs through
// to the chip and the logic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/registry.h"
#include "sim/sim_mcu.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimMcu;
using diro::sim::SimMcuConfig;
using diro::test::DebugCapture;

using diro::test::gSim;
using diro::test::SimPipeWrite;

BOOL PassingProcessPsk(McuContext*)
{
    return TRUE;
}
BOOL PassingUpdateFirmware(McuContext*, UINT32* reenum)
{
    *reenum = 0;
    return TRUE;
}

// What the loader did to the MCU's event table, in order.
std::vector<std::string> gTrace;
std::mutex gTraceLock;
void Trace(std::string text)
{
    std::lock_guard g(gTraceLock);
    gTrace.push_back(std::move(text));
}

BOOL TracingSetEventCallbacks(McuContext* context, const McuEvents* events, PVOID eventContext)
{
    Trace(events == nullptr ? "events:null" : eventContext == nullptr ? "events:default" : "events:logic");
    return McuSetEventCallbacks(context, events, eventContext);
}

// The sim models only chips the driver knows; an unknown id is put in at the chip-id read.
UINT32 gForcedChipId = 0;
BOOL ForcedGetChipId(McuContext*, UINT32* chipId)
{
    *chipId = gForcedChipId;
    return TRUE;
}

McuInterf gTestInterf;
McuDescriptor gTestDescriptor;

// The Realtek back end with the key step and the firmware update passing and its event hook-up
// traced, installed as the loader's MCU back end.
void InstallTestDescriptor()
{
    gTestInterf = RealtekMcuInterf;
    gTestInterf.ProcessPsk = PassingProcessPsk;
    gTestInterf.UpdateFirmware = PassingUpdateFirmware;
    gTestDescriptor = RealtekMcuDescriptor;
    gTestDescriptor.mcuInterf = &gTestInterf;
    gTestDescriptor.SetEventCallbacks = TracingSetEventCallbacks;
    gMcuDescriptor = &gTestDescriptor;
}

// A logic whose context is a plain LogicContext, for loads that must reach the end.
void FakeLogicFdt(LogicContext*, FdtEvent*) {}
const McuEvents kFakeLogicEvents = {FakeLogicFdt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
LogicContext* FakeLogicCreate(LogicCreateParam* param)
{
    EXPECT_EQ(param->mcuContext == nullptr, param->mcuDescriptor == nullptr) << "both or neither";
    EXPECT_EQ(param->mcuContext, DevLoaderContext.mcuContext);
    EXPECT_NE(param->chipContext, nullptr);
    Trace("logic:create");
    return new LogicContext{};
}
void FakeLogicFree(LogicContext* context)
{
    Trace("logic:free");
    delete context;
}
const Logic kFakeLogic = {FakeLogicCreate, FakeLogicFree, nullptr, &kFakeLogicEvents};
const Logic* FakeGetLogic(UINT32)
{
    return &kFakeLogic;
}

struct Notified {
    std::vector<DevLoaderStatus> all;
};
void RecordNotify(DevLoaderStatus* status, PVOID context)
{
    static_cast<Notified*>(context)->all.push_back(*status);
}

class LoaderOverSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        InstallTestDescriptor();
        gTrace.clear();
        env = {};
        env.commandTarget = diro::test::FakeTarget();
        env.primaryTarget = diro::test::FakeTarget();
    }
    void Start(SimMcuConfig config = {})
    {
        sim = std::make_unique<SimMcu>(std::move(config));
        gSim = sim.get();
        gMcuUsbPipeWrite = SimPipeWrite;
        reader = std::thread([this] { ReadLoop(); });
    }
    // Answers arrive only for commands the loaded MCU sent, so its context is recorded by then.
    void ReadLoop()
    {
        std::vector<BYTE> buffer(32768);
        for (;;) {
            ULONG read = 0;
            if (!NT_SUCCESS(sim->BulkIn(SimMcu::kBulkInEndpoint, buffer, &read))) return;
            auto* mcu = static_cast<McuContext*>(DevLoaderContext.mcuContext);
            if (mcu != nullptr) gTestInterf.RecvPackage(mcu, buffer.data(), read);
        }
    }
    void TearDown() override
    {
        gMcuDevLoader.Unload();
        if (sim) sim->CancelBulkIn(SimMcu::kBulkInEndpoint);
        if (reader.joinable()) reader.join();
        gMcuUsbPipeWrite = UsbWriteRaw;
        gSim = nullptr;
        gMcuDescriptor = &RealtekMcuDescriptor;
        gDevLoaderGetLogic = GetLogic;
    }
    static bool StackEmpty()
    {
        const DevLoaderContextRecord& s = DevLoaderContext;
        return s.logic == nullptr && s.logicInterf == nullptr && s.logicContext == nullptr &&
               s.mcuDescriptor == nullptr && s.mcuInterf == nullptr && s.mcuContext == nullptr &&
               s.fingerPrint == nullptr && s.fpInterf == nullptr && s.fpContext == nullptr;
    }

    DevLoaderEnv env{};
    std::unique_ptr<SimMcu> sim;
    std::thread reader;
};

void ExpectLast(const Notified& n, UINT32 reenum, UINT32 status)
{
    ASSERT_FALSE(n.all.empty());
    EXPECT_EQ(n.all.back().reenum, reenum);
    EXPECT_EQ(n.all.back().done, 1u);
    EXPECT_EQ(n.all.back().status, status);
    for (size_t i = 0; i + 1 < n.all.size(); ++i)
        EXPECT_EQ(n.all[i].done, 0u) << "only the last notification ends the load";
}

struct FailingLoadCase {
    const char* name;
    UINT32 chipId;    // 0: the sim's own chip, read through the MCU
    const char* line; // the log line that names the failing step
};

class FailingLoad : public LoaderOverSim, public ::testing::WithParamInterface<FailingLoadCase> {};

// Here the logic of a known chip cannot be created (its timer needs the framework, which this
// test does not bind), so it fails at the last step; either way the load reports {0, 1,
// 0xE0000001} and nothing stays loaded.
TEST_P(FailingLoad, ReportsFailureAndUnloadsEverything)
{
    const FailingLoadCase& c = GetParam();
    if (c.chipId != 0) {
        gForcedChipId = c.chipId;
        gTestInterf.GetChipId = ForcedGetChipId;
    }
    Start();
    DebugCapture log;
    Notified n;
    gMcuDevLoader.Load(&env, RecordNotify, &n);
    ExpectLast(n, 0, DEV_LOADER_LOAD_FAILED);
    EXPECT_TRUE(StackEmpty());
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Loader, FailingLoad,
                         ::testing::Values(FailingLoadCase{"UnknownChip", 0x123401,
                                                           "finger print module not found, chipid: 0x123401"},
                                           FailingLoadCase{"KnownChipLogicNotBuilt", 0,
                                                           "chipid: 0x220c01, name: NV7450"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderOverSim, ReenumeratingSelfCheckEndsTheLoadWithTheMcuRecorded)
{
    SimMcuConfig config;
    config.firmwareVersion = "TARSEL_RTSEC_APP_10041"; // not the image the driver carries
    Start(config);
    Notified n;
    gMcuDevLoader.Load(&env, RecordNotify, &n);
    ExpectLast(n, 1, 0);
    EXPECT_NE(DevLoaderContext.mcuContext, nullptr);
    EXPECT_EQ(DevLoaderContext.fpContext, nullptr);
    EXPECT_EQ(DevLoaderContext.logicContext, nullptr);
    EXPECT_EQ(gFingerPrint, nullptr);

    // A second load (the device did not vanish) replaces the old MCU object instead of leaking it.
    sim->CancelBulkIn(SimMcu::kBulkInEndpoint);
    reader.join();
    Start();
    Notified again;
    gDevLoaderGetLogic = FakeGetLogic;
    gMcuDevLoader.Load(&env, RecordNotify, &again);
    ExpectLast(again, 0, 0);
}

// With the back end's own key step, a fresh simulated MCU gets its key and the load goes on to
// the chip.
TEST_F(LoaderOverSim, KeyStepProvisionsAFreshMcuAndTheLoadGoesOn)
{
    diro::test::TempRoot root; // a registry and a machine key of its own
    platform::RegistryForgetForTest();
    ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    CleanPskCache();
    gTestInterf.ProcessPsk = RealtekMcuInterf.ProcessPsk;
    gDevLoaderGetLogic = FakeGetLogic;
    Start();
    DebugCapture log;
    Notified n;
    gMcuDevLoader.Load(&env, RecordNotify, &n);
    ExpectLast(n, 0, 0);
    EXPECT_TRUE(sim->KeyStore().HasKey());
    EXPECT_TRUE(log.Contains("psk is valid!"));
    EXPECT_TRUE(log.Contains("chipid: 0x220c01, name: NV7450"));
    platform::RegistryForgetForTest();
}

TEST_F(LoaderOverSim, FullLoadHandsTheLogicItsEventsAndUnloadDetachesThemFirst)
{
    gDevLoaderGetLogic = FakeGetLogic;
    Start();
    Notified n;
    gMcuDevLoader.Load(&env, RecordNotify, &n);
    ExpectLast(n, 0, 0);
    ASSERT_NE(DevLoaderContext.logicContext, nullptr);
    EXPECT_EQ(DevLoaderContext.logic, &kFakeLogic);
    EXPECT_EQ(DevLoaderContext.fingerPrint, GetFingerPrintFromChipid(0x220C));
    EXPECT_EQ(gFingerPrint, DevLoaderContext.fingerPrint);
    auto* mcu = static_cast<McuContext*>(DevLoaderContext.mcuContext);
    EXPECT_EQ(mcu->eventContext, DevLoaderContext.logicContext);
    EXPECT_EQ(mcu->fpContext, DevLoaderContext.fpContext);
    EXPECT_NE(mcu->events.EvtFdt, nullptr);
    EXPECT_EQ(mcu->events.EvtNotice, nullptr) << "a slot the logic leaves empty stays empty";

    gMcuDevLoader.Unload();
    EXPECT_TRUE(StackEmpty());
    const std::vector<std::string> expected = {"events:default", "logic:create", "events:logic",
                                               "events:null", "logic:free"};
    EXPECT_EQ(gTrace, expected);
}

// An event handler still running when the stack is freed holds the free back until it returns.
std::mutex gGateLock;
std::condition_variable gGateChanged;
bool gHandlerEntered = false;
bool gHandlerRelease = false;
std::atomic<bool> gHandlerDone{false};
int gHandlerCalls = 0;

void BlockingFdt(LogicContext*, FdtEvent*)
{
    std::unique_lock g(gGateLock);
    ++gHandlerCalls;
    if (gHandlerEntered) return; // later calls only count
    gHandlerEntered = true;
    gGateChanged.notify_all();
    gGateChanged.wait(g, [] { return gHandlerRelease; });
    gHandlerDone = true;
}

// A reader hand-over in progress keeps the clean-up from freeing the MCU under it; afterwards
// nothing more is handed on.
struct ReaderGateState {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, release = false, freed = false, freedWhileInside = false, inside = false;
};
ReaderGateState gReader;

BOOL BlockingRecv(McuContext*, const BYTE*, UINT32)
{
    std::unique_lock g(gReader.lock);
    gReader.entered = gReader.inside = true;
    gReader.changed.notify_all();
    gReader.changed.wait(g, [] { return gReader.release; });
    gReader.inside = false;
    return TRUE;
}

void RecordFree(McuContext*)
{
    std::lock_guard g(gReader.lock);
    gReader.freed = true;
    gReader.freedWhileInside = gReader.inside;
}

TEST(LoaderReaderGate, CleanUpWaitsForAHandOverInProgress)
{
    McuInterf interf = {};
    interf.RecvPackage = BlockingRecv;
    McuDescriptor descriptor = {};
    descriptor.FreeContext = RecordFree;
    int mcu = 0;
    DevLoaderContext = {};
    DevLoaderContext.mcuInterf = &interf;
    DevLoaderContext.mcuDescriptor = &descriptor;
    DevLoaderContext.mcuContext = &mcu;
    const BYTE data[64] = {};
    BOOL handled = FALSE;
    std::thread reader([&] { EXPECT_TRUE(DevLoaderRecvPackage(data, sizeof(data), &handled)); });
    {
        std::unique_lock g(gReader.lock);
        gReader.changed.wait(g, [] { return gReader.entered; });
    }
    std::thread cleaner([] { _DevLoaderCleanUp(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a wrong early free
    {
        std::lock_guard g(gReader.lock);
        EXPECT_FALSE(gReader.freed);
        gReader.release = true;
    }
    gReader.changed.notify_all();
    reader.join();
    cleaner.join();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(gReader.freed);
    EXPECT_FALSE(gReader.freedWhileInside);
    BOOL again = TRUE;
    EXPECT_FALSE(DevLoaderRecvPackage(data, sizeof(data), &again)); // no MCU any more
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
}

TEST(LoaderEvents, CloseWaitsForRunningHandlersAndDropsLaterEvents)
{
    const McuEvents logic = {BlockingFdt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const McuEvents* gate = DevLoaderEventsOpen(&logic);
    ASSERT_NE(gate->EvtFdt, nullptr);
    std::thread event([gate] { gate->EvtFdt(nullptr, nullptr); });
    {
        std::unique_lock g(gGateLock);
        gGateChanged.wait(g, [] { return gHandlerEntered; });
    }
    std::atomic<bool> doneWhenClosed{false};
    std::thread closer([&] {
        DevLoaderEventsClose();
        doneWhenClosed = gHandlerDone.load();
    });
    // Once closed, new events are dropped: wait for that, then let the running one finish.
    for (;;) {
        gate->EvtFdt(nullptr, nullptr);
        std::lock_guard g(gGateLock);
        if (gHandlerCalls == 2) {
            gHandlerCalls = 1; // it was passed on, so the gate is still open
            continue;
        }
        break;
    }
    {
        std::lock_guard g(gGateLock);
        gHandlerRelease = true;
    }
    gGateChanged.notify_all();
    closer.join();
    event.join();
    EXPECT_TRUE(doneWhenClosed.load());
    std::lock_guard g(gGateLock);
    EXPECT_EQ(gHandlerCalls, 1);
}

} // namespace

namespace {

// The start-up thread against a loader and a logic of the test's own.
enum class FakeLoad { Fails, Reenumerates, Loads, ReturnsSilently };

struct InitThreadCase {
    const char* name;
    bool logicPresent; // a logic exists before the thread runs: no load
    FakeLoad load;
    BOOL startResult;
    const char* line;
    bool loadCalled;
    bool startCalled;
    bool logicReady;
    bool stopSet;
    bool initDone;
};

FakeLoad gLoadMode = FakeLoad::Fails;
int gLoadCalls = 0;
int gStartCalls = 0;
BOOL gStartResult = TRUE;
UINT32 gStartReason[3] = {};
LogicContext gInitLogic{};

BOOL InitStart(LogicContext*, UINT32* reason)
{
    ++gStartCalls;
    std::copy(reason, reason + 3, gStartReason);
    return gStartResult;
}
LogicInterf MakeInitInterf()
{
    LogicInterf interf{};
    interf.Start = InitStart;
    return interf;
}
const LogicInterf kInitInterf = MakeInitInterf();

void InitLoad(DevLoaderEnv*, DevLoaderNotifyCallback callback, PVOID context)
{
    ++gLoadCalls;
    DevLoaderStatus status = {0, 1, 0};
    switch (gLoadMode) {
    case FakeLoad::Fails:
        status.status = DEV_LOADER_LOAD_FAILED;
        break;
    case FakeLoad::Reenumerates:
        status.reenum = 1;
        break;
    case FakeLoad::Loads:
        DevLoaderContext.logicInterf = &kInitInterf;
        DevLoaderContext.logicContext = &gInitLogic;
        break;
    case FakeLoad::ReturnsSilently:
        return;
    }
    callback(&status, context);
}
void InitUnload()
{
    DevLoaderContext = {};
}
const DevLoader kInitLoader = {InitLoad, InitUnload};

class InitThreadRun : public ::testing::TestWithParam<InitThreadCase> {
protected:
    void SetUp() override
    {
        saved = gDevLoaderEnv;
        gDevLoaderEnv.primaryTarget = diro::test::FakeTarget();
        gDevLoaderEnv.commandTarget = diro::test::FakeTarget();
        gDevLoader = &kInitLoader;
        device = {};
        device.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        device.logicReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (initDoneEvent == nullptr) initDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ResetEvent(initDoneEvent);
        device.firstStart = 1;
        device.resumeReason = START_REASON_STARTUP;
        gLoadCalls = gStartCalls = 0;
        DevLoaderContext = {};
    }
    void TearDown() override
    {
        DevLoaderContext = {};
        gDevLoader = &gMcuDevLoader;
        gDevLoaderEnv = saved;
        CloseHandle(device.stopEvent);
        CloseHandle(device.logicReadyEvent);
    }
    static bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    DevLoaderEnv saved{};
    DEVICE_CONTEXT device{};
};

TEST_P(InitThreadRun, LoadsOnceThenStarts)
{
    const InitThreadCase& c = GetParam();
    gLoadMode = c.load;
    gStartResult = c.startResult;
    if (c.logicPresent) {
        DevLoaderContext.logicInterf = &kInitInterf;
        DevLoaderContext.logicContext = &gInitLogic;
    }
    DebugCapture log;
    EXPECT_EQ(InitThread(&device), 0u);
    EXPECT_TRUE(log.Contains("##############################InitThread start##############################"));
    EXPECT_TRUE(log.Contains("##############################InitThread end##############################"));
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(gLoadCalls, c.loadCalled ? 1 : 0);
    EXPECT_EQ(gStartCalls, c.startCalled ? 1 : 0);
    if (c.startCalled) {
        EXPECT_EQ(gStartReason[0], 1u);
        EXPECT_EQ(gStartReason[2], static_cast<UINT32>(START_REASON_STARTUP));
    }
    EXPECT_EQ(IsSet(device.logicReadyEvent), c.logicReady);
    EXPECT_EQ(IsSet(device.stopEvent), c.stopSet);
    EXPECT_EQ(IsSet(initDoneEvent), c.initDone);
    EXPECT_EQ(device.initThread, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, InitThreadRun,
    ::testing::Values(InitThreadCase{"LoadFails", false, FakeLoad::Fails, TRUE, "load failed", true, false,
                                     false, false, false},
                      InitThreadCase{"Reenumerates", false, FakeLoad::Reenumerates, TRUE, "device reenum...",
                                     true, false, false, true, false},
                      InitThreadCase{"LoadsAndStarts", false, FakeLoad::Loads, TRUE, "InitThread end", true,
                                     true, true, false, true},
                      InitThreadCase{"StartFails", false, FakeLoad::Loads, FALSE, " -->failed", true, true,
                                     true, false, false},
                      InitThreadCase{"LogicPresentOnlyStarts", true, FakeLoad::Fails, TRUE, "InitThread end",
                                     false, true, false, false, true},
                      InitThreadCase{"LoadWithoutNotifying", false, FakeLoad::ReturnsSilently, TRUE,
                                     " -->failed", true, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitThreadEnv, MissingTargetsMeanDeviceNotReady)
{
    const DevLoaderEnv saved = gDevLoaderEnv;
    gDevLoaderEnv = {};
    gLoadCalls = 0;
    gDevLoader = &kInitLoader;
    DEVICE_CONTEXT device{};
    DebugCapture log;
    EXPECT_EQ(InitThread(&device), 0u);
    EXPECT_TRUE(log.Contains("device not ready"));
    EXPECT_EQ(gLoadCalls, 0);
    gDevLoader = &gMcuDevLoader;
    gDevLoaderEnv = saved;
}

} // namespace

namespace {

// A start-up thread that ends at once ("device not ready": no command target) still finds its
// record and clears it, so the next D0 entry starts a new one.
NTSTATUS NoCommandTargetPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    gDevLoaderEnv.primaryTarget = WdfDeviceGetIoTarget(device);
    gDevLoaderEnv.commandTarget = nullptr;
    return STATUS_SUCCESS;
}
NTSTATUS NoCommandTargetRelease(WDFDEVICE, WDFCMRESLIST)
{
    return STATUS_SUCCESS;
}

TEST(InitThreadRecord, FastThreadClearsItsRecordSoEveryD0EntryStartsOne)
{
    const Enviroment savedEnviroment = gEnviroment;
    const DeviceBus savedUsb = gUsbDeviceBus;
    gUsbDeviceBus = {NoCommandTargetPrepare, NoCommandTargetRelease};
    platform::host::Framework framework;
    ASSERT_EQ(framework.AttachInProcess(DriverEntry), STATUS_SUCCESS);
    LogContext* mainLog = gLogContext;
    gLogContext = &gDefaultLogContext;
    DebugCapture log;
    ASSERT_EQ(framework.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId)),
              STATUS_SUCCESS);
    ASSERT_EQ(framework.PrepareHardware(), STATUS_SUCCESS);
    DEVICE_CONTEXT* device = GetDeviceContext(framework.Device());
    ASSERT_NE(device, nullptr);

    const char* end = "##############################InitThread end##############################";
    for (size_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(framework.EnterD0(PowerActionNone), STATUS_SUCCESS);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log.Matching(end).size() < round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(log.Matching(end).size(), round) << "D0 entry " << round << " started no thread";
        ASSERT_EQ(framework.ExitD0(PowerActionNone), STATUS_SUCCESS);
    }
    EXPECT_EQ(log.Matching("device not ready").size(), 2u);

    framework.ReleaseDevice();
    framework.UnloadDriver();
    LogDestroy(mainLog);
    MessengerDestroy();
    gDevLoaderEnv = {};
    gEnviroment = savedEnviroment;
    gUsbDeviceBus = savedUsb;
}

} // namespace

namespace {

// The whole path through the framework host: the USB target with its continuous reader carries
// the MCU's packages, the start-up thread loads through the MCU, the chip id picks the chip and
// the logic, and the logic is started.
BOOL E2eStart(LogicContext*, UINT32*)
{
    return TRUE;
}
BOOL E2eStop(LogicContext*, UINT32*)
{
    return TRUE;
}
UINT32 E2eIsStarted(LogicContext*)
{
    return 1;
}
UINT32 E2eWaitForStart(LogicContext*, UINT32)
{
    return 1;
}
BOOL E2eEnterIdle(LogicContext*, UINT32*)
{
    return TRUE;
}
void E2eScreen(LogicContext*, UINT32) {}
const LogicInterf kE2eInterf = {E2eStart, E2eStop, E2eIsStarted, E2eWaitForStart, nullptr,
                                nullptr,  nullptr, E2eScreen,    nullptr,         E2eEnterIdle};
const Logic kE2eLogic = {FakeLogicCreate, FakeLogicFree, &kE2eInterf, &kFakeLogicEvents};
const Logic* E2eGetLogic(UINT32)
{
    return &kE2eLogic;
}

TEST(LoaderEndToEnd, DriverLoadsThroughTheMcuAndStartsTheChosenLogic)
{
    const Enviroment savedEnviroment = gEnviroment;
    InstallTestDescriptor();
    gDevLoaderGetLogic = E2eGetLogic;
    gTrace.clear();

    SimMcu mcu;
    platform::host::Framework framework;
    DevLoaderInstall(); // as the module's entry does
    ASSERT_EQ(framework.AttachInProcess(DriverEntry), STATUS_SUCCESS);
    LogContext* mainLog = gLogContext;
    gLogContext = &gDefaultLogContext;
    DebugCapture log;
    ASSERT_EQ(framework.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, &mcu)),
              STATUS_SUCCESS);
    ASSERT_EQ(framework.PrepareHardware(), STATUS_SUCCESS);
    ASSERT_EQ(framework.EnterD0(PowerActionNone), STATUS_SUCCESS);
    DEVICE_CONTEXT* device = GetDeviceContext(framework.Device());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(WaitForSingleObject(initDoneEvent, 10000), WAIT_OBJECT_0) << log.Text();
    EXPECT_EQ(WaitForSingleObject(device->logicReadyEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(log.Contains("chipid: 0x220c01, name: NV7450"));
    EXPECT_EQ(DevLoaderContext.logic, &kE2eLogic);
    EXPECT_EQ(DevLoaderContext.fingerPrint, GetFingerPrintFromChipid(0x220C));

    ASSERT_EQ(framework.ExitD0(PowerActionNone), STATUS_SUCCESS);
    framework.ReleaseDevice();
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
    EXPECT_EQ(DevLoaderContext.logicContext, nullptr);
    framework.UnloadDriver();
    LogDestroy(mainLog);
    MessengerDestroy();
    gDevLoaderEnv = {};
    gEnviroment = savedEnviroment;
    gMcuDescriptor = &RealtekMcuDescriptor;
    gDevLoaderGetLogic = GetLogic;
}

} // namespace

namespace {

// DebugMe holds the start-up thread for 999 rounds of 2,000 ms (on the sped-up clock here).
TEST(InitThreadEnv, DebugMeHoldsTheThreadBeforeItLoads)
{
    const DevLoaderEnv saved = gDevLoaderEnv;
    DynamicConfig* config = GetDynamicConfig(0);
    const UINT32 savedDebugMe = config->DebugMe;
    config->DebugMe = 1;
    platform::ClockSetScale(platform::ClockMaxScale);
    gDevLoaderEnv = {};
    DEVICE_CONTEXT device{};
    DebugCapture log;
    EXPECT_EQ(InitThread(&device), 0u);
    EXPECT_EQ(log.Matching("debug me").size(), 999u);
    EXPECT_TRUE(log.Contains("device not ready"));
    platform::ClockSetScale(1);
    config->DebugMe = savedDebugMe;
    gDevLoaderEnv = saved;
}

// The SPI loader with chips of the test's own: the first guess is kept when its id matches; a
// chip id without an SPI descriptor frees the guess's context and fails.
struct SpiChip {
    Property property{};
    FpInterf interf{};
    FingerPrint fingerPrint{};
    UINT32 readId = 0;
};
SpiChip gSpiChip;
int gSpiLive = 0; // chip contexts not yet freed

FpContext* SpiCreate(FpCreateParam* param)
{
    EXPECT_EQ(param->ioHub, nullptr);
    ++gSpiLive;
    return reinterpret_cast<FpContext*>(new int(0));
}
void SpiFree(FpContext* context)
{
    --gSpiLive;
    delete reinterpret_cast<int*>(context);
}
BOOL SpiSetEvents(FpContext*, const McuEvents* events, PVOID eventContext)
{
    Trace(events == nullptr ? "events:null" : eventContext == nullptr ? "events:default" : "events:logic");
    return TRUE;
}
BOOL SpiReset(FpContext*, UINT32*)
{
    return TRUE;
}
BOOL SpiChipId(FpContext*, BYTE* id)
{
    platform::StoreLe32(id, gSpiChip.readId);
    return TRUE;
}

struct SpiCase {
    const char* name;
    UINT32 readId;
    UINT32 status;
    const char* line;
};
class SpiLoad : public ::testing::TestWithParam<SpiCase> {};

TEST_P(SpiLoad, KeepsAMatchingGuessAndFailsAnUnknownChip)
{
    const SpiCase& c = GetParam();
    gSpiChip.property.chipId = 0x7777;
    std::snprintf(gSpiChip.property.name, sizeof(gSpiChip.property.name), "guess");
    gSpiChip.interf.FpResetFingerPrint = SpiReset;
    gSpiChip.interf.GetChipId = SpiChipId;
    gSpiChip.fingerPrint = {SpiCreate,          SpiFree,          SpiSetEvents, nullptr,
                            &gSpiChip.property, &gSpiChip.interf, nullptr,      nullptr};
    gSpiChip.readId = c.readId;
    const FingerPrint* savedGuess = gFingerPrint;
    gFingerPrint = &gSpiChip.fingerPrint;
    gDevLoaderGetLogic = FakeGetLogic;
    gTrace.clear();
    gSpiLive = 0;
    DevLoaderEnv env{};
    Notified n;
    DebugCapture log;
    gSpiDevLoader.Load(&env, RecordNotify, &n);
    ExpectLast(n, 0, c.status);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    if (c.status == 0) {
        EXPECT_EQ(DevLoaderContext.fingerPrint, &gSpiChip.fingerPrint);
        EXPECT_NE(DevLoaderContext.logicContext, nullptr);
        gSpiDevLoader.Unload();
        const std::vector<std::string> expected = {"logic:create", "events:logic", "events:null",
                                                   "logic:free"};
        EXPECT_EQ(gTrace, expected);
    }
    EXPECT_EQ(gSpiLive, 0);
    EXPECT_EQ(DevLoaderContext.fpContext, nullptr);
    gFingerPrint = savedGuess;
    gDevLoaderGetLogic = GetLogic;
}

INSTANTIATE_TEST_SUITE_P(Loader, SpiLoad,
                         ::testing::Values(SpiCase{"GuessMatches", 0x777701, 0,
                                                   "chipid: 0x777701, name: guess"},
                                           SpiCase{"UnknownChip", 0x123401, DEV_LOADER_LOAD_FAILED,
                                                   "finger print module not found, chipid: 0x123401"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
