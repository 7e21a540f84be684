/*
 * Runs factory-test commands against the live driver stack and writes each answer into the
 * request's output buffer. OnTest checks the caller, takes the stack pointers into gStack, copies
 * the command out, clears the output and dispatches by command id through the handler chain, which
 * the first request builds. A handler that succeeds completes the request itself; one that calls
 * Fail leaves the completion to OnTest, so a request must take just one of the two ways. The
 * performance test also shares an armed flag and a time, under a lock, with the finger-down
 * message.
 */
#include "driver/DriverTestUnit/TestUnit.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/Contract/TestUnitTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/MessengerHandler.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/process.h"

// Both hooks start out null, so BrokenCheckFunc and ReadImageData test theirs before the call and
// report a failure while it is unset.
TestUnitOps gTestUnitOps = {nullptr, nullptr};
UINT32 gTestChainBuilt = 0;

namespace {

// Wait after the chip changes mode: between going idle and reading a register, and after a reset
// or a switch to finger-down detection before the answer goes out.
constexpr DWORD kTestSettleMs = 6;
constexpr DWORD kGpioSettleMs = 500;
constexpr UINT32 kFirmwareVersionBytes = 64;
// The id fills answer bytes 8 to 23; the sensor type follows at 24, so a larger value here would
// be overwritten by it.
constexpr UINT32 kSensorIdBytes = 16;
// Layout of the OTP answer: data from byte 8, its length at 72, the verdict at 76. The data field
// therefore holds 72 - 8 = 64 bytes, which CheckOTPFunc enforces before it copies.
constexpr size_t kOtpOffset = 8;
constexpr size_t kOtpLengthOffset = 72;
constexpr size_t kOtpResultOffset = 76;
constexpr UINT32 kOtpMaxBytes = kOtpLengthOffset - kOtpOffset;
// The image starts at 12, not at kTestDataOffset; bytes 8 to 11 stay zero from the clearing in
// OnTest.
constexpr size_t kImageOffset = 12;
constexpr UINT32 kOtpPassed = 1;
constexpr UINT32 kOtpFailed = 2;
// The status word of a command whose operation failed.
constexpr UINT32 kTestFailed = 1;
// Type index 10 (the H model) is reported as sensor type 13, the tool's number for it.
constexpr UINT32 kTypeIndexH = 10;
constexpr UINT32 kReportedTypeH = 13;
constexpr UINT32 kTypeIndexHs = 14;
constexpr UINT32 kDacPurposeOwnImage = 4;

// The running stack as it was at the start of the request; the handlers use only these.
struct TestStack {
    const LogicInterf* logicInterf;
    LogicContext* logicContext;
    const McuInterf* mcuInterf;
    McuContext* mcuContext;
    const FingerPrint* fingerPrint;
    const FpInterf* fpInterf;
    FpContext* chipContext;
};
// OnTest refills this on each request that gets past its first checks. TestGetEcGpioStatus,
// ReadImageData and UpdateDAC read it too, so before the first such request they find null
// pointers and return 1.
TestStack gStack = {};

// The performance test: armed by step 0, disarmed by the next finger-down capture, which leaves
// its time. The capture runs on the MCU's pool, the steps on the request path.
std::mutex gPerformanceLock;
// Guarded by gPerformanceLock, as is gCaptureTime, whose entries are seconds and then
// microseconds.
UINT32 gPerformanceArmed = 0;
UINT32 gCaptureTime[2] = {};

BYTE* Answer(void* output)
{
    return static_cast<BYTE*>(output);
}

// Does no bounds check: the offset plus 4 must lie within the command's inputBytes in
// kTestCommands, which OnTest checks before dispatch.
UINT32 InputU32(const void* input, size_t offset)
{
    return platform::LoadLe32(static_cast<const BYTE*>(input) + offset);
}

void SetStatus(void* output, UINT32 status)
{
    platform::StoreLe32(Answer(output) + kTestStatusOffset, status);
}

void PutU16(void* output, size_t offset, UINT16 value)
{
    platform::StoreLe16(Answer(output) + offset, value);
}

void PutU32(void* output, size_t offset, UINT32 value)
{
    platform::StoreLe32(Answer(output) + offset, value);
}

// A command whose operation failed: its status word and result; OnTest completes the request.
void Fail(void* output, UINT32* result, UINT32 status)
{
    // OnTest reads this word back through FailureStatus to choose the completion status, so an
    // NTSTATUS error put here reaches the caller as it is, while kTestFailed becomes
    // STATUS_UNSUCCESSFUL.
    SetStatus(output, status);
    *result = 0;
}

// Must be a handler's last use of the request and its buffers, since completion gives them back to
// the framework. The request succeeds even when the test's verdict is bad; that verdict travels in
// the answer's status word or data.
void CompleteAnswer(WDFREQUEST request, ULONG_PTR information)
{
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, information);
}

