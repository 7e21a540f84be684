// The HS chip model: descriptor, constant tables and stored chip configuration, its 64-byte OTP
// with three CRC-8 blocks and two DAC copies, and the DACs that travel in its commands.
#include "driver/DIRO/FingerPrint/TarselFSeries/BrenloeHS.h"

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"
#include "platform/endian.h"

// Describes one chip model to the driver through constant tables and the few operations that
// differ from the shared family code. The OTP is checked by three CRCs, and two readers take the
// tcode with its diff and the four DACs from it; the shared code reaches those readers through
// kBrenloeHSModel. Image and finger-detect commands carry the context's currentDac, which
// BrenloeHSSetRegDac moves along with the registers. A restore returns to defaultDac, so no
// register read may overwrite that array.
#define BRENLOE_HS_OTP_SIZE 64u
#define BRENLOE_HS_OTP_TCODE 42u       // the tcode code
#define BRENLOE_HS_OTP_TCODE_CHECK 43u // its complement
#define BRENLOE_HS_OTP_TCODE_COPY 45u  // its copy
#define BRENLOE_HS_OTP_OFFSET_BYTE 27

static const Property kBrenloeHSProperty = {12, 1, 1, "NV7470 K3", 0x2504, 80, 64, 80, 16, 12, 64, 0};

static const TarselFSerNavWindow kBrenloeHSNavWindow = {80, 16, 80, 8, 0, 3};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kBrenloeHSCommon[] = {
    {0x0BA, 0x8001}, {0x0CA, 0x0004}, {0x084, 0xB315}, {0x086, 0xC400}, {0x088, 0xBA00}, {0x08A, 0xB200},
    {0x08C, 0xAA00}, {0x08E, 0xC100}, {0x090, 0xBBBB}, {0x092, 0xB1B1}, {0x094, 0xA800}, {0x096, 0xB600},
    {0x098, 0x0000}, {0x09A, 0x0000}, {0x0D2, 0x0000}, {0x0D4, 0x0000}, {0x0D6, 0x0000}, {0x0D8, 0x0000},
    {0x050, 0x0501}, {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234}, {0x020, 0x4010}};
static constexpr TarselBlobEntry kBrenloeHSSecond[] = {
    {0x12A, 0x0402}, {0x022, 0x2001}, {0x024, 0x0032}, {0x080, 0x0001}, {0x05C, 0x0080}, {0x056, 0x2024},
    {0x058, 0x0203}, {0x032, 0x020C}, {0x066, 0x0003}, {0x07C, 0x5800}, {0x082, 0x1580}};
// Holds the same registers in the same order as the second section; only the values of 0x12A,
// 0x024, 0x05C and 0x056 differ. A change to one of the shared values may therefore be needed in
// both tables.
static constexpr TarselBlobEntry kBrenloeHSFdt[] = {
    {0x12A, 0x0382}, {0x022, 0x2001}, {0x024, 0x0014}, {0x080, 0x0001}, {0x05C, 0x0100}, {0x056, 0x2004},
    {0x058, 0x0203}, {0x032, 0x020C}, {0x066, 0x0003}, {0x07C, 0x5800}, {0x082, 0x1580}};
static constexpr TarselBlobEntry kBrenloeHSNav[] = {{0x12A, 0x0008}, {0x05C, 0x0080}, {0x054, 0x0110},
                                                    {0x062, 0x0304}, {0x064, 0x0019}, {0x066, 0x0003},
                                                    {0x07C, 0x5801}};
static constexpr TarselBlobEntry kBrenloeHSImage[] = {{0x12A, 0x0008}, {0x05C, 0x0100}, {0x052, 0x0008},
                                                      {0x054, 0x0100}, {0x066, 0x0003}, {0x07C, 0x5801}};
// The sections follow one another without a gap, at 4 bytes an entry: the 24 common entries fill
// 96 bytes from 17, so the second section starts at 113. An added entry lengthens its section by 4
// and moves every later start; the last section ends at 256.
static constexpr auto kBrenloeHSBlob =
    TarselFSerBlob(0x90, {TarselSection(17, 96, kBrenloeHSCommon), TarselSection(113, 44, kBrenloeHSSecond),
                          TarselSection(157, 44, kBrenloeHSFdt), TarselSection(201, 28, kBrenloeHSNav),
                          TarselSection(229, 24, kBrenloeHSImage), TarselSection(253, 0),
                          TarselSection(253, 0), TarselSection(253, 3)});

