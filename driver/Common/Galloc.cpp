// Allocation that reports its own failures.
#include "driver/Common/Galloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "driver/Common/Log.h"

namespace {

// Calls still to let through before failures start; it is used up before gInjectCount is touched.
std::atomic<UINT32> gInjectSkip{0};
// Failures still to hand out; 0 means injection is off.
std::atomic<UINT32> gInjectCount{0};

// Set while this thread reports a failure: the logger allocates too, and a failure there is
// dropped instead of reported again.
thread_local bool tReporting = false;

// TRUE when this call is to fail by injection.
bool InjectedFailure()
{
    if (gInjectCount.load(std::memory_order_acquire) == 0) return false;
    UINT32 skip = gInjectSkip.load(std::memory_order_acquire);
    while (skip > 0) {
        // A failed exchange reloads skip and the loop tries again, so each call uses up exactly
        // one unit even with several threads. With skip 2 and count 1, calls one and two succeed,
        // the third fails and the fourth succeeds.
        if (gInjectSkip.compare_exchange_weak(skip, skip - 1, std::memory_order_acq_rel)) return false;
    }
    UINT32 count = gInjectCount.load(std::memory_order_acquire);
    while (count > 0) {
        if (gInjectCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void ReportFailure(const char* function, int line, const char* format, UINT64 size, int error)
{
    if (tReporting) return;
    tReporting = true;
    // The format prints the size with %d, so only its low 32 bits reach the log.
    LogPrint(gLogContext, LOG_LEVEL_FATAL, __FILE__, function, static_cast<UINT32>(line), 0, format,
             static_cast<int>(static_cast<UINT32>(size)), error);
    tReporting = false;
    errno = error; // the caller may still read it
}

} // namespace

void GallocInjectFailures(UINT32 skip, UINT32 count)
{
    // Injection is off while skip changes, so that a call starting now does not pair the new skip
    // with the old count.
    gInjectCount.store(0, std::memory_order_release);
    gInjectSkip.store(skip, std::memory_order_release);
    gInjectCount.store(count, std::memory_order_release);
}

PVOID galloc(UINT64 size)
{
    PVOID memory = nullptr;
    if (InjectedFailure())
        errno = ENOMEM;
    else
        memory = std::malloc(static_cast<size_t>(size));
    if (memory == nullptr)
        ReportFailure(__func__, __LINE__, "malloc failed, size: %d, errno: %d", size, errno);
    return memory;
}

PVOID galloc0(UINT64 size)
{
    PVOID memory = nullptr;
    if (InjectedFailure())
        errno = ENOMEM;
    else
        memory = std::calloc(1, static_cast<size_t>(size));
    if (memory == nullptr)
        ReportFailure(__func__, __LINE__, "calloc failed, size: %d, errno: %d", size, errno);
    return memory;
}

PVOID grealloc(PVOID memory, UINT64 size)
{
    // Handled here because run-time libraries differ on a reallocation to 0. It comes before the
    // injection test, so such a call neither fails nor uses up a skip.
    if (size == 0) {
        std::free(memory);
        return nullptr;
    }
    PVOID resized = nullptr;
    if (InjectedFailure())
        errno = ENOMEM;
    else
        resized = std::realloc(memory, static_cast<size_t>(size));
    // The old block is not freed, so a caller that overwrites its only pointer with this result
    // loses the block on failure.
    if (resized == nullptr)
        ReportFailure(__func__, __LINE__, "realloc failed, size: %d, errno: %d", size, errno);
    return resized;
}

void gfree(PVOID memory)
{
    std::free(memory);
}
