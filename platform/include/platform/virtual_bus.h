// The device side of the buses the framework stand-in drives: a USB device (bulk pipes, vendor
// control transfers, port reset) and an SPB (SPI) controller with its GPIO interrupt line.
// The simulator implements these; a backend for real hardware could too. The driver never sees
// them: it reaches them only through the framework's USB target, I/O targets and interrupt.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "platform/types.h"

namespace platform {

struct UsbDeviceIdentity {
    USHORT VendorId;
    USHORT ProductId;
    USHORT BcdDevice;
};

// One endpoint of the device's single interface, as the configuration descriptor lists it.
struct UsbEndpointInfo {
    UCHAR Address;       // bit 7 set = IN
    UCHAR Attributes;    // 2 = bulk, 3 = interrupt
    USHORT MaxPacketSize;
};

struct UsbSetupPacket {
    UCHAR RequestType; // bmRequestType: 0x40 vendor host-to-device, 0xC0 vendor device-to-host
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};

class VirtualUsbDevice {
public:
    virtual ~VirtualUsbDevice() = default;

    virtual UsbDeviceIdentity Identity() const = 0;
    virtual std::span<const UsbEndpointInfo> Endpoints() const = 0;

    // The host wrote one bulk-out transfer. Returns STATUS_SUCCESS and the bytes taken, or a
    // failure status (STATUS_IO_TIMEOUT, STATUS_DEVICE_REMOVED, ...).
    virtual NTSTATUS BulkOut(UCHAR endpoint, std::span<const BYTE> data, ULONG* written) = 0;

    // Waits for the next bulk-in transfer of the device and copies it into the buffer. Returns
    // STATUS_SUCCESS with its length (0 is a valid zero-length transfer), STATUS_CANCELLED once
    // CancelBulkIn was called (until the pipe is started again), or a failure status.
    virtual NTSTATUS BulkIn(UCHAR endpoint, std::span<BYTE> buffer, ULONG* read) = 0;
    // Wakes and fails every BulkIn waiting on the endpoint (pipe abort or reader stop).
    virtual void CancelBulkIn(UCHAR endpoint) = 0;
    // Lets BulkIn wait again after a cancel (pipe restart).
    virtual void RestartBulkIn(UCHAR endpoint) = 0;

    // A vendor control transfer; `data` is the data stage in either direction.
    virtual NTSTATUS ControlTransfer(const UsbSetupPacket& setup, std::span<BYTE> data,
                                     ULONG* transferred) = 0;

    virtual NTSTATUS ResetPort() = 0;
};

// One transfer of an SPB sequence: a write of Buffer, or a read into it.
struct SpbTransfer {
    bool Read;
    std::span<BYTE> Buffer;
};

class VirtualSpbDevice {
public:
    virtual ~VirtualSpbDevice() = default;

    // Runs a sequence of transfers with the chip select held for the whole sequence.
    virtual NTSTATUS ExecuteSequence(std::span<SpbTransfer> transfers) = 0;

    // GPIO pins of the device's GPIO connection (read and write masks).
    virtual NTSTATUS GpioRead(ULONG* pins) = 0;
    virtual NTSTATUS GpioWrite(ULONG pins, ULONG mask) = 0;

    // The framework's interrupt object registers here; the device calls the handler (on a
    // thread of its own) each time it raises its interrupt line. An empty function unregisters.
    virtual void SetInterruptHandler(std::function<void()> handler) = 0;
};

} // namespace platform
