/*
 * Serves the driver's device control requests and manages the single capture that may be pending.
 * LogicEvtIoCtl picks a handler by control code; most handlers complete their request at once,
 * while a capture is checked, stored in pendingRequest as cancelable and finished later by a
 * completion, a cancel or a stop. These steps take context->lock, and whoever wins the unmarking
 * of the cancel routine owns the completion. The last part builds the answer: a fixed BIR header,
 * then a payload with encrypted images or, for the companion MCU, its result word.
 */
#include "driver/DIRO/Logic/ReqImpl.h"

#include <cstring>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DIRO/DefIoctlHandler.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/DiroSgx.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicSwipe.h"
#include "driver/DIRO/MessengerHandler.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/format.h"
#include "seclibs/sourceall/sourcecodelocalattestion/secdhree.h"

namespace {

// --- little-endian fields -----------------------------------------------------------------------

void PutU8(BYTE* record, size_t offset, UINT8 value)
{
    record[offset] = value;
}

void PutU16(BYTE* record, size_t offset, UINT16 value)
{
    platform::StoreLe16(record + offset, value);
}

void PutU32(BYTE* record, size_t offset, UINT32 value)
{
    platform::StoreLe32(record + offset, value);
}

void PutU64(BYTE* record, size_t offset, UINT64 value)
{
    platform::StoreLe64(record + offset, value);
}

UINT32 GetU32(const BYTE* record, size_t offset)
{
    return platform::LoadLe32(record + offset);
}

UINT16 GetU16(const BYTE* record, size_t offset)
{
    return platform::LoadLe16(record + offset);
}

// Read from a global rather than passed in, so it can be null when no device is set up; the
// handlers that dereference it test for that first.
LogicContext* CurrentLogic()
{
    return DevLoaderContext.logicContext;
}

constexpr UINT8 kDataFlagRaw = 0x20;
constexpr UINT32 kSensorStatusAccept = 1;
constexpr UINT32 kSensorStatusReady = 3;

// The size rule of the WINBIO answers: the buffer when the record fits and is to be filled;
// otherwise the request has been completed and NULL is returned.
BYTE* WinBioAnswerBuffer(WDFREQUEST request, UINT32 recordSize, bool logFailure, size_t* length)
{
    void* output = nullptr;
    *length = 0;
    const NTSTATUS status = GetIoRequestParams(request, nullptr, nullptr, &output, length);
    if (!NT_SUCCESS(status)) {
        if (logFailure) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, status);
        return nullptr;
    }
    if (output == nullptr || *length < 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return nullptr;
    }
    auto* record = static_cast<BYTE*>(output);
    // Cleared in full before anything is written, so no stale bytes go back to the caller and the
    // handlers need to write only the fields that matter.
    std::memset(record, 0, *length);
    PutU32(record, 0, recordSize);
    // A buffer of at least 4 bytes that is too short for the record is a size query: it succeeds
    // with 4 bytes that hold the size needed. For a record of 24 bytes, a 4-byte buffer gets the
    // value 24, while a 3-byte one has already failed with STATUS_BUFFER_TOO_SMALL.
    if (*length < recordSize) {
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
        return nullptr;
    }
    return record;
}

void ReqOnGetAttributes(WDFREQUEST request)
{
    size_t length = 0;
    BYTE* record = WinBioAnswerBuffer(request, kAttributesRecordSize, true, &length);
    if (record == nullptr) return;
    FillAttributesRecord(record, gEnviroment.swipe != 0 ? kSensorSubTypeSwipe : kSensorSubTypeTouch);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kAttributesRecordSize);
}

void ReqOnReset(WDFREQUEST request)
{
    size_t length = 0;
    BYTE* record = WinBioAnswerBuffer(request, kBlankPayloadSize, true, &length);
    if (record == nullptr) return;
    // Comes after the size check, so a mere size query does not cancel the live capture.
    LogicCancelPendingRequest(CurrentLogic(), STATUS_CANCELLED);
    PutU32(record, 4, 0);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kBlankPayloadSize);
}

void ReqOnCalibrate(WDFREQUEST request)
{
    size_t length = 0;
    BYTE* record = WinBioAnswerBuffer(request, kCalibrationInfoSize, true, &length);
    if (record == nullptr) return;
    PutU32(record, 4, 0);
    PutU32(record, 8, kCalibrationDataSize);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kCalibrationInfoSize);
}

void ReqOnGetSensorStatus(WDFREQUEST request)
{
    size_t length = 0;
    BYTE* record = WinBioAnswerBuffer(request, kDiagnosticsSize, false, &length);
    if (record == nullptr) return;
    PutU32(record, 4, 0);
    PutU32(record, 8, kSensorStatusReady);
    PutU32(record, 12, 0);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kDiagnosticsSize);
}

