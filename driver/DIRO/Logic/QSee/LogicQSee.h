// The QSEE logic: the logic of the QSEE chip, a sensor served by a secure-world application. It
// answers the requests that need no sensor through the common dispatch, takes no capture and
// never reports itself started. Its Logic descriptor is gQseeLogic (LogicList.h).
#pragma once

#include <cstddef>

#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

// The common context, then one timer that nothing starts.
struct QSeeLogicContext {
    LogicContext common;
    WDFTIMER timer;
};
static_assert(offsetof(QSeeLogicContext, common) == 0);

LogicContext* QSeeCreateContext(LogicCreateParam* param);
void QSeeFreeContext(LogicContext* context);
BOOL QSeeStart(LogicContext* context, UINT32* startReason);
BOOL QSeeStop(LogicContext* context, UINT32* sleepReason);
BOOL QSeeSubmitPendingRequest(LogicContext* context, SubmitImage* image);
void QSeeEvtIoCtl(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode);
