#include "driver/DIRO/Logic/LogicList.h"

#include "driver/Common/Log.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"
#include "driver/DIRO/Logic/TarselHvSeries/LogicTarselHvSeries.h"
#include "driver/DIRO/Mcu/McuImpl.h"

namespace {

// --- series operations built by later work ------------------------------------------------------
// Each logs "not implemented" and fails; a request reaching one is completed, never left open.

#define LOGIC_NOT_IMPLEMENTED(name) LOG_PRINT(LOG_LEVEL_ERROR, "%s not implemented", (name))

LogicContext* SeriesCreateContextNotBuilt(LogicCreateParam*)
{
    LOGIC_NOT_IMPLEMENTED("CreateContext");
    return nullptr;
}

BOOL SeriesStartNotBuilt(LogicContext*, UINT32*)
{
    LOGIC_NOT_IMPLEMENTED("Start");
    return FALSE;
}

BOOL SeriesStopNotBuilt(LogicContext*, UINT32*)
{
    LOGIC_NOT_IMPLEMENTED("Stop");
    return FALSE;
}

BOOL SeriesSubmitPendingRequestNotBuilt(LogicContext*, SubmitImage*)
{
    LOGIC_NOT_IMPLEMENTED("SubmitPendingRequest");
    return FALSE;
}

void EvtFdtNotBuilt(LogicContext*, FdtEvent*)
{
    LOGIC_NOT_IMPLEMENTED("EvtFdt");
}

void EvtAlgorithmNotBuilt(LogicContext*, McuAlgResult*)
{
    LOGIC_NOT_IMPLEMENTED("EvtAlgorithm");
}

// The companion-MCU and QSEE logics take the capture and the chip command themselves and hand
// every other code to the common dispatch. Their own handling is later work: those two codes are
// answered as not implemented.
void SeriesEvtIoCtlNotBuilt(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode)
{
    if (context == nullptr || request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    if (ioControlCode == kIoctlCaptureData || ioControlCode == kIoctlInvokeFpCmd) {
        LOGIC_NOT_IMPLEMENTED("EvtIoCtl");
        WdfRequestComplete(request, STATUS_NOT_IMPLEMENTED);
        return;
    }
    LogicEvtIoCtl(context, request, ioControlCode);
}

void FreeContextNotBuilt(LogicContext* context)
{
    // A series context begins with the common one; its own fields are later work.
    LogicFreeContext(context);
}

// The QSEE table has no idle entry of its own; the slot accepts the idle as done.
BOOL QseeEnterIdleS0(LogicContext*, UINT32*)
{
    return TRUE;
}

BOOL QuenbyEnterIdleS0(LogicContext*, UINT32*)
{
    return TRUE;
}

void QseeEvtScreenOnOff(LogicContext*, UINT32) {}

const LogicInterf kFSeriesInterf = {
    FSeriesStart,  FSeriesStop,    LogicIsStarted,      LogicWaitForStartEvent, FSeriesSubmitPendingRequest,
    LogicEvtIoCtl, LogicEvtIoStop, LogicEvtScreenOnOff, LogicQueryData,         FSeriesEnterIdleS0,
};
const LogicInterf kHvSeriesInterf = {
    HvSeriesStart, HvSeriesStop,   LogicIsStarted,      LogicWaitForStartEvent, HvSeriesSubmitPendingRequest,
    LogicEvtIoCtl, LogicEvtIoStop, LogicEvtScreenOnOff, LogicQueryData,         HvSeriesEnterIdleS0,
};
const LogicInterf kQuenbyInterf = {
    SeriesStartNotBuilt,
    SeriesStopNotBuilt,
    LogicIsStarted,
    LogicWaitForStartEvent,
    SeriesSubmitPendingRequestNotBuilt,
    SeriesEvtIoCtlNotBuilt,
    LogicEvtIoStop,
    LogicEvtScreenOnOff,
    LogicQueryDataStub,
    QuenbyEnterIdleS0,
};
const LogicInterf kQseeInterf = {
    SeriesStartNotBuilt,
    SeriesStopNotBuilt,
    LogicIsStarted,
    LogicWaitForStartEvent,
    SeriesSubmitPendingRequestNotBuilt,
    SeriesEvtIoCtlNotBuilt,
    LogicEvtIoStop,
    QseeEvtScreenOnOff,
    LogicQueryDataStub,
    QseeEnterIdleS0,
};

// The F series has its own finger-detect and image events; the other slots are the common ones.
const McuEvents kFSeriesEvents = {FSeriesEvtFdt,        LogicEvtNotice,   FSeriesEvtImage, LogicEvtTlsConn,
                                  LogicEvtMcuPowerLost, LogicEvtIoFailed, nullptr};
const McuEvents kHvSeriesEvents = {HvSeriesEvtFdt,       LogicEvtNotice,   LogicEvtImage, LogicEvtTlsConn,
                                   LogicEvtMcuPowerLost, LogicEvtIoFailed, nullptr};
const McuEvents kQuenbyEvents = {EvtFdtNotBuilt,       LogicEvtNotice,   LogicEvtImage,       LogicEvtTlsConn,
                                 LogicEvtMcuPowerLost, LogicEvtIoFailed, EvtAlgorithmNotBuilt};

} // namespace

const Logic gFSeriesLogic = {FSeriesCreateContext, FSeriesFreeContext, &kFSeriesInterf, &kFSeriesEvents};
const Logic gHvSeriesLogic = {HvSeriesCreateContext, HvSeriesFreeContext, &kHvSeriesInterf, &kHvSeriesEvents};
const Logic gQuenbyLogic = {SeriesCreateContextNotBuilt, FreeContextNotBuilt, &kQuenbyInterf, &kQuenbyEvents};
const Logic gQseeLogic = {SeriesCreateContextNotBuilt, FreeContextNotBuilt, &kQseeInterf, &DefaultIo.events};

const Logic* GetLogic(UINT32 series)
{
    switch (series) {
    case LOGIC_TYPE_F_SERIES:
        return &gFSeriesLogic;
    case LOGIC_TYPE_HV_SERIES:
        return &gHvSeriesLogic;
    case LOGIC_TYPE_QUENBY:
        return &gQuenbyLogic;
    case LOGIC_TYPE_QSEE:
        return &gQseeLogic;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown sensor series: %d", series);
        return nullptr;
    }
}
