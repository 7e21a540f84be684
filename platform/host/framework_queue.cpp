// The framework host's queues and requests: presenting requests to the driver, stopping and
// restarting queues around power changes, completion and cancellation, the request functions of
// the table, and the device-control requests the host sends.
#include <algorithm>

#include "platform/clock.h"
#include "platform/host/framework_impl.h"

namespace platform::host {

// Completes a request for good. The caller holds fw->mu.
void FinishRequest(Framework::Impl* fw, FxRequest* request, NTSTATUS status, ULONG_PTR information)
{
    request->state = FxRequest::State::Completed;
    request->status = status;
    request->information = information;
    request->cancelRoutine = nullptr;
    request->deleted = true;
    // The memory objects point into the request's own buffers, so they end together with it.
    for (FxMemory* memory : {request->inputMemory, request->outputMemory})
        if (memory != nullptr) memory->deleted = true;
    // The order of locks is fw->mu first, then the record's m. PendingIo::Cancel respects it by
    // releasing m before it goes on to fw->mu.
    if (request->io) {
        std::lock_guard lock(request->io->m);
        request->io->done = true;
        request->io->status = status;
        request->io->information = information;
        // Copies only what the driver reported, and never more than the buffer holds: with
        // information 4 and a 16-byte buffer the sender gets the first 4 bytes.
        const size_t bytes = std::min<size_t>(information, request->output.size());
        request->io->output.assign(request->output.begin(),
                                   request->output.begin() + static_cast<long>(bytes));
        // From here on PendingIo::Cancel finds no request and does nothing.
        request->io->request = nullptr;
        request->io->cv.notify_all();
    }
    if (request->queue != nullptr) {
        auto& open = request->queue->open;
        // This changes the queue's open list, so a loop that may finish requests has to walk a
        // copy of it.
        open.erase(std::remove(open.begin(), open.end(), request), open.end());
    }
    // Wakes StopQueues, which may be waiting for this very request to be completed.
    fw->cv.notify_all();
}

namespace {

// Runs on the request's own thread and calls the driver without fw->mu, because the request
// functions the driver calls from its handler take that lock themselves.
void DispatchRequest(Framework::Impl* fw, FxRequest* request)
{
    WDF_IO_QUEUE_CONFIG config;
    FxQueue* queue;
    {
        std::lock_guard lock(fw->mu);
        queue = request->queue;
        config = queue->config;
    }
    // The device-control handler takes precedence over the default one. A queue with neither has
    // the request failed here, so its sender is not left waiting.
    if (config.EvtIoDeviceControl != nullptr) {
        config.EvtIoDeviceControl(reinterpret_cast<WDFQUEUE>(queue), reinterpret_cast<WDFREQUEST>(request),
                                  request->output.size(), request->input.size(), request->code);
    } else if (config.EvtIoDefault != nullptr) {
        config.EvtIoDefault(reinterpret_cast<WDFQUEUE>(queue), reinterpret_cast<WDFREQUEST>(request));
    } else {
        std::lock_guard lock(fw->mu);
        // The request was already marked Presented when this thread was started, so it may have
        // been completed before the thread got this far.
        if (request->state != FxRequest::State::Completed)
            FinishRequest(fw, request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// The caller holds fw->mu.
bool QueueCanDispatch(const FxQueue* queue)
{
    const FxDevice* device = queue->device;
    if (queue->deleted || queue->stopped || device == nullptr || device->stage != DeviceStage::Prepared)
        return false;
    // A power-managed queue holds its requests until the device is in D0; other queues need only
    // the Prepared stage.
    if (queue->powerManaged && !device->inD0) return false;
    // A sequential queue has one request with the driver at a time: while one is Presented, those
    // behind it stay Queued until its completion pumps the queue.
    if (queue->config.DispatchType == WdfIoQueueDispatchSequential)
        for (const FxRequest* r : queue->open)
            if (r->state == FxRequest::State::Presented) return false;
    return true;
}

} // namespace

// Presents the waiting requests a queue may dispatch now, each on its own framework thread.
// The caller holds fw->mu.
void PumpQueue(Framework::Impl* fw, FxQueue* queue)
{
    for (FxRequest* request : std::vector<FxRequest*>(queue->open)) {
        if (request->state != FxRequest::State::Queued) continue;
        // Asked again for each request, because presenting one can close the queue to the next.
        // With A and B waiting in a sequential queue, A goes out and the check for B then fails.
        if (!QueueCanDispatch(queue)) return;
        // Changed under the lock before the thread starts, so the next check counts this request
        // and a later pump does not present it twice.
        request->state = FxRequest::State::Presented;
        // The new thread stops at the lock in DispatchRequest until the caller releases fw->mu.
        fw->dispatchThreads.emplace_back([fw, request] { DispatchRequest(fw, request); });
    }
}

// Stops the device's queues (power-managed ones only for a power-down) and presents EvtIoStop for
// every request the driver holds, then waits for each to be completed or acknowledged. A purge
// also cancels the requests still waiting in the queue. Called without fw->mu.
void StopQueues(Framework::Impl* fw, FxDevice* device, ULONG action, bool powerManagedOnly)
{
    // What an EvtIoStop call needs, gathered under fw->mu so that the calls themselves can be made
    // without it.
    struct Stop {
        FxQueue* queue;
        FxRequest* request;
        ULONG flags;
    };
    std::vector<Stop> stops;
    {
        std::lock_guard lock(fw->mu);
        for (FxQueue* queue : device->queues) {
            if (queue->deleted || (powerManagedOnly && !queue->powerManaged)) continue;
            // Set before the driver is told, so a request completed during the stop does not cause
            // PumpQueue to present the next one.
            queue->stopped = true;
            // A copy, since FinishRequest removes the request from the list being walked.
            for (FxRequest* request : std::vector<FxRequest*>(queue->open)) {
                if (request->state == FxRequest::State::Queued) {
                    // For other actions the waiting requests stay in the queue, and RestartQueues
                    // presents them later.
                    if (action == WdfRequestStopActionPurge) FinishRequest(fw, request, STATUS_CANCELLED, 0);
                    continue;
                }
                // A request already told of a stop is not told again until RestartQueues clears
                // the mark.
                if (request->state != FxRequest::State::Presented || request->stopDelivered) continue;
                // Must be set before the callback runs: the driver may acknowledge from inside it,
                // and WdfRequestStopAcknowledge refuses a request without this mark.
                request->stopDelivered = true;
                request->acknowledged = false;
                ULONG flags = action;
                // Added only while the cancel routine is still there to be called; once a
                // cancellation has taken it, the request no longer counts as cancelable.
                if (request->cancelRoutine != nullptr && !request->cancelOwned)
                    flags |= WdfRequestStopRequestCancelable;
                stops.push_back({queue, request, flags});
            }
        }
    }
    for (const Stop& stop : stops) {
        PFN_WDF_IO_QUEUE_IO_STOP callback;
        {
            std::lock_guard lock(fw->mu);
            callback = stop.queue->config.EvtIoStop;
        }
        // Called without the lock because the driver answers through functions that take it. On a
        // queue without the callback the request is still waited for below.
        if (callback != nullptr)
            callback(reinterpret_cast<WDFQUEUE>(stop.queue), reinterpret_cast<WDFREQUEST>(stop.request),
                     stop.flags);
    }
    std::unique_lock lock(fw->mu);
    // With no requests collected this is true at once, so stopping an idle device does not wait.
    const auto answered = [&] {
        for (const Stop& stop : stops)
            if (stop.request->state != FxRequest::State::Completed && !stop.request->acknowledged)
                return false;
        return true;
    };
    // FinishRequest and WdfRequestStopAcknowledge both signal this variable. The wait is bounded
    // by StopWaitMs; when it runs out, each request still unanswered is recorded as a fault and
    // the stop goes on.
    fw->cv.wait_until(lock, platform::ClockDeadline(fw->options.StopWaitMs), answered);
    for (const Stop& stop : stops)
        if (stop.request->state != FxRequest::State::Completed && !stop.request->acknowledged)
            AddFault(fw, FaultKind::StopNotAnswered,
                     "request " + HandleText(stop.request) + " (code " + Hex(stop.request->code) +
                         ") was neither completed nor acknowledged after EvtIoStop");
}

// Restarts the stopped queues: acknowledged requests are presented again (requeue) or resumed.
void RestartQueues(Framework::Impl* fw, FxDevice* device)
{
    // The EvtIoResume calls to make once fw->mu is released.
    struct Resume {
        FxQueue* queue;
        FxRequest* request;
    };
    std::vector<Resume> resumes;
    {
        std::lock_guard lock(fw->mu);
        for (FxQueue* queue : device->queues) {
            if (queue->deleted || !queue->stopped) continue;
            // Such a queue keeps its stopped mark, so a later call made in D0 can still restart
            // it.
            if (queue->powerManaged && !device->inD0) continue;
            // Cleared before PumpQueue below, which presents nothing from a stopped queue.
            queue->stopped = false;
            for (FxRequest* request : queue->open) {
                if (request->state != FxRequest::State::Presented || !request->stopDelivered) continue;
                request->stopDelivered = false;
                // Three outcomes: acknowledged with requeue goes back to Queued and is presented
                // anew; acknowledged without it stays with the driver, which gets EvtIoResume; an
                // unanswered request stays Presented and gets no callback.
                if (request->acknowledged && request->requeue)
                    request->state = FxRequest::State::Queued;
                else if (request->acknowledged)
                    resumes.push_back({queue, request});
                // The answer belongs to this stop only; the next one has to be answered afresh.
                request->acknowledged = false;
                request->requeue = false;
            }
            // A requeued request kept its place in the open list, so it is presented ahead of
            // requests that arrived after it.
            PumpQueue(fw, queue);
        }
    }
    for (const Resume& resume : resumes)
        if (resume.queue->config.EvtIoResume != nullptr)
            resume.queue->config.EvtIoResume(reinterpret_cast<WDFQUEUE>(resume.queue),
                                             reinterpret_cast<WDFREQUEST>(resume.request));
}

namespace {

void CancelRequest(Framework::Impl* fw, FxRequest* request)
{
    PFN_WDF_REQUEST_CANCEL routine = nullptr;
    {
        std::lock_guard lock(fw->mu);
        if (request->state == FxRequest::State::Completed) return;
        // The driver has not seen this request, so the host can complete it by itself.
        if (request->state == FxRequest::State::Queued) {
            FinishRequest(fw, request, STATUS_CANCELLED, 0);
            return;
        }
        // Recorded even when there is no routine to call: WdfRequestIsCanceled reports it, and a
        // later attempt to mark the request cancelable acts on it.
        request->cancelRequested = true;
        if (request->cancelRoutine == nullptr || request->cancelOwned) return;
        routine = request->cancelRoutine;
        // Taking the routine and setting cancelOwned under one lock hold settles the race with
        // WdfRequestUnmarkCancelable: either the unmark comes first and no routine runs, or it is
        // answered with STATUS_CANCELLED.
        request->cancelRoutine = nullptr;
        request->cancelOwned = true;
    }
    // Called without the lock, because the routine is expected to complete the request and
    // CompleteCall takes fw->mu.
    routine(reinterpret_cast<WDFREQUEST>(request));
}

NTSTATUS FxWdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                            PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfIoQueueCreate");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Config == nullptr ||
        !CheckSize(fw, Config->Size, sizeof(*Config), "WdfIoQueueCreate", "WDF_IO_QUEUE_CONFIG"))
        return STATUS_INVALID_PARAMETER;
    if (Config->DispatchType < WdfIoQueueDispatchSequential ||
        Config->DispatchType > WdfIoQueueDispatchManual)
        return STATUS_INVALID_PARAMETER;
    // A device has at most one default queue; it is the one Framework::DeviceIoControl sends to.
    if (Config->DefaultQueue && device->defaultQueue != nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfIoQueueCreate: the device has a default queue already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    FxQueue* queue = CreateObject<FxQueue>(fw, QueueAttributes, device, "WdfIoQueueCreate", &status);
    if (queue == nullptr) return status;
    queue->config = *Config;
    // Only an explicit WdfFalse opts out, so a queue left at the default setting is power-managed.
    queue->powerManaged = Config->PowerManaged != WdfFalse;
    queue->device = device;
    // StopQueues and RestartQueues reach a queue only through this list.
    device->queues.push_back(queue);
    if (Config->DefaultQueue) device->defaultQueue = queue;
    if (Queue != nullptr) *Queue = reinterpret_cast<WDFQUEUE>(queue);
    return STATUS_SUCCESS;
}

WDFDEVICE FxWdfIoQueueGetDevice(WDFQUEUE Queue)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxQueue* queue = Find<FxQueue>(fw, Queue, ObjectKind::Queue, "WdfIoQueueGetDevice");
    return queue != nullptr ? reinterpret_cast<WDFDEVICE>(queue->device) : nullptr;
}

// A request the driver holds (presented and not completed); NULL and a fault otherwise.
FxRequest* FindHeldRequest(Framework::Impl* fw, WDFREQUEST Request, const char* function)
{
    FxRequest* request = Find<FxRequest>(fw, Request, ObjectKind::Request, function);
    // Guards the functions that need the driver to hold the request; a request still waiting or
    // already completed is refused with a fault.
    if (request != nullptr && request->state != FxRequest::State::Presented) {
        AddFault(fw, FaultKind::InvalidCall,
                 std::string(function) + ": the request is not presented to the driver");
        return nullptr;
    }
    return request;
}

void FxWdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestGetParameters");
    if (request == nullptr || Parameters == nullptr ||
        !CheckSize(fw, Parameters->Size, sizeof(*Parameters), "WdfRequestGetParameters",
                   "WDF_REQUEST_PARAMETERS"))
        return;
    // Resets the whole structure, so the caller's Size has to be checked before it and the fields
    // filled after it.
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    Parameters->Type = WdfRequestTypeDeviceControl;
    Parameters->Parameters.DeviceIoControl.OutputBufferLength = request->output.size();
    Parameters->Parameters.DeviceIoControl.InputBufferLength = request->input.size();
    Parameters->Parameters.DeviceIoControl.IoControlCode = request->code;
}

// The memory object of one of the request's buffers, made at the first retrieval.
NTSTATUS RetrieveMemory(Framework::Impl* fw, FxRequest* request, bool input, FxMemory** memory)
{
    std::vector<BYTE>& bytes = input ? request->input : request->output;
    // A zero-length buffer has no memory object; asking for one gives this status and records no
    // fault.
    if (bytes.empty()) return STATUS_BUFFER_TOO_SMALL;
    // A reference to the request's own field, so the object made below is kept and later calls
    // return the same handle.
    FxMemory*& slot = input ? request->inputMemory : request->outputMemory;
    if (slot == nullptr) {
        NTSTATUS status;
        slot = CreateObject<FxMemory>(fw, nullptr, request, "WdfRequestRetrieveMemory", &status);
        // A view of the request's vector, not a copy: what the driver writes through it is what
        // FinishRequest hands to the sender. The vectors must therefore not be resized while the
        // request is open.
        slot->buffer = bytes.data();
        slot->size = bytes.size();
    }
    *memory = slot;
    return STATUS_SUCCESS;
}

NTSTATUS RetrieveMemoryCall(WDFREQUEST Request, WDFMEMORY* Memory, bool input, const char* function)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, function);
    if (request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (Memory == nullptr) return STATUS_INVALID_PARAMETER;
    FxMemory* memory = nullptr;
    const NTSTATUS status = RetrieveMemory(fw, request, input, &memory);
    if (NT_SUCCESS(status)) *Memory = reinterpret_cast<WDFMEMORY>(memory);
    return status;
}

NTSTATUS FxWdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemoryCall(Request, Memory, true, "WdfRequestRetrieveInputMemory");
}

