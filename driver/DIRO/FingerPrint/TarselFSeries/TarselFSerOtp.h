// The factory OTP checks of the F family. The 32-byte check (F, Fn, G and L) accepts a blank OTP,
// an 8-bit sum or one of three CRC-8 layouts; an OTP of an old layout (blank, sum, or the CRC
// that leaves out bytes 26 to 28) has those three bytes cleared, since they mean nothing there.
// The 64-byte check of the H model tests three CRC-8 blocks.
#pragma once

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/types.h"

#define TARSEL_FSER_OTP_SIZE 32u
#define TARSEL_HU_OTP_SIZE 64u
#define TARSEL_FSER_OTP_CHECK_BYTE 30u
#define TARSEL_FSER_OTP_LAYOUT_BYTE 28u // 0xC0: the short CRC layout
#define TARSEL_FSER_OTP_SHORT_LAYOUT 0xC0u
#define TARSEL_FN_OTP_OFFSET_BYTE 17u // the Fn finger-detect offset, read as 0 by the check

BOOL TarselFSerCheckSensorOtp(BYTE* otp, UINT32 size);
BOOL TarselHUCheckSensorOTP(const BYTE* otp, UINT32 size);
// The three block checks of a 64-byte OTP ("mt", then "ft", then "cp").
BOOL TarselHU_OTPCRCCheck(const BYTE* otp);

// The FpCheckOtp operation of the 32-byte models. `offsetByte` (or a negative value for none) is
// the model's finger-detect offset byte, which its factory check value covers as 0: it reads as 0
// during the check and holds the caller's value again afterwards, whatever the outcome.
BOOL TarselFSerCheckModelOtp(FpContext* context, BYTE* otp, UINT32 size, INT32 offsetByte);
// The same for a model without such a byte (F, G and L).
BOOL TarselFSerCheckOtp(FpContext* context, BYTE* otp, UINT32 size);
