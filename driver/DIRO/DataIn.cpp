// Reply reassembly.
#include "driver/DIRO/DataIn.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/memory.h"

// Gathers a reply that arrives in chunks into one buffer that is reused from reply to reply.
// DataInInit starts a reply with its command, total length and first chunk, and DataInWrite
// appends the rest until the total is reached. DataInClear ends a reply but keeps the buffer,
// while DataInFree wipes and releases it with the record. A command of 0 marks a record with no
// reply under way.
static void _DataInReleaseBuffer(DataIn* dataIn)
{
    if (dataIn->buffer != nullptr && dataIn->capacity != 0) {
        platform::SecureZero(dataIn->buffer, dataIn->capacity);
        gfree(dataIn->buffer);
    }
    dataIn->buffer = nullptr;
    dataIn->capacity = 0;
}

DataIn* DataInCreate()
{
    return static_cast<DataIn*>(galloc0(sizeof(DataIn)));
}

void DataInInit(DataIn* dataIn, UINT16 cmd, UINT32 total, const void* chunk, UINT32 chunkLength)
{
    if (dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // Not started until the buffer is known to hold the total.
    dataIn->cmd = 0;
    dataIn->total = 0;
    dataIn->bytesRecved = 0;

    if (total > DATA_IN_MAX_TOTAL) {
        LOG_PRINT(LOG_LEVEL_ERROR, "total too large, cmd: 0x%x, total: 0x%x", cmd, total);
        return;
    }
    // The buffer only grows: a reply that fits reuses it, so capacity may exceed total, and total
    // is the bound for copying.
    if (dataIn->capacity < total) {
        // Nothing of the old reply is kept, so a new buffer replaces the old one, which is wiped
        // first: replies carry images and secure-channel plaintext.
        PVOID grown = galloc(total);
        if (grown == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "alloc failed");
            return;
        }
        _DataInReleaseBuffer(dataIn);
        dataIn->buffer = static_cast<BYTE*>(grown);
        dataIn->capacity = total;
    }
    dataIn->cmd = cmd;
    dataIn->total = total;

    // A total of 0 takes nothing (and may have no buffer at all).
    UINT32 take = 0;
    if (chunk != nullptr) take = chunkLength < total ? chunkLength : total;
    if (take != 0) {
        std::memcpy(dataIn->buffer, chunk, take);
        dataIn->bytesRecved = take;
    }
}

BOOL DataInWrite(DataIn* dataIn, const void* chunk, UINT32 length)
{
    if (dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Also refuses chunks after a DataInInit that failed, since that leaves both fields at 0.
    if (dataIn->cmd == 0 || dataIn->total == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not inited");
        return FALSE;
    }
    // Cannot wrap, because bytesRecved never passes total. With a total of 10 and 8 received, a
    // chunk of 5 is cut to 2 and the call still returns TRUE.
    UINT32 room = dataIn->total - dataIn->bytesRecved;
    if (length > room) {
        LOG_PRINT(LOG_LEVEL_WARN, "truncate package");
        length = room;
    }
    if (length != 0) {
        if (chunk == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
            return FALSE;
        }
        std::memcpy(dataIn->buffer + dataIn->bytesRecved, chunk, length);
        dataIn->bytesRecved += length;
    }
    return TRUE;
}

void DataInClear(DataIn* dataIn)
{
    if (dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "cmd: 0x%x, total: 0x%x, bytesRecved: 0x%x", dataIn->cmd, dataIn->total,
              dataIn->bytesRecved);
    dataIn->cmd = 0;
    dataIn->total = 0;
    dataIn->bytesRecved = 0;
}

void DataInFree(DataIn* dataIn)
{
    if (dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    _DataInReleaseBuffer(dataIn);
    gfree(dataIn);
}