// Needs an initialised device: a request that arrives during start-up waits here for the start
// event and fails with STATUS_DEVICE_NOT_READY if the device is still not initialised afterwards.
// The buffer is checked before the wait, so a size query is answered at once.
void ReqOnGetSensorAttribute(WDFREQUEST request)
{
    void* output = nullptr;
    size_t length = 0;
    GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    if (output == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "outputbuffer == NULL");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    auto* record = static_cast<BYTE*>(output);
    if (length < kSensorAttributeRecordSize) {
        if (length < 4) {
            LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
            WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
            return;
        }
        PutU32(record, 0, kSensorAttributeRecordSize);
        LOG_PRINT(LOG_LEVEL_ERROR, "outputBufferSize(%x) < sizeof(ST_SENSORATTRIBUTE)(%x)",
                  static_cast<UINT32>(length), kSensorAttributeRecordSize);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
        return;
    }
    LogicContext* logic = CurrentLogic();
    if (logic == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "device not inited");
        WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
        return;
    }
    if (logic->inited == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "wait for device init ...");
        const LogicInterf* interf = logic->logic != nullptr ? logic->logic->interf : nullptr;
        // A series may bring its own wait; the common one serves those without.
        if (interf != nullptr && interf->WaitForStartEvent != nullptr)
            interf->WaitForStartEvent(logic, 10000);
        else
            LogicWaitForStartEvent(logic, 10000);
        // The flag decides, not the outcome of the wait, so a timeout and a start that failed end
        // the same way.
        if (logic->inited == 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "device not inited");
            WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
            return;
        }
        LOG_PRINT(LOG_LEVEL_ERROR, "device started");
    }
    const Property* property = logic->property;
    std::memset(record, 0, length);
    // The size field holds the length of the caller's whole buffer, not
    // kSensorAttributeRecordSize, and the same length is reported as returned; the bytes after the
    // record are zero.
    PutU32(record, 0, static_cast<UINT32>(length));
    PutU8(record, 4, static_cast<UINT8>(property->typeIndex));
    PutU8(record, 5, property->height);
    PutU8(record, 6, property->width);
    // At most 16 bytes of OTP are given out: 10 for an otpSize of 10, 16 for an otpSize of 32.
    // Without OTP data the field stays zero.
    if (logic->otp != nullptr)
        std::memcpy(record + 7, logic->otp, property->otpSize < 16 ? property->otpSize : 16);
    LOG_PRINT(LOG_LEVEL_INFO, "chipId: 0x%x, sensorType: %d, col: %d, row: %d", property->chipId,
              property->typeIndex, property->width, property->height);
    if (logic->otp != nullptr) LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "otp", logic->otp, property->otpSize, 16);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// The input must be exactly four bytes long, but their value is not used. The request succeeds
