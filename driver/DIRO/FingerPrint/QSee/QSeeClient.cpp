// The QSEE client channel: a process-wide lock that Start creates and Stop deletes, and a send
// that always fails.
#include "driver/DIRO/FingerPrint/QSee/QSeeClient.h"

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/sync.h"

static CRITICAL_SECTION* gQSeeLock = nullptr;

static BOOL _QSeeClientStart()
{
    // A second start keeps the lock it has rather than lose it.
    if (gQSeeLock != nullptr) return TRUE;
    auto* lock = static_cast<CRITICAL_SECTION*>(galloc0(sizeof(CRITICAL_SECTION)));
    if (lock == nullptr) return FALSE;
    InitializeCriticalSection(lock);
    gQSeeLock = lock;
    return TRUE;
}

static BOOL _QSeeClientIsStarted()
{
    return gQSeeLock != nullptr;
}

static BOOL _QSeeClientStop()
{
    if (gQSeeLock == nullptr) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "not started yet");
        return TRUE;
    }
    DeleteCriticalSection(gQSeeLock);
    gfree(gQSeeLock);
    gQSeeLock = nullptr;
    return TRUE;
}

static BOOL _QSeeClientSendCmd(const void*, UINT32, void*, UINT32)
{
    return FALSE;
}

const QSeeClient gQSeeClient = {_QSeeClientStart, _QSeeClientStop, _QSeeClientIsStarted, _QSeeClientSendCmd};
