// The H chip model: descriptor, constant tables and stored chip configuration, its OTP check with
// the DACs it keeps twice, and the DAC header of its finger-detect commands.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselH.h"

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerSpi.h"
#include "driver/DIRO/IoHub.h"
#include "driver/DIRO/IoStub.h"
#include "platform/endian.h"

// Supplies the chip's two descriptors, for MCU commands and for direct SPI, and the code that
// carries its DACs from the OTP to the chip. TarselHCheckOtp validates the OTP and copies its four
// DACs into defaultDac and currentDac of the context. HuSetDac later derives a new defaultDac from
// currentDac, with a step that depends on the context's tcode. The finger-detect commands, and on
// the SPI side the normal configuration download, then send defaultDac. So the OTP check has to
// come before anything that sends or shifts the DACs.
#define TARSEL_HU_OTP_TCODE 42u       // the tcode code
#define TARSEL_HU_OTP_TCODE_CHECK 43u // its complement
#define TARSEL_HU_OTP_TCODE_COPY 45u  // its copy
// This byte and the tcode bytes 42 to 45 fall inside the ranges that tarsel_hu_check_mt_info
// covers.
#define TARSEL_HU_OTP_OFFSET_BYTE 27
// The division drops the remainder: a tcode of 128 gives a step of 36, and a tcode of 80 gives 57.
#define TARSEL_HU_DAC_DIVIDEND 4608u // the DAC step is this / tcode

static const Property kTarselHProperty = {10, 1, 1, "NV7440 K2", 0x220F, 80, 64, 80, 12, 12, 64, 0};

static const TarselFSerNavWindow kTarselHNavWindow = {80, 12, 80, 8, 0, 4};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kTarselHCommon[] = {
    {0x0BA, 0x8001}, {0x0CA, 0x0004}, {0x084, 0xB3C0}, {0x086, 0xC4BB}, {0x088, 0xBABA}, {0x08A, 0xB2B2},
    {0x08C, 0xAAAA}, {0x08E, 0xC1C1}, {0x090, 0xBBBB}, {0x092, 0xB1B1}, {0x094, 0xA800}, {0x096, 0xB600},
    {0x098, 0x0000}, {0x09A, 0x0000}, {0x0D2, 0x0000}, {0x0D4, 0x0000}, {0x0D6, 0x0000}, {0x0D8, 0x0000},
    {0x050, 0x0501}, {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234}, {0x020, 0x4010}};
static constexpr TarselBlobEntry kTarselHSecond[] = {
    {0x12A, 0x0402}, {0x022, 0x2001}, {0x024, 0x0032}, {0x080, 0x0001}, {0x05C, 0x0080}, {0x056, 0x2024},
    {0x058, 0x0003}, {0x032, 0x020C}, {0x066, 0x0200}, {0x07C, 0x5800}, {0x082, 0x1580}};
// Has the registers of the second section in the same order, with other values for 0x12A, 0x024,
// 0x05C and 0x056.
static constexpr TarselBlobEntry kTarselHFdt[] = {
    {0x12A, 0x0382}, {0x022, 0x2001}, {0x024, 0x0014}, {0x080, 0x0001}, {0x05C, 0x0100}, {0x056, 0x2004},
    {0x058, 0x0003}, {0x032, 0x020C}, {0x066, 0x0200}, {0x07C, 0x5800}, {0x082, 0x1580}};
static constexpr TarselBlobEntry kTarselHNav[] = {{0x12A, 0x0008}, {0x05C, 0x0100}, {0x054, 0x0100},
                                                  {0x062, 0x0408}, {0x064, 0x0010}, {0x066, 0x0200},
                                                  {0x07C, 0x5800}};
static constexpr TarselBlobEntry kTarselHImage[] = {{0x12A, 0x0008}, {0x05C, 0x0100}, {0x052, 0x0008},
                                                    {0x054, 0x0100}, {0x066, 0x0200}, {0x07C, 0x5800}};
