// The messages of the companion MCU's command packages: their classes and the command codes the
// driver sends. A message's class is the high nibble of its command and its sub-type bits 1 to 3;
// the answer to a command comes as a message of the command's own class.
#pragma once

#include "platform/types.h"

constexpr UINT32 McuCmdClass(UINT16 cmd)
{
    return static_cast<UINT32>(cmd) >> 4;
}

constexpr UINT32 McuCmdSubType(UINT16 cmd)
{
    return (static_cast<UINT32>(cmd) & 0x0F) >> 1;
}

// Message classes; 1, 4, 6 and 7 are none of the driver's.
inline constexpr UINT32 kMcuClassMsg = 0x0;        // plain messages: acknowledgement, no-operation
inline constexpr UINT32 kMcuClassImage = 0x2;      // a raw image behind a 5-byte head, unchecked
inline constexpr UINT32 kMcuClassFdt = 0x3;        // finger-detect events and bases
inline constexpr UINT32 kMcuClassNav = 0x5;        // navigation
inline constexpr UINT32 kMcuClassRegRw = 0x8;      // chip register write and read answers
inline constexpr UINT32 kMcuClassChipConfig = 0x9; // chip configuration and sleep answers
inline constexpr UINT32 kMcuClassOther = 0xA;      // version, reset, erase answers
inline constexpr UINT32 kMcuClassAck = 0xB;        // acknowledgements, which wake no waiting command
inline constexpr UINT32 kMcuClassNotice = 0xC;     // notices: interrupts, driver state, screen-off
inline constexpr UINT32 kMcuClassTls = 0xD;        // the secure channel and the power-on image
inline constexpr UINT32 kMcuClassProduction = 0xE; // pre-shared-key items
inline constexpr UINT32 kMcuClassUpdateFw = 0xF;   // firmware update

// Sub-types of the secure-channel class; 2 and 3 carry other answers, 4 to 7 none.
inline constexpr UINT32 kMcuTlsSubTypeConn = 0; // (re)open the channel
inline constexpr UINT32 kMcuTlsSubTypePov = 1;  // power-on image

// Command codes.
inline constexpr UINT16 kMcuCmdNop = 0x00;        // no-operation, wakes the MCU
inline constexpr UINT16 kMcuCmdImage = 0x20;      // a raw image sample
inline constexpr UINT16 kMcuCmdFdtBase = 0x30;    // | mode << 1: 0x32 down, 0x34 up, 0x36 manual base
inline constexpr UINT16 kMcuCmdFfMode = 0x40;     // FF mode
inline constexpr UINT16 kMcuCmdSleep = 0x60;      // sleep (SPI back ends; the chip's sleep mode)
inline constexpr UINT16 kMcuCmdIdle = 0x70;       // idle mode
inline constexpr UINT16 kMcuCmdWriteReg = 0x80;   // chip register write
inline constexpr UINT16 kMcuCmdReadReg = 0x82;    // chip register read, chip id
inline constexpr UINT16 kMcuCmdChipConfig = 0x90; // chip configuration download
inline constexpr UINT16 kMcuCmdSleepMode = 0x92;  // sleep with a mode byte (Realtek)
inline constexpr UINT16 kMcuCmdEcGpioStatus = 0x94;
inline constexpr UINT16 kMcuCmdReset = 0xA2; // reset of the sensor, the MCU or both
inline constexpr UINT16 kMcuCmdEraseApp = 0xA4;
inline constexpr UINT16 kMcuCmdReadOtp = 0xA6;
inline constexpr UINT16 kMcuCmdFirmwareVersion = 0xA8;
inline constexpr UINT16 kMcuCmdPovCfg = 0xAC; // power-on-image configuration
inline constexpr UINT16 kMcuCmdEcCtrl = 0xAE; // EC control
inline constexpr UINT16 kMcuCmdDrvState = 0xC4;
inline constexpr UINT16 kMcuCmdSso = 0xC8;           // screen-off mode
inline constexpr UINT16 kMcuCmdTlsConnection = 0xD0; // open the secure channel
inline constexpr UINT16 kMcuCmdPovImage = 0xD2;      // answered by an image message (kMcuCmdImage)
inline constexpr UINT16 kMcuCmdPovImageCheck = 0xD6;
inline constexpr UINT16 kMcuCmdPskWrite = 0xE0; // write pre-shared-key items
inline constexpr UINT16 kMcuCmdPskRead = 0xE4;  // read a pre-shared-key item
inline constexpr UINT16 kMcuCmdWriteFw = 0xF0;  // firmware chunk
inline constexpr UINT16 kMcuCmdCheckFw = 0xF4;  // firmware check
inline constexpr UINT16 kMcuCmdIapVersion = 0xF6;
inline constexpr UINT16 kMcuCmdEraseIap = 0xF8;

// Each answer is parsed by the class of its command.
static_assert(McuCmdClass(kMcuCmdNop) == kMcuClassMsg);
static_assert(McuCmdClass(kMcuCmdImage) == kMcuClassImage);
static_assert(McuCmdClass(kMcuCmdFdtBase) == kMcuClassFdt);
static_assert(McuCmdClass(kMcuCmdWriteReg) == kMcuClassRegRw &&
              McuCmdClass(kMcuCmdReadReg) == kMcuClassRegRw);
static_assert(McuCmdClass(kMcuCmdChipConfig) == kMcuClassChipConfig);
static_assert(McuCmdClass(kMcuCmdSleepMode) == kMcuClassChipConfig);
static_assert(McuCmdClass(kMcuCmdReset) == kMcuClassOther &&
              McuCmdClass(kMcuCmdFirmwareVersion) == kMcuClassOther);
static_assert(McuCmdClass(kMcuCmdDrvState) == kMcuClassNotice && McuCmdClass(kMcuCmdSso) == kMcuClassNotice);
static_assert(McuCmdClass(kMcuCmdTlsConnection) == kMcuClassTls &&
              McuCmdSubType(kMcuCmdTlsConnection) == kMcuTlsSubTypeConn);
static_assert(McuCmdClass(kMcuCmdPovImage) == kMcuClassTls &&
              McuCmdSubType(kMcuCmdPovImage) == kMcuTlsSubTypePov);
static_assert(McuCmdClass(kMcuCmdPskWrite) == kMcuClassProduction &&
              McuCmdClass(kMcuCmdPskRead) == kMcuClassProduction);
static_assert(McuCmdClass(kMcuCmdWriteFw) == kMcuClassUpdateFw &&
              McuCmdClass(kMcuCmdEraseIap) == kMcuClassUpdateFw);
