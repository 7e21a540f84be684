// The Hollin firmware update's parts: the built-in images, the version tests that decide what to
// write, and the writes themselves. The procedure that runs them by the MCU's mode is the back
// end's UpdateFirmware operation.
//
// A firmware blob is what the MCU is written: u32 Crc32 of bytes 4 to 11, u32 body length B,
// u32 Crc32 of the body, then the B body bytes (little-endian). It goes out in pieces of at most
// 256 bytes (command 0xF0: u32 offset in the blob, u32 piece length, u32 area, the piece; area 0
// the IAP, 2 the application). A written application is checked by the MCU itself (command 0xF4:
// the HMAC-SHA-256 of the whole blob under the firmware-check key; answer u32, nonzero accepted).
#pragma once

#include "driver/Contract/ChipTable.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "platform/types.h"

#define HOLLIN_AREA_IAP 0u
#define HOLLIN_AREA_APP 2u
#define HOLLIN_FW_PIECE 256u
#define HOLLIN_FW_PIECE_HEAD 12u
#define HOLLIN_FW_BLOB_HEAD 12u
#define HOLLIN_CHIP_NAME_SIZE 48u

// The result codes of the version tests.
#define HOLLIN_UPDATE_NONE 0u     // current
#define HOLLIN_UPDATE_APP 1u      // the application is to be replaced: erase it
#define HOLLIN_WRITE_APP 2u       // the IAP is current: write the application
#define HOLLIN_WRITE_IAP 3u       // write the IAP
#define HOLLIN_UPDATE_MISMATCH 4u // another platform, chip or bus
#define HOLLIN_UPDATE_BAD_NAME 5u // a version name that cannot be split

// The application image of this back end and the bus it is built for (spi 1: SPI, 0: USB).
struct HollinAppFirmware {
    const BYTE* image;
    UINT32 size;
    UINT32 spi;
};
// As built: the application image the driver carries, for USB.
extern const HollinAppFirmware AppFirmware;

// What the update works with: the application record and the IAP images for either bus. A test
// may point the table at other images.
struct HollinFirmwareImages {
    const HollinAppFirmware* app;
    const BYTE* usbIap;
    UINT32 usbIapSize;
    const BYTE* spiIap;
    UINT32 spiIapSize;
};
extern HollinFirmwareImages gHollinFirmware;

// The chip lookup by chip id (shifted right by 8) the sensor's model name is found with. The
// chip layer lies above this one: the loader fills it; empty, no model name is found.
extern const FingerPrint* (*gHollinChipLookup)(UINT32 chipId);

// The parsed name of a built-in image; " -->failed" and FALSE when it has none.
BOOL HollinImageVersion(const BYTE* image, UINT32 size, McuFirmwareVersion* version);
// The IAP image for the bus in use.
void HollinIapImage(const BYTE** image, UINT32* size);

// Codes 0, 1, 4 or 5 for an MCU that runs its application.
UINT32 UpdateInApp(McuContext* context, const McuFirmwareVersion* current);
// Codes 2, 3, 4 or 5 for an MCU that runs its IAP. An application image of another platform or
// chip is never written: 4.
UINT32 UpdateInIap(const McuFirmwareVersion* current);
// Codes 3, 4 or 5 for an MCU that runs its test IAP.
UINT32 UpdateInTestiap(const McuFirmwareVersion* current);
// Compares the version numbers A and B for an MCU whose number is `current` (see the update);
// with its callers' arguments TRUE exactly when the application's number is not below the IAP's.
BOOL CheckNewAppVersionOk(const char* current, const char* a, const char* b, UINT32 direction);
// The model name of the sensor behind the MCU (after a reset of the sensor and a chip-id read),
// terminated within HOLLIN_CHIP_NAME_SIZE bytes.
BOOL GetChipName(McuContext* context, char* name);
BOOL IsIapLegal(const McuFirmwareVersion* iap);
BOOL IsSecPlatform(const McuFirmwareVersion* version);

// The application written, checked by the MCU and the MCU reset into it. FALSE when any step
// fails, the check key included: the MCU then has not taken the application.
BOOL WriteApp(McuContext* context);
// The IAP for the bus written and the MCU reset.
BOOL WriteIap(McuContext* context);