// Starts and lengths have to chain at four bytes per entry: the 11 entries of the second section
// take 44 bytes, so finger-detect starts at 113 + 44 = 157.
static constexpr auto kTarselHBlob =
    TarselFSerBlob(0x58, {TarselSection(17, 96, kTarselHCommon), TarselSection(113, 44, kTarselHSecond),
                          TarselSection(157, 44, kTarselHFdt), TarselSection(201, 28, kTarselHNav),
                          TarselSection(229, 24, kTarselHImage), TarselSection(253, 0), TarselSection(253, 0),
                          TarselSection(253, 3)});

// One area (the blob's 0xCA makes it 4); thresholds divided by 128.
static const BYTE kTarselHFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x01, 0x00, 0x80, 0x00, 0x40, 0x00, 0x50, 0x00, 0x80, 0x00, 0x08, 0x04, 0x0C, 0x00};

// The offset goes into the configuration raised by 4; the DACs come with the OTP check.
static const TarselFSerModel kTarselHModel = {.blob = kTarselHBlob.data(),
                                              .fdtInitParam = kTarselHFdtInitParam,
                                              .readTcode = _TarselHUSerGetTcodeAndDiffFromOtp,
                                              .defaultTcode = TARSEL_DEFAULT_TCODE,
                                              .defaultDiff = TARSEL_DEFAULT_DIFF,
                                              .offsetByte = TARSEL_HU_OTP_OFFSET_BYTE,
                                              .offsetShift = 4,
                                              .readDacs = nullptr};

