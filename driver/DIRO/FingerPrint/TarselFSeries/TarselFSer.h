// What every F-family model driver shares about finger detection: the conversions of a reported
// finger-detect base into the threshold words that arm the chip, the read-back of the delta
// register, the OTP-details record, and the OTP readers of tcode, diff and finger-detect offset.
//
// A finger-detect base is an array of u16 words in host order, one per detection area
// (Property fdtBaseSize bytes, at most 16 words). A threshold word holds the threshold in its high
// byte and 0x80 in its low byte.
#pragma once

#include <cstddef>

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/types.h"

// The record of FpGetOtpDetails. The series data is the HV series' own; the F family leaves it 0.
struct FpOtpDetails {
    UINT16 diff;
    UINT16 tcode;
    BYTE seriesData[16];
};
static_assert(sizeof(FpOtpDetails) == 20);
static_assert(offsetof(FpOtpDetails, tcode) == 2);
static_assert(offsetof(FpOtpDetails, seriesData) == 4);

#define TARSEL_FSER_REG_FDT_DELTA 0x0082u
#define TARSEL_FSER_OTP_MIN_SIZE 32u
#define TARSEL_FSER_OTP_TCODE_CODE 22u  // high nibble tcode, low nibble diff
#define TARSEL_FSER_OTP_TCODE_CHECK 23u // code + check = 255
#define TARSEL_FSER_MAX_BASE_WORDS 16u  // a touch mask has 16 bits

// FpInterf slots FpCalcFdtDownBase and FpCalcFdtUpBase: the base is copied to `out` and converted
// there; `size` must be the model's fdtBaseSize. The up base needs the context's diff.
BOOL TarselFSerCalcFdtDownBase(FpContext* context, const BYTE* base, UINT32 size, BYTE* out);
BOOL TarselFSerCalcFdtUpBase(FpContext* context, UINT16 touchMask, const BYTE* base, UINT32 size, BYTE* out);
// FpInterf slot FpGetFdtDelta: idle, then the high byte of register 0x82.
BOOL TarselFSerGetFdtDelta(FpContext* context, UINT16* delta);
// FpInterf slot FpGetOtpDetails: the context's diff and tcode, FALSE while either is 0.
BOOL TarselFSerGetOtpDetails(FpContext* context, FpOtpDetails* details);

// The threshold word of a threshold: (threshold << 8) | 0x80. The threshold byte is 8 bits wide,
// so a value outside 0..255 is held at the nearest end, with a line saying so.
UINT16 TarselFSerThresholdWord(INT32 threshold);

// In-place conversions. Down: each word w becomes ((w >> 1) << 8) | 0x80 in 16 bits, so its
// threshold byte is the low byte of w >> 1. Up: each word k whose bit k of the touch mask is set
// gets the threshold (low byte of w >> 1) + diff, every other word the threshold diff - 2. An up
// threshold (or a diff) beyond 8 bits is held at 255 and logged.
void _TarselFSerConvertFdtDownBase(BYTE* base, UINT32 size);
void _TarselFSerConvertFdtUpBase(BYTE* base, UINT32 size, UINT16 touchMask, UINT16 diff);

// The tcode and diff an 8-bit tcode code stands for: tcode ((code >> 4) + 1) x 16 and diff
// ((((code & 0x0F) + 2) x 25600) / tcode / 3) >> 4.
void TarselFSerTcodeOfCode(UINT32 code, UINT32* tcode, UINT32* diff);
// The same into the outputs, with a line; TRUE.
BOOL TarselFSerTcodeFromCode(UINT32 code, UINT16* tcode, UINT16* diff);
// The tcode and diff coded in OTP byte 22 (checked by byte 23): tcode ((b >> 4) + 1) x 16 and
// diff ((((b & 0x0F) + 2) x 25600) / tcode / 3) >> 4. Both outputs are 0 when it fails.
BOOL _TarselFSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff);
// The finger-detect offset held three times in 2 bits of OTP byte `index` (bits 0-1, bits 4-5 and
// the complement of bits 2-3), by a two-of-three vote; 0 when it fails.
BOOL _TarselFSerGetFdtOffsetFromOtp(const BYTE* otp, UINT32 otpSize, UINT8 index, UINT8* offset);
