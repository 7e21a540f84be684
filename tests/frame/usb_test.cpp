// The USB bus layer against a scripted USB device: pipe discovery, the continuous reader's
// hand-over to the MCU layer, the pipe write and the reader's end at release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/Usb.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/clock.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"
#include "support/fake_usb_device.h"
#include "support/in_process_driver.h"
#include "support/inert_loader.h"

namespace {

using diro::test::DebugCapture;
using diro::test::FakeUsbDevice;
using platform::host::Framework;

// An MCU operation table whose RecvPackage records what it gets.
struct Received {
    // Guards packages, which RecordRecvPackage fills on the reader's thread while the test thread
    // reads it through Take.
    std::mutex m;
    std::vector<std::vector<BYTE>> packages;
    // Returns a copy made under the lock and leaves the record as it is, so counts add up over a
    // test: three packages accepted and one refused later give a size of 4.
    std::vector<std::vector<BYTE>> Take()
    {
        std::lock_guard lock(m);
        return packages;
    }
};
Received gReceived;
// The answer RecordRecvPackage gives. A test changes it between a WaitForReads and the next Feed,
// when no package is being handed over, as it is not covered by the lock.
BOOL gRecvResult = TRUE;

// Records the package before answering, so a refused one is counted as well. The bytes are copied,
// which frees the record from the lifetime of buffer.
BOOL RecordRecvPackage(McuContext*, const BYTE* buffer, UINT32 length)
{
    std::lock_guard lock(gReceived.m);
    gReceived.packages.emplace_back(buffer, buffer + length);
    return gRecvResult;
}

McuInterf MakeRecordingInterf()
{
    // The memset leaves every slot except RecvPackage null, so that is the single operation the
    // bus layer can reach in these tests.
    McuInterf interf;
    std::memset(&interf, 0, sizeof(interf));
    interf.RecvPackage = RecordRecvPackage;
    return interf;
}
const McuInterf kRecordingInterf = MakeRecordingInterf();
// Lends its address as a non-null MCU context. RecordRecvPackage ignores the context, so the value
// is of no importance.
int gMcuContextMarker = 0;

// Counts up from seed and wraps at 256 through the cast: Pattern(70, 2) holds 2, 3 and so on up to
// 71. Different seeds make swapped or mixed transfers show in a comparison.
std::vector<BYTE> Pattern(size_t length, BYTE seed)
{
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<BYTE>(seed + i);
    return bytes;
}

// Loads the driver into the test process for each test. The bus layer keeps its state in
// process-wide variables, so SetUp saves what the tests change and TearDown puts it back;
// otherwise one test would see the pipes, MCU pointers or settings of the one before.
class UsbBusTest : public ::testing::Test {
protected:
    diro::test::InertLoaderScope inertLoader_; // the test sets DevLoaderContext itself
    void SetUp() override
    {
        savedEnviroment_ = gEnviroment;
        savedConfig_ = *GetDynamicConfig(0);
        gReceived.packages.clear();
        gRecvResult = TRUE;
        platform::ClockSetScale(100);
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        // Keeps the log context found after DriverEntry, because gLogContext points to the default
        // one for the rest of the test and TearDown still has to destroy this one.
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
    }

    void TearDown() override
    {
        // The device has to go before the members do: fakes_ is declared last and is therefore
        // destroyed first, while the framework's device was described with a pointer to a fake.
        // Tests that released the device themselves skip the call.
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        // Comes after the unload, so that the driver is finished before its log context
        // disappears.
        LogDestroy(mainLog_);
        DevLoaderContext = {};
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        *GetDynamicConfig(0) = savedConfig_;
        platform::ClockSetScale(1);
    }

    // A scripted device that lives until the end of the test (after the framework's device).
    FakeUsbDevice& Fake(USHORT vendor, USHORT product, std::vector<platform::UsbEndpointInfo> endpoints)
    {
        // Held through unique_ptr so that the returned reference stays valid when fakes_ grows and
        // moves its elements, as it does in tests that make one fake per case.
        fakes_.push_back(std::make_unique<FakeUsbDevice>(vendor, product, std::move(endpoints)));
        return *fakes_.back();
    }
    FakeUsbDevice& Fake()
    {
        fakes_.push_back(std::make_unique<FakeUsbDevice>());
        return *fakes_.back();
    }

