// The Quenby MCU back end: context and tables, frames, sending, receiving and reassembly, the
// firmware update from a file, and the dispatch of received messages with its three parsers.
#include "driver/DIRO/Mcu/Quenby/Quenby.h"

#include <cstring>

#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/GetSysinfo.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/McuCrc32.h"
#include "driver/DIRO/Usb.h"
#include "platform/endian.h"
#include "platform/memory.h"

// IoSend writes through this pointer without testing it, so it must hold a function with
// UsbPipeWrite's signature. Storing another one here redirects the writes that the link adapter
// makes through IoSend.
NTSTATUS (*gQuenbyPipeWrite)(WDFIOTARGET, PVOID, UINT32, UINT32*, UINT32) = UsbPipeWrite;

// The link layer lies below the MCU layer and takes its frame CRC from here.
namespace {
// The lambda runs during static initialisation of the module, and the constant exists only to make
// that happen. The order against static objects of other source files is not fixed, so their
// constructors must not count on the CRC functions being installed yet.
[[maybe_unused]] const bool kLinkCrcInstalled = [] {
    // The functions are assigned by position, so their order has to follow the fields of
    // gLinkCrcOps.
    gLinkCrcOps = {McuCrc32Init, McuCrc32Update, McuCrc32Final, McuCrc32Be, McuCrc32FinalBe};
    return true;
}();
} // namespace

// The cast is valid only because the McuContext is the first member of QuenbyMcuContext: both then
// share one address, and the McuContext pointers passed through the tables can be turned back into
// the larger type. A member placed in front of it would shift every access made through this cast.
static QuenbyMcuContext* _Quenby(PVOID context)
{
    return static_cast<QuenbyMcuContext*>(context);
}

// The high byte comes first on the wire, unlike the little-endian length field: bytes 0xA2 0x01
// give command 0xA201.
static UINT16 _FrameCmd(const QuenbyFrameHeader& header)
{
    return static_cast<UINT16>(header.cmdHigh << 8 | header.cmdLow);
}

// The high byte is the command's class. It picks the row in kQuenbyRows and tells firmware
// commands apart; the low byte plays no part in either choice.
static UINT8 _High(UINT16 cmd)
{
    return static_cast<UINT8>(cmd >> 8);
}

// ---------------------------------------------------------------------------------------------
// Frames

void MakeFrameHeader(BYTE* header, UINT32 payloadLength, UINT16 cmd, UINT8 index)
{
    if (header == nullptr) return;
    std::memset(header, 0, QUENBY_FRAME_HEADER);
    header[0] = _High(cmd);
    header[1] = static_cast<BYTE>(cmd & 0xFF);
    header[2] = index;
    header[3] = 0;
    // The field counts the payload and the 4 CRC bytes behind it but not the header, so a payload
    // of 10 bytes stores 14. ParseFrameHeader and _CheckCRC depend on the same 4.
    platform::StoreLe32(header + 4, payloadLength + 4);
}

BOOL ParseFrameHeader(const BYTE* frame, QuenbyFrameHeader* header)
{
    if (frame == nullptr || header == nullptr) return FALSE;
    // No length is passed in, so the caller must make sure that 8 bytes can be read. __RecvPackage
    // does so by running _CheckCRC first.
    const UINT32 field = platform::LoadLe32(frame + 4);
    // A field below 4 has no room for the CRC, and the subtraction below would wrap to a payload
    // of nearly 4 GiB.
    if (field < 4) return FALSE;
    header->cmdHigh = frame[0];
    header->cmdLow = frame[1];
    header->index = frame[2];
    header->reserved = frame[3];
    header->payloadLength = field - 4;
    return TRUE;
}

// Appends the McuCrc32 of the header and payload in front of it.
static void _StoreFrameCrc(BYTE* frame, UINT32 payloadLength)
{
    UINT32 crc = 0;
    McuCrc32(frame, QUENBY_FRAME_HEADER + payloadLength, &crc);
    platform::StoreLe32(frame + QUENBY_FRAME_HEADER + payloadLength, crc);
}

// Builds one frame into `frame` (payload + 12 bytes).
static void _BuildFrame(BYTE* frame, UINT16 cmd, UINT8 index, const BYTE* payload, UINT32 payloadLength)
{
    MakeFrameHeader(frame, payloadLength, cmd, index);
    // An empty payload may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (payloadLength != 0) std::memcpy(frame + QUENBY_FRAME_HEADER, payload, payloadLength);
    // The CRC comes last because it covers the header and the payload, which both have to be in
    // place.
    _StoreFrameCrc(frame, payloadLength);
}

#define _FrameDump(data, length) LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "APP package", (data), (length), 0)

