// SPB (SPI) and GPIO controller access: opening a controller target through the resource hub and
// synchronous requests on it. Every call returns an NTSTATUS; the time-out is in milliseconds,
// 0 for none, any other value a relative time-out with a request timer.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// The access the SPI layer asks of its controllers (read and write).
#define SPB_PERIPHERAL_ACCESS 0x12019Fu

// Opens the controller target of the device's connection id (high part above low part) with the
// desired access; the target is a child of the device and is stored in *target on success.
NTSTATUS SpbPeripheralOpen(WDFDEVICE device, UINT32 idLowPart, UINT32 idHighPart, UINT32 desiredAccess,
                           WDFIOTARGET* target);

// Sends IOCTL_SPB_EXECUTE_SEQUENCE with the transfer list (listSize bytes) as input buffer.
NTSTATUS SpbPeripheralExecuteSequence(WDFIOTARGET spbTarget, PVOID transferList, UINT32 listSize,
                                      UINT32 timeoutMs);
// A one-entry sequence reading length bytes from the device.
NTSTATUS SpbPeripheralRead2(WDFIOTARGET spbTarget, PVOID buffer, UINT32 length, UINT32 timeoutMs);
// A two-entry sequence in one transaction: write the bytes, then read readLength bytes.
NTSTATUS SpbPeripheralWriteRead(WDFIOTARGET spbTarget, PVOID writeBuffer, UINT32 writeLength,
                                PVOID readBuffer, UINT32 readLength, UINT32 timeoutMs);
// A plain write; 0xC000000D for a NULL target, buffer or a length of 0.
NTSTATUS SpbPeripheralWrite(WDFIOTARGET spbTarget, PVOID buffer, UINT32 length, UINT32 timeoutMs);
// A plain read (read != 0) or write request on the SPB target.
NTSTATUS _SpbPeripheralRW(WDFIOTARGET spbTarget, UINT8 read, PVOID buffer, UINT32 length, UINT32 timeoutMs);

// Writes the pins of the GPIO target: one bit a pin, the buffer's bytes in order.
NTSTATUS GPIOWrite(WDFIOTARGET gpioTarget, PVOID buffer, UINT32 length, UINT32 timeoutMs);
// IOCTL_GPIO_READ_PINS into the buffer (read != 0), or IOCTL_GPIO_WRITE_PINS from it.
NTSTATUS _GPIORW(WDFIOTARGET gpioTarget, UINT8 read, PVOID buffer, UINT32 length, UINT32 timeoutMs);
