// The FnHv chip model: its descriptor and the operations that are its own.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"

extern const FingerPrint gTarselFnHv;

// FpInterf slot FpGetDacByPurpose: the first low DAC, whatever the purpose.
BOOL TarselHVGetDacByPurpose(FpContext* context, UINT32 purpose, UINT16* dac);
