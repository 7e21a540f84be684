// The framed link layer: whole messages over a byte pipe that carries one transfer at a time.
//
// A message travels as data frames of at most one piece each; every data frame is answered by the
// other side with an ACK or a NAK (stop and wait), refused or damaged frames are sent again, and
// the receiver puts the frames back together. The protocol works on an endpoint (one per
// direction) through three small operation tables, so that it touches no operating-system object
// itself; the link adapter owns the endpoints, supplies the pipe write and runs the protocol on
// its threads.
//
// Frame (little-endian, the same in both directions):
//   u8 type (1 data with more to follow, 2 last data, 3 NAK, 4 ACK), u16 payload length n,
//   u16 sequence (1 for a message's first frame, one more for each further frame, 0 in ACK and
//   NAK), n payload bytes, u32 CRC-32 of the first n + 5 bytes.
// ACK and NAK are 9 bytes and name no frame. After a frame whose length is a multiple of 64 (and
// below 8,192) one more transfer of the single byte 0xFF follows, which the other side ignores.
#pragma once

#include <cstddef>

#include "platform/sync.h"
#include "platform/types.h"

#define LINK_FRAME_DATA_MORE 1u
#define LINK_FRAME_DATA_LAST 2u
#define LINK_FRAME_NAK 3u
#define LINK_FRAME_ACK 4u

#define LINK_FRAME_HEAD 5u     // type, length, sequence
#define LINK_FRAME_OVERHEAD 9u // head and CRC
#define LINK_FRAME_MAX 4096u
#define LINK_PIECE_SIZE 4087u // the payload of a frame of LINK_FRAME_MAX bytes
#define LINK_ANSWER_BUFFER 16u
#define LINK_FILLER_BYTE 0xFFu
#define LINK_FILLER_TIMEOUT_MS 100u

// Results (negative).
#define LINK_ERROR (-30000)               // a wait, a write or the release of the write lock failed
#define LINK_ERROR_TIMEOUT (-30004)       // the time ran out
#define LINK_ERROR_INVALID_PARAM (-30006) // a NULL endpoint, table or buffer, or a zero length
#define LINK_ERROR_OVERFLOW (-30007)      // a received message does not fit the caller's buffer

// The owner's pipe write: (owner, bytes, length, bytes written, time-out ms) -> a status that is
// not negative on success; STATUS_IO_TIMEOUT counts as a time-out.
using LinkWriteFn = NTSTATUS (*)(PVOID owner, const BYTE* bytes, UINT32 length, UINT32* written,
                                 UINT32 timeoutMs);

// The CRC-32 of the frames: the standard reflected CRC-32 (initial value and final XOR
// 0xFFFFFFFF; "123456789" gives 0xCBF43926). It is the MCU layer's, which lies above this one, so
// the MCU layer installs its functions here; until it does, no frame can be built or checked.
// Update and Final store the CRC little-endian, UpdateBe and FinalBe big-endian.
struct LinkCrcOps {
    void (*Init)(UINT32* accumulator);
    void (*Update)(UINT32* accumulator, const void* bytes, UINT32 length);
    void (*Final)(UINT32* accumulator, BYTE output[4]);
    void (*UpdateBe)(UINT32* accumulator, const void* bytes, UINT32 length);
    void (*FinalBe)(UINT32* accumulator, BYTE output[4]);
};
extern LinkCrcOps gLinkCrcOps;

struct LinkEndpoint;

// What the I/O operations of an endpoint work on.
struct LinkIoContext {
    PVOID owner;
    HANDLE writeLock; // auto-reset event, signalled while free; shared by both endpoints
    HANDLE recvEvent; // manual reset; set when a frame arrived for the endpoint
    LinkWriteFn write;
    HANDLE exitEvent; // manual reset, may be NULL; when set, every wait of the endpoint fails
};

struct LinkOpenCloseOps {
    INT32 (*Open)(LinkEndpoint* endpoint, UINT32 value);
    INT32 (*Close)(LinkEndpoint* endpoint, UINT32 value);
};

struct LinkIoOps {
    INT32 (*WriteFrame)(LinkEndpoint* endpoint, const BYTE* frame, UINT32 timeoutMs);
    INT32 (*WaitRecvEvent)(LinkEndpoint* endpoint, BYTE* frame, UINT32 timeoutMs);
    INT32 (*CheckFrameCrc)(LinkEndpoint* endpoint);
};