// whether or not there was anything to save.
void ReqOnUpdateCaliData(WDFREQUEST request)
{
    void* input = nullptr;
    size_t inputLength = 0;
    GetIoRequestParams(request, &input, &inputLength, nullptr, nullptr);
    LogicContext* logic = CurrentLogic();
    if (input == nullptr || inputLength != 4 || logic == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    // Without new calibration data the base file keeps what it holds.
    if (LogicSaveCalidata(logic)) _LogicSaveBaseToFile(logic);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void ReqOnActivate(WDFREQUEST request)
{
    void* input = nullptr;
    void* output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    GetIoRequestParams(request, &input, &inputLength, &output, &outputLength);
    if (input == nullptr || inputLength != 1 || output == nullptr || outputLength < 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    LogicContext* logic = CurrentLogic();
    if (logic == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "logic context is null");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    const UINT8 activate = *static_cast<const UINT8*>(input);
    LOG_PRINT(LOG_LEVEL_INFO, "activate = %d", activate);
    // Set for both input values. ReqOnCaptureData takes it as the mark of the first capture after
    // this request, clears it and drops waitingFdtUp with it.
    logic->activated = 1;
    if (activate != 0) {
        logic->waitingFdtUp = 1;
        gPbShieldModule->Enable(1, 0, 1);
    } else {
        gPbShieldModule->Disable(0, 500, 0);
        // Under modern standby a deactivation lets the idle handling go on again that
        // ReqOnCaptureData stopped while a capture was pending with the display on.
        if (gEnviroment.modernStandby != 0 && logic->device != nullptr) {
            DEVICE_CONTEXT* device = GetDeviceContext(logic->device);
            if (device != nullptr) DeviceIdle_resume(device->deviceIdle);
        }
        gBrokenCheckModule->WaitFingerUp();
        // The answer is 1 when the broken check is switched off; otherwise the module decides, and
        // it is asked only after WaitFingerUp has returned.
        UINT8 study = 1;
        if (gEnviroment.brokenCheck != 0) {
            study = gBrokenCheckModule->IsStudyEnabled() ? 1 : 0;
            LOG_PRINT(LOG_LEVEL_INFO, "study flag is: %d", study);
        }
        *static_cast<UINT8*>(output) = study;
        // The chip is put to sleep only when remote wake-up is off; a refusal is logged and does
        // not fail the request.
        if (GetDynamicConfig(0)->EnableRemoteWakeup == 0 && logic->fpInterf != nullptr &&
            !logic->fpInterf->FpSwitchToSleepMode(logic->chipContext))
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 1);
}

// The port answered is the constant 0, written only when two bytes fit.
void ReqOnGetPort(WDFREQUEST request)
{
    void* output = nullptr;
    size_t length = 0;
    GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    if (output == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "outputbuffer == NULL");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (length >= 2) {
        const UINT16 port = 0;
        PutU16(static_cast<BYTE*>(output), 0, port);
        LOG_PRINT(LOG_LEVEL_INFO, "gPort = %u", port);
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// Null when either link of the chain is missing, so callers need a single test for both the logic
// context and its device.
DEVICE_CONTEXT* LogicDeviceContext(LogicContext* logic)
{
    if (logic == nullptr || logic->device == nullptr) return nullptr;
    return GetDeviceContext(logic->device);
}

// Hands out what the context holds now, without any pending capture; ConvertFormat builds the same
// payload that a completed image capture carries.
void ReqOnGetData(WDFREQUEST request)
{
    void* output = nullptr;
    size_t length = 0;
    GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    LogicContext* logic = CurrentLogic();
    if (LogicDeviceContext(logic) == nullptr || output == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "outputBufferSize = %d", static_cast<UINT32>(length));
    // The record has a fixed size: a shorter buffer is refused rather than overrun.
    if (length < sizeof(CapturePayload)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    // ConvertFormat can return early and leave fields unwritten, such as the images after a swipe
    // status, so those bytes must already be zero.
    std::memset(output, 0, length);
    ConvertFormat(logic, static_cast<CapturePayload*>(output));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

void ReqOnDHServerSteps(WDFREQUEST request)
{
    void* input = nullptr;
    void* output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    GetIoRequestParams(request, &input, &inputLength, &output, &outputLength);
    if (LogicDeviceContext(CurrentLogic()) == nullptr || input == nullptr || output == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    // Input and output may be one buffer; the step reads the request before it writes the answer.
    UINT32 answerLength = static_cast<UINT32>(outputLength);
    // answerLength goes in as the size of the output buffer, and the value it holds after the call
    // is the length reported to the caller.
    const INT32 result =
        DhReeServerStep(gEnclaveId, input, static_cast<UINT32>(inputLength), output, &answerLength);
    if (result != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[Failed] DhRee_ServerStep failed: %x", result);
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, answerLength);
}

void ReqOnSgxHandshake(WDFREQUEST request)
{
    void* input = nullptr;
    void* output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    GetIoRequestParams(request, &input, &inputLength, &output, &outputLength);
    if (input == nullptr || inputLength != 4 || output == nullptr || outputLength != 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    auto* answer = static_cast<BYTE*>(output);
    UINT32 inUse = gEnclaveId != 0 ? 1 : 0;
    PutU32(answer, 0, inUse);
    // The enclave is torn down only when one exists and the caller's word is not 1, and the answer
    // is then 0. Without an enclave the answer is 0 as well and the input has no effect.
    if (inUse == 1 && GetU32(static_cast<const BYTE*>(input), 0) != 1) {
        LOG_PRINT(LOG_LEVEL_INFO, "disable sgx");
        PutU32(answer, 0, 0);
        DestroyDiroEnclave();
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
}

void ReqOnSendIdentifyResult(WDFREQUEST request)
{
    void* input = nullptr;
    size_t inputLength = 0;
    GetIoRequestParams(request, &input, &inputLength, nullptr, nullptr);
    if (input == nullptr || inputLength != 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    LogicContext* logic = CurrentLogic();
    // Only a swipe sensor acts on the result: a non-zero word sets waitingFdtUp, which makes
    // ReqOnCaptureData arm finger-up rather than finger-down.
    if (gEnviroment.swipe != 0 && logic != nullptr && GetU32(static_cast<const BYTE*>(input), 0) != 0)
        logic->waitingFdtUp = 1;
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void LogNotSupported(UINT32 level, UINT32 code)
{
    // A control code holds the device type in its upper 16 bits and the function number in bits 2
    // to 13: 0x440004 is logged as device type 0x44, function 0x1.
    LOG_PRINT(level, "not supported ioctrlcode: 0x%x, devType: 0x%x, func: 0x%x", code, code >> 16,
              (code >> 2) & 0xFFF);
}

} // namespace

// Passes the caller's record to the chip as it is. The reply buffer is optional: with none the
// command still runs and the request completes without data. LogicEvtIoCtl refuses this control
// code, so a series that supports it has to call this function itself.
void ReqOnInvokeFpCmd(WDFREQUEST request)
{
    void* input = nullptr;
    void* output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    GetIoRequestParamsNoLog(request, &input, &inputLength, &output, &outputLength);
    LogicContext* logic = CurrentLogic();
    if (logic == nullptr || logic->fpInterf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    // The chip's reply has a fixed size: a shorter buffer is refused rather than overrun.
    if (output != nullptr && outputLength != 0 && outputLength < kFpCmdReplySize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    const BOOL ok = logic->fpInterf->FpExecCmd(logic->chipContext, input, static_cast<UINT32>(inputLength),
                                               output, static_cast<UINT32>(outputLength));
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    // The length reported is the fixed reply size, however large the buffer is.
    if (output != nullptr && outputLength != 0)
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kFpCmdReplySize);
    else
        WdfRequestComplete(request, STATUS_SUCCESS);
}

// The handlers take the context from the global, not from the argument. Each completes the request
// it is given, with two exceptions: a capture can stay pending, and a factory test is passed on
// together with its request. A new case must do one or the other, or the caller waits forever.
void LogicEvtIoCtl(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode)
{
    if (context == nullptr || request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    switch (ioControlCode) {
    case kIoctlGetAttributes:
        ReqOnGetAttributes(request);
        break;
    case kIoctlReset:
        ReqOnReset(request);
        break;
    case kIoctlCalibrate:
        ReqOnCalibrate(request);
        break;
    case kIoctlGetSensorStatus:
        ReqOnGetSensorStatus(request);
        break;
    case kIoctlCaptureData:
        ReqOnCaptureData(request);
        break;
    // Known codes without support are logged at trace level, unknown ones in the default case as
    // errors; both get the same status.
    case kIoctlUpdateFirmware:
    case kIoctlGetSupportedAlgorithms:
    case kIoctlGetIndicator:
    case kIoctlSetIndicator:
    case kIoctlConnectSecure:
        LogNotSupported(LOG_LEVEL_TRACE, ioControlCode);
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        break;
    case kIoctlGetSensorAttribute:
        ReqOnGetSensorAttribute(request);
        break;
    case kIoctlUpdateCaliData:
        ReqOnUpdateCaliData(request);
        break;
    case kIoctlVendor804:
    case kIoctlVendor809: // a slot of its own without a handler: answered as not supported
    case kIoctlInvokeFpCmd:
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        break;
    case kIoctlActivate:
        ReqOnActivate(request);
        break;
    case kIoctlGetPort:
        ReqOnGetPort(request);
        break;
    case kIoctlGetData:
        ReqOnGetData(request);
        break;
    case kIoctlDHServerSteps:
        ReqOnDHServerSteps(request);
        break;
    case kIoctlSgxHandshake:
        ReqOnSgxHandshake(request);
        break;
    case kIoctlSendIdentifyResult:
        ReqOnSendIdentifyResult(request);
        break;
    // Not completed here: the request travels inside the message, and the receiver of
    // MESSENGER_ID_IO_CONTROL takes over its completion.
    case kIoctlFactoryTest: {
        GlobalMessengerRegister();
        IoCtrlMessage message = {ioControlCode, request};
        MessengerPost(MESSENGER_ID_IO_CONTROL, &message);
        break;
    }
    default:
        LogNotSupported(LOG_LEVEL_ERROR, ioControlCode);
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        break;
    }
}

// Runs when the framework stops the queue while the driver still holds the request: it gives the
// request back, or leaves it to whoever is already completing it. The lock keeps a completion or a
// new capture from changing pendingRequest in between.
void LogicEvtIoStop(LogicContext* context, WDFREQUEST request, UINT32 actionFlags)
{
    if (context == nullptr || request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "request: 0x%x, flags: 0x%x",
              static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(request)), actionFlags);
    EnterCriticalSection(&context->lock);
    if ((actionFlags & WdfRequestStopRequestCancelable) != 0) {
        // Unmarking settles a race. STATUS_CANCELLED means that the cancel routine owns the
        // request, even if it is still waiting for this lock; any other result gives the request
        // back to the driver, which may then requeue it.
        if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
            // Its cancel routine completes it.
            LOG_PRINT(LOG_LEVEL_DEBUG, "request already cancelled");
        } else {
            LOG_PRINT(LOG_LEVEL_DEBUG, "requeue request");
            // TRUE puts the request back in its queue, from where it is delivered anew, so it must
            // not remain in pendingRequest.
            WdfRequestStopAcknowledge(request, TRUE);
        }
    } else if ((actionFlags & WdfRequestStopActionPurge) != 0) {
        // A request that is not cancelable is in the hands of a running handler, which completes
        // it; a purge leaves it to that handler.
        LOG_PRINT(LOG_LEVEL_DEBUG, "CancelSentRequest");
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "requeue request");
        WdfRequestStopAcknowledge(request, TRUE);
    }
    // Only the stopped request itself leaves pendingRequest; a stop for another request leaves
    // the live capture in place.
    if (context->pendingRequest == request) context->pendingRequest = nullptr;
    LeaveCriticalSection(&context->lock);
}

// --- capture ------------------------------------------------------------------------------------

const char* PurposeName(UINT8 purpose)
{
    // The values are single bits. A combination of them gives "unknown" here, and
    // CheckCaptureDataRequest refuses it as well.
    switch (purpose) {
    case 1:
        return "WINBIO_PURPOSE_VERIFY";
    case 2:
        return "WINBIO_PURPOSE_IDENTIFY";
    case 4:
        return "WINBIO_PURPOSE_ENROLL";
    case 8:
        return "WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION";
    case 16:
        return "WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION";
    case 0x80:
        return "WINBIO_PURPOSE_AUDIT";
    default:
        return "unknown";
    }
}

// The outcome has three forms. FALSE: the request was completed with an error or a refusal. TRUE
// with processed at 1: it was completed as a size query. TRUE with processed at 0: it is still
// open, purposeOut is valid and the caller must go on with it. purposeOut is written in the last
// case only.
BOOL CheckCaptureDataRequest(LogicContext* /*context*/, WDFREQUEST request, UINT32* processed,
                             UINT8* purposeOut)
{
    *processed = 1;
    void* input = nullptr;
    void* output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    const NTSTATUS status = GetIoRequestParams(request, &input, &inputLength, &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return FALSE;
    }
    if (input == nullptr || inputLength < kCaptureParametersSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return FALSE;
    }
    if (output == nullptr || outputLength < 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return FALSE;
    }
    auto* answer = static_cast<BYTE*>(output);
    std::memset(answer, 0, outputLength);
    PutU32(answer, 0, kCaptureAnswerSize);
    // The size query of a capture: four bytes tell the caller kCaptureAnswerSize. TRUE with
    // processed still at 1 lets LogicCheckCapture stop without logging a failure.
    if (outputLength < kCaptureAnswerSize) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "buffer too small");
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
        return TRUE;
    }
    const auto* params = static_cast<const BYTE*>(input);
    const UINT8 purpose = params[4];
    const UINT16 owner = GetU16(params, 6);
    const UINT16 type = GetU16(params, 8);
    const UINT8 flags = params[28];
    LOG_PRINT(LOG_LEVEL_DEBUG, "purpose: %s", PurposeName(purpose));

    // The first failed test decides the code: a wrong purpose hides a wrong format, and a wrong
    // format hides wrong flags.
    UINT32 refusal = 0;
    if (purpose != 1 && purpose != 2 && purpose != 4 && purpose != 8 && purpose != 16 && purpose != 0x80) {
        LOG_PRINT(LOG_LEVEL_ERROR, "captureParams->Purpose == WINBIO_NO_PURPOSE_AVAILABLE");
        refusal = 0x8009800E;
    } else if (type != kFormatTypeAnsi381 || owner != kFormatOwnerAnsi381) {
        LOG_PRINT(LOG_LEVEL_ERROR, "captureParams->Format.Type != WINBIO_ANSI_381_FORMAT_TYPE");
        refusal = 0x8009800C;
    } else if (flags != kDataFlagRaw) {
        LOG_PRINT(LOG_LEVEL_ERROR, "captureParams->Flags != WINBIO_DATA_FLAG_RAW");
        refusal = 0x8009800D;
    }
    if (refusal != 0) {
        // A refusal completes with STATUS_SUCCESS and the full answer size; the caller finds the
        // reason in the result field at offset 4.
        PutU32(answer, 4, refusal);
        PutU32(answer, 8, kSensorStatusReady);
        PutU32(answer, 12, 0);
        PutU32(answer, 16, 0);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kCaptureAnswerSize);
        return FALSE;
    }
    *purposeOut = purpose;
    *processed = 0;
    return TRUE;
}

// Stores a checked capture as the one pending capture, cancelable, with its purpose. FALSE when it
// was completed instead: another capture is pending (0xC0000476) or it was cancelled.
static BOOL _LogicSetPendingRequest(LogicContext* context, WDFREQUEST request, UINT8 purpose)
{
    // Testing the slot, marking and storing happen under one lock. Two captures cannot both find
    // the slot empty, and a cancel that arrives right after the marking waits in
    // EvtCancelPendingRequest until the request has been stored.
    EnterCriticalSection(&context->lock);
    if (context->pendingRequest != nullptr) {
        LeaveCriticalSection(&context->lock);
        LOG_PRINT(LOG_LEVEL_ERROR, "pendingRequest not null");
        WdfRequestComplete(request, kStatusCaptureBusy);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "new request: 0x%x",
              static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(request)));
    // A request cancelled before it could be marked is completed here and never stored.
    if (WdfRequestMarkCancelableEx(request, EvtCancelPendingRequest) != STATUS_SUCCESS) {
        LeaveCriticalSection(&context->lock);
        LOG_PRINT(LOG_LEVEL_ERROR, "request already cancelled");
        WdfRequestComplete(request, STATUS_CANCELLED);
        return FALSE;
    }
    context->pendingRequest = request;
    // The purpose is the pending capture's: a refused second request never changes it.
    context->purpose = purpose;
    // Derived from purpose and written under the same lock, so the two always change together
    // here.
    context->isEnrol = purpose == kLogicPurposeEnroll ? 1 : 0;
    LeaveCriticalSection(&context->lock);
    return TRUE;
}

// TRUE only when the request is still open and ready for LogicAcceptCapture. FALSE covers a
// refusal as well as an answered size query, and in both the request is already completed.
BOOL LogicCheckCapture(LogicContext* context, WDFREQUEST request, UINT8* purpose)
{
    UINT32 processed = 1;
    if (!CheckCaptureDataRequest(context, request, &processed, purpose)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return processed == 0;
}

// FALSE does not tell whether the request was completed: it may have been turned away as a second
// capture, taken over by the POV module, or left pending because the device is not initialised.
// The caller must leave it alone in each of these cases.
BOOL LogicAcceptCapture(LogicContext* context, WDFREQUEST request, UINT8 purpose)
{
    if (!_LogicSetPendingRequest(context, request, purpose)) return FALSE;
    if (context->inited == 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "set pending request, but device is not inited");
        return FALSE;
    }
    // Takes back the flag that EvtCancelPendingRequest sets, so an earlier cancel does not carry
    // over into this capture.
    gPbShieldModule->PbShieldSetCancelFlag(0);
    if (gPovModule->SubmitPovImage(LogicSubmitPovCb, context)) {
        LOG_PRINT(LOG_LEVEL_INFO, "request processed");
        return FALSE;
    }
    return TRUE;
}

// Stores the request first and arms the chip afterwards, so a finger event that follows at once
// already finds a pending capture. The answer is not given here but by a later call of
// _LogicCompletePendingRequest.
void ReqOnCaptureData(WDFREQUEST request)
{
    LogicContext* context = CurrentLogic();
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    UINT8 purpose = 0;
    if (!LogicCheckCapture(context, request, &purpose)) return;
    if (!LogicAcceptCapture(context, request, purpose)) return;
    // The first capture after an activation drops the wait for a lift, so finger-down can be armed
    // straight away if the image base is valid.
    if (context->activated != 0) {
        context->activated = 0;
        context->waitingFdtUp = 0;
    }
    if (context->isScreenOff == 0) gPbShieldModule->Enable(1, 0, 1);
    // Only an identification forgets the previous submission. An enrolment keeps submitFrame as a
    // reference, so a frame of the same area as the last one is dropped as overlapping.
    if (gEnviroment.swipe != 0 && context->purpose == kLogicPurposeIdentify) _LogicSwipePrepare(context);

    // While frames are streaming no detection is armed: a later good frame of the stream serves
    // this request.
    const bool swiping = gEnviroment.swipe != 0 && context->swipeActive != 0;
    if (!swiping) {
        // Finger-up is armed while a lift is still awaited or when there is no valid base to judge
        // a touch against; finger-down only when neither holds.
        if (context->waitingFdtUp != 0 || context->isImageBaseValid == 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt up");
            if (!LogicArmFdtUp(context)) {
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
                // The request stays pending after the failure and can still be cancelled or
                // completed.
                return;
            }
        } else {
            LOG_PRINT(LOG_LEVEL_INFO, "Wait For Tls Handshake over!");
            // Waits three seconds at most. The result is not looked at, so finger-down is armed
            // after a timeout as well.
            if (initDoneEvent != nullptr) WaitForSingleObject(initDoneEvent, 3000);
            LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt down");
            if (!LogicArmFdtDown(context)) {
                LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
                return;
            }
        }
    }
    // pendingRequest is tested again because a cancel or a quick completion may have ended the
    // capture while the chip was being armed; idling then need not be held off.
    if (gEnviroment.modernStandby != 0 && context->isScreenOff == 0 && context->pendingRequest != nullptr) {
        LOG_PRINT(LOG_LEVEL_INFO, "the display is on and stop enter IdleS0");
        DEVICE_CONTEXT* device = LogicDeviceContext(context);
        if (device != nullptr) DeviceIdle_stop(device->deviceIdle);
    }
}

// Called by the framework for a marked request, which this routine must complete. One that no
// longer matches pendingRequest can come from a stop or from LogicCancelPendingRequest, which
// clear the slot even when they lose the race against the cancel.
void EvtCancelPendingRequest(WDFREQUEST request)
{
    if (request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LogicContext* context = CurrentLogic();
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_WARN, "gObjects has been set null!");
        // The framework still expects a completion when the device context is gone.
        WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    EnterCriticalSection(&context->lock);
    gPbShieldModule->PbShieldSetCancelFlag(1);
    bool captureEnded = true;
    if (request != context->pendingRequest) {
        // A stale cancel: its own request ends, a live capture stays pending.
        LOG_PRINT(LOG_LEVEL_WARN, "this request is not the current pending request (0x%x <=> 0x%x).",
                  static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(request)),
                  static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(context->pendingRequest)));
        WdfRequestComplete(request, STATUS_CANCELLED);
        if (context->pendingRequest != nullptr)
            captureEnded = false;
        else
            LOG_PRINT(LOG_LEVEL_ERROR, "no pending request");
    } else {
        WdfRequestComplete(request, STATUS_CANCELLED);
        context->pendingRequest = nullptr;
    }
    // The stream is stopped only when no capture is left to feed; a stale cancel must not cut off
    // the frames of a live one.
    if (captureEnded && gEnviroment.swipe != 0 && !_LogicSwipeStop(context))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LeaveCriticalSection(&context->lock);
}

// Ends the pending capture from the driver's side with the given status. With nothing pending it
// does nothing, so callers need no test of their own.
void LogicCancelPendingRequest(LogicContext* context, NTSTATUS status)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "inalid param");
        return;
    }
    EnterCriticalSection(&context->lock);
    WDFREQUEST request = context->pendingRequest;
    if (request != nullptr) {
        // When the cancel routine has already been chosen it completes the request, which reaches
        // it as a stale one because the slot is cleared below. Completing it here as well would
        // complete it twice.
        if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED)
            LOG_PRINT(LOG_LEVEL_DEBUG, "request already cancelled");
        else
            WdfRequestComplete(request, status);
        context->pendingRequest = nullptr;
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending request");
    }
    LeaveCriticalSection(&context->lock);
}

