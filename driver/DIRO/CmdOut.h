// The command record: one transfer through an I/O hub, with the events its answer arrives on.
//
// A record is reference counted. The hub operation that creates it holds the first reference; the
// receive path takes a second one under the hub's spin lock while it delivers the reply. Whoever
// drops the last reference destroys the record, so its events outlive both users.
#pragma once

#include "platform/types.h"

// Record types (the transport slot each one uses is told in IoHub.h).
enum CmdOutType : UINT32 {
    CMD_OUT_READ_RAW = 0,
    CMD_OUT_WRITE_RAW = 1,
    CMD_OUT_READ_REG = 2,
    CMD_OUT_WRITE_REG = 3,
    CMD_OUT_MCU_CMD = 4,
    CMD_OUT_WRITE_TLS = 5,
};

// Transfer status: a status counts as failed only when both of its top two bits are set.
#define CMD_OUT_STATUS_OK 0u
#define CMD_OUT_STATUS_MISMATCH 0xE0000001u  // the reply's command does not belong to the command
#define CMD_OUT_STATUS_TOO_LARGE 0xE0000003u // the reply is larger than the output buffer
#define CMD_OUT_STATUS_TIMEOUT 0xE0000004u   // acknowledgement, incoming data or processing
inline bool CmdOutStatusFailed(UINT32 status)
{
    return (status >> 30) == 3;
}

struct CmdOut {
    UINT32 refCount;
    UINT32 type;
    UINT16 cmd;       // MCU command (type 4), else 0
    UINT16 regAddr;   // types 2 and 3, else 0
    BYTE* inBuffer;   // borrowed from the caller
    UINT32 inLength;  // 0 without an input buffer
    BYTE* outBuffer;  // borrowed from the caller
    UINT32 outLength; // capacity; 0 without an output buffer
    UINT64 extra;
    UINT32 ackTimeout;    // ms; 0: no acknowledgement stage
    HANDLE ackEvent;      // manual reset; only with an acknowledgement time-out
    UINT32 dataInTimeout; // ms; 0: no data-in and no processing stage
    HANDLE dataInEvent;   // manual reset; only with a data-in time-out
    HANDLE dataProcEvent; // manual reset; only with a data-in time-out
    UINT32 status;        // written by the receive path before it sets an event, by the waiter after
    UINT32 recvLength;    // length of the reply the receive path delivered
    UINT32 expectedReplyCmd;
    // Set, under the hub's spin lock, when the hub operation has returned to its caller: the
    // output buffer is the caller's again and a late reply must not be copied into it.
    UINT32 abandoned;
};

// A new record with one reference, or NULL. The expected reply command is replyCmd, except for
// the command classes 0x80-0x8F and 0xC0-0xCF and the commands 0xAE and 0, which expect 0 (such
// a record matches a reply by its own command).
CmdOut* CmdOutCreate(UINT32 type, UINT16 cmd, UINT16 regAddr, const void* inBuffer, UINT32 inLength,
                     void* outBuffer, UINT32 outLength, UINT64 extra, UINT32 ackTimeout, UINT32 dataInTimeout,
                     UINT32 replyCmd);
void CmdOutAddRef(CmdOut* cmdOut);
// Drops one reference; the last one destroys the record.
void CmdOutRelease(CmdOut* cmdOut);
// Closes the events that exist and frees the record (not the callers' buffers).
void CmdOutDestroy(CmdOut* cmdOut);

// The status and received length as the other thread of the protocol left them.
UINT32 CmdOutGetStatus(const CmdOut* cmdOut);
void CmdOutSetStatus(CmdOut* cmdOut, UINT32 status);
// The receive path's status write: a command whose waiter has timed out keeps its time-out, so that
// a reply arriving late never turns it into a success or another failure (and so never skips
// the retry). FALSE when the status stayed as it was.
BOOL CmdOutSetReplyStatus(CmdOut* cmdOut, UINT32 status);
