// The QSEE chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/QSee/FpQSee.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/IoStub.h"

static const Property kFpQSeeProperty = {15, 0, 4, "Unknown", 0x0, 0, 0, 0, 0, 0, 0, 0};

// Every operation slot not built yet holds its default.
const FingerPrint gFpQSee = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kFpQSeeProperty,     &DefaultFpInterf,   &DefaultParser,      &DefaultIo.io,
};