    // Returns the status of PrepareHardware instead of asserting on it, so that tests of refused
    // devices can use it too. Adding the device is expected to succeed in either case.
    NTSTATUS Prepare(FakeUsbDevice* usb)
    {
        EXPECT_EQ(
            framework_.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, usb)),
            STATUS_SUCCESS);
        return framework_.PrepareHardware();
    }

    // Brings the device to the point where the reader runs. The order matters: preparation finds
    // the pipes, and D0 entry then starts the read target.
    void Start(FakeUsbDevice* usb)
    {
        ASSERT_EQ(Prepare(usb), STATUS_SUCCESS);
        ASSERT_EQ(framework_.EnterD0(PowerActionNone), STATUS_SUCCESS);
    }

    // From this call on, bulk-in bytes go to RecordRecvPackage; before it they are dropped as
    // "device not ready".
    void GiveMcu()
    {
        DevLoaderContext.mcuInterf = &kRecordingInterf;
        DevLoaderContext.mcuContext = &gMcuContextMarker;
    }

    // The INIT call fills in the structure's Size, which the framework needs to accept it. In the
    // address, bit 7 gives the direction: 0x81 is endpoint 1 in, 0x01 is endpoint 1 out.
    static UCHAR Address(WDFUSBPIPE pipe)
    {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WdfUsbTargetPipeGetInformation(pipe, &info);
        return info.EndpointAddress;
    }

    void ExpectNoFaults() { diro::test::ExpectNoFrameworkFaults(framework_); }

    Framework framework_;
    DebugCapture capture_;
    LogContext* mainLog_ = nullptr;
    Enviroment savedEnviroment_{};
    DynamicConfig savedConfig_{};
    std::vector<std::unique_ptr<FakeUsbDevice>> fakes_;
};

TEST_F(UsbBusTest, PrepareFindsTheBulkPipesAndTheReaderReadsOnceStarted)
{
    // Each endpoint is address, transfer type and packet size; type 1 is isochronous, 2 bulk and 3
    // interrupt. The interrupt-in endpoint comes first, so taking the first input pipe regardless
    // of type would give 0x82 instead of 0x81.
    FakeUsbDevice& usb = Fake(0x0BDA, 0x5812, {{0x82, 3, 8}, {0x01, 2, 64}, {0x81, 2, 512}});
    ASSERT_EQ(Prepare(&usb), STATUS_SUCCESS);
    ASSERT_NE(gDevLoaderEnv.usbDevice, nullptr);
    ASSERT_NE(gDevLoaderEnv.readPipe, nullptr);
    ASSERT_NE(gDevLoaderEnv.writePipe, nullptr);
    EXPECT_EQ(Address(gDevLoaderEnv.readPipe), 0x81);
    EXPECT_EQ(Address(gDevLoaderEnv.writePipe), 0x01);
    EXPECT_EQ(gDevLoaderEnv.primaryTarget, WdfUsbTargetPipeGetIoTarget(gDevLoaderEnv.readPipe));
    EXPECT_EQ(gDevLoaderEnv.commandTarget, WdfUsbTargetPipeGetIoTarget(gDevLoaderEnv.writePipe));
    EXPECT_TRUE(capture_.Contains("USB Descriptor idVendor: 0xbda idProduct:0x5812"));
    EXPECT_TRUE(capture_.Contains("readPipe, maxPackSize: 512"));
    EXPECT_EQ(usb.ReadsStarted(), 0); // the reader waits for D0 entry to start its target

    // S0 idle with the defaults: on, 5 s, no wake outside Modern Standby.
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    ASSERT_TRUE(framework_.S0IdleSettings(&idle));
    EXPECT_EQ(idle.IdleCaps, IdleCannotWakeFromS0);
    // The timeout is in milliseconds, so the 5 seconds of the log line are 5000 here.
    EXPECT_EQ(idle.IdleTimeout, 5000u);
    EXPECT_TRUE(capture_.Contains("s0 idle timeout: 5 sec"));

    ASSERT_EQ(framework_.EnterD0(PowerActionNone), STATUS_SUCCESS);
    EXPECT_TRUE(usb.WaitForReads(1));
    ExpectNoFaults();
}