// TRUE means that the pending capture has been dealt with, not that it carried data:
// CompleteCaptureRequest may have found it cancelled or ended it with an error.
BOOL _LogicCompletePendingRequest(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    EnterCriticalSection(&context->lock);
    if (context->pendingRequest == nullptr) {
        LeaveCriticalSection(&context->lock);
        LOG_PRINT(LOG_LEVEL_WARN, "no pending request");
        return FALSE;
    }
    CompleteCaptureRequest(context);
    context->pendingRequest = nullptr;
    LeaveCriticalSection(&context->lock);
    return TRUE;
}

// Expects the lock to be held and pendingRequest to be set. It leaves the slot as it is on each
// path; the caller clears it.
void CompleteCaptureRequest(LogicContext* context)
{
    WDFREQUEST request = context->pendingRequest;
    // Once this succeeds the cancel routine can no longer run, so the output buffer stays valid
    // until the completion below.
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "request already cancelled");
        return;
    }
    void* output = nullptr;
    size_t length = 0;
    const NTSTATUS status = GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    if (!NT_SUCCESS(status) || output == nullptr || length < kCaptureAnswerSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, NT_SUCCESS(status) ? STATUS_BUFFER_TOO_SMALL : status);
        return;
    }
    auto* answer = static_cast<BYTE*>(output);
    PutU32(answer, 0, kCaptureAnswerSize);
    PutU32(answer, 4, 0);
    PutU32(answer, 8, kSensorStatusAccept);
    PutU32(answer, 12, 0);
    PutU32(answer, 16, kCaptureBirSize);
    BYTE* bir = answer + kCaptureBirOffset;
    // Has to precede the payload: it clears kCaptureBirSize bytes from bir, and the conversion
    // relies on zeroes where it writes nothing.
    FillCaptureBir(context->property, bir);
    auto* payload = reinterpret_cast<CapturePayload*>(bir + kBirImageOffset);
    if (context->property->logicType == LOGIC_TYPE_QUENBY)
        ConvertFormatEx(context, payload);
    else
        ConvertFormat(context, payload);
    // Cleared only after the conversion has read it for the payload flags, so a base update is
    // reported with one capture and not with the next.
    context->isBaseUpdated = 0;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kCaptureAnswerSize);
}

