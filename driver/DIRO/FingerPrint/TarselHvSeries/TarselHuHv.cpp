// The HuHv chip model: descriptor, constant tables and stored chip configuration.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerChipConfig.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerOtp.h"
#include "driver/DIRO/IoStub.h"

// Describes the HuHv chip: its configuration blob, its operations and its own handling of a set of
// four DACs. _TarselHuHvGetChipConfig reads the OTP into the context and patches a copy of the
// blob. The DACs are not patched in; they stay in the context as a high set, a low set and the set
// in use. HuHvGetDac and HuHvSetDac derive the set in use from the low set, and
// HuHvGetDacByPurpose hands out one of the three, so the configuration has to be built before
// them.
#define HUHV_FDT_OFFSET_BASE 0x1406u // register 0x56 of the finger-detect section, before the offset

static const Property kTarselHuHvProperty = {14, 2, 2, "NV7490", 0x220F, 80, 64, 25, 64, 16, 64, 0};

// The stored chip configuration: common, second, finger-detect, navigation and image sections,
// and one byte in the last.
static constexpr TarselBlobEntry kTarselHuHvCommon[] = {
    {0x0BA, 0x8001}, {0x0CA, 0x0008}, {0x084, 0xC3BE}, {0x086, 0xB6B1}, {0x088, 0xBABA}, {0x08A, 0xB3B3},
    {0x08C, 0xBCBC}, {0x08E, 0xB1B1}, {0x090, 0xBBBB}, {0x092, 0xB1B1}, {0x094, 0x0000}, {0x096, 0x0000},
    {0x098, 0x0000}, {0x09A, 0x0000}, {0x0D2, 0x0000}, {0x0D4, 0x0000}, {0x0D6, 0x0000}, {0x0D8, 0x0000},
    {0x050, 0x0501}, {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234}, {0x020, 0x4010}};
static constexpr TarselBlobEntry kTarselHuHvSecond[] = {
    {0x12A, 0x0402}, {0x022, 0x2001}, {0x024, 0x0032}, {0x080, 0x0001}, {0x05C, 0x0101}, {0x056, 0x2024},
    {0x058, 0x0201}, {0x032, 0x0204}, {0x066, 0x0200}, {0x07C, 0x5800}, {0x082, 0x087F}};
// The 0x1406 at register 0x056 is also HUHV_FDT_OFFSET_BASE, to which the OTP offset is added.
// Change both together, or sensors with and without an offset would start from different bases.
static constexpr TarselBlobEntry kTarselHuHvFdt[] = {
    {0x12A, 0x0782}, {0x022, 0x2001}, {0x024, 0x0014}, {0x080, 0x4001}, {0x05C, 0x0100}, {0x056, 0x1406},
    {0x058, 0x0204}, {0x032, 0x020C}, {0x066, 0x0200}, {0x07C, 0x5800}, {0x082, 0x087F}};
static constexpr TarselBlobEntry kTarselHuHvNav[] = {{0x12A, 0x0008}, {0x05C, 0x0101}, {0x054, 0x0100},
                                                     {0x062, 0x0408}, {0x064, 0x0010}, {0x066, 0x0200},
                                                     {0x07C, 0x5800}};
static constexpr TarselBlobEntry kTarselHuHvImage[] = {{0x12A, 0x0008}, {0x05C, 0x00FB}, {0x052, 0x0008},
                                                       {0x054, 0x0100}, {0x066, 0x0200}, {0x07C, 0x5800}};
// Built by a lambda so that one byte can be set after the sections are laid out, still at compile
// time. The last section has three bytes at 253 and no pairs; its first byte is written by index,
// so that index must move with the section.
static constexpr auto kTarselHuHvBlob = [] {
    auto blob = TarselFSerBlob(
        0x70, {TarselSection(17, 96, kTarselHuHvCommon), TarselSection(113, 44, kTarselHuHvSecond),
               TarselSection(157, 44, kTarselHuHvFdt), TarselSection(201, 28, kTarselHuHvNav),
               TarselSection(229, 24, kTarselHuHvImage), TarselSection(253, 0), TarselSection(253, 0),
               TarselSection(253, 3)});
    blob[253] = 0x20;
    return blob;
}();

