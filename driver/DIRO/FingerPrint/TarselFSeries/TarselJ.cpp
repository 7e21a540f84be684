// The J chip model: descriptor, constant tables and stored chip configuration, its 32-byte OTP
// with two accepted CRC-8 layouts and one DAC byte kept twice. Its image and finger-detect
// commands and its DAC register writer are those of the HS model.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselJ.h"

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/BrenloeHS.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"

#define TARSEL_J_OTP_SIZE 32u
#define TARSEL_J_OTP_CHECK_BYTE 30u
#define TARSEL_J_OTP_DAC 31u       // the DAC byte
#define TARSEL_J_OTP_DAC_COPY 26u  // its copy
#define TARSEL_J_OTP_DAC_CHECK 27u // its complement
#define TARSEL_J_DEFAULT_TCODE 256u

static const Property kTarselJProperty = {13, 1, 1, "NV7430", 0x220E, 120, 64, 120, 16, 20, 32, 0};

static const TarselFSerNavWindow kTarselJNavWindow = {120, 16, 120, 8, 0, 3};

// The stored chip configuration: common, second, finger-detect, navigation and image sections
// (the seventh section holds five zero entries).
static constexpr TarselBlobEntry kTarselJCommon[] = {
    {0x008, 0x1111}, {0x0BA, 0x8001}, {0x0CA, 0x0000}, {0x084, 0xB3C0}, {0x086, 0xC4BB}, {0x088, 0xBABA},
    {0x08A, 0xB2B2}, {0x08C, 0xAAAA}, {0x08E, 0xC1C1}, {0x090, 0xBBBB}, {0x092, 0xB1B1}, {0x094, 0xA800},
    {0x096, 0xB600}, {0x050, 0x0501}, {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234},
    {0x026, 0x1200}, {0x020, 0x4010}, {0x012, 0x0403}};
static constexpr TarselBlobEntry kTarselJSecond[] = {{0x12A, 0x0002}, {0x022, 0x2001}, {0x024, 0x0032},
                                                     {0x080, 0x0001}, {0x05C, 0x0080}, {0x056, 0x2008},
                                                     {0x058, 0x0001}, {0x032, 0x022C}, {0x082, 0x0C80}};
static constexpr TarselBlobEntry kTarselJFdt[] = {
    {0x0BA, 0x8001}, {0x0CA, 0x0007}, {0x12A, 0x0382}, {0x020, 0x4010}, {0x022, 0x2001}, {0x024, 0x0014},
    {0x080, 0x0001}, {0x05C, 0x0100}, {0x056, 0x1808}, {0x058, 0x0005}, {0x032, 0x020C}, {0x082, 0x1580}};
static constexpr TarselBlobEntry kTarselJNav[] = {
    {0x12A, 0x0008}, {0x05C, 0x0080}, {0x062, 0x0309}, {0x064, 0x0018}, {0x022, 0x2000}};
static constexpr TarselBlobEntry kTarselJImage[] = {{0x12A, 0x0008}, {0x05C, 0x0100}, {0x052, 0x0008},
                                                    {0x054, 0x0100}, {0x066, 0x0200}, {0x07C, 0x5800}};
static constexpr TarselBlobEntry kTarselJSeventh[] = {
    {0x000, 0x0000}, {0x000, 0x0000}, {0x000, 0x0000}, {0x000, 0x0000}, {0x000, 0x0000}};
static constexpr auto kTarselJBlob =
    TarselFSerBlob(0x80, {TarselSection(17, 84, kTarselJCommon), TarselSection(101, 36, kTarselJSecond),
                          TarselSection(137, 48, kTarselJFdt), TarselSection(185, 20, kTarselJNav),
                          TarselSection(205, 24, kTarselJImage), TarselSection(229, 0),
                          TarselSection(229, 20, kTarselJSeventh), TarselSection(249, 3)});

// Seven areas (the blob's 0xCA is 0 and leaves them); navigation rows 8, 11, ..., 53.
static const BYTE kTarselJFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x07, 0x00, 0x00, 0x01, 0x40, 0x00, 0x78, 0x00, 0x80, 0x00, 0x08, 0x03, 0x10, 0x00};

// Layout A covers bytes 8 to 11, layout B leaves them out; byte 30 checks either.
static BOOL _TarselJCheckOtp(FpContext* context, BYTE* otp, UINT32 size)
{
    if (!TarselFSerCheckOtpArgs(context, otp, size)) return FALSE;
    // The check reads 32 bytes: a shorter buffer cannot hold them.
    if (size < TARSEL_J_OTP_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, otp size: %d", size);
        return FALSE;
    }
    const BYTE check = otp[TARSEL_J_OTP_CHECK_BYTE];
    if (TarselOtpCrc8(otp, {{0, 16}, {18, 19}, {29, 29}, {31, 31}}) == check ||
        TarselOtpCrc8(otp, {{0, 7}, {12, 16}, {18, 19}, {29, 29}, {31, 31}}) == check)
        return TRUE;
    LOG_PRINT(LOG_LEVEL_ERROR, "crc check failed");
    return FALSE;
}

// One DAC byte for all four DACs.
static BOOL _TarselJGetDacFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* dacs, UINT32 dacsSize)
{
    if (otp == nullptr || otpSize != TARSEL_J_OTP_SIZE || dacs == nullptr ||
        dacsSize < TARSEL_DAC_COUNT * sizeof(UINT16)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BYTE dac = 0;
    if (!TarselOtpPickCopy(otp[TARSEL_J_OTP_DAC], otp[TARSEL_J_OTP_DAC_COPY], otp[TARSEL_J_OTP_DAC_CHECK],
                           &dac)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "no valid dac");
        return FALSE;
    }
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        dacs[i] = dac;
        LOG_PRINT(LOG_LEVEL_DEBUG, "dac[%d]: 0x%x", i, dacs[i]);
    }
    return TRUE;
}

static const TarselFSerModel kTarselJModel = {.blob = kTarselJBlob.data(),
                                              .fdtInitParam = kTarselJFdtInitParam,
                                              .readTcode = _TarselFSerGetTcodeAndDiffFromOtp,
                                              .defaultTcode = TARSEL_J_DEFAULT_TCODE,
                                              .defaultDiff = TARSEL_DEFAULT_DIFF,
                                              .offsetByte = -1,
                                              .offsetShift = 0,
                                              .readDacs = _TarselJGetDacFromOtp};

// The model's own operations, those it shares with the HS model, the MCU commands and the
// operations the F family shares. The factory-test image is the plain 2-byte command.
static constexpr FpInterf kTarselJFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselJModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselJModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselJNavWindow>,
    .checkOtp = _TarselJCheckOtp,
    .getImage = BrenloeHSGetImage,
    .getImageSampleSize = TarselFSerModelGetImageSampleSize,
    .getFdtManualBase = BrenloeHSGetFdtManualBase,
    .switchToFdtDown = BrenloeHSSwitchToFdtDown,
    .switchToFdtUp = BrenloeHSSwitchToFdtUp,
    .getRegDac = TarselReadRegDac,
    .setRegDac = BrenloeHSSetRegDac,
});

static const Parser kTarselJParser = {FpParseImage, FpParseNavStub,
                                      TarselFSerModelParseIntSlot<TARSEL_INT_MAP_STANDARD_1024>};

const FingerPrint gTarselJ = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselJProperty,    &kTarselJFpInterf,  &kTarselJParser,     &DefaultIo.io,
};
