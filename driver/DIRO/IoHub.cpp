// The I/O hub.
#include "driver/DIRO/IoHub.h"

#include <atomic>
#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Handle.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/UsbError.h"
#include "platform/process.h"

namespace {
// Counts a transfer in for the life of one hub operation.
class IoHubUser {
public:
    // Both users of this guard construct it before _IoHubExec and leave its scope after
    // _IoHubReleaseCmd, so the count stays above zero until the transfer has touched the hub's
    // spin lock for the last time. It covers only transfers already counted in: callers must start
    // no new one once IoHubFree is running.
    explicit IoHubUser(IoHub* hub) : hub_(hub) { std::atomic_ref(hub_->users).fetch_add(1u); }
    ~IoHubUser() { std::atomic_ref(hub_->users).fetch_sub(1u); }
    IoHubUser(const IoHubUser&) = delete;
    IoHubUser& operator=(const IoHubUser&) = delete;

private:
    IoHub* hub_;
};
} // namespace

static UINT32 _HandleLow(HANDLE handle)
{
    // Log text only: the low 32 bits fit the 0x%x format, so a handle 0x1000001A4 prints as 0x1a4.
    // The result must not be turned back into a handle.
    return static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(handle));
}

static bool _IoHubExiting(IoHub* hub)
{
    // A zero time-out makes this a poll, and because the exit event is manual reset, polling does
    // not use up the signal that other waits depend on.
    return WaitForSingleObject(hub->exitEvent, 0) == WAIT_OBJECT_0;
}

// Marks the record as no longer the caller's and drops the caller's reference, both under the
// spin lock, so that the receive path either finishes its copy before or sees the mark.
static void _IoHubReleaseCmd(IoHub* hub, CmdOut* cmdOut)
{
    IoHubSpinLock(&hub->spinLock);
    // The mark comes before the release, because the release may drop the last reference and the
    // record could not be written after that. A receive path that still holds its own reference
    // can read the mark later.
    cmdOut->abandoned = 1;
    CmdOutRelease(cmdOut);
    IoHubSpinUnlock(&hub->spinLock);
}

// The hub's pointer carries no reference of its own. Changing it under the spin lock lets
// IoHubNotifyDataIn2 read it and add a reference as one step, so the record cannot be released
// between the two.
static void _IoHubSetCurCmd(IoHub* hub, CmdOut* cmdOut)
{
    IoHubSpinLock(&hub->spinLock);
    hub->curCmd = cmdOut;
    IoHubSpinUnlock(&hub->spinLock);
}

// Runs the transport operation for the record's type. A slot that is null breaks out to the shared
// error below the switch, so every path that sends nothing answers FALSE and _IoHubExec then skips
// all waits.
static BOOL _IoHubSend(IoHub* hub, CmdOut* cmdOut)
{
    switch (cmdOut->type) {
    case CMD_OUT_READ_RAW:
        LOG_PRINT(LOG_LEVEL_DEBUG, "readRaw: bytesToRead: %d", cmdOut->outLength);
        if (hub->io.readRaw == nullptr) break;
        return hub->io.readRaw(hub->ioContext, hub->ioTarget, cmdOut->outBuffer, cmdOut->outLength,
                               cmdOut->extra);
    case CMD_OUT_WRITE_RAW:
        if (hub->io.writeRaw == nullptr) break;
        return hub->io.writeRaw(hub->ioContext, hub->ioTarget, cmdOut->inBuffer, cmdOut->inLength);
    case CMD_OUT_READ_REG:
        if (hub->io.readReg == nullptr) break;
        return hub->io.readReg(hub->ioContext, hub->ioTarget, cmdOut->regAddr, cmdOut->outBuffer,
                               cmdOut->outLength);
    case CMD_OUT_MCU_CMD:
        // The length is narrowed to 16 bits for sendCmd, so 0xFFFF is the largest input that
        // survives; 0x10000 would be sent as length 0.
        if (cmdOut->inLength >= IO_HUB_MAX_CMD_INPUT) {
            LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, inBufferSize: 0x%x", cmdOut->inLength);
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_DEBUG, "sendCmd, cmd: 0x%x, outDataSize: 0x%x, recvBufSize: 0x%x", cmdOut->cmd,
                  cmdOut->inLength, cmdOut->outLength);
        if (hub->io.sendCmd == nullptr) break;
        return hub->io.sendCmd(hub->ioContext, hub->ioTarget, cmdOut->cmd, cmdOut->inBuffer,
                               static_cast<UINT16>(cmdOut->inLength), 1);
    case CMD_OUT_WRITE_REG:
        if (hub->io.writeReg == nullptr) break;
        return hub->io.writeReg(hub->ioContext, hub->ioTarget, cmdOut->regAddr, cmdOut->inBuffer,
                                cmdOut->inLength);
    case CMD_OUT_WRITE_TLS:
        LOG_PRINT(LOG_LEVEL_DEBUG, "writeTls: outDataSize: %d", cmdOut->inLength);
        if (hub->io.writeTls == nullptr) break;
        return hub->io.writeTls(hub->ioContext, hub->ioTarget, cmdOut->inBuffer, cmdOut->inLength);
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown work type: %d", cmdOut->type);
        return FALSE;
    }
    // A hub whose owner never installed its transport has nothing to send with.
    LOG_PRINT(LOG_LEVEL_ERROR, "no transport for work type: %d", cmdOut->type);
    return FALSE;
}