NTSTATUS FxWdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemoryCall(Request, Memory, false, "WdfRequestRetrieveOutputMemory");
}

NTSTATUS RetrieveBufferCall(WDFREQUEST Request, size_t Minimum, PVOID* Buffer, size_t* Length, bool input,
                            const char* function)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, function);
    if (request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    std::vector<BYTE>& bytes = input ? request->input : request->output;
    // An empty buffer fails even with a minimum of 0. For 16 bytes, a minimum of 20 fails, while a
    // minimum of 8 succeeds and Length reports the full 16.
    if (bytes.empty() || bytes.size() < Minimum) return STATUS_BUFFER_TOO_SMALL;
    *Buffer = bytes.data();
    if (Length != nullptr) *Length = bytes.size();
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t Minimum, PVOID* Buffer, size_t* Length)
{
    return RetrieveBufferCall(Request, Minimum, Buffer, Length, true, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS FxWdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t Minimum, PVOID* Buffer, size_t* Length)
{
    return RetrieveBufferCall(Request, Minimum, Buffer, Length, false, "WdfRequestRetrieveOutputBuffer");
}

// A null Information means the caller gave none, and the value left by WdfRequestSetInformation is
// used.
void CompleteCall(WDFREQUEST Request, NTSTATUS Status, const ULONG_PTR* Information, const char* function)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    // Looked up directly rather than through FindHeldRequest, so that a request already completed
    // can be told apart and reported with its own kind of fault.
    const auto it = fw->objects.find(Request);
    if (it == fw->objects.end() || it->second->kind != ObjectKind::Request) {
        AddFault(fw, FaultKind::InvalidHandle,
                 std::string(function) + ": not a request: " + HandleText(Request));
        return;
    }
    auto* request = static_cast<FxRequest*>(it->second.get());
    if (request->state == FxRequest::State::Completed) {
        // Separates a completion that comes after the host closed the request from a second
        // completion by the driver.
        if (request->closedByHost)
            AddFault(fw, FaultKind::CallAfterRelease,
                     std::string(function) + ": request " + HandleText(Request) + " (code " +
                         Hex(request->code) + ") completed after the device was released");
        else
            AddFault(fw, FaultKind::CompletedTwice,
                     std::string(function) + ": request " + HandleText(Request) + " (code " +
                         Hex(request->code) + ") completed twice: first " +
                         Hex(static_cast<ULONG>(request->status)) + ", again " +
                         Hex(static_cast<ULONG>(Status)) + "; the second completion is refused");
        return;
    }
    if (request->state != FxRequest::State::Presented) {
        AddFault(fw, FaultKind::InvalidCall,
                 std::string(function) + ": the request is not presented to the driver");
        return;
    }
    // The fault is recorded but the completion still goes through. Once a cancellation owns the
    // request, completing it is the expected end and no fault is raised.
    if (request->cancelRoutine != nullptr && !request->cancelOwned)
        AddFault(fw, FaultKind::CompletedWhileCancelable,
                 std::string(function) + ": request " + HandleText(Request) +
                     " completed while marked cancelable");
    ULONG_PTR information = Information != nullptr ? *Information : request->information;
    // Cut to the buffer after the fault: information 20 for a 16-byte output is reported and then
    // completed as 16.
    if (information > request->output.size()) {
        AddFault(fw, FaultKind::InformationTooLarge,
                 std::string(function) + ": information " + std::to_string(information) +
                     " beyond the output buffer of " + std::to_string(request->output.size()) + " bytes");
        information = request->output.size();
    }
    FxQueue* queue = request->queue;
    FinishRequest(fw, request, Status, information);
    // The completed request may have been what held a sequential queue back, so the next one is
    // presented now.
    if (queue != nullptr) PumpQueue(fw, queue);
}

void FxWdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    CompleteCall(Request, Status, nullptr, "WdfRequestComplete");
}

void FxWdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    CompleteCall(Request, Status, &Information, "WdfRequestCompleteWithInformation");
}

void FxWdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    if (FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestSetInformation"))
        request->information = Information;
}

ULONG_PTR FxWdfRequestGetInformation(WDFREQUEST Request)
{
    FX_FRAMEWORK(0)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestGetInformation");
    return request != nullptr ? request->information : 0;
}

NTSTATUS FxWdfRequestGetStatus(WDFREQUEST Request)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    // Unlike most of its neighbours, this does not require the request to be presented.
    FxRequest* request = Find<FxRequest>(fw, Request, ObjectKind::Request, "WdfRequestGetStatus");
    return request != nullptr ? request->status : STATUS_INVALID_HANDLE;
}

// Marks a request cancelable. A request already cancelled runs the routine at once (plain form)
// or answers STATUS_CANCELLED (Ex form).
NTSTATUS MarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL Routine, bool ex, const char* function)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    {
        std::lock_guard lock(fw->mu);
        FxRequest* request = FindHeldRequest(fw, Request, function);
        if (request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        if (Routine == nullptr) {
            AddFault(fw, FaultKind::InvalidCall, std::string(function) + ": no cancel routine");
            return STATUS_INVALID_PARAMETER;
        }
        // The usual case: the routine is only stored, for CancelRequest to take if a cancellation
        // comes.
        if (!request->cancelRequested || request->cancelOwned) {
            request->cancelRoutine = Routine;
            return STATUS_SUCCESS;
        }
        // Nothing is stored and the routine is not called, so the driver still holds the request
        // and has to complete it itself.
        if (ex) return STATUS_CANCELLED;
        // Marks the cancellation as taken before the lock is released, so a
        // WdfRequestUnmarkCancelable on another thread is answered with STATUS_CANCELLED.
        request->cancelOwned = true;
    }
    Routine(Request);
    return STATUS_SUCCESS;
}

void FxWdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    MarkCancelable(Request, EvtRequestCancel, false, "WdfRequestMarkCancelable");
}

NTSTATUS FxWdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    return MarkCancelable(Request, EvtRequestCancel, true, "WdfRequestMarkCancelableEx");
}

NTSTATUS FxWdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestUnmarkCancelable");
    if (request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Tested before the routine, because CancelRequest clears the routine when it takes it; in the
    // other order a lost race would be reported as a driver fault. This answer means the cancel
    // routine has the request.
    if (request->cancelOwned) return STATUS_CANCELLED;
    if (request->cancelRoutine == nullptr) {
        AddFault(fw, FaultKind::InvalidCall,
                 "WdfRequestUnmarkCancelable: the request is not marked cancelable");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    request->cancelRoutine = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN FxWdfRequestIsCanceled(WDFREQUEST Request)
{
    FX_FRAMEWORK(FALSE)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestIsCanceled");
    return request != nullptr && request->cancelRequested ? TRUE : FALSE;
}

void FxWdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestStopAcknowledge");
    if (request == nullptr) return;
    // Accepted only from the moment the stop is delivered until the queue restarts or the request
    // is completed.
    if (!request->stopDelivered) {
        AddFault(fw, FaultKind::InvalidCall, "WdfRequestStopAcknowledge outside EvtIoStop");
        return;
    }
    // Only notes the answer and wakes StopQueues; the request stays Presented until RestartQueues
    // acts on the requeue choice.
    request->acknowledged = true;
    request->requeue = Requeue != FALSE;
    fw->cv.notify_all();
}

WDFQUEUE FxWdfRequestGetIoQueue(WDFREQUEST Request)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestGetIoQueue");
    return request != nullptr ? reinterpret_cast<WDFQUEUE>(request->queue) : nullptr;
}

