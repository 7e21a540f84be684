// Threads with a join, and self-sizing thread pools.
//
// A pool starts a worker for a request unless the idle workers already outnumber the queued
// requests, up to its maximum; a worker that finds no request for the idle time-out leaves.
//
// Freeing a pool (ThreadPoolFree):
// - the stop event is set, so no queued request starts any more;
// - requests that are running are waited for, without limit: the owner frees its own state right
//   after the call, so a routine must never outlive the pool. A wait beyond 500 ms logs
//   "threadpool is not empty" once and goes on waiting; a routine that can block must therefore
//   also watch its owner's exit event;
// - requests still queued never run: each is handed to its release routine when it was
//   scheduled with one (ThreadPoolScheduleEx), so that its argument does not leak, and dropped
//   otherwise;
// - called from one of the pool's own routines, it waits for the other workers, releases the
//   queue and returns; the calling worker frees the pool when its routine returns, and runs
//   nothing more.
#pragma once

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/types.h"

struct List;

struct Thread {
    HANDLE event; // manual-reset; set by ThreadFree to release a join in progress
    HANDLE handle;
    DWORD id;
};

// One worker, as kept in the pool's worker list.
struct ThreadInfo {
    HANDLE handle;
    DWORD id;
};
static_assert(sizeof(ThreadInfo) == 16);

// Called for a queued request that will never run, with the request's argument.
using ThreadPoolRelease = void (*)(PVOID argument);

// One queued request.
struct ThreadPoolRequest {
    LPTHREAD_START_ROUTINE routine; // its result is ignored
    PVOID argument;
    ThreadPoolRelease release; // NULL: nothing to release
};

struct ThreadPool {
    HANDLE stopEvent; // manual-reset
    List* workers;    // ThreadInfo records, guarded by lock
    UINT32 maxThreads;
    UINT32 idleTimeout;     // ms
    CRITICAL_SECTION* lock; // guards both lists and the decision to start a worker
    List* requests;         // ThreadPoolRequest records, guarded by lock
    HANDLE workEvent;       // auto-reset, set once per scheduled request
    volatile LONG activeRequests;
    DWORD freeingThread; // the worker that called ThreadPoolFree on its own pool, else 0
};

Thread* ThreadCreate(LPTHREAD_START_ROUTINE routine, PVOID context);
void ThreadJoin(Thread* thread);
void ThreadFree(Thread* thread);

ThreadPool* ThreadPoolCreate(INT32 maxThreads, UINT32 idleTimeoutMs);
void ThreadPoolSchedule(ThreadPool* pool, LPTHREAD_START_ROUTINE routine, PVOID argument);
// The same, with the routine that releases the argument when the request never runs.
void ThreadPoolScheduleEx(ThreadPool* pool, LPTHREAD_START_ROUTINE routine, PVOID argument,
                          ThreadPoolRelease release);
void ThreadPoolFree(ThreadPool* pool);

// TRUE when the records are ThreadInfo records of the same thread id.
BOOL CompareThreadInfo(const void* data, const void* key, UINT32 length);