TEST_F(UsbBusTest, PrepareRefusesADeviceWithoutBothBulkPipes)
{
    struct Case {
        const char* name;
        std::vector<platform::UsbEndpointInfo> endpoints;
        // A pipe that was found prints a handle that differs from run to run, so the expected text
        // stops before it; a pipe not found prints as 0x0.
        const char* line;
    };
    const Case cases[] = {
        {"only bulk in", {{0x81, 2, 64}}, "readPipe or writePipe not found, readPipe:0x"},
        {"interrupt in, bulk out", {{0x81, 3, 64}, {0x01, 2, 64}}, "readPipe:0x0, writePipe: 0x"},
        {"bulk in, isochronous out", {{0x81, 2, 64}, {0x01, 1, 64}}, "writePipe: 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbDevice& usb = Fake(0x0BDA, 0x5812, c.endpoints);
        EXPECT_EQ(Prepare(&usb), STATUS_INVALID_DEVICE_STATE);
        EXPECT_TRUE(capture_.Contains(c.line));
        // Both targets stay null even where one of the two pipes was found, so a half-usable
        // device gets no I/O target at all.
        EXPECT_EQ(gDevLoaderEnv.primaryTarget, nullptr);
        EXPECT_EQ(gDevLoaderEnv.commandTarget, nullptr);
        // Frees the framework for the next case's AddDevice.
        framework_.ReleaseDevice();
    }
}

TEST_F(UsbBusTest, ALaterBulkPipeReplacesAnEarlierOne)
{
    // Discovery goes on after the first match, so of the two bulk-in pipes 0x81 and 0x83 the last
    // one listed is kept.
    FakeUsbDevice& usb = Fake(0x0BDA, 0x5812, {{0x81, 2, 64}, {0x01, 2, 64}, {0x83, 2, 64}});
    ASSERT_EQ(Prepare(&usb), STATUS_SUCCESS);
    EXPECT_EQ(Address(gDevLoaderEnv.readPipe), 0x83);
}

TEST_F(UsbBusTest, DownloadModeGetsTheIapDownloadAndNoPipes)
{
    // Both bulk pipes are present, so the null pipe and targets below come from the product id
    // 0x5811 and not from a lack of endpoints.
    FakeUsbDevice& usb = Fake(0x0BDA, 0x5811, {{0x01, 2, 64}, {0x81, 2, 64}});
    // No download is installed in the frame's own tests: the empty slot fails as a twice-failed
    // download does.
    EXPECT_EQ(Prepare(&usb), STATUS_INVALID_DEVICE_STATE);
    EXPECT_NE(gDevLoaderEnv.usbDevice, nullptr);
    EXPECT_EQ(gDevLoaderEnv.readPipe, nullptr);
    EXPECT_EQ(gDevLoaderEnv.primaryTarget, nullptr);
    EXPECT_EQ(gDevLoaderEnv.commandTarget, nullptr);
    EXPECT_FALSE(framework_.S0IdleSettings(nullptr));
}

TEST_F(UsbBusTest, S0IdleDisabledAssignsNoSettings)
{
    // Has to be set before Prepare, since the idle settings are assigned while the hardware is
    // prepared. TearDown restores the configuration.
    GetDynamicConfig(0)->EnableS0Idle = 0;
    FakeUsbDevice& usb = Fake();
    ASSERT_EQ(Prepare(&usb), STATUS_SUCCESS);
    EXPECT_FALSE(framework_.S0IdleSettings(nullptr));
    EXPECT_TRUE(capture_.Contains("s0 idle is disabled"));
}

TEST_F(UsbBusTest, BulkInTransfersReachRecvPackageInOrder)
{
    FakeUsbDevice& usb = Fake();
    Start(&usb);
    ASSERT_TRUE(usb.WaitForReads(1));

    // Before the MCU context exists the bytes are dropped.
    usb.Feed(Pattern(64, 0x10));
    ASSERT_TRUE(usb.WaitForReads(2));
    EXPECT_TRUE(capture_.Contains("device not ready"));
    EXPECT_TRUE(gReceived.Take().empty());

    GiveMcu();
    const std::vector<BYTE> first = Pattern(64, 1);
    const std::vector<BYTE> odd = Pattern(70, 2);
    const std::vector<BYTE> big = Pattern(128, 3);
    usb.Feed(first);
    usb.Feed({}); // a zero-length transfer
    usb.Feed(odd);
    usb.Feed(big);
    // Two reads had started before these four transfers, and each completed transfer starts
    // another, so the sixth read shows that all four were handled. Only then is the record
    // complete; the empty transfer adds no package to it.
    ASSERT_TRUE(usb.WaitForReads(6));
    const auto packages = gReceived.Take();
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_EQ(packages[0], first);
    EXPECT_EQ(packages[1], odd);
    EXPECT_EQ(packages[2], big);
    EXPECT_TRUE(capture_.Contains("NumBytesTransferred: 0"));
    // The lengths 64 and 128 give no such line; 70, which is no multiple of 64, gives the one
    // expected.
    EXPECT_EQ(capture_.Matching("bytes recved: ").size(), 1u);
    EXPECT_TRUE(capture_.Contains("bytes recved: 70"));

    // A refused package is logged and the reader goes on.
    gRecvResult = FALSE;
    usb.Feed(Pattern(64, 4));
    ASSERT_TRUE(usb.WaitForReads(7));
    EXPECT_EQ(gReceived.Take().size(), 4u);
    ExpectNoFaults();
}

TEST_F(UsbBusTest, PipeWriteResults)
{
    struct Case {
        const char* name;
        bool nullPipe;
        bool nullBuffer;
        UINT32 length;
        NTSTATUS deviceStatus;
        // How many bytes the device accepts; when empty it takes the whole buffer.
        std::optional<ULONG> deviceTakes;
        // When false, the caller passes no place for the count. A short write then has to come
        // back as an error, because the caller could not learn of it otherwise; with a count, 10
        // of 64 bytes is a success.
        bool countWritten;
        NTSTATUS expected;
        UINT32 expectedWritten;
        // Transfers the fake records. The refused parameters, the zero length and the failing
        // device statuses record none.
        size_t transfers;
        const char* line; // NULL: none expected beyond the dumps
    };
    const Case cases[] = {
        {"NULL buffer",
         false,
         true,
         64,
         STATUS_SUCCESS,
         {},
         true,
         STATUS_INVALID_PARAMETER,
         0,
         0,
         "invalid param"},
        {"NULL pipe",
         true,
         false,
         64,
         STATUS_SUCCESS,
         {},
         true,
         STATUS_UNSUCCESSFUL,
         0,
         0,
         "write pipe not set"},
        {"length 0", false, false, 0, STATUS_SUCCESS, {}, true, STATUS_SUCCESS, 0, 0, "buffer length = 0"},
        {"whole write", false, false, 64, STATUS_SUCCESS, {}, true, STATUS_SUCCESS, 64, 1, nullptr},
        {"short write, counted", false, false, 64, STATUS_SUCCESS, 10u, true, STATUS_SUCCESS, 10, 1,
         "bytesToWrite: 64, bytesWritten: 10"},
        {"short write, uncounted", false, false, 64, STATUS_SUCCESS, 10u, false,
         static_cast<NTSTATUS>(0xC0000185), 0, 1, "bytesToWrite: 64, bytesWritten: 10"},
        {"time-out", false, false, 64, STATUS_IO_TIMEOUT, {}, true, STATUS_IO_TIMEOUT, 0, 0, nullptr},
        {"device gone",
         false,
         false,
         64,
         STATUS_DEVICE_REMOVED,
         {},
         true,
         STATUS_DEVICE_REMOVED,
         0,
         0,
         "WdfUsbTargetPipeWriteSynchronously failed, status: 0xc00002b6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbDevice& usb = Fake();
        Start(&usb);
        usb.ScriptWrite(c.deviceStatus, c.deviceTakes);
        // Cleared after Start, so that a line from start-up or from an earlier case cannot satisfy
        // this one; both short writes expect the same text.
        capture_.Clear();
        std::vector<BYTE> bytes = Pattern(64, 7);
        // A value no case expects, so a write that leaves the count untouched is noticed. Length
        // 0, the time-out and the removed device must all set it to 0.
        UINT32 written = 0xFFFF;
        const NTSTATUS status = UsbPipeWrite(c.nullPipe ? nullptr : gDevLoaderEnv.commandTarget,
                                             c.nullBuffer ? nullptr : bytes.data(), c.length,
                                             c.countWritten ? &written : nullptr, 0);
        EXPECT_EQ(status, c.expected);
        if (c.countWritten && !c.nullPipe && !c.nullBuffer) {
            EXPECT_EQ(written, c.expectedWritten);
        }
        const auto writes = usb.Writes();
        ASSERT_EQ(writes.size(), c.transfers);
        if (!writes.empty()) {
            EXPECT_EQ(writes[0].endpoint, FakeUsbDevice::kOut);
            // Compares over the recorded length, so a record shorter than the buffer passes as its
            // beginning.
            EXPECT_TRUE(std::equal(writes[0].bytes.begin(), writes[0].bytes.end(), bytes.begin()));
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(capture_.Contains(c.line)) << c.line;
        }
        // A time-out is passed back without the failure line that a removed device produces.
        if (c.expected == STATUS_IO_TIMEOUT) {
            EXPECT_FALSE(capture_.Contains("WdfUsbTargetPipeWriteSynchronously failed"));
        }
        // Released before the check, so that faults raised during release are counted as well.
        framework_.ReleaseDevice();
        ExpectNoFaults();
    }
}

TEST_F(UsbBusTest, ReleaseStopsTheReaderAndNoCompletionFollows)
{
    FakeUsbDevice& usb = Fake();
    Start(&usb);
    GiveMcu();
    usb.Feed(Pattern(64, 9));
    ASSERT_TRUE(usb.WaitForReads(2));
    ASSERT_EQ(gReceived.Take().size(), 1u);

    ASSERT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
    EXPECT_EQ(usb.Waiting(), 0); // the reader thread is gone
    // Taken before the next Feed: with no reader left, the fed bytes must not start another read
    // or add a package.
    const int reads = usb.ReadsStarted();
    usb.Feed(Pattern(64, 10));
    EXPECT_EQ(usb.ReadsStarted(), reads);
    EXPECT_EQ(gReceived.Take().size(), 1u);
    ExpectNoFaults();
}

} // namespace