// Runs one record from the send to its last stage. TRUE means that the stages ran to their end,
// not that the reply was good: a failure stored while the data was processed is only logged here,
// so both callers test the record's status again.
static BOOL _IoHubExec(IoHub* hub, CmdOut* cmdOut)
{
    if (hub == nullptr || cmdOut == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (!USBErrorSendData()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "USB error to send data.");
        return FALSE;
    }

    // The lock is held from here through the data stage, which keeps one current command at a time
    // and lets a reply be matched to it. A transfer that waits for the writer event also holds it,
    // so later transfers queue behind it.
    IoHubEnterLock(hub);
    // The writer event wins a wait where both are set, so the exit event is tested on its own too.
    if (!GlobalWait(hub->exitEvent, hub->writerEnableEvent, INFINITE) || _IoHubExiting(hub)) {
        LOG_PRINT(LOG_LEVEL_INFO, "something wrong or module exit");
        IoHubLeaveLock(hub);
        return FALSE;
    }
    if (std::atomic_ref(gEnviroment.powerManaged).load(std::memory_order_relaxed) == 0 &&
        std::atomic_ref(gEnviroment.powerCallbackRunning).load(std::memory_order_relaxed) == 0)
        ActivateIoTarget(hub->ioTarget, TRUE);

    // The one reset of the status: whatever the receive path stores from now on stays.
    CmdOutSetStatus(cmdOut, CMD_OUT_STATUS_OK);
    // The record is published before the send, because the answer may arrive on the receive thread
    // before the transport call returns; published later, that acknowledgement would find no
    // pending command and be dropped.
    _IoHubSetCurCmd(hub, cmdOut);

    // After a failed send the status is still the OK set above unless the receive path stored
    // another, so IoHubMcuSendCmd2 does not take it for a time-out and does not retry.
    if (!_IoHubSend(hub, cmdOut)) {
        LOG_PRINT(LOG_LEVEL_INFO, "write failed, exit");
        _IoHubSetCurCmd(hub, nullptr);
        IoHubLeaveLock(hub);
        return FALSE;
    }

    BOOL result = TRUE;
    if (cmdOut->ackEvent != nullptr) {
        // The wait ends false both on a time-out and when the hub exits. A record without a data
        // stage keeps this result; otherwise the data wait below replaces it.
        result = GlobalWait(hub->exitEvent, cmdOut->ackEvent, cmdOut->ackTimeout);
        if (result) {
            UINT32 status = CmdOutGetStatus(cmdOut);
            if (status != 0)
                LOG_PRINT(LOG_LEVEL_ERROR, "wait for ack failed, cmd: 0x%x, error: 0x%x", cmdOut->cmd,
                          status);
            else
                LOG_PRINT(LOG_LEVEL_DEBUG, "get ack for cmd: 0x%x", cmdOut->cmd);
        } else {
            LOG_PRINT(LOG_LEVEL_ERROR, "wait ack timeout, cmd: 0x%x, handle: 0x%x", cmdOut->cmd,
                      _HandleLow(cmdOut->ackEvent));
            // With a data stage to follow, a missing acknowledgement alone does not fail the
            // command: the data stage decides, and a status the receive path stored stays.
            if (cmdOut->dataInEvent == nullptr) CmdOutSetStatus(cmdOut, CMD_OUT_STATUS_TIMEOUT);
        }
    }

    if (cmdOut->dataInEvent != nullptr) {
        result = GlobalWait(hub->exitEvent, cmdOut->dataInEvent, cmdOut->dataInTimeout);
        if (!result) {
            LOG_PRINT(LOG_LEVEL_ERROR, "wait incoming data timeout, cmd: 0x%x, handle: 0x%x", cmdOut->cmd,
                      _HandleLow(cmdOut->dataInEvent));
            // An exit of the hub that ends this wait is stored as a time-out too, which is why the
            // retry loop polls the exit event before it sends again.
            CmdOutSetStatus(cmdOut, CMD_OUT_STATUS_TIMEOUT);
        } else {
            UINT32 status = CmdOutGetStatus(cmdOut);
            if (status != 0)
                LOG_PRINT(LOG_LEVEL_ERROR, "wait for in-data failed, cmd: 0x%x, error: 0x%x", cmdOut->cmd,
                          status);
            else
                LOG_PRINT(LOG_LEVEL_DEBUG, "get data for cmd 0x%x", cmdOut->cmd);
        }
    }

    LOG_PRINT(LOG_LEVEL_DUMP, "set IoHub->CurCmd to NULL");
    // The pointer is cleared while the hub lock is still held. After the unlock the next transfer
    // may already have published its own record, and this NULL would wipe it out.
    _IoHubSetCurCmd(hub, nullptr);
    IoHubLeaveLock(hub);

    // Both tests are needed: the wait can succeed because a reply came in while that reply carries
    // a failure status. Such a command does not go on to the processing stage.
    if (!result || CmdOutStatusFailed(CmdOutGetStatus(cmdOut))) {
        LOG_PRINT(LOG_LEVEL_ERROR, "recv failed, exit");
        return FALSE;
    }
    // A record without a processing event is finished here, as are plain register and raw
    // transfers, which have no event to wait for.
    if (cmdOut->dataProcEvent == nullptr) return result;

    // Processing runs outside the hub lock; the next transfer may already start.
    if (!GlobalWait(hub->exitEvent, cmdOut->dataProcEvent, IO_HUB_PROCESS_TIMEOUT_MS)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "process timeout, cmd: 0x%x, handle: 0x%x", cmdOut->cmd,
                  _HandleLow(cmdOut->dataProcEvent));
        CmdOutSetStatus(cmdOut, CMD_OUT_STATUS_TIMEOUT);
        return FALSE;
    }
    UINT32 status = CmdOutGetStatus(cmdOut);
    if (status != 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "process failed, cmd: 0x%x, outBufSize: %d, dataInSize: %d, error: %d",
                  cmdOut->cmd, cmdOut->outLength, cmdOut->recvLength, status);
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "process completed, cmd: 0x%x, outBufSize: %d, dataInSize: %d",
                  cmdOut->cmd, cmdOut->outLength, cmdOut->recvLength);
    }
    return TRUE;
}

