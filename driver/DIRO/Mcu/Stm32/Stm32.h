// The STM32 MCU back end: an MCU whose firmware reports the platform "ST411SEC", on USB or on SPI
// with a GPIO interrupt line and a GPIO reset line (active low).
//
// Commands and records travel as the common MCU packages: on USB in zero-padded 64-byte blocks,
// on SPI as one plain SPB write. On an interrupt the MCU holds one package, read with plain SPB
// reads: its 4-byte header, then exactly the body the header announces. A record of the secure
// channel carries no clear head: its plaintext is a whole command package body (command, u16 n,
// payload, checksum byte).
//
// The MCU application is updated from one built-in image: written in pieces of at most 1,024
// bytes (command 0xF0: u32 offset, u32 piece length, the piece), then checked by the MCU
// (command 0xF4: u32 0, u32 body length, u32 Crc32 of the body; the u32 answer is nonzero when it
// takes the application) and started by a reset.
#pragma once

#include "driver/DIRO/Mcu/McuImpl.h"
#include "platform/types.h"

#define STM32_PLATFORM "ST411SEC"
#define STM32_FW_PIECE 1024u
#define STM32_FW_PIECE_HEAD 8u  // u32 offset, u32 piece length
#define STM32_FW_CHECK_SIZE 12u // u32 0, u32 body length, u32 Crc32 of the body
#define STM32_SLEEP_HEAD 2u     // 0x03, 0x01 in front of the finger-detect base

extern const McuIo Stm32McuIo;
extern const McuParser Stm32McuParser;
extern const McuInterf Stm32McuInterf;
extern const McuDescriptor Stm32McuDescriptor;

// The built-in application image (FirmwareImage layout); a test may point it at another image.
struct Stm32FirmwareImage {
    const BYTE* app;
    UINT32 appSize;
};
extern Stm32FirmwareImage gStm32Firmware;
// 1 once ForceFirmwareUpdate had a current application replaced in this process; it is forced once.
extern UINT32 gStm32ForcedUpdateDone;
