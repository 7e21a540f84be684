// Raw writes on the bus chosen at prepare-hardware. Each takes the transport context, the I/O
// target, the bytes and their length, and answers TRUE when the bus status is not negative.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// An SPB write with no time-out.
BOOL SpiWriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);
// A write on the bulk-out pipe whose I/O target is given, with no time-out.
BOOL UsbWriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);
// UsbWriteRaw on the USB bus, SpiWriteRaw on the SPI bus; "not supported" before either is known.
BOOL __WriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);