// Returns a hub without a transport; IoHubSetIo must install one before transfers can succeed. The
// current command, user count, retry flag and transport slots are not set here, so they depend on
// the allocation being zero-filled.
IoHub* IoHubCreate(WDFIOTARGET ioTarget)
{
    auto* hub = static_cast<IoHub*>(galloc0(sizeof(IoHub)));
    if (hub == nullptr) return nullptr;
    hub->exitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hub->writerEnableEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Either event may have failed on its own, so each is closed only if it exists. The critical
    // section is initialised after this check, so this path has no lock to delete.
    if (hub->exitEvent == nullptr || hub->writerEnableEvent == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "CreateEventW", GetLastError());
        if (hub->exitEvent != nullptr) CloseHandle(hub->exitEvent);
        if (hub->writerEnableEvent != nullptr) CloseHandle(hub->writerEnableEvent);
        gfree(hub);
        return nullptr;
    }
    hub->ioTarget = ioTarget;
    InitializeCriticalSection(&hub->lock);
    IoHubSpinReset(&hub->spinLock);
    return hub;
}

// Shuts down in a fixed order: signal exit, pass once through the lock, wait for the user count to
// reach zero, and only then delete the lock and the events. The calling thread must not be inside
// a transfer, since its own count would never drop.
void IoHubFree(IoHub* hub)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // Set first, so that transfers blocked in an acknowledgement, data, writer or processing wait
    // come back; otherwise taking the lock below could block for as long as a transfer waits with
    // INFINITE.
    SetEvent(hub->exitEvent);
    // A transfer that holds the lock has ended once the lock can be taken.
    EnterCriticalSection(&hub->lock);
    LeaveCriticalSection(&hub->lock);
    Sleep(10);
    // A transfer past the lock may still be in its processing wait or releasing its record; the
    // exit event ends the wait, and the hub stays until the last one has left.
    while (std::atomic_ref(hub->users).load() != 0)
        Sleep(1);
    // A transfer still queued for the lock is counted as a user as well, so at a count of zero
    // none of them can be inside the lock or waiting for it.
    DeleteCriticalSection(&hub->lock);
    if (hub->writerEnableEvent != nullptr && hub->writerEnableEvent != INVALID_HANDLE_VALUE)
        CloseHandle(hub->writerEnableEvent);
    if (hub->exitEvent != nullptr && hub->exitEvent != INVALID_HANDLE_VALUE) CloseHandle(hub->exitEvent);
    gfree(hub);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
}

