// The I/O hub: every transfer between the driver and the sensor hardware passes through one.
//
// A hub serialises transfers, calls the four transport operations its owner installed, and for a
// command waits for its answer in up to three stages: the acknowledgement, the incoming data and
// the processing of that data by the receive path. The receive path runs on another thread and
// reports those stages with IoHubNotifyAck, IoHubNotifyDataIn(2) and IoHubNotifyDataProcessed.
//
// Waits on a transfer's thread, in order: USB write gate, hub lock, writer enabled, (device
// powered up), current command := record, transport call, acknowledgement (when the record has an
// acknowledgement time-out), incoming data (when it has a data-in time-out), current command :=
// NULL, hub lock released, processing (fixed 1,500 ms, when it has a data-in time-out).
//
// The transfer status is reset once, before the send: a failure that the receive path stored is
// never wiped by a later stage. A reply that arrives after its caller has returned is never
// copied into the caller's buffer.
#pragma once

#include "driver/Contract/IoTransport.h"
#include "driver/DIRO/CmdOut.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct IoHub {
    HANDLE exitEvent;         // manual reset; set when the hub is freed, ends every wait
    HANDLE writerEnableEvent; // manual reset, signalled; reset while an ISR reads the bus itself
    WDFIOTARGET ioTarget;
    CRITICAL_SECTION lock; // recursive
    UINT32 retry;          // 1: a command that timed out is sent once more
    IoHubIo io;
    PVOID ioContext;
    CmdOut* curCmd; // the transfer waiting for its answer; read by the receive path under spinLock
    // A word taken by atomic exchange, yielding while it is held: it guards a few instructions on
    // each side (the current command, a record's abandonment, a reply's copy), never a wait.
    UINT32 spinLock;
    // Transfers running on the hub; IoHubFree waits for them to leave before it frees the hub.
    UINT32 users;
};

// The fixed wait of the processing stage, whatever the record's time-outs.
#define IO_HUB_PROCESS_TIMEOUT_MS 1500u
// Inputs of a command of this many bytes or more are refused.
#define IO_HUB_MAX_CMD_INPUT 0x10000u

IoHub* IoHubCreate(WDFIOTARGET ioTarget);
void IoHubFree(IoHub* hub);
// `size` must be sizeof(IoHubIo); otherwise nothing changes.
void IoHubSetIo(IoHub* hub, const void* io, UINT32 size, PVOID context);
WDFIOTARGET IoHubGetIoTarget(IoHub* hub);
void IoHubEnterLock(IoHub* hub);
void IoHubLeaveLock(IoHub* hub);
void IoHubDisableWriter(IoHub* hub, UINT32 disable);
void IoHubEnableRetry(IoHub* hub, UINT32 enable);

BOOL IoHubWriteRaw(IoHub* hub, const void* buffer, UINT32 length, UINT64 value);
BOOL IoHubReadReg(IoHub* hub, UINT16 address, void* buffer, UINT32 capacity);
BOOL IoHubWriteReg(IoHub* hub, UINT16 address, const void* buffer, UINT32 length);
BOOL IoHubWriteTls(IoHub* hub, const void* buffer, UINT32 length, UINT32 ackTimeout, UINT32 dataInTimeout);
// *outLength is the output capacity on entry (the pointer may be NULL: no reply buffer) and the
// length of the delivered reply after a successful run; it is left alone on failure.
BOOL IoHubMcuSendCmd2(IoHub* hub, UINT16 cmd, const void* inBuffer, UINT32 inLength, void* outBuffer,
                      UINT32* outLength, UINT32 ackTimeout, UINT32 dataInTimeout, UINT32 replyCmd);
BOOL IoHubMcuSendCmd(IoHub* hub, UINT16 cmd, const void* inBuffer, UINT32 inLength, void* outBuffer,
                     UINT32* outLength, UINT32 ackTimeout, UINT32 dataInTimeout);

// Receive side.
void IoHubNotifyAck(IoHub* hub);
// The same for framings whose acknowledgements name the command: only a waiting command `cmd` is
// acknowledged.
void IoHubNotifyAckOf(IoHub* hub, UINT16 cmd);
// Hands the current command, with a reference of the caller's, through `out` (NULL when none is
// waiting or the reply is foreign); the caller passes it to IoHubNotifyDataProcessed and then
// releases it with CmdOutRelease.
void IoHubNotifyDataIn(IoHub* hub, UINT16 replyCmd, CmdOut** out);
void IoHubNotifyDataIn2(IoHub* hub, UINT16 replyCmd, UINT32 status, CmdOut** out);
void IoHubNotifyDataProcessed(IoHub* hub, CmdOut* cmdOut, UINT16 replyCmd, const void* data, UINT32 length);

void IoHubSpinLock(UINT32* lock);
void IoHubSpinUnlock(UINT32* lock);
void IoHubSpinReset(UINT32* lock);
