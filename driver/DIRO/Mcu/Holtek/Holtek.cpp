// The Holtek MCU back end.
#include "driver/DIRO/Mcu/Holtek/Holtek.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/text.h"

// Sends commands to the MCU as fixed-size reports, joins the reports coming back into messages,
// and publishes both through the tables at the end. SendCmd splits a payload over a first report
// and continuation reports that repeat the command with a flag bit. RecvPackage passes each
// incoming report to _RecvPackage, which keeps the unfinished message in the context's curDataIn
// between calls; a complete and checked message is detached and handed to McuSchedulePackage.
// Reports carry no sequence number, so those of one message must arrive in order and without
// another message in between.
#define HOLTEK_REPORT_PAUSE_MS 1u
// The largest payload gives n = 0xFFFF; one byte more would make n 0x10000, which is stored as 0.
#define HOLTEK_MAX_PAYLOAD 0xFFFEu // n = payload length + 1 is a u16

// ---------------------------------------------------------------------------------------------
// Sending

// One report on the bus: on USB one 64-byte block of the bulk-out write, on SPI one SPB write.
static BOOL _WriteReport(McuContext* context, WDFIOTARGET ioTarget, const BYTE* report)
{
    // The full size goes out however short the message is, so the caller's buffer must hold that
    // many initialised bytes.
    return McuWriteRaw(context, ioTarget, report, HOLTEK_REPORT_SIZE);
}

// TRUE only when every report was written. The first failure ends the command without a retry,
// even if earlier reports have already gone out.
static BOOL SendCmd(PVOID transportContext, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload,
                    UINT32 length, UINT32 checksum)
{
    auto* context = static_cast<McuContext*>(transportContext);
    if (context == nullptr || ioTarget == nullptr || payload == nullptr || length > HOLTEK_MAX_PAYLOAD) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Bit 0 is cleared because it marks a continuation report; a command with that bit set would
    // be read as the middle of a message.
    const BYTE command = static_cast<BYTE>(cmd & 0xFE);
    const UINT32 n = length + 1;
    // The sum starts from the command and both bytes of n, so it covers the head as well as the
    // payload. For command 0x20 and 299 payload bytes, n is 0x012C and the start value is 0x20 +
    // 0x2C + 0x01 = 0x4D. Without a checksum a fixed mark takes the same place, so n stays payload
    // length plus one.
    const BYTE sum = checksum ? McuCheckSum(static_cast<UINT8>(command + (n & 0xFF) + (n >> 8)), payload,
                                            length, MCU_CHECKSUM_BASE)
                              : MCU_NO_CHECKSUM;

    BYTE report[HOLTEK_REPORT_SIZE] = {};
    report[0] = command;
    platform::StoreLe16(report + 1, static_cast<UINT16>(n));
    const UINT32 first = length < HOLTEK_FIRST_ROOM ? length : HOLTEK_FIRST_ROOM;
    std::memcpy(report + HOLTEK_FIRST_HEAD, payload, first);
    // Strictly less, because the checksum needs a byte in the same report. A payload of exactly
    // HOLTEK_FIRST_ROOM bytes fills the first report, and its checksum travels alone in a
    // continuation.
    const bool whole = length < HOLTEK_FIRST_ROOM;
    if (whole) report[HOLTEK_FIRST_HEAD + length] = sum;
    BOOL result = _WriteReport(context, ioTarget, report);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    if (!result || whole) {
        // The report holds a copy of payload bytes, so it is wiped on this exit as well as on the
        // last one.
        SecureZeroMemory(report, sizeof(report));
        return result;
    }

    UINT32 sent = first;
    // Only full continuations are sent here. The loop leaves fewer than HOLTEK_CONT_ROOM bytes,
    // possibly none, so the checksum is sure to fit into the last report.
    while (result && length - sent >= HOLTEK_CONT_ROOM) {
        std::memset(report, 0, sizeof(report));
        report[0] = command | HOLTEK_CONTINUATION;
        std::memcpy(report + 1, payload + sent, HOLTEK_CONT_ROOM);
        result = _WriteReport(context, ioTarget, report);
        // Counted only after a successful write, so the error line below tells how much of the
        // payload went out.
        if (result) sent += HOLTEK_CONT_ROOM;
        Sleep(HOLTEK_REPORT_PAUSE_MS);
    }
    if (result) {
        const UINT32 rest = length - sent;
        // Cleared again so that the bytes behind the checksum are zero and not the remains of the
        // previous report.
        std::memset(report, 0, sizeof(report));
        report[0] = command | HOLTEK_CONTINUATION;
        std::memcpy(report + 1, payload + sent, rest);
        report[1 + rest] = sum;
        result = _WriteReport(context, ioTarget, report);
        if (result) sent += rest;
    }
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, "bytes to send: %d, bytes send: %d", length, sent);
    SecureZeroMemory(report, sizeof(report));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Receive path

