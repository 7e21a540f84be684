// The logic's device-control requests and the pending capture, through the framework host
// in-process with a logic context of the test's own; and the common logic operations.
#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/sync.h"
#include "support/debug_capture.h"
#include "support/in_process_driver.h"
#include "support/inert_loader.h"

namespace {

using platform::host::Framework;
using platform::host::PendingIo;

constexpr UINT8 kWidth = 108;
constexpr UINT8 kHeight = 88;
// Two bytes for each pixel: 108 * 88 * 2 = 19008 bytes. The 8-bit output image takes half of that,
// 9504.
constexpr UINT32 kImageBytes = kWidth * kHeight * 2;

// Initialised by position, so the values depend on the order of Property's fields. The buffers
// made in BuildContext have to agree with it, for instance the 24-byte finger-detection bases.
const Property kProperty = {
    3, 1, LOGIC_TYPE_F_SERIES, "test chip", 0x2202, kWidth, kHeight, 108, 24, 24, 32, 0,
};

// Counts how often the logic armed finger detection in each direction. They are atomic so that
// PendCapture can poll them while the request is handled on another thread.
std::atomic<int> gFdtDown{0};
std::atomic<int> gFdtUp{0};
// Replaces the chip's switch to finger-down detection. It checks the size of the base handed over,
// counts the call and reports success, so the logic goes on as if the chip were armed.
BOOL CountFdtDown(FpContext*, const BYTE*, UINT32 size)
{
    EXPECT_EQ(size, kProperty.fdtBaseSize);
    ++gFdtDown;
    return TRUE;
}
BOOL CountFdtUp(FpContext*, const BYTE*, UINT32 size)
{
    EXPECT_EQ(size, kProperty.fdtBaseSize);
    ++gFdtUp;
    return TRUE;
}

// Starts from the default table and swaps just the two finger-detection entries, so the remaining
// operations behave as the defaults do.
FpInterf MakeFpInterf()
{
    FpInterf interf = DefaultFpInterf;
    interf.FpSwitchToFdtDown = CountFdtDown;
    interf.FpSwitchToFdtUp = CountFdtUp;
    return interf;
}
const FpInterf kFpInterf = MakeFpInterf();

BOOL TestStart(LogicContext*, UINT32*)
{
    return TRUE;
}
BOOL TestStop(LogicContext*, UINT32*)
{
    return TRUE;
}

// The common operations with a start and stop that succeed.
LogicInterf MakeInterf()
{
    // A copy is changed, not the F-series table itself, which LogicByType and other tests compare
    // and use. The real request handling stays in place; only start and stop no longer need a
    // chip.
    LogicInterf interf = *gFSeriesLogic.interf;
    interf.Start = TestStart;
    interf.Stop = TestStop;
    return interf;
}
const LogicInterf kTestInterf = MakeInterf();
// The F-series events over the table above. The first two entries stay null, as the fixture makes
// and frees its context by hand.
const Logic kTestLogic = {nullptr, nullptr, &kTestInterf, gFSeriesLogic.events};

// Reads without a bounds check; callers first make sure that the answer reaches offset + 4.
UINT32 U32At(const std::vector<BYTE>& bytes, size_t offset)
{
    return platform::LoadLe32(bytes.data() + offset);
}
UINT16 U16At(const std::vector<BYTE>& bytes, size_t offset)
{
    return platform::LoadLe16(bytes.data() + offset);
}

// Builds the 32-byte capture input with each checked field open to the caller. The owner and type
// go low byte first: type 0x401 becomes 0x01 at byte 8 and 0x04 at byte 9.
std::vector<BYTE> CaptureParams(UINT8 purpose, UINT16 owner, UINT16 type, UINT8 flags)
{
    std::vector<BYTE> params(32, 0);
    params[0] = 32;
    params[4] = purpose;
    params[6] = static_cast<BYTE>(owner);
    params[7] = static_cast<BYTE>(owner >> 8);
    params[8] = static_cast<BYTE>(type);
    params[9] = static_cast<BYTE>(type >> 8);
    params[28] = flags;
    return params;
}
// Waits are in process-clock ms, sped up a hundredfold: this is 10 s of real time.
constexpr DWORD kWaitMs = 1000000;

// A capture that passes each check on the input: purpose 1, owner 27, type 0x401 and the raw-data
// flag.
const std::vector<BYTE> kVerify = CaptureParams(1, 27, 0x401, 0x20);

// Runs the real driver entry and framework host, but puts a hand-made LogicContext behind the
// device-control handlers. Tests set fields of that context directly, send requests through Send,
// Call or PendCapture, and complete a capture themselves where a series logic would.
class LogicRequestTest : public ::testing::Test {
protected:
    diro::test::InertLoaderScope inertLoader_; // the test sets DevLoaderContext itself
    void SetUp() override
    {
        // Saved before the first change, since these globals outlive the test and the driver start
        // writes to the same process state.
        savedEnviroment_ = gEnviroment;
        savedUsb_ = gUsbDeviceBus;
        gUsbDeviceBus = {diro::test::FakeUsbPrepare, diro::test::FakeBusRelease};
        platform::ClockSetScale(100);
        ASSERT_EQ(framework_.AttachInProcess(DriverEntry), STATUS_SUCCESS);
        // The log context found after the attach is kept for LogDestroy; the test itself logs
        // through the default context, whose output capture_ is searched for.
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        // The start-up thread of the D0 entry ends before the test sets the loader's state.
        ASSERT_NO_FATAL_FAILURE(diro::test::StartUsbDevice(framework_, capture_));
        // The counters belong to the file, not to the fixture, so each test has to start them from
        // zero.
        gFdtDown = 0;
        gFdtUp = 0;
        BuildContext();
        // Set after BuildContext, so a request that finds the logic here also finds a complete
        // context.
        DevLoaderContext.logic = &kTestLogic;
        DevLoaderContext.logicInterf = &kTestInterf;
        DevLoaderContext.logicContext = context_;
    }

