// HV-series finger-detect bases, OTP values and OTP details.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"

#include <cstring>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "platform/endian.h"

// Converts finger-detect base words and decodes OTP bytes for two HV sensor models, here called Fn
// and Hu. The base functions check their arguments, copy the input to the output buffer and
// rewrite it there word by word through one little-endian walker. The OTP decoders hand diffs,
// deltas and DACs back through pointers, while the up base and the OTP details read diff and DACs
// from the context, so those must be stored there first. Where the models differ only in constants
// or one case, a shared routine takes a rule table or a flag.
#define TARSEL_HV_MAX_MASK_AREAS 16u // a touched mask has 16 bits
#define TARSEL_HV_DELTA_IMG 200u
#define TARSEL_HV_DEFAULT_DELTA_DOWN 13u
// Two below the down default, the same gap that _TarselHvDeltaValFromOtp keeps when it computes
// the deltas from a code.
#define TARSEL_HV_DEFAULT_DELTA_UP 11u
#define TARSEL_HV_DEFAULT_DELTA_NAV 40u

// v << 8 | v kept to 16 bits.
static UINT16 _TarselHvDoubleByte(INT32 value)
{
    // The unsigned cast keeps the left shift well defined for a negative input. A value up to 255
    // lands in both bytes: 0x50 gives 0x5050. Above that the extra bits are ORed into the high
    // byte: 0x105 gives 0x0505.
    const auto v = static_cast<UINT32>(value);
    return static_cast<UINT16>((v << 8 | v) & 0xFFFFu);
}

// Every word of a base, read and written little-endian so that any buffer alignment will do.
template <class Fn> static void _TarselHvForEachWord(BYTE* base, UINT32 byteLength, Fn&& fn)
{
    if (base == nullptr) return;
    // Only whole words are visited, so the last byte of an odd length stays as it was. The
    // callback also gets the word index, which the up base uses as the area number.
    for (UINT32 at = 0; at + 2 <= byteLength; at += 2)
        platform::StoreLe16(base + at, fn(platform::LoadLe16(base + at), at / 2));
}

void TarselHvSerHalveFdtBase(UINT16* base, UINT32 byteLength)
{
    _TarselHvForEachWord(reinterpret_cast<BYTE*>(base), byteLength,
                         [](UINT16 w, UINT32) { return static_cast<UINT16>(w >> 1); });
}

void TarselHvSerConvertFdtDownBase(UINT16* base, UINT32 byteLength)
{
    // Multiplying by 257 puts a halved value of up to 255 into both bytes: 0x00A0 halves to 0x50
    // and becomes 0x5050. Above 255 the bytes add and the cast drops the overflow, unlike the OR
    // in _TarselHvDoubleByte, so the two are not interchangeable there.
    _TarselHvForEachWord(reinterpret_cast<BYTE*>(base), byteLength,
                         [](UINT16 w, UINT32) { return static_cast<UINT16>((w >> 1) * 257u); });
}

void TarselHvSerFdtBaseHighByte(UINT16* base, UINT32 byteLength)
{
    _TarselHvForEachWord(reinterpret_cast<BYTE*>(base), byteLength,
                         [](UINT16 w, UINT32) { return static_cast<UINT16>(w >> 8); });
}

bool TarselHvSerFdtBaseWithin(const UINT16* a, const UINT16* b, INT32 count, UINT16 limit)
{
    // An empty comparison succeeds before the pointers are looked at, so NULL buffers with a count
    // of 0 give true.
    if (count <= 0) return true;
    if (a == nullptr || b == nullptr) return false;
    const auto* pa = reinterpret_cast<const BYTE*>(a);
    const auto* pb = reinterpret_cast<const BYTE*>(b);
    for (INT32 i = 0; i < count; ++i) {
        // Words are compared after halving, so bit 0 is dropped: 100 and 101 count as equal. The
        // limit is inclusive: 258 and 254 halve to 129 and 127, a distance of 2, which passes with
        // limit 2.
        const INT32 d = (platform::LoadLe16(pa + 2 * i) >> 1) - (platform::LoadLe16(pb + 2 * i) >> 1);
        if ((d < 0 ? -d : d) > limit) return false;
    }
    return true;
}

