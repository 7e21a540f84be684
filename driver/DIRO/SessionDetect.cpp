/*
 * Watches the session state by polling and reports logon, logoff, lock and unlock changes through
 * a callback. A handle is initialised, given its callback, started, stopped and released; the
 * worker thread finds the shared record through that handle. Stopping raises an atomic flag and
 * joins the worker, so the record outlives the thread.
 */
#include "driver/DIRO/SessionDetect.h"

#include <atomic>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/Common/ThreadGroup.h"

namespace {

constexpr DWORD kPollMs = 100;

std::atomic<UINT32 (*)()> gSessionRead{nullptr};

UINT32 _ReadSession()
{
    UINT32 (*read)() = gSessionRead.load();
    return read != nullptr ? read() : GetSessionDetectionSwitch();
}

// The range is inclusive and relies on the four codes being consecutive, 5 to 8.
bool _IsReported(UINT32 value)
{
    return value >= WTS_SESSION_LOGON && value <= WTS_SESSION_UNLOCK;
}

} // namespace

struct SessionDetectRecord {
    SessionDetectCallback callback;
    PVOID context;
    Thread* worker; // NULL while not running
    UINT32 running;
    std::atomic<UINT32> stop; // written by the stopping thread, polled by the worker
};

static DWORD SessionDetect_Worker(PVOID parameter)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    SessionDetectRecord* record = SysDependRecord(static_cast<SessionDetect>(parameter));
    if (record == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        LOG_PRINT(LOG_LEVEL_INFO, "exit");
        return 0;
    }
    // Zero matches no reported event, so the first valid value read after a start is reported even
    // if it is old.
    UINT32 last = 0;
    while (record->stop.load() == 0) {
        const UINT32 value = _ReadSession();
        if (value != 0) {
            if (_IsReported(value) && value != last && record->callback != nullptr)
                record->callback(value, record->context);
            // Zero readings leave this untouched, while unreported codes replace it: 7, 0, 7
            // reports one lock, but 7, 9, 7 reports two.
            last = value;
        }
        Sleep(kPollMs);
    }
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return 0;
}

UINT32 SessionDetectInit(SessionDetect* handle)
{
    return SysDependAlloc(handle);
}

UINT32 SessionDetectSetCallback(SessionDetect handle, SessionDetectCallback callback, PVOID context)
{
    SessionDetectRecord* record = SysDependRecord(handle);
    if (record == nullptr) return SYSDEPEND_INVALID_PARAM;
    // Plain fields that the worker reads without a lock, so set them before starting.
    record->callback = callback;
    record->context = context;
    return 0;
}

UINT32 SessionDetectStart(SessionDetect handle)
{
    SessionDetectRecord* record = SysDependRecord(handle);
    if (record == nullptr) return SYSDEPEND_INVALID_PARAM;
    if (record->running != 0) return 0;
    // Cleared before the thread exists; after an earlier stop the new worker would otherwise leave
    // at once.
    record->stop.store(0);
    Thread* worker = ThreadCreate(SessionDetect_Worker, handle);
    if (worker == nullptr || worker->handle == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed", "ThreadCreate");
        if (worker != nullptr) ThreadFree(worker);
        return SYSDEPEND_NO_MEMORY;
    }
    record->worker = worker;
    record->running = 1;
    return 0;
}

UINT32 SessionDetectStop(SessionDetect handle)
{
    SessionDetectRecord* record = SysDependRecord(handle);
    if (record == nullptr) return SYSDEPEND_INVALID_PARAM;
    if (record->running != 0) {
        record->stop.store(1);
        // Waits for the current poll, its callback and the sleep to end. The callback runs on that
        // worker, so stopping from inside it would make the thread wait for itself.
        ThreadJoin(record->worker);
        ThreadFree(record->worker);
        record->worker = nullptr;
    }
    record->running = 0;
    return 0;
}

UINT32 SessionDetectDeinit(SessionDetect* handle)
{
    if (handle == nullptr || *handle == nullptr) return SYSDEPEND_INVALID_PARAM;
    // A worker left running would poll a freed record.
    if (SysDependRecord(*handle) != nullptr) SessionDetectStop(*handle);
    return SysDependFree(handle);
}

void SessionDetectSetReadForTest(UINT32 (*read)())
{
    gSessionRead.store(read);
}