// The first words are pairs of size and offset: 48 bytes at 32 end at 80, where the block of
// 110344 bytes begins. That block is a 40-byte header from 80 to 119 and a record of 110304 bytes
// from 120 on, and 40 + 110304 = 110344. A change to one length or offset therefore needs matching
// changes to the others.
void FillCaptureBir(const Property* property, BYTE* bir)
{
    std::memset(bir, 0, kCaptureBirSize);
    PutU32(bir, 0, 48);
    PutU32(bir, 4, 32);
    PutU32(bir, 8, 110344);
    PutU32(bir, 12, 80);
    PutU32(bir, 16, 0);
    PutU32(bir, 20, 136); // kept as the callers know it, though it lies inside the standard block
    // Header.
    PutU16(bir, 32, 0x7C0);
    PutU8(bir, 34, 0x11);
    PutU8(bir, 35, 0x11);
    PutU8(bir, 36, kDataFlagRaw);
    PutU32(bir, 40, 8);
    PutU8(bir, 44, 0xFF);
    PutU8(bir, 45, 0x9F);
    PutU8(bir, 46, 0xFE);
    PutU16(bir, 72, kFormatOwnerAnsi381);
    PutU16(bir, 74, kFormatTypeAnsi381);
    // ANSI-381 header.
    PutU64(bir, 80, 56);
    PutU32(bir, 88, 0x46495200);
    PutU32(bir, 92, 0x30313000);
    PutU16(bir, 96, kFormatOwnerAnsi381);
    PutU16(bir, 98, kFormatTypeAnsi381);
    PutU16(bir, 100, static_cast<UINT16>(property->typeIndex));
    PutU16(bir, 102, 0);
    PutU16(bir, 104, property->width);
    PutU16(bir, 106, property->height);
    PutU16(bir, 108, property->width);
    PutU16(bir, 110, property->height);
    PutU8(bir, 112, 1);
    PutU8(bir, 113, 1);
    PutU8(bir, 114, 8);
    PutU8(bir, 115, 0);
    // ANSI-381 record.
    PutU32(bir, 120, 110304);
    PutU16(bir, 124, property->width);
    PutU16(bir, 126, property->height);
    PutU8(bir, 128, 0);
    PutU8(bir, 129, 1);
    PutU8(bir, 130, 1);
    PutU8(bir, 131, 254);
    PutU8(bir, 132, 0);
}