NTSTATUS FxWdfRequestGetOpenerRights(WDFREQUEST Request, PWDF_REQUEST_OPENER_RIGHTS Rights)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxRequest* request = FindHeldRequest(fw, Request, "WdfRequestGetOpenerRights");
    if (request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (Rights == nullptr || !CheckSize(fw, Rights->Size, sizeof(*Rights), "WdfRequestGetOpenerRights",
                                        "WDF_REQUEST_OPENER_RIGHTS"))
        return STATUS_INVALID_PARAMETER;
    WDF_REQUEST_OPENER_RIGHTS_INIT(Rights);
    // These are the rights the sender passed to Framework::DeviceIoControl with this request.
    Rights->GrantedAccess = request->opener.access;
    Rights->Administrator = request->opener.administrator ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

} // namespace

void QueueFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfIoQueueCreate);
    FX_SLOT(WdfIoQueueGetDevice);
    FX_SLOT(WdfRequestGetParameters);
    FX_SLOT(WdfRequestRetrieveInputMemory);
    FX_SLOT(WdfRequestRetrieveOutputMemory);
    FX_SLOT(WdfRequestRetrieveInputBuffer);
    FX_SLOT(WdfRequestRetrieveOutputBuffer);
    FX_SLOT(WdfRequestComplete);
    FX_SLOT(WdfRequestCompleteWithInformation);
    FX_SLOT(WdfRequestSetInformation);
    FX_SLOT(WdfRequestGetInformation);
    FX_SLOT(WdfRequestGetStatus);
    FX_SLOT(WdfRequestMarkCancelable);
    FX_SLOT(WdfRequestMarkCancelableEx);
    FX_SLOT(WdfRequestUnmarkCancelable);
    FX_SLOT(WdfRequestIsCanceled);
    FX_SLOT(WdfRequestStopAcknowledge);
    FX_SLOT(WdfRequestGetIoQueue);
    FX_SLOT(WdfRequestGetOpenerRights);
}

