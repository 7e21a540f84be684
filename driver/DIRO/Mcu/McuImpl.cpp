// The MCU layer common to every back end: the context, the event and chip hook-up, the message
// dispatch, the parsers, the common commands, the key hand-over and the firmware-name helpers.
#include "driver/DIRO/Mcu/McuImpl.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "driver/Common/Crc.h"
#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Handle.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/PskUnify.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/UsbError.h"
#include "platform/endian.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

static UINT16 _U16(const BYTE* bytes)
{
    return platform::LoadLe16(bytes);
}

static UINT32 _U32(const BYTE* bytes)
{
    return platform::LoadLe32(bytes);
}

#define _McuDump(tag, data, length) LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, (tag), (data), (length), 0)

// ---------------------------------------------------------------------------------------------
// Package format

void MakePackageHeader(BYTE* buffer, UINT32 length, UINT8 type)
{
    // Byte 0 holds the type in its high nibble and no flags, bytes 1 and 2 the length low byte
    // first, byte 3 the sum of the three modulo 256. Type 2 with length 0x0106 gives 20 06 01 27.
    // Only the low 16 bits of the length survive, so the callers bound it beforehand.
    if (buffer == nullptr) return;
    std::memset(buffer, 0, MCU_PACKAGE_HEADER_SIZE);
    buffer[0] = static_cast<BYTE>(type << 4);
    buffer[1] = static_cast<BYTE>(length & 0xFF);
    buffer[2] = static_cast<BYTE>((length >> 8) & 0xFF);
    buffer[3] = static_cast<BYTE>(buffer[0] + buffer[1] + buffer[2]);
}

// Returns what must be added to the running sum to reach `base`, modulo 256. Run again over the
// same bytes plus that result, it returns 0, which is how McuCheckMessage tests a message. `start`
// carries bytes that lie outside the array, and a NULL array adds nothing.
UINT8 McuCheckSum(UINT8 start, const BYTE* bytes, UINT32 count, UINT8 base)
{
    UINT8 sum = start;
    for (UINT32 i = 0; bytes != nullptr && i < count; ++i)
        sum = static_cast<UINT8>(sum + bytes[i]);
    return static_cast<UINT8>(base - sum);
}

BOOL McuCheckMessage(const DataIn* dataIn)
{
    // A total of 0 has to be refused here, because the last byte is read at total - 1 further
    // down.
    if (dataIn == nullptr || dataIn->total == 0 || dataIn->bytesRecved < dataIn->total) return FALSE;
    if (McuCmdClass(dataIn->cmd) == kMcuClassImage) return TRUE;
    if (dataIn->buffer[dataIn->total - 1] == MCU_NO_CHECKSUM) return TRUE;
    // The command and both length bytes belong to the sum but are not in the buffer, so they enter
    // as the start value. A command of 0x20 with a total of 0x0103 starts at 0x24. The buffer's
    // last byte is the checksum itself, so an intact message ends at 0.
    const UINT8 start =
        static_cast<UINT8>(dataIn->cmd + (dataIn->total & 0xFF) + ((dataIn->total >> 8) & 0xFF));
    return McuCheckSum(start, dataIn->buffer, dataIn->total, MCU_CHECKSUM_BASE) == 0;
}

// Reads four bytes without knowing the length, so the caller must have checked that they are
// there. The flags in the low nibble of byte 0 do not affect the type test but do count in the
// header sum.
BOOL McuCheckPackageHeader(const BYTE* bytes)
{
    const UINT8 type = bytes[0] >> 4;
    if (type != MCU_PACKAGE_TYPE_CMD && type != MCU_PACKAGE_TYPE_TLS) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!bad package");
        return FALSE;
    }
    if (static_cast<BYTE>(bytes[0] + bytes[1] + bytes[2]) != bytes[3]) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad package (check sum not match)");
        return FALSE;
    }
    return TRUE;
}

// Builds a zeroed, allocated package that the caller must release with gfree. The two lengths in
// it differ: for a 2-byte payload the header says 6 (command, two length bytes, payload, checksum)
// and the inner length says 3 (payload and checksum). A NULL payload is refused even when the
// length is 0.
BYTE* McuMakeCmdPackage(UINT16 cmd, const BYTE* payload, UINT32 length, UINT32 checksum, UINT32* total)
{
    if (payload == nullptr || total == nullptr || length > MCU_PACKAGE_MAX_PAYLOAD) return nullptr;
    const UINT32 size = length + MCU_PACKAGE_MIN_SIZE;
    auto* package = static_cast<BYTE*>(galloc0(size));
    if (package == nullptr) return nullptr;
    // The inner command and length bytes follow the 4-byte header at offsets 4 to 6 and are part
    // of the message checksum; the header has its own sum and is not part of it.
    MakePackageHeader(package, length + 4, MCU_PACKAGE_TYPE_CMD);
    package[4] = static_cast<BYTE>(cmd & 0xFF);
    package[5] = static_cast<BYTE>((length + 1) & 0xFF);
    package[6] = static_cast<BYTE>(((length + 1) >> 8) & 0xFF);
    std::memcpy(package + MCU_PACKAGE_CMD_HEAD, payload, length);
    package[size - 1] = checksum ? McuCheckSum(static_cast<UINT8>(package[4] + package[5] + package[6]),
                                               payload, length, MCU_CHECKSUM_BASE)
                                 : MCU_NO_CHECKSUM;
    *total = size;
    return package;
}

// A record travels behind the bare 4-byte header with neither an inner head nor a message
// checksum. The limit of 0xFFFF comes from the 16-bit length field. The caller owns the returned
// buffer.
BYTE* McuMakeTlsPackage(const BYTE* record, UINT32 length, UINT32* total)
{
    if (record == nullptr || total == nullptr || length > 0xFFFFu) return nullptr;
    const UINT32 size = length + MCU_PACKAGE_HEADER_SIZE;
    auto* package = static_cast<BYTE*>(galloc0(size));
    if (package == nullptr) return nullptr;
    MakePackageHeader(package, length, MCU_PACKAGE_TYPE_TLS);
    std::memcpy(package + MCU_PACKAGE_HEADER_SIZE, record, length);
    *total = size;
    return package;
}

BOOL McuWriteCmdPackage(McuContext* context, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload,
                        UINT32 length, UINT32 checksum, McuPackageWriter write)
{
    UINT32 total = 0;
    BYTE* package = McuMakeCmdPackage(cmd, payload, length, checksum, &total);
    if (package == nullptr) return FALSE;
    // The writer only borrows the package: it is wiped and freed as soon as the call returns, so a
    // writer must not keep the pointer for a later transfer. The payload may be confidential,
    // hence the wipe.
    const BOOL result = write(context, ioTarget, package, total);
    SecureZeroMemory(package, total);
    gfree(package);
    return result;
}

BOOL McuWriteTlsPackage(McuContext* context, WDFIOTARGET ioTarget, const BYTE* record, UINT32 length,
                        McuPackageWriter write)
{
    UINT32 total = 0;
    BYTE* package = McuMakeTlsPackage(record, length, &total);
    if (package == nullptr) return FALSE;
    const BOOL result = write(context, ioTarget, package, total);
    gfree(package);
    return result;
}

// Gives TRUE to one caller per `done` flag, however many threads ask. The configuration is tested
// before the flag is taken, so calls made while the option is off do not use up the one chance.
BOOL McuForceUpdateOnce(UINT32* done)
{
    const DynamicConfig* config = GetDynamicConfig(0);
    if (config == nullptr || config->ForceFirmwareUpdate == 0) return FALSE;
    // The exchange sets the flag and reads its old value in one step; a separate test and store
    // would let two threads both see 0 and both start an update.
    if (std::atomic_ref(*done).exchange(1u) != 0) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "forceFirmwareUpdate set to TRUE");
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Context

// Guards the preset key: it is read and replaced from enclave out-calls on any thread.
static std::mutex gPresetKeyLock;