    void TearDown() override
    {
        // Without a logic the host's cancel of an open request ends at the cancel routine's
        // "no logic" branch.
        DevLoaderContext = {};
        if (framework_.Device() != nullptr) framework_.ReleaseDevice();
        framework_.UnloadDriver();
        LogDestroy(mainLog_);
        // The context is freed only after the device is released and the driver unloaded, because
        // until then a request could still use its lock and buffers.
        FreeContext();
        MessengerDestroy();
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        gUsbDeviceBus = savedUsb_;
        platform::ClockSetScale(1);
    }

    // Fills in by hand what the logic's own construction would. Fields not set here are relied on
    // to be zero, among them waitingFdtUp, activated and pendingRequest.
    void BuildContext()
    {
        context_ = static_cast<LogicContext*>(galloc0(sizeof(LogicContext)));
        // Both events are manual-reset and start unsignalled, so a signal would stay visible to
        // later waits until it is reset.
        context_->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_->startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        InitializeCriticalSection(&context_->lock);
        context_->device = framework_.Device();
        context_->logic = &kTestLogic;
        context_->fingerPrint = &DefaultFingerPrint;
        context_->fpInterf = &kFpInterf;
        context_->property = &kProperty;
        context_->imageSize = kImageBytes;
        context_->halfImageSize = kImageBytes / 2;
        context_->otp = static_cast<BYTE*>(galloc0(32));
        // A rising pattern from 0xA0 makes the OTP bytes recognisable in the sensor attributes,
        // where a wrong offset or order would show.
        for (int i = 0; i < 32; ++i)
            context_->otp[i] = static_cast<BYTE>(0xA0 + i);
        context_->fdtDownBase = static_cast<BYTE*>(galloc0(24));
        context_->fdtUpBase = static_cast<BYTE*>(galloc0(24));
        context_->imageBase = static_cast<BYTE*>(galloc0(kImageBytes));
        SetImage(&context_->rawImage, static_cast<uint8_t*>(galloc0(kImageBytes)), 16, kImageBytes);
        SetImage(&context_->outImage, static_cast<uint8_t*>(galloc0(kImageBytes / 2)), 8, kImageBytes / 2);
        // TestStart does nothing, so the state after a successful start is written here. With a
        // valid image base a capture can arm finger detection right away.
        context_->inited = 1;
        context_->started = 1;
        context_->isImageBaseValid = 1;
    }

    // Describes one single-frame, single-channel image of the chip's size. The length is in bytes,
    // so it has to match the bit depth: 19008 for 16 bits, 9504 for 8. The buffer remains the
    // context's to free.
    static void SetImage(AlgImageData* image, uint8_t* data, uint8_t bits, uint32_t length)
    {
        image->data = data;
        image->cols = kWidth;
        image->rows = kHeight;
        image->bits = bits;
        image->channels = 1;
        image->length = length;
        image->frame_count = 1;
    }

    // Returns early when SetUp stopped before BuildContext, and clears the pointer at the end so
    // that a second call does nothing.
    void FreeContext()
    {
        if (context_ == nullptr) return;
        CloseHandle(context_->stopEvent);
        CloseHandle(context_->startEvent);
        DeleteCriticalSection(&context_->lock);
        gfree(context_->otp);
        gfree(context_->fdtDownBase);
        gfree(context_->fdtUpBase);
        gfree(context_->imageBase);
        gfree(context_->rawImage.data);
        gfree(context_->outImage.data);
        gfree(context_->calidata);
        gfree(context_);
        context_ = nullptr;
    }

    // Only sends; the request may still be open on return, as a kept capture is.
    PendingIo Send(ULONG code, const std::vector<BYTE>& input, size_t output)
    {
        return framework_.DeviceIoControl(code, input, output);
    }

    // Sends and waits for the completion.
    PendingIo Call(ULONG code, const std::vector<BYTE>& input, size_t output)
    {
        PendingIo io = Send(code, input, output);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(io.Wait(kWaitMs)) << std::hex << code;
        return io;
    }

    // Reads the slot under the logic's lock, since the handlers change it on their side. The
    // handle is a snapshot: it may be completed as soon as the lock is left.
    WDFREQUEST Pending()
    {
        EnterCriticalSection(&context_->lock);
        WDFREQUEST request = context_->pendingRequest;
        LeaveCriticalSection(&context_->lock);
        return request;
    }

    // Sends a capture that the logic keeps, and waits until it is armed.
    PendingIo PendCapture()
    {
        // The sum before sending is the base line, so the helper works for a second or third
        // capture and for either direction of finger detection.
        const int armed = gFdtDown + gFdtUp;
        PendingIo io = Send(0x440014, kVerify, kCaptureAnswerSize);
        // Ends when one more arming is counted, when the request completes too early, or after a
        // bounded number of sleeps. The expectations below tell these apart.
        for (int i = 0; i < 100000 && gFdtDown + gFdtUp == armed && !io.Completed(); ++i)
            Sleep(1);
        EXPECT_FALSE(io.Completed());
        EXPECT_NE(Pending(), nullptr);
        return io;
    }

    // Tests that provoke faults on purpose clear them before they come here.
    void ExpectNoFaults() { diro::test::ExpectNoFrameworkFaults(framework_); }

