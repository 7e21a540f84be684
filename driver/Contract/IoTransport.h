// The transport operations of an I/O hub: the four slots a chip or an MCU back end installs.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// Transport operations. The first argument is the transport context given to IoHubSetIo (the chip
// or MCU context), the second the hub's I/O target. All return a truth value.
using IoReadRawFn = BOOL (*)(PVOID context, WDFIOTARGET ioTarget, BYTE* buffer, UINT32 capacity,
                             UINT64 extra);
using IoWriteRawFn = BOOL (*)(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);
using IoReadRegFn = BOOL (*)(PVOID context, WDFIOTARGET ioTarget, UINT16 address, BYTE* buffer,
                             UINT32 capacity);
using IoWriteRegFn = BOOL (*)(PVOID context, WDFIOTARGET ioTarget, UINT16 address, const BYTE* buffer,
                              UINT32 length);
// `checksum` is always 1: the back end computes the package checksum. The hub passes lengths
// below 65,536 only.
using IoSendCmdFn = BOOL (*)(PVOID context, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* buffer,
                             UINT32 length, UINT32 checksum);
using IoWriteTlsFn = BOOL (*)(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);

// The hub's copy of the four transport slots. Slot 2 is read register (chip) or send command
// (MCU), slot 3 write register or write TLS: a hub serves either a chip or an MCU. The chip's `Io`
// table and the MCU's `McuIo` table both have this layout.
struct IoHubIo {
    IoReadRawFn readRaw;
    IoWriteRawFn writeRaw;
    union {
        IoReadRegFn readReg;
        IoSendCmdFn sendCmd;
    };
    union {
        IoWriteRegFn writeReg;
        IoWriteTlsFn writeTls;
    };
};
static_assert(sizeof(IoHubIo) == 4 * sizeof(void*));

struct IoHub;
