// The logon-state watcher: a thread that polls the "SessionDetection" value (the latest session
// event another component of the system writes) every 100 ms and reports each change among
// logon, logoff, lock and unlock to a callback, on the watcher's thread.
#pragma once

#include "driver/DIRO/SysDepend.h"
#include "platform/types.h"

// The session events reported (the system's session-change codes).
#define WTS_SESSION_LOGON 5u
#define WTS_SESSION_LOGOFF 6u
#define WTS_SESSION_LOCK 7u
#define WTS_SESSION_UNLOCK 8u

using SessionDetectCallback = void (*)(UINT32 event, PVOID context);

struct SessionDetectRecord;
using SessionDetect = SysDependHandle<SessionDetectRecord>*;

// Each returns 0, SYSDEPEND_INVALID_PARAM (a NULL pointer, handle or record) or
// SYSDEPEND_NO_MEMORY.
UINT32 SessionDetectInit(SessionDetect* handle);
UINT32 SessionDetectSetCallback(SessionDetect handle, SessionDetectCallback callback, PVOID context);
// Starts the watcher unless it runs; SYSDEPEND_NO_MEMORY when its thread could not be made (the
// watcher then stays stopped).
UINT32 SessionDetectStart(SessionDetect handle);
// Stops the watcher and waits for its thread (at most one poll and one read).
UINT32 SessionDetectStop(SessionDetect handle);
// Stops a watcher still running, then frees the record and the handle and clears *handle.
UINT32 SessionDetectDeinit(SessionDetect* handle);

// Test seam: the reading of the session value (NULL: the registry's, GetSessionDetectionSwitch).
void SessionDetectSetReadForTest(UINT32 (*read)());
