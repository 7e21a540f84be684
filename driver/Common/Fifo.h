// A locked byte ring buffer over a caller's buffer whose size is a power of two. The counters run
// freely: the bytes held are in - out (modulo 2^32), the next write goes to in & (size - 1) and
// the next read comes from out & (size - 1).
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

struct Fifo {
    BYTE* buffer; // the caller's, not owned
    UINT32 size;  // a nonzero power of two
    UINT32 in;
    UINT32 out;
    CRITICAL_SECTION lock;
};

// NULL for a NULL buffer, a size that is 0 or not a power of two, or when memory runs out.
Fifo* FifoCreate(PVOID buffer, UINT32 size);
// Puts as many of length bytes as fit; returns that number (0 for a NULL fifo or data or length 0).
UINT32 FifoPut(Fifo* fifo, const void* data, UINT32 length);
// Takes as many of length bytes as are held into output; returns that number. Both counters go
// back to 0 once the FIFO is empty. 0 for a NULL fifo or output or a length of 0.
UINT32 FifoGet(Fifo* fifo, PVOID output, UINT32 length);
// The bytes held (0 for a NULL fifo).
UINT32 FifoUsed(Fifo* fifo);
// Deletes the lock and frees the record, not the buffer; NULL is ignored.
void FifoDestroy(Fifo* fifo);
