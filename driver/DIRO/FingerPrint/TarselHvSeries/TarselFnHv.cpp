// The FnHv chip model: descriptor, constant tables and stored chip configuration.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerChipConfig.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerOtp.h"
#include "driver/DIRO/IoStub.h"

// Describes the FnHv chip to the driver: gTarselFnHv ties together the context functions, the
// properties, a table of operations and the parser. Many operations are shared ones; the stored
// configuration and the way it is fitted to one sensor belong to the model.
// _TarselFnHvGetChipConfig reads calibration values from the OTP into the context, then patches
// them into a copy of the constant blob. TarselHVGetDacByPurpose later answers from those context
// values, so the configuration has to be built first.
static const Property kTarselFnHvProperty = {9, 2, 2, "NV7480", 0x220C, 108, 88, 108, 24, 24, 32, 0};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kTarselFnHvCommon[] = {
    {0x204, 0x0000}, {0x008, 0x1111}, {0x0BA, 0x8001}, {0x0CA, 0x0007}, {0x084, 0xB2BE}, {0x086, 0xB9C5},
    {0x088, 0xADB5}, {0x08A, 0x959D}, {0x08C, 0xBE00}, {0x08E, 0xC500}, {0x090, 0xB500}, {0x092, 0x9D00},
    {0x094, 0xAF00}, {0x096, 0xBF00}, {0x098, 0xB600}, {0x09A, 0xA700}, {0x030, 0x1C6C}, {0x050, 0x0501},
    {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234}, {0x026, 0x1200}, {0x020, 0x4010},
    {0x012, 0x0403}, {0x202, 0x2116}, {0x22C, 0x030A}};
static constexpr TarselBlobEntry kTarselFnHvSecond[] = {
    {0x12A, 0x0002}, {0x022, 0x2001}, {0x024, 0x0032}, {0x080, 0x0405}, {0x05C, 0x0100},
    {0x056, 0x2028}, {0x058, 0x0001}, {0x032, 0x0224}, {0x082, 0x0C80}, {0x220, 0x0D88}};
static constexpr TarselBlobEntry kTarselFnHvFdt[] = {
    {0x12A, 0x0792}, {0x022, 0x2001}, {0x024, 0x0014}, {0x080, 0x0405}, {0x05C, 0x0100},
    {0x056, 0x2008}, {0x058, 0x0003}, {0x032, 0x0408}, {0x082, 0x0C80}, {0x220, 0x0D88}};
static constexpr TarselBlobEntry kTarselFnHvNav[] = {{0x12A, 0x0418}, {0x05C, 0x0080}, {0x054, 0x0100},
                                                     {0x062, 0x0309}, {0x064, 0x0018}, {0x082, 0x0C80},
                                                     {0x220, 0x0D88}};
static constexpr TarselBlobEntry kTarselFnHvImage[] = {
    {0x12A, 0x0418}, {0x05C, 0x0080}, {0x052, 0x0008}, {0x054, 0x0100}};
// Offsets run on without gaps: 17 + 108 = 125, then 165, 205, 233 and 249, where the three empty
// sections stand. Each pair counts four bytes.
static constexpr auto kTarselFnHvBlob =
    TarselFSerBlob(0x40, {TarselSection(17, 108, kTarselFnHvCommon),
                          TarselSection(125, 40, kTarselFnHvSecond), TarselSection(165, 40, kTarselFnHvFdt),
                          TarselSection(205, 28, kTarselFnHvNav), TarselSection(233, 16, kTarselFnHvImage),
                          TarselSection(249, 0), TarselSection(249, 0), TarselSection(249, 0)});

static FpContext* _TarselFnHvCreateContext(FpCreateParam* param)
{
    // Asks for the size of the bare FpContext, as this model keeps no fields of its own.
    return TarselHvSerCreateContext(sizeof(FpContext), param);
}

static BOOL _TarselFnHvCheckOtp(FpContext* context, BYTE* otp, UINT32 otpSize)
{
    return TarselHvSerCheckModelOtp(context, otp, otpSize, CheckSensorOtpHV);
}

