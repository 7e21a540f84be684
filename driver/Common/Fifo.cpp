// Byte ring buffer with free-running counters.
#include "driver/Common/Fifo.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/Galloc.h"

namespace {

// Holds the FIFO's lock for one scope, so every return path after it releases the lock. Copying is
// deleted because a second guard would leave the section twice.
class FifoGuard {
public:
    explicit FifoGuard(Fifo* fifo) : lock_(&fifo->lock) { EnterCriticalSection(lock_); }
    ~FifoGuard() { LeaveCriticalSection(lock_); }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

} // namespace

Fifo* FifoCreate(PVOID buffer, UINT32 size)
{
    // The masks below need a power of two, which shares no bit with the number below it: 64 & 63
    // is 0, but 48 & 47 is 32, so 48 is refused.
    if (buffer == nullptr || size == 0 || (size & (size - 1)) != 0) return nullptr;
    auto* fifo = static_cast<Fifo*>(galloc0(sizeof(Fifo)));
    if (fifo == nullptr) return nullptr;
    fifo->buffer = static_cast<BYTE*>(buffer);
    fifo->size = size;
    InitializeCriticalSection(&fifo->lock);
    return fifo;
}

UINT32 FifoPut(Fifo* fifo, const void* data, UINT32 length)
{
    if (fifo == nullptr || data == nullptr || length == 0) return 0;
    FifoGuard guard(fifo);
    // Unsigned subtraction stays right when in has wrapped past 2^32: in 2 and out 0xFFFFFFFE
    // still give 4 bytes held.
    const UINT32 count = std::min(length, fifo->size - (fifo->in - fifo->out));
    const UINT32 at = fifo->in & (fifo->size - 1);
    // With size 8, at 6 and count 5, two bytes go to the end of the buffer and the other three to
    // its start.
    const UINT32 first = std::min(count, fifo->size - at);
    const auto* src = static_cast<const BYTE*>(data);
    std::memcpy(fifo->buffer + at, src, first);
    std::memcpy(fifo->buffer, src + first, count - first);
    fifo->in += count;
    return count;
}

UINT32 FifoGet(Fifo* fifo, PVOID output, UINT32 length)
{
    if (fifo == nullptr || output == nullptr || length == 0) return 0;
    FifoGuard guard(fifo);
    const UINT32 count = std::min(length, fifo->in - fifo->out);
    const UINT32 at = fifo->out & (fifo->size - 1);
    const UINT32 first = std::min(count, fifo->size - at);
    auto* dst = static_cast<BYTE*>(output);
    std::memcpy(dst, fifo->buffer + at, first);
    std::memcpy(dst + first, fifo->buffer, count - first);
    fifo->out += count;
    if (fifo->in == fifo->out) fifo->in = fifo->out = 0;
    return count;
}

UINT32 FifoUsed(Fifo* fifo)
{
    if (fifo == nullptr) return 0;
    FifoGuard guard(fifo);
    return fifo->in - fifo->out;
}

void FifoDestroy(Fifo* fifo)
{
    if (fifo == nullptr) return;
    // The section is deleted without being entered, so no other thread may still be using this
    // FIFO.
    DeleteCriticalSection(&fifo->lock);
    gfree(fifo);
}
