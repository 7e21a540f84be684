// F-series finger-detect bases and OTP details.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "platform/endian.h"

// Turns finger-detect readings into the threshold words that arm the chip, reads the delta
// register back and decodes tcode, diff and offset from OTP bytes. The two Calc functions check
// their input, copy the base to the output and convert it there, so a refused call leaves the
// output alone. The finger-up form also needs the context's diff, so the diff has to be set before
// it is called. Zero stands for "not set" in both diff and tcode, which works because the OTP
// formula yields zero for neither.
#define TARSEL_FSER_THRESHOLD_MAX 0xFF

// A threshold held inside its 8-bit byte; `clamped` is set when it had to be.
static UINT32 _TarselFSerHoldThreshold(INT32 threshold, bool* clamped)
{
    // The flag is left alone when the value fits, so a caller sets it to false once and can gather
    // the result of many calls in it.
    if (threshold >= 0 && threshold <= TARSEL_FSER_THRESHOLD_MAX) return static_cast<UINT32>(threshold);
    *clamped = true;
    // For example, -1 becomes 0 and 300 becomes 255.
    return threshold < 0 ? 0 : TARSEL_FSER_THRESHOLD_MAX;
}

UINT16 TarselFSerThresholdWord(INT32 threshold)
{
    bool clamped = false;
    const UINT32 held = _TarselFSerHoldThreshold(threshold, &clamped);
    if (clamped) LOG_PRINT(LOG_LEVEL_WARN, "threshold %d out of 8 bits, clamped to %u", threshold, held);
    // A threshold of 21 gives 0x1580; 300 is held at 255 and gives 0xFF80.
    return static_cast<UINT16>(held << 8 | 0x80);
}

void _TarselFSerConvertFdtDownBase(BYTE* base, UINT32 size)
{
    if (base == nullptr) return;
    // The bound at + 2 <= size keeps the two-byte access inside the buffer; an odd last byte stays
    // unconverted.
    for (UINT32 at = 0; at + 2 <= size; at += 2) {
        const UINT16 w = platform::LoadLe16(base + at);
        // A reading of 0x012C (300) halves to 150, or 0x96, and becomes 0x9680. The cast drops
        // what lies above 16 bits, so this form keeps the low byte of the half and doesn't clamp
        // as the finger-up form does.
        platform::StoreLe16(base + at, static_cast<UINT16>((w >> 1) << 8 | 0x80));
    }
}

void _TarselFSerConvertFdtUpBase(BYTE* base, UINT32 size, UINT16 touchMask, UINT16 diff)
{
    if (base == nullptr) return;
    // Each threshold is the base's threshold byte (as the finger-down form takes it) raised by the
    // difference. It lands in an 8-bit byte, so a sum or difference past 255 is held at 255
    // instead of wrapping round to a threshold below the base.
    bool clamped = false;
    const UINT32 held = _TarselFSerHoldThreshold(diff, &clamped);
    // With a diff of 21 the untouched areas get 19. A diff below 2 would go negative here and is
    // held at 0.
    const UINT32 untouched = _TarselFSerHoldThreshold(static_cast<INT32>(held) - 2, &clamped);
    for (UINT32 k = 0; 2 * k + 2 <= size; ++k) {
        // The index is tested before the shift, since the mask has only 16 bits; words past the
        // sixteenth count as untouched.
        const bool touched = k < TARSEL_FSER_MAX_BASE_WORDS && (touchMask >> k & 1) != 0;
        UINT32 threshold = untouched;
        if (touched) {
            const UINT32 w = platform::LoadLe16(base + 2 * k);
            // For a reading of 300 and a diff of 21 this is 150 + 21 = 171, stored as 0xAB80. A
            // reading of 500 gives 250 + 21 = 271, which is held at 255.
            threshold = _TarselFSerHoldThreshold(static_cast<INT32>((w >> 1 & 0xFF) + held), &clamped);
        }
        platform::StoreLe16(base + 2 * k, static_cast<UINT16>(threshold << 8 | 0x80));
    }
    // One line covers the whole base, and it prints the diff as given, not the held one.
    if (clamped) LOG_PRINT(LOG_LEVEL_WARN, "fdt up threshold out of 8 bits, clamped (diff: %d)", diff);
}

// The checks both conversions start with; the output is written only after they pass.
static BOOL _TarselFSerCheckBase(FpContext* context, const BYTE* base, UINT32 size, const BYTE* out)
{
    if (context == nullptr || base == nullptr || out == nullptr || context->fingerPrint == nullptr ||
        context->fingerPrint->property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The size has to match the model exactly; a shorter base is refused as well as a longer one.
    const UINT32 expected = context->fingerPrint->property->fdtBaseSize;
    if (size != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "base size not match %d <=> %d", size, expected);
        return FALSE;
    }
    return TRUE;
}

BOOL TarselFSerCalcFdtDownBase(FpContext* context, const BYTE* base, UINT32 size, BYTE* out)
{
    if (!_TarselFSerCheckBase(context, base, size, out)) return FALSE;
    // memmove allows base and out to overlap or to be the same buffer.
    std::memmove(out, base, size);
    _TarselFSerConvertFdtDownBase(out, size);
    return TRUE;
}

