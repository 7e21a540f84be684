// The virtual chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/VirtualFp.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/IoStub.h"

static const Property kVirtualFpProperty = {5, 1, 3, "NXFP****", 0xFFFF, 108, 88, 0, 0, 0, 64, 0};

// Every operation slot not built yet holds its default.
const FingerPrint gVirtualFp = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kVirtualFpProperty,  &DefaultFpInterf,   &DefaultParser,      &DefaultIo.io,
};