// The table is copied, so the caller's may go away afterwards, but the context is kept as a bare
// pointer and must stay valid as long as transfers run. No lock is taken here, so install the
// transport before the first transfer.
void IoHubSetIo(IoHub* hub, const void* io, UINT32 size, PVOID context)
{
    if (hub == nullptr || io == nullptr || size != sizeof(IoHubIo)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    std::memcpy(&hub->io, io, sizeof(IoHubIo));
    hub->ioContext = context;
}

WDFIOTARGET IoHubGetIoTarget(IoHub* hub)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    return hub->ioTarget;
}

// This is the lock the transfers themselves hold, so an owner can keep others out over several
// steps. Being recursive, it lets the holding thread still run transfers. Each successful enter
// needs one leave on the same thread.
void IoHubEnterLock(IoHub* hub)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    EnterCriticalSection(&hub->lock);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

void IoHubLeaveLock(IoHub* hub)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LeaveCriticalSection(&hub->lock);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

// Works as a gate for transfers that have not yet passed the writer wait in _IoHubExec; one
// already past it carries on. Whoever disables the writer must enable it again, since that wait
// has no time-out and holds the hub lock.
void IoHubDisableWriter(IoHub* hub, UINT32 disable)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    if (disable)
        ResetEvent(hub->writerEnableEvent);
    else
        SetEvent(hub->writerEnableEvent);
}

// Any non-zero value turns the retry on. IoHubMcuSendCmd2 reads it once at its start, so a change
// does not affect a command already running.
void IoHubEnableRetry(IoHub* hub, UINT32 enable)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    hub->retry = enable;
}

// The one-shot transfers: create, run, take the status, release.
static BOOL _IoHubRunOnce(IoHub* hub, CmdOut* cmdOut)
{
    // The record is created in the caller's argument list, so a failed creation shows up here as
    // null, before anything is counted or needs releasing.
    if (cmdOut == nullptr) return FALSE;
    IoHubUser user(hub);
    BOOL result = _IoHubExec(hub, cmdOut);
    // Turns a failure stored during processing, which _IoHubExec reports as TRUE, into FALSE. The
    // status must be read before the release below, which may free the record.
    if (result) result = !CmdOutStatusFailed(CmdOutGetStatus(cmdOut));
    _IoHubReleaseCmd(hub, cmdOut);
    return result;
}