// Clears the answer before the query, so the pointers start out null. A TRUE result does not
// promise each base: callers still test the one they need.
BOOL QueryBases(LogicQueryAnswer* bases)
{
    *bases = {};
    if (gStack.logicInterf == nullptr || gStack.logicInterf->QueryData == nullptr ||
        !gStack.logicInterf->QueryData(gStack.logicContext, bases)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

const Property* ChipProperty()
{
    return gStack.fingerPrint != nullptr ? gStack.fingerPrint->property : nullptr;
}

// A true result means both fpInterf and the chip property are non-null. Handlers and helpers rely
// on that when they use either without a further test, so this call has to come first in their
// conditions.
bool ChipReady()
{
    if (gStack.fpInterf != nullptr && ChipProperty() != nullptr) return true;
    LOG_PRINT(LOG_LEVEL_ERROR, "no chip");
    return false;
}

// --- handlers -----------------------------------------------------------------------------------

void FirmwareVersionFunc(WDFREQUEST request, UINT32, void*, void* output, size_t*, UINT32* result, UINT32)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "firmware test entry!!");
    char* version = reinterpret_cast<char*>(Answer(output) + kTestDataOffset);
    std::memset(version, 0, kFirmwareVersionBytes);
    if (gStack.mcuInterf == nullptr ||
        !gStack.mcuInterf->GetFirmwareVersion(gStack.mcuContext, version, kFirmwareVersionBytes)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // The failed call may have written part of a version, so the field is cleared again before
        // the failure is reported.
        std::memset(version, 0, kFirmwareVersionBytes);
        Fail(output, result, kTestFailed);
        return;
    }
    // One byte longer than the field, so the text stays terminated for the log even when the
    // version fills all 64 bytes.
    char text[kFirmwareVersionBytes + 1] = {};
    std::memcpy(text, version, kFirmwareVersionBytes);
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for get fw version: %s, %d", text,
              static_cast<int>(std::strlen(text)));
    CompleteAnswer(request, kTestAnswerSize);
}

// Fills the answer from the chip's property row and the logic's OTP without touching the chip.
// When either is absent it completes the request itself and does not call Fail, which would lead
// OnTest to complete it again.
void SensorInfoFunc(WDFREQUEST request, UINT32, void*, void* output, size_t*, UINT32* result, UINT32)
{
    LogicQueryAnswer bases;
    const Property* property = ChipProperty();
    if (!QueryBases(&bases) || bases.otp == nullptr || property == nullptr) {
        WdfRequestComplete(request, STATUS_IO_DEVICE_ERROR);
        return;
    }
    BYTE* answer = Answer(output);
    // Copies no more than the OTP holds; with a shorter OTP the rest of the 16 bytes stay zero.
    std::memcpy(answer + 8, bases.otp, std::min(kSensorIdBytes, property->otpSize));
    const UINT32 type = property->typeIndex == kTypeIndexH ? kReportedTypeH : property->typeIndex;
    // Two bytes per pixel: 64 x 80 gives 10240. The answer's field is 16 bits wide, so only the
    // low 16 bits of the product are kept.
    const UINT16 frameSize = static_cast<UINT16>(UINT32{property->width} * property->height * 2);
    PutU32(output, 24, type);
    PutU32(output, 28, property->chipId);
    PutU16(output, 32, property->width);
    PutU16(output, 34, property->height);
    PutU16(output, 36, property->navWidth);
    PutU16(output, 38, property->navHeight);
    PutU16(output, 40, frameSize);
    LOG_PRINT(
        LOG_LEVEL_DEBUG,
        "MP test for get sensor info: sensorId:0x%p, sensorType:%d, chipId:%u, frameSize:%u, navCol:%u, "
        "navRow:%u, sensorCol:%u, sensorRow:%u",
        static_cast<void*>(bases.otp), type, property->chipId, frameSize, property->navWidth,
        property->navHeight, property->width, property->height);
    (void)result;
    CompleteAnswer(request, kTestAnswerSize);
}