namespace {

// Encrypts one image into the payload for the caller: 0, kImageEncryptRefused, or another
// failure (kSgxCallFailed when the call itself failed).
UINT32 EncryptImage(const BYTE* image, UINT32 imageLength, BYTE* target, UINT32 targetLength)
{
    // Both twins take the same arguments. The enclave call returns its own status and hands the
    // result back through a pointer, while the direct call returns the result itself.
    return SGX_SELECT_TWIN(
        "ImageUnsealEncrypt", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* result) {
            return EcallImageUnsealEncrypt(id, result, image, imageLength, target, targetLength);
        },
        [&] { return ImageUnsealEncrypt(image, imageLength, target, targetLength); });
}

// Writes the processed image as a bitmap with 8 bits per pixel, so its data length is width *
// height. The milliseconds in the name keep images of the same second apart.
void DumpPreprocImage(LogicContext* context)
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    WCHAR path[512] = {};
    swprintf_s(path, u"%s\\image_%2d-%2d-%2d.%d_q-%d_c-%d.bmp", GetDynamicConfig(0)->PreprocImagePath,
               now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, context->outImage.quality,
               context->outImage.coverage);
    const Property* property = context->property;
    SaveAsBitmap(path, property->width, property->height, 8, context->outImage.data,
                 static_cast<UINT32>(property->width) * property->height);
}

} // namespace