// All time-outs are zero, so the record has no stage to wait for and the result comes from the
// transport call.
BOOL IoHubWriteRaw(IoHub* hub, const void* buffer, UINT32 length, UINT64 value)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return _IoHubRunOnce(hub,
                         CmdOutCreate(CMD_OUT_WRITE_RAW, 0, 0, buffer, length, nullptr, 0, value, 0, 0, 0));
}

// With no time-outs there is no reply stage either: the buffer has to be filled by the transport's
// read itself, not by the receive path.
BOOL IoHubReadReg(IoHub* hub, UINT16 address, void* buffer, UINT32 capacity)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return _IoHubRunOnce(
        hub, CmdOutCreate(CMD_OUT_READ_REG, 0, address, nullptr, 0, buffer, capacity, 0, 0, 0, 0));
}

BOOL IoHubWriteReg(IoHub* hub, UINT16 address, const void* buffer, UINT32 length)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return _IoHubRunOnce(hub,
                         CmdOutCreate(CMD_OUT_WRITE_REG, 0, address, buffer, length, nullptr, 0, 0, 0, 0, 0));
}

// The record has command and expected reply 0 and no output buffer. Only a reply reported with
// command 0 therefore matches it, and of that reply just the length is recorded; its bytes are not
// copied.
BOOL IoHubWriteTls(IoHub* hub, const void* buffer, UINT32 length, UINT32 ackTimeout, UINT32 dataInTimeout)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return _IoHubRunOnce(hub, CmdOutCreate(CMD_OUT_WRITE_TLS, 0, 0, buffer, length, nullptr, 0, 0, ackTimeout,
                                           dataInTimeout, 0));
}

// Sends a command at most twice. Each attempt gets a fresh record, so no status or event state
// carries over from the first, and the capacity in *outLength is still the caller's on the second
// because a failure leaves it unchanged.
BOOL IoHubMcuSendCmd2(IoHub* hub, UINT16 cmd, const void* inBuffer, UINT32 inLength, void* outBuffer,
                      UINT32* outLength, UINT32 ackTimeout, UINT32 dataInTimeout, UINT32 replyCmd)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    IoHubUser user(hub);
    const UINT32 attempts = hub->retry ? 2 : 1;
    BOOL result = FALSE;
    for (UINT32 attempt = 0; attempt < attempts; ++attempt) {
        // Without this poll, a wait ended by the hub's exit, which is stored as a time-out, would
        // lead to a second send during shutdown. The result is FALSE here, since a successful
        // attempt has already returned.
        if (_IoHubExiting(hub)) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "module exit");
            return result;
        }
        CmdOut* cmdOut =
            CmdOutCreate(CMD_OUT_MCU_CMD, cmd, 0, inBuffer, inLength, outBuffer,
                         outLength != nullptr ? *outLength : 0, 0, ackTimeout, dataInTimeout, replyCmd);
        if (cmdOut == nullptr) return FALSE;

        result = _IoHubExec(hub, cmdOut);
        if (result) result = !CmdOutStatusFailed(CmdOutGetStatus(cmdOut));
        // The caller's length changes only with a reply that was delivered into its buffer.
        if (result && outLength != nullptr) *outLength = cmdOut->recvLength;
        // Only a time-out is worth repeating; a refused send, a mismatch or a reply that is too
        // large returns at once. The decision is taken before the release, while the record can
        // still be read.
        bool retry = !result && CmdOutGetStatus(cmdOut) == CMD_OUT_STATUS_TIMEOUT;
        _IoHubReleaseCmd(hub, cmdOut);

        if (!retry || attempt + 1 == attempts) return result;
        LOG_PRINT(LOG_LEVEL_INFO, "retry...");
    }
    return result;
}

// The usual case, in which the reply carries the same command number as the request.
BOOL IoHubMcuSendCmd(IoHub* hub, UINT16 cmd, const void* inBuffer, UINT32 inLength, void* outBuffer,
                     UINT32* outLength, UINT32 ackTimeout, UINT32 dataInTimeout)
{
    return IoHubMcuSendCmd2(hub, cmd, inBuffer, inLength, outBuffer, outLength, ackTimeout, dataInTimeout,
                            cmd);
}

