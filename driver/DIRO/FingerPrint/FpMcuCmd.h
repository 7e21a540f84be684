// Chip commands through the companion MCU: each chip operation is one MCU command (a command byte
// and a short payload) sent through the chip context's I/O hub.
//
// Register words travel high byte first: a read swaps every 16-bit word of the reply into host
// order; a write sends the caller's bytes unchanged.
#pragma once

#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/types.h"

#define FP_MCU_CMD_IMAGE kMcuCmdImage
#define FP_MCU_CMD_FDT_BASE kMcuCmdFdtBase // | mode << 1: 0x32 down, 0x34 up, 0x36 manual base
#define FP_MCU_CMD_FF_MODE kMcuCmdFfMode
#define FP_MCU_CMD_SLEEP kMcuCmdSleep
#define FP_MCU_CMD_IDLE kMcuCmdIdle
#define FP_MCU_CMD_WRITE_REG kMcuCmdWriteReg
#define FP_MCU_CMD_READ_REG kMcuCmdReadReg
#define FP_MCU_CMD_CHIP_CONFIG kMcuCmdChipConfig
#define FP_MCU_CMD_RESET kMcuCmdReset
#define FP_MCU_CMD_OTP kMcuCmdReadOtp

#define FP_FDT_MODE_DOWN 1u
#define FP_FDT_MODE_UP 2u
#define FP_FDT_MODE_MANUAL 3u

BOOL FpMcuReadReg(FpContext* context, UINT16 address, BYTE* buffer, UINT32 count);
BOOL FpMcuWriteReg(FpContext* context, UINT16 address, const BYTE* data, UINT32 count);
BOOL FpMcuResetFingerPrint(FpContext* context, UINT32* irqStatus);
BOOL FpMcuGetOtp(FpContext* context, BYTE* buffer, UINT32 size);
BOOL FpMcuDownloadChipConfig(FpContext* context, const ChipConfig* config, UINT32 size, ConfigType type);
BOOL FpMcuSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size);
BOOL FpMcuSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size);
BOOL FpMcuSwitchToFFMode(FpContext* context, const BYTE* data, UINT32 size);
BOOL FpMcuSwitchToIdleMode(FpContext* context);
BOOL FpMcuSwitchToSleepMode(FpContext* context);

// The model drivers' building blocks; they take the hub and time-outs from their caller.
// The raw image sample into the buffer; *received (may be NULL) gets its length.
BOOL _FpMcuGetImage(IoHub* hub, BYTE* buffer, UINT32 capacity, UINT32 ackTimeout, UINT32 dataInTimeout,
                    UINT32* received);
// Modes 1 (down) and 2 (up) await no reply; mode 3 (manual) answers with the base into `reply`
// (*replySize: capacity in, bytes received out).
BOOL _FpMcuSwitchToFdtMode(IoHub* hub, UINT32 mode, const BYTE* data, UINT32 size, BYTE* reply,
                           UINT32* replySize, UINT32 ackTimeout, UINT32 dataInTimeout);
// The same for the models whose commands carry their four DACs: the DAC words (little-endian)
// follow the 2-byte head, before the data. `dacs` NULL sends none.
#define FP_MCU_DAC_COUNT 4u
BOOL _FpMcuSwitchToFdtModeDacs(IoHub* hub, const UINT16* dacs, UINT32 mode, const BYTE* data, UINT32 size,
                               BYTE* reply, UINT32* replySize, UINT32 ackTimeout, UINT32 dataInTimeout);

// Swaps the two bytes of each 16-bit word in place.
void SwapWords16(BYTE* buffer, UINT32 wordCount);
