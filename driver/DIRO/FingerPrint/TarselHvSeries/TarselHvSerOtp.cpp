// HV-series OTP checks.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerOtp.h"

#include <algorithm>

#include "driver/Common/Crc.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"

// The size test and the CRC-8 of every byte but `checkByte`, compared with that byte.
static bool _CheckSensorOtpCrc(const BYTE* otp, UINT32 otpSize, UINT32 expectedSize, UINT32 checkByte)
{
    if (otp == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return false;
    }
    // The size must match exactly: it keeps the check byte inside the OTP and the copies below
    // inside the 64-byte buffer.
    if (otpSize != expectedSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, otp size: %d", otpSize);
        return false;
    }
    BYTE covered[TARSEL_HUHV_OTP_SIZE] = {};
    std::copy(otp, otp + checkByte, covered);
    // Closes the gap left by the check byte. For FnHv bytes 0 to 24 stay in place and 26 to 31
    // move to 25 to 30, giving 31 covered bytes.
    std::copy(otp + checkByte + 1, otp + otpSize, covered + checkByte);
    // The narrowing cast loses nothing, as the length is 31 or 63.
    if (Crc8(covered, static_cast<UINT8>(otpSize - 1)) != otp[checkByte]) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check otp failed");
        return false;
    }
    return true;
}

BOOL CheckSensorOtpHV(const BYTE* otp, UINT32 otpSize)
{
    if (!_CheckSensorOtpCrc(otp, otpSize, TARSEL_FNHV_OTP_SIZE, TARSEL_FNHV_OTP_CHECK_BYTE)) return FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "check otp suc");
    return TRUE;
}

BOOL CheckSensorOtpHuHv(const BYTE* otp, UINT32 otpSize)
{
    return _CheckSensorOtpCrc(otp, otpSize, TARSEL_HUHV_OTP_SIZE, TARSEL_HUHV_OTP_CHECK_BYTE) ? TRUE : FALSE;
}