// Acknowledges the waiting command; with `cmd`, only when it is that command.
static void _IoHubNotifyAck(IoHub* hub, const UINT16* cmd)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // The lock is held until the event is set, and that is why no reference is taken: the sender
    // has to take the same lock to clear the current command and to release the record.
    IoHubSpinLock(&hub->spinLock);
    CmdOut* cmdOut = hub->curCmd;
    if (cmdOut == nullptr) {
        LOG_PRINT(LOG_LEVEL_WARN, "no pending cmd, ignore");
    } else if (cmd != nullptr && cmdOut->cmd != *cmd) {
        LOG_PRINT(LOG_LEVEL_WARN, "ack of 0x%x not for cmd 0x%x, ignore", *cmd, cmdOut->cmd);
    } else if (cmdOut->ackEvent != nullptr) {
        LOG_PRINT(LOG_LEVEL_DUMP, "set ack event: 0x%x, for cmd 0x%x", _HandleLow(cmdOut->ackEvent),
                  cmdOut->cmd);
        SetEvent(cmdOut->ackEvent);
    } else {
        LOG_PRINT(LOG_LEVEL_TRACE, "no ack event");
    }
    IoHubSpinUnlock(&hub->spinLock);
}

void IoHubNotifyAck(IoHub* hub)
{
    _IoHubNotifyAck(hub, nullptr);
}

void IoHubNotifyAckOf(IoHub* hub, UINT16 cmd)
{
    _IoHubNotifyAck(hub, &cmd);
}

// Two numbers are accepted: a command 0x10 sent with expected reply 0x20 takes a reply 0x10 or
// 0x20 and refuses 0x30.
static bool _IoHubReplyMatches(const CmdOut* cmdOut, UINT16 replyCmd)
{
    return replyCmd == cmdOut->expectedReplyCmd || replyCmd == cmdOut->cmd;
}

// Reports the data stage. The order matters: take a reference, match the reply, store the status,
// then set the event, so that the woken sender reads the status that belongs to this reply.
void IoHubNotifyDataIn2(IoHub* hub, UINT16 replyCmd, UINT32 status, CmdOut** out)
{
    if (out != nullptr) *out = nullptr;
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    IoHubSpinLock(&hub->spinLock);
    CmdOut* cmdOut = hub->curCmd;
    // Once the spin lock is free the sender may time out and drop its reference, so the record
    // needs this one to stay alive through the rest of the method.
    if (cmdOut != nullptr) CmdOutAddRef(cmdOut);
    IoHubSpinUnlock(&hub->spinLock);
    if (cmdOut == nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending cmd, ignore");
        return;
    }

    if (!_IoHubReplyMatches(cmdOut, replyCmd)) {
        LOG_PRINT(LOG_LEVEL_WARN, "cmd not match 0x%x <=> 0x%x, ignore", replyCmd, cmdOut->expectedReplyCmd);
        CmdOutRelease(cmdOut);
        return;
    }
    if (!CmdOutSetReplyStatus(cmdOut, status))
        LOG_PRINT(LOG_LEVEL_WARN, "cmd 0x%x timed out, late reply ignored", cmdOut->cmd);
    if (cmdOut->dataInEvent != nullptr) {
        LOG_PRINT(LOG_LEVEL_DUMP, "set data event: 0x%x, for cmd 0x%x", _HandleLow(cmdOut->dataInEvent),
                  cmdOut->cmd);
        SetEvent(cmdOut->dataInEvent);
    } else {
        LOG_PRINT(LOG_LEVEL_TRACE, "no dataIn event");
    }
    // The reference moves to the caller even if the reply came late; IoHubNotifyDataProcessed then
    // drops the data if the sender has gone. Without `out` nobody could release it, so it is
    // released here.
    if (out != nullptr)
        *out = cmdOut;
    else
        CmdOutRelease(cmdOut);
}

// Needs `out`, unlike IoHubNotifyDataIn2, and reports status 0, that is, data received without an
// error.
void IoHubNotifyDataIn(IoHub* hub, UINT16 replyCmd, CmdOut** out)
{
    if (hub == nullptr || out == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        if (out != nullptr) *out = nullptr;
        return;
    }
    IoHubNotifyDataIn2(hub, replyCmd, 0, out);
}