    Framework framework_;
    diro::test::DebugCapture capture_;
    LogContext* mainLog_ = nullptr;
    Enviroment savedEnviroment_{};
    DeviceBus savedUsb_{};
    LogicContext* context_ = nullptr;
};

// Sends one request per row and checks the status, the byte count and, where given, one word of
// the answer. The fixed-size queries share a pattern: under 4 bytes of output fails, a short
// buffer gets just the needed size, and a full one gets the record. For 0x440004 that is 3, then 4
// to 1579, then 1580 and above.
TEST_F(LogicRequestTest, DeviceControlTable)
{
    struct Case {
        ULONG code;
        std::vector<BYTE> input;
        size_t output;
        NTSTATUS status;
        ULONG_PTR information;
        // For the sensor attributes the word at offset 4 packs four bytes: 03, 58, 6C and A0 read
        // low byte first give 0xA06C5803, that is type 3, 88 rows, 108 columns and the first OTP
        // byte.
        size_t wordOffset; // a u32 of the answer to check, when information reaches it
        UINT32 word;
    } const cases[] = {
        {0x440004, {}, 0, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x440004, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x440004, {}, 4, STATUS_SUCCESS, 4, 0, 1580},
        {0x440004, {}, 1579, STATUS_SUCCESS, 4, 0, 1580},
        {0x440004, {}, 2000, STATUS_SUCCESS, 1580, 20, 2}, // touch sensor
        {0x440004, {}, 1580, STATUS_SUCCESS, 1580, 24, 0x30023},
        {0x440004, {}, 1580, STATUS_SUCCESS, 1580, 1576, 0x0401001B},
        {0x440008, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x440008, {}, 7, STATUS_SUCCESS, 4, 0, 8},
        {0x440008, {}, 8, STATUS_SUCCESS, 8, 0, 8},
        {0x44000C, {}, 100, STATUS_SUCCESS, 4, 0, 110440},
        {0x44000C, {}, 110440, STATUS_SUCCESS, 110440, 8, 110424},
        {0x440010, {}, 2, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x440010, {}, 20, STATUS_SUCCESS, 20, 8, 3},
        {0x440018, {}, 16, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x44001C, {}, 16, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x440020, {}, 16, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x440024, {}, 16, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x440028, {}, 16, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x440014, std::vector<BYTE>(31, 0), kCaptureAnswerSize, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x440014, kVerify, 0, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x440014, kVerify, 100, STATUS_SUCCESS, 4, 0, 110448},
        {0x442004, {}, 0, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442004, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x442004, {}, 10, STATUS_SUCCESS, 4, 0, 24},
        {0x442004, {}, 24, STATUS_SUCCESS, 24, 0, 24},
        {0x442004, {}, 64, STATUS_SUCCESS, 64, 0, 64},          // the caller's length
        {0x442004, {}, 64, STATUS_SUCCESS, 64, 4, 0xA06C5803u}, // type, rows 88, cols 108, otp
        {0x442008, {1, 2, 3, 4}, 0, STATUS_SUCCESS, 0, 0, 0},
        {0x442008, {1, 2, 3}, 0, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442010, {}, 4, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x442020, {0}, 1, STATUS_SUCCESS, 1, 0, 0},
        {0x442020, {0, 0}, 1, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442020, {1}, 0, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442024, {}, 4, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x442028, {}, 0, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442028, {}, 1, STATUS_SUCCESS, 1, 0, 0},
        {0x442028, {}, 8, STATUS_SUCCESS, 8, 0, 0},
        {0x44202C, {}, 100, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {0x44202C, {}, 110288, STATUS_SUCCESS, 110288, 36, 0x696D6773}, // "sgmi"
        {0x442030, {1, 2}, 16, STATUS_INVALID_PARAMETER, 0, 0, 0},      // the key-exchange step fails
        {0x442030, {1, 2}, 0, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442030, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, 16, STATUS_SUCCESS, 8, 0, 0}, // not a step: zero
                                                                                       // head
        {0x442030, {0xD0, 0xD0, 0xD0, 0xD0, 0, 0, 0, 0}, 64, STATUS_INVALID_PARAMETER, 0, 0, 0}, // no enclave
        {0x442034, {1, 0, 0, 0}, 4, STATUS_SUCCESS, 4, 0, 0},                                    // no enclave
        {0x442034, {1, 0, 0}, 4, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442034, {1, 0, 0, 0}, 8, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442040, {}, 188, STATUS_NOT_SUPPORTED, 0, 0, 0},
        {0x442044, {1, 0, 0, 0}, 0, STATUS_SUCCESS, 0, 0, 0},
        {0x442044, {1}, 0, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {0x442140, {1, 0, 0, 0}, 16, STATUS_ACCESS_DENIED, 0, 0, 0}, // a service's handle: no factory test
        {0x443000, {}, 4, STATUS_NOT_SUPPORTED, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Puts the request code and both lengths into each failure message, as many rows share a
        // code and differ only in size.
        SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << " in " << c.input.size()
                                          << " out " << std::dec << c.output);
        PendingIo io = Call(c.code, c.input, c.output);
        EXPECT_EQ(io.Status(), c.status);
        EXPECT_EQ(io.Information(), c.information);
        // The word is compared only if the answer holds all four of its bytes. A one-byte answer
        // is checked by its length alone.
        if (c.information >= c.wordOffset + 4 && c.information != 0) {
            EXPECT_EQ(U32At(io.Output(), c.wordOffset), c.word);
        }
    }
    EXPECT_TRUE(MessengerExists()); // the factory-test request registered the messenger
    // No row may leave a capture behind: those sent here have bad input or too little room for the
    // answer.
    EXPECT_EQ(Pending(), nullptr);
    ExpectNoFaults();
}

// Looks at three answers byte by byte where the table above checks a single word: the unit
// attributes, the sensor attributes and the sensor status.
TEST_F(LogicRequestTest, AttributeAnswersCarryNamesAndOtp)
{
    PendingIo attributes = Call(0x440004, {}, 1580);
    const std::vector<BYTE> record = attributes.Output();
    ASSERT_EQ(record.size(), 1580u);
    const char16_t* names[] = {u"Narvex", u"Narvex Fingerprint Model", u"000-000-000"};
    const size_t offsets[] = {28, 540, 1052};
    for (int n = 0; n < 3; ++n) {
        const std::u16string text = names[n];
        // Each name has a fixed field of 256 UTF-16 units, or 512 bytes: 28 + 512 = 540 and 540 +
        // 512 = 1052. Units past the text must be zero, so no stale memory goes out.
        for (size_t i = 0; i < 256; ++i)
            EXPECT_EQ(U16At(record, offsets[n] + 2 * i), i < text.size() ? text[i] : 0) << n << " " << i;
    }
    EXPECT_EQ(U32At(record, 16), 8u);
    EXPECT_EQ(U32At(record, 1564), 1u);
    EXPECT_EQ(U32At(record, 1572), 1u);

    // The sensor attributes dump the OTP bytes as the other tagged dumps do.
    const UINT32 level = gLogContext->level;
    // The dump appears only at this log level. The level is put back straight after the call
    // because the default log context is shared with the other tests.
    gLogContext->level = LOG_LEVEL_DUMP;
    capture_.Clear();
    // With 40 bytes of room the record reports 40 as its length, although its contents end at byte
    // 23.
    PendingIo sensor = Call(0x442004, {}, 40);
    gLogContext->level = level;
    EXPECT_TRUE(capture_.Contains("otp[0x")) << capture_.Text();
    const std::vector<BYTE> st = sensor.Output();
    ASSERT_EQ(st.size(), 40u);
    EXPECT_EQ(U32At(st, 0), 40u);
    EXPECT_EQ(st[4], 3);
    EXPECT_EQ(st[5], kHeight);
    EXPECT_EQ(st[6], kWidth);
    // Of the 32 OTP bytes in the context the first 16 are answered, at offsets 7 to 22.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(st[7 + i], 0xA0 + i);
    // The rest of the caller's buffer counts as part of the answer, so it has to be zero.
    for (size_t i = 23; i < st.size(); ++i)
        EXPECT_EQ(st[i], 0) << i;

    PendingIo status = Call(0x440010, {}, 20);
    const std::vector<BYTE> diagnostics = status.Output();
    ASSERT_EQ(diagnostics.size(), 20u);
    // The record's own size comes first; the 3 is the sensor status, the same value that a refused
    // capture reports.
    const UINT32 expected[] = {20, 0, 3, 0, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(U32At(diagnostics, 4 * i), expected[i]) << i;
    ExpectNoFaults();
}

// The handler waits for the sensor check before it answers. Nothing in this test ends that wait,
// so it runs out and the request fails.
TEST_F(LogicRequestTest, SensorAttributeBeforeTheSensorCheckFails)
{
    // Undoes what BuildContext set, to put the context back into the state before a first start.
    context_->inited = 0;
    context_->started = 0;
    PendingIo io = Call(0x442004, {}, 24);
    EXPECT_EQ(io.Status(), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(capture_.Contains("wait for device init ..."));
    ExpectNoFaults();
}

// Rows with several wrong fields show the order of the checks: purpose, then format, then flags.
// With all fields zero the purpose error is reported; with a wrong owner, type and flags but
// purpose 4, the format error.
TEST_F(LogicRequestTest, CaptureChecksRunInOrderAndAnswerTheRefusalRecord)
{
    struct Case {
        UINT8 purpose;
        UINT16 owner;
        UINT16 type;
        UINT8 flags;
        // One code per check: 0x8009800E for the purpose, 0x8009800C for the owner or type,
        // 0x8009800D for the flags. Flags of 0x21 are refused too, so a further bit beside raw
        // data is enough.
        UINT32 hresult;
    } const cases[] = {
        {3, 27, 0x401, 0x20, 0x8009800E},    {0, 0, 0, 0, 0x8009800E},         // purpose first
        {1, 27, 0x402, 0x20, 0x8009800C},    {2, 28, 0x401, 0x20, 0x8009800C}, // type, owner
        {4, 28, 0x402, 0x10, 0x8009800C},                                      // format before flags
        {0x80, 27, 0x401, 0x10, 0x8009800D}, {16, 27, 0x401, 0x21, 0x8009800D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "purpose " << int(c.purpose) << " owner " << c.owner << " type "
                                          << c.type << " flags " << int(c.flags));
        PendingIo io = Call(0x440014, CaptureParams(c.purpose, c.owner, c.type, c.flags), kCaptureAnswerSize);
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
        // A refusal fills the whole answer size as well, but the data length at offset 16 is zero,
        // where a completed capture has 110424.
        ASSERT_EQ(io.Information(), kCaptureAnswerSize);
        const std::vector<BYTE> answer = io.Output();
        EXPECT_EQ(U32At(answer, 0), kCaptureAnswerSize);
        EXPECT_EQ(U32At(answer, 4), c.hresult);
        EXPECT_EQ(U32At(answer, 8), 3u);
        EXPECT_EQ(U32At(answer, 12), 0u);
        EXPECT_EQ(U32At(answer, 16), 0u);
        // The checks run before the request is kept, so a refusal must leave the slot free and, as
        // the counters show below, finger detection unarmed.
        EXPECT_EQ(Pending(), nullptr);
    }
    EXPECT_EQ(gFdtDown + gFdtUp, 0);
    ExpectNoFaults();
}

// There is one slot for a pending capture. The test takes it, has a second request turned away,
// and then empties it in two ways: by cancelling the request and by a reset.
TEST_F(LogicRequestTest, OnePendingCaptureSecondRefusedThenCancelled)
{
    PendingIo first = PendCapture();
    EXPECT_EQ(gFdtDown, 1); // image base valid, no finger to wait for: finger-down armed
    EXPECT_EQ(gFdtUp, 0);
    EXPECT_EQ(context_->purpose, 1u);
    // A second capture, for enrolment (purpose 4), is refused and leaves the pending one's
    // purpose alone.
    PendingIo second = Call(0x440014, CaptureParams(4, 27, 0x401, 0x20), kCaptureAnswerSize);
    // Being busy is a failure status of the request itself, unlike the refusals for purpose,
    // format or flags, which succeed with an HRESULT in the record.
    EXPECT_EQ(second.Status(), kStatusCaptureBusy);
    EXPECT_FALSE(first.Completed());
    EXPECT_EQ(context_->purpose, 1u);
    // Purpose and enrolment flag belong to the capture in the slot. Had the refused request
    // written them, the first capture would go on as an enrolment.
    EXPECT_EQ(context_->isEnrol, 0u);

    first.Cancel();
    ASSERT_TRUE(first.Wait(kWaitMs));
    EXPECT_EQ(first.Status(), STATUS_CANCELLED);
    EXPECT_EQ(Pending(), nullptr);

    // The next capture is accepted again; with the finger to leave first, finger-up is armed.
    context_->waitingFdtUp = 1;
    PendingIo third = PendCapture();
    EXPECT_EQ(gFdtUp, 1);
    // The reset cancels the kept capture as a side effect and answers with its own 8-byte record.
    PendingIo reset = Call(0x440008, {}, 8);
    EXPECT_EQ(reset.Information(), 8u);
    ASSERT_TRUE(third.Wait(kWaitMs));
    EXPECT_EQ(third.Status(), STATUS_CANCELLED);
    EXPECT_EQ(Pending(), nullptr);
    // A reset with nothing pending still answers.
    capture_.Clear();
    EXPECT_EQ(Call(0x440008, {}, 8).Information(), 8u);
    EXPECT_TRUE(capture_.Contains("no pending request"));
    ExpectNoFaults();
}

// A capture that arrives before the sensor check is kept but must not touch the chip.
TEST_F(LogicRequestTest, CaptureBeforeTheFirstStartStaysPendingUnarmed)
{
    context_->inited = 0;
    // PendCapture cannot be used here, as it waits for an arming that must not happen.
    PendingIo io = Send(0x440014, kVerify, kCaptureAnswerSize);
    for (int i = 0; i < 100000 && Pending() == nullptr; ++i)
        Sleep(1);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(gFdtDown + gFdtUp, 0);
    EXPECT_FALSE(io.Completed());
    // Cancels through the logic and not through the host, so the request is completed by the
    // driver's own path and the slot is emptied with it.
    LogicCancelPendingRequest(context_, STATUS_CANCELLED);
    ASSERT_TRUE(io.Wait(kWaitMs));
    EXPECT_EQ(io.Status(), STATUS_CANCELLED);
    ExpectNoFaults();
}

// Completes four captures from prepared state: a first full record, one without a new base, one
// with a processed image and one whose images could not be encrypted. The payload's flag byte goes
// from 0x1B to 0x1A, 0x5A and 0x58.
TEST_F(LogicRequestTest, CompletedCaptureRecordFieldByField)
{
    // What a series logic leaves behind for the answer.
    context_->isBaseUpdated = 1;
    context_->preprocessOk = 0;
    context_->livenessInfo.enable = 1;
    context_->livenessInfo.percentScore = 77;
    context_->touchValue = 0x1234;
    context_->outImage.quality = 61;
    context_->outImage.coverage = 93;
    context_->outImage.sensor_type = 0xBCBBBA;
    // The pattern wraps at 256, so entry 37 holds 259 - 256 = 3. Neighbouring bytes differ, which
    // makes a shifted copy visible.
    for (size_t i = 0; i < sizeof(context_->defectMask.bytes); ++i)
        context_->defectMask.bytes[i] = static_cast<BYTE>(i * 7);

    PendingIo io = PendCapture();
    // Called directly, in the place of a series logic that has an image ready. It returns TRUE
    // because a capture is in the slot.
    ASSERT_TRUE(_LogicCompletePendingRequest(context_));
    ASSERT_TRUE(io.Wait(kWaitMs));
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    ASSERT_EQ(io.Information(), kCaptureAnswerSize);
    const std::vector<BYTE> a = io.Output();
    EXPECT_EQ(Pending(), nullptr);
    // The mark for a new base is used up by the answer that reports it.
    EXPECT_EQ(context_->isBaseUpdated, 0u);

    // One row per field, with the absolute offset in the answer and the width in bytes. The
    // offsets inside the block descriptors count from byte 20: 20 + 32 = 52 is the BIR header, 20
    // + 80 = 100 the ANSI-381 block and 20 + 136 = 156 the payload. The data block ends at 80 +
    // 110344 = 110424, the length given at offset 16.
    struct Field {
        size_t offset;
        int bytes;
        UINT64 value;
    } const fields[] = {
        {0, 4, 110448},
        {4, 4, 0},
        {8, 4, 1},
        {12, 4, 0},
        {16, 4, 110424},
        // BIR block descriptors.
        {20, 4, 48},
        {24, 4, 32},
        {28, 4, 110344},
        {32, 4, 80},
        {36, 4, 0},
        {40, 4, 136},
        {44, 4, 0},
        {48, 4, 0},
        // BIR header.
        {52, 2, 0x7C0},
        {54, 1, 0x11},
        {55, 1, 0x11},
        {56, 1, 0x20},
        {60, 4, 8},
        {64, 1, 0xFF},
        {65, 1, 0x9F},
        {66, 1, 0xFE},
        {68, 4, 0},
        {92, 2, 27},
        {94, 2, 0x401},
        {96, 4, 0},
        // ANSI-381 header and record.
        {100, 4, 56},
        {104, 4, 0},
        {108, 4, 0x46495200},
        {112, 4, 0x30313000},
        {116, 2, 27},
        {118, 2, 0x401},
        {120, 2, 3},
        {122, 2, 0},
        {124, 2, kWidth},
        {126, 2, kHeight},
        {128, 2, kWidth},
        {130, 2, kHeight},
        {132, 1, 1},
        {133, 1, 1},
        {134, 1, 8},
        {135, 1, 0},
        {136, 4, 0},
        {140, 4, 110304},
        {144, 2, kWidth},
        {146, 2, kHeight},
        {148, 1, 0},
        {149, 1, 1},
        {150, 1, 1},
        {151, 1, 254},
        {152, 1, 0},
        // CapturePayload: base updated, images valid (passed through in process), liveness on,
        // always-bit.
        {156, 1, 0x1B},
        {158, 2, kWidth},
        {160, 2, kHeight},
        {162, 2, 0},
        {164, 1, 8},
        {165, 1, 1},
        {172, 4, kImageBytes / 2},
        {176, 4, kImageBytes},
        {180, 2, 1},
        {184, 4, 0xBCBBBA},
        {188, 1, 61},
        {189, 1, 93},
        {192, 4, 0x696D6773},
        {110396, 1, 1},
        {110412, 4, 77},
        {110420, 4, 1},
        {110428, 4, 0},
        {110432, 2, 0x1234},
        {110436, 4, 0},
        {110444, 4, 0},
    };
    for (const Field& f : fields) {
        // Puts 1, 2 or 4 bytes together low byte first, so BA BB BC 00 at offset 184 reads as
        // 0xBCBBBA.
        UINT64 value = 0;
        for (int i = 0; i < f.bytes; ++i)
            value |= static_cast<UINT64>(a[f.offset + i]) << (8 * i);
        EXPECT_EQ(value, f.value) << "offset " << f.offset;
    }
    // The mask covers 156 + 90640 = 90796 up to 110395, right before the field at 110396. It is
    // sent even though preprocessOk is 0.
    for (size_t i = 0; i < 19600; ++i)
        ASSERT_EQ(a[156 + 90640 + i], static_cast<BYTE>(i * 7)) << i;

    // The next answer no longer reports a new base.
    PendingIo next = PendCapture();
    ASSERT_TRUE(_LogicCompletePendingRequest(context_));
    ASSERT_TRUE(next.Wait(kWaitMs));
    // 0x1B without bit 0x01, the mark for a new base.
    EXPECT_EQ(next.Output()[156], 0x1A);
    // The slot was emptied by the completion, so a second call has nothing to answer and returns
    // FALSE.
    EXPECT_FALSE(_LogicCompletePendingRequest(context_)); // nothing pending

    // A processed image goes out with the mask and the liveness record.
    context_->preprocessOk = 1;
    PendingIo processed = PendCapture();
    ASSERT_TRUE(_LogicCompletePendingRequest(context_));
    ASSERT_TRUE(processed.Wait(kWaitMs));
    const std::vector<BYTE> p = processed.Output();
    EXPECT_EQ(p[156], 0x5A);
    EXPECT_EQ(p[110412], 77);
    for (size_t i = 0; i < 19600; ++i)
        ASSERT_EQ(p[156 + 90640 + i], static_cast<BYTE>(i * 7)) << i;

    // An image that could not be encrypted (an enclave id without a run-time) makes the images
    // invalid; the mask and the liveness record still go out.
    gEnclaveId = 99;
    PendingIo refused = PendCapture();
    // The result is stored and not asserted at once, so that gEnclaveId is back at zero before an
    // ASSERT can leave the test and pass the fake enclave on to the next one.
    const BOOL completed = _LogicCompletePendingRequest(context_);
    gEnclaveId = 0;
    ASSERT_TRUE(completed);
    ASSERT_TRUE(refused.Wait(kWaitMs));
    const std::vector<BYTE> r = refused.Output();
    // 0x5A without bit 0x02, the mark for valid images. The request still completes with success.
    EXPECT_EQ(r[156], 0x58);
    EXPECT_EQ(r[110412], 77);
    ExpectNoFaults();
}

// Cancel and stop callbacks name a request, and it must be compared with the slot before anything
// is completed. Otherwise a late callback for an old request would end the live capture.
TEST_F(LogicRequestTest, StopOrCancelOfAnotherRequestLeavesTheLiveCapture)
{
    // A handle that is not the pending capture (the host refuses it as unknown).
    auto* other = reinterpret_cast<WDFREQUEST>(static_cast<ULONG_PTR>(0x5150));
    capture_.Clear();
    EvtCancelPendingRequest(other); // nothing pending at all
    EXPECT_TRUE(capture_.Contains("no pending request"));
    // The host records a fault for the unknown handle. That is expected here, so it is cleared, or
    // the check at the end would fail on it.
    framework_.ClearFaults();

    PendingIo io = PendCapture();
    // Kept so that the slot can be compared with the same handle after each stray callback, not
    // merely tested for being filled.
    WDFREQUEST live = Pending();
    capture_.Clear();
    EvtCancelPendingRequest(other);
    // This log line belongs to the empty slot. Its absence shows that the callback saw the live
    // capture and passed it by.
    EXPECT_FALSE(capture_.Contains("no pending request"));
    EXPECT_EQ(Pending(), live);
    LogicEvtIoStop(context_, other, WdfRequestStopActionSuspend);
    EXPECT_EQ(Pending(), live);
    EXPECT_FALSE(io.Completed());
    framework_.ClearFaults();

    // The capture itself is completed once, by its own cancel.
    io.Cancel();
    ASSERT_TRUE(io.Wait(kWaitMs));
    EXPECT_EQ(io.Status(), STATUS_CANCELLED);
    EXPECT_EQ(Pending(), nullptr);
    // The cancel has already emptied the slot, so a completion that comes after it finds nothing
    // and cannot complete the request twice.
    EXPECT_FALSE(_LogicCompletePendingRequest(context_));
    ExpectNoFaults();
}

// When the framework stops the queue, the kept capture is handed back to it and the slot is
// emptied, so the logic no longer holds a handle it does not own.
TEST_F(LogicRequestTest, StopOfThePendingCaptureRequeuesAndClearsIt)
{
    PendingIo io = PendCapture();
    LogicEvtIoStop(context_, Pending(), WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable);
    EXPECT_EQ(Pending(), nullptr);
    EXPECT_TRUE(capture_.Contains("requeue request"));
}

// An activation sets two marks in the context, and the next capture consumes both. The request's
// one-byte answer is checked at the end.
TEST_F(LogicRequestTest, ActivateMarksTheNextCaptureAndAnswersTheStudyFlag)
{
    PendingIo on = Call(0x442020, {1}, 1);
    EXPECT_EQ(on.Information(), 1u);
    EXPECT_EQ(context_->activated, 1u);
    // The activation sets this as well, yet the capture below must arm finger-down: for the first
    // capture after an activation the wait for the finger to leave does not count.
    EXPECT_EQ(context_->waitingFdtUp, 1u);
    // The capture after an activation forgets it, and with it the finger to wait for.
    PendingIo io = PendCapture();
    EXPECT_EQ(context_->activated, 0u);
    EXPECT_EQ(context_->waitingFdtUp, 0u);
    EXPECT_EQ(gFdtDown, 1);
    EXPECT_EQ(gFdtUp, 0);
    LogicCancelPendingRequest(context_, STATUS_CANCELLED);
    ASSERT_TRUE(io.Wait(kWaitMs));

    // Four bytes of room still yield a one-byte answer.
    PendingIo off = Call(0x442020, {0}, 4);
    ASSERT_EQ(off.Information(), 1u);
    EXPECT_EQ(off.Output()[0], 1); // study allowed while the broken-pixel check is off
    ExpectNoFaults();
}

// Calls the conversion directly on a zeroed context, with no driver or framework, so what is
// nonzero in the payload was put there by ConvertFormatEx.
TEST(CaptureRecordTest, CompanionMcuPayloadCarriesTheAlgorithmResult)
{
    LogicContext context = {};
    context.algResult = 0x44332211;
    context.touchValue = 9;
    // Made on the heap because the payload is over 110000 bytes, and zeroed so that image bytes
    // the conversion does not write compare equal to zero.
    auto* payload = new CapturePayload{};
    ConvertFormatEx(&context, payload);
    EXPECT_EQ(std::memcmp(payload->tag, "gmin", 4), 0);
    EXPECT_EQ(payload->flags, 0x4A);
    // The two lowest bytes of 0x44332211 double as quality and coverage, while the whole value is
    // kept in algResult.
    EXPECT_EQ(payload->quality, 0x11);
    EXPECT_EQ(payload->coverage, 0x22);
    EXPECT_EQ(payload->algResult, 0x44332211u);
    // Set although the zeroed context holds no check result.
    EXPECT_EQ(payload->brokenVerdict, 1);
    EXPECT_EQ(payload->touchValue, 9);
    for (BYTE b : payload->rawImages)
        ASSERT_EQ(b, 0);
    delete payload;
}

// --- common logic operations ---------------------------------------------------------------------

class LogicCommonTest : public ::testing::Test {
protected:
    // These tests call the logic functions directly, so no driver is attached; they need just the
    // default log, for capture_, and the fast clock.
    void SetUp() override
    {
        saved_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        platform::ClockSetScale(100);
    }
    void TearDown() override
    {
        gLogContext = saved_;
        platform::ClockSetScale(1);
    }
    diro::test::DebugCapture capture_;
    LogContext* saved_ = nullptr;
};

// Series numbers 1 to 4 select a logic. The numbers on either side, 0 and 5, give null and a log
// line, so callers have to test the result.
TEST_F(LogicCommonTest, LogicByType)
{
    EXPECT_EQ(GetLogic(1), &gFSeriesLogic);
    EXPECT_EQ(GetLogic(2), &gHvSeriesLogic);
    EXPECT_EQ(GetLogic(3), &gQuenbyLogic);
    EXPECT_EQ(GetLogic(4), &gQseeLogic);
    EXPECT_EQ(GetLogic(0), nullptr);
    EXPECT_EQ(GetLogic(5), nullptr);
    EXPECT_TRUE(capture_.Contains("unknown sensor series: 0"));
    EXPECT_TRUE(capture_.Contains("unknown sensor series: 5"));
    // Every logic stops requests through the common operation.
    for (const Logic* logic : {&gFSeriesLogic, &gHvSeriesLogic, &gQuenbyLogic, &gQseeLogic})
        EXPECT_EQ(logic->interf->EvtIoStop, LogicEvtIoStop);
    EXPECT_EQ(gFSeriesLogic.interf->QueryData, LogicQueryData);
    // The companion-MCU logic has a stub here, where the F series hands out its calibration
    // pointers.
    EXPECT_EQ(gQuenbyLogic.interf->QueryData, LogicQueryDataStub);
}

TEST_F(LogicCommonTest, WaitForStartAndQueryData)
{
    LogicContext context = {};
    context.startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A second of process time is about 10 ms of real time at this clock scale.
    EXPECT_EQ(LogicWaitForStartEvent(&context, 1000), 0u); // never starts: the time-out ends it
    EXPECT_TRUE(capture_.Contains("wait return, is started: 0"));
    context.started = 1;
    capture_.Clear();
    // The started flag is looked at before the event. The event was never signalled, so with an
    // infinite time-out a wait here would hang the test.
    EXPECT_EQ(LogicWaitForStartEvent(&context, 0xFFFFFFFF), 1u); // no wait at all
    EXPECT_FALSE(capture_.Contains("wait..."));
    EXPECT_EQ(LogicWaitForStartEvent(nullptr, 0), 0u);
    CloseHandle(context.startEvent);

    // One byte each is enough, as only the addresses are compared. They are the test's own arrays
    // and must not be freed through the context.
    BYTE otp[1], image[1], down[1], up[1];
    context.otp = otp;
    context.imageBase = image;
    context.fdtDownBase = down;
    context.fdtUpBase = up;
    LogicQueryAnswer answer;
    ASSERT_TRUE(LogicQueryData(&context, &answer));
    // The answer holds the context's own pointers, not copies, so it is good only as long as the
    // context's buffers are.
    EXPECT_EQ(answer.otp, otp);
    EXPECT_EQ(answer.imageBase, image);
    EXPECT_EQ(answer.fdtDownBase, down);
    EXPECT_EQ(answer.fdtUpBase, up);
    EXPECT_FALSE(LogicQueryData(&context, nullptr));
    // 108 * 24 * 2 = 5184 bytes, from the navigation size in kProperty and two bytes per pixel.
    EXPECT_EQ(GetNavImageSize(&kProperty), 108u * 24 * 2);
}

// Covers the construction in three steps: refused parameters, a full set-up and release without an
// enclave, and a set-up that fails because an enclave id is given with no run-time behind it.
TEST_F(LogicCommonTest, ContextConstructionSetsUpThePreprocessingAndTheTrustedSide)
{
    // A copy of the default chip gets the test's property, since the construction takes the image
    // sizes from there.
    FingerPrint fingerPrint = DefaultFingerPrint;
    fingerPrint.property = &kProperty;
    LogicCreateParam param = {nullptr, nullptr, &gFSeriesLogic, nullptr, nullptr, &fingerPrint, nullptr};
    // The size may be larger than LogicContext for a series' own context, but not smaller: one
    // byte less is refused before anything is set up.
    EXPECT_EQ(_LogicCreateContext(sizeof(LogicContext) - 1, &param), nullptr);
    EXPECT_TRUE(capture_.Contains("invalid param"));
    EXPECT_EQ(_LogicCreateContext(sizeof(LogicContext), nullptr), nullptr);

    LogicContext* context = _LogicCreateContext(sizeof(LogicContext), &param);
    ASSERT_NE(context, nullptr);
    const struct {
        const AlgImageData& record;
        UINT8 bits;
        UINT32 length;
    } records[] = {{context->rawImage, 16, kImageBytes}, {context->outImage, 8, kImageBytes / 2}};
    // The raw and the output record describe the same picture at 16 and 8 bits, so they differ
    // just in depth and in byte length.
    for (const auto& r : records) {
        EXPECT_NE(r.record.data, nullptr);
        EXPECT_EQ(r.record.cols, kWidth);
        EXPECT_EQ(r.record.rows, kHeight);
        EXPECT_EQ(r.record.word, 0);
        EXPECT_EQ(r.record.bits, r.bits);
        EXPECT_EQ(r.record.channels, 1);
        EXPECT_EQ(r.record.byte, 0);
        EXPECT_EQ(r.record.length, r.length);
        EXPECT_EQ(r.record.frame_count, 1);
    }
    EXPECT_TRUE(capture_.Contains("sensor type = 3")); // the preset of the chip's type index
    // The trusted side keeps its own buffers in a global, sized from the same property as the
    // context's images.
    EXPECT_EQ(gTeeState.imageBytes, kImageBytes);
    EXPECT_EQ(gTeeState.navBytes, GetNavImageSize(&kProperty));
    EXPECT_NE(gTeeState.image, nullptr);
    LogicFreeContext(context);
    EXPECT_EQ(gTeeState.image, nullptr) << "the release frees the trusted side's buffers";
    EXPECT_FALSE(capture_.Contains(" -->failed"));

    // With an enclave the set-up goes to the enclave calls; a failed trusted-side set-up fails the
    // construction, which frees what it made (the sanitizer reports anything left).
    gEnclaveId = 5;
    EXPECT_EQ(_LogicCreateContext(sizeof(LogicContext), &param), nullptr);
    // Back to zero at once, as the id is global and would turn later tests to the enclave calls
    // too.
    gEnclaveId = 0;
    EXPECT_TRUE(capture_.Contains("PppParamInit failed, sgx status: 0x2002"));
    EXPECT_TRUE(capture_.Contains("InitTEEParam failed, sgx status: 0x2002"));
    EXPECT_TRUE(capture_.Contains(" -->failed"));
    // Releasing a null context is accepted.
    LogicFreeContext(nullptr);
}

// With the broken-pixel check off, the three module pointers must still lead to callable tables,
// so that the logic can use them without testing for null.
TEST_F(LogicCommonTest, DoNothingModulesAreInstalled)
{
    const Enviroment saved = gEnviroment;
    LogicContext context = {};
    gEnviroment.brokenCheck = 0;
    _LoadFunctionModules(&context);
    EXPECT_EQ(gPovModule, &gNullPovModule);
    EXPECT_EQ(gPbShieldModule, &gNullPbShieldModule);
    EXPECT_EQ(gBrokenCheckModule, &gNullBrokenCheckModule);
    EXPECT_FALSE(gPovModule->SubmitPovImage(nullptr, &context));
    // The null module ignores the flag, so the getter below still answers 0.
    gPbShieldModule->PbShieldSetCancelFlag(1);
    EXPECT_EQ(gPbShieldModule->PbShieldGetCancelFlag(), 0u);
    EXPECT_FALSE(gPbShieldModule->PbShieldGetState());
    // Study and enrolment are allowed when no check is installed, in line with the 1 that the
    // activation request answers.
    EXPECT_TRUE(gBrokenCheckModule->IsStudyEnabled());
    EXPECT_TRUE(gBrokenCheckModule->IsEnrollEnabled());
    EXPECT_FALSE(gBrokenCheckModule->CheckOnFdtUp(0));
    _FreeFunctionModules(&context);
    // Put back after the modules are freed, so loading and freeing see the same setting.
    gEnviroment = saved;
}

} // namespace
