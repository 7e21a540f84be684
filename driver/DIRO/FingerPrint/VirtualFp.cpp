// The virtual chip model: its command set over the MCU, descriptor and constant tables.
#include "driver/DIRO/FingerPrint/VirtualFp.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/IoHub.h"
#include "driver/DIRO/IoStub.h"
#include "platform/endian.h"

// Fixed places in the body of the commit-template record.
#define VIRTUAL_FP_COMMIT_HEAD_OFFSET 8u    // bytes 8 and 9, then 32 and 32 bytes: sent as they stand
#define VIRTUAL_FP_COMMIT_HEAD_SIZE 66u     // 2 + 32 + 32
#define VIRTUAL_FP_COMMIT_LENGTH_OFFSET 74u // u16 data length
#define VIRTUAL_FP_COMMIT_DATA_OFFSET 76u

static const Property kVirtualFpProperty = {5, 1, 3, "NXFP****", 0xFFFF, 108, 88, 0, 0, 0, 64, 0};

// Sends one command whose payload the caller allocated; with `awaitReply` the reply goes into the
// caller's buffer (the received count is not passed back). Frees the payload.
static BOOL _VirtualFpSend(FpContext* context, UINT16 cmd, BYTE* payload, UINT32 length, bool awaitReply,
                           void* reply, UINT32 replyCapacity)
{
    IoHub* hub = GetIoHub(context);
    const UINT32 ackTimeout = GetAckTimeout(context);
    BOOL ok;
    if (awaitReply) {
        // A short or missing reply leaves no stale bytes behind for the caller.
        if (reply != nullptr && replyCapacity != 0) std::memset(reply, 0, replyCapacity);
        UINT32 capacity = replyCapacity;
        ok = IoHubMcuSendCmd(hub, cmd, payload, length, reply, reply != nullptr ? &capacity : nullptr,
                             ackTimeout, GetDataInTimeout(context));
    } else {
        ok = IoHubMcuSendCmd(hub, cmd, payload, length, nullptr, nullptr, ackTimeout, 0);
    }
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    gfree(payload);
    return ok;
}

// The commands whose payload is a few constant bytes.
static BOOL _VirtualFpSendBytes(FpContext* context, UINT16 cmd, const BYTE* bytes, UINT32 length,
                                bool awaitReply, void* reply, UINT32 replyCapacity)
{
    auto* payload = static_cast<BYTE*>(galloc(length));
    if (payload == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Malloc failed");
        return FALSE;
    }
    std::memcpy(payload, bytes, length);
    return _VirtualFpSend(context, cmd, payload, length, awaitReply, reply, replyCapacity);
}

static const BYTE kVirtualFpZero[] = {0x00};

static BOOL _IdentifyFeatureSet(FpContext* context, const BYTE*, UINT32, void* reply, UINT32 replyCapacity)
{
    return _VirtualFpSendBytes(context, VIRTUAL_FP_MCU_IDENTIFY, kVirtualFpZero, sizeof(kVirtualFpZero), true,
                               reply, replyCapacity);
}

static BOOL _EnrollStart(FpContext* context, const BYTE*, UINT32, void* reply, UINT32 replyCapacity)
{
    return _VirtualFpSendBytes(context, VIRTUAL_FP_MCU_ENROLL_START, kVirtualFpZero, sizeof(kVirtualFpZero),
                               true, reply, replyCapacity);
}

static BOOL _Enroll(FpContext* context, const BYTE*, UINT32, void*, UINT32)
{
    static const BYTE kEnroll[] = {0x80, 0x64, 0x64};
    return _VirtualFpSendBytes(context, VIRTUAL_FP_MCU_ENROLL, kEnroll, sizeof(kEnroll), false, nullptr, 0);
}

static BOOL _CheckForDuplicate(FpContext* context, const BYTE*, UINT32, void* reply, UINT32 replyCapacity)
{
    return _VirtualFpSendBytes(context, VIRTUAL_FP_MCU_CHECK_DUPLICATE, kVirtualFpZero,
                               sizeof(kVirtualFpZero), true, reply, replyCapacity);
}

// `recordSize` is the record's own size field, already checked against the caller's buffer.
static BOOL _CommitTemplate(FpContext* context, const BYTE* record, UINT32 recordSize, void* reply,
                            UINT32 replyCapacity)
{
    const UINT32 dataLength = platform::LoadLe16(record + VIRTUAL_FP_COMMIT_LENGTH_OFFSET);
    // The data must lie inside the record, and the whole payload travels with a 16-bit length.
    const UINT32 length = VIRTUAL_FP_COMMIT_HEAD_SIZE + dataLength;
    if (dataLength > recordSize - VIRTUAL_FP_COMMIT_DATA_OFFSET || length > 0xFFFF) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    auto* payload = static_cast<BYTE*>(galloc(length));
    if (payload == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Malloc failed");
        return FALSE;
    }
    std::memcpy(payload, record + VIRTUAL_FP_COMMIT_HEAD_OFFSET, VIRTUAL_FP_COMMIT_HEAD_SIZE);
    std::memcpy(payload + VIRTUAL_FP_COMMIT_HEAD_SIZE, record + VIRTUAL_FP_COMMIT_DATA_OFFSET, dataLength);
    return _VirtualFpSend(context, VIRTUAL_FP_MCU_COMMIT_TEMPLATE, payload, length, true, reply,
                          replyCapacity);
}

