// The HuHv chip model: its descriptor and the operations that are its own.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"

extern const FingerPrint gTarselHuHv;

#define HUHV_DAC_PURPOSE_HIGH 0u    // the four high DACs
#define HUHV_DAC_PURPOSE_DEFAULT 1u // the set in use
#define HUHV_DAC_PURPOSE_LOW 2u     // the four low DACs
#define HUHV_DAC_STEP 26u           // how far HuHvSetDac raises or lowers the set in use

// FpInterf slot FpGetDacByPurpose: four DAC words by purpose; another purpose writes nothing.
BOOL HuHvGetDacByPurpose(FpContext* context, UINT32 purpose, UINT16* dacs);
// FpInterf slot FpGetRegDac (index 4 only): reloads the set in use from the low DACs; `dac` receives
// nothing.
BOOL HuHvGetDac(FpContext* context, UINT32 index, UINT16* dac);
// FpInterf slot FpSetRegDac (index 4 only): the set in use by the request's type (0 unchanged, 1
// low DACs + 26, 2 low DACs - 26, 3 the low DACs). No register is written: the set reaches the chip
// as the DAC words of the image command.
BOOL HuHvSetDac(FpContext* context, INT32 index, DacRequest* request);