// Moves OTP values into the context first and from there into a private copy of the blob. A tcode
// or deltaDown of zero leaves the stored setting in place. On success the copy passes to the
// caller through config; nothing here frees it.
static BOOL _TarselFnHvGetChipConfig(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                                     UINT32* configSize)
{
    if (!TarselHvSerConfigBegin(context, otp, otpSize, config, configSize)) return FALSE;
    _TarselHvSerGetTcodeAndDiffFromOtp(otp, otpSize, &context->tcode, &context->diff, context->dacH,
                                       context->dacL, &context->touchDiff);
    _TarselHvSerGetDeltaValFromOtp(otp, otpSize, &context->deltaDown, &context->deltaUp, &context->deltaImg,
                                   &context->deltaNav);
    // kTarselFnHvBlob is constant and shared by the contexts of this model, so the patches need a
    // copy. If there is none the call fails, though the context already holds the OTP values.
    ChipConfig* copy = TarselHvSerCopyConfig(kTarselFnHvBlob.data());
    if (copy == nullptr) return FALSE;
    BYTE* blob = copy->bytes;
    // One tcode serves the image, navigation and finger-detect sections alike, unlike the HuHv
    // model, which has a separate one for finger detect.
    if (context->tcode != 0) {
        _TarselFSerModifyImageTcode(blob, context->tcode, nullptr);
        _TarselFSerModifyNavTcode(blob, context->tcode, nullptr);
        _TarselFSerModifyFdtTcode(blob, context->tcode, nullptr);
    }
    // The delta goes into the high byte with 0x80 below it: a deltaDown of 0x0C gives 0x0C80. The
    // cast keeps 16 bits, so only the low byte of deltaDown counts.
    if (context->deltaDown != 0)
        _TarselFSerModifyFdtDelta(blob, static_cast<UINT16>((context->deltaDown << 8) + 0x80), nullptr);
    // The OTP's own DACs differ from the defaults its readers stand in with.
    if (context->dacL[0] != TARSEL_FNHV_DEFAULT_DAC_L && context->dacH[0] != TARSEL_FNHV_DEFAULT_DAC_H) {
        // Both first DACs must differ from their defaults to get here. The low DAC moves up four
        // bits and the low nibble becomes 8: 0x80 gives 0x808. Values up to 4095 fit 16 bits.
        const auto dac = static_cast<UINT16>(context->dacL[0] * 16 + 8);
        _TarselFSerModifyFdtDac(blob, dac, nullptr);
        _TarselFSerModifyNavDac(blob, dac, nullptr);
    }
    *config = copy;
    *configSize = CHIP_CONFIG_SIZE;
    return TRUE;
}

// Writes a single word, while the HuHv function in the same slot writes a whole set, so a caller
// must size its buffer for the model.
BOOL TarselHVGetDacByPurpose(FpContext* context, UINT32 purpose, UINT16* dac)
{
    (void)purpose;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || dac == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *dac = context->dacL[0];
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// Filled by position: the number beside an entry is its slot, and two entries of the same type
// could be swapped without a compile error.
static const FpInterf kTarselFnHvFpInterf = {
    InterruptIsrStub,               // 0 InterruptIsr
    FpExecCmdStub,                  // 1 FpExecCmd
    FpMcuReadReg,                   // 2 FpReadReg
    FpMcuWriteReg,                  // 3 FpWriteReg
    FpMcuResetFingerPrint,          // 4 FpResetFingerPrint
    TarselGetChipId,                // 5 GetChipId
    _TarselFnHvGetChipConfig,       // 6 FpGetChipConfig
    FpMcuDownloadChipConfig,        // 7 FpDownloadChipConfig
    FpMcuGetOtp,                    // 8 FpGetOtp
    _TarselFnHvCheckOtp,            // 9 FpCheckOtp
    TarselHvSerGetFdtInitParam,     // 10 FpGetFdtInitParam
    TarselHvSerGetOtpDetails,       // 11 FpGetOtpDetails
    TarselHvSerMcuGetImage,         // 12 FpGetImage
    FpGetImageSampleSize,           // 13 FpGetImageSampleSize
    FpConvertImageSample,           // 14 FpConvertImageSample
    TarselHvSerMcuGetFdtManualBase, // 15 FpGetFdtManualBase
    TarselHvSerGetNavBase,          // 16 FpGetNavBase
    TarselHvSerGetFdtDelta,         // 17 FpGetFdtDelta
    TarselHvSerCalcFdtUpBase,       // 18 FpCalcFdtUpBase
    TarselHvSerCalcFdtDownBase,     // 19 FpCalcFdtDownBase
    FpMcuSwitchToFdtDown,           // 20 FpSwitchToFdtDown
    FpMcuSwitchToFdtUp,             // 21 FpSwitchToFdtUp
    FpMcuSwitchToFFMode,            // 22 FpSwitchToFFMode
    FpMcuSwitchToIdleMode,          // 23 FpSwitchToIdleMode
    FpMcuSwitchToSleepMode,         // 24 FpSwitchToSleepMode
    TarselGetRegDac,                // 25 FpGetRegDac
    TarselSetRegDac,                // 26 FpSetRegDac
    TarselHVGetDacByPurpose,        // 27 FpGetDacByPurpose
    TarselHvSerMcuGetImageForMP,    // 28 FpGetImageForMP
};

static const Parser kTarselFnHvParser = {FpParseImage, FpParseNavStub, TarselFnHvParseInt};

// TarselFnHv.h declares it extern, which gives this const object the external linkage it would
// otherwise lack.
const FingerPrint gTarselFnHv = {
    _TarselFnHvCreateContext, FpFreeContext,        FpSetEventCallbacks, FpGetIoHub,
    &kTarselFnHvProperty,     &kTarselFnHvFpInterf, &kTarselFnHvParser,  &DefaultIo.io,
};
