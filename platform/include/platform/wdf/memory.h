// Framework memory objects: a buffer with its length, owned by the framework or by the caller.
#pragma once

#include "platform/wdf/object.h"

enum POOL_TYPE : int {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
};

// A window into a memory object's buffer.
struct WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
};
using PWDFMEMORY_OFFSET = WDFMEMORY_OFFSET*;