static TarselHuHvContext* _TarselHuHv(FpContext* context)
{
    // Valid only for a context from _TarselHuHvCreateContext, which asks for the larger size; in a
    // bare FpContext the added fields would lie past the end.
    return reinterpret_cast<TarselHuHvContext*>(context);
}

static FpContext* _TarselHuHvCreateContext(FpCreateParam* param)
{
    return TarselHvSerCreateContext(sizeof(TarselHuHvContext), param);
}

static BOOL _TarselHuHvCheckOtp(FpContext* context, BYTE* otp, UINT32 otpSize)
{
    return TarselHvSerCheckModelOtp(context, otp, otpSize, CheckSensorOtpHuHv);
}

// Differs from the FnHv version in what it patches: finger detect has its own tcode and an offset,
// the navigation section stays as stored, and no DAC goes into the blob. The caller receives the
// copy; nothing here frees it.
static BOOL _TarselHuHvGetChipConfig(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                                     UINT32* configSize)
{
    if (!TarselHvSerConfigBegin(context, otp, otpSize, config, configSize)) return FALSE;
    _TarselHvSerHuGetTcodeAndDiffFromOtp(context, otp, otpSize, &context->tcode, &context->diff,
                                         context->dacH, context->dacL, &context->touchDiff,
                                         &context->fdtTcode);
    // Keeps the first high DAC as the OTP gave it, apart from dacH itself; it must follow the
    // reader that fills dacH.
    _TarselHuHv(context)->dacH0 = context->dacH[0];
    _TarselHvSerHuGetDeltaValFromOtp(otp, otpSize, &context->deltaDown, &context->deltaUp, &context->deltaImg,
                                     &context->deltaNav);
    UINT16 offset = 0;
    _TarselHvSerHuGetFdtOffsetFromOtp(otp, otpSize, TARSEL_HUHV_OTP_FDT_OFFSET_BYTE, &offset);
    ChipConfig* copy = TarselHvSerCopyConfig(kTarselHuHvBlob.data());
    if (copy == nullptr) return FALSE;
    BYTE* blob = copy->bytes;
    // Zero stands for no value. Each value is tested by itself, so a missing one keeps just its
    // own stored setting.
    if (context->tcode != 0) _TarselFSerModifyImageTcode(blob, context->tcode, nullptr);
    if (context->fdtTcode != 0) _TarselFSerModifyFdtTcode(blob, context->fdtTcode, nullptr);
    if (context->deltaDown != 0)
        _TarselFSerModifyFdtDelta(blob, static_cast<UINT16>((context->deltaDown << 8) + 0x80), nullptr);
    // An OTP offset of 0x10 gives 0x1416; the sum is cut to 16 bits.
    if (offset != 0)
        _TarselHuHvModifyFdtOffset(blob, static_cast<UINT16>(HUHV_FDT_OFFSET_BASE + offset), nullptr);
    *config = copy;
    *configSize = CHIP_CONFIG_SIZE;
    return TRUE;
}

// dacs must have room for TARSEL_HV_DAC_COUNT words. An unknown purpose still returns TRUE, so a
// caller that may pass one has to fill the buffer beforehand.
BOOL HuHvGetDacByPurpose(FpContext* context, UINT32 purpose, UINT16* dacs)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || dacs == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Purpose: %d", purpose);
    const UINT16* source = nullptr;
    switch (purpose) {
    case HUHV_DAC_PURPOSE_HIGH:
        source = context->dacH;
        break;
    case HUHV_DAC_PURPOSE_DEFAULT:
        source = context->defaultDac;
        break;
    case HUHV_DAC_PURPOSE_LOW:
        source = context->dacL;
        break;
    default:
        break;
    }
    if (source != nullptr) std::memcpy(dacs, source, TARSEL_HV_DAC_COUNT * sizeof(UINT16));
    return TRUE;
}

// Changes state despite its name: an earlier raise or lowering by HuHvSetDac is undone. dac has to
// be non-null even though nothing is stored through it.
BOOL HuHvGetDac(FpContext* context, UINT32 index, UINT16* dac)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || dac == nullptr || index != TARSEL_DAC_INDEX_ALL) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    std::memcpy(context->defaultDac, context->dacL, sizeof(context->defaultDac));
    LOG_PRINT(LOG_LEVEL_DEBUG, "current dac value: 0x%x 0x%x 0x%x 0x%x", context->defaultDac[0],
              context->defaultDac[1], context->defaultDac[2], context->defaultDac[3]);
    return TRUE;
}

