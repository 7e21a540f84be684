// The factory-test unit: the request 0x442140 through the framework host in-process, with a logic,
// an MCU and a chip of the test's own behind DevLoaderContext.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/Contract/TestUnitTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "driver/DriverTestUnit/TestUnit.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"
#include "support/in_process_driver.h"
#include "support/inert_loader.h"

namespace {

using platform::host::Framework;
using platform::host::PendingIo;
using Bytes = std::vector<BYTE>;

// Sends factory-test requests through the in-process framework and checks the status, the byte
// count and the answer of each. Call hands a request to the framework, the stub EvtIoCtl posts it
// to the messenger, and the unit then works through the stub logic, MCU and chip set in
// DevLoaderContext. The stubs take their behaviour from the global gStack and record in it what
// they were asked. FreshStack must therefore run before a case changes anything, and the checks
// must read gStack before the next case resets it.
constexpr UINT8 kWidth = 108, kHeight = 88;
constexpr UINT32 kImageBytes = UINT32{kWidth} * kHeight * 2;
constexpr UINT32 kOtpBytes = 32, kFdtBytes = 24;
// A capture answer is a 12-byte head followed by the image: 108 * 88 * 2 = 19008 bytes, so 19020
// in all.
constexpr size_t kCaptureAnswer = 12 + kImageBytes;

// What the stack of the test holds and what its operations were asked.
struct Stack {
    // The initializer is positional, so it depends on the member order of Property. The sensor
    // info case finds 3, 0x2202, 108, 88, 108 and 24 from here again in its answer.
    Property property = {3,   1,  LOGIC_TYPE_F_SERIES, "test chip", 0x2202, kWidth, kHeight,
                         108, 24, kFdtBytes,           kOtpBytes,   0};
    // The two bases are compared by address as well as used for data, so they must not be
    // reallocated while a request runs.
    Bytes otp = Bytes(kOtpBytes), downBase = Bytes(kFdtBytes, 0x80), imageBase = Bytes(kImageBytes, 7);
    bool queryFails = false;
    // Makes EvtIoCtl clear the logic context after the request has reached it, but before the unit
    // sees the message.
    bool logicGone = false;
    bool mcuFails = false;
    UINT8 gpio = 1;
    bool otpCheckPasses = true;
    int otpChecks = 0;
    // Raised by each chip stub, so 0 proves that a request never got as far as the chip.
    int chipCalls = 0;
    UINT16 readAddress = 0;
    // Kept as a pointer, not a copy, so a case can tell that the logic's own base was passed on.
    const BYTE* armedBase = nullptr;
    UINT32 armedSize = 0;
    std::vector<UINT32> dacTypes;
    // No case passes -1, so it stands for no image having been asked for.
    INT32 imageMode = -1;
};
// Global because the stubs are plain functions that ignore their context argument. Its address
// goes into DevLoaderContext, so it is reset by assignment and never replaced by another object.
Stack gStack;

// Hands out pointers into gStack, not copies, and leaves the fourth one null. A failure here ends
// sensor info with STATUS_IO_DEVICE_ERROR, but finger-down arming with STATUS_UNSUCCESSFUL.
BOOL QueryData(LogicContext*, void* answer)
{
    if (gStack.queryFails) return FALSE;
    *static_cast<LogicQueryAnswer*>(answer) = {gStack.otp.data(), gStack.imageBase.data(),
                                               gStack.downBase.data(), nullptr};
    return TRUE;
}

// As the logic's request dispatch hands the factory test over.
void EvtIoCtl(LogicContext*, WDFREQUEST request, UINT32 code)
{
    // Any other code is completed on the spot, as nothing further on would complete it.
    if (code != kIoctlFactoryTest) {
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        return;
    }
    // Runs for every factory-test request, so a request that follows MessengerDestroy finds its
    // handlers registered again.
    GlobalMessengerRegister();
    IoCtrlMessage message = {code, request};
    // The stack's unload may take the logic away once the request was dispatched.
    if (gStack.logicGone) DevLoaderContext.logicContext = nullptr;
    // The request is not completed here; that is left to whoever handles the message.
    MessengerPost(MESSENGER_ID_IO_CONTROL, &message);
}

UINT32 Started(LogicContext*)
{
    return 1;
}
UINT32 WaitStarted(LogicContext*, UINT32)
{
    return 1;
}
BOOL Yes(LogicContext*, UINT32*)
{
    return TRUE;
}
void EvtIoStop(LogicContext*, WDFREQUEST request, UINT32)
{
    WdfRequestComplete(request, STATUS_CANCELLED);
}

const LogicInterf kLogicInterf = {Yes,      Yes,       Started, WaitStarted, nullptr,
                                  EvtIoCtl, EvtIoStop, nullptr, QueryData,   Yes};
const Logic kLogic = {nullptr, nullptr, &kLogicInterf, nullptr};

BOOL McuFirmwareVersion(McuContext*, char* buffer, UINT32 size)
{
    if (gStack.mcuFails) return FALSE;
    // The size bounds the write and the string is always terminated when size is not 0. The
    // firmware case compares it from offset 8 of the answer.
    std::snprintf(buffer, size, "TARSEL_RTSEC_APP_10042");
    return TRUE;
}
BOOL McuGpio(McuContext*, UINT8* status)
{
    if (gStack.mcuFails) return FALSE;
    *status = gStack.gpio;
    return TRUE;
}
McuInterf MakeMcu()
{
    // Zeroed first, so the operations that are not set below stay null.
    McuInterf mcu = {};
    mcu.GetFirmwareVersion = McuFirmwareVersion;
    mcu.GetEcGpioStatus = McuGpio;
    return mcu;
}
const McuInterf kMcu = MakeMcu();

BOOL ChipIdle(FpContext*)
{
    ++gStack.chipCalls;
    return TRUE;
}
// Fills the buffer with 0x11, 0x22, 0x33, 0x44, which reads as 0x44332211 in little-endian order.
// The register case expects 0x44332200, so the unit must have cleared the lowest byte.
BOOL ChipRead(FpContext*, UINT16 address, BYTE* buffer, UINT32 count)
{
    ++gStack.chipCalls;
    gStack.readAddress = address;
    for (UINT32 i = 0; i < count; ++i)
        buffer[i] = static_cast<BYTE>(0x11 * (i + 1));
    return TRUE;
}
// The reset case expects 0xABCD out of 0x00ABCD12: the low byte 0x12 is dropped and the rest moves
// down by eight bits.
BOOL ChipReset(FpContext*, UINT32* irq)
{
    ++gStack.chipCalls;
    *irq = 0x00ABCD12;
    return TRUE;
}
BOOL ChipCheckOtp(FpContext*, BYTE*, UINT32)
{
    ++gStack.chipCalls;
    // Counted apart from chipCalls, so the case with an all-zero OTP can show that this check was
    // skipped whatever else the chip was asked.
    ++gStack.otpChecks;
    return gStack.otpCheckPasses;
}
BOOL ChipFdtDown(FpContext*, const BYTE* base, UINT32 size)
{
    ++gStack.chipCalls;
    gStack.armedBase = base;
    gStack.armedSize = size;
    return TRUE;
}
// Writes four values, 0x100 to 0x103, so the caller's array must have room for four.
BOOL ChipGetDac(FpContext*, UINT32, UINT16* dac)
{
    ++gStack.chipCalls;
    for (UINT32 i = 0; i < 4; ++i)
        dac[i] = static_cast<UINT16>(0x100 + i);
    return TRUE;
}
BOOL ChipSetDac(FpContext*, INT32, DacRequest* request)
{
    ++gStack.chipCalls;
    // Records the types in call order. The open/short cases compare the whole list, so one request
    // too many fails as surely as a wrong type.
    gStack.dacTypes.push_back(request->type);
    return TRUE;
}
BOOL ChipImageForMP(FpContext*, INT32 mode, PVOID base, BYTE* buffer, UINT32 capacity)
{
    ++gStack.chipCalls;
    gStack.imageMode = mode;
    // Succeeds only with the very base that QueryData handed out and with room for all 19008
    // bytes, so a wrong pointer or size turns into a failed capture.
    if (base != gStack.imageBase.data() || capacity < kImageBytes) return FALSE;
    for (UINT32 i = 0; i < kImageBytes; ++i)
        buffer[i] = static_cast<BYTE>(i * 7);
    return TRUE;
}
FpInterf MakeChip()
{
    FpInterf chip = {};
    chip.FpSwitchToIdleMode = ChipIdle;
    chip.FpReadReg = ChipRead;
    chip.FpResetFingerPrint = ChipReset;
    chip.FpCheckOtp = ChipCheckOtp;
    chip.FpSwitchToFdtDown = ChipFdtDown;
    chip.FpGetRegDac = ChipGetDac;
    chip.FpSetRegDac = ChipSetDac;
    chip.FpGetImageForMP = ChipImageForMP;
    return chip;
}
const FpInterf kChip = MakeChip();
FingerPrint gFingerPrint = {};

// Copies the image unchanged, so the capture case can look for the chip's own pattern in the
// answer. A non-zero return reports an output that is too small.
UINT32 CopyImage(const void* input, UINT32 inputLength, void* output, UINT32 outputLength)
{
    if (outputLength < inputLength) return 1;
    std::memcpy(output, input, inputLength);
    return 0;
}
// Gives a fixed FALSE. With the check switched on the answer holds 0 at offset 8, and with it
// switched off 1, so the two cases tell whether this function's verdict was used.
BOOL BrokenCheck(UINT32)
{
    return FALSE;
}

// There is no bounds check: offset + 4 must lie within the answer, so the length has to be known
// first.
UINT32 U32At(const Bytes& bytes, size_t offset)
{
    return platform::LoadLe32(bytes.data() + offset);
}
UINT16 U16At(const Bytes& bytes, size_t offset)
{
    return platform::LoadLe16(bytes.data() + offset);
}

// A request: the command id, then u32 fields at 4, 8 and 12.
Bytes Request(UINT32 id, UINT32 at4 = 0, UINT32 at12 = 0, size_t size = 16)
{
    // Built at full size and cut afterwards, so the stores stay in bounds for any size. A size of
    // 5 keeps the id and only the low byte of the field at 4, 12 drops the field at 12, and 3 cuts
    // into the id itself.
    Bytes r(16, 0);
    platform::StoreLe32(r.data(), id);
    platform::StoreLe32(r.data() + 4, at4);
    platform::StoreLe32(r.data() + 12, at12);
    r.resize(size);
    return r;
}

// The stack as every case starts with it: an OTP of 0xA0, 0xA1, ...
void FreshStack()
{
    // Assigning a new value keeps the object's address, so the pointers to gStack in
    // DevLoaderContext and gFingerPrint stay valid between cases.
    gStack = Stack{};
    for (UINT32 i = 0; i < kOtpBytes; ++i)
        gStack.otp[i] = static_cast<BYTE>(0xA0 + i);
}

UINT32 NowSeconds()
{
    return static_cast<UINT32>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class TestUnitTest : public ::testing::Test {
protected:
    // Declared before framework_, so it is in force before the framework exists and is destroyed
    // after it.
    diro::test::InertLoaderScope inertLoader_; // the test sets DevLoaderContext itself
    void SetUp() override
    {
        FreshStack();
        gFingerPrint = {};
        gFingerPrint.property = &gStack.property;
        gFingerPrint.fpInterf = &kChip;
        // The globals are saved before DriverEntry runs, so TearDown brings back the state from
        // before the driver was attached.
        savedEnviroment_ = gEnviroment;
        savedOps_ = gTestUnitOps;
        gTestUnitOps = {CopyImage, BrokenCheck};
        savedUsb_ = gUsbDeviceBus;
        // The fake bus has to be in place before StartUsbDevice, which brings the device up.
        gUsbDeviceBus = {diro::test::FakeUsbPrepare, diro::test::FakeBusRelease};
        // At this scale the driver's fixed waits last a hundredth of their time.
        platform::ClockSetScale(100);
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        // The attach has left the driver's own log context in the global. It must be kept here,
        // since the next line overwrites the only pointer to it and TearDown has to destroy it.
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        // A fatal assertion inside a helper only leaves the helper; this wrapper ends SetUp as
        // well.
        ASSERT_NO_FATAL_FAILURE(diro::test::StartUsbDevice(framework_, capture_));
        // Filled only after the device has started, so the start itself does not run against the
        // test's stack.
        DevLoaderContext.logic = &kLogic;
        DevLoaderContext.logicInterf = &kLogicInterf;
        // The stubs never dereference this pointer. It only has to be non-null, because a null one
        // is how the test plays a logic that has gone.
        DevLoaderContext.logicContext = reinterpret_cast<LogicContext*>(&gStack);
        DevLoaderContext.mcuInterf = &kMcu;
        DevLoaderContext.mcuContext = &gStack;
        DevLoaderContext.fingerPrint = &gFingerPrint;
        DevLoaderContext.fpInterf = &kChip;
        DevLoaderContext.fpContext = &gStack;
    }

    void TearDown() override
    {
        // Cleared first, so release and unload find none of the test's stubs behind the context.
        DevLoaderContext = {};
        // SetUp may have failed before there was a device to release.
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        LogDestroy(mainLog_);
        // The chain and the messenger are global and are built by requests, so they would
        // otherwise carry over into the next test.
        ChainDestroy();
        MessengerDestroy();
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        gTestUnitOps = savedOps_;
        gUsbDeviceBus = savedUsb_;
        platform::ClockSetScale(1);
    }

    PendingIo Call(const Bytes& input, size_t output = kTestAnswerSize,
                   platform::host::OpenerRights opener = platform::host::kAdministratorOpener)
    {
        PendingIo io = framework_.DeviceIoControl(kIoctlFactoryTest, input, output, opener);
        // Not an ASSERT, because those return without a value and cannot be used in a function
        // that returns one.
        EXPECT_TRUE(io.Wait(1000000));
        return io;
    }

    void ExpectNoFaults() { diro::test::ExpectNoFrameworkFaults(framework_); }

    Framework framework_;
    diro::test::DebugCapture capture_;
    LogContext* mainLog_ = nullptr;
    Enviroment savedEnviroment_{};
    TestUnitOps savedOps_{};
    DeviceBus savedUsb_{};
};

TEST_F(TestUnitTest, CommandTable)
{
    using Check = std::function<void(const Bytes&)>;
    // Each row names the request, the room for the answer, a change to the fresh stack, and the
    // expected status and byte count. Failed commands report 0 bytes, and the presence command
    // also returns none, with a status of its own.
    const struct Case {
        const char* what;
        Bytes input;
        size_t output;
        std::function<void()> setUp; // may be empty
        NTSTATUS status;
        ULONG_PTR information;
        Check check; // on the answer, when there is one
    } cases[] = {
        {"firmware version",
         Request(kTestFirmwareVersion),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) {
             EXPECT_EQ(U32At(a, 0), 1u);
             EXPECT_EQ(U32At(a, 4), 0u);
             EXPECT_STREQ(reinterpret_cast<const char*>(a.data() + 8), "TARSEL_RTSEC_APP_10042");
         }},
        {"firmware version, MCU silent",
         Request(kTestFirmwareVersion),
         kTestAnswerSize,
         [] { gStack.mcuFails = true; },
         STATUS_UNSUCCESSFUL,
         0,
         {}},
        {"sensor info",
         Request(kTestSensorInfo),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) {
             // Only the first 16 of the 32 OTP bytes are reported, at offsets 8 to 23, with the
             // type right behind them. Type index 3 comes back as 3, while the next case shows 10
             // coming back as 13.
             EXPECT_EQ(std::memcmp(a.data() + 8, gStack.otp.data(), 16), 0);
             EXPECT_EQ(U32At(a, 24), 3u);
             EXPECT_EQ(U32At(a, 28), 0x2202u);
             EXPECT_EQ(U16At(a, 32), 108u);
             EXPECT_EQ(U16At(a, 34), 88u);
             EXPECT_EQ(U16At(a, 36), 108u);
             EXPECT_EQ(U16At(a, 38), 24u);
             // The field has 16 bits; 19008 fits, as the limit is 65535.
             EXPECT_EQ(U16At(a, 40), kImageBytes);
         }},
        {"sensor info, type index 10", Request(kTestSensorInfo), kTestAnswerSize,
         [] { gStack.property.typeIndex = 10; }, STATUS_SUCCESS, 712,
         [](const Bytes& a) { EXPECT_EQ(U32At(a, 24), 13u); }},
        {"sensor info, no logic answer",
         Request(kTestSensorInfo),
         kTestAnswerSize,
         [] { gStack.queryFails = true; },
         STATUS_IO_DEVICE_ERROR,
         0,
         {}},
        {"register read",
         Request(kTestSpi, 0x0204),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) {
             EXPECT_EQ(gStack.readAddress, 0x0204);
             EXPECT_EQ(U32At(a, 8), 0x44332200u) << "the low byte is cleared";
         }},
        {"register read, address cut short",
         Request(kTestSpi, 0x0204, 0, 5),
         kTestAnswerSize,
         {},
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"reset",
         Request(kTestReset),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) { EXPECT_EQ(U32At(a, 8), 0xABCDu); }},
        {"OTP check",
         Request(kTestCheckOtp),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) {
             EXPECT_EQ(std::memcmp(a.data() + 8, gStack.otp.data(), kOtpBytes), 0);
             // The OTP starts at 8, its length is at 72 and the verdict at 76: 1 when the chip
             // accepts it, 2 when it refuses or when the OTP is all zeros.
             EXPECT_EQ(U32At(a, 72), kOtpBytes);
             EXPECT_EQ(U32At(a, 76), 1u);
             EXPECT_EQ(gStack.otpChecks, 1);
         }},
        {"OTP check the chip refuses", Request(kTestCheckOtp), kTestAnswerSize,
         [] { gStack.otpCheckPasses = false; }, STATUS_SUCCESS, 712,
         [](const Bytes& a) { EXPECT_EQ(U32At(a, 76), 2u); }},
        {"OTP of zeros", Request(kTestCheckOtp), kTestAnswerSize, [] { gStack.otp.assign(kOtpBytes, 0); },
         STATUS_SUCCESS, 712,
         [](const Bytes& a) {
             EXPECT_EQ(U32At(a, 76), 2u);
             EXPECT_EQ(gStack.otpChecks, 0) << "the chip is not asked";
         }},
        {"finger-down arming",
         Request(kTestFdtDown),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes&) {
             // Compares addresses: the chip must be given the logic's own base, not a copy of it.
             EXPECT_EQ(gStack.armedBase, gStack.downBase.data());
             EXPECT_EQ(gStack.armedSize, kFdtBytes);
         }},
        {"finger-down arming without bases",
         Request(kTestFdtDown),
         kTestAnswerSize,
         [] { gStack.queryFails = true; },
         STATUS_UNSUCCESSFUL,
         0,
         {}},
        {"open/short DAC update",
         Request(kTestPixelOpenShort, 0, 1),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes&) { EXPECT_EQ(gStack.dacTypes, std::vector<UINT32>{DAC_REQUEST_RAISE}); }},
        {"open/short DAC restore",
         Request(kTestPixelOpenShort, 0, 3),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes&) { EXPECT_EQ(gStack.dacTypes, std::vector<UINT32>{DAC_REQUEST_RESTORE}); }},
        {"open/short step 2",
         Request(kTestPixelOpenShort, 0, 2),
         kTestAnswerSize,
         {},
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"open/short without its step",
         Request(kTestPixelOpenShort, 0, 1, 12),
         kTestAnswerSize,
         {},
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"performance step 3",
         Request(kTestPerformance, 3),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) {
             EXPECT_NEAR(static_cast<double>(U32At(a, 16)), NowSeconds(), 5);
             EXPECT_LT(U32At(a, 20), 1000000u);
         }},
        {"performance step 2",
         Request(kTestPerformance, 2),
         kTestAnswerSize,
         {},
         STATUS_INVALID_PARAMETER,
         0,
         {}},
        {"GPIO set",
         Request(kTestGpio),
         kTestAnswerSize,
         {},
         STATUS_SUCCESS,
         712,
         [](const Bytes& a) { EXPECT_EQ(U32At(a, 4), 0u); }},
        {"GPIO not set", Request(kTestGpio), kTestAnswerSize, [] { gStack.gpio = 0; }, STATUS_SUCCESS, 712,
         [](const Bytes& a) { EXPECT_EQ(U32At(a, 4), 1u); }},
        {"GPIO, MCU silent",
         Request(kTestGpio),
         kTestAnswerSize,
         [] { gStack.mcuFails = true; },
         STATUS_UNSUCCESSFUL,
         0,
         {}},
        {"capture data",
         Request(kTestCaptureData, 0, 5),
         kCaptureAnswer,
         {},
         STATUS_SUCCESS,
         kCaptureAnswer,
         [](const Bytes& a) {
             EXPECT_EQ(gStack.imageMode, 5);
             EXPECT_EQ(U32At(a, 4), 0u);
             // Steps of 997 sample 20 bytes, from 0 to 18943, which covers the image without a
             // check for every byte. Pixel i sits at 12 + i, behind the head.
             for (UINT32 i = 0; i < kImageBytes; i += 997)
                 EXPECT_EQ(a[12 + i], static_cast<BYTE>(i * 7)) << i;
         }},
        {"capture data into 712 bytes",
         Request(kTestCaptureData, 0, 5),
         kTestAnswerSize,
         {},
         STATUS_BUFFER_TOO_SMALL,
         0,
         {}},
        {"capture data, no conversion",
         Request(kTestCaptureData),
         kCaptureAnswer,
         [] { gTestUnitOps.ImageUnsealEncrypt = nullptr; },
         STATUS_UNSUCCESSFUL,
         0,
         {}},
        {"broken check switched off",
         Request(kTestBrokenCheck),
         800,
         {},
         STATUS_SUCCESS,
         800,
         [](const Bytes& a) { EXPECT_EQ(U32At(a, 8), 1u); }},
        {"broken check", Request(kTestBrokenCheck), 800, [] { gEnviroment.brokenCheck = 1; }, STATUS_SUCCESS,
         800, [](const Bytes& a) { EXPECT_EQ(U32At(a, 8), 0u); }},
        {"presence", Request(kTestEcho), kTestAnswerSize, {}, static_cast<NTSTATUS>(0x1234), 0, {}},
        {"unknown id", Request(2), kTestAnswerSize, {}, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
        {"711-byte answer", Request(kTestFirmwareVersion), 711, {}, STATUS_INVALID_PARAMETER, 0, {}},
        {"3-byte request",
         Request(kTestFirmwareVersion, 0, 0, 3),
         kTestAnswerSize,
         {},
         STATUS_INVALID_PARAMETER,
         0,
         {}},
    };
    // Taken after the driver has started, so each case begins with the environment the driver
    // left, and the brokenCheck set by one row does not reach the next.
    const Enviroment environment = gEnviroment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshStack();
        gEnviroment = environment;
        gTestUnitOps = {CopyImage, BrokenCheck};
        // Has to follow the three resets above, which would otherwise undo the row's change. Rows
        // without a change hold an empty function, and calling that would throw.
        if (c.setUp) c.setUp();
        PendingIo io = Call(c.input, c.output);
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(io.Information(), c.information);
        // The checks index into the answer, so they run only when bytes came back. A missing
        // answer is still reported, by the comparison of the byte count above.
        if (c.check && io.Information() != 0) c.check(io.Output());
    }
    ExpectNoFaults();
}

