// The virtual chip model: its descriptor.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"

extern const FingerPrint gVirtualFp;