// Splits a payload into frames that lie end to end in one buffer, which the caller frees with
// gfree. Once the parameters are accepted, a failure leaves *frames null and *length 0, so the
// caller can free *frames without asking which step failed.
BOOL MakeFrame(BYTE** frames, UINT32* length, UINT16 cmd, const BYTE* payload, UINT32 payloadLength)
{
    if (frames == nullptr || length == nullptr || (payload == nullptr && payloadLength != 0)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The previous result is freed here, so *frames must be null or a buffer from an earlier call,
    // and the payload must not lie inside that buffer. _SendFirmware uses this to pass the same
    // variable through all its steps.
    gfree(*frames);
    *frames = nullptr;
    *length = 0;
    // Rounds up without the overflow that adding before the division could cause. With P for
    // QUENBY_FRAME_PAYLOAD, P bytes give (P - 1) / P + 1 = 1 frame and P + 1 bytes give 2. An
    // empty payload still needs one frame to carry its command.
    const UINT32 count = payloadLength == 0 ? 1 : (payloadLength - 1) / QUENBY_FRAME_PAYLOAD + 1;
    // The limit also protects the index byte. The last but one frame gets QUENBY_INDEX_MORE +
    // count - 2, and a value that wrapped to 0 in 8 bits would mark a middle frame as the end of
    // the message.
    if (count > QUENBY_FRAME_MAX_COUNT) {
        LOG_PRINT(LOG_LEVEL_ERROR, "payload too long: %d", payloadLength);
        return FALSE;
    }
    const UINT32 total = payloadLength + count * QUENBY_FRAME_OVERHEAD;
    auto* buffer = static_cast<BYTE*>(galloc0(total));
    if (buffer == nullptr) return FALSE;
    BYTE* out = buffer;
    for (UINT32 k = 0; k < count; ++k) {
        const UINT32 offset = k * QUENBY_FRAME_PAYLOAD;
        const UINT32 rest = payloadLength - offset;
        const UINT32 piece = rest < QUENBY_FRAME_PAYLOAD ? rest : QUENBY_FRAME_PAYLOAD;
        // Index 0 marks the last frame. Three frames get QUENBY_INDEX_MORE, QUENBY_INDEX_MORE + 1
        // and 0, and a single frame gets 0 at once.
        const UINT8 index = k + 1 == count ? 0 : static_cast<UINT8>(QUENBY_INDEX_MORE + k);
        _BuildFrame(out, cmd, index, piece != 0 ? payload + offset : nullptr, piece);
        // At most 4 payload bytes reach the log, and the CRC is left out: a piece of 2 bytes dumps
        // 10 bytes, a piece of 4 or more dumps 12.
        _FrameDump(out, piece < 4 ? QUENBY_FRAME_HEADER + piece : QUENBY_FRAME_OVERHEAD);
        out += piece + QUENBY_FRAME_OVERHEAD;
    }
    *frames = buffer;
    *length = total;
    return TRUE;
}

// Makes exactly one frame with index 0, whatever the payload's length. Unlike MakeFrame it does
// not free what *frame held before, and it leaves both outputs untouched on failure. The caller
// frees the frame with gfree.
BOOL APPPackpackage(BYTE** frame, UINT32* length, UINT16 cmd, const BYTE* payload, UINT32 payloadLength)
{
    // The upper bound keeps the sum below from wrapping: a payload of 0xFFFFFFF4 bytes plus 12
    // would give a total of 0 and a buffer far too small for the copy.
    if (frame == nullptr || length == nullptr || (payload == nullptr && payloadLength != 0) ||
        payloadLength > 0xFFFFFFFFu - QUENBY_FRAME_OVERHEAD) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 total = payloadLength + QUENBY_FRAME_OVERHEAD;
    auto* buffer = static_cast<BYTE*>(galloc0(total));
    if (buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    _BuildFrame(buffer, cmd, 0, payload, payloadLength);
    _FrameDump(buffer, total < 64 ? total : 64);
    *frame = buffer;
    *length = total;
    return TRUE;
}

// TRUE when the frame's size and CRC are right; the CRC covers all but its last 4 bytes.
static BOOL _CheckCRC(const BYTE* frame, UINT32 length)
{
    if (frame == nullptr) return FALSE;
    // With fewer than 8 bytes the length field is not read, and the 0 put in its place is refused
    // by the next test.
    const UINT32 field = length >= QUENBY_FRAME_HEADER ? platform::LoadLe32(frame + 4) : 0;
    // The test against the smallest frame stands first, so that length - QUENBY_FRAME_HEADER
    // cannot wrap. In a frame of 20 bytes the field may be at most 12, which is 8 payload bytes
    // and the CRC; 13 is refused.
    if (length < QUENBY_FRAME_OVERHEAD || field < 4 || length - QUENBY_FRAME_HEADER < field) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Receive Package size invalid: %d", length);
        return FALSE;
    }
    UINT32 computed = 0;
    McuCrc32(frame, length - 4, &computed);
    const UINT32 received = platform::LoadLe32(frame + length - 4);
    if (computed != received) {
        LOG_PRINT(LOG_LEVEL_ERROR, "CRC check failed :H.%x: R.%x\n", computed, received);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Sending

static BOOL SendCmd(PVOID context, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload, UINT32 length,
                    UINT32 checksum)
{
    (void)ioTarget;
    (void)checksum;
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    LinkAdapterContext* adapter = _Quenby(context)->link.adapter;
    // Firmware commands carry frames made by MakeFrame already. The link send's own outcome is
    // not waited on: a frame that did not arrive shows as a missing acknowledgement at the hub,
    // and one whose link acknowledgement alone was lost still gets its answer.
    if (_High(cmd) == QUENBY_CMD_FIRMWARE) {
        tcp_adapter_send(adapter, payload, length, QUENBY_TIMEOUT_MS);
        return TRUE;
    }
    BYTE* frame = nullptr;
    UINT32 frameLength = 0;
    // Other commands arrive as a bare payload and get their frame here. When this fails no frame
    // was allocated, so there is nothing to free.
    if (!APPPackpackage(&frame, &frameLength, cmd, payload, length)) return FALSE;
    // A longer frame would reach the MCU cut into several link messages.
    if (frameLength >= LINK_PIECE_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "package too long for one link message: %d", frameLength);
        gfree(frame);
        return FALSE;
    }
    // The frame is freed as soon as this call returns, so the adapter must not hold on to the
    // pointer.
    tcp_adapter_send(adapter, frame, frameLength, QUENBY_TIMEOUT_MS);
    gfree(frame);
    return TRUE;
}

// Refuses every record without touching the bus.
static BOOL WriteTls(PVOID context, WDFIOTARGET ioTarget, const BYTE* record, UINT32 length)
{
    (void)context;
    (void)ioTarget;
    (void)record;
    (void)length;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return FALSE;
}

// The link adapter's way out to the bus: CreateContext hands this function to LinkAdapterCreate,
// and the frames that SendCmd gives to the adapter leave through it.
NTSTATUS IoSend(PVOID context, const BYTE* bytes, UINT32 length, UINT32* written, UINT32 timeoutMs)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return STATUS_UNSUCCESSFUL;
    }
    // On any other bus nothing is sent and *written keeps the value the caller gave it, so it must
    // not be read as a byte count in that case.
    if (!gEnviroment.usbBus) return STATUS_SUCCESS;
    // The const is removed only to fit the PVOID parameter of the pipe write.
    return gQuenbyPipeWrite(IoHubGetIoTarget(GetIoHub(context)), const_cast<BYTE*>(bytes), length, written,
                            timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Dispatch and parsers

// The command an answer names (bytes 1 and 2, high byte first), or the message's own command.
static UINT16 _AnsweredCmd(const McuMessage* message)
{
    // Byte 0 is the status code, so the data 00 A2 01 names command 0xA201. __McuParsePackage
    // calls this for each message but uses the result only for rows of the Msg slot; in other
    // messages these bytes are ordinary data.
    if (message->count >= 3) return static_cast<UINT16>(message->data[1] << 8 | message->data[2]);
    return message->cmd;
}

// The reply record shared by two of the parsers: the status word at offset 8, a result word at 12
// and up to 4 data bytes from 16. It starts zeroed, and status 0 means success, so a parser writes
// the status only to report a failure.
static BYTE* _NewRecord()
{
    return static_cast<BYTE*>(galloc0(QUENBY_REPLY_SIZE));
}

// Turns an acknowledgement into a reply record for the command it names. A code other than 0 still
// returns TRUE: the refusal travels in the record's status word, while FALSE means that no record
// could be made. __McuParsePackage frees the reply.
static BOOL _McuParseACK(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    auto* info = static_cast<McuMsgInfo*>(result);
    *info = McuMsgInfo{};
    BYTE* reply = _NewRecord();
    if (reply == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    info->reply = reply;
    info->replyLength = QUENBY_REPLY_SIZE;
    info->ackCmd = _AnsweredCmd(message);
    // A shorter message has no code to read. Its record keeps status 0 and therefore counts as a
    // success of the message's own command.
    if (message->count >= 3) {
        const BYTE code = message->data[0];
        platform::StoreLe32(reply + 8, code != 0 ? QUENBY_STATUS_FAILED : 0);
        LOG_PRINT(LOG_LEVEL_DEBUG, "CMD:%x Receive ACK :%x", info->ackCmd, code);
        if (code != 0) LOG_PRINT(LOG_LEVEL_ERROR, "CMD%x Receive ACK failed :%x", info->ackCmd, code);
    }
    return TRUE;
}

static BOOL _McuParseFdt(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result) || message->data == nullptr || message->count == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* event = static_cast<FdtEvent*>(result);
    *event = FdtEvent{};
    // Any other value leaves the event without a flag but still returns TRUE, so EvtFdt is called
    // with an empty event.
    switch (message->data[0]) {
    case 0:
        event->flags = FDT_FLAG_UP;
        LOG_PRINT(LOG_LEVEL_INFO, "receive fdt:up");
        break;
    case 1:
        event->flags = FDT_FLAG_DOWN;
        LOG_PRINT(LOG_LEVEL_INFO, "receive fdt:down");
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "FDT return error with : %x", message->data[0]);
        break;
    }
    return TRUE;
}

// Builds the record of an algorithm result. The record takes the buffer before the status is
// examined, so __McuParsePackage wipes and frees it even when this returns FALSE.
static BOOL _MCUParseAlgResult(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result) || message->data == nullptr || message->count == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* record = static_cast<McuAlgResult*>(result);
    BYTE* buffer = _NewRecord();
    if (buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    *record = {message->cmd, buffer, QUENBY_REPLY_SIZE};
    const BYTE status = message->data[0];
    // Codes from 0x80 up are failures. After the FALSE below the record goes to nobody: for class
    // 0xA2 the dispatcher fails the waiting command, for 0xA0 and 0xA4 it raises no event.
    if (status >= 0x80) {
        platform::StoreLe32(buffer + 8, QUENBY_STATUS_FAILED);
        LOG_PRINT(LOG_LEVEL_ERROR, "CMD:%x OperationResult failed with : %x", message->cmd, status);
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    switch (_High(message->cmd)) {
    case 0xA0:
        // Up to 4 bytes behind the status are copied. A message of 3 bytes fills only buffer[16]
        // and buffer[17], and the rest stays 0.
        for (UINT32 i = 0; i < 4 && i + 1 < message->count; ++i)
            buffer[16 + i] = message->data[i + 1];
        break;
    case 0xA2:
    case 0xA4:
        // Every success code other than 0 is reduced to 1, so a status of 5 is stored as 1.
        platform::StoreLe32(buffer + 12, status != 0 ? 1 : 0);
        break;
    default:
        break;
    }
    return TRUE;
}

// What follows a successful parse.
enum class QuenbyFollowUp {
    Reply,         // the answer's record to the command it answers
    ReplyUnlessFw, // the same, except for an answer to a firmware command
    Result,        // the result record to the waiting command
    Algorithm,     // EvtAlgorithm
    Fdt,           // EvtFdt
    None,
};

// The slot decides three things that have to agree: which parser runs, which member of
// QuenbyRecord it fills, and which pointers are freed afterwards.
enum class QuenbySlot { Msg, AlgResult, Fdt };

struct QuenbyRow {
    UINT8 high;
    QuenbySlot slot;
    bool ackFirst; // the acknowledgement of the answered command is signalled before parsing
    QuenbyFollowUp followUp;
};

// Only the command's high byte is looked up, so 0xA201 uses the row of 0xA2. Classes 0xA1 and 0xA3
// are parsed, which logs their failures, but nobody is told the result.
static constexpr QuenbyRow kQuenbyRows[] = {
    {0x80, QuenbySlot::Msg, false, QuenbyFollowUp::Reply},
    {0x90, QuenbySlot::Msg, true, QuenbyFollowUp::ReplyUnlessFw},
    {0xAA, QuenbySlot::Msg, true, QuenbyFollowUp::ReplyUnlessFw},
    {0xA0, QuenbySlot::AlgResult, false, QuenbyFollowUp::Algorithm},
    {0xA1, QuenbySlot::AlgResult, false, QuenbyFollowUp::None},
    {0xA2, QuenbySlot::AlgResult, false, QuenbyFollowUp::Result},
    {0xA3, QuenbySlot::AlgResult, false, QuenbyFollowUp::None},
    {0xA4, QuenbySlot::AlgResult, false, QuenbyFollowUp::Algorithm},
    {0xB0, QuenbySlot::Fdt, false, QuenbyFollowUp::Fdt},
};

// Only the member that belongs to the row's slot may be read after parsing. The parsers receive it
// as an untyped pointer, so the compiler cannot notice a mismatch.
union QuenbyRecord {
    McuMsgInfo info;
    McuAlgResult alg;
    FdtEvent fdt;
};

// Hands a record to the command waiting for `cmd` (nothing happens when none waits for it).
static void _QuenbyDeliver(IoHub* hub, UINT16 cmd, const BYTE* data, UINT32 length)
{
    // The hub returns the waiting command through this pointer. It is given back with
    // CmdOutRelease, and only after the data has been processed, because that call still uses it.
    CmdOut* waiting = nullptr;
    IoHubNotifyDataIn(hub, cmd, &waiting);
    if (waiting == nullptr) return;
    IoHubNotifyDataProcessed(hub, waiting, cmd, data, length);
    CmdOutRelease(waiting);
}

// Ends the command waiting for `cmd` with a failure at once, rather than with its time-out.
static void _QuenbyFail(IoHub* hub, UINT16 cmd)
{
    CmdOut* waiting = nullptr;
    IoHubNotifyDataIn2(hub, cmd, CMD_OUT_STATUS_MISMATCH, &waiting);
    if (waiting != nullptr) CmdOutRelease(waiting);
}

// Runs on a pool thread for one complete message: finds the row of its class, signals the
// acknowledgement where the row asks for it, parses into a local record, passes the result on and
// frees what the parser allocated. The DataIn stays the caller's.
static void __McuParsePackage(McuContext* context, DataIn* dataIn)
{
    if (context == nullptr || dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    if (dataIn->total == 0 || dataIn->bytesRecved < dataIn->total) {
        LOG_PRINT(LOG_LEVEL_ERROR, "DataIn invalid");
        return;
    }
    // The message points straight into the DataIn's buffer, which _QuenbyParseWork frees after
    // this function returns. A parser or callback must copy whatever it wants to keep.
    McuMessage message = {dataIn->cmd, dataIn->buffer, dataIn->total};
    const UINT8 high = _High(message.cmd);
    const QuenbyRow* row = nullptr;
    for (const QuenbyRow& entry : kQuenbyRows) {
        if (entry.high == high) {
            row = &entry;
            break;
        }
    }
    // A message of an unknown class wakes no command, not even one that may be waiting for it.
    if (row == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "unknow cmd: 0x%x", high);
        return;
    }
    IoHub* hub = GetIoHub(context);
    const UINT16 answered = _AnsweredCmd(&message);
    // An acknowledgement names its command and wakes that command only.
    if (row->ackFirst) IoHubNotifyAckOf(hub, answered);

    const McuParser* parsers = context->descriptor != nullptr ? context->descriptor->mcuParser : nullptr;
    McuParseFn parse = nullptr;
    const char* nullLine = nullptr;
    switch (row->slot) {
    case QuenbySlot::Msg:
        parse = parsers != nullptr ? parsers->ParseMsg : nullptr;
        nullLine = "ParseMsg func is NULL";
        break;
    case QuenbySlot::AlgResult:
        parse = parsers != nullptr ? parsers->ParseAlgResult : nullptr;
        nullLine = "ParseEnroll func is NULL";
        break;
    case QuenbySlot::Fdt:
        parse = parsers != nullptr ? parsers->ParseFdt : nullptr;
        nullLine = "ParseFdt callback func is NULL";
        break;
    }
    if (parse == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s", nullLine);
        return;
    }

    QuenbyRecord record;
    // A parser can fail before it has written anything. The zeroed record then gives the release
    // at the end null pointers instead of stray ones.
    std::memset(&record, 0, sizeof(record));
    const bool parsed = parse(context, &message, &record) != FALSE;
    McuEvents events{};
    PVOID eventContext = nullptr;
    // Working on a copy makes the null test and the call below see the same pointer, even if the
    // callbacks are replaced in between.
    McuGetEventCallbacks(context, &events, &eventContext);
    auto* logic = static_cast<LogicContext*>(eventContext);
    // The acknowledgement of a firmware command only wakes its sender. Delivering its record as
    // well would end the wait in _SendFirmwareCmd before the MCU's real answer has come.
    const bool firmware = _High(answered) == QUENBY_CMD_FIRMWARE;
    if (!parsed) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // A command that waits for this answer learns of the failure now.
        if (row->followUp == QuenbyFollowUp::Reply ||
            (row->followUp == QuenbyFollowUp::ReplyUnlessFw && !firmware))
            _QuenbyFail(hub, answered);
        else if (row->followUp == QuenbyFollowUp::Result)
            _QuenbyFail(hub, message.cmd);
    } else {
        switch (row->followUp) {
        case QuenbyFollowUp::ReplyUnlessFw:
            if (firmware) break;
            [[fallthrough]];
        case QuenbyFollowUp::Reply:
            _QuenbyDeliver(hub, record.info.ackCmd, record.info.reply, record.info.replyLength);
            break;
        case QuenbyFollowUp::Result:
            _QuenbyDeliver(hub, record.alg.cmd, record.alg.result, record.alg.length);
            break;
        case QuenbyFollowUp::Algorithm:
            // The callback runs right here, and its record is wiped and freed below, so it must
            // copy what it needs later.
            if (events.EvtAlgorithm != nullptr) events.EvtAlgorithm(logic, &record.alg);
            break;
        case QuenbyFollowUp::Fdt:
            if (events.EvtFdt != nullptr)
                events.EvtFdt(logic, &record.fdt);
            else
                LOG_PRINT(LOG_LEVEL_WARN, "EvtFdt callback func is NULL");
            break;
        case QuenbyFollowUp::None:
            break;
        }
    }
    // Reached after success and failure alike, since a parser may return FALSE with its buffer
    // already in the record.
    switch (row->slot) {
    case QuenbySlot::Msg:
        gfree(record.info.reply);
        break;
    case QuenbySlot::AlgResult:
        // SecureZeroMemory is a wipe that the compiler may not remove, as it could a memset just
        // before a free. It writes through the pointer, hence the null test.
        if (record.alg.result != nullptr) SecureZeroMemory(record.alg.result, record.alg.length);
        gfree(record.alg.result);
        break;
    case QuenbySlot::Fdt:
        // _McuParseFdt leaves both pointers null; the two calls matter for a ParseFdt that
        // allocates them.
        gfree(record.fdt.rawBase);
        gfree(record.fdt.base);
        break;
    }
}

static DWORD _QuenbyParseWork(LPVOID argument)
{
    auto* work = static_cast<McuParseWork*>(argument);
    if (work == nullptr) return 0;
    __McuParsePackage(work->context, work->dataIn);
    DataInFree(work->dataIn);
    gfree(work);
    return 0;
}

// Frees a work item and its message without parsing. _QuenbyParseWork frees the same two blocks,
// so only one of the two routines may run for any item.
static void _QuenbyParseRelease(PVOID argument)
{
    auto* work = static_cast<McuParseWork*>(argument);
    if (work == nullptr) return;
    DataInFree(work->dataIn);
    gfree(work);
}

// ---------------------------------------------------------------------------------------------
// Receiving

static void _DropReassembly(QuenbyMcuContext* context)
{
    // Pointer and length are reset together: __RecvPackage appends at reassemblyLength and relies
    // on it being 0 whenever there is no buffer.
    gfree(context->reassembly);
    context->reassembly = nullptr;
    context->reassemblyLength = 0;
}

// Takes one frame into the reassembly; TRUE with the message's command when it was the last
// frame of a message (the payload is then the reassembly buffer).
static BOOL __RecvPackage(QuenbyMcuContext* context, const BYTE* bytes, UINT32 length, UINT16* cmd)
{
    LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "Receive package", bytes, length < QUENBY_FRAME_OVERHEAD ? length : 12,
                    0);
    QuenbyFrameHeader header{};
    // The CRC check comes first because it also proves that the header can be read and that the
    // payload lies inside the received bytes. One bad frame throws away the frames gathered before
    // it, since a message with a gap must not be passed on as complete.
    if (!_CheckCRC(bytes, length) || !ParseFrameHeader(bytes, &header)) {
        _DropReassembly(context);
        return FALSE;
    }
    const UINT32 payload = header.payloadLength;
    // A message is bounded as a reply is: beyond it the sender has lost count.
    if (payload > DATA_IN_MAX_TOTAL - context->reassemblyLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "package too large, drop, len: %d", context->reassemblyLength + payload);
        _DropReassembly(context);
        return FALSE;
    }
    const UINT32 grown = context->reassemblyLength + payload;
    // At least 1 byte is requested, so that null can only mean failure. The old pointer stays in
    // the context until the new one is known to be good; after a failure _DropReassembly frees the
    // old block.
    auto* buffer = static_cast<BYTE*>(grealloc(context->reassembly, grown != 0 ? grown : 1));
    if (buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        _DropReassembly(context);
        return FALSE;
    }
    context->reassembly = buffer;
    if (payload != 0) std::memcpy(buffer + context->reassemblyLength, bytes + QUENBY_FRAME_HEADER, payload);
    context->reassemblyLength = grown;
    *cmd = _FrameCmd(header);
    // Only index 0 ends a message; the other values are not compared with the frame before. The
    // command handed out is that of the final frame.
    return header.index == 0;
}

