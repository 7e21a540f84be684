// The Realtek MCU back end: the MCU on USB, its package framing and receive path, its self check,
// erase, EC-control and sleep commands, and its descriptor with the three tables.
#pragma once

#include "driver/Common/Sgx/PskUnify.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

extern const McuIo RealtekMcuIo;
extern const McuParser RealtekMcuParser;
extern const McuInterf RealtekMcuInterf;
extern const McuDescriptor RealtekMcuDescriptor;

// The bulk-out write McuWriteRaw uses on USB, one 64-byte block at a time: UsbWriteRaw. A test
// harness without the framework's USB target puts its simulated pipe here.
extern IoWriteRawFn gMcuUsbPipeWrite;

// The raw write of the package framings: one SPB write of the whole buffer on SPI; on USB
// zero-padded 64-byte blocks.
BOOL McuWriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);

// Command 0xA4 (0x00, low byte of the argument), waiting for the acknowledgement only.
BOOL RTSMcuEraseApp(McuContext* context, UINT32 argument);

// Key items on the running MCU context of the device loader (security-library codes). A read
// (command 0xE4 with the item's read head) is answered from the cache when it holds the item, else
// by the MCU: its status byte, then the item, which the cache keeps. The answer must fit the
// output, and be at least 2 bytes: -0x900002. A write (command 0xE0) empties the cache first; an
// answer without its status byte or with a nonzero status is a failure (-0x200004). Each command
// is sent once more after a failure.
INT32 PresetPskReadR(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                     UINT32* outputLength);
INT32 PresetPskWriteR(const BYTE* items, UINT32 length);

// The process-wide cache of the MCU's key items (item types of PskUnify.h).
#define PRODUCTION_CACHE_SIZE 1024u

INT32 ProductionReadCache(UINT32 type, BYTE* output, UINT32 outputSize, UINT32* outputLength);
INT32 ProductionUpdateCache(UINT32 type, const BYTE* bytes, UINT32 length);
void CleanPskCache();

// The built-in firmware images (FirmwareImage layout): the application the update writes and the
// loader the IAP download writes. A test may point the table at other images.
struct RealtekFirmwareImages {
    const BYTE* app;
    UINT32 appSize;
    const BYTE* iap;
    UINT32 iapSize;
};
extern RealtekFirmwareImages gRealtekFirmware;
// The HMAC-SHA-256 of the bytes under the firmware-check key that the running MCU context's preset
// key gives (GetPmkHmac, through the enclave or its twin). FALSE, with the failure logged, when
// either step fails.
BOOL McuFirmwareMac(const BYTE* bytes, UINT32 length, BYTE mac[32]);
// 1 once ForceFirmwareUpdate had a current application erased in this process; it is forced once.
extern UINT32 gRealtekForcedUpdateDone;

// Command 0xF6 (n + 4, 0), n the built-in loader's name length: the MCU's loader flag block into
// the zeroed buffer.
BOOL McuGetIapVersion(McuContext* context, BYTE* buffer, UINT32 size);
// Command 0xF8 (0, 0), waiting for the acknowledgement only.
BOOL McuEraseIap(McuContext* context);
// The IAP download of a loader image into an MCU in its download mode; FALSE without a transfer
// when bytes 4,094 and 4,095 of its body are not 0xFF.
BOOL UpdateIAP(WDFUSBDEVICE usbDevice, const BYTE* image, UINT32 size);
// The IAP download of the built-in loader, tried twice: 0 on success, 0xC0000184 when the image is
// damaged (nothing is sent) or both downloads failed.
NTSTATUS UpdateIapByRealtek(WDFUSBDEVICE usbDevice);
