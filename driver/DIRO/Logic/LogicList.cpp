/*
 * Binds each sensor series to constant tables of function pointers and hands out the matching set.
 * GetLogic turns a series number into a Logic, which joins context creation and release with an
 * operation table and an MCU event table. Series functions sit beside shared handlers in these
 * tables, so changing a shared handler affects several series at once.
 */
#include "driver/DIRO/Logic/LogicList.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/QSee/LogicQSee.h"
#include "driver/DIRO/Logic/QuenbySeries/LogicQuenbySeries.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/Logic/TarselFSeries/LogicTarselFSeries.h"
#include "driver/DIRO/Logic/TarselHvSeries/LogicTarselHvSeries.h"
#include "driver/DIRO/Mcu/McuImpl.h"

namespace {

// The QSEE table has no idle entry of its own; the slot accepts the idle as done.
BOOL QseeEnterIdleS0(LogicContext*, UINT32*)
{
    return TRUE;
}

// Reports success without touching the context or the UINT32 argument, so whatever the caller
// stored there stays as it was.
BOOL QuenbyEnterIdleS0(LogicContext*, UINT32*)
{
    return TRUE;
}

// Does nothing with the display state, but gives the slot a callable target.
void QseeEvtScreenOnOff(LogicContext*, UINT32) {}

// Entries are matched to members by position: two swapped entries of the same type would still
// compile and misroute calls.
const LogicInterf kFSeriesInterf = {
    FSeriesStart,  FSeriesStop,    LogicIsStarted,      LogicWaitForStartEvent, FSeriesSubmitPendingRequest,
    LogicEvtIoCtl, LogicEvtIoStop, LogicEvtScreenOnOff, LogicQueryData,         FSeriesEnterIdleS0,
};
const LogicInterf kHvSeriesInterf = {
    HvSeriesStart, HvSeriesStop,   LogicIsStarted,      LogicWaitForStartEvent, HvSeriesSubmitPendingRequest,
    LogicEvtIoCtl, LogicEvtIoStop, LogicEvtScreenOnOff, LogicQueryData,         HvSeriesEnterIdleS0,
};
// Unlike the F and HV tables, this one has its own IoCtl handler and a stub for data queries.
const LogicInterf kQuenbyInterf = {
    QuenbyStart,    QuenbyStop,     LogicIsStarted,      LogicWaitForStartEvent, QuenbySubmitPendingRequest,
    QuenbyEvtIoCtl, LogicEvtIoStop, LogicEvtScreenOnOff, LogicQueryDataStub,     QuenbyEnterIdleS0,
};
const LogicInterf kQseeInterf = {
    QSeeStart,    QSeeStop,       LogicIsStarted,     LogicWaitForStartEvent, QSeeSubmitPendingRequest,
    QSeeEvtIoCtl, LogicEvtIoStop, QseeEvtScreenOnOff, LogicQueryDataStub,     QseeEnterIdleS0,
};

// The F series has its own finger-detect and image events; the other slots are the common ones.
const McuEvents kFSeriesEvents = {FSeriesEvtFdt,        LogicEvtNotice,   FSeriesEvtImage, LogicEvtTlsConn,
                                  LogicEvtMcuPowerLost, LogicEvtIoFailed, nullptr};
const McuEvents kHvSeriesEvents = {HvSeriesEvtFdt,       LogicEvtNotice,   LogicEvtImage, LogicEvtTlsConn,
                                   LogicEvtMcuPowerLost, LogicEvtIoFailed, nullptr};
// The last slot is filled here but null for the F and HV series, so it needs a null check before a
// call.
const McuEvents kQuenbyEvents = {QuenbyEvtFdt,         LogicEvtNotice,   LogicEvtImage,     LogicEvtTlsConn,
                                 LogicEvtMcuPowerLost, LogicEvtIoFailed, QuenbyEvtAlgorithm};

} // namespace

const Logic gFSeriesLogic = {FSeriesCreateContext, FSeriesFreeContext, &kFSeriesInterf, &kFSeriesEvents};
const Logic gHvSeriesLogic = {HvSeriesCreateContext, HvSeriesFreeContext, &kHvSeriesInterf, &kHvSeriesEvents};
const Logic gQuenbyLogic = {QuenbyCreateContext, QuenbyFreeContext, &kQuenbyInterf, &kQuenbyEvents};
// Uses the event table inside DefaultIo instead of one defined here.
const Logic gQseeLogic = {QSeeCreateContext, QSeeFreeContext, &kQseeInterf, &DefaultIo.events};

// The result points to a static constant object, so callers must not free it. An unknown series
// gives null, which they must check.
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
