// The framed link layer.
#include "driver/DIRO/tcp/Link.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/clock.h"
#include "platform/endian.h"

LinkCrcOps gLinkCrcOps = {};

// 1: the CRC is stored little-endian (Update and Final); 0 would store it big-endian.
static const BYTE kLinkCrcLittleEndian = 1;

const LinkOpenCloseOps LinkDefaultOpenCloseOps = {LinkNoop, LinkNoop};
const LinkIoOps LinkDefaultIoOps = {LinkWriteFrame, LinkWaitRecvEvent, LinkCheckFrameCrc};
const LinkTimeOps LinkDefaultTimeOps = {LinkGetTimeMs, LinkTimeLeft};

// The CRC of `length` bytes as it is stored behind them; FALSE when none is installed.
static BOOL _LinkCrc(const BYTE* bytes, UINT32 length, BYTE out[4])
{
    const LinkCrcOps& ops = gLinkCrcOps;
    auto update = kLinkCrcLittleEndian ? ops.Update : ops.UpdateBe;
    auto final = kLinkCrcLittleEndian ? ops.Final : ops.FinalBe;
    if (ops.Init == nullptr || update == nullptr || final == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "no crc installed");
        return FALSE;
    }
    UINT32 accumulator = 0;
    ops.Init(&accumulator);
    update(&accumulator, bytes, length);
    final(&accumulator, out);
    return TRUE;
}

