// The USB bus layer's pipe access.
#pragma once

#include "driver/Common/Log.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

// A synchronous write of `length` bytes on a pipe (the pipe's I/O target); `written` may be NULL.
// A time-out of 0 or 0xFFFFFFFF sets none, any other is relative milliseconds. 0xC000000D for a
// NULL buffer, 0xC0000001 for a NULL pipe, success without a transfer for length 0; a time-out
// returns 0xC00000B5. Without `written`, a transfer that took fewer bytes than given fails with
// 0xC0000185, so that no byte is lost unseen.
NTSTATUS UsbPipeWrite(WDFIOTARGET pipe, PVOID buffer, UINT32 length, UINT32* written, UINT32 timeoutMs);

// The bus layer's tagged dump of a transfer: at most its first 32 bytes.
#define USB_DUMP_MAX 32u
#define USB_DUMP(tag, data, length)                                                                          \
    LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, (tag), (data), (length) < USB_DUMP_MAX ? (length) : USB_DUMP_MAX, 16)
