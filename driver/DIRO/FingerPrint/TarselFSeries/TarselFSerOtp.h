// The factory OTP checks of the F family. The 32-byte check (F, Fn, G and L) accepts a blank OTP,
// an 8-bit sum or one of three CRC-8 layouts; an OTP of an old layout (blank, sum, or the CRC
// that leaves out bytes 26 to 28) has those three bytes cleared, since they mean nothing there.
// The 64-byte check of the H model tests three CRC-8 blocks.
#pragma once

#include <initializer_list>
#include <utility>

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

// The arguments every model's FpCheckOtp refuses first: no context or OTP (" -->failed"), a size
// of 0 ("invalid param").
BOOL TarselFSerCheckOtpArgs(FpContext* context, const BYTE* otp, UINT32 size);
// The FpCheckOtp operation of the 32-byte models. `offsetByte` (or a negative value for none) is
// the model's finger-detect offset byte, which its factory check value covers as 0: it reads as 0
// during the check and holds the caller's value again afterwards, whatever the outcome.
BOOL TarselFSerCheckModelOtp(FpContext* context, BYTE* otp, UINT32 size, INT32 offsetByte);
// The same for a model without such a byte (F, G and L).
BOOL TarselFSerCheckOtp(FpContext* context, BYTE* otp, UINT32 size);

// Byte ranges (first, last) of an OTP.
using OtpRanges = std::initializer_list<std::pair<UINT8, UINT8>>;
// The CRC-8 of the listed ranges, packed in the order listed; they must lie inside the OTP and
// hold at most 64 bytes.
UINT8 TarselOtpCrc8(const BYTE* otp, OtpRanges ranges);

// A byte kept twice with a check byte (its 8-bit complement), as the OTP keeps the tcode code and
// the DACs: `first` when it is nonzero and checked, else `second` when it is nonzero and checked,
// else `first` when it is nonzero and both copies agree. FALSE when no rule holds.
BOOL TarselOtpPickCopy(BYTE first, BYTE second, BYTE check, BYTE* value);

// The two copies of the four DACs in a 64-byte OTP.
#define TARSEL_OTP_DAC_MT 46u // bytes 46..49, CRC-8 in byte 22
#define TARSEL_OTP_DAC_FT 50u // bytes 50..53, CRC-8 in byte 62
// A vote over the two copies: the number of DACs on which they agree. With 3, `dacs` holds the
// agreed DACs and, for the one that differs, the integer mean of the other three; with 4, the
// DACs; with fewer, the first copy (no DAC set can be trusted).
UINT32 TarselOtpVoteDacs(const BYTE* otp, BYTE dacs[4]);