static bool _LinkEndpointUsable(const LinkEndpoint* endpoint)
{
    return endpoint != nullptr && endpoint->io != nullptr && endpoint->openClose != nullptr &&
           endpoint->ioOps != nullptr && endpoint->time != nullptr && endpoint->incoming != nullptr &&
           endpoint->outgoing != nullptr && endpoint->mailbox != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Endpoints

BOOL LinkEndpointInit(LinkEndpoint* endpoint, LinkIoContext* io, UINT32 incomingSize, UINT32 outgoingSize)
{
    if (endpoint == nullptr || io == nullptr || incomingSize < LINK_FRAME_OVERHEAD ||
        outgoingSize < LINK_FRAME_OVERHEAD) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    std::memset(endpoint, 0, sizeof(*endpoint));
    InitializeCriticalSection(&endpoint->mailboxLock);
    endpoint->io = io;
    endpoint->openClose = &LinkDefaultOpenCloseOps;
    endpoint->ioOps = &LinkDefaultIoOps;
    endpoint->time = &LinkDefaultTimeOps;
    endpoint->pieceSize = LINK_PIECE_SIZE;
    endpoint->incomingSize = incomingSize;
    endpoint->outgoingSize = outgoingSize;
    endpoint->incoming = static_cast<BYTE*>(galloc0(incomingSize));
    endpoint->mailbox = static_cast<BYTE*>(galloc0(incomingSize));
    endpoint->outgoing = static_cast<BYTE*>(galloc0(outgoingSize));
    return endpoint->incoming != nullptr && endpoint->mailbox != nullptr && endpoint->outgoing != nullptr;
}

void LinkEndpointRelease(LinkEndpoint* endpoint)
{
    if (endpoint == nullptr || endpoint->io == nullptr) return;
    gfree(endpoint->incoming);
    gfree(endpoint->mailbox);
    gfree(endpoint->outgoing);
    DeleteCriticalSection(&endpoint->mailboxLock);
    std::memset(endpoint, 0, sizeof(*endpoint));
}

BOOL LinkPutFrame(LinkEndpoint* endpoint, const BYTE* bytes, UINT32 length)
{
    if (!_LinkEndpointUsable(endpoint) || bytes == nullptr) return FALSE;
    const UINT32 count = length < endpoint->incomingSize ? length : endpoint->incomingSize;
    EnterCriticalSection(&endpoint->mailboxLock);
    std::memcpy(endpoint->mailbox, bytes, count);
    endpoint->mailboxLength = count;
    const BOOL set = SetEvent(endpoint->io->recvEvent);
    LeaveCriticalSection(&endpoint->mailboxLock);
    return set;
}

// Forgets an answer that arrived before the frame it would answer was written: a late answer to
// an earlier frame, or a repeated one.
static void _LinkDropAnswer(LinkEndpoint* endpoint)
{
    EnterCriticalSection(&endpoint->mailboxLock);
    endpoint->mailboxLength = 0;
    ResetEvent(endpoint->io->recvEvent);
    LeaveCriticalSection(&endpoint->mailboxLock);
}

// ---------------------------------------------------------------------------------------------
// Frames

INT32 LinkBuildFrame(const BYTE* payload, UINT8 type, UINT16 length, UINT16 sequence, BYTE* frame)
{
    frame[0] = type;
    platform::StoreLe16(frame + 1, length);
    platform::StoreLe16(frame + 3, sequence);
    if (length != 0) std::memcpy(frame + LINK_FRAME_HEAD, payload, length);
    return _LinkCrc(frame, length + LINK_FRAME_HEAD, frame + LINK_FRAME_HEAD + length) ? 0 : LINK_ERROR;
}

INT32 LinkCheckFrameCrc(LinkEndpoint* endpoint)
{
    if (endpoint == nullptr || endpoint->incoming == nullptr) return 1;
    const BYTE* frame = endpoint->incoming;
    if (endpoint->incomingLength < LINK_FRAME_OVERHEAD) return 1;
    const UINT32 length = platform::LoadLe16(frame + 1);
    // The length field decides where the CRC lies: it must stay inside what arrived.
    if (length > endpoint->pieceSize || length + LINK_FRAME_OVERHEAD > endpoint->incomingLength) return 1;
    BYTE crc[4];
    if (!_LinkCrc(frame, length + LINK_FRAME_HEAD, crc)) return 1;
    return std::memcmp(crc, frame + LINK_FRAME_HEAD + length, sizeof(crc)) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// I/O

// Waits for `handle` or the endpoint's exit event: 0, LINK_ERROR_TIMEOUT or LINK_ERROR.
static INT32 _LinkWait(const LinkIoContext* io, HANDLE handle, UINT32 timeoutMs)
{
    HANDLE handles[2] = {io->exitEvent, handle};
    const DWORD first = io->exitEvent != nullptr ? 0 : 1;
    const DWORD result = WaitForMultipleObjects(2 - first, handles + first, FALSE, timeoutMs);
    if (result == WAIT_TIMEOUT) return LINK_ERROR_TIMEOUT;
    if (result == WAIT_OBJECT_0 + 1 - first) return 0;
    return LINK_ERROR;
}

INT32 LinkWriteFrame(LinkEndpoint* endpoint, const BYTE* frame, UINT32 timeoutMs)
{
    if (endpoint == nullptr || endpoint->io == nullptr || endpoint->io->write == nullptr || frame == nullptr)
        return LINK_ERROR_INVALID_PARAM;
    if (timeoutMs == 0) return LINK_ERROR_TIMEOUT;
    LinkIoContext* io = endpoint->io;
    const INT32 locked = _LinkWait(io, io->writeLock, timeoutMs);
    if (locked != 0) return locked;

    const UINT32 length = platform::LoadLe16(frame + 1) + LINK_FRAME_OVERHEAD;
    UINT32 written = 0;
    const NTSTATUS status = io->write(io->owner, frame, length, &written, timeoutMs);
    // A frame whose length is a multiple of 64 ends exactly on a USB packet; the single byte
    // behind it ends the transfer. Its result does not matter.
    if (NT_SUCCESS(status) && length % 64 == 0 && length < 8192) {
        const BYTE filler = LINK_FILLER_BYTE;
        UINT32 fillerWritten = 0;
        io->write(io->owner, &filler, 1, &fillerWritten, LINK_FILLER_TIMEOUT_MS);
    }
    if (!SetEvent(io->writeLock)) return LINK_ERROR;

    if (NT_SUCCESS(status)) {
        // A frame cut short never reaches the other side whole.
        if (written == length) return 0;
        LOG_PRINT(LOG_LEVEL_ERROR, "bytes to write: %d, bytes written: %d", length, written);
        return LINK_ERROR;
    }
    return status == STATUS_IO_TIMEOUT ? LINK_ERROR_TIMEOUT : LINK_ERROR;
}

INT32 LinkWaitRecvEvent(LinkEndpoint* endpoint, BYTE* frame, UINT32 timeoutMs)
{
    if (!_LinkEndpointUsable(endpoint) || frame == nullptr) return LINK_ERROR_INVALID_PARAM;
    const INT32 result = _LinkWait(endpoint->io, endpoint->io->recvEvent, timeoutMs);
    if (result != 0) return result;
    EnterCriticalSection(&endpoint->mailboxLock);
    const UINT32 length = endpoint->mailboxLength;
    std::memcpy(frame, endpoint->mailbox, length);
    endpoint->mailboxLength = 0;
    ResetEvent(endpoint->io->recvEvent);
    LeaveCriticalSection(&endpoint->mailboxLock);
    if (frame == endpoint->incoming) endpoint->incomingLength = length;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Time

UINT32 LinkGetTimeMs()
{
    // The process clock: monotonic, and sped up with it in tests.
    return static_cast<UINT32>(GetTickCount64());
}

UINT32 LinkTimeLeft(UINT32 startMs, UINT32 timeoutMs)
{
    if (timeoutMs == INFINITE) return INFINITE;
    const UINT32 elapsed = LinkGetTimeMs() - startMs;
    return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}

INT32 LinkNoop(LinkEndpoint* endpoint, UINT32 value)
{
    (void)endpoint;
    (void)value;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Protocol

static UINT8 _FrameType(const LinkEndpoint* endpoint)
{
    return endpoint->incoming[0];
}

// The frame in the incoming-frame buffer, as a receiver remembers it.
static LinkFrameMark _FrameMark(const LinkEndpoint* endpoint)
{
    const BYTE* frame = endpoint->incoming;
    const UINT16 length = platform::LoadLe16(frame + 1);
    return {platform::LoadLe16(frame + 3), length, frame[0],
            platform::LoadLe32(frame + LINK_FRAME_HEAD + length)};
}

static bool _SameFrame(const LinkFrameMark& a, const LinkFrameMark& b)
{
    return a.sequence == b.sequence && a.length == b.length && a.type == b.type && a.crc == b.crc;
}

INT32 LinkSendFrames(LinkEndpoint* endpoint, const BYTE* message, UINT32 length, UINT32 timeoutMs)
{
    // Sequence numbers are 16 bits: a message of more frames than that cannot be numbered.
    if (!_LinkEndpointUsable(endpoint) || message == nullptr || length == 0 || endpoint->pieceSize == 0 ||
        endpoint->outgoingSize < endpoint->pieceSize + LINK_FRAME_OVERHEAD ||
        (length - 1) / endpoint->pieceSize >= 0xFFFFu)
        return LINK_ERROR_INVALID_PARAM;
    const LinkIoOps* ops = endpoint->ioOps;
    const UINT32 start = endpoint->time->GetTimeMs();
    UINT16 sequence = 1;
    UINT32 offset = 0;
    while (offset < length) {
        const UINT32 rest = length - offset;
        const UINT16 piece = static_cast<UINT16>(rest > endpoint->pieceSize ? endpoint->pieceSize : rest);
        const UINT8 type = rest > endpoint->pieceSize ? LINK_FRAME_DATA_MORE : LINK_FRAME_DATA_LAST;
        const INT32 built = LinkBuildFrame(message + offset, type, piece, sequence, endpoint->outgoing);
        if (built != 0) return built;

        bool acked = false;
        while (!acked) {
            // Only an answer that arrives after this write can be this frame's.
            _LinkDropAnswer(endpoint);
            const INT32 written =
                ops->WriteFrame(endpoint, endpoint->outgoing, endpoint->time->TimeLeft(start, timeoutMs));
            if (written != 0) return written;
            for (;;) {
                const INT32 waited = ops->WaitRecvEvent(endpoint, endpoint->incoming,
                                                        endpoint->time->TimeLeft(start, timeoutMs));
                if (waited != 0) return waited;
                if (ops->CheckFrameCrc(endpoint) != 0 || _FrameType(endpoint) == LINK_FRAME_NAK) break;
                if (_FrameType(endpoint) == LINK_FRAME_ACK) {
                    acked = true;
                    break;
                }
                // Not an answer: keep waiting for one.
            }
        }
        offset += piece;
        ++sequence;
    }
    return static_cast<INT32>(length);
}

// How a received data frame relates to the message being put together.
enum class LinkFrameRole {
    Next,          // the next frame of the message (the first one included)
    Restart,       // the first frame of a new message while one was under way
    Repeat,        // the frame taken last, sent again because its ACK did not arrive
    RepeatOfLast,  // the last frame of the message taken before, sent again
    OutOfSequence, // anything else: not answered, so the sender's send fails
};

static LinkFrameRole _LinkFrameRole(const LinkEndpoint* endpoint, const LinkFrameMark& last,
                                    const LinkFrameMark& frame)
{
    if (last.sequence != 0 && _SameFrame(frame, last)) return LinkFrameRole::Repeat;
    if (frame.sequence == last.sequence + 1) return LinkFrameRole::Next;
    if (frame.sequence == 1) return LinkFrameRole::Restart;
    // A new message begins with sequence 1: the last frame of the one before, when it was not the
    // message's first, can only be a repeat.
    if (last.sequence == 0 && endpoint->lastMessageFrame.sequence > 1 &&
        _SameFrame(frame, endpoint->lastMessageFrame))
        return LinkFrameRole::RepeatOfLast;
    return LinkFrameRole::OutOfSequence;
}

INT32 LinkRecvFrames(LinkEndpoint* endpoint, BYTE* buffer, UINT32 capacity, UINT32 timeoutMs)
{
    if (!_LinkEndpointUsable(endpoint) || buffer == nullptr || capacity == 0 ||
        endpoint->outgoingSize < LINK_FRAME_OVERHEAD)
        return LINK_ERROR_INVALID_PARAM;
    const LinkIoOps* ops = endpoint->ioOps;
    const UINT32 start = endpoint->time->GetTimeMs();
    UINT32 received = 0;
    LinkFrameMark last = {};
    bool lastFrame = false;
    INT32 result = 0;
    for (;;) {
        const INT32 waited =
            ops->WaitRecvEvent(endpoint, endpoint->incoming, endpoint->time->TimeLeft(start, timeoutMs));
        if (waited != 0) {
            result = waited;
            break;
        }
        UINT8 answer = LINK_FRAME_ACK;
        if (ops->CheckFrameCrc(endpoint) != 0) {
            answer = LINK_FRAME_NAK;
        } else {
            const UINT8 type = _FrameType(endpoint);
            if (type != LINK_FRAME_DATA_MORE && type != LINK_FRAME_DATA_LAST) continue;
            const LinkFrameMark frame = _FrameMark(endpoint);
            switch (_LinkFrameRole(endpoint, last, frame)) {
            case LinkFrameRole::OutOfSequence:
                LOG_PRINT(LOG_LEVEL_WARN, "frame out of sequence: %d after %d, ignore", frame.sequence,
                          last.sequence);
                continue;
            case LinkFrameRole::RepeatOfLast:
                LOG_PRINT(LOG_LEVEL_WARN, "last frame of the previous message repeated, seq: %d",
                          frame.sequence);
                break;
            case LinkFrameRole::Repeat:
                // Its payload is in place already: counted once.
                break;
            case LinkFrameRole::Restart:
                LOG_PRINT(LOG_LEVEL_WARN, "message restarted after %d bytes", received);
                received = 0;
                [[fallthrough]];
            case LinkFrameRole::Next:
                if (frame.length > capacity - received) {
                    endpoint->lastMessageFrame = {};
                    return LINK_ERROR_OVERFLOW;
                }
                std::memcpy(buffer + received, endpoint->incoming + LINK_FRAME_HEAD, frame.length);
                received += frame.length;
                last = frame;
                lastFrame = type == LINK_FRAME_DATA_LAST;
                break;
            }
        }
        if (LinkBuildFrame(nullptr, answer, 0, 0, endpoint->outgoing) != 0) {
            result = LINK_ERROR;
            break;
        }
        const INT32 written =
            ops->WriteFrame(endpoint, endpoint->outgoing, endpoint->time->TimeLeft(start, timeoutMs));
        if (written == LINK_ERROR_TIMEOUT || (written != 0 && answer == LINK_FRAME_ACK && lastFrame)) {
            result = written;
            break;
        }
        if (answer == LINK_FRAME_ACK && lastFrame) break;
    }
    if (result < 0) {
        endpoint->lastMessageFrame = {};
        return result;
    }
    endpoint->lastMessageFrame = last;
    return static_cast<INT32>(received);
}