static BOOL _RecvPackage(QuenbyMcuContext* context, const BYTE* bytes, UINT32 length)
{
    if (context == nullptr || bytes == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    McuContext* mcu = &context->mcu;
    // A message is normally written in one go and taken out at once by EvtPackageReceive, so bytes
    // found here belong to one that was never completed. It is dropped together with the new
    // frame, and the next frame finds no message in its way.
    if (mcu->curDataIn != nullptr && mcu->curDataIn->bytesRecved != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "sub-package is not supported");
        DataInFree(mcu->curDataIn);
        mcu->curDataIn = nullptr;
        return FALSE;
    }
    UINT16 cmd = 0;
    // This covers a middle frame as well as one that was dropped. Both return TRUE, and curDataIn
    // is left as it was, so EvtPackageReceive finds nothing to schedule.
    if (!__RecvPackage(context, bytes, length, &cmd)) return TRUE;
    if (mcu->curDataIn == nullptr)
        mcu->curDataIn = DataInCreate();
    else
        DataInClear(mcu->curDataIn);
    // Without memory for the DataIn the message is lost, but the reassembly is still emptied
    // below, so the next message starts clean.
    if (mcu->curDataIn != nullptr) {
        DataInInit(mcu->curDataIn, cmd, context->reassemblyLength, nullptr, 0);
        DataInWrite(mcu->curDataIn, context->reassembly, context->reassemblyLength);
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "recv completed, cmd: 0x%x, len: %d", cmd, context->reassemblyLength);
    // The buffer may go only after DataInWrite has taken its bytes.
    _DropReassembly(context);
    return TRUE;
}

