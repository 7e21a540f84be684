/*
 * Wraps the common logic context in a larger one with a framework timer, and otherwise turns the
 * sensor away: start and stop succeed without doing anything, submissions fail, and capture and
 * chip commands are completed as unsupported. Other control codes pass on to LogicEvtIoCtl. The
 * timer is created after the common context and must be deleted before it.
 */
#include "driver/DIRO/Logic/QSee/LogicQSee.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DIRO/Logic/ReqImpl.h"

namespace {

// The object context of the series' timer.
struct TIMER_CONTEXT {
    QSeeLogicContext* context;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TIMER_CONTEXT, GetQSeeTimerContext)

QSeeLogicContext* QSee(LogicContext* context)
{
    // Valid only because common is the first member, and only for a context created with
    // sizeof(QSeeLogicContext).
    return reinterpret_cast<QSeeLogicContext*>(context);
}

// WdfTimerCreate needs a callback even for a timer that is not started.
void EvtQSeeTimer(WDFTIMER) {}

} // namespace

LogicContext* QSeeCreateContext(LogicCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (param == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    LogicContext* common = _LogicCreateContext(sizeof(QSeeLogicContext), param);
    if (common == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, EvtQSeeTimer);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TIMER_CONTEXT);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    // A framework timer must have a parent; with the device as parent it is deleted with the
    // device at the latest.
    attributes.ParentObject = param->device;
    WDFTIMER timer = nullptr;
    const NTSTATUS status = WdfTimerCreate(&config, &attributes, &timer);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfTimerCreate", status);
        QSeeFreeContext(common);
        return nullptr;
    }
    TIMER_CONTEXT* timerContext = GetQSeeTimerContext(timer);
    std::memset(timerContext, 0, sizeof(*timerContext));
    timerContext->context = QSee(common);
    QSee(common)->timer = timer;
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return common;
}

void QSeeFreeContext(LogicContext* common)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (common == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    QSeeLogicContext* context = QSee(common);
    if (context->timer != nullptr) {
        // Deleted with the context, so that the device keeps no timer pointing at freed memory.
        WdfTimerStop(context->timer, TRUE);
        // Deletion can be deferred while references remain, so the link to the context is cut
        // before the memory goes.
        GetQSeeTimerContext(context->timer)->context = nullptr;
        WdfObjectDelete(context->timer);
        context->timer = nullptr;
    }
    LogicFreeContext(common);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

// No secure-world application serves this build: the logic starts without ever being started.
BOOL QSeeStart(LogicContext*, UINT32*)
{
    return TRUE;
}

BOOL QSeeStop(LogicContext*, UINT32*)
{
    return TRUE;
}

// Returns FALSE for valid arguments too, since QSeeEvtIoCtl lets no capture become pending.
BOOL QSeeSubmitPendingRequest(LogicContext* context, SubmitImage* image)
{
    if (context == nullptr || image == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
    return FALSE;
}

void QSeeEvtIoCtl(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode)
{
    if (context == nullptr || request == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // Nothing here can capture or reach the chip; both requests are answered as unsupported
    // rather than left open.
    if (ioControlCode == kIoctlCaptureData || ioControlCode == kIoctlInvokeFpCmd) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported ioctrlcode: 0x%x", ioControlCode);
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        return;
    }
    // LogicEvtIoCtl would take a capture as a real one, so the test above has to come first.
    LogicEvtIoCtl(context, request, ioControlCode);
}