BOOL _TarselHUSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff)
{
    // Both outputs are cleared before the parameter check, so a failed call leaves zeros rather
    // than old values wherever the pointers are usable.
    if (tcode != nullptr) *tcode = 0;
    if (diff != nullptr) *diff = 0;
    // The code lies in bytes 42 to 45, so a shorter OTP cannot hold it.
    if (otp == nullptr || otpSize <= TARSEL_HU_OTP_TCODE_COPY || tcode == nullptr || diff == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BYTE code = 0;
    // A failed pick is only logged here. What decides the outcome is whether code is nonzero, so
    // it has to start at 0.
    if (!TarselOtpPickCopy(otp[TARSEL_HU_OTP_TCODE], otp[TARSEL_HU_OTP_TCODE_COPY],
                           otp[TARSEL_HU_OTP_TCODE_CHECK], &code))
        LOG_PRINT(LOG_LEVEL_DEBUG, "byteArray Tcode and threshold is wrong");
    BOOL found = FALSE;
    // Zero means no code, even if both copies agree on it; the call then returns FALSE with tcode
    // and diff at 0.
    if (code != 0) {
        UINT32 t = 0, d = 0;
        TarselFSerTcodeOfCode(code, &t, &d);
        *tcode = static_cast<UINT16>(t);
        *diff = static_cast<UINT16>(d & 0xFF); // this model keeps 8 bits of it
        found = TRUE;
    } else {
        LOG_PRINT(LOG_LEVEL_WARN, "no tcode and diff");
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "_diff:0x%x, _tcode:0x%x", *diff, *tcode);
    return found;
}

// One CRC-8 check of the DAC rules, with its own lines.
static BOOL _TarselHuCrc(const char* name, const BYTE* otp, OtpRanges ranges, UINT32 checkByte,
                         const char* success, const char* failure)
{
    // The check byte must lie outside the ranges, since it holds the result over them. Ranges
    // include both ends, so {28, 28} is one byte.
    if (TarselOtpCrc8(otp, ranges) != otp[checkByte]) {
        // Takes the caller's function name, so the log shows which check ran instead of this
        // helper.
        LogPrint(gLogContext, LOG_LEVEL_ERROR, __FILE__, name, __LINE__, 0, "%s", failure);
        return FALSE;
    }
    LogPrint(gLogContext, LOG_LEVEL_DEBUG, __FILE__, name, __LINE__, 0, "%s", success);
    return TRUE;
}

static bool _TarselHuAnyZero(const BYTE* bytes)
{
    return bytes[0] == 0 || bytes[1] == 0 || bytes[2] == 0 || bytes[3] == 0;
}

BOOL tarsel_hu_check_ft_info(const BYTE* otp)
{
    if (otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad parameter!!!!");
        return FALSE;
    }
    // Covers the DACs in 50 to 53 and also byte 62, which is the DACs' own CRC. No size is passed,
    // so the caller must supply a buffer that reaches the highest byte read.
    return _TarselHuCrc(__func__, otp, {{11, 21}, {28, 28}, {50, 59}, {62, 62}}, 61,
                        "tarselHu FT CRC8 check success", "tarselHu FT CRC8 check failed!!!!!!");
}

BOOL tarsel_hu_check_mt_info(const BYTE* otp)
{
    if (otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[%s] bad parameter", __func__);
        return FALSE;
    }
    // The "mt" counterpart: its ranges include the DACs in 46 to 49 and their CRC in byte 22. Byte
    // 63 is read, so the buffer must hold 64 bytes.
    return _TarselHuCrc(__func__, otp, {{22, 27}, {29, 35}, {40, 49}}, 63, "tarselHu MT CRC8 check success",
                        "tarselHu MT CRC8 check failed!!!!!!");
}

BOOL tarsel_hu_ft_dac_crc_check(const BYTE* otp)
{
    // A zero in any of the four DACs rejects this copy before its CRC is computed.
    if (otp == nullptr || _TarselHuAnyZero(otp + TARSEL_OTP_DAC_FT)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad parameter!!!!!");
        return FALSE;
    }
    // A narrower check than the whole "ft" block: damage in byte 55, for example, fails the block
    // check but leaves this one able to accept the DACs.
    return _TarselHuCrc(__func__, otp, {{50, 53}}, 62, "tarselHu FT_DAC CRC8 check success",
                        "tarselHu FT_DAC CRC8 check failed!!!!!!");
}

BOOL tarsel_hu_mt_dac_crc_check(const BYTE* otp)
{
    if (otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad parameter!!!!");
        return FALSE;
    }
    if (_TarselHuAnyZero(otp + TARSEL_OTP_DAC_MT)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad parameter!!!");
        return FALSE;
    }
    return _TarselHuCrc(__func__, otp, {{46, 49}}, 22, "tarselHu MT_DAC CRC8 check success",
                        "tarselHu MT_DAC CRC8 check failed!!!!!!");
}

// Tries the rules from strongest to weakest and stops at the first that holds. The buffer is
// written only in the last case, when neither copy passes a CRC and the vote succeeds.
UINT32 tarsel_hu_series_dac_check(BYTE* otp)
{
    if (otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad parameter!!!!");
        return 0;
    }
    // The DAC-only CRC runs only if the block check has failed. The "ft" copy is preferred, so the
    // "mt" copy is not looked at once either of these passes.
    if (tarsel_hu_check_ft_info(otp) || tarsel_hu_ft_dac_crc_check(otp)) return 1;
    if (tarsel_hu_check_mt_info(otp) || tarsel_hu_mt_dac_crc_check(otp)) return 2;
    BYTE dacs[TARSEL_DAC_COUNT];
    const UINT32 agreeing = TarselOtpVoteDacs(otp, dacs);
    // At least three of the four DACs must match between the copies. With two mismatches the count
    // is 2, and the buffer stays as it was.
    if (agreeing < 3) return 0;
    // Both copies get the voted values, so the caller may read either one after a result of 3. The
    // CRC bytes are not recomputed.
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
        otp[TARSEL_OTP_DAC_MT + i] = otp[TARSEL_OTP_DAC_FT + i] = dacs[i];
    return 3;
}

BOOL tarsel_hu_series_update_dac_register_from_otp(BYTE* otp, FpContext* context)
{
    if (otp == nullptr || context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 right = tarsel_hu_series_dac_check(otp);
    LOG_PRINT(LOG_LEVEL_DEBUG, "right_info:%d", right);
    // Leaves before the context is touched, so both DAC sets keep what they held.
    if (right == 0) return FALSE;
    // Only result 2 selects the "mt" bytes. Results 1 and 3 use the "ft" bytes, which for 3
    // already hold the voted values.
    const BYTE* dacs = otp + (right == 2 ? TARSEL_OTP_DAC_MT : TARSEL_OTP_DAC_FT);
    // Both sets start out equal. currentDac then serves as the fixed reference from which HuSetDac
    // computes, while defaultDac moves.
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
        context->defaultDac[i] = context->currentDac[i] = dacs[i];
    LOG_PRINT(LOG_LEVEL_DEBUG, "default_dac=0x%x default_dac1=0x%x default_dac2=0x%x default_dac3=0x%x",
              context->defaultDac[0], context->defaultDac[1], context->defaultDac[2], context->defaultDac[3]);
    return TRUE;
}

BOOL TarselHCheckOtp(FpContext* context, BYTE* otp, UINT32 size)
{
    if (!TarselFSerCheckOtpArgs(context, otp, size)) return FALSE;
    // Comes before the DAC step, so an OTP that fails here does not change the DACs in the
    // context.
    if (!TarselHUCheckSensorOTP(otp, size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The outcome does not affect the return value: TRUE means the OTP was accepted, not that
    // defaultDac was filled from it.
    if (tarsel_hu_series_update_dac_register_from_otp(otp, context))
        LOG_PRINT(LOG_LEVEL_DEBUG, "get dac value pass");
    else
        LOG_PRINT(LOG_LEVEL_ERROR, "get dac value failed!!!!!!");
    return TRUE;
}

BOOL HUFpMcuSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size)
{
    // The conditional avoids reading defaultDac through a null context; the null itself is passed
    // on to the shared function.
    return TarselFSerMcuSwitchToFdtWith(context, context != nullptr ? context->defaultDac : nullptr,
                                        FP_FDT_MODE_DOWN, base, size);
}

BOOL HUFpMcuSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size)
{
    return TarselFSerMcuSwitchToFdtWith(context, context != nullptr ? context->defaultDac : nullptr,
                                        FP_FDT_MODE_UP, base, size);
}

BOOL HUTarselFSerMcuGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw,
                                     UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity)
{
    return TarselFSerMcuManualBaseWith(context, base, baseSize, raw, rawCapacity, converted,
                                       convertedCapacity, context != nullptr ? context->defaultDac : nullptr);
}

// Computes all four new values first and stores them afterwards. Shifts start from currentDac, so
// they do not add up: raising twice with the same step gives the same defaultDac as raising once.
BOOL HuSetDac(FpContext* context, INT32 index, DacRequest* request)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The step comes from the tcode that FpGetChipConfig sets; before it there is none.
    if (context->tcode == 0 && request->step == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "no tcode: dac step unknown");
        return FALSE;
    }
    INT32 step = context->tcode != 0 ? static_cast<INT32>(TARSEL_HU_DAC_DIVIDEND / context->tcode) : 0;
    if (index != TARSEL_DAC_INDEX_ALL)
        LOG_PRINT(LOG_LEVEL_WARN, "DacIndex: %d not support otherwise INDEX_ALL!", index);
    // A step in the request replaces the derived one, so a request can work without a tcode.
    if (request->step != 0) step = request->step;

    const UINT16* current = context->currentDac;
    UINT16 next[TARSEL_DAC_COUNT];
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        switch (request->type) {
        case DAC_REQUEST_SET: // the request's values are not this operation's: nothing moves
            next[i] = context->defaultDac[i];
            break;
        case DAC_REQUEST_RAISE:
            // DAC 0 is asked to move sixteen times as far as the others. With a tcode of 128 the
            // step is 36, so raising shifts DAC 0 by 576 and DACs 1 to 3 by 36.
            next[i] = TarselShiftDac(current[i], i == 0 ? 16 * step : step);
            break;
        case DAC_REQUEST_LOWER: // all four by the plain step, DAC 0 included
            next[i] = TarselShiftDac(current[i], -step);
            break;
        // Undoes an earlier raise or lower by going back to the reference values.
        case DAC_REQUEST_RESTORE:
            next[i] = current[i];
            break;
        default:
            LOG_PRINT(LOG_LEVEL_ERROR, "invalid param: 0%d", request->type);
            // Returning from inside the loop is harmless to the context, because nothing has been
            // stored yet.
            return FALSE;
        }
    }
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        context->defaultDac[i] = next[i];
        LOG_PRINT(LOG_LEVEL_TRACE, "default dac[%d] value: 0x%x, new dac value: 0x%x", i, current[i],
                  next[i]);
    }
    return TRUE;
}

