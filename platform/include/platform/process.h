// Process and thread ids, threads, Sleep.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

using THREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = THREAD_START_ROUTINE;
using LPTHREAD_START_ROUTINE = THREAD_START_ROUTINE;

DWORD GetCurrentProcessId();

// The pseudo handle of the calling process.
inline HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}
// The kernel thread id, the same number CreateThread reports for that thread.
DWORD GetCurrentThreadId();

// Starts routine(parameter) at once on a new thread and returns a handle that is signalled when
// the thread ends. The thread keeps its own reference to the object, so closing the handle early
// is safe. stackSize 0 takes the default; a larger request is honoured. Creation flags are not
// supported (any nonzero value fails with ERROR_INVALID_PARAMETER). NULL on failure, with the
// error in GetLastError.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);

// Suspends the caller for that many milliseconds of the process clock; 0 yields.
void Sleep(DWORD milliseconds);
