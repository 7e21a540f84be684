// F-series OTP checks.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"

#include <initializer_list>
#include <utility>

#include "driver/Common/Crc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"

// Decides whether the factory bytes of a sensor are usable, by blank, sum and CRC-8 rules over
// chosen byte ranges, and recovers values the OTP keeps twice. The CRC rules share one helper that
// packs their ranges into a 64-byte stack buffer, so longer lists would overrun it. For 32-byte
// OTPs the model check hides the offset byte, then the sensor check tries the old layouts before
// the newer ones and may clear bytes in the caller's buffer. The 64-byte check only reads its
// input.
UINT8 TarselOtpCrc8(const BYTE* otp, OtpRanges ranges)
{
    BYTE packed[TARSEL_HU_OTP_SIZE];
    UINT8 count = 0;
    for (const auto& [first, last] : ranges)
        for (UINT32 i = first; i <= last; ++i)
            packed[count++] = otp[i];
    return Crc8(packed, count);
}

// Only bytes 8 to 17 and the check byte have to be zero; data elsewhere does not stop an OTP from
// counting as blank.
static BOOL _TarselFSerOtpIsBlank(const BYTE* otp)
{
    for (UINT32 i = 8; i <= 17; ++i)
        if (otp[i] != 0) return FALSE;
    return otp[TARSEL_FSER_OTP_CHECK_BYTE] == 0;
}

static BOOL _TarselFSerOtpSumCheck(const BYTE* otp)
{
    // Bytes 20 to 28 are not covered. A total of 0x0234 passes when byte 30 holds 0x34.
    UINT32 sum = 0;
    for (UINT32 i = 0; i < 20; ++i)
        sum += otp[i];
    return ((sum + otp[29] + otp[31]) & 0xFF) == otp[TARSEL_FSER_OTP_CHECK_BYTE];
}

static BOOL _TarselFSerOtpCrcOld(const BYTE* otp)
{
    return TarselOtpCrc8(otp, {{0, 19}, {29, 29}, {31, 31}}) == otp[TARSEL_FSER_OTP_CHECK_BYTE];
}

static BOOL _TarselFSerOtpCrcLong(const BYTE* otp)
{
    return TarselOtpCrc8(otp, {{0, 19}, {26, 29}, {31, 31}}) == otp[TARSEL_FSER_OTP_CHECK_BYTE];
}

static BOOL _TarselFSerOtpCrcShort(const BYTE* otp)
{
    return TarselOtpCrc8(otp, {{0, 19}, {28, 29}, {31, 31}}) == otp[TARSEL_FSER_OTP_CHECK_BYTE];
}

// The first rule that holds wins. `oldFormat` tells whether it was one of the old layouts.
static BOOL _TarselFSerOtpCheck(const BYTE* otp, bool* oldFormat)
{
    *oldFormat = false;
    // The old rules run before byte 28 is taken as a layout byte, because under them that byte has
    // no meaning.
    if (_TarselFSerOtpIsBlank(otp) || _TarselFSerOtpSumCheck(otp) || _TarselFSerOtpCrcOld(otp)) {
        *oldFormat = true;
        return TRUE;
    }
    if (otp[TARSEL_FSER_OTP_LAYOUT_BYTE] == TARSEL_FSER_OTP_SHORT_LAYOUT) return _TarselFSerOtpCrcShort(otp);
    return _TarselFSerOtpCrcLong(otp);
}