// Reads four bytes from the register whose 16-bit address is at byte 4 of the command, which is
// why the table asks for 6 input bytes.
void SPIFunc(WDFREQUEST request, UINT32, void* input, void* output, size_t*, UINT32* result, UINT32)
{
    SetStatus(output, 0);
    BYTE* value = Answer(output) + kTestDataOffset;
    const UINT16 address = platform::LoadLe16(static_cast<const BYTE*>(input) + 4);
    // The chip is put in idle mode before the register is read. ChipReady stands first because the
    // right-hand side goes through fpInterf.
    bool read = ChipReady() && gStack.fpInterf->FpSwitchToIdleMode(gStack.chipContext);
    if (read) {
        Sleep(kTestSettleMs);
        read = gStack.fpInterf->FpReadReg(gStack.chipContext, address, value, 4) != FALSE;
    }
    if (!read) {
        // A failed read may leave some bytes behind; they are cleared so that the answer holds no
        // partial value.
        std::memset(value, 0, 4);
        Fail(output, result, kTestFailed);
        LOG_PRINT(LOG_LEVEL_ERROR, "MP test for SPI: operation_status: 1, read data failed");
        return;
    }
    // Bytes 11 22 33 44 from the chip are thus answered as 00 22 33 44, which reads as 0x44332200.
    value[0] = 0; // the low byte of the u32 is not part of the answer
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for SPI: after operation_status:%d PChipId:0x%lx", 0,
              static_cast<unsigned long>(platform::LoadLe32(value)));
    CompleteAnswer(request, kTestAnswerSize);
}

void ResetFunc(WDFREQUEST request, UINT32, void*, void* output, size_t*, UINT32* result, UINT32)
{
    SetStatus(output, 0);
    UINT32 irqStatus = 0;
    if (!ChipReady() || !gStack.fpInterf->FpResetFingerPrint(gStack.chipContext, &irqStatus)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        Fail(output, result, kTestFailed);
        return;
    }
    // Keeps the two middle bytes of the interrupt status: 0x00123456 is answered as 0x1234.
    const UINT32 value = (irqStatus >> 8) & 0xFFFF;
    Sleep(kTestSettleMs);
    PutU32(output, kTestDataOffset, value);
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for Reset: after operation_status:%d, ValueOfIntReg:0x%lx", 0,
              static_cast<unsigned long>(value));
    CompleteAnswer(request, kTestAnswerSize);
}

// Answers the OTP, its length and a verdict. A bad OTP is still a completed test with status word
// 0; the tool has to look at the verdict at byte 76.
void CheckOTPFunc(WDFREQUEST request, UINT32, void*, void* output, size_t*, UINT32* result, UINT32)
{
    LogicQueryAnswer bases;
    const Property* property = ChipProperty();
    // ChipReady also proves that property is not null, which the size read below depends on.
    if (!QueryBases(&bases) || bases.otp == nullptr || !ChipReady()) {
        WdfRequestComplete(request, STATUS_IO_DEVICE_ERROR);
        return;
    }
    SetStatus(output, 0);
    const UINT32 size = property->otpSize;
    // Keeps the copy from running into the length field at byte 72, and within the 64-byte local
    // copy used further down.
    if (size > kOtpMaxBytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "otp size %u beyond the answer's %u bytes", size, kOtpMaxBytes);
        Fail(output, result, kTestFailed);
        return;
    }
    BYTE* answer = Answer(output);
    std::memcpy(answer + kOtpOffset, bases.otp, size);
    PutU32(output, kOtpLengthOffset, size);
    LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "MP test for CheckOTP: ", answer + kOtpOffset, size, 16);
    // An OTP of zeros fails without asking the chip's check. A size of 0 counts as blank too,
    // because all_of is true for an empty range.
    const bool blank = std::all_of(bases.otp, bases.otp + size, [](BYTE b) { return b == 0; });
    UINT32 verdict = kOtpFailed;
    if (!blank) {
        // The chip's check may clear bytes the OTP does not use: it works on a copy, so that the
        // logic's OTP stays as it is.
        BYTE copy[kOtpMaxBytes];
        std::memcpy(copy, bases.otp, size);
        if (gStack.fpInterf->FpCheckOtp(gStack.chipContext, copy, size)) verdict = kOtpPassed;
        platform::SecureZero(copy, sizeof(copy));
    }
    PutU32(output, kOtpResultOffset, verdict);
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for CheckOTP: result: %d", verdict);
    CompleteAnswer(request, kTestAnswerSize);
}

