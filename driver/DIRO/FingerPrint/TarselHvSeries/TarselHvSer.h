// What the two HV-series models share about finger detection and their OTP: the conversions of a
// reported finger-detect base into the words that arm the chip, the small base operations of the
// HV-series logic, the OTP readers of tcode, diff, DACs and deltas, the OTP-details records and the
// interrupt map.
//
// A finger-detect base is an array of u16 words, one per detection area (Property fdtBaseSize
// bytes: 12 areas on FnHv, 8 on HuHv). Unlike the F family, both bytes of an HV threshold word
// carry the threshold.
#pragma once

#include <cstddef>

#include "driver/Contract/ChipTable.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "platform/types.h"

// The HuHv context: the common one and the high DAC 0 its OTP details report.
struct TarselHuHvContext {
    FpContext common;
    UINT16 dacH0;
};
static_assert(offsetof(TarselHuHvContext, common) == 0);

#define TARSEL_HV_DAC_COUNT 4u
#define TARSEL_FNHV_OTP_SIZE 32u
#define TARSEL_HUHV_OTP_SIZE 64u
#define TARSEL_HUHV_OTP_FDT_OFFSET_BYTE 40u
// The DACs an FnHv OTP without its own stands for.
#define TARSEL_FNHV_DEFAULT_DAC_H 151u
#define TARSEL_FNHV_DEFAULT_DAC_L 208u

// FpInterf slots FpCalcFdtDownBase and FpCalcFdtUpBase: the base is copied to `out` and converted
// there; `size` must be the model's fdtBaseSize. The up base needs the context's diff.
BOOL TarselHvSerCalcFdtDownBase(FpContext* context, const BYTE* base, UINT32 size, BYTE* out);
BOOL TarselHvSerCalcFdtUpBase(FpContext* context, UINT16 touchedMask, const BYTE* base, UINT32 size,
                              BYTE* out);
// FpInterf slot FpGetFdtDelta: the HV chips report no delta; 0 (FALSE) and nothing written.
BOOL TarselHvSerGetFdtDelta(FpContext* context, UINT16* delta);
// FpInterf slot FpGetNavBase: the HV chips offer none; FALSE without a line.
BOOL TarselHvSerGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity);
// FpInterf slot FpGetOtpDetails. FnHv: diff, tcode, dacL[0..3], dacH[0..3]; HuHv: diff, tcode,
// dacL[0..3], dacH0 and six zero bytes. FALSE ("value not set") while diff or tcode is 0.
BOOL TarselHvSerGetOtpDetails(FpContext* context, FpOtpDetails* details);
BOOL TarselHuGetOtpDetails(FpContext* context, FpOtpDetails* details);

// The up-base conversion in place: each word w becomes v << 8 | v with v = (w >> 1) + diff, then
// each area whose bit of the touched mask is 0 (areas from 16 on count as untouched) gets
// (diff - 2) << 8 | (diff - 2); all in 16 bits.
void _TarselHvSerCalcFdtUpBase(BYTE* base, UINT32 size, UINT16 touchedMask, UINT16 diff);

// Base operations of the HV-series logic, on the first byteLength / 2 words.
void TarselHvSerHalveFdtBase(UINT16* base, UINT32 byteLength);       // w >> 1
void TarselHvSerConvertFdtDownBase(UINT16* base, UINT32 byteLength); // (w >> 1) x 257 in 16 bits
void TarselHvSerFdtBaseHighByte(UINT16* base, UINT32 byteLength);    // w >> 8
// TRUE when |(a[i] >> 1) - (b[i] >> 1)| <= limit for every i below count (TRUE for count <= 0).
bool TarselHvSerFdtBaseWithin(const UINT16* a, const UINT16* b, INT32 count, UINT16 limit);

// OTP readers of the FnHv model (at least 32 bytes). The DAC outputs are four words each; the OTP
// fills the first (151 and 208 when bytes 17, 22 or 31 are 0).
BOOL _TarselHvSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff,
                                        UINT16* dacH, UINT16* dacL, UINT16* touchDiff);
BOOL _TarselHvSerGetDeltaValFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* deltaDown, UINT16* deltaUp,
                                    UINT16* deltaImg, UINT16* deltaNav);
// OTP readers of the HuHv model (at least 64 bytes); the first sets the context's hvOtpFlag.
BOOL _TarselHvSerHuGetTcodeAndDiffFromOtp(FpContext* context, const BYTE* otp, UINT32 otpSize, UINT16* tcode,
                                          UINT16* diff, UINT16* dacH, UINT16* dacL, UINT16* touchDiff,
                                          UINT16* fdtTcode);
BOOL _TarselHvSerHuGetDeltaValFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* deltaDown, UINT16* deltaUp,
                                      UINT16* deltaImg, UINT16* deltaNav);
// The finger-detect offset in the top two bits of OTP byte `byteIndex`.
BOOL _TarselHvSerHuGetFdtOffsetFromOtp(const BYTE* otp, UINT32 otpSize, UINT32 byteIndex, UINT16* offset);

// Parser slot FpParseInt of both models: the interrupt status as event flags (the HuHv map adds
// 1024 -> 0x400).
BOOL TarselFnHvParseInt(FpContext* context, UINT32 status, UINT32* flags);
BOOL TarselHuHvParseInt(FpContext* context, UINT32 status, UINT32* flags);

// A new copy (galloc; the caller frees it) of a stored blob with its checksum word computed, or
// NULL when memory is short.
ChipConfig* TarselHvSerCopyConfig(const BYTE* blob);

// What the two model drivers share of their own operations.
// The constructor of a model whose context is `size` bytes.
FpContext* TarselHvSerCreateContext(UINT32 size, FpCreateParam* param);
// FpCheckOtp: the guards (" -->failed" without a context, "invalid param" without an OTP), then the
// model's own check (" -->failed" when it fails).
BOOL TarselHvSerCheckModelOtp(FpContext* context, const BYTE* otp, UINT32 otpSize,
                              BOOL (*check)(const BYTE* otp, UINT32 otpSize));
// FpGetFdtInitParam: the HV chips have no finger-detect set-up record ("not implemented").
BOOL TarselHvSerGetFdtInitParam(FpContext* context, FdtInitParam* param);
// The tests FpGetChipConfig begins with ("invalid param", "out buffer is NULL"); on success the
// context has taken the HV value of the configuration block.
BOOL TarselHvSerConfigBegin(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                            UINT32* configSize);
