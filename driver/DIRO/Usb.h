// The USB bus layer's pipe access.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// A synchronous write of `length` bytes on a pipe (the pipe's I/O target); `written` may be NULL;
// a time-out of 0 or 0xFFFFFFFF sets none.
NTSTATUS UsbPipeWrite(WDFIOTARGET pipe, PVOID buffer, UINT32 length, UINT32* written, UINT32 timeoutMs);