// The model's own operations, the MCU commands and the operations the F family shares. Its DAC
// registers are read without replacing defaultDac, which holds the DACs its commands carry.
static constexpr FpInterf kTarselHFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselHModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselHModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselHNavWindow>,
    .checkOtp = TarselHCheckOtp,
    .getFdtManualBase = HUTarselFSerMcuGetFdtManualBase,
    .switchToFdtDown = HUFpMcuSwitchToFdtDown,
    .switchToFdtUp = HUFpMcuSwitchToFdtUp,
    .getRegDac = TarselReadRegDac,
    .setRegDac = HuSetDac,
});

// Uses the 1024 variant of the interrupt map, unlike the G model. Both descriptors below share
// this parser.
static const Parser kTarselHParser = {FpParseImage, FpParseNavStub,
                                      TarselFSerModelParseIntSlot<TARSEL_INT_MAP_STANDARD_1024>};

const FingerPrint gTarselH = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselHProperty,    &kTarselHFpInterf,  &kTarselHParser,     &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; the direct-SPI operations and transport,
// with the register lists this model writes for each mode.
static constexpr TarselBlobEntry kTarselHSpiFdtDown[] = {{0x022, 0x2001}, {0x056, 0x2004}, {0x05C, 0x0100},
                                                         {0x080, 0x0001}, {0x082, 0x1580}, {0x0CA, 0x0005},
                                                         {0x12A, 0x0082}};