// Five areas (the blob's 0xCA makes it 4); navigation rows 8, 11, ..., 53.
static const BYTE kBrenloeHSFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x05, 0x00, 0x00, 0x01, 0x40, 0x00, 0x50, 0x00, 0x80, 0x00, 0x08, 0x03, 0x10, 0x00};

// The three CRC-8 blocks of the OTP, each with its check byte.
static BOOL _BrenloeHSCpGood(const BYTE* otp)
{
    return TarselOtpCrc8(otp, {{0, 10}, {36, 39}}) == otp[60];
}

// Byte 62 belongs to this block and is also the separate check byte of the DACs at 50 to 53, so
// new DACs change byte 62 first and byte 61 after it.
static BOOL _BrenloeHSFtGood(const BYTE* otp)
{
    return TarselOtpCrc8(otp, {{11, 19}, {28, 28}, {50, 53}, {56, 59}, {62, 62}}) == otp[61];
}

// With this block the three cover bytes 0 to 59 and 62 once each; 60, 61 and 63 hold the check
// bytes. A changed range must keep the blocks from overlapping or leaving a byte unchecked.
static BOOL _BrenloeHSMtGood(const BYTE* otp)
{
    return TarselOtpCrc8(otp, {{20, 27}, {29, 35}, {40, 49}, {54, 55}}) == otp[63];
}

// One bad block refuses the whole OTP, and the log names only the first that fails, in the order
// cp, ft, mt. The DAC reader makes its own checks and can still find usable DACs in an OTP refused
// here.
static BOOL _BrenloeHSCheckOtp(FpContext* context, BYTE* otp, UINT32 size)
{
    if (!CheckPointers(2, context, otp)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (size != BRENLOE_HS_OTP_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "otp size(%d) != %d", size, BRENLOE_HS_OTP_SIZE);
        return FALSE;
    }
    const struct {
        BOOL (*good)(const BYTE* otp);
        const char* failure;
    } blocks[] = {
        {_BrenloeHSCpGood, "cp crc check failed"},
        {_BrenloeHSFtGood, "ft crc check failed"},
        {_BrenloeHSMtGood, "mt crc check failed"},
    };
    for (const auto& block : blocks)
        if (!block.good(otp)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "%s", block.failure);
            return FALSE;
        }
    return TRUE;
}

// Both outputs are zeroed before the parameters are checked, so a refusal in this function leaves
// 0 in each output that was given.
static BOOL _BrenloeHSGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff)
{
    if (tcode != nullptr) *tcode = 0;
    if (diff != nullptr) *diff = 0;
    if (otp == nullptr || otpSize != BRENLOE_HS_OTP_SIZE || tcode == nullptr || diff == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE a = otp[BRENLOE_HS_OTP_TCODE], b = otp[BRENLOE_HS_OTP_TCODE_COPY];
    // Two zero copies count as no code at all. When only one is zero, the pair still goes to
    // TarselOtpPickCopy along with the check byte.
    if (a == 0 && b == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BYTE code = 0;
    if (!TarselOtpPickCopy(a, b, otp[BRENLOE_HS_OTP_TCODE_CHECK], &code)) {
        LOG_PRINT(LOG_LEVEL_WARN, "no tcode and diff");
        return FALSE;
    }
    return TarselFSerTcodeFromCode(code, tcode, diff);
}

// The first copy when its block or its own CRC-8 holds, else the second likewise, else a vote
// that forgives one DAC on which the copies differ.
static BOOL _BrenloeHSGetDacFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* dacs, UINT32 dacsSize)
{
    // The size is in bytes, not in DACs: four DACs of 16 bits need at least 8.
    if (otp == nullptr || otpSize != BRENLOE_HS_OTP_SIZE || dacs == nullptr ||
        dacsSize < TARSEL_DAC_COUNT * sizeof(UINT16)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BYTE chosen[TARSEL_DAC_COUNT];
    const BYTE* copy = nullptr;
    // The copy's own CRC saves it when the damage lies elsewhere in its block. If only byte 12 is
    // bad, the ft block fails, but bytes 50 to 53 still match byte 62 and the first copy is used.
    // The second copy is judged the same way, with byte 22 as its own check, and the vote needs at
    // least three of the four DACs.
    if (_BrenloeHSFtGood(otp) || TarselOtpCrc8(otp, {{50, 53}}) == otp[62])
        copy = otp + TARSEL_OTP_DAC_FT;
    else if (_BrenloeHSMtGood(otp) || TarselOtpCrc8(otp, {{46, 49}}) == otp[22])
        copy = otp + TARSEL_OTP_DAC_MT;
    else if (TarselOtpVoteDacs(otp, chosen) >= 3)
        copy = chosen;
    if (copy == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "no dac");
        return FALSE;
    }
    // Each DAC is one byte in the OTP and is widened here, so the results lie between 0 and 255.
    // The output is written only once a copy has been found.
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        dacs[i] = copy[i];
        LOG_PRINT(LOG_LEVEL_DEBUG, "dac[%d]: 0x%x", i, dacs[i]);
    }
    return TRUE;
}

