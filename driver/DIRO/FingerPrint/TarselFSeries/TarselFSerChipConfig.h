// Named edits of a model's working copy of its 256-byte chip configuration: each knows the
// section and register it touches, so that the model drivers only say which value goes where.
// Every successful edit leaves a valid checksum; a register the section lacks leaves the blob
// unchanged and gives FALSE with the edit's own line.
#pragma once

#include "platform/types.h"

#define TARSEL_FSER_REG_FDT_AREA_NUM 0x00CAu
#define TARSEL_FSER_REG_DAC 0x0220u
#define TARSEL_FSER_REG_DELTA 0x0082u
#define TARSEL_FSER_REG_OFFSET 0x0056u
#define TARSEL_FSER_REG_TCODE 0x005Cu

// Register 0xCA (number of finger-detect areas) of the common section.
BOOL _TarselFSerGetFdtAreaNum(const BYTE* blob, UINT16* areaNum);

// FDT section 0x220, 0x82, 0x5C; IMAGE section 0x5C; NAV section 0x220, 0x5C: the value as given.
BOOL _TarselFSerModifyFdtDac(BYTE* blob, UINT16 value, UINT16* oldValue);
BOOL _TarselFSerModifyFdtDelta(BYTE* blob, UINT16 value, UINT16* oldValue);
BOOL _TarselFSerModifyFdtTcode(BYTE* blob, UINT16 value, UINT16* oldValue);
BOOL _TarselFSerModifyImageTcode(BYTE* blob, UINT16 value, UINT16* oldValue);
BOOL _TarselFSerModifyNavDac(BYTE* blob, UINT16 value, UINT16* oldValue);
BOOL _TarselFSerModifyNavTcode(BYTE* blob, UINT16 value, UINT16* oldValue);
// FDT section 0x56: the register keeps its high byte and the offset fills the low byte (an offset
// above 255 is held at 255).
BOOL _TarselFSerModifyFdtOffset(BYTE* blob, UINT16 offset, UINT16* oldValue);
// FDT section 0x56, the whole word.
BOOL _TarselHuHvModifyFdtOffset(BYTE* blob, UINT16 value, UINT16* oldValue);