// Switches the chip to finger-down detection with the logic's current base, so the test fails if
// the logic has none to give.
void FDTDownFunc(WDFREQUEST request, UINT32, void*, void* output, size_t*, UINT32* result, UINT32)
{
    SetStatus(output, 0);
    LogicQueryAnswer bases;
    if (!QueryBases(&bases) || bases.fdtDownBase == nullptr || !ChipReady()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "no fdt down base");
        Fail(output, result, kTestFailed);
        return;
    }
    if (!gStack.fpInterf->FpSwitchToFdtDown(gStack.chipContext, bases.fdtDownBase,
                                            ChipProperty()->fdtBaseSize)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        Fail(output, result, kTestFailed);
        return;
    }
    Sleep(kTestSettleMs);
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test set fdt down!");
    CompleteAnswer(request, kTestAnswerSize);
}

// The step at byte 12 selects the action: 1 raises the DACs and 3 restores them. Other steps are
// refused with STATUS_INVALID_PARAMETER, which OnTest passes on as the completion status.
void PixelOpenShortHandle(WDFREQUEST request, UINT32, void* input, void* output, size_t*, UINT32* result,
                          UINT32)
{
    SetStatus(output, 0);
    const UINT32 step = InputU32(input, 12);
    if (step != 1 && step != 3) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for open short donot run here!!");
        Fail(output, result, static_cast<UINT32>(STATUS_INVALID_PARAMETER));
        return;
    }
    const BOOL update = step == 1 ? TRUE : FALSE;
    const UINT32 updated = UpdateDAC(update);
    LOG_PRINT(LOG_LEVEL_DEBUG,
              update ? "MP test for open short, update DAC" : "MP test for open short, restore DAC");
    if (updated != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        Fail(output, result, kTestFailed);
        return;
    }
    CompleteAnswer(request, kTestAnswerSize);
}

// Steps are separate requests: 0 arms the test, 1 returns the captured start time at bytes 8 and
// 12, and 3 returns the present time at 16 and 20. The difference between the two times is left to
// the tool.
void PerformanceFunc(WDFREQUEST request, UINT32, void* input, void* output, size_t*, UINT32* result, UINT32)
{
    SetStatus(output, 0);
    const UINT32 step = InputU32(input, 4);
    switch (step) {
    case 0: {
        std::lock_guard<std::mutex> guard(gPerformanceLock);
        gPerformanceArmed = 1;
        gCaptureTime[0] = gCaptureTime[1] = 0;
        LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for performance, set capture time to zero!");
        break;
    }
    case 1: {
        // Both halves are copied under the lock, so they belong to one capture. They are zero if
        // no finger-down has come since step 0.
        UINT32 captured[2];
        {
            std::lock_guard<std::mutex> guard(gPerformanceLock);
            captured[0] = gCaptureTime[0];
            captured[1] = gCaptureTime[1];
        }
        PutU32(output, 8, captured[0]);
        PutU32(output, 12, captured[1]);
        LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for performance, capture time second: %u, tv_usec%u!",
                  captured[0], captured[1]);
        break;
    }
    case 3: {
        UINT32 now[2] = {};
        GetTimeOfDay(now);
        PutU32(output, 16, now[0]);
        PutU32(output, 20, now[1]);
        LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for performance, identity time second: %u, tv_usec%u!", now[0],
                  now[1]);
        break;
    }
    default:
        LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for performance donot run here!!");
        Fail(output, result, static_cast<UINT32>(STATUS_INVALID_PARAMETER));
        return;
    }
    CompleteAnswer(request, kTestAnswerSize);
}