// Its address is a template argument of the slots in kBrenloeHSFpInterf, so it has to remain an
// object with static storage.
static const TarselFSerModel kBrenloeHSModel = {.blob = kBrenloeHSBlob.data(),
                                                .fdtInitParam = kBrenloeHSFdtInitParam,
                                                .readTcode = _BrenloeHSGetTcodeAndDiffFromOtp,
                                                .defaultTcode = TARSEL_DEFAULT_TCODE,
                                                .defaultDiff = TARSEL_DEFAULT_DIFF,
                                                .offsetByte = BRENLOE_HS_OTP_OFFSET_BYTE,
                                                .offsetShift = 8,
                                                .readDacs = _BrenloeHSGetDacFromOtp};

// The null test only keeps currentDac from being read through a null context; the null context
// itself is still handed on, and the callee's result is returned.
BOOL BrenloeHSGetImage(FpContext* context, HvImageRequest* reserved, BYTE* buffer, UINT32 size)
{
    (void)reserved;
    return TarselFSerMcuGetImageWith(context, context != nullptr ? context->currentDac : nullptr, buffer,
                                     size);
}

// The purpose has no effect: each one gets the same image, taken with the DACs in use.
static BOOL _BrenloeHSGetImageForMP(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer,
                                    UINT32 size)
{
    (void)purpose;
    (void)reserved;
    return BrenloeHSGetImage(context, nullptr, buffer, size);
}

BOOL BrenloeHSSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size)
{
    return TarselFSerMcuSwitchToFdtWith(context, context != nullptr ? context->currentDac : nullptr,
                                        FP_FDT_MODE_DOWN, base, size);
}

BOOL BrenloeHSSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size)
{
    return TarselFSerMcuSwitchToFdtWith(context, context != nullptr ? context->currentDac : nullptr,
                                        FP_FDT_MODE_UP, base, size);
}

// The DACs are the last argument of this shared call, while the image and finger-detect calls take
// them second.
BOOL BrenloeHSGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw, UINT32 rawCapacity,
                               BYTE* converted, UINT32 convertedCapacity)
{
    return TarselFSerMcuManualBaseWith(context, base, baseSize, raw, rawCapacity, converted,
                                       convertedCapacity, context != nullptr ? context->currentDac : nullptr);
}

