#include "driver/DIRO/Queue.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/DefIoctlHandler.h"
#include "driver/DIRO/Device.h"
#include "platform/sync.h"

namespace {

// A request that the dispatch callback owns while it waits for the logic. A stop of the queue
// meanwhile does not complete it: it marks it stopped and ends the wait, and the dispatch
// callback completes it, so that every request is completed exactly once.
struct HeldRequest {
    WDFREQUEST request;
    HANDLE wakeEvent; // manual reset; set by a stop
    bool stopped;
};

std::mutex gHeldLock;
std::vector<HeldRequest*> gHeldRequests;

void HoldRequest(HeldRequest* held)
{
    std::lock_guard<std::mutex> guard(gHeldLock);
    gHeldRequests.push_back(held);
}

// Gives the request back to its dispatch callback; true when a stop came meanwhile.
bool ReleaseRequest(HeldRequest* held)
{
    std::lock_guard<std::mutex> guard(gHeldLock);
    gHeldRequests.erase(std::remove(gHeldRequests.begin(), gHeldRequests.end(), held), gHeldRequests.end());
    return held->stopped;
}

// Marks a held request stopped; false when the dispatch callback does not hold it.
bool StopHeldRequest(WDFREQUEST request, ULONG actionFlags)
{
    std::lock_guard<std::mutex> guard(gHeldLock);
    for (HeldRequest* held : gHeldRequests) {
        if (held->request != request) continue;
        held->stopped = true;
        // A power-down expects an answer now; the completion follows on the dispatch thread.
        if ((actionFlags & WdfRequestStopActionSuspend) != 0) WdfRequestStopAcknowledge(request, FALSE);
        if (held->wakeEvent != nullptr) SetEvent(held->wakeEvent);
        return true;
    }
    return false;
}

// The codes answered without a sensor wait only briefly for the logic.
bool IsShortWaitCode(ULONG code)
{
    switch (code) {
    case kIoctlGetAttributes:
    case kIoctlGetSensorAttribute:
    case kIoctlConnectSecure:
    case kIoctlGetSensorStatus:
    case kIoctlDHServerSteps:
        return true;
    default:
        return false;
    }
}

} // namespace

NTSTATUS DIROQueueInitialize(WDFDEVICE device)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = gEnviroment.powerManaged ? WdfTrue : WdfFalse;
    config.EvtIoDeviceControl = DIROEvtIoDeviceControl;
    config.EvtIoStop = DIROEvtIoStop;
    WDFQUEUE queue = nullptr;
    const NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfIoQueueCreate", status);
    return status;
}

void DIROEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                            size_t inputBufferLength, ULONG ioControlCode)
{
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    DEVICE_CONTEXT* context = device != nullptr ? GetDeviceContext(device) : nullptr;
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
        return;
    }

    // Held from the start, so that a stop arriving before the wait already finds it.
    HeldRequest held = {request, CreateEventW(nullptr, TRUE, FALSE, nullptr), false};
    HoldRequest(&held);

    LogicContext* logic = DevLoaderContext.logicContext;
    const bool waited = logic == nullptr;
    if (waited) {
        LOG_PRINT(LOG_LEVEL_WARN, "logic layer not ready, wait...");
        LOG_PRINT(LOG_LEVEL_DEBUG, "IoControlCode:0x%x", static_cast<unsigned>(ioControlCode));
        // Ends at the logic's readiness, the device's stop or the request's stop; which one does
        // not matter, the checks below decide.
        const HANDLE handles[] = {context->logicReadyEvent, context->stopEvent, held.wakeEvent};
        const DWORD count = held.wakeEvent != nullptr ? 3 : 2;
        WaitForMultipleObjects(count, handles, FALSE, IsShortWaitCode(ioControlCode) ? 1000 : 30000);
        logic = DevLoaderContext.logicContext;
    }

    const bool stopped = ReleaseRequest(&held);
    if (held.wakeEvent != nullptr) CloseHandle(held.wakeEvent);
    if (stopped) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "queue stopped, request cancelled");
        WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    if (logic != nullptr && !waited) {
        DevLoaderContext.logicInterf->EvtIoCtl(logic, request, ioControlCode);
        return;
    }
    if (logic != nullptr && DevLoaderContext.logicInterf->IsStarted(logic) != 0) {
        LOG_PRINT(LOG_LEVEL_INFO, "logic layer ready");
        DevLoaderContext.logicInterf->EvtIoCtl(logic, request, ioControlCode);
        return;
    }
    LOG_PRINT(LOG_LEVEL_WARN, "logic layer not ready");
    DefIoctlHandler(queue, request, outputBufferLength, inputBufferLength, ioControlCode);
}

void DIROEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags)
{
    (void)queue;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (StopHeldRequest(request, actionFlags)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "request held for the logic, completed by its dispatch");
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return;
    }
    LogicContext* logic = DevLoaderContext.logicContext;
    if (logic != nullptr) {
        DevLoaderContext.logicInterf->EvtIoStop(logic, request, actionFlags);
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return;
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "logic layer not ready");
    if ((actionFlags & WdfRequestStopRequestCancelable) != 0 &&
        WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "request already cancelled");
        return;
    }
    WdfRequestComplete(request, STATUS_CANCELLED);
}
