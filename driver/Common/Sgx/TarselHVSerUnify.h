// The in-process twins of the HV-series enclave operations: the DAC adjustment's set-up and step,
// and the image-base test. Callers pick a twin or its enclave call with SGX_SELECT_TWIN. They work
// on copies of the caller's images and on the process-wide adjustment state, one call at a time.
#pragma once

#include "platform/types.h"

// The result for a chip that has no DAC adjustment.
inline constexpr INT32 kHvDacSensorNotSupported = -0xFFFFFE;
// The default high DAC the HV capture passes to every adjustment step.
inline constexpr UINT16 kHvDefaultDacH = 151;

// Sets the adjustment up for the chip kept by InitTEEParam (type index 9: chip type 24, 14: 29)
// with its OTP high DAC and tcode, positive drive. 0 (also when the set-up refuses the values,
// which leaves the adjustment unset); kHvDacSensorNotSupported ("sensor not support!") for another
// chip, the state untouched.
INT32 HVDacDynamicAdjustInitUnify(UINT16 dacOtp, UINT16 tcodeOtp);
// One adjustment step on copies of the image and the base (size bytes each, rows x columns 16-bit
// pixels); *dac receives the new DAC. The caller's *dac is not read: the step continues from the
// state's current DAC. 0; kTeeNoMemory; invalid parameter for a missing buffer, images larger than
// size, or an adjustment that was never set up (*dac is then left as it is).
INT32 HVDacDynamicAdjustUnify(const void* image, const void* baseImage, UINT32 size, UINT16 rows,
                              UINT16 columns, UINT16* dac, UINT64 reserved, UINT16 defaultDac);
// is_img_base_valid on copies of the image byte count kept by InitTEEParam: 1 valid, 0 not (also
// for a window that does not fit those bytes); kTeeNoMemory.
INT32 HvIsImageBaseVaild(UINT8 rows, UINT8 columns, const void* image, const void* base, UINT32 size,
                         UINT16 threshold);