// Takes the size from the back end so that a larger structure beginning with McuContext can be
// allocated in one piece. The memory is zeroed, so fields not set here start as 0 or NULL, and
// McuFreeContext can tell from that which parts exist.
McuContext* _McuCreateContext(UINT32 size, McuCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (size < sizeof(McuContext) || param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    auto* context = static_cast<McuContext*>(galloc0(size));
    if (context == nullptr) return nullptr;
    context->header.magic = DEV_IO_PARAM_MAGIC;
    context->header.ioHub = IoHubCreate(param->ioTarget);
    if (context->header.ioHub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // Nothing but the bare memory exists yet, so a plain gfree is enough; later failures go
        // through McuFreeContext because they have a hub and perhaps an event or a pool to
        // release.
        gfree(context);
        return nullptr;
    }
    // The context is registered along with the back end's I/O table, so the hub is tied to this
    // address from here on and has to be freed before the context is.
    if (param->descriptor != nullptr && param->descriptor->mcuIo != nullptr)
        IoHubSetIo(context->header.ioHub, param->descriptor->mcuIo, sizeof(McuIo), context);
    context->header.ackTimeout = MCU_DEFAULT_TIMEOUT_MS;
    context->header.dataInTimeout = MCU_DEFAULT_TIMEOUT_MS;
    // Manual reset: once McuFreeContext sets the event it stays signalled for every wait that
    // looks at it.
    context->exitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    context->descriptor = param->descriptor;
    context->device = param->device;
    context->gpioTarget = param->gpioTarget;
    context->curDataIn = nullptr;
    context->pool = ThreadPoolCreate(MCU_POOL_THREADS, MCU_POOL_IDLE_MS);
    if (context->exitEvent == nullptr || context->pool == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        McuFreeContext(context);
        return nullptr;
    }
    // No built-in preset key: the context holds none until the validated key is handed over.
    context->presetKey = nullptr;
    context->presetKeyLength = 0;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return context;
}

// Tears the context down in dependency order: the pool first, so that no message or TLS start
// still runs on it, then the secure channel, which takes the hub's lock, and only then the hub. It
// also serves half-built contexts from _McuCreateContext, so each part is tested before it is
// released.
void McuFreeContext(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // Set before the pool is drained, because RecvTlsPackage passes this event to its wait and a
    // TLS start may be running on a pool thread.
    if (context->exitEvent != nullptr) SetEvent(context->exitEvent);
    if (context->curDataIn != nullptr) {
        DataInFree(context->curDataIn);
        context->curDataIn = nullptr;
    }
    // Waits for running messages; queued ones are released with their DataIn.
    if (context->pool != nullptr) {
        ThreadPoolFree(context->pool);
        context->pool = nullptr;
    }
    // Already releases the ring, its memory and the handshake event under their lock and sets the
    // pointers to NULL, so the three blocks that follow normally find nothing left.
    McuStopTls(context);
    if (context->tlsRing != nullptr) {
        FifoDestroy(context->tlsRing);
        context->tlsRing = nullptr;
    }
    if (context->tlsRingMemory != nullptr) {
        SecureZeroMemory(context->tlsRingMemory, MCU_TLS_RING_SIZE);
        gfree(context->tlsRingMemory);
        context->tlsRingMemory = nullptr;
    }
    if (context->tlsEvent != nullptr) {
        CloseHandle(context->tlsEvent);
        context->tlsEvent = nullptr;
    }
    {
        std::lock_guard guard(gPresetKeyLock);
        if (context->presetKey != nullptr) {
            SecureZeroMemory(context->presetKey, context->presetKeyLength);
            gfree(context->presetKey);
        }
        context->presetKey = nullptr;
        context->presetKeyLength = 0;
    }
    if (context->header.ioHub != nullptr) {
        IoHubFree(context->header.ioHub);
        context->header.ioHub = nullptr;
    }
    // The exit event goes last of the shared objects, after the pool and the channel that may
    // still refer to it have ended.
    if (context->exitEvent != nullptr) CloseHandle(context->exitEvent);
    gfree(context);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

// The event table is replaced while receive dispatch may be copying it on a pool thread.
static std::mutex gMcuEventsLock;

// Copies the table, so the caller's structure may go out of scope, but keeps `eventContext` as a
// bare pointer that has to stay valid while events can be raised. A NULL table clears both. A
// message dispatched earlier works on its own copy and may still raise an old callback after this
// returns.
BOOL McuSetEventCallbacks(McuContext* context, const McuEvents* events, PVOID eventContext)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(gMcuEventsLock);
    if (events != nullptr) {
        context->events = *events;
        context->eventContext = eventContext;
    } else {
        context->events = McuEvents{};
        context->eventContext = nullptr;
    }
    return TRUE;
}

// Takes the table and its context under one lock, so a reader cannot pair the callbacks of one
// registration with the context of another. None of the pointers is tested for NULL.
void McuGetEventCallbacks(McuContext* context, McuEvents* events, PVOID* eventContext)
{
    std::lock_guard<std::mutex> guard(gMcuEventsLock);
    *events = context->events;
    *eventContext = context->eventContext;
}

// Binds the chip to the context by pointer, not by copy, so the FingerPrint and everything it
// refers to must outlive the context's use. The fields are set one after another without a lock,
// so the binding belongs before messages that need the chip's parser arrive. A NULL fpContext is
// accepted.
BOOL McuSetFp(McuContext* context, const FingerPrint* fingerPrint, FpContext* fpContext)
{
    if (context == nullptr || fingerPrint == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    context->fingerPrint = fingerPrint;
    context->property = fingerPrint->property;
    context->fpInterf = fingerPrint->fpInterf;
    context->parser = fingerPrint->parser;
    context->fpContext = fpContext;
    return TRUE;
}

IoHub* McuGetIoHub(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    return GetIoHub(context);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

// Fingerprint images are wiped before their memory goes back.
static void _FreeImage(McuImage* image)
{
    if (image->image != nullptr) SecureZeroMemory(image->image, image->size);
    gfree(image->image);
    image->image = nullptr;
}

// The event context is stored untyped; the callbacks of McuEvents take a LogicContext, so the
// pointer given to McuSetEventCallbacks has to be one.
static LogicContext* _EvtContext(McuContext* context)
{
    return static_cast<LogicContext*>(context->eventContext);
}

// What the dispatch of one message works with.
struct McuDispatch {
    // The message points into the DataIn of the running work item, and `events` is a snapshot, so
    // callbacks can be raised without holding the event lock.
    McuContext* context;
    McuMessage* message;
    IoHub* hub;
    CmdOut* waiting; // the command the message answers, or NULL
    const McuParser* mcuParser;
    const Parser* fpParser;
    McuEvents events;
    LogicContext* evtContext;
};

// The dispatch's lines carry the dispatch's name, whichever of its handlers writes them.
#define PARSE_LOG(level, ...)                                                                                \
    LogPrint(gLogContext, (level), __FILE__, "_McuParsePackage", __LINE__, 0, __VA_ARGS__)

// The result record of every parser, zeroed before the parser runs.
union McuRecord {
    // Just one member is live per message, and the table entry decides which: the parser and the
    // handler of an entry must agree on it, since parsers receive the record as an untyped
    // pointer.
    McuMsgInfo info;
    McuImage image;
    FdtEvent fdt;
    McuRegReply reply;
    McuBlob blob;
    McuNotice notice;
    UINT32 reconnect;
};

// One message class: where its parser is, the line logged when that slot is empty, and what
// happens around the parser. `prepare` (may be NULL) runs before it and may drop the message;
// `handle` hands the parsed bytes to the waiting command, raises the event and frees the record's
// buffers; `drop` (may be NULL) frees what a failed parser leaves behind.
struct McuClassHandler {
    UINT32 cls;
    UINT32 subTypes; // a bit per sub-type taken
    McuParseFn (*slot)(const McuDispatch* d);
    const char* nullLine;
    BOOL (*prepare)(McuDispatch* d, McuRecord* record);
    void (*handle)(McuDispatch* d, McuRecord* record);
    void (*drop)(McuRecord* record);
};

#define MCU_ANY_SUB_TYPE 0xFFu

// Hands the parsed bytes to the hub for the command in `waiting`, which is NULL for
// acknowledgements and may be NULL for messages nobody asked for. The handlers call it before they
// free the record's buffers.
static void _NotifyProcessed(McuDispatch* d, const void* data, UINT32 length)
{
    IoHubNotifyDataProcessed(d->hub, d->waiting, d->message->cmd, data, length);
}

template <typename Record>
static void _Raise(void (*event)(LogicContext*, Record*), const char* name, McuDispatch* d, Record* record)
{
    // A missing callback is logged and otherwise ignored; the handler goes on and frees the record
    // either way.
    if (event != nullptr)
        event(d->evtContext, record);
    else
        PARSE_LOG(LOG_LEVEL_WARN, "%s callback func is NULL", name);
}

// Turns a member of the parser table into a plain function usable in the constant handler table.
// The slot is read per message, so a back end may leave any parser out.
template <McuParseFn McuParser::*Slot> static McuParseFn _McuSlot(const McuDispatch* d)
{
    return d->mcuParser->*Slot;
}

// The chip's image and navigation parsers, called as MCU parsers.
static BOOL _ParseChipImage(McuContext* context, McuMessage* message, PVOID result)
{
    // Skips the 5-byte head. The subtraction cannot wrap below zero because _PrepareImage has
    // refused shorter messages. The trailing checksum byte is still within the count handed over.
    return context->parser->FpParseImage(context->fpContext, message->data + 5, message->count - 5,
                                         static_cast<McuImage*>(result));
}

static BOOL _ParseChipNav(McuContext* context, McuMessage* message, PVOID result)
{
    // Unlike the image parser this one gets the whole message, head and checksum byte included,
    // and no prepare step has tested its length, so the chip's parser must do that itself.
    return context->parser->FpParseNav(context->fpContext, message->data, message->count,
                                       static_cast<McuImage*>(result));
}

// The chip's parser belongs to McuSetFp's binding, not to the back end's table. Before that
// binding there is no slot, and the message ends with the logged line.
static McuParseFn _ChipImageSlot(const McuDispatch* d)
{
    return d->fpParser != nullptr && d->fpParser->FpParseImage != nullptr ? _ParseChipImage : nullptr;
}

static McuParseFn _ChipNavSlot(const McuDispatch* d)
{
    return d->fpParser != nullptr && d->fpParser->FpParseNav != nullptr ? _ParseChipNav : nullptr;
}

static void _HandleMsg(McuDispatch* d, McuRecord* record)
{
    // An acknowledgement carries no waiting command, so this call can complete a command only for
    // the class that is not an acknowledgement.
    _NotifyProcessed(d, nullptr, 0);
    if (!record->info.ack) PARSE_LOG(LOG_LEVEL_WARN, "not ack msg");
    if (record->info.powerLost) _Raise(d->events.EvtMcuPowerLost, "EvtMcuPowerLost", d, &record->info);
}

// The image behind its 5-byte head; byte 0 tells a boot image.
static BOOL _PrepareImage(McuDispatch* d, McuRecord* record)
{
    if (d->message->count < 5) {
        PARSE_LOG(LOG_LEVEL_ERROR, "bad data, bufSize: %d", d->message->count);
        return FALSE;
    }
    // Set before the parser runs, into the record the parser then fills, because the parser
    // receives the bytes behind the head and no longer sees byte 0.
    record->image.boot = d->message->data[0] == 0xAA ? 1 : 0;
    PARSE_LOG(LOG_LEVEL_INFO, record->image.boot ? "image type: boot" : "image type: normal");
    return TRUE;
}

static void _DropImage(McuRecord* record)
{
    _FreeImage(&record->image);
}

static void _HandleImage(McuDispatch* d, McuRecord* record)
{
    // The waiting command gets the pixels first, then the event sees them. The memory is wiped and
    // freed as soon as the callback returns, so a listener that wants to keep the image has to
    // copy it during the call.
    _NotifyProcessed(d, record->image.image, record->image.size);
    _Raise(d->events.EvtImage, "EvtImage", d, &record->image);
    _FreeImage(&record->image);
}

static void _HandleFdt(McuDispatch* d, McuRecord* record)
{
    // The waiting command receives the base as the chip sent it, while the event sees the raw and
    // the translated one. Both buffers die after the event. With no base parsed, both pointers are
    // NULL and the length is 0.
    _NotifyProcessed(d, record->fdt.rawBase, record->fdt.baseLength);
    _Raise(d->events.EvtFdt, "EvtFdt", d, &record->fdt);
    gfree(record->fdt.rawBase);
    gfree(record->fdt.base);
}

static void _DropNav(McuRecord* record)
{
    gfree(record->image.image);
}

static void _HandleNav(McuDispatch* d, McuRecord* record)
{
    // Navigation data goes to the waiting command alone; no event is raised for it.
    _NotifyProcessed(d, record->image.image, record->image.size);
    gfree(record->image.image);
}

static void _HandleRegRw(McuDispatch* d, McuRecord* record)
{
    // Replies of kind 0 carry no bytes, so the command is completed with a NULL pointer and length
    // 0.
    _NotifyProcessed(d, record->reply.data, record->reply.length);
    gfree(record->reply.data);
}

static void _HandleBlob(McuDispatch* d, McuRecord* record)
{
    _NotifyProcessed(d, record->blob.data, record->blob.length);
    // Blobs carry key items and images: wiped before their memory goes back.
    if (record->blob.data != nullptr) SecureZeroMemory(record->blob.data, record->blob.length);
    gfree(record->blob.data);
}

static void _HandleNotice(McuDispatch* d, McuRecord* record)
{
    // Notices the MCU sends on its own account (sub-types 0 and 1 in McuParseNotice) must not
    // complete a command that happens to wait; the others deliver their 'value' field as the
    // answer. The event is raised in both cases.
    if (!record->notice.noReply) _NotifyProcessed(d, &record->notice.value, sizeof(record->notice.value));
    _Raise(d->events.EvtNotice, "EvtNotice", d, &record->notice);
}

// A request to (re)open the secure channel: no waiting command is told.
static void _HandleTlsConn(McuDispatch* d, McuRecord* record)
{
    _Raise(d->events.EvtTlsConn, "EvtTlsConn", d, &record->reconnect);
}

// Classes 1, 4, 6, 7 and class 13's sub-types 4 to 7 have no entry.
static constexpr McuClassHandler kMcuClassHandlers[] = {
    {kMcuClassMsg, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseMsg>, "ParseMsg callback func is NULL",
     nullptr, _HandleMsg, nullptr},
    {kMcuClassAck, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseMsg>, "ParseMsg callback func is NULL",
     nullptr, _HandleMsg, nullptr},
    {kMcuClassImage, MCU_ANY_SUB_TYPE, _ChipImageSlot, "ParseImage callback func is NULL", _PrepareImage,
     _HandleImage, _DropImage},
    {kMcuClassFdt, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseFdt>, "ParseFdt callback func is NULL",
     nullptr, _HandleFdt, nullptr},
    {kMcuClassNav, MCU_ANY_SUB_TYPE, _ChipNavSlot, "ParseNav callback func is NULL", nullptr, _HandleNav,
     _DropNav},
    {kMcuClassRegRw, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseRegRw>, "ParseRegRw callback func is NULL",
     nullptr, _HandleRegRw, nullptr},
    {kMcuClassChipConfig, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseChipConfig>,
     "ParseChipCfg callback func is NULL", nullptr, _HandleBlob, nullptr},
    {kMcuClassOther, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseOther>, "ParseOther callback func is NULL",
     nullptr, _HandleBlob, nullptr},
    {kMcuClassNotice, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseNotice>,
     "ParseNotice callback func is NULL", nullptr, _HandleNotice, nullptr},
    {kMcuClassTls, 1u << kMcuTlsSubTypeConn, _McuSlot<&McuParser::ParseTlsConn>,
     "ParseTlsConn callback func is NULL", nullptr, _HandleTlsConn, nullptr},
    {kMcuClassTls, 1u << kMcuTlsSubTypePov, _McuSlot<&McuParser::ParseTlsPov>,
     "ParseTlsPov callback func is NULL", nullptr, _HandleBlob, nullptr},
    {kMcuClassTls, 1u << 2 | 1u << 3, _McuSlot<&McuParser::ParseOther>, "ParseOther callback func is NULL",
     nullptr, _HandleBlob, nullptr},
    {kMcuClassProduction, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseProduction>,
     "ParseProduction callback func is NULL", nullptr, _HandleBlob, nullptr},
    {kMcuClassUpdateFw, MCU_ANY_SUB_TYPE, _McuSlot<&McuParser::ParseUpdateFw>,
     "ParseUpdateFW callback func is NULL", nullptr, _HandleBlob, nullptr},
};

// Looks the message's class up, parses it into a zeroed record and hands the result on.
static void _McuDispatchMessage(McuDispatch* d)
{
    const UINT16 cmd = d->message->cmd;
    const McuClassHandler* handler = nullptr;
    for (const McuClassHandler& entry : kMcuClassHandlers) {
        // An entry matches when the class is equal and the sub-type's bit is in its mask: sub-type
        // 5 gives 0x20, which 0xFF contains and the 1u << 2 | 1u << 3 entry (0x0C) does not. The
        // first match wins, so masks within one class should not overlap.
        if (entry.cls == McuCmdClass(cmd) && (entry.subTypes & (1u << McuCmdSubType(cmd))) != 0) {
            handler = &entry;
            break;
        }
    }
    if (handler == nullptr) {
        PARSE_LOG(LOG_LEVEL_ERROR, "unknow cmd: 0x%x", cmd);
        return;
    }
    const McuParseFn parse = handler->slot(d);
    if (parse == nullptr) {
        PARSE_LOG(LOG_LEVEL_ERROR, "%s", handler->nullLine);
        return;
    }
    McuRecord record;
    // Several parsers set only the fields they have something for and leave the rest to this
    // zeroing; without it a handler could free or report a stray pointer.
    std::memset(&record, 0, sizeof(record));
    // A refusing prepare step leaves without `drop`, so it must not leave memory behind in the
    // record.
    if (handler->prepare != nullptr && !handler->prepare(d, &record)) return;
    if (!parse(d->context, d->message, &record)) {
        PARSE_LOG(LOG_LEVEL_ERROR, " -->failed");
        // Needed for the chip's image and navigation parsers, which may fail after allocating. The
        // parsers in this layer release their own buffers before they return FALSE, so their
        // entries have no drop function.
        if (handler->drop != nullptr) handler->drop(&record);
        return;
    }
    handler->handle(d, &record);
}

static void _McuParsePackage(McuContext* context, DataIn* dataIn)
{
    if (context == nullptr || dataIn == nullptr) {
        PARSE_LOG(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    if (dataIn->total == 0 || dataIn->bytesRecved < dataIn->total) {
        PARSE_LOG(LOG_LEVEL_ERROR, "DataIn invalid");
        return;
    }
    // Borrows the DataIn's buffer, which ParsePackageWork frees after this function returns.
    // Whatever has to live longer must be copied by the parser, as the blob and register parsers
    // do.
    McuMessage message = {dataIn->cmd, dataIn->buffer, dataIn->total};
    McuDispatch d = {};
    d.context = context;
    d.message = &message;
    d.hub = GetIoHub(context);
    // Stands in for a missing parser table: all its slots are NULL, so such a message ends in the
    // ordinary "callback func is NULL" line and the slot functions need no test of their own.
    static const McuParser kNoParser = {};
    d.mcuParser = context->descriptor != nullptr ? context->descriptor->mcuParser : nullptr;
    if (d.mcuParser == nullptr) d.mcuParser = &kNoParser;
    d.fpParser = context->parser;
    {
        // Held just for the copy. The callbacks run later without the lock, so a callback may
        // itself call McuSetEventCallbacks without blocking on it.
        std::lock_guard<std::mutex> guard(gMcuEventsLock);
        d.events = context->events;
        d.evtContext = _EvtContext(context);
    }

    // An acknowledgement only tells the hub that the command arrived; `waiting` stays NULL. Any
    // other class asks the hub which command the message answers.
    if (McuCmdClass(message.cmd) == kMcuClassAck) {
        IoHubNotifyAck(d.hub);
    } else {
        IoHubNotifyDataIn(d.hub, message.cmd, &d.waiting);
        // The command had already failed when its answer came in. The message is dropped unparsed,
        // so no event is raised for it either, and the reference obtained from the hub is given
        // back here.
        if (d.waiting != nullptr && CmdOutStatusFailed(CmdOutGetStatus(d.waiting))) {
            PARSE_LOG(LOG_LEVEL_ERROR, "IoHubNotifyDataIn failed, error: 0x%x", CmdOutGetStatus(d.waiting));
            CmdOutRelease(d.waiting);
            return;
        }
    }
    _McuDispatchMessage(&d);
    // Released only after the dispatch, because the handlers pass the command to the hub while
    // they deliver the parsed bytes.
    if (d.waiting != nullptr) CmdOutRelease(d.waiting);
}

// The pool's entry point for one message. It owns the work item and its DataIn and frees both
// whatever the parsing came to; the return value carries no result.
DWORD ParsePackageWork(LPVOID argument)
{
    auto* work = static_cast<McuParseWork*>(argument);
    if (work == nullptr) return 0;
    _McuParsePackage(work->context, work->dataIn);
    if (work->dataIn != nullptr) DataInFree(work->dataIn);
    gfree(work);
    return 0;
}

// The counterpart of ParsePackageWork for an item that is discarded without being run: it frees
// the same two allocations but dispatches nothing.
static void _ParsePackageRelease(PVOID argument)
{
    auto* work = static_cast<McuParseWork*>(argument);
    if (work == nullptr) return;
    if (work->dataIn != nullptr) DataInFree(work->dataIn);
    gfree(work);
}

// Takes over the DataIn in every case, failures included, so the caller must not touch or free it
// afterwards. The parsing happens on a pool thread, which lets the receive path go on to the next
// package.
BOOL McuSchedulePackage(McuContext* context, DataIn* dataIn)
{
    if (context == nullptr || dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        if (dataIn != nullptr) DataInFree(dataIn);
        return FALSE;
    }
    auto* work = static_cast<McuParseWork*>(galloc0(sizeof(McuParseWork)));
    if (work == nullptr || context->pool == nullptr) {
        gfree(work);
        DataInFree(dataIn);
        return FALSE;
    }
    work->context = context;
    work->dataIn = dataIn;
    ThreadPoolScheduleEx(context->pool, ParsePackageWork, work, _ParsePackageRelease);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Parsers

static UINT32 _SubType(const McuMessage* message)
{
    return McuCmdSubType(message->cmd);
}

// Reads the message as u16 interrupt, u16 touch flags, base, checksum byte. The chip's parser
// turns the interrupt into flags, the sub-type adds the direction, and the chip interface
// translates the base. On success the event owns two buffers, which _HandleFdt frees; on failure
// it owns none.
BOOL McuParseFdt(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* event = static_cast<FdtEvent*>(result);
    // Three bytes are the interrupt word and the checksum, enough for an event without a base; the
    // full length is tested once the flags say that a base follows.
    if (message->data == nullptr || message->count < 3) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad data");
        return FALSE;
    }
    *event = FdtEvent{};
    const UINT16 interrupt = _U16(message->data);
    LOG_PRINT(LOG_LEVEL_DEBUG, "cmd: 0x%x, interrupt: 0x%x", message->cmd, interrupt);
    UINT32 flags = 0;
    if (context->parser == nullptr || context->parser->FpParseInt == nullptr ||
        !context->parser->FpParseInt(context->fpContext, interrupt, &flags)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    event->flags = flags;
    const UINT32 subType = _SubType(message);
    // Sub-type 3 delivers a base on request: the flags derived from the interrupt are thrown away
    // and replaced. The interrupt still has to pass the chip's parser above, or the message fails.
    if (subType == 3) {
        *event = FdtEvent{};
        event->flags = FDT_FLAG_BASE;
    }
    // The direction comes from the message's sub-type, not from the interrupt bits: sub-type 2
    // means up and any other means down.
    if (event->flags & FDT_FLAG_INTERRUPT) {
        if (subType == 2) {
            event->flags |= FDT_FLAG_UP;
            LOG_PRINT(LOG_LEVEL_INFO, "receive fdt:up");
        } else {
            event->flags |= FDT_FLAG_DOWN;
            LOG_PRINT(LOG_LEVEL_INFO, "receive fdt:down");
        }
    }
    // A reverse event is not a touch. An interrupt of sub-type 1 with the reverse flag gains the
    // down flag above and loses it here, so it later takes the down-base calculation like an up
    // event.
    if ((event->flags & FDT_FLAG_DOWN) && (event->flags & FDT_FLAG_REVERSE)) event->flags &= ~FDT_FLAG_DOWN;
    // Nothing that carries a base: the event goes out with its flags alone, NULL buffers and
    // length 0, and the message may be as short as 3 bytes.
    if ((event->flags & (FDT_FLAG_DOWN | FDT_FLAG_UP | FDT_FLAG_BASE | FDT_FLAG_REVERSE)) == 0) return TRUE;

    const UINT32 baseLength = context->property != nullptr ? context->property->fdtBaseSize : 0;
    // The 5 bytes are the two words in front of the base and the checksum behind it: a base of 24
    // bytes needs a count of at least 29. Without a chip property the base length is 0.
    if (message->count < baseLength + 5) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad data, bufSize: %d", message->count);
        return FALSE;
    }
    if (event->flags & (FDT_FLAG_DOWN | FDT_FLAG_BASE)) {
        event->touch = _U16(message->data + 2);
        LOG_PRINT(LOG_LEVEL_DEBUG, "fdt touch flag: 0x%x", event->touch);
    }
    // One spare byte keeps an empty base a valid allocation.
    auto* raw = static_cast<BYTE*>(galloc0(baseLength + 1));
    auto* translated = static_cast<BYTE*>(galloc0(baseLength + 1));
    BOOL ok = raw != nullptr && translated != nullptr && context->fpInterf != nullptr;
    if (ok) {
        std::memcpy(raw, message->data + 4, baseLength);
        // With the finger down, the next thing to detect is its leaving, so the up base is
        // calculated, for which the touch flags are needed. Up, reverse and requested bases lead
        // to the down base.
        if (event->flags & FDT_FLAG_DOWN) {
            ok = context->fpInterf->FpCalcFdtUpBase != nullptr &&
                 context->fpInterf->FpCalcFdtUpBase(context->fpContext, event->touch, raw, baseLength,
                                                    translated);
            if (ok) _McuDump("fdt up base", raw, baseLength);
        } else {
            ok = context->fpInterf->FpCalcFdtDownBase != nullptr &&
                 context->fpInterf->FpCalcFdtDownBase(context->fpContext, raw, baseLength, translated);
            if (ok) _McuDump("fdt down base / fdt manual base", raw, baseLength);
        }
    }
    // One exit for a failed allocation, a missing chip interface and a refused calculation. Both
    // buffers are freed, and the event is cleared so that its flags are not taken for a result.
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        gfree(raw);
        gfree(translated);
        *event = FdtEvent{};
        return FALSE;
    }
    _McuDump("fdtBaseTranslated", translated, baseLength);
    // From here the event owns both buffers; they are equally long, so a single length describes
    // them.
    event->rawBase = raw;
    event->base = translated;
    event->baseLength = baseLength;
    return TRUE;
}

// Sub-type 0 is the acknowledgement: byte 0 names the acknowledged command and bit 1 of byte 1
// reports a power loss, so a status of 0x03 sets powerLost and 0x01 does not. Sub-type 1 succeeds
// without filling anything in, which _HandleMsg then logs as not being an acknowledgement.
BOOL McuParseMsg(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* info = static_cast<McuMsgInfo*>(result);
    switch (_SubType(message)) {
    case 0:
        if (message->data == nullptr || message->count < 2) {
            LOG_PRINT(LOG_LEVEL_ERROR, "bad package");
            return FALSE;
        }
        info->ack = 1;
        info->ackCmd = message->data[0];
        info->powerLost = (message->data[1] & 0x02) ? 1 : 0;
        return TRUE;
    case 1:
        return TRUE;
    default:
        LOG_PRINT(LOG_LEVEL_WARN, "unknown cmd: 0x%x", message->cmd);
        return FALSE;
    }
}

// Fills the notice by sub-type: 0 carries an interrupt word, 1 only its flag, 5 one byte of value,
// while 2 and 4 leave the record zeroed, so their waiting command is answered with the value 0.
// Other sub-types are refused.
BOOL McuParseNotice(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* notice = static_cast<McuNotice*>(result);
    switch (_SubType(message)) {
    case 0:
        notice->noReply = 1;
        if (message->data == nullptr || message->count < 3) {
            LOG_PRINT(LOG_LEVEL_ERROR, "bad data, buffSize: %d", message->count);
            return FALSE;
        }
        notice->flags = MCU_NOTICE_INTERRUPT;
        notice->value = _U16(message->data);
        // The chip decides what the interrupt word means. Without a bound chip, or when it refuses
        // the word, the notice is dropped and no event is raised.
        if (context->parser == nullptr || context->parser->FpParseInt == nullptr ||
            !context->parser->FpParseInt(context->fpContext, notice->value, &notice->intFlags)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
        return TRUE;
    case 1:
        notice->flags = MCU_NOTICE_SUBTYPE1;
        notice->noReply = 1;
        return TRUE;
    case 2:
    case 4:
        return TRUE;
    case 5:
        if (message->data == nullptr || message->count == 0) return FALSE;
        notice->value = message->data[0];
        return TRUE;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown notice cmd (0x%x)", message->cmd);
        return FALSE;
    }
}

// Tells two replies apart: sub-type 0 confirms without data, sub-type 1 returns register bytes.
// The minimum of 2 bytes guarantees at least one data byte in front of the checksum, so the
// allocation below is never empty.
BOOL McuParseRegRw(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* reply = static_cast<McuRegReply*>(result);
    if (message->data == nullptr || message->count < 2) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad data");
        return FALSE;
    }
    switch (_SubType(message)) {
    case 0:
        reply->kind = 0;
        return TRUE;
    case 1: {
        // The last byte is the message checksum and is not register content: a count of 5 yields 4
        // bytes. They are copied as received; the swap of the 16-bit words happens later in
        // _McuReadRegister.
        const UINT32 length = message->count - 1;
        auto* data = static_cast<BYTE*>(galloc0(length));
        if (data == nullptr) return FALSE;
        std::memcpy(data, message->data, length);
        reply->kind = 1;
        reply->data = data;
        reply->length = length;
        return TRUE;
    }
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown cmd: 0x%x", message->cmd);
        return FALSE;
    }
}

// Reads nothing from the message body. The result is 1 when the command's low nibble is 0 or 1,
// and 0 otherwise.
BOOL McuParseTlsConn(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    *static_cast<UINT32*>(result) = (message->cmd & 0x0F) < 2 ? 1 : 0;
    return TRUE;
}

// The message without its checksum byte, copied.
static BOOL _McuParseCopy(McuContext* context, McuMessage* message, PVOID result)
{
    if (!CheckPointers(3, context, message, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    auto* blob = static_cast<McuBlob*>(result);
    if (message->data == nullptr || message->count == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad data");
        return FALSE;
    }
    blob->data = nullptr;
    blob->length = message->count - 1;
    // A message holding just its checksum byte is valid and gives an empty blob with a NULL
    // pointer, so those who use the blob must go by the length.
    if (blob->length == 0) return TRUE;
    blob->data = static_cast<BYTE*>(galloc0(blob->length));
    if (blob->data == nullptr) {
        blob->length = 0;
        return FALSE;
    }
    std::memcpy(blob->data, message->data, blob->length);
    return TRUE;
}

BOOL McuParseChipConfig(McuContext* context, McuMessage* message, PVOID result)
{
    return _McuParseCopy(context, message, result);
}

BOOL McuParseUpdateFw(McuContext* context, McuMessage* message, PVOID result)
{
    return _McuParseCopy(context, message, result);
}

BOOL McuParseOther(McuContext* context, McuMessage* message, PVOID result)
{
    return _McuParseCopy(context, message, result);
}

BOOL McuParseProduction(McuContext* context, McuMessage* message, PVOID result)
{
    return _McuParseCopy(context, message, result);
}

BOOL McuParseTlsPov(McuContext* context, McuMessage* message, PVOID result)
{
    return _McuParseCopy(context, message, result);
}

// ---------------------------------------------------------------------------------------------
// Common commands

// One command through the context's hub with the given time-outs; logs " -->failed" on failure.
static BOOL _McuSend(McuContext* context, UINT16 cmd, const BYTE* payload, UINT32 length, void* answer,
                     UINT32* answerLength, UINT32 ackTimeout, UINT32 dataInTimeout)
{
    // Passes the call straight to the hub. Commands that expect no data give a NULL answer and a
    // data-in time-out of 0; with an answer, the length goes in as the buffer's capacity and is
    // passed by pointer so that the hub can update it.
    BOOL result = IoHubMcuSendCmd(GetIoHub(context), cmd, payload, length, answer, answerLength, ackTimeout,
                                  dataInTimeout);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return result;
}

BOOL McuSendNop(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[4] = {0, 0, 0, 0};
    BOOL result =
        _McuSend(context, kMcuCmdNop, payload, sizeof(payload), nullptr, nullptr, GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Waking up is nothing more than sending the no-operation command; the NULL test happens in
// McuSendNop.
BOOL McuWakeUp(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    BOOL result = McuSendNop(context);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

static BOOL _McuReadRegister(IoHub* hub, UINT16 reg, BYTE* buffer, UINT32 length, UINT32 ackTimeout,
                             UINT32 dataInTimeout)
{
    if (hub == nullptr || buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // One zero byte, then the register number and the byte count, each low byte first: reading 4
    // bytes from register 0x0102 sends 00 02 01 04 00. The count field has 16 bits, so longer
    // lengths would be cut.
    const BYTE payload[5] = {0x00, static_cast<BYTE>(reg & 0xFF), static_cast<BYTE>(reg >> 8),
                             static_cast<BYTE>(length & 0xFF), static_cast<BYTE>((length >> 8) & 0xFF)};
    UINT32 received = length;
    if (!IoHubMcuSendCmd(hub, kMcuCmdReadReg, payload, sizeof(payload), buffer, &received, ackTimeout,
                         dataInTimeout))
        return FALSE;
    // The chip sends its 16-bit words high byte first. The hub never delivers more than asked.
    const UINT32 words = received < length ? received : length;
    // Swaps each pair in place, so that a little-endian read gives the chip's word: 12 34 becomes
    // 34 12 and reads as 0x1234. Testing i + 1 leaves an odd last byte alone instead of reaching
    // past the data.
    for (UINT32 i = 0; i + 1 < words; i += 2) {
        const BYTE t = buffer[i];
        buffer[i] = buffer[i + 1];
        buffer[i + 1] = t;
    }
    return TRUE;
}

BOOL McuGetChipId(McuContext* context, UINT32* chipId)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, chipId)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BYTE bytes[4] = {};
    // Register 0 holds the identifier as two words, the first being the lower half: 12 34 56 78
    // from the chip becomes 34 12 78 56 after the swap and reads as 0x56781234. The output is
    // written only on success.
    BOOL result = _McuReadRegister(GetIoHub(context), 0, bytes, sizeof(bytes), GetAckTimeout(context),
                                   GetDataInTimeout(context));
    if (result)
        *chipId = _U32(bytes);
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL McuGetEcGpioStatus(McuContext* context, UINT8* status)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[2] = {0, 0};
    BYTE answer[2] = {};
    UINT32 answerLength = sizeof(answer);
    BOOL result = _McuSend(context, kMcuCmdEcGpioStatus, payload, sizeof(payload), answer, &answerLength,
                           GetAckTimeout(context), GetDataInTimeout(context));
    // Only the first of the two answer bytes is used, and the caller's variable stays untouched
    // when the command fails.
    if (result) *status = answer[0];
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL McuResetFingerPrint(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[2] = {0x05, 0x14};
    // Zeroed beforehand, so an answer shorter than 4 bytes still logs defined values. The status
    // is only logged; callers learn no more than whether the command succeeded.
    BYTE answer[4] = {};
    UINT32 answerLength = sizeof(answer);
    BOOL result = _McuSend(context, kMcuCmdReset, payload, sizeof(payload), answer, &answerLength,
                           GetAckTimeout(context), GetDataInTimeout(context));
    if (result) LOG_PRINT(LOG_LEVEL_DEBUG, "irq status: 0x%x", _U32(answer));
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Sends a reset without an answer buffer and with both time-outs 0, unlike McuResetMcu, which
// passes the acknowledge time-out. TRUE therefore says nothing about the reset having finished.
BOOL McuResetFpAndMcu(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[2] = {0x03, 0x32};
    BOOL result = _McuSend(context, kMcuCmdReset, payload, sizeof(payload), nullptr, nullptr, 0, 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL McuResetMcu(McuContext* context, UINT32 hardReset)
{
    (void)hardReset;
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The USB error state is reset before the command goes out, and so also when the command then
    // fails. The hardReset argument has no influence on what is sent.
    USBErrorResetFlag();
    const BYTE payload[2] = {0x02, 0x64};
    BOOL result = _McuSend(context, kMcuCmdReset, payload, sizeof(payload), nullptr, nullptr,
                           GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return result;
}

BOOL McuEraseApp(McuContext* context, UINT32 argument)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Only the low byte of the argument travels: 0x102 is sent as 02. The two answer bytes are
    // received but not evaluated.
    const BYTE payload[2] = {0x00, static_cast<BYTE>(argument & 0xFF)};
    BYTE answer[2] = {};
    UINT32 answerLength = sizeof(answer);
    BOOL result = _McuSend(context, kMcuCmdEraseApp, payload, sizeof(payload), answer, &answerLength,
                           GetAckTimeout(context), GetDataInTimeout(context));
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return result;
}

BOOL McuGetFirmwareVersion(McuContext* context, char* buffer, UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, buffer) || size == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Cleared in advance, so that after a failed command the caller finds an empty string or a
    // terminated piece of text. With a size of 64 the longest version text is 63 characters.
    std::memset(buffer, 0, size);
    const BYTE payload[2] = {0, 0};
    UINT32 answerLength = size;
    BOOL result = _McuSend(context, kMcuCmdFirmwareVersion, payload, sizeof(payload), buffer, &answerLength,
                           GetAckTimeout(context), GetDataInTimeout(context));
    // A text as long as the buffer comes without its terminator; every reader takes it as a string.
    buffer[size - 1] = '\0';
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL McuSetPovCfg(McuContext* context, const BYTE* config, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || config == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BOOL result =
        _McuSend(context, kMcuCmdPovCfg, config, length, nullptr, nullptr, GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// The first value is sent twice, around the second: 1 and 0 give the payload 01 00 01. Both are
// cut to their low byte.
BOOL McuSetEcCtrl(McuContext* context, UINT32 first, UINT32 second)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[3] = {static_cast<BYTE>(first), static_cast<BYTE>(second), static_cast<BYTE>(first)};
    BOOL result = _McuSend(context, kMcuCmdEcCtrl, payload, sizeof(payload), nullptr, nullptr,
                           GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL McuSetDrvState(McuContext* context, UINT8 state)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[2] = {state, 0x00};
    BOOL result = _McuSend(context, kMcuCmdDrvState, payload, sizeof(payload), nullptr, nullptr,
                           GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result ? TRUE : FALSE;
}

BOOL McuSetSso(McuContext* context, const BYTE* data, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || data == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BOOL result = _McuSend(context, kMcuCmdSso, data, length, nullptr, nullptr, GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// On entry *length must hold the buffer's capacity, since that many bytes are cleared and the same
// variable goes to the hub as the answer length.
BOOL McuGetPovImage(McuContext* context, BYTE* buffer, UINT32* length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(3, context, buffer, length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    std::memset(buffer, 0, *length);
    const BYTE payload[2] = {0, 0};
    // Uses the hub's second send function, which takes one more command: here the image command is
    // named besides the one being sent.
    BOOL result = IoHubMcuSendCmd2(GetIoHub(context), kMcuCmdPovImage, payload, sizeof(payload), buffer,
                                   length, GetAckTimeout(context), GetDataInTimeout(context), kMcuCmdImage);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL PovImageCheck(McuContext* context, UINT8* result)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, result)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const BYTE payload[2] = {0, 0};
    UINT32 answerLength = 1;
    // The answer is a single byte written straight to the caller's variable, and the data-in
    // time-out is a fixed 500 instead of the context's own.
    BOOL sent = _McuSend(context, kMcuCmdPovImageCheck, payload, sizeof(payload), result, &answerLength,
                         GetAckTimeout(context), 500);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return sent;
}

BOOL McuSwitchToSleepMode(McuContext* context, McuSleepParam* param)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, param)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // On a USB bus there is nothing to send, and the caller sees success.
    if (gEnviroment.usbBus) {
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return TRUE;
    }
    BYTE payload[3] = {};
    // Bit 0 is set when fdtWake is 0, bit 1 when sleep is requested. Sleep with fdtWake 1 and
    // fdtWakeByte 0 sends 02 01 00; with fdtWake 0 it sends 03 00 00.
    payload[0] = static_cast<BYTE>((param->fdtWake == 0 ? 1 : 0) | (param->sleep != 0 ? 2 : 0));
    payload[1] = param->fdtWake == 1 ? 1 : 0;
    payload[2] = param->fdtWakeByte == 1 ? 1 : 0;
    IoHub* hub = GetIoHub(context);
    // The lock is kept over the 50 ms pause, so that others who take it cannot follow the sleep
    // command with their own at once. spiWoken is cleared under the same lock, even when the
    // command failed.
    IoHubEnterLock(hub);
    BOOL result = IoHubMcuSendCmd(hub, kMcuCmdSleep, payload, sizeof(payload), nullptr, nullptr,
                                  GetAckTimeout(context), 0);
    context->spiWoken = 0;
    Sleep(50);
    IoHubLeaveLock(hub);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL McuProcessPsk(McuContext* context)
{
    (void)context;
    return TRUE;
}

#define MCU_SEAL_PROBE_SIZE 1024u

// The size of a 32-byte key sealed to this machine: the enclave's sealing growth + 32, or, in
// process, the size of the blob that sealing 32 zero bytes makes.
BOOL McuSealedKeyLength(UINT32* sealedLength)
{
    // Writes the length only if the enclave call itself succeeded: a reported growth of 100 gives
    // 132 for a 32-byte key. The enclave function's own result travels separately through
    // `result`.
    auto ecall = [sealedLength](sgx_enclave_id_t id, UINT32* result) {
        UINT32 growth = 0;
        UINT32 encryptGrowth = 0;
        const sgx_status_t status = EcallGetSealEncryptLen(id, result, &growth, &encryptGrowth);
        if (status == SGX_SUCCESS) *sealedLength = growth + PSK_KEY_SIZE;
        return status;
    };
    // Finds the length by sealing a dummy key and keeping just the size. The probe buffer has to
    // hold the whole blob, so a sealing format growing beyond 1024 bytes would need a larger one.
    auto twin = [sealedLength] {
        BYTE zeros[PSK_KEY_SIZE] = {};
        BYTE blob[MCU_SEAL_PROBE_SIZE];
        UINT32 length = sizeof(blob);
        const INT32 ret = NvSealData(zeros, sizeof(zeros), blob, &length);
        if (ret == SEC_OK) *sealedLength = length;
        return ret;
    };
    if (SGX_SELECT_TWIN("GetSealEncryptLen", kSgxCallFailed, ecall, twin) != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "NvSealData failed ");
        return FALSE;
    }
    return TRUE;
}

// Passes the whole fixed-size platform field of the version, not just its text, along with the
// sealed key's length. The version must come from a successful ExtractFirmwareVersion, because its
// pointer is not tested here.
UINT32 McuWriteKey(const McuFirmwareVersion* version, UINT32 sealedLength)
{
    auto ecall = [&](sgx_enclave_id_t id, UINT32* result) {
        return EcallPresetPskWriteKey(id, result, version->platform, MCU_VERSION_FIELD_SIZE, sealedLength);
    };
    auto twin = [&] { return PresetPskWriteKey(version->platform, MCU_VERSION_FIELD_SIZE, sealedLength); };
    return SGX_SELECT_TWIN("PresetPskWriteKey", kSgxCallFailed, ecall, twin);
}

BOOL McuGetCapacites(McuContext* context, McuCapacities* capacities)
{
    if (context == nullptr || capacities == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    capacities->tlsSupported = 1;
    capacities->tlsEstablished = McuTlsFlag(&context->tlsEstablished);
    return TRUE;
}

// The MCU context of the running stack: the TLS transport and the key hand-over carry no context
// of their own.
static McuContext* _RunningMcu()
{
    return static_cast<McuContext*>(DevLoaderContext.mcuContext);
}

// ---------------------------------------------------------------------------------------------
// Secure channel

#define MCU_TLS_ATTEMPTS 10
// The longest a single endpoint read in RecvTlsPackage waits for a handshake record; together with
// the ten attempts it paces the handshake loop.
#define MCU_TLS_WAIT_MS 50u
#define MCU_TLS_SETTLE_MS 10u
// The TLS library's log level lies this far below the driver's.
#define MCU_TLS_LOG_LEVEL_OFFSET 2u

// The endpoint is process-wide, and so is its owner: one thread at a time. A receive path asks
// without waiting (a failed try always means another owner); the start and stop wait.
namespace {

// Ownership is a flag under a mutex instead of the mutex itself, because std::mutex::try_lock may
// fail without another owner, and the receive path needs a definite answer. It is not recursive: a
// thread that acquires twice waits for itself.
class TlsEndpointOwner {
public:
    void Acquire()
    {
        std::unique_lock guard(lock_);
        // The predicate is tested under the lock after every wake-up, so spurious wake-ups, or
        // another thread that was quicker, do no harm.
        released_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool TryAcquire()
    {
        std::lock_guard guard(lock_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    void Release()
    {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        // Notified after the inner scope has dropped the mutex, so a woken thread does not
        // immediately block on it.
        released_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
};
TlsEndpointOwner gTlsEndpoint;

// The endpoint for the start or the stop, for the guard's life.
class TlsEndpointHold {
public:
    // Ties the release to the scope, which covers the many early returns of _McuStartTls. Copying
    // is forbidden because a second destructor would release an endpoint that someone else may own
    // by then.
    TlsEndpointHold() { gTlsEndpoint.Acquire(); }
    ~TlsEndpointHold() { gTlsEndpoint.Release(); }
    TlsEndpointHold(const TlsEndpointHold&) = delete;
    TlsEndpointHold& operator=(const TlsEndpointHold&) = delete;
};

} // namespace

// Guards the ring and event pointers of every context against their replacement.
static std::mutex gTlsRingLock;
// Set while this thread's receive path holds the endpoint.
static thread_local bool tReceivePathHoldsEndpoint = false;

// The flags are plain integers in the context, read on other threads without a lock. The release
// store makes the work done before it visible to a reader that acquires the new value.
static void _McuTlsSetFlag(UINT32* flag, UINT32 value)
{
    std::atomic_ref<UINT32>(*flag).store(value, std::memory_order_release);
}

// The thread-local mark lets SendTlsPackage recognise that the endpoint is calling it from inside
// a read on this very thread. Enter and leave therefore have to happen on the same thread, and
// each success needs exactly one McuTlsLeaveEndpoint.
BOOL McuTlsTryEnterEndpoint()
{
    if (!gTlsEndpoint.TryAcquire()) return FALSE;
    tReceivePathHoldsEndpoint = true;
    return TRUE;
}

void McuTlsLeaveEndpoint()
{
    tReceivePathHoldsEndpoint = false;
    gTlsEndpoint.Release();
}

// Closes the event and releases the ring with its memory, wiped; under gTlsRingLock.
static void _McuTlsReleaseRing(McuContext* context)
{
    if (context->tlsEvent != nullptr) CloseHandle(context->tlsEvent);
    context->tlsEvent = nullptr;
    if (context->tlsRing != nullptr) FifoDestroy(context->tlsRing);
    context->tlsRing = nullptr;
    if (context->tlsRingMemory != nullptr) {
        SecureZeroMemory(context->tlsRingMemory, MCU_TLS_RING_SIZE);
        gfree(context->tlsRingMemory);
    }
    context->tlsRingMemory = nullptr;
}

// A new handshake event (manual reset, not signalled) and an empty ring in place of the old ones.
static BOOL _McuTlsNewRing(McuContext* context)
{
    // The new parts are created before the lock is taken, which keeps the allocations out of the
    // section the receive path waits for.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* memory = static_cast<BYTE*>(galloc0(MCU_TLS_RING_SIZE));
    Fifo* ring = memory != nullptr ? FifoCreate(memory, MCU_TLS_RING_SIZE) : nullptr;
    std::lock_guard guard(gTlsRingLock);
    _McuTlsReleaseRing(context);
    // The old ring is gone by now, so a failure leaves the context without any; McuTlsRingPut then
    // refuses records until a later start succeeds.
    if (event == nullptr || ring == nullptr) {
        if (event != nullptr) CloseHandle(event);
        gfree(memory);
        return FALSE;
    }
    context->tlsEvent = event;
    context->tlsRingMemory = memory;
    context->tlsRing = ring;
    return TRUE;
}

// Stores a whole record or nothing and does not signal; during a handshake the caller does that
// afterwards with McuTlsSignalHandshake.
BOOL McuTlsRingPut(McuContext* context, const BYTE* record, UINT32 length)
{
    std::lock_guard guard(gTlsRingLock);
    Fifo* ring = context->tlsRing;
    if (ring == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tls not inited");
        return FALSE;
    }
    // Part of a record would break the stream the endpoint reads.
    if (ring->size - FifoUsed(ring) < length) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tls ring full, record of %d bytes dropped", length);
        return FALSE;
    }
    FifoPut(ring, record, length);
    return TRUE;
}

// Wakes the endpoint read waiting in RecvTlsPackage. Call it after the record is in the ring, or
// the reader may wake and find nothing. The lock keeps the event from being closed in between.
void McuTlsSignalHandshake(McuContext* context)
{
    std::lock_guard guard(gTlsRingLock);
    if (context->tlsEvent != nullptr) SetEvent(context->tlsEvent);
}

// The endpoint's operations, each through the enclave or its twin.
static INT32 _McuTlsInit(UINT32 level)
{
    return static_cast<INT32>(SGX_SELECT_TWIN(
        "NvTlsInitUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) { return EcallNvTlsInitUnify(id, out, level); },
        [&] { return NvTlsInitUnify(level); }));
}

static INT32 _McuTlsHandshake(UINT32* state)
{
    return static_cast<INT32>(SGX_SELECT_TWIN(
        "NvTlsHandshakeUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) { return EcallNvTlsHandshakeUnify(id, out, state); },
        [&] { return NvTlsHandshakeUnify(state); }));
}

static void _McuTlsExit()
{
    SGX_SELECT_TWIN(
        "NvTlsExitUnify", kSgxCallFailed,
        [](sgx_enclave_id_t id, UINT32* out) { return EcallNvTlsExitUnify(id, out); },
        [] { return NvTlsExitUnify(); });
}

// Releases an endpoint that was set up and clears both channel flags; under the endpoint lock.
static void _McuTlsEndpointExit(McuContext* context)
{
    // Makes repeated stops harmless, and lets a start clean up after an earlier one that had set
    // the endpoint up and then failed.
    if (!McuTlsFlag(&context->tlsInited)) return;
    _McuTlsExit();
    _McuTlsSetFlag(&context->tlsInited, 0);
    _McuTlsSetFlag(&context->tlsEstablished, 0);
}

// Asks the MCU to begin the handshake and waits for no data: the records come in through the
// receive path, which puts them into the ring for _McuTlsHandshake to read.
static BOOL _McuReqTlsConnection(IoHub* hub, UINT32 ackTimeout)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    const BYTE payload[2] = {0, 0};
    BOOL result =
        IoHubMcuSendCmd(hub, kMcuCmdTlsConnection, payload, sizeof(payload), nullptr, nullptr, ackTimeout, 0);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return result;
}

// The start after the hub lock; the endpoint is this thread's throughout.
static BOOL _McuStartTls(McuContext* context, IoHub* hub)
{
    TlsEndpointHold endpoint;
    // The steps depend on their order: a fresh ring first, so no bytes of an old channel remain,
    // then the old endpoint's exit, the new one's set-up, and only then the request that makes the
    // MCU send records.
    if (!_McuTlsNewRing(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    _McuTlsEndpointExit(context);

    const UINT32 logLevel = GetDynamicConfig(0)->LogLevel;
    // The comparison avoids an unsigned wrap: driver level 5 gives 3, while 2 and below give 0.
    const UINT32 level = logLevel > MCU_TLS_LOG_LEVEL_OFFSET ? logLevel - MCU_TLS_LOG_LEVEL_OFFSET : 0;
    const INT32 init = _McuTlsInit(level);
    if (init != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tlslib_server_init failed. ret = 0x%x", init);
        return FALSE;
    }
    // Must come before the request, because _McuRecvPackageBody refuses TLS packages as long as
    // this flag is clear. It stays set when the handshake fails; the next start or stop releases
    // the endpoint then.
    _McuTlsSetFlag(&context->tlsInited, 1);
    if (!_McuReqTlsConnection(hub, GetAckTimeout(context))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }

    INT32 ret = 0;
    for (int attempt = 0; attempt < MCU_TLS_ATTEMPTS; ++attempt) {
        UINT32 state = 0;
        ret = _McuTlsHandshake(&state);
        // Both codes mean that the step needs more records, so another attempt follows. Any other
        // error ends the loop at once.
        if (ret == SEC_ERR_TLS_IN_PROGRESS || ret == SEC_ERR_TLS_NO_DATA) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "tls handshake in progress...");
            continue;
        }
        if (ret != 0) break;
        LOG_PRINT(LOG_LEVEL_INFO, "tls handshake success");
        // From here RecvTlsPackage no longer waits for the handshake event. The short pause after
        // it delays the return to the caller and with it the release of the hub lock.
        _McuTlsSetFlag(&context->tlsEstablished, 1);
        Sleep(MCU_TLS_SETTLE_MS);
        return TRUE;
    }
    // Also after ten steps still in progress: the MCU never finished its side.
    LOG_PRINT(LOG_LEVEL_ERROR, "tls handshake failed, err: 0x%x", ret);
    return FALSE;
}

BOOL McuStartTls(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (!CheckPointers(1, context) || GetIoHub(context) == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    // The lock order is hub, endpoint, ring, here and in McuStopTls. Holding the hub for the whole
    // start keeps out the commands of others who take its lock. Code that needs several of these
    // locks has to keep this order.
    IoHubEnterLock(hub);
    const BOOL result = _McuStartTls(context, hub);
    IoHubLeaveLock(hub);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return result;
}

BOOL McuStopTls(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    if (hub != nullptr) IoHubEnterLock(hub);
    {
        // Owning the endpoint means that no endpoint operation is running, so no RecvTlsPackage is
        // still waiting on the event that _McuTlsReleaseRing closes next.
        TlsEndpointHold endpoint;
        _McuTlsEndpointExit(context);
        std::lock_guard guard(gTlsRingLock);
        _McuTlsReleaseRing(context);
    }
    if (hub != nullptr) IoHubLeaveLock(hub);
    // The capture path waits for this event before it arms finger detection.
    if (initDoneEvent != nullptr) ResetEvent(initDoneEvent);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return TRUE;
}

static DWORD StartTlsThread(LPVOID argument)
{
    if (!McuStartTls(static_cast<McuContext*>(argument))) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return 0;
}

// For callers on the receive path: McuStartTls waits for records that the receive path itself has
// to deliver, so calling it there directly would wait in vain. The outcome is only logged. The
// context must stay alive until the task has run, which McuFreeContext provides for by ending the
// pool first.
void _McuStartTlsAsync(McuContext* context)
{
    if (context == nullptr || context->pool == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    ThreadPoolSchedule(context->pool, StartTlsThread, context);
}

// ---------------------------------------------------------------------------------------------
// Receive of the command-package framings

UINT32 McuTlsState()
{
    return SGX_SELECT_TWIN(
        "NvTlsGetStateUnify", 0,
        [](sgx_enclave_id_t id, UINT32* out) { return EcallNvTlsGetStateUnify(id, out); },
        [] { return NvTlsGetStateUnify(); });
}

// Decrypts the record the ring holds into `plain`: the byte count, or 0 / a negative code.
static INT32 _McuTlsRead(BYTE* plain, UINT16 capacity)
{
    UINT32 state = 0;
    return static_cast<INT32>(SGX_SELECT_TWIN(
        "NvTlsReadUnify", 0,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallNvTlsReadUnify(id, out, plain, capacity, &state);
        },
        [&] { return NvTlsReadUnify(plain, capacity, &state); }));
}

// One TLS package of the secure channel (header included; the caller checked that the buffer
// holds it and that a clear head is whole). While the handshake runs the record waits in the ring
// for the endpoint; afterwards it is decrypted at once and its plaintext, behind the five clear
// bytes, becomes the current message.
static BOOL _McuRecvTlsPackage(McuContext* context, const BYTE* package)
{
    DataIn* dataIn = context->curDataIn;
    if (dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "CurDataIn is NULL");
        return FALSE;
    }
    // With the clear-head flag, a few unencrypted bytes stand between the header and the record,
    // and the header length counts both. Without it the record follows the header directly, and
    // byte 5 is already ciphertext, so `cmd` means something only in the first case.
    const bool clearHead = (package[0] & MCU_PACKAGE_FLAG_CLEAR_HEAD) != 0;
    const UINT32 headerLength = platform::LoadLe16(package + 1);
    const UINT16 cmd = package[5];
    const BYTE* record = package + (clearHead ? MCU_PACKAGE_HEADER_SIZE + MCU_PACKAGE_CLEAR_HEAD_SIZE
                                              : MCU_PACKAGE_HEADER_SIZE);
    const UINT32 recordLength = clearHead ? headerLength - MCU_PACKAGE_CLEAR_HEAD_SIZE : headerLength;
    if (recordLength == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "empty tls record");
        return FALSE;
    }

    // A start, stop or handshake step holding the endpoint means the channel is not up.
    UINT32 state = 0;
    // Tries without waiting: a start in progress holds the endpoint while it waits for the very
    // record in this package, so blocking here would stall both. The state then stays 0, which
    // counts as a running handshake.
    const BOOL held = McuTlsTryEnterEndpoint();
    if (held) {
        state = McuTlsState();
        LOG_PRINT(LOG_LEVEL_DEBUG, "tls_state = 0x%x", state);
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "tls endpoint busy");
    }
    if (state < SEC_TLS_STATE_HANDSHAKE_OVER) {
        if (held) McuTlsLeaveEndpoint();
        // Only records of an established channel carry the clear head: one left from an earlier
        // channel would spoil this handshake.
        if (clearHead) {
            LOG_PRINT(LOG_LEVEL_ERROR, "tls record with clear head during the handshake, dropped");
            return FALSE;
        }
        // The record goes in before the signal. TRUE leaves the current message empty, so the
        // caller has nothing to dispatch and simply goes on.
        if (!McuTlsRingPut(context, record, recordLength)) return FALSE;
        LOG_PRINT(LOG_LEVEL_INFO, "tls handshake package");
        McuTlsSignalHandshake(context);
        return TRUE;
    }

    // The plaintext is shorter than its record, which a 16-bit header length bounds.
    auto* plain = static_cast<BYTE*>(galloc0(recordLength));
    INT32 read = 0;
    // Ring and read happen under the same ownership, so no start or stop can swap the ring between
    // them. If the record does not fit, `read` stays 0 and the channel is renewed below like after
    // a failed decryption.
    if (plain != nullptr && McuTlsRingPut(context, record, recordLength))
        read = _McuTlsRead(plain, static_cast<UINT16>(recordLength));
    McuTlsLeaveEndpoint();
    BOOL result = FALSE;
    if (plain == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (read < 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, "nv_tls_read failed, error: 0x%x", read);
        // A record that cannot be read leaves both sides out of step, so a new handshake is
        // scheduled on the pool. This package is lost.
        _McuStartTlsAsync(context);
    } else if (!clearHead) {
        // Byte 5 of such a package lies inside the record: there is no command to dispatch.
        LOG_PRINT(LOG_LEVEL_ERROR, "tls record without clear head, %d bytes dropped", read);
    } else {
        // The message is put together from the clear bytes and the plaintext: 100 decrypted bytes
        // behind the five clear ones make a total of 105. For an image, the five are the head that
        // _ParseChipImage skips.
        const UINT32 total = static_cast<UINT32>(read) + MCU_TLS_CLEAR_BYTES;
        LOG_PRINT(LOG_LEVEL_TRACE, "tls decrypted (%d bytes), cmd: 0x%x, len: %d", read, cmd, total);
        DataInInit(dataIn, cmd, total, nullptr, 0);
        result = DataInWrite(dataIn, package + MCU_TLS_CLEAR_BYTES_OFFSET, MCU_TLS_CLEAR_BYTES) &&
                 DataInWrite(dataIn, plain, static_cast<UINT32>(read));
    }
    if (plain != nullptr) {
        // The plaintext may be a fingerprint image; DataInWrite has taken what it needs, so this
        // copy is wiped on success and failure alike.
        SecureZeroMemory(plain, recordLength);
        gfree(plain);
    }
    return result;
}

// Turns one package into the content of curDataIn. TRUE does not mean a complete message: a
// handshake record or a command still lacking bytes also returns TRUE, and McuRecvPackage decides
// by the totals whether to dispatch.
static BOOL _McuRecvPackageBody(McuContext* context, const BYTE* bytes, UINT32 length, BOOL restartHalf)
{
    DataIn* dataIn = context->curDataIn;
    // Bytes are left from a message that never became complete. Depending on the caller's choice,
    // the new package is refused or the old remainder is thrown away and the new one read from its
    // start.
    if (dataIn != nullptr && dataIn->bytesRecved != 0) {
        if (!restartHalf) {
            LOG_PRINT(LOG_LEVEL_ERROR, "sub-package is not supported");
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_WARN, "sub-package is not supported, clear");
        DataInClear(dataIn);
    }
    // Covers the fixed fields read below, the 4-byte header and the command with its length at
    // offsets 4 to 6, for both package types.
    if (length < MCU_PACKAGE_MIN_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad package, bufferSize: %d", length);
        return FALSE;
    }
    if (!McuCheckPackageHeader(bytes)) return FALSE;
    const UINT8 type = bytes[0] >> 4;
    const UINT8 flags = bytes[0] & 0x0F;
    const UINT32 headerLength = platform::LoadLe16(bytes + 1);
    LOG_PRINT(LOG_LEVEL_TRACE, "pack flags: 0x%x, payload len: %d", flags, headerLength);

    if (dataIn == nullptr) {
        dataIn = DataInCreate();
        if (dataIn == nullptr) return FALSE;
        context->curDataIn = dataIn;
    } else {
        DataInClear(dataIn);
    }

    if (type == MCU_PACKAGE_TYPE_CMD) {
        // Bit 0 is masked out, so a command number reaches the dispatch in its even form.
        const UINT16 cmd = bytes[4] & 0xFE;
        const UINT32 total = platform::LoadLe16(bytes + 5);
        DataInInit(dataIn, cmd, total, nullptr, 0);
        const UINT32 available = length - MCU_PACKAGE_CMD_HEAD;
        // Transfers may be padded behind the message: with 57 bytes available and a total of 10,
        // only 10 are taken. With a total of 100, the 57 are stored and the message stays
        // incomplete.
        if (!DataInWrite(dataIn, bytes + MCU_PACKAGE_CMD_HEAD, total < available ? total : available))
            return FALSE;
    } else {
        if (!McuTlsFlag(&context->tlsInited)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "tls not inited");
            return FALSE;
        }
        // A TLS record must lie whole in the buffer, because _McuRecvTlsPackage relies on the
        // header length without seeing the buffer's own.
        if (length < headerLength + MCU_PACKAGE_HEADER_SIZE) {
            LOG_PRINT(LOG_LEVEL_ERROR, "sub-package is not supported");
            return FALSE;
        }
        // A record behind a clear head needs the whole head.
        if ((flags & MCU_PACKAGE_FLAG_CLEAR_HEAD) && headerLength < MCU_PACKAGE_CLEAR_HEAD_SIZE) {
            LOG_PRINT(LOG_LEVEL_ERROR, "bad package, bufferSize: %d", length);
            return FALSE;
        }
        if (!_McuRecvTlsPackage(context, bytes)) return FALSE;
    }

    // Only a complete message can be tested, since the checksum is its last byte. After a
    // handshake record the total is 0 and the other branch merely logs.
    if (dataIn->total != 0 && dataIn->bytesRecved >= dataIn->total) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "recv completed, cmd: 0x%x, len: %d", dataIn->cmd, dataIn->total);
        if (!McuCheckMessage(dataIn)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "check sum failed");
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_TRACE, "checksum ok");
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "total: %d, recved: %d", dataIn->total, dataIn->bytesRecved);
    }
    return TRUE;
}

BOOL McuRecvPackage(McuContext* context, const BYTE* bytes, UINT32 length, BOOL restartHalf)
{
    if (context == nullptr || bytes == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (!_McuRecvPackageBody(context, bytes, length, restartHalf)) {
        // A refused package takes the half-built message with it, so nothing of it can mix with
        // the next package. The DataIn itself is kept for reuse.
        if (context->curDataIn != nullptr) DataInClear(context->curDataIn);
        std::atomic_ref(context->refusedPackages).fetch_add(1u, std::memory_order_relaxed);
        return FALSE;
    }
    DataIn* dataIn = context->curDataIn;
    if (dataIn != nullptr && dataIn->total != 0 && dataIn->bytesRecved >= dataIn->total) {
        // Ownership moves to the pool. The pointer is cleared first, because the work item may be
        // finished and its DataIn freed before the schedule call returns; the next package gets a
        // new DataIn.
        context->curDataIn = nullptr;
        McuSchedulePackage(context, dataIn);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// TLS transport

UINT32 SendTlsPackage(const BYTE* buffer, UINT32 length)
{
    if (length == 0) return 0;
    // Reports the record as written although it is not sent, so the endpoint does not treat its
    // read as failed. It applies only to the thread whose receive path holds the endpoint.
    if (tReceivePathHoldsEndpoint) {
        LOG_PRINT(LOG_LEVEL_WARN, "tls record of %d bytes not sent while a record is read", length);
        return length;
    }
    McuContext* context = _RunningMcu();
    LOG_PRINT(LOG_LEVEL_TRACE, "bytes to write: %d", length);
    if (context == nullptr || buffer == nullptr || !IoHubWriteTls(GetIoHub(context), buffer, length, 0, 0)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    Sleep(1);
    return length;
}

// The endpoint's inlet. It may return fewer bytes than asked for, and 0 when nothing is there; the
// rest of a record stays in the ring for the next call.
UINT32 RecvTlsPackage(BYTE* buffer, UINT32 length)
{
    if (length == 0) return 0;
    McuContext* context = _RunningMcu();
    if (context == nullptr || buffer == nullptr) return 0;
    // The endpoint reads only inside its own operations, which a start or stop never overlaps:
    // the event read here stays open for the wait.
    HANDLE event;
    {
        std::lock_guard guard(gTlsRingLock);
        if (context->tlsRing == nullptr) return 0;
        // Only the handle is taken under the lock. The wait itself runs without it, since
        // McuTlsRingPut needs the same lock to deliver the record being waited for.
        event = context->tlsEvent;
    }
    // Once the channel is up, the receive path puts the record in the ring before it reads, so
    // there is nothing to wait for.
    if (!McuTlsFlag(&context->tlsEstablished)) {
        LOG_PRINT(LOG_LEVEL_TRACE, "wait tls connect data.");
        if (event != nullptr) GlobalWait(context->exitEvent, event, MCU_TLS_WAIT_MS);
    }
    std::lock_guard guard(gTlsRingLock);
    // Tested again because the lock was given up during the wait.
    if (context->tlsRing == nullptr) return 0;
    const UINT32 taken = FifoGet(context->tlsRing, buffer, length);
    const UINT32 left = FifoUsed(context->tlsRing);
    LOG_PRINT(LOG_LEVEL_TRACE, "bytes to read: %d, bytes read: %d, bytes left: %d", length, taken, left);
    // The event has manual reset, so it is cleared here once the ring is drained; otherwise the
    // next handshake read would return at once without data. While bytes are left it stays set,
    // and the next read goes ahead without waiting.
    if (left == 0) {
        LOG_PRINT(LOG_LEVEL_TRACE, "ring_buffer is 0,need reset TlsHandshakeEvent");
        if (context->tlsEvent != nullptr) ResetEvent(context->tlsEvent);
    }
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Key hand-over

INT32 PresetPskPskGet(BYTE* buffer, UINT32 size, UINT32* length)
{
    McuContext* context = _RunningMcu();
    if (buffer == nullptr || length == nullptr || size == 0 || context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    std::lock_guard guard(gPresetKeyLock);
    const UINT32 copied = context->presetKeyLength < size ? context->presetKeyLength : size;
    if (copied != 0) std::memcpy(buffer, context->presetKey, copied);
    *length = copied;
    LOG_PRINT(LOG_LEVEL_TRACE, "psklen: %d", copied);
    return SEC_OK;
}

// Keeps its own copy of the key, so the caller's buffer may be wiped right afterwards. The old key
// is wiped before its memory goes back, and the swap happens under the lock, so PresetPskPskGet
// never sees a pointer with the wrong length.
INT32 PresetPskPskSet(const BYTE* buffer, UINT32 length)
{
    McuContext* context = _RunningMcu();
    if (buffer == nullptr || length == 0 || context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "psklen: %d", length);
    // The held key stays until its replacement exists.
    auto* key = static_cast<BYTE*>(galloc0(length));
    if (key == nullptr) return SEC_ERR_NO_MEMORY;
    std::memcpy(key, buffer, length);
    std::lock_guard guard(gPresetKeyLock);
    if (context->presetKey != nullptr) {
        SecureZeroMemory(context->presetKey, context->presetKeyLength);
        gfree(context->presetKey);
    }
    context->presetKey = key;
    context->presetKeyLength = length;
    return SEC_OK;
}

namespace {

// The enclave's out-calls and the in-process TLS twins reach this layer's transport and key
// hand-over through the out-call target table.
[[maybe_unused]] const bool kOcallTargetsFilled = [] {
    // Runs during static initialisation. The functions look the context up at each call, so they
    // can be registered long before one exists.
    gSgxOcallTargets.recvTlsPackage = RecvTlsPackage;
    gSgxOcallTargets.sendTlsPackage = SendTlsPackage;
    gSgxOcallTargets.presetPskPskSet = PresetPskPskSet;
    gSgxOcallTargets.presetPskPskGet = PresetPskPskGet;
    return true;
}();

} // namespace

// ---------------------------------------------------------------------------------------------
// Firmware images and version names

BOOL CheckFirmware(const BYTE* image, UINT32 size)
{
    // The size is tested before 4 is subtracted, so the difference cannot wrap, and its upper
    // limit comes from the signed length that Crc32 takes.
    if (image == nullptr || size < 4 || size - 4 > 0x7FFFFFFFu) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (Crc32(image, static_cast<INT32>(size - 4)) != _U32(image + size - 4)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "crc not match");
        return FALSE;
    }
    return TRUE;
}

// Locates the body between the name, whose length is in byte 0, and the trailing CRC. The result
// points into the image, which must stay alive. The CRC itself is not tested here; CheckFirmware
// does that.
BOOL FirmwareImageBody(const BYTE* image, UINT32 size, const BYTE** body, UINT32* bodyLength)
{
    // The fixed parts are checked first, so the subtraction in the last condition cannot wrap. A
    // name that leaves no room for a body is accepted and gives a body of length 0.
    if (image == nullptr || body == nullptr || bodyLength == nullptr ||
        size < FIRMWARE_IMAGE_NAME_AT + FIRMWARE_IMAGE_CRC_SIZE ||
        image[0] > size - FIRMWARE_IMAGE_NAME_AT - FIRMWARE_IMAGE_CRC_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *body = image + FIRMWARE_IMAGE_NAME_AT + image[0];
    *bodyLength = size - FIRMWARE_IMAGE_NAME_AT - image[0] - FIRMWARE_IMAGE_CRC_SIZE;
    return TRUE;
}

BOOL FirmwareImageName(const BYTE* image, UINT32 size, char* name, UINT32 capacity)
{
    const BYTE* body = nullptr;
    UINT32 bodyLength = 0;
    // The conditions rely on their order: image[0] is read only after FirmwareImageBody has
    // accepted the image and shown that the name lies inside it. A name of 20 characters needs a
    // capacity of 21 for its terminator.
    if (name == nullptr || !FirmwareImageBody(image, size, &body, &bodyLength) || image[0] >= capacity) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    std::memcpy(name, image + FIRMWARE_IMAGE_NAME_AT, image[0]);
    name[image[0]] = '\0';
    return TRUE;
}

// Copies [begin, end) into a field of `capacity` characters; FALSE when it does not fit.
static bool _CopyField(char* field, UINT32 capacity, const char* begin, const char* end)
{
    const size_t length = static_cast<size_t>(end - begin);
    // Equality is refused too, because the terminator needs the last place: a capacity of 16 holds
    // 15 characters.
    if (length >= capacity) return false;
    std::memcpy(field, begin, length);
    field[length] = '\0';
    return true;
}

// Splits a name at its first three underscores: "A_HT_APP_10" gives chip A, platform HT, mode APP
// and number 10. The number takes all that follows, so "A_HT_APP_10_2" gives 10_2. Empty fields
// are accepted; fewer than three underscores or an overlong field fail, and the structure is then
// cleared.
BOOL ExtractFirmwareVersion(const char* name, McuFirmwareVersion* version)
{
    if (name == nullptr || version == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *version = McuFirmwareVersion{};
    // Bounded, so a name without a terminator is not read beyond the field size. A text of full
    // field size is refused, which leaves the zero from the clearing above as the terminator of
    // version->name.
    const size_t length = strnlen(name, MCU_VERSION_NAME_SIZE);
    if (length >= MCU_VERSION_NAME_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad format");
        return FALSE;
    }
    std::memcpy(version->name, name, length);
    const char* end = name + length;
    const char* first = static_cast<const char*>(std::memchr(name, '_', length));
    // Each search starts behind the underscore found before and is skipped when there was none, so
    // testing the third pointer covers all three.
    const char* second =
        first ? static_cast<const char*>(std::memchr(first + 1, '_', end - first - 1)) : nullptr;
    const char* third =
        second ? static_cast<const char*>(std::memchr(second + 1, '_', end - second - 1)) : nullptr;
    if (third == nullptr || !_CopyField(version->chip, MCU_VERSION_FIELD_SIZE, name, first) ||
        !_CopyField(version->platform, MCU_VERSION_FIELD_SIZE, first + 1, second) ||
        !_CopyField(version->mode, MCU_VERSION_FIELD_SIZE, second + 1, third) ||
        !_CopyField(version->number, MCU_VERSION_FIELD_SIZE, third + 1, end)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad format");
        *version = McuFirmwareVersion{};
        return FALSE;
    }
    return TRUE;
}

// Compares the mode field without regard to case, and as a whole: "iap" matches, "IAP2" does not.
BOOL IsIapMode(const McuFirmwareVersion* version)
{
    if (version == nullptr) return FALSE;
    return _stricmp(version->mode, "IAP") == 0 || _stricmp(version->mode, "TESTIAP") == 0;
}

// The fourth "_"-separated field of a name: [*begin, *end); false when the name has none.
static bool _FourthField(const char* name, const char** begin, const char** end)
{
    // Skips three underscores. Unlike ExtractFirmwareVersion, the field ends at a fourth one:
    // "A_HT_APP_10_2" yields 10 here. An underscore at the very end gives an empty field, not a
    // failure.
    const char* p = name;
    for (int i = 0; i < 3; ++i) {
        p = std::strchr(p, '_');
        if (p == nullptr) return false;
        ++p;
    }
    const char* stop = std::strchr(p, '_');
    *begin = p;
    *end = stop != nullptr ? stop : p + std::strlen(p);
    return true;
}

// Compares only the fourth fields, so "A_HT_APP_12" and "B_HT_IAP_12" count as the same version.
// The comparison is textual: 012 and 12 differ. A name without a fourth field equals nothing, not
// even itself.
BOOL IsSameVersionNumber(const char* first, const char* second)
{
    if (first == nullptr || second == nullptr) return FALSE;
    const char *b1, *e1, *b2, *e2;
    if (!_FourthField(first, &b1, &e1) || !_FourthField(second, &b2, &e2)) return FALSE;
    // The lengths are compared first, so memcmp stays inside both fields, and 1 is not taken for
    // the beginning of 12.
    return (e1 - b1) == (e2 - b2) && std::memcmp(b1, b2, static_cast<size_t>(e1 - b1)) == 0;
}
