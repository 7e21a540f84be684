// The factory OTP checks of the HV series: one CRC-8 over every byte but the check byte, which is
// byte 25 of the FnHv's 32 bytes and byte 30 of the HuHv's 64.
#pragma once

#include "platform/types.h"

#define TARSEL_FNHV_OTP_CHECK_BYTE 25u
#define TARSEL_HUHV_OTP_CHECK_BYTE 30u

BOOL CheckSensorOtpHV(const BYTE* otp, UINT32 otpSize);
BOOL CheckSensorOtpHuHv(const BYTE* otp, UINT32 otpSize);