static constexpr TarselBlobEntry kTarselHSpiFdtUp[] = {{0x022, 0x2001}, {0x056, 0x2004}, {0x05C, 0x0100},
                                                       {0x080, 0x0003}, {0x082, 0x1380}, {0x0CA, 0x0006},
                                                       {0x12A, 0x0200}};
static constexpr TarselBlobEntry kTarselHSpiCapture[] = {{0x05C, 0x0100}, {0x12A, 0x0008}};
// Shares no register with the down, up and capture lists, so it can be sent before or after them
// without overwriting a mode's values.
static constexpr TarselBlobEntry kTarselHSpiNormal[] = {
    {0x012, 0x0403}, {0x020, 0x4010}, {0x024, 0x0014}, {0x026, 0x1200}, {0x032, 0x020C},
    {0x050, 0x0501}, {0x052, 0x0008}, {0x054, 0x0100}, {0x058, 0x0203}, {0x066, 0x0200},
    {0x070, 0x0000}, {0x07C, 0x5800}, {0x0BA, 0x8001}, {0x0D0, 0x0000}, {0x0D2, 0x0000},
    {0x0D4, 0x0000}, {0x0D6, 0x0000}, {0x0D8, 0x0000}, {0x228, 0x0000}};
// The position in this array is what ties a list to its mode, so the order must stay down, up,
// capture, normal.
static constexpr TarselSpiConfigList kTarselHSpiLists[4] = {
    TarselSpiList(kTarselHSpiFdtDown), TarselSpiList(kTarselHSpiFdtUp), TarselSpiList(kTarselHSpiCapture),
    TarselSpiList(kTarselHSpiNormal)};

