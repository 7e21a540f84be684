// What the system-hook files share: their result codes and the handle they hand out, a heap cell
// that points to the hook's heap record.
#pragma once

#include <new>

#include "driver/Common/Galloc.h"
#include "platform/types.h"

#define SYSDEPEND_INVALID_PARAM 0xFFEFFFFFu
#define SYSDEPEND_NO_MEMORY 0xFFEFFFFBu

template <typename Record> struct SysDependHandle {
    Record* record;
};

// Allocates the handle and a value-initialised record and stores the handle in *handle:
// SYSDEPEND_INVALID_PARAM for a NULL pointer, SYSDEPEND_NO_MEMORY (nothing kept) when an
// allocation fails.
template <typename Record> UINT32 SysDependAlloc(SysDependHandle<Record>** handle)
{
    if (handle == nullptr) return SYSDEPEND_INVALID_PARAM;
    auto* cell = static_cast<SysDependHandle<Record>*>(galloc0(sizeof(SysDependHandle<Record>)));
    if (cell == nullptr) return SYSDEPEND_NO_MEMORY;
    void* memory = galloc0(sizeof(Record));
    if (memory == nullptr) {
        gfree(cell);
        return SYSDEPEND_NO_MEMORY;
    }
    cell->record = new (memory) Record{};
    *handle = cell;
    return 0;
}

// The record behind a handle; NULL for a NULL handle or a handle without a record.
template <typename Record> Record* SysDependRecord(SysDependHandle<Record>* handle)
{
    return handle != nullptr ? handle->record : nullptr;
}

// Frees the record and the handle and clears *handle: SYSDEPEND_INVALID_PARAM for a NULL pointer
// or handle.
template <typename Record> UINT32 SysDependFree(SysDependHandle<Record>** handle)
{
    if (handle == nullptr || *handle == nullptr) return SYSDEPEND_INVALID_PARAM;
    if (Record* record = (*handle)->record) {
        record->~Record();
        gfree(record);
    }
    gfree(*handle);
    *handle = nullptr;
    return 0;
}