void GPIOTestFunc(WDFREQUEST request, UINT32, void*, void* output, size_t*, UINT32* result, UINT32)
{
    // The reader replaces only the low byte, so the upper bytes must start at zero for the
    // comparison with 1 to hold. If the read fails, the 2 stays and is what gets logged.
    UINT32 status = 2;
    const UINT32 read = TestGetEcGpioStatus(&status);
    LOG_PRINT(LOG_LEVEL_DEBUG, "gpio_status:0x%x", status);
    if (read != 0) {
        Fail(output, result, kTestFailed);
        return;
    }
    // GPIO value 1 gives status word 0 and other values give 1. Both complete the request as a
    // success, unlike a failed read, which goes through Fail.
    SetStatus(output, status == 1 ? 0 : 1);
    CompleteAnswer(request, kTestAnswerSize);
}

// Wipes the image before its memory goes back to the heap, so length must describe the buffer that
// was allocated. Null is accepted, so failure paths can call it without a test.
void FreeImage(BYTE* image, UINT32 length)
{
    if (image == nullptr) return;
    platform::SecureZero(image, length);
    gfree(image);
}

// Owns the buffer that ReadImageData hands over, even after a failure, so each way out passes it
// to FreeImage once.
void CaptureDataFunc(WDFREQUEST request, UINT32, void* input, void* output, size_t* outputSize,
                     UINT32* result, UINT32)
{
    BYTE* image = nullptr;
    UINT32 length = 0;
    const UINT32 read = ReadImageData(&image, &length, InputU32(input, 12));
    const UINT32 allocated = length;
    if (read != 0 || image == nullptr || length == 0) {
        FreeImage(image, allocated);
        Fail(output, result, kTestFailed);
        return;
    }
    // The answer needs 12 bytes ahead of the image: 10000 image bytes need an output of 10012. The
    // sum is made in 64 bits so that a large length cannot wrap to a small one.
    if (*outputSize < UINT64{length} + kImageOffset) {
        LOG_PRINT(LOG_LEVEL_ERROR, "outputBufferSize %u below the image's %u bytes",
                  static_cast<UINT32>(*outputSize), static_cast<UINT32>(length + kImageOffset));
        FreeImage(image, allocated);
        Fail(output, result, static_cast<UINT32>(STATUS_BUFFER_TOO_SMALL));
        return;
    }
    std::memcpy(Answer(output) + kImageOffset, image, length);
    FreeImage(image, allocated);
    SetStatus(output, 0);
    *result = 1;
    // Returns the whole output buffer rather than 712 bytes, since the image may be longer; what
    // lies past the image is zero from the clearing in OnTest.
    CompleteAnswer(request, *outputSize);
}

void BrokenCheckFunc(WDFREQUEST request, UINT32, void*, void* output, size_t* outputSize, UINT32* result,
                     UINT32)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    SetStatus(output, 0);
    // With the check turned off in gEnviroment the answer is 1, the same as for a check that
    // passed.
    UINT32 value = 1;
    if (gEnviroment.brokenCheck != 0) {
        if (gTestUnitOps.BrokenCheckOnFdtUp == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "no broken check");
            Fail(output, result, kTestFailed);
            return;
        }
        value = gTestUnitOps.BrokenCheckOnFdtUp(1) ? 1 : 0;
        if (value == 0) LOG_PRINT(LOG_LEVEL_ERROR, "brokencheck on fdtup failed: %d", value);
    }
    PutU32(output, kTestDataOffset, value);
    CompleteAnswer(request, *outputSize);
}

// The commands: handler and the bytes of the request it reads.
struct TestCommand {
    const char* name;
    ChainHandler handler;
    UINT32 id;
    size_t inputBytes;
};

