// The QSEE chip model: descriptor and constant tables.
#include "driver/DIRO/FingerPrint/QSee/FpQSee.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/IoStub.h"

static FpContext* FpQSeeCreateContext(FpCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    FpContext* context = _FpCreateContext(sizeof(FpContext), param);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

static void FpQSeeFreeContext(FpContext* context)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    FpFreeContext(context);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

static const Property kFpQSeeProperty = {15, 0, 4, "Unknown", 0x0, 0, 0, 0, 0, 0, 0, 0};

// Every operation slot not built yet holds its default.
const FingerPrint gFpQSee = {
    FpQSeeCreateContext, FpQSeeFreeContext, FpSetEventCallbacks, FpGetIoHub,
    &kFpQSeeProperty,    &DefaultFpInterf,  &DefaultParser,      &DefaultIo.io,
};