// The link adapter's delivery callback, called on its threads with one link message that holds one
// frame. It collects frames until a message is complete and then moves that message to the pool,
// so parsing and callbacks do not hold up the receiving.
BOOL EvtPackageReceive(PVOID owner, const BYTE* message, UINT32 length)
{
    QuenbyMcuContext* context = _Quenby(owner);
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (message == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "empty package");
        return TRUE;
    }
    if (!_RecvPackage(context, message, length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    McuContext* mcu = &context->mcu;
    DataIn* dataIn = mcu->curDataIn;
    // A message without payload has a total of 0 and is not dispatched. Its DataIn stays in the
    // context and is cleared and reused for the next message.
    if (dataIn == nullptr || dataIn->total == 0 || dataIn->bytesRecved < dataIn->total) return TRUE;
    // Detaching the message first gives it a single owner and lets the next one start while a pool
    // thread still works on this one.
    mcu->curDataIn = nullptr;
    auto* work = static_cast<McuParseWork*>(galloc0(sizeof(McuParseWork)));
    if (work == nullptr || mcu->pool == nullptr) {
        gfree(work);
        DataInFree(dataIn);
        return TRUE;
    }
    work->context = mcu;
    work->dataIn = dataIn;
    // From here on the work item belongs to the pool. A pool thread may already have freed it and
    // the message when the call returns, so neither may be touched again.
    ThreadPoolScheduleEx(mcu->pool, _QuenbyParseWork, work, _QuenbyParseRelease);
    return TRUE;
}

static BOOL RecvPackage(McuContext* context, const BYTE* bytes, UINT32 length)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (bytes == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "empty package");
        return TRUE;
    }
    // Bytes from the bus are not frames yet. The adapter takes its link protocol off and calls
    // EvtPackageReceive with each message it recovers.
    tcp_adapter_fill_data(_Quenby(context)->link.adapter, bytes, length);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Firmware update