BOOL HuHvSetDac(FpContext* context, INT32 index, DacRequest* request)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || request == nullptr || index != static_cast<INT32>(TARSEL_DAC_INDEX_ALL)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT16* set = context->defaultDac;
    switch (request->type) {
    // Keeps the set in use as it is and still reports success.
    case DAC_REQUEST_SET:
        break;
    // Both start from the low DACs, not from the set in use, so repeating a request does not add
    // up: a low DAC of 200 gives 226 or 174 however often it is asked.
    case DAC_REQUEST_RAISE:
    case DAC_REQUEST_LOWER:
        for (UINT32 i = 0; i < TARSEL_HV_DAC_COUNT; ++i)
            set[i] =
                static_cast<UINT16>(request->type == DAC_REQUEST_RAISE ? context->dacL[i] + HUHV_DAC_STEP
                                                                       : context->dacL[i] - HUHV_DAC_STEP);
        break;
    case DAC_REQUEST_RESTORE:
        std::memcpy(set, context->dacL, sizeof(context->defaultDac));
        break;
    // An unknown type is refused before anything is written, so the set in use survives.
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param: 0%d", request->type);
        return FALSE;
    }
    return TRUE;
}

// Filled by position, so the order is the interface. Slots 6, 9, 11, 20, 21 and 25 to 27 differ
// from the FnHv table; the rest are the same functions.
static const FpInterf kTarselHuHvFpInterf = {
    InterruptIsrStub,               // 0 InterruptIsr
    FpExecCmdStub,                  // 1 FpExecCmd
    FpMcuReadReg,                   // 2 FpReadReg
    FpMcuWriteReg,                  // 3 FpWriteReg
    FpMcuResetFingerPrint,          // 4 FpResetFingerPrint
    TarselGetChipId,                // 5 GetChipId
    _TarselHuHvGetChipConfig,       // 6 FpGetChipConfig
    FpMcuDownloadChipConfig,        // 7 FpDownloadChipConfig
    FpMcuGetOtp,                    // 8 FpGetOtp
    _TarselHuHvCheckOtp,            // 9 FpCheckOtp
    TarselHvSerGetFdtInitParam,     // 10 FpGetFdtInitParam
    TarselHuGetOtpDetails,          // 11 FpGetOtpDetails
    TarselHvSerMcuGetImage,         // 12 FpGetImage
    FpGetImageSampleSize,           // 13 FpGetImageSampleSize
    FpConvertImageSample,           // 14 FpConvertImageSample
    TarselHvSerMcuGetFdtManualBase, // 15 FpGetFdtManualBase
    TarselHvSerGetNavBase,          // 16 FpGetNavBase
    TarselHvSerGetFdtDelta,         // 17 FpGetFdtDelta
    TarselHvSerCalcFdtUpBase,       // 18 FpCalcFdtUpBase
    TarselHvSerCalcFdtDownBase,     // 19 FpCalcFdtDownBase
    HuHvSwitchToFdtDown,            // 20 FpSwitchToFdtDown
    HuHvSwitchToFdtUp,              // 21 FpSwitchToFdtUp
    FpMcuSwitchToFFMode,            // 22 FpSwitchToFFMode
    FpMcuSwitchToIdleMode,          // 23 FpSwitchToIdleMode
    FpMcuSwitchToSleepMode,         // 24 FpSwitchToSleepMode
    HuHvGetDac,                     // 25 FpGetRegDac
    HuHvSetDac,                     // 26 FpSetRegDac
    HuHvGetDacByPurpose,            // 27 FpGetDacByPurpose
    TarselHvSerMcuGetImageForMP,    // 28 FpGetImageForMP
};

static const Parser kTarselHuHvParser = {FpParseImage, FpParseNavStub, TarselHuHvParseInt};

// Create and free have to match: FpFreeContext receives the larger context made by
// _TarselHuHvCreateContext.
const FingerPrint gTarselHuHv = {
    _TarselHuHvCreateContext, FpFreeContext,        FpSetEventCallbacks, FpGetIoHub,
    &kTarselHuHvProperty,     &kTarselHuHvFpInterf, &kTarselHuHvParser,  &DefaultIo.io,
};
