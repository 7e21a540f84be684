// The H chip model: its descriptor (and that of its direct-SPI twin).
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"

extern const FingerPrint gTarselH;
extern const FingerPrint gTarselHSpi;