// Works out the new DACs first, then switches to idle, then writes, so a bad index or type is
// refused before the chip is touched. If a write fails among several, the DACs already written
// keep their new values in both the registers and currentDac, and the rest stay as they were.
BOOL BrenloeHSSetRegDac(FpContext* context, INT32 index, DacRequest* request)
{
    if (context == nullptr || request == nullptr || context->fingerPrint == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // 0 to 3 name one DAC, 4 all of them; there is no register for any other index.
    if (index < 0 || index > static_cast<INT32>(TARSEL_DAC_INDEX_ALL)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, DacIndex: %d", index);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "dac delta: 0x%x, imageTcode: 0x%x", BRENLOE_HS_DAC_STEP, context->tcode);
    // The signed copy makes -step equal to -26; negating the unsigned constant would give a huge
    // positive number.
    const INT32 step = BRENLOE_HS_DAC_STEP;
    UINT16 next[TARSEL_DAC_COUNT];
    // All four values are computed even when the index names one DAC; the write loop picks out
    // those that are sent.
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        switch (request->type) {
        case DAC_REQUEST_SET:
            next[i] = request->dac[i];
            break;
        // Steps build on the DAC in use, not on the request: two raises from 100 give 126 and then
        // 152.
        case DAC_REQUEST_RAISE:
            next[i] = TarselShiftDac(context->currentDac[i], step);
            break;
        // The result is held at 0, so a step down cannot always be undone: 20 falls to 0, and a
        // raise then gives 26.
        case DAC_REQUEST_LOWER:
            next[i] = TarselShiftDac(context->currentDac[i], -step);
            break;
        case DAC_REQUEST_RESTORE: // currentDac follows every write, so the way back is the OTP's
            next[i] = context->defaultDac[i];
            break;
        default:
            LOG_PRINT(LOG_LEVEL_ERROR, "invalid param: 0%d", request->type);
            return FALSE;
        }
    }
    const FpInterf* interf = context->fingerPrint->fpInterf;
    if (interf == nullptr || interf->FpSwitchToIdleMode == nullptr || !interf->FpSwitchToIdleMode(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Index 2 gives the range 2 to 2, and the index for all gives 0 to 3, so one loop serves both
    // cases.
    const UINT32 first = index == static_cast<INT32>(TARSEL_DAC_INDEX_ALL) ? 0 : static_cast<UINT32>(index);
    const UINT32 last = index == static_cast<INT32>(TARSEL_DAC_INDEX_ALL) ? TARSEL_DAC_COUNT - 1 : first;
    for (UINT32 i = first; i <= last; ++i) {
        // DAC 0 sits above a fixed low nibble of 8; the others are the plain value.
        const UINT16 value = i == 0 ? static_cast<UINT16>(next[0] << 4 | 8) : next[i];
        // A DAC 0 of 0x50 becomes 0x508 and is stored as the bytes 08 05; a DAC 1 of 0x50 is
        // stored as 50 00.
        BYTE bytes[2];
        platform::StoreLe16(bytes, value); // in memory order, as every register write
        if (interf->FpWriteReg == nullptr || !interf->FpWriteReg(context, TarselDacRegister(i), bytes, 2)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
        // Follows only a successful write, and keeps the plain DAC rather than the register form,
        // so the next step adds 26 to 0x50 and not to 0x508.
        context->currentDac[i] = next[i];
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// The model's own operations, the MCU commands and the operations the F family shares. Its DAC
// registers are read without replacing defaultDac, the OTP's DACs a restore returns to.
static constexpr FpInterf kBrenloeHSFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kBrenloeHSModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kBrenloeHSModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kBrenloeHSNavWindow>,
    .checkOtp = _BrenloeHSCheckOtp,
    .getImage = BrenloeHSGetImage,
    .getImageSampleSize = TarselFSerModelGetImageSampleSize,
    .getFdtManualBase = BrenloeHSGetFdtManualBase,
    .switchToFdtDown = BrenloeHSSwitchToFdtDown,
    .switchToFdtUp = BrenloeHSSwitchToFdtUp,
    .getRegDac = TarselReadRegDac,
    .setRegDac = BrenloeHSSetRegDac,
    .getImageForMP = _BrenloeHSGetImageForMP,
});

static const Parser kBrenloeHSParser = {FpParseImage, FpParseNavStub,
                                        TarselFSerModelParseIntSlot<TARSEL_INT_MAP_STANDARD>};

// The tables named here have static storage, so the descriptor owns nothing that must be freed and
// stays valid for the whole run.
const FingerPrint gBrenloeHS = {
    FpCreatePlainContext, FpFreePlainContext,  FpSetEventCallbacks, FpGetIoHub,
    &kBrenloeHSProperty,  &kBrenloeHSFpInterf, &kBrenloeHSParser,   &DefaultIo.io,
};
