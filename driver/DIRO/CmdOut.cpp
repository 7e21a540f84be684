// Command records.
#include "driver/DIRO/CmdOut.h"

#include <atomic>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Contract/McuMessage.h"
#include "platform/sync.h"

// Creates, shares and destroys the records that carry one transfer and the events its answer
// arrives on. CmdOutCreate hands out a record with one reference, other users add theirs with
// CmdOutAddRef, and the CmdOutRelease that drops the last one closes the events and frees the
// memory. Once a record is shared, its reference count and status are changed through atomic
// operations, so the waiter and the receive path need no lock for them.
static UINT32 _CmdOutExpectedReply(UINT16 cmd, UINT32 replyCmd)
{
    // Acknowledged-only command classes and the EC control command never name a reply of their
    // own; their answers carry the command itself.
    UINT32 cls = McuCmdClass(cmd);
    if (cls == kMcuClassRegRw || cls == kMcuClassNotice || cmd == kMcuCmdEcCtrl || cmd == kMcuCmdNop)
        return 0;
    return replyCmd;
}

static void _CmdOutCloseEvent(HANDLE* event)
{
    if (*event != nullptr && *event != INVALID_HANDLE_VALUE) CloseHandle(*event);
    *event = nullptr;
}

CmdOut* CmdOutCreate(UINT32 type, UINT16 cmd, UINT16 regAddr, const void* inBuffer, UINT32 inLength,
                     void* outBuffer, UINT32 outLength, UINT64 extra, UINT32 ackTimeout, UINT32 dataInTimeout,
                     UINT32 replyCmd)
{
    auto* cmdOut = static_cast<CmdOut*>(galloc0(sizeof(CmdOut)));
    if (cmdOut == nullptr) return nullptr;

    cmdOut->refCount = 1;
    cmdOut->type = type;
    cmdOut->cmd = cmd;
    cmdOut->regAddr = regAddr;
    // The input is only read by the transport; the record keeps one pointer type for both.
    cmdOut->inBuffer = static_cast<BYTE*>(const_cast<void*>(inBuffer));
    // A length without a buffer is forced to 0, so the pair never claims bytes that have no memory
    // behind them. The output side follows the same rule.
    cmdOut->inLength = inBuffer != nullptr ? inLength : 0;
    cmdOut->outBuffer = static_cast<BYTE*>(outBuffer);
    cmdOut->outLength = outBuffer != nullptr ? outLength : 0;
    cmdOut->extra = extra;
    cmdOut->ackTimeout = ackTimeout;
    cmdOut->dataInTimeout = dataInTimeout;
    cmdOut->expectedReplyCmd = _CmdOutExpectedReply(cmd, replyCmd);

    bool ok = true;
    // A time-out of 0 means the stage does not exist: its event is not created and its handle
    // stays null, which _CmdOutCloseEvent passes over.
    if (ackTimeout != 0) {
        cmdOut->ackEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ok = ok && cmdOut->ackEvent != nullptr;
    }
    if (dataInTimeout != 0) {
        cmdOut->dataInEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        cmdOut->dataProcEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ok = ok && cmdOut->dataInEvent != nullptr && cmdOut->dataProcEvent != nullptr;
    }
    if (!ok) {
        // A record without the events its stages wait on would wait on nothing and succeed.
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "CreateEventW", GetLastError());
        // Destroyed directly, since no one else can hold a reference yet; events that were created
        // are closed.
        CmdOutDestroy(cmdOut);
        return nullptr;
    }

    if (type == CMD_OUT_MCU_CMD) {
        LOG_PRINT(LOG_LEVEL_TRACE,
                  "new cmd, cmd: 0x%x, ackEvent: 0x%x, dataInEvent: 0x%x, dataProcessedEvent: 0x%x", cmd,
                  static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(cmdOut->ackEvent)),
                  static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(cmdOut->dataInEvent)),
                  static_cast<UINT32>(reinterpret_cast<ULONG_PTR>(cmdOut->dataProcEvent)));
    } else {
        LOG_PRINT(LOG_LEVEL_TRACE,
                  "new cmd, type: %d, cmd: 0x%x, addr: 0x%x, inBufferSize: %d, outBufferSize: %d", type, cmd,
                  regAddr, inLength, outLength);
    }
    return cmdOut;
}

void CmdOutAddRef(CmdOut* cmdOut)
{
    if (cmdOut == nullptr) return;
    std::atomic_ref(cmdOut->refCount).fetch_add(1u);
}

void CmdOutRelease(CmdOut* cmdOut)
{
    if (cmdOut == nullptr) return;
    // fetch_sub returns the value before the subtraction, so exactly one caller sees 1 and
    // destroys the record. A separate read after the decrement could let two callers both find 0.
    if (std::atomic_ref(cmdOut->refCount).fetch_sub(1u) == 1u) CmdOutDestroy(cmdOut);
}

void CmdOutDestroy(CmdOut* cmdOut)
{
    if (cmdOut == nullptr) return;
    _CmdOutCloseEvent(&cmdOut->ackEvent);
    _CmdOutCloseEvent(&cmdOut->dataInEvent);
    _CmdOutCloseEvent(&cmdOut->dataProcEvent);
    gfree(cmdOut);
}

UINT32 CmdOutGetStatus(const CmdOut* cmdOut)
{
    return std::atomic_ref(cmdOut->status).load();
}

void CmdOutSetStatus(CmdOut* cmdOut, UINT32 status)
{
    std::atomic_ref(cmdOut->status).store(status);
}

BOOL CmdOutSetReplyStatus(CmdOut* cmdOut, UINT32 status)
{
    std::atomic_ref current(cmdOut->status);
    UINT32 seen = current.load();
    do {
        // Checked on each round: a failed exchange reloads seen, so a time-out stored between the
        // load and the exchange is noticed and kept. The weak form may also fail for no reason,
        // which costs one more round.
        if (seen == CMD_OUT_STATUS_TIMEOUT) return FALSE;
    } while (!current.compare_exchange_weak(seen, status));
    return TRUE;
}
