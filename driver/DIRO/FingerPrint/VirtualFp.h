// The virtual chip: the chip of a companion MCU that captures, enrols, identifies and keeps the
// templates itself. Its operations turn the enrol and identify commands of the companion-MCU logic
// into 16-bit MCU commands and arm finger-up detection; every other slot holds its default.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"

// The command record FpExecCmd takes: u32 command id, u32 record size, then the command's body.
#define VIRTUAL_FP_CMD_RECORD_MIN 320u
#define VIRTUAL_FP_CMD_IDENTIFY 109u
#define VIRTUAL_FP_CMD_ENROLL_START 111u
#define VIRTUAL_FP_CMD_ENROLL 112u
#define VIRTUAL_FP_CMD_CHECK_DUPLICATE 114u
#define VIRTUAL_FP_CMD_COMMIT_TEMPLATE 115u

// The MCU commands they become.
#define VIRTUAL_FP_MCU_ENROLL 0xA000u
#define VIRTUAL_FP_MCU_ENROLL_START 0xA100u
#define VIRTUAL_FP_MCU_CHECK_DUPLICATE 0xA200u
#define VIRTUAL_FP_MCU_COMMIT_TEMPLATE 0xA300u
#define VIRTUAL_FP_MCU_IDENTIFY 0xA400u
#define VIRTUAL_FP_MCU_FDT_UP 0xB002u

BOOL VirtualFpExecCmd(FpContext* context, const void* record, UINT32 size, void* reply, UINT32 replyCapacity);
// Arms finger-up detection; the base is not used by this chip.
BOOL VirtualFpSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size);

extern const FingerPrint gVirtualFp;
