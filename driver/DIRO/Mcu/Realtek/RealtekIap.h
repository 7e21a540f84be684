// The USB IAP download: writes the MCU's loader into its flash while the MCU enumerates in its
// USB download mode, with vendor control transfers (erase, write and read back 4,096-byte blocks,
// a flag block, a 2-byte tag, a final request). Its steps go to the debugger output, tagged
// "[IAPAPIExport]".
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

#define IAP_BLOCK_SIZE 0x1000u
#define IAP_BLOCK_COUNT 7u
#define IAP_DATA_SIZE (IAP_BLOCK_SIZE * IAP_BLOCK_COUNT) // 28,672 bytes at 0x0000 to 0x6FFF
#define IAP_FLAG_ADDRESS 0x17000u
#define IAP_TAG_ADDRESS 0x0FFEu
#define IAP_TAG 0xAA55u // stored little-endian: 55 AA

// The download device around the framework's USB target device.
struct IapDevice {
    WDFUSBDEVICE usbDevice;
};

void IapDeviceInit(IapDevice* device, WDFUSBDEVICE usbDevice);
// FALSE without a transfer when the address is not a multiple of the block size.
BOOL IapEraseBlock(IapDevice* device, UINT32 address, UINT32 blockSize);
BOOL IapWriteBlock(IapDevice* device, UINT32 address, UINT32 length, const BYTE* data);
BOOL IapReadBlock(IapDevice* device, UINT8 value, UINT32 address, UINT32 length, BYTE* buffer);
BOOL IapFinish(IapDevice* device);

// Writes the first 28,672 bytes of the data as the loader, reads them back, writes and checks the
// flag block, writes the tag and sends the final request. FALSE at the first failure (nothing is
// undone), and without any transfer for a NULL or invalid device handle, NULL data or flag block,
// or data shorter than 28,672 bytes.
BOOL IapDownload(WDFUSBDEVICE usbDevice, const BYTE* data, UINT32 dataLength, const BYTE* flag,
                 UINT32 flagLength);