// Fills the payload from the current state of the context, for a completed capture as well as for
// ReqOnGetData. The descriptive fields come first, so they are present even when the function ends
// early. For a frame, bit 0x02 of flags then tells whether the images can be used.
void ConvertFormat(LogicContext* context, CapturePayload* payload)
{
    if (context == nullptr || payload == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "inalid param");
        return;
    }
    // A swipe status is submitted without a frame, so neither the dump nor the image part applies
    // to it.
    const bool swipeStatus = gEnviroment.swipe != 0 && context->submittedStatus != 0;
    if (GetDynamicConfig(0)->DumpPreprocImage != 0 && !swipeStatus && context->outImage.data != nullptr)
        DumpPreprocImage(context);

    const AlgImageData& out = context->outImage;
    // An encrypted image is longer than its plain form by gAesEncryptIncreaseLen; the lengths in
    // the payload are those of the encrypted form.
    const UINT32 outLength = out.length + gAesEncryptIncreaseLen;
    const UINT32 rawLength = context->rawImage.length + gAesEncryptIncreaseLen;
    std::memcpy(payload->tag, "sgmi", 4);
    // Copies the fields from cols onwards in one block, so the layout of AlgImageData from there
    // on is part of the payload format: a member moved or inserted there changes what the caller
    // reads.
    std::memcpy(payload->imageRecord, reinterpret_cast<const BYTE*>(&out) + offsetof(AlgImageData, cols),
                sizeof(payload->imageRecord));
    payload->quality = out.quality;
    payload->coverage = out.coverage;
    payload->one = 1;
    payload->sensorType = out.sensor_type;
    payload->outImageLength = outLength;
    payload->rawImageLength = rawLength;
    // 0x02 and 0x08 are set from the start, and 0x02 is withdrawn below when an image is not
    // written. With an updated base and successful preprocessing, but no liveness, the value is
    // 0x02 + 0x08 + 0x01 + 0x40 = 0x4B.
    UINT8 flags = 0x02 | 0x08;
    if (context->isBaseUpdated != 0) flags |= 0x01;
    if ((context->livenessInfo.enable & 1) != 0) flags |= 0x10;
    if (context->preprocessOk != 0) flags |= 0x40;
    payload->flags = flags;
    // With the broken check switched off the verdict is 1, the same as when the module allows
    // enrolment.
    payload->brokenVerdict = gEnviroment.brokenCheck != 0 ? (gBrokenCheckModule->IsEnrollEnabled() ? 1 : 0)
                                                          : static_cast<UINT8>(1);
    payload->touchValue = context->touchValue;
    if (swipeStatus) {
        payload->swipeStatus = context->submittedStatus;
        return;
    }
    // An image that is not written (it does not fit its area, or its encryption failed) makes
    // the images invalid; only the enclave's refusal of the processed image also ends the record,
    // the mask and the liveness record are kept otherwise.
    if (context->preprocessOk != 0) {
        // The room is tested against the encrypted length before the call, because the encryption
        // is told outLength and not the size of outImage.
        const UINT32 result = outLength > sizeof(payload->outImage) || out.data == nullptr
                                  ? kSgxCallFailed
                                  : EncryptImage(out.data, out.length, payload->outImage, outLength);
        if (result != 0) {
            payload->flags &= static_cast<UINT8>(~0x02);
            if (result == kImageEncryptRefused) return;
        }
    }
    std::memcpy(payload->mask, context->defectMask.bytes, sizeof(payload->mask));
    std::memcpy(payload->liveness, &context->livenessInfo, sizeof(payload->liveness));
    bool rawWritten = false;
    // The raw image and the base lie back to back, each rawLength long: with a rawLength of 1000
    // the base starts at byte 1000 and 2000 bytes must fit. The 64-bit factor keeps the doubling
    // from wrapping.
    if (2ull * rawLength <= sizeof(payload->rawImages) && context->rawImage.data != nullptr &&
        context->imageBase != nullptr) {
        // Both are tried, whatever the first gives.
        const UINT32 raw =
            EncryptImage(context->rawImage.data, context->rawImage.length, payload->rawImages, rawLength);
        // The base is encrypted with the raw image's length, so it must hold at least as many
        // bytes.
        const UINT32 base = EncryptImage(context->imageBase, context->rawImage.length,
                                         payload->rawImages + rawLength, rawLength);
        // One flag bit covers both, so a raw image whose base failed is not offered as valid.
        rawWritten = raw == 0 && base == 0;
    }
    if (!rawWritten) payload->flags &= static_cast<UINT8>(~0x02);
}

// Builds the payload from the MCU's result word, without images. For an algResult of 0x00004B32
// the quality is 0x32 = 50 and the coverage 0x4B = 75, and the algResult field carries the whole
// word.
void ConvertFormatEx(LogicContext* context, CapturePayload* payload)
{
    if (context == nullptr || payload == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "inalid param");
        return;
    }
    std::memcpy(payload->tag, "gmin", 4);
    payload->quality = static_cast<UINT8>(context->algResult);
    payload->coverage = static_cast<UINT8>(context->algResult >> 8);
    payload->flags = 0x02 | 0x08 | 0x40;
    payload->brokenVerdict = 1;
    payload->touchValue = context->touchValue;
    payload->algResult = context->algResult;
}