struct QuenbyImageRecord {
    // Size and CRC of the last image sent are kept on disk as two little-endian words, 8 bytes in
    // all.
    UINT32 size;
    UINT32 crc;
};

static QuenbyImageRecord _ImageRecordOf(const BYTE* image, UINT32 size)
{
    QuenbyImageRecord record = {size, 0};
    McuCrc32(image, size, &record.crc);
    return record;
}

// Compares the image with the record file and does not ask the MCU. Deleting that file therefore
// makes the next update send the image again.
static bool _ImageAlreadySent(const QuenbyImageRecord& image)
{
    WCHAR path[MAX_PATH];
    GetUserFilePath(path, QUENBY_FIRMWARE_RECORD);
    UINT32 size = 0;
    BYTE bytes[8] = {};
    // A record that is missing, unreadable or not exactly 8 bytes long counts as not sent: at
    // worst an image is sent twice, but none is skipped by mistake.
    if (!FileExistsW(path) || !_GetFileSizeW(path, &size, nullptr) || size != sizeof(bytes) ||
        !ReadFromFileW(path, bytes, sizeof(bytes)))
        return false;
    return platform::LoadLe32(bytes) == image.size && platform::LoadLe32(bytes + 4) == image.crc;
}

static void _RecordImageSent(const QuenbyImageRecord& image)
{
    WCHAR path[MAX_PATH];
    GetUserFilePath(path, QUENBY_FIRMWARE_RECORD);
    BYTE bytes[8];
    platform::StoreLe32(bytes, image.size);
    platform::StoreLe32(bytes + 4, image.crc);
    // A failure here is only logged, because the MCU already has the image. The consequence is
    // that the same image is sent again at the next update.
    if (!CreateMultiDirectoryW(path) || !SaveToFileW2(path, bytes, sizeof(bytes)))
        LOG_PRINT(LOG_LEVEL_ERROR, "save firmware record failed");
}

