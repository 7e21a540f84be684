// F-series finger-detect bases and OTP details.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "platform/endian.h"

#define TARSEL_FSER_THRESHOLD_MAX 0xFF

UINT16 TarselFSerThresholdWord(INT32 threshold)
{
    INT32 held = threshold;
    if (held < 0 || held > TARSEL_FSER_THRESHOLD_MAX) {
        held = held < 0 ? 0 : TARSEL_FSER_THRESHOLD_MAX;
        LOG_PRINT(LOG_LEVEL_WARN, "threshold %d out of 8 bits, clamped to %d", threshold, held);
    }
    return static_cast<UINT16>(held << 8 | 0x80);
}

void _TarselFSerConvertFdtDownBase(BYTE* base, UINT32 size)
{
    if (base == nullptr) return;
    for (UINT32 at = 0; at + 2 <= size; at += 2) {
        const UINT16 w = platform::LoadLe16(base + at);
        platform::StoreLe16(base + at, static_cast<UINT16>((w >> 1) << 8 | 0x80));
    }
}

void _TarselFSerConvertFdtUpBase(BYTE* base, UINT32 size, UINT16 touchMask, UINT16 diff)
{
    if (base == nullptr) return;
    // The difference lands in an 8-bit threshold byte: a larger one must not wrap to a small one.
    UINT16 held = diff;
    if (held > TARSEL_FSER_THRESHOLD_MAX) {
        held = TARSEL_FSER_THRESHOLD_MAX;
        LOG_PRINT(LOG_LEVEL_WARN, "fdt diff %d above 8 bits, clamped to %d", diff, held);
    }
    for (UINT32 at = 0; at + 2 <= size; at += 2) {
        const UINT16 w = platform::LoadLe16(base + at);
        platform::StoreLe16(base + at, static_cast<UINT16>(((w >> 1) + held) << 8 | 0x80));
    }
    const UINT16 untouched = TarselFSerThresholdWord(static_cast<INT32>(held) - 2);
    for (UINT32 k = 0; 2 * k + 2 <= size; ++k) {
        const bool touched = k < TARSEL_FSER_MAX_BASE_WORDS && (touchMask >> k & 1) != 0;
        if (!touched) platform::StoreLe16(base + 2 * k, untouched);
    }
}

// The checks both conversions start with; the output is written only after they pass.
static BOOL _TarselFSerCheckBase(FpContext* context, const BYTE* base, UINT32 size, const BYTE* out)
{
    if (context == nullptr || base == nullptr || out == nullptr || context->fingerPrint == nullptr ||
        context->fingerPrint->property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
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
    std::memmove(out, base, size);
    _TarselFSerConvertFdtDownBase(out, size);
    return TRUE;
}

BOOL TarselFSerCalcFdtUpBase(FpContext* context, UINT16 touchMask, const BYTE* base, UINT32 size, BYTE* out)
{
    if (!_TarselFSerCheckBase(context, base, size, out)) return FALSE;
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
    if (interf->FpSwitchToIdleMode == nullptr || !interf->FpSwitchToIdleMode(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BYTE bytes[2] = {};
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
    std::memset(details, 0, sizeof(*details));
    if (context->diff == 0 || context->tcode == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "value not set");
        return FALSE;
    }
    details->diff = context->diff;
    details->tcode = context->tcode;
    return TRUE;
}

BOOL _TarselFSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff)
{
    if (tcode != nullptr) *tcode = 0;
    if (diff != nullptr) *diff = 0;
    if (otp == nullptr || otpSize < TARSEL_FSER_OTP_MIN_SIZE || tcode == nullptr || diff == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 code = otp[TARSEL_FSER_OTP_TCODE_CODE];
    if (code == 0 || code + otp[TARSEL_FSER_OTP_TCODE_CHECK] != 0xFF) {
        LOG_PRINT(LOG_LEVEL_WARN, "no tcode and diff");
        return FALSE;
    }
    const UINT32 t = ((code >> 4) + 1) * 16;
    const UINT32 d = ((((code & 0x0F) + 2) * 25600) / t / 3) >> 4;
    LOG_PRINT(LOG_LEVEL_INFO, "tcode: 0x%x, diff: 0x%x", t, d);
    *tcode = static_cast<UINT16>(t);
    *diff = static_cast<UINT16>(d);
    return TRUE;
}

BOOL _TarselFSerGetFdtOffsetFromOtp(const BYTE* otp, UINT32 otpSize, UINT8 index, UINT8* offset)
{
    if (offset != nullptr) *offset = 0;
    if (otp == nullptr || otpSize < TARSEL_FSER_OTP_MIN_SIZE || index >= otpSize || offset == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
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
