// Operations common to the whole chip family, working through the chip's own operation table so
// that one body serves every transport: the chip id read from the chip itself and the DAC
// registers.
#pragma once

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/types.h"

#define TARSEL_REG_CHIP_ID 0x0000u // 4 bytes
#define TARSEL_REG_DAC0 0x0220u
#define TARSEL_REG_DAC1 0x0236u // DAC i of 1 to 3 is register 0x234 + 2i
#define TARSEL_REG_DAC2 0x0238u
#define TARSEL_REG_DAC3 0x023Au

#define TARSEL_DAC_COUNT 4u
#define TARSEL_DAC_INDEX_ALL 4u // a DAC index of 0 to 3 selects one DAC

static_assert(sizeof(DacRequest::dac) / sizeof(DacRequest::dac[0]) == TARSEL_DAC_COUNT);

// The DAC step of FnHv; the other models derive theirs from the tcode.
#define TARSEL_FNHV_DAC_DELTA 26u
#define TARSEL_DAC_DELTA_DIVIDEND 5120u

// The register of DAC `index` (0 to 3).
UINT16 TarselDacRegister(UINT32 index);
// Register 0 read as 4 bytes (in host word order) through the chip's FpReadReg.
BOOL TarselGetChipId(FpContext* context, BYTE* chipId);
// Idle first, then DAC `index` (0 to 3) or all four (4) into `dac` (one or four u16 words) and the
// context's defaultDac.
BOOL TarselGetRegDac(FpContext* context, UINT32 index, UINT16* dac);
// The same read for the models whose defaultDac are the DACs their own commands carry (H, HS and
// J): the registers reach `dac` only, and defaultDac stays as the model set it. On those chips
// register 0x220 holds (DAC 0 << 4) | 8, not DAC 0, so a register value taken for a command DAC
// would be sent sixteen times too large.
BOOL TarselReadRegDac(FpContext* context, UINT32 index, UINT16* dac);
// A DAC value moved by `shift`, held inside 0..0xFFFF instead of wrapping round (with a line).
UINT16 TarselShiftDac(UINT16 value, INT32 shift);
// Idle first, then DAC 0 (register 0x220) as the request asks; every new value goes into dacL
// shifted right by 4. Only DAC 0 exists for this operation: another index is treated as 0.
BOOL TarselSetRegDac(FpContext* context, INT32 index, DacRequest* request);