// The lists, and with the "Normal" configuration the four DAC registers from defaultDac.
static BOOL _TarselHSpiDownloadChipConfig(FpContext* context, const ChipConfig* config, UINT32 size,
                                          ConfigType type)
{
    (void)config;
    (void)size;
    // The caller's configuration bytes are not used: the type alone selects what is written.
    if (!TarselFSerSpiDownloadList(context, kTarselHSpiLists, type)) return FALSE;
    if (type != CONFIG_TYPE_NORMAL) return TRUE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "set 4 Dac to reg");
    // A failed write fails the download, as a failed write of the register lists does.
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        // DAC 0 is written shifted left by four with 8 in the low bits, the others as they are:
        // 0x50 goes out as 0x508 for DAC 0 and as 0x50 for DAC 1. The result is cut to 16 bits, so
        // defaultDac[0] must stay below 0x1000.
        const UINT16 value =
            i == 0 ? static_cast<UINT16>((context->defaultDac[0] << 4) | 8) : context->defaultDac[i];
        BYTE bytes[2];
        platform::StoreLe16(bytes, value);
        if (!IoHubWriteReg(GetIoHub(context), TarselDacRegister(i), bytes, 2)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
    }
    return TRUE;
}

// OTP byte `index`: the register word at 0x106 holds the even byte low and the odd byte high.
static BOOL _TarselHSpiReadOtpByte(FpContext* context, UINT32 index, BYTE* out)
{
    // The byte index sits above bit 6, which leaves bit 0 free for the pulse that follows. Byte 43
    // gives 0x1580.
    const UINT16 address = static_cast<UINT16>(index << 7);
    // The order matters: clear the control word, set the address, raise bit 0, then drop it again
    // with the address still in place. For byte 43 that is 0, 0x1580, 0x1581, 0x1580. The data
    // word is read only after this sequence.
    for (UINT16 control : {UINT16{0}, address, static_cast<UINT16>(address | 1), address}) {
        BYTE bytes[2];
        platform::StoreLe16(bytes, control);
        TarselFSerSpiWriteReg(context, TARSEL_SPI_REG_OTP_CTRL, bytes, 2);
    }
    // Starts as zeros so that the byte stored below is defined even if the read fails without
    // filling it.
    BYTE word[2] = {};
    const BOOL result = TarselFSerSpiReadReg(context, TARSEL_SPI_REG_OTP_DATA, word, 2);
    *out = word[index & 1];
    return result;
}

// Passes the byte reader above as a callback, because this model fetches its OTP through its own
// control sequence; the G model uses the shared TarselFSerSpiGetOtp.
static BOOL _TarselHSpiGetOtp(FpContext* context, BYTE* buffer, UINT32 size)
{
    return TarselFSerSpiReadOtp(context, buffer, size, _TarselHSpiReadOtpByte);
}
// Uses the same OTP check as the MCU table, so defaultDac is filled the same way. No setRegDac is
// given here; the DACs reach the chip through _TarselHSpiDownloadChipConfig.
static constexpr FpInterf kTarselHSpiFpInterf = TarselFSerSpiInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselHModel>,
    .downloadChipConfig = _TarselHSpiDownloadChipConfig,
    .getOtp = _TarselHSpiGetOtp,
    .checkOtp = TarselHCheckOtp,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselHModel>,
    .getImageSampleSize = FpGetImageSampleSize,
    .convertImageSample = FpConvertImageSample,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselHNavWindow>,
});

// The operation table and the transport belong together: the SPI operations are paired with
// gTarselFSerSpiIo, the MCU ones with DefaultIo.io.
const FingerPrint gTarselHSpi = {
    FpCreatePlainContext, FpFreePlainContext,   FpSetEventCallbacks, FpGetIoHub,
    &kTarselHProperty,    &kTarselHSpiFpInterf, &kTarselHParser,     &gTarselFSerSpiIo,
};