// The firmware file, whole; NULL (with the reason logged) when it is missing, empty or cannot be
// read in full.
static BYTE* _ReadFirmwareFile(UINT32* size)
{
    WCHAR path[MAX_PATH];
    GetUserFilePath(path, QUENBY_FIRMWARE_FILE);
    UINT32 high = 0;
    if (!FileExistsW(path) || !_GetFileSizeW(path, size, &high)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "firmware file not found");
        return nullptr;
    }
    // A high word other than 0 means a file of 4 GiB or more, whose low word alone would give a
    // wrong, smaller size.
    if (*size == 0 || high != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "firmware file size invalid: %d", *size);
        return nullptr;
    }
    auto* image = static_cast<BYTE*>(galloc(*size));
    if (image == nullptr) return nullptr;
    if (!ReadFromFileW(path, image, *size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "read firmware file failed");
        gfree(image);
        return nullptr;
    }
    return image;
}

// One firmware command through the hub; with `answer` the command waits for the MCU's answer
// record too, whose status word must be 0.
static BOOL _SendFirmwareCmd(McuContext* context, UINT16 cmd, const BYTE* frame, UINT32 length,
                             UINT32 ackTimeout, bool answer)
{
    BYTE reply[QUENBY_REPLY_SIZE] = {};
    UINT32 replyLength = sizeof(reply);
    // Without an answer the hub gets no reply buffer and a data time-out of 0.
    const BOOL sent =
        IoHubMcuSendCmd(GetIoHub(context), cmd, frame, length, answer ? reply : nullptr,
                        answer ? &replyLength : nullptr, ackTimeout, answer ? GetDataInTimeout(context) : 0);
    if (!sent) return FALSE;
    // The status word is the one that the parsers store at offset 8. A reply of any other length
    // is treated as a refusal too, since its status could not be relied on.
    if (answer && (replyLength != QUENBY_REPLY_SIZE || platform::LoadLe32(reply + 8) != 0)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "cmd 0x%x refused by the mcu", cmd);
        return FALSE;
    }
    return TRUE;
}