// Delivers the reply and ends the processing stage. It releases no reference on any path, so the
// one obtained from IoHubNotifyDataIn stays the caller's to release, and the record can still be
// logged after the unlock.
void IoHubNotifyDataProcessed(IoHub* hub, CmdOut* cmdOut, UINT16 replyCmd, const void* data, UINT32 length)
{
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    if (cmdOut == nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "no pending cmd(0x%x), ignore", replyCmd);
        return;
    }

    // Under the spin lock the caller cannot return meanwhile: its buffer stays its own until it
    // has marked the record abandoned, and it does that under this lock.
    IoHubSpinLock(&hub->spinLock);
    if (cmdOut->abandoned) {
        IoHubSpinUnlock(&hub->spinLock);
        LOG_PRINT(LOG_LEVEL_WARN, "caller gone, reply dropped, cmd: 0x%x", cmdOut->cmd);
        return;
    }
    if (!_IoHubReplyMatches(cmdOut, replyCmd)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "cmd not match 0x%x <=> 0x%x, ignore", replyCmd, cmdOut->cmd);
        // A mismatch still reaches the event below, so the sender wakes with the failure at once
        // instead of sitting out the processing time-out.
        CmdOutSetReplyStatus(cmdOut, CMD_OUT_STATUS_MISMATCH);
    } else if (CmdOutStatusFailed(CmdOutGetStatus(cmdOut))) {
        // The failure reported with the incoming data stands; nothing is delivered.
        LOG_PRINT(LOG_LEVEL_ERROR, "reply already failed, cmd: 0x%x, error: 0x%x", cmdOut->cmd,
                  CmdOutGetStatus(cmdOut));
    } else if (cmdOut->outLength != 0 && length > cmdOut->outLength) {
        // Nothing is delivered, so the received length stays that of what the buffer holds: a later
        // reply's status must not come with this reply's length.
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small, 0x%x <=> 0x%x", cmdOut->outLength, length);
        // With a 16-byte buffer a 16-byte reply is copied, while one of 20 bytes ends here with no
        // part of it delivered.
        CmdOutSetReplyStatus(cmdOut, CMD_OUT_STATUS_TOO_LARGE);
    } else {
        // An output length of 0 means that the caller gave no reply buffer: the reply's length is
        // recorded, whatever it is, but the status is left alone and nothing is copied.
        cmdOut->recvLength = length;
        if (cmdOut->outLength != 0) {
            CmdOutSetReplyStatus(cmdOut, CMD_OUT_STATUS_OK);
            if (length != 0 && data != nullptr) std::memcpy(cmdOut->outBuffer, data, length);
        }
    }
    if (cmdOut->dataProcEvent != nullptr) {
        LOG_PRINT(LOG_LEVEL_DUMP, "set dataProc event: 0x%x", _HandleLow(cmdOut->dataProcEvent));
        // Set last, after the copy, so a woken sender finds status, length and bytes complete.
        SetEvent(cmdOut->dataProcEvent);
    } else {
        LOG_PRINT(LOG_LEVEL_TRACE, "no notify event");
    }
    IoHubSpinUnlock(&hub->spinLock);
}

// The exchange returns the old value: 0 means that this thread has just taken the lock, 1 that it
// is held. It is not recursive, so a thread that takes it twice spins forever. Acquire order makes
// the previous holder's writes visible.
void IoHubSpinLock(UINT32* lock)
{
    while (std::atomic_ref(*lock).exchange(1u, std::memory_order_acquire) == 1u)
        Sleep(0);
}

// Release order publishes what was written under the lock to the next holder. Only the thread that
// holds the lock may call this, as no owner is recorded.
void IoHubSpinUnlock(UINT32* lock)
{
    std::atomic_ref(*lock).exchange(0u, std::memory_order_release);
}

// For initialisation only: it frees the word whatever its state, so using it while a thread holds
// the lock would let a second one in.
void IoHubSpinReset(UINT32* lock)
{
    std::atomic_ref(*lock).store(0u, std::memory_order_release);
}