// TRUE when a complete message passes its checksum (every class, images included) or ends in the
// no-checksum mark.
static bool _MessageChecks(const DataIn* dataIn)
{
    // Reading the last byte relies on total being at least 1, which _RecvPackage has made sure of.
    if (dataIn->buffer[dataIn->total - 1] == MCU_NO_CHECKSUM) return true;
    const UINT8 start =
        static_cast<UINT8>(dataIn->cmd + (dataIn->total & 0xFF) + ((dataIn->total >> 8) & 0xFF));
    // The start value is built as in SendCmd, with total in the place of n. Here the sum runs over
    // the checksum byte too, so an intact message comes out as 0.
    return McuCheckSum(start, dataIn->buffer, dataIn->total, MCU_CHECKSUM_BASE) == 0;
}

// One report into the message being received (*current, created when missing).
static BOOL _RecvPackage(DataIn** current, const BYTE* report, UINT32 length)
{
    if (current == nullptr || report == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // A report needs at least one byte behind its command. This refusal and the one above leave an
    // unfinished message as it is, while the failures further down clear it.
    if (length < 2) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad package, bufferSize(%d) < 2", length);
        return FALSE;
    }
    if (*current == nullptr) {
        *current = DataInCreate();
        if (*current == nullptr) return FALSE;
    }
    // The object stays in *current after a failure, only cleared, and is used again for the next
    // message.
    DataIn* dataIn = *current;
    const BYTE command = report[0] & 0xFE;
    BOOL written = FALSE;
    if (report[0] & HOLTEK_CONTINUATION) {
        // A continuation belongs to the message its command names: one of another message (or of
        // none) would join bytes that are not its own.
        if (dataIn->cmd == 0 || dataIn->cmd != command) {
            LOG_PRINT(LOG_LEVEL_ERROR, "sub package of cmd 0x%x does not continue cmd 0x%x", command,
                      dataIn->cmd);
            DataInClear(dataIn);
            return FALSE;
        }
        written = DataInWrite(dataIn, report + 1, length - 1);
        LOG_PRINT(LOG_LEVEL_DEBUG, "recv a sub package");
    } else {
        // Command, two length bytes and at least one data byte; this also keeps the subtraction
        // for the available bytes from wrapping.
        if (length < HOLTEK_FIRST_HEAD + 1) {
            LOG_PRINT(LOG_LEVEL_ERROR, "bad package, bufferSize(%d) < 4", length);
            DataInClear(dataIn);
            return FALSE;
        }
        const UINT32 total = platform::LoadLe16(report + 1);
        // n counts the checksum byte: a message is never empty.
        if (total == 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "bad package, cmd: 0x%x, len: 0", command);
            DataInClear(dataIn);
            return FALSE;
        }
        // An unfinished message is not asked about: a first report starts its own message in the
        // same object.
        DataInInit(dataIn, command, total, nullptr, 0);
        const UINT32 available = length - HOLTEK_FIRST_HEAD;
        // Bytes behind the message are padding and must not be counted. With n = 5 in a 64-byte
        // report, 61 bytes are available and 5 are taken; with n = 300 all 61 are taken and the
        // rest is awaited.
        written = DataInWrite(dataIn, report + HOLTEK_FIRST_HEAD, total < available ? total : available);
    }
    if (!written) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        DataInClear(dataIn);
        return FALSE;
    }
    // The checksum can be tested only now, because it is the last byte of the message. TRUE is
    // also returned for an unfinished message, so the caller has to compare the counts itself.
    if (dataIn->bytesRecved >= dataIn->total) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "recv completed, cmd: 0x%x, len: %d", dataIn->cmd, dataIn->total);
        if (!_MessageChecks(dataIn)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "check sum failed");
            DataInClear(dataIn);
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_TRACE, "checksum ok");
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "total: %d, recved: %d", dataIn->total, dataIn->bytesRecved);
    }
    return TRUE;
}