struct VirtualFpCommand {
    UINT32 id;
    BOOL (*run)(FpContext* context, const BYTE* record, UINT32 recordSize, void* reply, UINT32 replyCapacity);
};

static const VirtualFpCommand kVirtualFpCommands[] = {
    {VIRTUAL_FP_CMD_IDENTIFY, _IdentifyFeatureSet},
    {VIRTUAL_FP_CMD_ENROLL_START, _EnrollStart},
    {VIRTUAL_FP_CMD_ENROLL, _Enroll},
    {VIRTUAL_FP_CMD_CHECK_DUPLICATE, _CheckForDuplicate},
    {VIRTUAL_FP_CMD_COMMIT_TEMPLATE, _CommitTemplate},
};

BOOL VirtualFpExecCmd(FpContext* context, const void* record, UINT32 size, void* reply, UINT32 replyCapacity)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not started");
        return FALSE;
    }
    const auto* bytes = static_cast<const BYTE*>(record);
    // The size field is read only from a buffer that holds it.
    const UINT32 recordSize = bytes != nullptr && size >= 8 ? platform::LoadLe32(bytes + 4) : 0;
    if (recordSize > size || recordSize < VIRTUAL_FP_CMD_RECORD_MIN) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 id = platform::LoadLe32(bytes);
    LOG_PRINT(LOG_LEVEL_DEBUG, "invoke cmd: %d, cmd size: %d", id, recordSize);
    for (const VirtualFpCommand& command : kVirtualFpCommands)
        if (command.id == id) return command.run(context, bytes, recordSize, reply, replyCapacity);
    LOG_PRINT(LOG_LEVEL_ERROR, "unknown cmd: %d", id);
    return FALSE;
}

BOOL VirtualFpSwitchToFdtUp(FpContext* context, const BYTE*, UINT32)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Acknowledged only: the MCU reports the finger leaving as a finger-detect event.
    return _VirtualFpSendBytes(context, VIRTUAL_FP_MCU_FDT_UP, kVirtualFpZero, sizeof(kVirtualFpZero), false,
                               nullptr, 0);
}

static const FpInterf kVirtualFpInterf = {
    InterruptIsrStub,         // 0 InterruptIsr
    VirtualFpExecCmd,         // 1 FpExecCmd
    FpReadRegStub,            // 2 FpReadReg
    FpWriteRegStub,           // 3 FpWriteReg
    FpResetFingerPrintStub,   // 4 FpResetFingerPrint
    GetChipIdStub,            // 5 GetChipId
    FpGetChipConfigStub,      // 6 FpGetChipConfig
    FpDownloadChipConfigStub, // 7 FpDownloadChipConfig
    FpGetOtpStub,             // 8 FpGetOtp
    FpCheckOtpStub,           // 9 FpCheckOtp
    FpGetFdtInitParamStub,    // 10 FpGetFdtInitParam
    FpGetOtpDetailsStub,      // 11 FpGetOtpDetails
    FpGetImageStub,           // 12 FpGetImage
    FpGetImageSampleSizeStub, // 13 FpGetImageSampleSize
    FpConvertImageSampleStub, // 14 FpConvertImageSample
    FpGetFdtManualBaseStub,   // 15 FpGetFdtManualBase
    FpGetNavBaseStub,         // 16 FpGetNavBase
    FpGetFdtDeltaStub,        // 17 FpGetFdtDelta
    FpCalcFdtUpBaseStub,      // 18 FpCalcFdtUpBase
    FpCalcFdtDownBaseStub,    // 19 FpCalcFdtDownBase
    FpSwitchToFdtDownStub,    // 20 FpSwitchToFdtDown
    VirtualFpSwitchToFdtUp,   // 21 FpSwitchToFdtUp
    FpSwitchToFFModeStub,     // 22 FpSwitchToFFMode
    FpSwitchToIdleModeStub,   // 23 FpSwitchToIdleMode
    FpSwitchToSleepModeStub,  // 24 FpSwitchToSleepMode
    FpGetRegDacStub,          // 25 FpGetRegDac
    FpSetRegDacStub,          // 26 FpSetRegDac
    FpGetDacByPurposeStub,    // 27 FpGetDacByPurpose
    FpGetImageForMP,          // 28 FpGetImageForMP
};

const FingerPrint gVirtualFp = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kVirtualFpProperty,  &kVirtualFpInterf,  &DefaultParser,      &DefaultIo.io,
};
