// The reassembly buffer in which an MCU receive path collects a reply that arrives in pieces.
// One belongs to each MCU context and is reused for every reply; its buffer grows and never
// shrinks. Only the context's receive thread uses it.
#pragma once

#include "platform/types.h"

struct DataIn {
    UINT16 cmd;         // 0: not started
    UINT32 total;       // length announced by the first packet
    UINT32 bytesRecved; // bytes received so far
    BYTE* buffer;
    UINT32 capacity;
};

// The largest total a reply may announce. Every reply the MCU framings carry announces a 16-bit
// length (a TLS plaintext adds a 5-byte header to at most 32,768 bytes); the cap leaves ample room
// above that while keeping a damaged length from asking for gigabytes.
#define DATA_IN_MAX_TOTAL 0x40000u

// A zeroed DataIn, or NULL.
DataIn* DataInCreate();
// Starts a reply of `total` bytes for `cmd`, growing the buffer to the total when it is smaller,
// and copies a first chunk (cut at the total) when one is given. A total above DATA_IN_MAX_TOTAL
// or a buffer that cannot grow leaves the DataIn not started, so that every later DataInWrite
// fails instead of writing past the buffer; the old buffer stays for the next reply.
void DataInInit(DataIn* dataIn, UINT16 cmd, UINT32 total, const void* chunk, UINT32 chunkLength);
// Appends a chunk, cut at the total ("truncate package"); FALSE when not started.
BOOL DataInWrite(DataIn* dataIn, const void* chunk, UINT32 length);
// Ends the reply; the buffer stays.
void DataInClear(DataIn* dataIn);
void DataInFree(DataIn* dataIn);