// --- pending I/O --------------------------------------------------------------------------------

bool PendingIo::Wait(DWORD timeoutMs) const
{
    std::unique_lock lock(shared_->m);
    // False means the time ran out; the request stays open and can be waited for again or
    // cancelled.
    return shared_->cv.wait_until(lock, platform::ClockDeadline(timeoutMs), [this] { return shared_->done; });
}

bool PendingIo::Completed() const
{
    std::lock_guard lock(shared_->m);
    return shared_->done;
}

NTSTATUS PendingIo::Status() const
{
    std::lock_guard lock(shared_->m);
    // Written under the same lock as the done mark, so a sender that has seen the request
    // completed reads its final status.
    return shared_->status;
}

ULONG_PTR PendingIo::Information() const
{
    std::lock_guard lock(shared_->m);
    return shared_->information;
}

std::vector<BYTE> PendingIo::Output() const
{
    std::lock_guard lock(shared_->m);
    // Returns a copy, which after completion holds only the bytes the driver reported, not the
    // whole output capacity.
    return shared_->output;
}

void PendingIo::Cancel() const
{
    Framework::Impl* fw;
    FxRequest* request;
    {
        // The lock is dropped before CancelRequest takes fw->mu. Holding it would deadlock against
        // FinishRequest, which takes the two in the opposite order.
        std::lock_guard lock(shared_->m);
        fw = shared_->framework;
        request = shared_->request;
    }
    if (fw != nullptr && request != nullptr) CancelRequest(fw, request);
}

