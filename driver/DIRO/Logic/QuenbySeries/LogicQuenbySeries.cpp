/*
 * Lets a companion MCU do the capturing and matching: a capture request is checked, stored as
 * pending and turned into an identify or enrol command, and QuenbyEvtAlgorithm later completes it
 * when the MCU reports a result. While waitingFdtUp is set, a new capture arms finger-up detection
 * instead of sending its command. The fields pendingRequest, purpose, waitingFdtUp and activated
 * of the LogicContext link the control requests with the chip events.
 */
#include "driver/DIRO/Logic/QuenbySeries/LogicQuenbySeries.h"

#include <array>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/FingerPrint/VirtualFp.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "platform/endian.h"

namespace {

constexpr UINT32 kUnsupportedPurpose = 0x8009800E; // the answer's WinBioHresult
constexpr UINT32 kSensorStatusReady = 3;
constexpr UINT32 kFpCmdReplyStatusOffset = 8; // non-zero: the command failed
constexpr UINT32 kAlgResultOffset = 16;       // of the MCU's result message

BOOL ArmFdtUp(LogicContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "switch to fdt up");
    const BOOL armed = LogicArmFdtUp(context);
    if (!armed) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return armed;
}

// The MCU serves only identification and enrolment. Any other capture is answered at once with
// the unsupported-purpose result, rather than left waiting for a result that never comes. The
// check has zeroed the answer and set its size.
void RefuseCapturePurpose(WDFREQUEST request, UINT8 purpose)
{
    void* output = nullptr;
    size_t length = 0;
    GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    LOG_PRINT(LOG_LEVEL_ERROR, "purpose not served: %s", PurposeName(purpose));
    auto* answer = static_cast<BYTE*>(output);
    // The result goes to offset 4 and the sensor status to offset 8. The request itself succeeds,
    // since the refusal travels inside the answer.
    platform::StoreLe32(answer + 4, kUnsupportedPurpose);
    platform::StoreLe32(answer + 8, kSensorStatusReady);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kCaptureAnswerSize);
}

// The capture request of this series.
void OnCaptureData(LogicContext* context, WDFREQUEST request)
{
    UINT8 purpose = 0;
    // FALSE means that the request has already been completed, so it must not be touched again.
    if (!LogicCheckCapture(context, request, &purpose)) return;
    // Refused before LogicAcceptCapture, so an unserved purpose never occupies the pending slot.
    if (purpose != kLogicPurposeIdentify && purpose != kLogicPurposeEnroll) {
        RefuseCapturePurpose(request, purpose);
        return;
    }
    // After FALSE the request is completed, handed on or held as pending; none of these leaves
    // work for this function.
    if (!LogicAcceptCapture(context, request, purpose)) return;
    if (context->isScreenOff != 0) {
        gPbShieldModule->Disable(0, 0, 1);
        // Clearing activated here skips the block below, so with the screen off a waitingFdtUp set
        // by an activation stays in force and finger-up is armed first.
        context->activated = 0;
        if (GetDynamicConfig(0)->EnableRemoteWakeup == 0 &&
            !context->fpInterf->FpSwitchToSleepMode(context->chipContext))
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        gPbShieldModule->Enable(0, 0, 1);
    }
    // The first capture after an activation with the screen on does not wait for a lift: both
    // flags that ReqOnActivate sets are dropped, and the command goes out at once.
    if (context->activated != 0) {
        context->activated = 0;
        context->waitingFdtUp = 0;
    }
    if (context->waitingFdtUp != 0) {
        ArmFdtUp(context);
        return;
    }
    if (purpose == kLogicPurposeIdentify) {
        LOG_PRINT(LOG_LEVEL_INFO, "Identify .....");
        LogicForwardCommand(context, VIRTUAL_FP_CMD_IDENTIFY);
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "Enroll .....");
        LogicForwardCommand(context, VIRTUAL_FP_CMD_ENROLL);
    }
}

// An enrolment that is still pending gets its command again when the finger lifts; an
// identification gets none here.
BOOL HandleFdtUp(LogicContext* context, FdtEvent* event)
{
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (context->pendingRequest == nullptr)
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending request, skip");
    else if (context->purpose == kLogicPurposeEnroll)
        LogicForwardCommand(context, VIRTUAL_FP_CMD_ENROLL);
    context->waitingFdtUp = 1;
    return TRUE;
}