// A command has to be listed here to be both added to the chain and accepted by OnTest. The last
// number is the end of the furthest field its handler reads: SPI reads two bytes at 4, hence 6,
// and CaptureData four bytes at 12, hence 16.
constexpr TestCommand kTestCommands[] = {
    {"FirmwareVersion", FirmwareVersionFunc, kTestFirmwareVersion, 4},
    {"SensorInfo", SensorInfoFunc, kTestSensorInfo, 4},
    {"SPI", SPIFunc, kTestSpi, 6},
    {"Reset", ResetFunc, kTestReset, 4},
    {"CheckOTP", CheckOTPFunc, kTestCheckOtp, 4},
    {"FDTDown", FDTDownFunc, kTestFdtDown, 4},
    {"PixelOpenShort", PixelOpenShortHandle, kTestPixelOpenShort, 16},
    {"Performance", PerformanceFunc, kTestPerformance, 8},
    {"GPIO", GPIOTestFunc, kTestGpio, 4},
    {"CaptureData", CaptureDataFunc, kTestCaptureData, 16},
    {"BrokenCheck", BrokenCheckFunc, kTestBrokenCheck, 4},
};
// Handlers read from a copy of kTestRequestMaxBytes, so a command that needs more would read past
// its end; this stops the build instead.
static_assert(std::all_of(std::begin(kTestCommands), std::end(kTestCommands),
                          [](const TestCommand& c) { return c.inputBytes <= kTestRequestMaxBytes; }));

const TestCommand* FindCommand(UINT32 id)
{
    for (const TestCommand& command : kTestCommands)
        if (command.id == id) return &command;
    return nullptr;
}

// The factory test resets the chip, changes its DACs and reads raw images: only an administrator's
// handle with write access may send it.
bool CallerAllowed(WDFREQUEST request)
{
    WDF_REQUEST_OPENER_RIGHTS rights;
    WDF_REQUEST_OPENER_RIGHTS_INIT(&rights);
    const NTSTATUS status = WdfRequestGetOpenerRights(request, &rights);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfRequestGetOpenerRights", status);
        return false;
    }
    if ((rights.GrantedAccess & FILE_WRITE_DATA) == 0 || rights.Administrator == FALSE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "caller refused: access 0x%x, administrator %d", rights.GrantedAccess,
                  rights.Administrator);
        return false;
    }
    return true;
}

// The completion of a command that failed: its status word when that is a failure status, else a
// plain failure (a status word of 1 would read as success).
NTSTATUS FailureStatus(const void* output)
{
    const NTSTATUS word = static_cast<NTSTATUS>(platform::LoadLe32(Answer(const_cast<void*>(output)) + 4));
    return NT_SUCCESS(word) ? STATUS_UNSUCCESSFUL : word;
}

} // namespace

// A handler that cannot be added is logged and the rest are still tried, so the return value of 1
// does not mean that all are in place.
UINT32 InitTestChain()
{
    LOG_PRINT(LOG_LEVEL_INFO, "DIRO test init entry!!!");
    for (const TestCommand& command : kTestCommands)
        if (!ChainAddHandler(command.name, command.handler, command.id))
            LOG_PRINT(LOG_LEVEL_ERROR, "add handler %s failed", command.name);
    MessengerRegister(MessengerGetInstance(), MESSENGER_ID_PERFORMANCE_CAPTURE, OnPerformanceCaptureMessage);
    return 1;
}