// Start, data one frame at a time, end: the result of the end command, or FALSE at the first
// step that failed.
static BOOL _SendFirmware(McuContext* context, const BYTE* image, UINT32 size)
{
    BYTE* frames = nullptr;
    UINT32 length = 0;
    // Each step runs only if the ones before it succeeded. MakeFrame frees the previous step's
    // frames when it builds new ones, so the single gfree at the end is enough on every path.
    BOOL result =
        MakeFrame(&frames, &length, QUENBY_CMD_FW_START, nullptr, 0) &&
        _SendFirmwareCmd(context, QUENBY_CMD_FW_START, frames, length, GetAckTimeout(context), true);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, "firmware start failed");
    result = result && MakeFrame(&frames, &length, QUENBY_CMD_FW_DATA, image, size);
    // Walks the frames that MakeFrame laid end to end, taking each length from the frame's own
    // header: a payload of 100 bytes moves the offset by 112. Sending them one by one means that
    // each is acknowledged before the next leaves.
    for (UINT32 offset = 0, index = 0; result && offset < length; ++index) {
        QuenbyFrameHeader header{};
        ParseFrameHeader(frames + offset, &header);
        const UINT32 frameLength = header.payloadLength + QUENBY_FRAME_OVERHEAD;
        // Only the last data frame waits for the MCU's answer record; the earlier ones wait for
        // their acknowledgement alone.
        const bool last = offset + frameLength == length;
        result = _SendFirmwareCmd(context, QUENBY_CMD_FW_DATA, frames + offset, frameLength,
                                  GetAckTimeout(context), last);
        if (!result) LOG_PRINT(LOG_LEVEL_ERROR, "firmware frame %d failed", index);
        offset += frameLength;
    }
    result = result && MakeFrame(&frames, &length, QUENBY_CMD_FW_END, nullptr, 0) &&
             _SendFirmwareCmd(context, QUENBY_CMD_FW_END, frames, length, 0, false);
    gfree(frames);
    return result;
}