static BOOL RecvPackage(McuContext* context, const BYTE* bytes, UINT32 length)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // An empty read is no error and leaves the message being received untouched.
    if (bytes == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "empty package");
        return TRUE;
    }
    if (!_RecvPackage(&context->curDataIn, bytes, length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    DataIn* dataIn = context->curDataIn;
    // The test for a nonzero total keeps a message without a size, where 0 >= 0 holds, from
    // passing as complete.
    if (dataIn->total != 0 && dataIn->bytesRecved >= dataIn->total) {
        // Detached before it is handed over, so the context no longer refers to a message that is
        // being processed, and the next report creates a new one.
        context->curDataIn = nullptr;
        McuSchedulePackage(context, dataIn);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Operations

static BOOL SelfCheck(McuContext* context, UINT32* reenum)
{
    (void)reenum;
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "firmware version: %s", text);
    McuFirmwareVersion version;
    if (!ExtractFirmwareVersion(text, &version)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The platform is the only part of the version that is tested; chip and number may be anything
    // that can be split.
    if (_stricmp(version.platform, HOLTEK_PLATFORM) != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "platform not match, %s <=> %s", version.platform, HOLTEK_PLATFORM);
        return FALSE;
    }
    return TRUE;
}

// No secure channel on this MCU.
static BOOL GetCapacites(McuContext* context, McuCapacities* capacities)
{
    if (context == nullptr || capacities == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Both are zero in keeping with the TLS entries of the tables below, which are stubs.
    capacities->tlsSupported = 0;
    capacities->tlsEstablished = 0;
    return TRUE;
}

// The driver carries no firmware for this MCU.
static BOOL UpdateFirmware(McuContext* context, UINT32* reenum)
{
    if (context == nullptr || reenum == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // TRUE with nothing written, so having no image does not count as a failed update. *reenum
    // keeps the value the caller gave it.
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Descriptor and tables

static McuContext* CreateContext(McuCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    // This back end adds no fields of its own, so the common context's size is enough.
    McuContext* context = _McuCreateContext(sizeof(McuContext), param);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

// The entries are matched by position, so their order must follow McuIo. Commands go through
// SendCmd; raw transfers and TLS writes end in stubs.
const McuIo HoltekMcuIo = {
    IoReadRawStub,
    IoWriteRawStub,
    SendCmd,
    IoWriteTlsStub,
};

// Also matched by position: a parser put in the wrong place would still compile if the signatures
// agree. The last two entries are null, not stubs.
const McuParser HoltekMcuParser = {
    McuParseFdt,        McuParseMsg,        McuParseRegRw,  McuParseChipConfig,
    McuParseUpdateFw,   McuParseOther,      McuParseNotice, McuParseTlsConnStub,
    McuParseProduction, McuParseTlsPovStub, nullptr,        nullptr,
};

// RecvPackage, SelfCheck, GetCapacites and UpdateFirmware are this back end's own; the other
// functions are shared ones or stubs, and the last entry is null.
const McuInterf HoltekMcuInterf = {
    RecvPackage,        InterruptIsrStub,     SelfCheck,        GetCapacites,         McuSendNop,
    McuResetMcu,        McuResetFingerPrint,  McuResetFpAndMcu, McuGetChipId,         McuGetFirmwareVersion,
    McuGetPovImage,     McuGetEcGpioStatus,   McuEraseApp,      McuUpdateIapStub,     McuUpdateAppStub,
    UpdateFirmware,     McuProcessPsk,        McuStartTlsStub,  McuStopTlsStub,       McuGetTlsStatusStub,
    McuSetDrvStateStub, McuSetPovCfgStub,     McuSetEcCtrlStub, McuSwitchToSleepMode, McuWakeUp,
    McuSetSsoStub,      McuPovImageCheckStub, nullptr,
};

// A context made by CreateContext is released by the common McuFreeContext, which fits because it
// is a plain McuContext.
const McuDescriptor HoltekMcuDescriptor = {
    CreateContext, McuFreeContext, McuSetEventCallbacks, McuSetFp,
    McuGetIoHub,   &HoltekMcuIo,   &HoltekMcuParser,     &HoltekMcuInterf,
};