// Rewrites the base in place. A touched area becomes half its word plus diff, an untouched one
// becomes diff - 2 whatever its word was, and both are then doubled into two bytes. With diff 16,
// a touched 0x0060 gives 0x30 + 0x10 = 0x40, stored as 0x4040, and an untouched area gives 0x0E0E.
void _TarselHvSerCalcFdtUpBase(BYTE* base, UINT32 size, UINT16 touchedMask, UINT16 diff)
{
    _TarselHvForEachWord(base, size, [diff, touchedMask](UINT16 w, UINT32 area) {
        // The area test must come before the shift: areas from 16 up have no mask bit and count as
        // untouched, and a shift by the full width of an int or more would be undefined.
        const bool touched = area < TARSEL_HV_MAX_MASK_AREAS && (touchedMask >> area & 1) != 0;
        return _TarselHvDoubleByte(touched ? (w >> 1) + diff : diff - 2);
    });
}

BOOL TarselHvSerCalcFdtDownBase(FpContext* context, const BYTE* base, UINT32 size, BYTE* out)
{
    if (!_TarselFSerCheckBase(context, base, size, out)) return FALSE;
    // memmove allows base and out to overlap or be the same buffer. The conversion then works on
    // the copy, so a separate input stays unchanged.
    std::memmove(out, base, size);
    TarselHvSerConvertFdtDownBase(reinterpret_cast<UINT16*>(out), size);
    return TRUE;
}

BOOL TarselHvSerCalcFdtUpBase(FpContext* context, UINT16 touchedMask, const BYTE* base, UINT32 size,
                              BYTE* out)
{
    if (!_TarselFSerCheckBase(context, base, size, out)) return FALSE;
    // A diff of 0 means it has not been set. Going on would turn every untouched area into -2,
    // stored as 0xFFFE, so the call stops before out is written.
    if (context->diff == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Fdt diff not set");
        return FALSE;
    }
    std::memmove(out, base, size);
    _TarselHvSerCalcFdtUpBase(out, size, touchedMask, context->diff);
    return TRUE;
}

BOOL TarselHvSerGetFdtDelta(FpContext*, UINT16*)
{
    // The output is left unwritten, so a caller must not read it after this result.
    return FALSE;
}

BOOL TarselHvSerGetNavBase(FpContext*, BYTE*, UINT32)
{
    return FALSE;
}

// The F family's record (diff and tcode, FALSE while either is 0), then the four low DACs and
// `tail`.
static BOOL _TarselHvFillOtpDetails(FpContext* context, FpOtpDetails* details, const UINT16* tail,
                                    UINT32 tailWords)
{
    // Must run first: it decides whether the context is usable, and the lines below read the
    // context and tail without a check of their own. The low DACs take bytes 0 to 7 of seriesData
    // and the tail starts at byte 8.
    if (!TarselFSerGetOtpDetails(context, details)) return FALSE;
    for (UINT32 i = 0; i < TARSEL_HV_DAC_COUNT; ++i)
        platform::StoreLe16(details->seriesData + 2 * i, context->dacL[i]);
    for (UINT32 i = 0; i < tailWords; ++i)
        platform::StoreLe16(details->seriesData + 8 + 2 * i, tail[i]);
    return TRUE;
}

BOOL TarselHvSerGetOtpDetails(FpContext* context, FpOtpDetails* details)
{
    // A NULL context gives a NULL tail instead of a dereference; the decision on it is left to the
    // shared filler.
    return _TarselHvFillOtpDetails(context, details, context != nullptr ? context->dacH : nullptr,
                                   TARSEL_HV_DAC_COUNT);
}

BOOL TarselHuGetOtpDetails(FpContext* context, FpOtpDetails* details)
{
    // The cast holds only for a context that really is a TarselHuHvContext. This model reports one
    // high DAC, so the tail is a single word at bytes 8 and 9.
    const UINT16* dacH0 =
        context != nullptr ? &reinterpret_cast<TarselHuHvContext*>(context)->dacH0 : nullptr;
    return _TarselHvFillOtpDetails(context, details, dacH0, 1);
}

// A 9-bit DAC from its high bit (nonzero `high`) and its low byte.
static UINT16 _TarselHvDac(UINT32 high, BYTE low)
{
    // Callers pass the masked bit without shifting it down, so any nonzero value counts: high 0x40
    // with low 0x2C gives 0x12C, or 300.
    return static_cast<UINT16>((high != 0 ? 0x100u : 0u) | low);
}

static void _TarselHvStoreDacs(UINT16* out, const UINT16* dacs)
{
    // Copies the whole array, so DACs the OTP does not code reach the caller as 0 rather than
    // keeping old values.
    std::memcpy(out, dacs, TARSEL_HV_DAC_COUNT * sizeof(UINT16));
}