// Sends the firmware file unless the record shows that the same image was sent before. *reenum
// becomes 1 only after an image really went out; an image already sent returns TRUE with 0, and a
// missing file returns FALSE.
static BOOL UpdateFirmware(McuContext* context, UINT32* reenum)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, reenum)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    *reenum = 0;
    UINT32 size = 0;
    BYTE* image = _ReadFirmwareFile(&size);
    if (image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const QuenbyImageRecord record = _ImageRecordOf(image, size);
    BOOL result = TRUE;
    if (_ImageAlreadySent(record)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "firmware is up to date, no need to update");
    } else {
        result = _SendFirmware(context, image, size);
        if (result) {
            // Recorded only after the end command succeeded. An earlier record would make the next
            // start skip an image that arrived in part.
            _RecordImageSent(record);
            *reenum = 1;
        }
    }
    gfree(image);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Operations

// The operations this MCU needs no transfer for.
static BOOL _McuNoTransfer(McuContext* context)
{
    // Stands in for several operations of the table, which succeed for any context without a
    // command being sent.
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return TRUE;
}

static BOOL SelfCheck(McuContext* context, UINT32* reenum)
{
    (void)reenum;
    // *reenum is not written, so the caller has to set it beforehand.
    return _McuNoTransfer(context);
}

static BOOL InterruptIsr(McuContext* context)
{
    (void)context;
    // Received bytes enter this back end through RecvPackage instead.
    LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
    return FALSE;
}

static BOOL GetCapacites(McuContext* context, McuCapacities* capacities)
{
    if (context == nullptr || capacities == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    capacities->tlsSupported = 1;
    capacities->tlsEstablished = 0;
    return TRUE;
}

// Answers with a constant, so success does not show that the MCU responds.
static BOOL _McuGetChipId(McuContext* context, UINT32* chipId)
{
    if (context == nullptr || chipId == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *chipId = QUENBY_CHIP_ID;
    return TRUE;
}

// The MCU keeps no pre-shared key of this driver's.
static BOOL ProcessPsk(McuContext* context)
{
    (void)context;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Descriptor and tables

static McuContext* CreateContext(McuCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    // The size passed is that of the larger Quenby context, so the common part and this back end's
    // own fields share one allocation.
    McuContext* mcu = _McuCreateContext(sizeof(QuenbyMcuContext), param);
    if (mcu == nullptr) return nullptr;
    // _SendFirmwareCmd gets its waiting times from the context through GetAckTimeout and
    // GetDataInTimeout, so they are set before any command can run.
    mcu->header.ackTimeout = QUENBY_TIMEOUT_MS;
    mcu->header.dataInTimeout = QUENBY_TIMEOUT_MS;
    QuenbyMcuContext* context = _Quenby(mcu);
    context->reassembly = nullptr;
    context->reassemblyLength = 0;
    // The adapter is created last because its threads may deliver into EvtPackageReceive, which
    // needs the reassembly fields ready.
    if (LinkAdapterCreate(context, &context->link, EvtPackageReceive, IoSend) == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // McuFreeContext is called directly because FreeContext would also destroy an adapter, and
        // none was created.
        McuFreeContext(mcu);
        return nullptr;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return mcu;
}

static void FreeContext(McuContext* mcu)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (mcu == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    QuenbyMcuContext* context = _Quenby(mcu);
    // The adapter's threads deliver into the context: they end first.
    LinkAdapterDestroy(context->link.adapter);
    // EvtPackageReceive uses the reassembly without a lock, so it can be freed only now that the
    // adapter's threads have ended. McuFreeContext comes last, as the link and reassembly fields
    // live in the memory it releases.
    _DropReassembly(context);
    McuFreeContext(mcu);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

// Filled by position: the entries must follow the order of the fields in McuIo.
const McuIo QuenbyMcuIo = {
    IoReadRawStub,
    IoWriteRawStub,
    SendCmd,
    WriteTls,
};

// The dispatcher above calls only ParseFdt, ParseMsg and ParseAlgResult, which are this back end's
// own functions; the other entries are the common parsers.
const McuParser QuenbyMcuParser = {
    _McuParseFdt,       _McuParseACK,   McuParseRegRw,      McuParseChipConfig,
    McuParseUpdateFw,   McuParseOther,  McuParseNotice,     McuParseTlsConn,
    McuParseProduction, McuParseTlsPov, _MCUParseAlgResult, nullptr,
};

// Filled by position as well. Many entries share one signature, so two that are swapped would
// still compile and would run the wrong operation.
const McuInterf QuenbyMcuInterf = {
    RecvPackage,
    InterruptIsr,
    SelfCheck,
    GetCapacites,
    _McuNoTransfer,
    McuResetMcuStub,
    _McuNoTransfer,
    McuResetFpAndMcuStub,
    _McuGetChipId,
    McuGetFirmwareVersionStub,
    McuGetPovImage,
    McuGetEcGpioStatus,
    McuEraseApp,
    McuUpdateIapStub,
    McuUpdateAppStub,
    UpdateFirmware,
    ProcessPsk,
    McuStartTls,
    McuStopTls,
    McuGetTlsStatusStub,
    McuSetDrvState,
    McuSetPovCfg,
    McuSetEcCtrlStub,
    McuSwitchToSleepModeStub,
    McuWakeUpStub,
    McuSetSsoStub,
    McuPovImageCheckStub,
    nullptr,
};

// The context reaches its parsers through this descriptor: __McuParsePackage reads mcuParser from
// it for each message.
const McuDescriptor QuenbyMcuDescriptor = {
    CreateContext, FreeContext,  McuSetEventCallbacks, McuSetFp,
    McuGetIoHub,   &QuenbyMcuIo, &QuenbyMcuParser,     &QuenbyMcuInterf,
};