BOOL TarselFSerCalcFdtUpBase(FpContext* context, UINT16 touchMask, const BYTE* base, UINT32 size, BYTE* out)
{
    if (!_TarselFSerCheckBase(context, base, size, out)) return FALSE;
    // A diff of 0 means that none has been set. Converting with it would give every untouched area
    // a threshold of 0.
    if (context->diff == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Fdt diff not set");
        return FALSE;
    }
    std::memmove(out, base, size);
    _TarselFSerConvertFdtUpBase(out, size, touchMask, context->diff);
    return TRUE;
}

BOOL TarselFSerGetFdtDelta(FpContext* context, UINT16* delta)
{
    if (context == nullptr || delta == nullptr || context->fingerPrint == nullptr ||
        context->fingerPrint->fpInterf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const FpInterf* interf = context->fingerPrint->fpInterf;
    // The chip must be idle before the register is read, so a missing or failing idle switch ends
    // the call with delta unwritten.
    if (interf->FpSwitchToIdleMode == nullptr || !interf->FpSwitchToIdleMode(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BYTE bytes[2] = {};
    // The register word carries the delta in its high byte: 0x1580 gives 21.
    if (interf->FpReadReg == nullptr || !interf->FpReadReg(context, TARSEL_FSER_REG_FDT_DELTA, bytes, 2)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    *delta = static_cast<UINT16>(platform::LoadLe16(bytes) >> 8);
    return TRUE;
}

BOOL TarselFSerGetOtpDetails(FpContext* context, FpOtpDetails* details)
{
    if (!CheckPointers(2, context, details)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Cleared before the values are checked, so a caller that gets FALSE for unset values finds
    // zeros, not old contents.
    std::memset(details, 0, sizeof(*details));
    if (context->diff == 0 || context->tcode == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "value not set");
        return FALSE;
    }
    details->diff = context->diff;
    details->tcode = context->tcode;
    return TRUE;
}

// Code 0x73 gives tcode (7 + 1) x 16 = 128 and diff 5 x 25600 / 128 = 1000, / 3 = 333, >> 4 = 20.
// The integer divisions round down, so their order matters. Tcode runs from 16 to 256, which rules
// out a division by zero, and diff from 4 to 566, so a diff can exceed the 8 bits of a threshold.
void TarselFSerTcodeOfCode(UINT32 code, UINT32* tcode, UINT32* diff)
{
    *tcode = ((code >> 4 & 0x0F) + 1) * 16;
    *diff = ((((code & 0x0F) + 2) * 25600) / *tcode / 3) >> 4;
}

BOOL TarselFSerTcodeFromCode(UINT32 code, UINT16* tcode, UINT16* diff)
{
    UINT32 t = 0, d = 0;
    TarselFSerTcodeOfCode(code, &t, &d);
    LOG_PRINT(LOG_LEVEL_INFO, "tcode: 0x%x, diff: 0x%x", t, d);
    *tcode = static_cast<UINT16>(t);
    *diff = static_cast<UINT16>(d);
    return TRUE;
}

BOOL _TarselFSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff)
{
    // Cleared ahead of the checks, each behind its own null test, so every failure leaves 0 in the
    // outputs that were given.
    if (tcode != nullptr) *tcode = 0;
    if (diff != nullptr) *diff = 0;
    if (otp == nullptr || otpSize < TARSEL_FSER_OTP_MIN_SIZE || tcode == nullptr || diff == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 code = otp[TARSEL_FSER_OTP_TCODE_CODE];
    // The sum is formed in 32 bits and can't wrap round: code 0x73 needs the check byte 0x8C. Code
    // 0 is refused even with its matching check 0xFF, and bytes that are all 0x00 or all 0xFF fail
    // too.
    if (code == 0 || code + otp[TARSEL_FSER_OTP_TCODE_CHECK] != 0xFF) {
        LOG_PRINT(LOG_LEVEL_WARN, "no tcode and diff");
        return FALSE;
    }
    return TarselFSerTcodeFromCode(code, tcode, diff);
}

BOOL _TarselFSerGetFdtOffsetFromOtp(const BYTE* otp, UINT32 otpSize, UINT8 index, UINT8* offset)
{
    if (offset != nullptr) *offset = 0;
    if (otp == nullptr || otpSize < TARSEL_FSER_OTP_MIN_SIZE || index >= otpSize || offset == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Offset 2 is stored as 0x26: binary 10 in bits 0-1 and 4-5, and its complement 01 in bits
    // 2-3. If bit 0 is spoilt and the byte reads 0x27, a is 3 while c and d are still 2, so the
    // vote gives 2. Three different copies fail.
    const UINT8 v = otp[index];
    const UINT8 a = v & 3;
    const UINT8 c = v >> 4 & 3;
    const UINT8 d = static_cast<UINT8>(~v) >> 2 & 3;
    if (a == c || a == d) {
        *offset = a;
    } else if (c == d) {
        *offset = c;
    } else {
        LOG_PRINT(LOG_LEVEL_WARN, "no fdt offset otp value");
        return FALSE;
    }
    return TRUE;
}