BOOL _TarselHvSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff,
                                        UINT16* dacH, UINT16* dacL, UINT16* touchDiff)
{
    if (otp == nullptr || otpSize < TARSEL_FNHV_OTP_SIZE || tcode == nullptr || diff == nullptr ||
        dacH == nullptr || dacL == nullptr || touchDiff == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT16 high[TARSEL_HV_DAC_COUNT] = {}, low[TARSEL_HV_DAC_COUNT] = {};
    *tcode = otp[23] != 0 ? static_cast<UINT16>(otp[23] + 1) : 0;
    *diff = 0;
    *touchDiff = 0;
    // Byte 17 is shared: bit 0 is bit 8 of the high DAC, bits 1 to 5 hold the diff code and bit 6
    // is bit 8 of the low DAC. A zero code leaves both diffs at 0.
    const UINT32 t = otp[17] & 0x3Eu;
    if (t != 0) {
        // The multiplication binds before the shift, and each division truncates. Byte 17 = 0x2B
        // gives t = 42, then (21 + 5) * 50 = 1300, and 1300 >> 4 = 81, so diff is 27 and touchDiff
        // is 162 / 10 = 16.
        const UINT32 scaled = ((t >> 1) + 5) * 50 >> 4;
        *diff = static_cast<UINT16>(scaled / 3);
        *touchDiff = static_cast<UINT16>(scaled * 2 / 10);
    }
    // All three bytes must be nonzero. If one is missing, both DACs fall back to their defaults
    // together, so a coded DAC is never paired with a default one.
    if (otp[17] != 0 && otp[22] != 0 && otp[31] != 0) {
        high[0] = _TarselHvDac(otp[17] & 0x01, otp[22]);
        low[0] = _TarselHvDac(otp[17] & 0x40, otp[31]);
    } else {
        high[0] = TARSEL_FNHV_DEFAULT_DAC_H;
        low[0] = TARSEL_FNHV_DEFAULT_DAC_L;
    }
    _TarselHvStoreDacs(dacH, high);
    _TarselHvStoreDacs(dacL, low);
    LOG_PRINT(LOG_LEVEL_INFO, "tcode: 0x%x, diff: 0x%x, dac_l: 0x%x, dac_h: 0x%x", *tcode, *diff, low[0],
              high[0]);
    return TRUE;
}

// How a model's OTP codes its finger-detect deltas: the byte of the diff code t (its bits 1 to 5),
// k = (t >> 1) + kBase, the down delta (k x downScale >> downShift) / 3 and the navigation delta
// k x navScale / 100; a zero code gives the defaults.
struct TarselHvDeltaRule {
    UINT32 otpSize;
    UINT32 byte;
    UINT32 kBase;
    UINT32 downScale;
    UINT32 downShift;
    UINT32 navScale;
};
// The initialisers are positional and must follow the field order. For the same t = 42 this rule
// gives k = 26, down 81 / 3 = 27, up 25 and navigation 26 * 400 / 100 = 104; the Hu rule gives k =
// 22, down 7, up 5 and navigation 2816 / 100 = 28.
static constexpr TarselHvDeltaRule kTarselFnHvDeltas = {TARSEL_FNHV_OTP_SIZE, 17, 5, 50, 4, 50 * 8};
static constexpr TarselHvDeltaRule kTarselHuHvDeltas = {TARSEL_HUHV_OTP_SIZE, 23, 1, 1, 0, 128};

static BOOL _TarselHvDeltaValFromOtp(const TarselHvDeltaRule& rule, const BYTE* otp, UINT32 otpSize,
                                     UINT16* deltaDown, UINT16* deltaUp, UINT16* deltaImg, UINT16* deltaNav)
{
    if (otp == nullptr || otpSize < rule.otpSize || deltaDown == nullptr || deltaUp == nullptr ||
        deltaImg == nullptr || deltaNav == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Same mask as in the tcode and diff decoders, so the down delta of a nonzero code equals the
    // diff those compute. Only a zero code differs: there they report 0, while this function
    // substitutes the defaults.
    const UINT32 t = otp[rule.byte] & 0x3Eu;
    const UINT32 k = (t >> 1) + rule.kBase;
    if (t == 0) {
        *deltaDown = TARSEL_HV_DEFAULT_DELTA_DOWN;
        *deltaUp = TARSEL_HV_DEFAULT_DELTA_UP;
        *deltaNav = TARSEL_HV_DEFAULT_DELTA_NAV;
    } else {
        *deltaDown = static_cast<UINT16>((k * rule.downScale >> rule.downShift) / 3);
        *deltaUp = static_cast<UINT16>(*deltaDown - 2);
        *deltaNav = static_cast<UINT16>(k * rule.navScale / 100);
    }
    *deltaImg = TARSEL_HV_DELTA_IMG;
    LOG_PRINT(LOG_LEVEL_INFO, "[otp info]delta down: 0x%x, delta up: 0x%x, delta img: 0x%x, delta nav: 0x%x",
              *deltaDown, *deltaUp, *deltaImg, *deltaNav);
    return TRUE;
}

BOOL _TarselHvSerGetDeltaValFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* deltaDown, UINT16* deltaUp,
                                    UINT16* deltaImg, UINT16* deltaNav)
{
    return _TarselHvDeltaValFromOtp(kTarselFnHvDeltas, otp, otpSize, deltaDown, deltaUp, deltaImg, deltaNav);
}

// Decodes the Hu layout, whose diff code sits in byte 23 instead of 17. Results go out through
// pointers except hvOtpFlag, which is written straight into the context. Bytes up to 46 are read,
// so TARSEL_HUHV_OTP_SIZE must be at least 47.
BOOL _TarselHvSerHuGetTcodeAndDiffFromOtp(FpContext* context, const BYTE* otp, UINT32 otpSize, UINT16* tcode,
                                          UINT16* diff, UINT16* dacH, UINT16* dacL, UINT16* touchDiff,
                                          UINT16* fdtTcode)
{
    if (context == nullptr || otp == nullptr || otpSize < TARSEL_HUHV_OTP_SIZE || tcode == nullptr ||
        diff == nullptr || dacH == nullptr || dacL == nullptr || touchDiff == nullptr ||
        fdtTcode == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT16 high[TARSEL_HV_DAC_COUNT] = {}, low[TARSEL_HV_DAC_COUNT] = {};
    *tcode = static_cast<UINT16>(otp[27] * 2);
    // Byte 23 carries four things: bit 0 and bit 6 are the top bits of the high and low DAC, bits
    // 1 to 5 the diff code and bit 7 the flag. A code of 21 gives diff 22 / 3 = 7.
    const UINT32 t = otp[23] & 0x3Eu;
    *diff = t != 0 ? static_cast<UINT16>(((t >> 1) + 1) / 3) : 0;
    *touchDiff = *diff;
    context->hvOtpFlag = (otp[23] & 0x80) != 0 ? 1 : 0;
    *fdtTcode = otp[32];

    if (otp[17] != 0 && otp[22] != 0 && otp[31] != 0) {
        high[0] = _TarselHvDac(otp[17] & 0x01, otp[22]);
        low[0] = _TarselHvDac(otp[17] & 0x40, otp[31]);
    }
    // A complete second set replaces DAC 0 from the first, so this block must stay after the one
    // above. If neither set is complete, DAC 0 stays 0; there is no default as in the Fn decoder.
    if (otp[23] != 0 && otp[26] != 0 && otp[33] != 0) {
        low[0] = _TarselHvDac(otp[23] & 0x40, otp[33]);
        high[0] = _TarselHvDac(otp[23] & 0x01, otp[26]);
    }
    // DACs 1 to 3: bit i of byte 40 is bit 8 of low DAC i + 1, bit i + 3 that of high DAC i + 1.
    const BYTE bits = otp[40];
    for (UINT32 i = 0; i < 3; ++i) {
        const BYTE lowByte = otp[41 + i], highByte = otp[44 + i];
        // A pair is taken only when both low bytes are present; otherwise both of its DACs stay 0
        // and the loop goes on to the next pair. A zero byte 40 skips all three pairs, even if
        // their low bytes are set.
        if (bits == 0 || lowByte == 0 || highByte == 0) continue;
        // For i = 1 with bits 0x12, low byte 0x20 and high byte 0x40, masks 0x02 and 0x10 both
        // hit, so low DAC 2 is 0x120 and high DAC 2 is 0x140.
        low[i + 1] = _TarselHvDac(bits & (1u << i), lowByte);
        high[i + 1] = _TarselHvDac(bits & (8u << i), highByte);
    }
    _TarselHvStoreDacs(dacH, high);
    _TarselHvStoreDacs(dacL, low);
    LOG_PRINT(LOG_LEVEL_INFO, "[otp info]tcode: 0x%x, diff: 0x%x, touch_diff: 0x%x,  fdt_tcode: 0x%x", *tcode,
              *diff, *touchDiff, *fdtTcode);
    LOG_PRINT(LOG_LEVEL_INFO, "[otp info]DACH: 0x%x : 0x%x : 0x%x : 0x%x", high[0], high[1], high[2],
              high[3]);
    LOG_PRINT(LOG_LEVEL_INFO, "[otp info]DACL: 0x%x : 0x%x : 0x%x : 0x%x", low[0], low[1], low[2], low[3]);
    return TRUE;
}

BOOL _TarselHvSerHuGetDeltaValFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* deltaDown, UINT16* deltaUp,
                                      UINT16* deltaImg, UINT16* deltaNav)
{
    return _TarselHvDeltaValFromOtp(kTarselHuHvDeltas, otp, otpSize, deltaDown, deltaUp, deltaImg, deltaNav);
}

BOOL _TarselHvSerHuGetFdtOffsetFromOtp(const BYTE* otp, UINT32 otpSize, UINT32 byteIndex, UINT16* offset)
{
    // The index is checked against the size actually passed, so any byte of a longer OTP may be
    // asked for. The offset is the top two bits, 0 to 3: 0x9F gives 2.
    if (otp == nullptr || otpSize < TARSEL_HUHV_OTP_SIZE || byteIndex >= otpSize || offset == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *offset = static_cast<UINT16>(otp[byteIndex] >> 6);
    LOG_PRINT(LOG_LEVEL_INFO, "fdt offset: %d", *offset);
    return TRUE;
}

static BOOL _TarselHvParseInt(FpContext* context, UINT32 status, UINT32* flags, bool hu)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || flags == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT32 mapped = 0;
    // The status is matched as a whole value, not bit by bit. Of the combined values only 130 has
    // its own case, so a status of 3 ends in the default and gives 0x200 rather than the flags of
    // 1 and 2.
    switch (status) {
    case 0:
    case 32:
    case 64:
        // These statuses succeed with no flag set, so a TRUE result alone does not mean that an
        // event is pending.
        break;
    case 1:
        mapped = 1;
        break;
    case 2:
        mapped = 8;
        break;
    case 4:
        mapped = 2;
        break;
    case 8:
        mapped = 4;
        break;
    case 16:
        mapped = 0x100;
        break;
    case 128:
    case 130:
        mapped = 64;
        break;
    case 256:
        mapped = 32;
        break;
    case 512:
        mapped = 16;
        break;
    default:
        // 1024 is known only to the Hu model; for Fn it counts as unknown like any other unlisted
        // status. An unknown status still returns TRUE and shows only as 0x200.
        mapped = hu && status == 1024 ? 0x400 : 0x200;
        break;
    }
    *flags = mapped;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselFnHvParseInt(FpContext* context, UINT32 status, UINT32* flags)
{
    return _TarselHvParseInt(context, status, flags, false);
}

BOOL TarselHuHvParseInt(FpContext* context, UINT32 status, UINT32* flags)
{
    return _TarselHvParseInt(context, status, flags, true);
}

ChipConfig* TarselHvSerCopyConfig(const BYTE* blob)
{
    // The blob must hold at least CHIP_CONFIG_SIZE bytes. On success the caller owns the copy,
    // which comes from galloc.
    auto* config = static_cast<ChipConfig*>(galloc(sizeof(ChipConfig)));
    if (config == nullptr || blob == nullptr) {
        gfree(config);
        return nullptr;
    }
    std::memcpy(config->bytes, blob, CHIP_CONFIG_SIZE);
    // The last two bytes are replaced by a fresh checksum, so whatever the blob held there is
    // lost. This has to follow the copy, and a caller that edits the config afterwards must
    // compute the checksum again.
    platform::StoreLe16(config->bytes + CHIP_CONFIG_SIZE - 2,
                        ChipConfigChecksum(config->bytes, CHIP_CONFIG_WORDS - 1));
    return config;
}

FpContext* TarselHvSerCreateContext(UINT32 size, FpCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    FpContext* context = _FpCreateContext(size, param);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

BOOL TarselHvSerCheckModelOtp(FpContext* context, const BYTE* otp, UINT32 otpSize,
                              BOOL (*check)(const BYTE* otp, UINT32 otpSize))
{
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (otp == nullptr || otpSize == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The model's own check decides and its result is returned unchanged. It must be a valid
    // function, and it is called only with a non-NULL, non-empty OTP.
    const BOOL ok = check(otp, otpSize);
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return ok;
}

BOOL TarselHvSerGetFdtInitParam(FpContext*, FdtInitParam*)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return FALSE;
}

BOOL TarselHvSerConfigBegin(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                            UINT32* configSize)
{
    if (context == nullptr || otp == nullptr || otpSize == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (config == nullptr || configSize == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "out buffer is NULL");
        return FALSE;
    }
    // The only effect of a successful call. config and configSize are checked but not written, so
    // after TRUE the caller still has to fill both.
    context->hvValue = GetDynamicConfig(0)->HVvalue;
    return TRUE;
}