// Finger-down, reverse and chip reset need nothing here: the MCU captures by itself.
BOOL HandleFdtNothing(LogicContext*, FdtEvent*)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// The first matching flag ends the handling, so the order counts: an event with both down and up
// set is treated as down only.
BOOL HandleFdt(LogicContext* context, FdtEvent* event)
{
    if (context == nullptr || event == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 flags = event->flags;
    if ((flags & FDT_FLAG_DOWN) != 0) return HandleFdtNothing(context, event);
    if ((flags & FDT_FLAG_UP) != 0) return HandleFdtUp(context, event);
    if ((flags & FDT_FLAG_BASE) != 0) return TRUE;
    if ((flags & FDT_FLAG_REVERSE) != 0) return HandleFdtNothing(context, event);
    if ((flags & FDT_FLAG_CHIP_RESET) != 0) return HandleFdtNothing(context, event);
    return TRUE;
}

} // namespace

LogicContext* QuenbyCreateContext(LogicCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    LogicContext* context = _LogicCreateContext(sizeof(LogicContext), param);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

void QuenbyFreeContext(LogicContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // A capture still waiting is answered now rather than left to a context that is gone.
    if (context->pendingRequest != nullptr) LogicCancelPendingRequest(context, STATUS_CANCELLED);
    LogicFreeContext(context);
}

BOOL QuenbyStart(LogicContext* context, UINT32* startReason)
{
    if (context == nullptr || startReason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    ResetEvent(context->stopEvent);
    // The MCU holds the sensor: there is no OTP to read and nothing to check.
    if (context->inited == 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "check sensor...");
        context->inited = 1;
    }
    context->started = 1;
    // Set last, so a waiter that wakes finds inited and started already set.
    SetEvent(context->startEvent);
    return TRUE;
}

BOOL QuenbyStop(LogicContext* context, UINT32* sleepReason)
{
    if (context == nullptr || sleepReason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    SetEvent(context->stopEvent);
    ResetEvent(context->startEvent);
    // inited stays set, so a later start skips the first-start branch of QuenbyStart.
    context->started = 0;
    if (context->inited == 0) LOG_PRINT(LOG_LEVEL_WARN, "device not inited");
    return TRUE;
}

BOOL QuenbySubmitPendingRequest(LogicContext* context, SubmitImage*)
{
    return _LogicCompletePendingRequest(context);
}

void QuenbyEvtIoCtl(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode)
{
    if (context == nullptr || request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // These two are taken out here because the common dispatch would arm the sensor for a capture
    // and would refuse the chip command.
    if (ioControlCode == kIoctlCaptureData)
        OnCaptureData(context, request);
    else if (ioControlCode == kIoctlInvokeFpCmd)
        ReqOnInvokeFpCmd(request);
    else
        LogicEvtIoCtl(context, request, ioControlCode);
}

void LogicForwardCommand(LogicContext* context, UINT32 commandId)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The record carries the command id at offset 0 and its own total length at offset 4; the rest
    // stays zero.
    std::array<BYTE, VIRTUAL_FP_CMD_RECORD_MIN> record{};
    platform::StoreLe32(record.data(), commandId);
    platform::StoreLe32(record.data() + 4, VIRTUAL_FP_CMD_RECORD_MIN);
    std::array<BYTE, kFpCmdReplySize> reply{};
    // A failure of the send itself leaves the reply zero; the MCU's own result is what counts.
    context->fpInterf->FpExecCmd(context->chipContext, record.data(), VIRTUAL_FP_CMD_RECORD_MIN, reply.data(),
                                 kFpCmdReplySize);
    if (platform::LoadLe32(reply.data() + kFpCmdReplyStatusOffset) != 0)
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

void QuenbyEvtFdt(LogicContext* context, FdtEvent* event)
{
    HandleFdt(context, event);
}

void QuenbyEvtAlgorithm(LogicContext* context, McuAlgResult* result)
{
    if (context == nullptr || result == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // Tested again under the lock by the completion.
    if (context->pendingRequest == nullptr) return;
    // The result word occupies bytes 16 to 19, so a message needs at least 20 bytes. It is stored
    // before the completion, which copies algResult into the answer.
    if (result->result != nullptr && result->length >= kAlgResultOffset + 4 &&
        context->purpose == kLogicPurposeEnroll)
        context->algResult = platform::LoadLe32(result->result + kAlgResultOffset);
    SubmitImage image = {};
    QuenbySubmitPendingRequest(context, &image);
    // The finger may still rest on the sensor after a result; with the flag set the next capture
    // arms finger-up before it sends a command.
    context->waitingFdtUp = 1;
    ArmFdtUp(context);
}