void OnTest(WDFREQUEST request)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CallerAllowed(request)) {
        WdfRequestComplete(request, STATUS_ACCESS_DENIED);
        return;
    }
    WDFQUEUE queue = WdfRequestGetIoQueue(request);
    if (queue == nullptr || WdfIoQueueGetDevice(queue) == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "OnTest Device NULL");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    // Filled by position, so the order must follow the members of TestStack.
    gStack = {DevLoaderContext.logicInterf,
              DevLoaderContext.logicContext,
              DevLoaderContext.mcuInterf,
              static_cast<McuContext*>(DevLoaderContext.mcuContext),
              DevLoaderContext.fingerPrint,
              DevLoaderContext.fpInterf,
              static_cast<FpContext*>(DevLoaderContext.fpContext)};
    // Only the logic context is required here. The interfaces may still be null, and the handlers
    // test the ones they use, so a command that needs none of them can run.
    if (gStack.logicContext == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "device not ready");
        WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
        return;
    }
    void* input = nullptr;
    void* output = nullptr;
    size_t inputSize = 0, outputSize = 0;
    GetIoRequestParamsNoLog(request, &input, &inputSize, &output, &outputSize);
    LOG_PRINT(LOG_LEVEL_TRACE, "inputBuffer=0x%p, inputBufferSize=%u, outputBuffer=0x%p, outputBufferSize=%u",
              input, static_cast<UINT32>(inputSize), output, static_cast<UINT32>(outputSize));
    if (input == nullptr || inputSize < sizeof(UINT32)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad input parameters, inputBuffer=0x%p, inputBufferSize=%u", input,
                  static_cast<UINT32>(inputSize));
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (output == nullptr || outputSize < kTestAnswerSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "outputBuffer NULL or outputBufferSize not enough=0x%x",
                  static_cast<UINT32>(outputSize));
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    // The input and output may be one buffer: the command is copied out before the answer is
    // cleared, and the handlers read the copy.
    BYTE command[kTestRequestMaxBytes] = {};
    // Takes at most 16 bytes and never more than the caller sent; a shorter command leaves zeros
    // at the end of the copy.
    std::memcpy(command, input, std::min(inputSize, sizeof(command)));
    const UINT32 id = platform::LoadLe32(command);
    // CaptureData and BrokenCheck return the full output size, so bytes they do not write must not
    // carry old buffer contents.
    std::memset(output, 0, outputSize);
    platform::StoreLe32(Answer(output), id);

    // The flag goes back to 0 if the chain head cannot be allocated, so the next request tries
    // again. A head that already exists is kept and only gains the handlers. The finger-down
    // message is registered here too, so captures are not recorded before this point.
    if (gTestChainBuilt == 0) {
        gTestChainBuilt = 1;
        LOG_PRINT(LOG_LEVEL_TRACE, "init test chain!");
        if (!ChainExists()) gChainHead = new (std::nothrow) ChainBase();
        if (gChainHead == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            gTestChainBuilt = 0;
            WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
        InitTestChain();
    }
    // Handled ahead of FindCommand because the echo has no entry in kTestCommands. 0x1234 has no
    // error bits, so as an NTSTATUS it completes the request as a success.
    if (id == kTestEcho) {
        SetStatus(output, kTestEchoStatus);
        WdfRequestComplete(request, static_cast<NTSTATUS>(kTestEchoStatus));
        return;
    }
    const TestCommand* known = FindCommand(id);
    if (known == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown test command: %u", id);
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    // Without this check a handler would take the copy's zero fill for real fields: a 4-byte
    // performance command would read as step 0 and arm the test.
    if (inputSize < known->inputBytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad input parameters, command %u needs %u bytes, got %u", id,
                  static_cast<UINT32>(known->inputBytes), static_cast<UINT32>(inputSize));
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "current control type: %d", id);
    // A false result means that no handler completed the request, so it is completed here. After a
    // true result neither the request nor its buffers may be touched.
    if (!ChainDispatchGlobal(request, 0, command, output, &outputSize, 0)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "test process %d failed", id);
        WdfRequestComplete(request, FailureStatus(output));
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

void OnPerformanceCaptureMessage(void*)
{
    RecordPerformanceCaptureTime();
}

// Disarms before it takes the time, so later finger-downs leave the first time in place until step
// 0 arms the test again. The lock is held throughout, which keeps step 1 from seeing half of a new
// time.
void RecordPerformanceCaptureTime()
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test for performance record capture time entry!!");
    if (!ChainExists()) return;
    std::lock_guard<std::mutex> guard(gPerformanceLock);
    if (gPerformanceArmed == 0) return;
    gPerformanceArmed = 0;
    GetTimeOfDay(gCaptureTime);
    LOG_PRINT(LOG_LEVEL_DEBUG, "MP test capture the begin time %lu.%lu",
              static_cast<unsigned long>(gCaptureTime[0]), static_cast<unsigned long>(gCaptureTime[1]));
}

// Splits one microsecond count, so both parts come from the same clock reading: 5250000 becomes 5
// and 250000.
UINT32 GetTimeOfDay(UINT32 time[2])
{
    if (time == nullptr) return 0;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    time[0] = static_cast<UINT32>(micros / 1000000);
    time[1] = static_cast<UINT32>(micros % 1000000);
    return 0;
}

// Keeps the upper 24 bits of *status: 0x102 with a GPIO byte of 1 becomes 0x101. Blocks the
// calling thread for the wait.
UINT32 TestGetEcGpioStatus(UINT32* status)
{
    if (status == nullptr) return 1;
    Sleep(kGpioSettleMs);
    UINT8 gpio = 0;
    if (gStack.mcuInterf == nullptr || !gStack.mcuInterf->GetEcGpioStatus(gStack.mcuContext, &gpio)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 1;
    }
    *status = (*status & ~0xFFu) | gpio;
    return 0;
}