struct LinkTimeOps {
    UINT32 (*GetTimeMs)();
    UINT32 (*TimeLeft)(UINT32 startMs, UINT32 timeoutMs);
};

// What a receiver remembers of a data frame it took, to know the frame when it comes again.
struct LinkFrameMark {
    UINT16 sequence; // 0: none
    UINT16 length;
    UINT8 type;
    UINT32 crc;
};

// One direction of the link.
//
// A frame that arrives for the endpoint is put into its mailbox (LinkPutFrame, under the mailbox
// lock, from the bus thread); the protocol thread takes it from there into the incoming-frame
// buffer when its wait ends, so the bus never writes a buffer the protocol is reading.
struct LinkEndpoint {
    LinkIoContext* io;
    const LinkOpenCloseOps* openClose;
    const LinkIoOps* ioOps;
    const LinkTimeOps* time;
    UINT32 pieceSize;
    BYTE* incoming; // the frame being looked at
    UINT32 incomingSize;
    UINT32 incomingLength; // bytes of that frame that arrived
    BYTE* outgoing;        // where the endpoint builds the frame it writes
    UINT32 outgoingSize;
    BYTE* mailbox; // incomingSize bytes
    UINT32 mailboxLength;
    CRITICAL_SECTION mailboxLock;
    // The receiver's memory of the last message it took: its last frame, so that a repeat of that
    // frame is not taken for a new message.
    LinkFrameMark lastMessageFrame;
};

extern const LinkOpenCloseOps LinkDefaultOpenCloseOps;
extern const LinkIoOps LinkDefaultIoOps;
extern const LinkTimeOps LinkDefaultTimeOps;

// Sets up an endpoint over a filled I/O context: the default tables, the piece size and the
// frame buffers (incoming and mailbox of `incomingSize`, outgoing of `outgoingSize` bytes). FALSE
// when memory runs out; what was allocated is released by LinkEndpointRelease.
BOOL LinkEndpointInit(LinkEndpoint* endpoint, LinkIoContext* io, UINT32 incomingSize, UINT32 outgoingSize);
// Frees the frame buffers and the mailbox lock of an endpoint set up by LinkEndpointInit (also
// after it failed) and clears it.
void LinkEndpointRelease(LinkEndpoint* endpoint);

// The bus side: puts a frame that arrived into the endpoint's mailbox (at most its incoming size,
// replacing one that was not taken yet) and sets its receive event. FALSE when setting the event
// failed.
BOOL LinkPutFrame(LinkEndpoint* endpoint, const BYTE* bytes, UINT32 length);

// Sends one message as frames of at most the piece size; the whole message shares one time-out.
// The length on success, else a result code.
INT32 LinkSendFrames(LinkEndpoint* endpoint, const BYTE* message, UINT32 length, UINT32 timeoutMs);
// Receives one message into the buffer; the bytes received on success, else a result code.
INT32 LinkRecvFrames(LinkEndpoint* endpoint, BYTE* buffer, UINT32 capacity, UINT32 timeoutMs);

// Writes a frame (type, length and sequence little-endian, length bytes of payload, CRC) into
// `frame`, which holds at least length + 9 bytes. 0, or LINK_ERROR when no CRC is installed.
INT32 LinkBuildFrame(const BYTE* payload, UINT8 type, UINT16 length, UINT16 sequence, BYTE* frame);

// The I/O table.
INT32 LinkWriteFrame(LinkEndpoint* endpoint, const BYTE* frame, UINT32 timeoutMs);
// Waits for the endpoint's receive event; signalled: takes the frame from the mailbox into
// `frame` (the endpoint's incoming-frame buffer), resets the event and returns 0.
INT32 LinkWaitRecvEvent(LinkEndpoint* endpoint, BYTE* frame, UINT32 timeoutMs);
// 0 when the frame in the incoming-frame buffer is whole and its CRC is right; 1 (damaged) when
// its length field is larger than the piece size or than the bytes that arrived, or the CRC
// differs.
INT32 LinkCheckFrameCrc(LinkEndpoint* endpoint);

// The time table: a millisecond count that wraps at 2^32, and the part of a time-out left since
// a start (0xFFFFFFFF: no limit).
UINT32 LinkGetTimeMs();
UINT32 LinkTimeLeft(UINT32 startMs, UINT32 timeoutMs);

// Open and close of the open/close table: nothing to do.
INT32 LinkNoop(LinkEndpoint* endpoint, UINT32 value);
