// The USB IAP download of the Realtek MCU's loader.
#include "driver/DIRO/Mcu/Realtek/RealtekIap.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "driver/Common/Galloc.h"
#include "platform/debug.h"
#include "platform/format.h"
#include "platform/text.h"

// Rewrites a loader over USB vendor control requests in a fixed order: loader blocks, compare,
// flag block, tag, final request. IapDownload validates its arguments and runs the stages. Each
// stage calls the block functions, which pack a flash address into a setup packet and pass it to
// IapSendControl, the one place that talks to the framework. The stages share just the IapDevice,
// and a FALSE from one stops the rest. The order matters because the tag lies inside the first
// loader block, so the loader must be compared before the tag is written.
#define IAP_LINE_CHARS 128u
#define IAP_TIMEOUT_MS 5000u

// One request of the download device.
struct IapRequest {
    UINT8 requestType;
    UINT8 request;
    UINT16 reserved;
    UINT32 timeoutMs; // the transfer always uses IAP_TIMEOUT_MS
};

// The top bit of the request type gives the direction: 0x40 is a vendor request from host to
// device, 0xC0 one from device to host, so the read alone has an incoming data stage.
static const IapRequest kIapErase = {0x40, 0x33, 0, IAP_TIMEOUT_MS};
static const IapRequest kIapWrite = {0x40, 0x2F, 0, IAP_TIMEOUT_MS};
static const IapRequest kIapRead = {0xC0, 0x2E, 0, IAP_TIMEOUT_MS};
static const IapRequest kIapFinish = {0x40, 0x22, 0, IAP_TIMEOUT_MS};

// One line on the debugger output, cut to at most 128 characters with its terminator.
static void _IapOutput(const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list count;
    // Measuring the text uses up an argument list, so the length is taken from a copy and args
    // stays usable for the formatting below.
    va_copy(count, args);
    const int length = _vscwprintf(format, count);
    va_end(count);
    if (length >= 0) {
        std::u16string line(static_cast<size_t>(length) + 1, u'\0');
        if (vswprintf_s(line.data(), line.size(), format, args) >= 0) {
            // A text of 200 characters is cut to 127, which leaves the last of the 128 places for
            // the terminator.
            line.resize(static_cast<size_t>(length) < IAP_LINE_CHARS - 1 ? static_cast<size_t>(length)
                                                                         : IAP_LINE_CHARS - 1);
            OutputDebugStringW(line.c_str());
        }
    }
    va_end(args);
}

void IapDeviceInit(IapDevice* device, WDFUSBDEVICE usbDevice)
{
    device->usbDevice = usbDevice;
}

static BOOL _IapHandleValid(WDFUSBDEVICE usbDevice)
{
    return usbDevice != nullptr && reinterpret_cast<HANDLE>(usbDevice) != INVALID_HANDLE_VALUE;
}

static BOOL IapSendControl(IapDevice* device, WDF_USB_CONTROL_SETUP_PACKET* setup, BYTE* buffer,
                           UINT32 length)
{
    if (device == nullptr || !_IapHandleValid(device->usbDevice)) return FALSE;
    WDF_REQUEST_SEND_OPTIONS options;
    // The initialisation must come before the time-out is set, since it resets the whole options
    // structure.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(IAP_TIMEOUT_MS));
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, length);
    ULONG transferred = 0;
    // With a length of 0 no memory descriptor is passed, so the request has no data stage and the
    // transferred count must stay 0.
    const NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(
        device->usbDevice, WDF_NO_HANDLE, &options, setup, length != 0 ? &memory : nullptr, &transferred);
    // A transfer that succeeds but moves fewer bytes than asked also counts as a failure, so
    // callers never work with a partly filled block.
    if (!NT_SUCCESS(status) || transferred != length) {
        _IapOutput(u"[IAPAPIExport]Send Usb Control failed");
        return FALSE;
    }
    return TRUE;
}

static void _IapSetup(WDF_USB_CONTROL_SETUP_PACKET* setup, const IapRequest& request, USHORT value,
                      USHORT index)
{
    *setup = {};
    setup->Packet.bmRequestType = request.requestType;
    setup->Packet.bRequest = request.request;
    setup->Packet.wValue = value;
    setup->Packet.wIndex = index;
}