// Only an administrator's handle with write access runs a command; any other is refused before
// the unit touches the stack.
TEST_F(TestUnitTest, CallersWithoutAdministratorWriteAccessAreRefused)
{
    // The second opener is an administrator with read access only and the third has neither right,
    // so being an administrator is shown not to be enough.
    const platform::host::OpenerRights refused[] = {
        platform::host::kServiceOpener,
        {FILE_READ_DATA, true},
        {0, false},
    };
    for (const auto& opener : refused) {
        // Folds both rights into one number for the trace: read access as an administrator gives 1
        // + 0x100 = 257.
        SCOPED_TRACE(opener.access + (opener.administrator ? 0x100 : 0));
        PendingIo io = Call(Request(kTestReset), kTestAnswerSize, opener);
        EXPECT_EQ(io.Status(), STATUS_ACCESS_DENIED);
        EXPECT_EQ(io.Information(), 0u);
    }
    // Read before the permitted call below, which raises the count to exactly 1.
    EXPECT_EQ(gStack.chipCalls, 0);
    EXPECT_FALSE(ChainExists()) << "nothing was built for a refused caller";
    PendingIo io = Call(Request(kTestReset));
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_EQ(gStack.chipCalls, 1);
    ExpectNoFaults();
}

TEST_F(TestUnitTest, WithoutALogicTheDeviceIsNotReady)
{
    // The context is still set when the request is dispatched and goes away only inside EvtIoCtl,
    // so this covers the unit's own check.
    gStack.logicGone = true;
    PendingIo io = Call(Request(kTestFirmwareVersion));
    EXPECT_EQ(io.Status(), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(io.Information(), 0u);
}

// A destroyed chain (the device's cleanup) is built anew by the next request, with the capture
// time record registered again.
TEST_F(TestUnitTest, ChainIsBuiltAgainAfterItWasDestroyed)
{
    EXPECT_EQ(Call(Request(kTestFirmwareVersion)).Status(), STATUS_SUCCESS);
    EXPECT_EQ(gTestChainBuilt, 1u);
    // Destroys both, as TearDown does, so the next request has to build the chain and register the
    // handlers anew.
    ChainDestroy();
    MessengerDestroy();
    EXPECT_EQ(gTestChainBuilt, 0u);
    EXPECT_EQ(Call(Request(kTestPerformance, 0)).Status(), STATUS_SUCCESS);
    // Has an effect only if the rebuilt chain registered its handler and step 0 armed it;
    // otherwise the time read below would stay 0.
    MessengerPost(MESSENGER_ID_PERFORMANCE_CAPTURE, nullptr);
    PendingIo io = Call(Request(kTestPerformance, 1));
    ASSERT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_NEAR(static_cast<double>(U32At(io.Output(), 8)), NowSeconds(), 5);
}

// Step 0 arms the record, the next finger-down keeps its time, and later ones do not move it.
TEST_F(TestUnitTest, PerformanceKeepsTheFirstCaptureAfterArming)
{
    MessengerPost(MESSENGER_ID_PERFORMANCE_CAPTURE, nullptr); // before any request: no registry
    ASSERT_EQ(Call(Request(kTestPerformance, 0)).Status(), STATUS_SUCCESS);
    PendingIo before = Call(Request(kTestPerformance, 1));
    // Also shows that the capture posted before the first request left no time behind.
    EXPECT_EQ(U32At(before.Output(), 8), 0u) << "armed, nothing captured yet";
    MessengerPost(MESSENGER_ID_PERFORMANCE_CAPTURE, nullptr);
    const Bytes first = Call(Request(kTestPerformance, 1)).Output();
    EXPECT_NEAR(static_cast<double>(U32At(first, 8)), NowSeconds(), 5);
    // Lets time pass, so the next capture would carry a later time. Without the pause, a record
    // that was wrongly overwritten could hold the same values and go unnoticed.
    Sleep(20);
    MessengerPost(MESSENGER_ID_PERFORMANCE_CAPTURE, nullptr);
    const Bytes second = Call(Request(kTestPerformance, 1)).Output();
    EXPECT_EQ(U32At(second, 8), U32At(first, 8));
    // The second half of the recorded time is compared too, since two captures this close can
    // share the same second.
    EXPECT_EQ(U32At(second, 12), U32At(first, 12));
}

} // namespace