// The chip interface delivers the image sealed into a temporary buffer; it is then unsealed and
// encrypted into *buffer, so the plain image is not what the caller gets. *buffer is set before
// the later steps can fail, which is why the caller must free it after a failure too.
UINT32 ReadImageData(BYTE** buffer, UINT32* length, UINT32 imageMode)
{
    if (buffer == nullptr || length == nullptr) return 1;
    const Property* property = ChipProperty();
    if (!ChipReady()) return 1;
    LOG_PRINT(LOG_LEVEL_DEBUG, "sensor_type=%d, row=%d, col=%d", property->typeIndex, property->height,
              property->width);
    // Two bytes per pixel. Sealing and encryption each add their own overhead, so the two buffers
    // are sized separately from this count.
    const UINT32 imageBytes = UINT32{property->width} * property->height * 2;
    const UINT32 outputSize = gAesEncryptIncreaseLen + imageBytes;
    *length = 0;
    *buffer = static_cast<BYTE*>(galloc0(outputSize));
    if (*buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "fail to allocate memory");
        return 1;
    }
    *length = outputSize;
    const UINT32 sealedSize = gSealIncreaseLen + imageBytes;
    auto* sealed = static_cast<BYTE*>(galloc0(sealedSize));
    if (sealed == nullptr) {
        *length = 0;
        return 1;
    }
    // Starts as a failure, so the branches that never reach the conversion still return 1 after
    // the common cleanup.
    UINT32 converted = kSgxCallFailed;
    LogicQueryAnswer bases;
    if (!QueryBases(&bases)) {
        *length = 0;
    } else if (!gStack.fpInterf->FpGetImageForMP(gStack.chipContext, static_cast<INT32>(imageMode),
                                                 bases.imageBase, sealed, sealedSize)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        *length = 0;
    } else {
        BYTE* image = *buffer;
        // Two ways to convert, with the same buffers and sizes: the enclave call, or the hook in
        // gTestUnitOps, which counts as a failed call while it is unset. Either must return 0 for
        // success.
        converted = SGX_SELECT_TWIN(
            "ImageUnsealEncrypt", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallImageUnsealEncrypt(id, out, sealed, sealedSize, image, outputSize);
            },
            [&] {
                if (gTestUnitOps.ImageUnsealEncrypt == nullptr) return kSgxCallFailed;
                return gTestUnitOps.ImageUnsealEncrypt(sealed, sealedSize, image, outputSize);
            });
        if (converted != 0) LOG_PRINT(LOG_LEVEL_ERROR, "ImageUnsealEncrypt failed, ret: 0x%x", converted);
    }
    // Reached after success and failure alike, so the sealed image is wiped and freed in one
    // place.
    platform::SecureZero(sealed, sealedSize);
    gfree(sealed);
    return converted == 0 ? 0 : 1;
}

UINT32 UpdateDAC(BOOL update)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (!ChipReady()) return 1;
    const UINT32 typeIndex = ChipProperty()->typeIndex;
    // Type indexes 14 and 10 use DAC purpose 4, the others 0. The same purpose must go to the read
    // and the write, so it is worked out once for both.
    const UINT32 purpose = typeIndex == kTypeIndexHs || typeIndex == kTypeIndexH ? kDacPurposeOwnImage : 0;
    DacRequest dac = {};
    // Raising needs the chip's DAC values in the request first; restoring sends zeroed values and
    // relies on the request type alone.
    if (update) {
        if (!gStack.fpInterf->FpGetRegDac(gStack.chipContext, purpose, dac.dac)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return 1;
        }
        LOG_PRINT(LOG_LEVEL_DEBUG, "update DAC");
        dac.type = DAC_REQUEST_RAISE;
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "restore DAC");
        dac.type = DAC_REQUEST_RESTORE;
    }
    // The chip interface returns true for success, while callers of this function expect 0.
    return gStack.fpInterf->FpSetRegDac(gStack.chipContext, static_cast<INT32>(purpose), &dac) ? 0 : 1;
}
