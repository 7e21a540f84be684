// The companion-MCU logic: the logic of the virtual chip, whose MCU keeps the templates and
// matches itself. A capture request becomes an identify or enrol command to the MCU; the MCU's
// algorithm result completes it with an answer that carries the 4-byte result instead of images.
// Its Logic descriptor is gQuenbyLogic (LogicList.h); its context is the common one.
#pragma once

#include "driver/Contract/LogicTable.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct FdtEvent;
struct McuAlgResult;

LogicContext* QuenbyCreateContext(LogicCreateParam* param);
void QuenbyFreeContext(LogicContext* context);
BOOL QuenbyStart(LogicContext* context, UINT32* startReason);
BOOL QuenbyStop(LogicContext* context, UINT32* sleepReason);
BOOL QuenbySubmitPendingRequest(LogicContext* context, SubmitImage* image);
void QuenbyEvtIoCtl(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode);
void QuenbyEvtFdt(LogicContext* context, FdtEvent* event);
void QuenbyEvtAlgorithm(LogicContext* context, McuAlgResult* result);
// Sends the chip command `commandId` (the virtual chip's command set) with an empty body.
void LogicForwardCommand(LogicContext* context, UINT32 commandId);
