// The HS chip model: its descriptor, and the operations it shares with the J model: the image and
// finger-detect commands that carry the DACs in use (currentDac), and the DAC register writer.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "platform/types.h"

extern const FingerPrint gBrenloeHS;

#define BRENLOE_HS_DAC_STEP 26u

// FpGetImage: the image command 0x20 with currentDac after its 2-byte head.
BOOL BrenloeHSGetImage(FpContext* context, HvImageRequest* reserved, BYTE* buffer, UINT32 size);
// FpSwitchToFdtDown, FpSwitchToFdtUp and FpGetFdtManualBase with currentDac in the command.
BOOL BrenloeHSSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size);
BOOL BrenloeHSSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size);
BOOL BrenloeHSGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw, UINT32 rawCapacity,
                               BYTE* converted, UINT32 convertedCapacity);
// FpSetRegDac: new DACs by the request's type (0 the request's, 1 currentDac + 26, 2 currentDac -
// 26, 3 back to the OTP's defaultDac), written after idle to DAC `index` (0 to 3: register 0x220
// as (DAC 0 << 4) | 8, 0x236, 0x238, 0x23A) or all four (4). currentDac follows every register
// written, so that the commands that carry it send the DACs the chip now has.
BOOL BrenloeHSSetRegDac(FpContext* context, INT32 index, DacRequest* request);