PendingIo Framework::DeviceIoControl(ULONG code, std::span<const BYTE> input, size_t outputCapacity,
                                     OpenerRights opener)
{
    Impl* fw = impl_.get();
    auto shared = std::make_shared<IoShared>();
    std::lock_guard lock(fw->mu);
    FxDevice* device = fw->device;
    FxQueue* queue = device != nullptr ? device->defaultQueue : nullptr;
    // A refused request comes back already done, so Wait returns at once. A device not yet
    // prepared is not refused: its request waits in the queue.
    if (queue == nullptr || queue->deleted || device->stage == DeviceStage::Released) {
        shared->done = true;
        shared->status = STATUS_INVALID_DEVICE_STATE;
        return PendingIo(shared);
    }
    NTSTATUS status;
    FxRequest* request = CreateObject<FxRequest>(fw, nullptr, queue, "DeviceIoControl", &status);
    request->queue = queue;
    request->code = code;
    request->opener = opener;
    // Copied, so the sender's buffer is needed only during this call.
    request->input.assign(input.begin(), input.end());
    request->output.assign(outputCapacity, 0);
    request->io = shared;
    request->serial = fw->nextSerial++;
    shared->framework = fw;
    shared->request = request;
    fw->ios.push_back(shared);
    // PumpQueue looks only at the open list, so the request must be filled in and listed before
    // it. If the queue cannot dispatch now, the request stays Queued until a later completion or
    // restart pumps it.
    queue->open.push_back(request);
    PumpQueue(fw, queue);
    return PendingIo(shared);
}

} // namespace platform::host
