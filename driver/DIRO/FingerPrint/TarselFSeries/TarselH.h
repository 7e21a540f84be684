// The H chip model: its descriptor (and that of its direct-SPI twin), and the operations of its
// own that its table and the tests reach: the 64-byte OTP with its two DAC copies, the DACs that
// travel in its finger-detect and image commands, and the DAC change those commands carry.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "platform/types.h"

extern const FingerPrint gTarselH;
extern const FingerPrint gTarselHSpi;

// FpCheckOtp: the three block checks of the 64-byte OTP, then the DACs from it into defaultDac
// and currentDac (a DAC set that no rule recovers is only logged).
BOOL TarselHCheckOtp(FpContext* context, BYTE* otp, UINT32 size);
// The tcode code of bytes 42 and 45 (kept twice) checked by byte 43: tcode ((t >> 4) + 1) x 16 and
// the diff of TarselFSerTcodeOfCode kept to its low 8 bits. The OTP must hold those bytes.
BOOL _TarselHUSerGetTcodeAndDiffFromOtp(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff);

// The DACs of a 64-byte OTP into both DAC sets: bytes 50..53 when the "ft" copy is good, 46..49
// when the "mt" copy is, else the vote of tarsel_hu_series_dac_check.
BOOL tarsel_hu_series_update_dac_register_from_otp(BYTE* otp, FpContext* context);
// Which copy is good: 1 "ft" (50..53), 2 "mt" (46..49), 3 the copies agree (after repairing the one
// DAC in which they differ, in both copies of the caller's buffer), 0 none.
UINT32 tarsel_hu_series_dac_check(BYTE* otp);
BOOL tarsel_hu_check_ft_info(const BYTE* otp);
BOOL tarsel_hu_check_mt_info(const BYTE* otp);
BOOL tarsel_hu_ft_dac_crc_check(const BYTE* otp);
BOOL tarsel_hu_mt_dac_crc_check(const BYTE* otp);

// The finger-detect commands with the DAC header (defaultDac): down (0x32), up (0x34) and the
// manual base (0x36).
BOOL HUFpMcuSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size);
BOOL HUFpMcuSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size);
BOOL HUTarselFSerMcuGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw,
                                     UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity);

// FpSetRegDac: moves defaultDac (the DACs the commands carry) away from currentDac (the OTP's) and
// back; the chip takes them with its next command. Every index is taken as all four DACs. The step
// is 4608 / tcode unless the request gives one; without a tcode (before FpGetChipConfig) and
// without a step in the request the call is refused.
BOOL HuSetDac(FpContext* context, INT32 index, DacRequest* request);