// Erase and write: the address's bits 16 to 23 in the value's high byte, bits 0 to 15 as the index.
static BOOL IapSendAddressRequest(IapDevice* device, const IapRequest& request, UINT32 address, BYTE* data,
                                  UINT32 length)
{
    WDF_USB_CONTROL_SETUP_PACKET setup;
    // The flag address 0x17000 becomes value 0x0100 and index 0x7000; an address below 0x10000
    // gives value 0.
    _IapSetup(&setup, request, static_cast<USHORT>(((address >> 16) & 0xFF) << 8),
              static_cast<USHORT>(address & 0xFFFF));
    return IapSendControl(device, &setup, data, length);
}

// Read: the same, with a value byte in the value's low byte.
static BOOL IapSendValueRequest(IapDevice* device, const IapRequest& request, UINT8 value, UINT32 address,
                                BYTE* data, UINT32 length)
{
    WDF_USB_CONTROL_SETUP_PACKET setup;
    _IapSetup(&setup, request, static_cast<USHORT>((((address >> 16) & 0xFF) << 8) | value),
              static_cast<USHORT>(address & 0xFFFF));
    return IapSendControl(device, &setup, data, length);
}

static BOOL IapSendRequest(IapDevice* device, const IapRequest& request)
{
    WDF_USB_CONTROL_SETUP_PACKET setup;
    _IapSetup(&setup, request, 0, 0);
    return IapSendControl(device, &setup, nullptr, 0);
}

BOOL IapEraseBlock(IapDevice* device, UINT32 address, UINT32 blockSize)
{
    // The zero test comes first because it protects the remainder operation from a division by
    // zero.
    if (blockSize == 0 || address % blockSize != 0) return FALSE;
    return IapSendAddressRequest(device, kIapErase, address, nullptr, 0);
}

// Neither erases nor checks alignment: the caller must have erased the range beforehand. This is
// what lets the tag be written at 0x0FFE, in the middle of a block.
BOOL IapWriteBlock(IapDevice* device, UINT32 address, UINT32 length, const BYTE* data)
{
    // The data stage of a host-to-device request is only read.
    return IapSendAddressRequest(device, kIapWrite, address, const_cast<BYTE*>(data), length);
}

BOOL IapReadBlock(IapDevice* device, UINT8 value, UINT32 address, UINT32 length, BYTE* buffer)
{
    return IapSendValueRequest(device, kIapRead, value, address, buffer, length);
}

BOOL IapFinish(IapDevice* device)
{
    return IapSendRequest(device, kIapFinish);
}

static BOOL _IapWriteData(IapDevice* device, const BYTE* data)
{
    _IapOutput(u"[IAPAPIExport]Write IAP Data");
    for (UINT32 block = 0; block < IAP_BLOCK_COUNT; ++block) {
        const UINT32 address = block * IAP_BLOCK_SIZE;
        // Flash takes new data reliably only once erased, so each block is erased just before its
        // write. Erasing block 0 also removes an earlier tag at 0x0FFE, so an interrupted download
        // does not keep the old mark.
        if (!IapEraseBlock(device, address, IAP_BLOCK_SIZE)) return FALSE;
        // The flash address doubles as the offset into the data: block 6 is taken from offset
        // 0x6000 and ends at 0x6FFF.
        if (!IapWriteBlock(device, address, IAP_BLOCK_SIZE, data + address)) {
            _IapOutput(u"[IAPAPIExport]Write Block error, errCode=0x%x", GetLastError());
            return FALSE;
        }
    }
    return TRUE;
}

static BOOL _IapCheckData(IapDevice* device, const BYTE* data)
{
    _IapOutput(u"[IAPAPIExport]Read and Check IAP");
    // The smart pointer hands the buffer to gfree on each return path, including a failed read.
    std::unique_ptr<BYTE, decltype(&gfree)> readBack(static_cast<BYTE*>(galloc0(IAP_DATA_SIZE)), gfree);
    if (readBack == nullptr) return FALSE;
    for (UINT32 block = 0; block < IAP_BLOCK_COUNT; ++block) {
        const UINT32 address = block * IAP_BLOCK_SIZE;
        if (!IapReadBlock(device, 0, address, IAP_BLOCK_SIZE, readBack.get() + address)) return FALSE;
    }
    // This covers the two tag bytes as well, so it holds only before the tag is written;
    // afterwards they would differ from the image unless it carried the same tag.
    if (std::memcmp(readBack.get(), data, IAP_DATA_SIZE) != 0) {
        _IapOutput(u"[IAPAPIExport]Check IAP Data error");
        return FALSE;
    }
    return TRUE;
}