BOOL TarselFSerCheckSensorOtp(BYTE* otp, UINT32 size)
{
    if (otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (size != TARSEL_FSER_OTP_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, otp size: %d", size);
        return FALSE;
    }
    bool oldFormat = false;
    if (!_TarselFSerOtpCheck(otp, &oldFormat)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check otp failed");
        return FALSE;
    }
    // None of the old rules covers bytes 26 to 28, so an OTP cleared here still passes if it is
    // checked again.
    if (oldFormat) otp[28] = otp[27] = otp[26] = 0;
    LOG_PRINT(LOG_LEVEL_DEBUG, "check otp OK");
    return TRUE;
}

BOOL TarselFSerCheckOtpArgs(FpContext* context, const BYTE* otp, UINT32 size)
{
    if (!CheckPointers(2, context, otp)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (size == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return TRUE;
}

BOOL TarselFSerCheckModelOtp(FpContext* context, BYTE* otp, UINT32 size, INT32 offsetByte)
{
    if (!TarselFSerCheckOtpArgs(context, otp, size)) return FALSE;
    // An offset byte outside the buffer hides nothing; the size test in TarselFSerCheckSensorOtp
    // then decides. For Fn the byte is 17, which lies in the 0 to 19 range of the sum and CRC
    // rules, so a nonzero offset left in place would change their results.
    const bool hidesOffset = offsetByte >= 0 && static_cast<UINT32>(offsetByte) < size;
    const BYTE offset = hidesOffset ? otp[offsetByte] : 0;
    if (hidesOffset) otp[offsetByte] = 0;
    const BOOL ok = TarselFSerCheckSensorOtp(otp, size);
    if (hidesOffset) otp[offsetByte] = offset;
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return ok;
}

BOOL TarselHU_OTPCRCCheck(const BYTE* otp)
{
    if (otp == nullptr) return FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "entry");
    // The three blocks together cover bytes 0 to 59 and 62 once each; bytes 60, 61 and 63 hold
    // their CRCs. The logged index counts packed bytes, so index 6 is OTP byte 29.
    const OtpRanges mt = {{22, 27}, {29, 35}, {40, 49}};
    UINT32 index = 0;
    for (const auto& [first, last] : mt)
        for (UINT32 i = first; i <= last; ++i)
            LOG_PRINT(LOG_LEVEL_DEBUG, "temp_data[%d]=0x%x", index++, otp[i]);
    const UINT8 mtCrc = TarselOtpCrc8(otp, mt);
    LOG_PRINT(LOG_LEVEL_DEBUG, "mt check CRC=%d", mtCrc);
    if (mtCrc != otp[63]) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "mt crc check is failed!");
        return FALSE;
    }
    if (TarselOtpCrc8(otp, {{11, 21}, {28, 28}, {50, 59}, {62, 62}}) != otp[61]) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "ft crc check is failed!");
        return FALSE;
    }
    if (TarselOtpCrc8(otp, {{0, 10}, {36, 39}}) != otp[60]) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "cp crc check is failed!");
        return FALSE;
    }
    return TRUE;
}

BOOL TarselHUCheckSensorOTP(const BYTE* otp, UINT32 size)
{
    if (size != TARSEL_HU_OTP_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, otp size: %d", size);
        return FALSE;
    }
    if (!TarselHU_OTPCRCCheck(otp)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Check otp failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Check otp OK");
    return TRUE;
}

BOOL TarselFSerCheckOtp(FpContext* context, BYTE* otp, UINT32 size)
{
    return TarselFSerCheckModelOtp(context, otp, size, -1);
}

BOOL TarselOtpPickCopy(BYTE first, BYTE second, BYTE check, BYTE* value)
{
    // The cast is needed because ~ works on a promoted int: for 0x5A it brings the result back to
    // 0xA5, which can equal a check byte. Zero is refused even with a matching check of 0xFF.
    const auto checked = [check](BYTE v) { return v != 0 && static_cast<BYTE>(~v) == check; };
    if (checked(first)) {
        *value = first;
    } else if (checked(second)) {
        *value = second;
    } else if (first != 0 && first == second) {
        *value = first;
    } else {
        return FALSE;
    }
    return TRUE;
}

UINT32 TarselOtpVoteDacs(const BYTE* otp, BYTE dacs[4])
{
    UINT32 agreeing = 0;
    INT32 odd = -1;
    UINT32 sum = 0;
    for (UINT32 i = 0; i < 4; ++i) {
        dacs[i] = otp[TARSEL_OTP_DAC_FT + i];
        if (otp[TARSEL_OTP_DAC_FT + i] == otp[TARSEL_OTP_DAC_MT + i]) {
            ++agreeing;
            sum += otp[TARSEL_OTP_DAC_MT + i];
        } else {
            odd = static_cast<INT32>(i);
        }
    }
    // Exactly one pair differs here, so `odd` is set and `sum` holds the three agreed values.
    // Agreed DACs of 100, 101 and 103 give 304 / 3 = 101.
    if (agreeing == 3) dacs[odd] = static_cast<BYTE>(sum / 3);
    return agreeing;
}