static BOOL _IapWriteFlag(IapDevice* device, const BYTE* flag, UINT32 flagLength)
{
    _IapOutput(u"[IAPAPIExport]Write Flag Block");
    // The erase covers a whole block although just flagLength bytes are written and compared; the
    // rest of the block stays erased.
    if (!IapEraseBlock(device, IAP_FLAG_ADDRESS, IAP_BLOCK_SIZE) ||
        !IapWriteBlock(device, IAP_FLAG_ADDRESS, flagLength, flag))
        return FALSE;
    _IapOutput(u"[IAPAPIExport]Check Flag Block");
    std::unique_ptr<BYTE, decltype(&gfree)> readBack(static_cast<BYTE*>(galloc0(flagLength)), gfree);
    if (readBack == nullptr || !IapReadBlock(device, 0, IAP_FLAG_ADDRESS, flagLength, readBack.get()))
        return FALSE;
    BYTE shown[5] = {};
    // A flag block shorter than five bytes is shown padded with zeros, and the copy stays within
    // the read-back buffer.
    std::memcpy(shown, readBack.get(), flagLength < sizeof(shown) ? flagLength : sizeof(shown));
    _IapOutput(u"[IAPAPIExport]flag=%x,%x,%x,%x,%x", shown[0], shown[1], shown[2], shown[3], shown[4]);
    if (std::memcmp(readBack.get(), flag, flagLength) != 0) {
        _IapOutput(u"[IAPAPIExport]Check Flag Block Failed");
        return FALSE;
    }
    return TRUE;
}

// The tag marks the loader complete; it is read back and compared, so that a tag the flash did not
// take fails the download.
static BOOL _IapWriteTag(IapDevice* device)
{
    _IapOutput(u"[IAPAPIExport]Write Tag");
    // The low byte goes first, so 0xAA55 is stored as 0x55 at 0x0FFE and 0xAA at 0x0FFF.
    const BYTE tag[2] = {static_cast<BYTE>(IAP_TAG & 0xFF), static_cast<BYTE>(IAP_TAG >> 8)};
    BYTE readBack[2] = {};
    // No erase comes before this write, because it would wipe the loader code in the same block.
    // The tag therefore relies on the image having left these two bytes at 0xFF, the erased state.
    if (!IapWriteBlock(device, IAP_TAG_ADDRESS, sizeof(tag), tag) ||
        !IapReadBlock(device, 0, IAP_TAG_ADDRESS, sizeof(readBack), readBack))
        return FALSE;
    if (std::memcmp(readBack, tag, sizeof(tag)) != 0) {
        _IapOutput(u"[IAPAPIExport]Check Tag Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL IapDownload(WDFUSBDEVICE usbDevice, const BYTE* data, UINT32 dataLength, const BYTE* flag,
                 UINT32 flagLength)
{
    _IapOutput(u"[IAPAPIExport]Start Download");
    _IapOutput(u"[IAPAPIExport]hDevice=0x%p,pIAPData=0x%p,IAP_len=%d, flagData={%x,}, flag_len=%d",
               static_cast<void*>(usbDevice), static_cast<const void*>(data), dataLength,
               flag != nullptr && flagLength != 0 ? flag[0] : 0u, flagLength);
    if (!_IapHandleValid(usbDevice) || data == nullptr || flag == nullptr || flagLength == 0) return FALSE;
    // The download writes and compares a whole loader: a shorter buffer would be read past its end.
    if (dataLength < IAP_DATA_SIZE) {
        _IapOutput(u"[IAPAPIExport]IAP data too short: %d bytes, %d needed", dataLength, IAP_DATA_SIZE);
        return FALSE;
    }
    IapDevice device;
    IapDeviceInit(&device, usbDevice);
    // The short-circuit evaluation keeps the stages in order and skips those after a failure, so
    // the tag is written only once both the loader and the flag block have been read back and
    // matched.
    if (!_IapWriteData(&device, data) || !_IapCheckData(&device, data) ||
        !_IapWriteFlag(&device, flag, flagLength) || !_IapWriteTag(&device) || !IapFinish(&device))
        return FALSE;
    _IapOutput(u"[IAPAPIExport]Download Completed");
    return TRUE;
}
