// The framework host: the object registry, the Plug and Play and power walk, the default queue
// and its requests, and the function table the driver's forwarders reach.
#include "platform/host/framework.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/host/framework_objects.h"

namespace platform::host {

struct IoShared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<BYTE> output;
    Framework::Impl* framework = nullptr; // cleared when the framework ends
    FxRequest* request = nullptr;
};

struct Framework::Impl {
    HostOptions options;
    mutable std::mutex mu;
    std::condition_variable cv; // completions, stop acknowledgements, timer callbacks
    std::unordered_map<const void*, std::unique_ptr<FxObject>> objects;
    std::vector<Fault> faults;

    std::recursive_mutex pnp;
    std::atomic<std::thread::id> pnpThread{};

    DriverModule module;
    bool inProcess = false;
    std::u16string registryPath{kDriverRegistryPath};
    DRIVER_OBJECT driverObject{};
    std::string errorText;

    FxDriver* driver = nullptr;
    FxDevice* device = nullptr;
    WDFDEVICE_INIT* pendingInit = nullptr;
    const DeviceDescription* pendingDescription = nullptr;

    std::vector<std::thread> dispatchThreads;
    std::vector<std::shared_ptr<IoShared>> ios;
    ULONGLONG nextSerial = 1;
};

namespace {

std::atomic<Framework::Impl*> gFramework{nullptr};

std::string Hex(ULONGLONG value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string HandleText(const void* handle)
{
    return Hex(reinterpret_cast<ULONGLONG>(handle));
}

// The caller holds fw->mu.
void AddFault(Framework::Impl* fw, FaultKind kind, std::string text)
{
    OutputDebugStringA(("framework: " + text + "\n").c_str());
    fw->faults.push_back({kind, std::move(text)});
}

// Finds the object behind a handle; NULL (and a fault) for a handle the framework does not know,
// one of another kind, or a deleted object. The caller holds fw->mu.
FxObject* FindObject(Framework::Impl* fw, const void* handle, const ObjectKind* kind, const char* function)
{
    if (handle == nullptr) {
        AddFault(fw, FaultKind::InvalidHandle, std::string(function) + ": NULL handle");
        return nullptr;
    }
    const auto it = fw->objects.find(handle);
    if (it == fw->objects.end()) {
        AddFault(fw, FaultKind::InvalidHandle,
                 std::string(function) + ": unknown handle " + HandleText(handle));
        return nullptr;
    }
    FxObject* object = it->second.get();
    if (kind != nullptr && object->kind != *kind) {
        AddFault(fw, FaultKind::InvalidHandle,
                 std::string(function) + ": handle " + HandleText(handle) + " is a " +
                     ObjectKindName(object->kind) + ", not a " + ObjectKindName(*kind));
        return nullptr;
    }
    if (object->deleted) {
        if (object->device != nullptr && object->device->stage == DeviceStage::Released)
            AddFault(fw, FaultKind::CallAfterRelease,
                     std::string(function) + " on " + ObjectKindName(object->kind) + " " +
                         HandleText(handle) + " after the device was released");
        else
            AddFault(fw, FaultKind::DeletedObject,
                     std::string(function) + " on deleted " + ObjectKindName(object->kind) + " " +
                         HandleText(handle));
        return nullptr;
    }
    return object;
}

template <typename T> T* Find(Framework::Impl* fw, const void* handle, ObjectKind kind, const char* function)
{
    return static_cast<T*>(FindObject(fw, handle, &kind, function));
}

bool CheckSize(Framework::Impl* fw, ULONG size, size_t expected, const char* function, const char* record)
{
    if (size == expected) return true;
    AddFault(fw, FaultKind::InvalidCall,
             std::string(function) + ": " + record + " of size " + std::to_string(size) + ", expected " +
                 std::to_string(expected));
    return false;
}

// Registers a new object under its parent (the attributes' parent, else the default one). The
// caller holds fw->mu. NULL with *status set when the attributes are refused.
FxObject* RegisterObject(Framework::Impl* fw, std::unique_ptr<FxObject> object,
                         PWDF_OBJECT_ATTRIBUTES attributes, FxObject* defaultParent, const char* function,
                         NTSTATUS* status)
{
    FxObject* parent = defaultParent;
    if (attributes != nullptr) {
        if (!CheckSize(fw, attributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES), function,
                       "WDF_OBJECT_ATTRIBUTES")) {
            *status = STATUS_INVALID_PARAMETER;
            return nullptr;
        }
        if (attributes->ParentObject != nullptr) {
            parent = FindObject(fw, attributes->ParentObject, nullptr, function);
            if (parent == nullptr) {
                *status = STATUS_INVALID_PARAMETER;
                return nullptr;
            }
        }
    }
    if (attributes != nullptr) {
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
        if (attributes->ContextTypeInfo != nullptr) {
            object->contextType = attributes->ContextTypeInfo->UniqueType != nullptr
                                      ? attributes->ContextTypeInfo->UniqueType
                                      : attributes->ContextTypeInfo;
            const size_t bytes = std::max(attributes->ContextSizeOverride, object->contextType->ContextSize);
            object->context.assign((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1,
                                   std::max_align_t{});
            std::memset(object->context.data(), 0, object->context.size() * sizeof(std::max_align_t));
        }
    }
    object->parent = parent;
    if (parent != nullptr) {
        parent->children.push_back(object.get());
        object->device = parent->kind == ObjectKind::Device ? static_cast<FxDevice*>(parent) : parent->device;
    }
    FxObject* raw = object.get();
    fw->objects.emplace(static_cast<const void*>(raw), std::move(object));
    *status = STATUS_SUCCESS;
    return raw;
}

template <typename T>
T* CreateObject(Framework::Impl* fw, PWDF_OBJECT_ATTRIBUTES attributes, FxObject* defaultParent,
                const char* function, NTSTATUS* status)
{
    return static_cast<T*>(
        RegisterObject(fw, std::make_unique<T>(), attributes, defaultParent, function, status));
}

void TimerShutdown(Framework::Impl* fw, FxTimer* timer)
{
    {
        std::lock_guard lock(fw->mu);
        timer->quit = true;
        timer->armed = false;
        timer->cv.notify_all();
    }
    if (!timer->worker.joinable()) return;
    if (timer->worker.get_id() == std::this_thread::get_id())
        timer->worker.detach(); // deleted from its own callback; the loop ends on return
    else
        timer->worker.join();
}

// Deletes an object and its children: children first (latest first), each one's cleanup
// callback, then the destroy callback once its last reference is gone. Called without fw->mu.
void DeleteTree(Framework::Impl* fw, FxObject* object)
{
    std::vector<FxObject*> children;
    {
        std::lock_guard lock(fw->mu);
        if (object->deleting || object->deleted) return;
        object->deleting = true;
        children = object->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        DeleteTree(fw, *it);
    if (object->kind == ObjectKind::Timer) TimerShutdown(fw, static_cast<FxTimer*>(object));
    UsbObjectDeleting(fw, object);
    if (object->cleanup != nullptr) object->cleanup(object);
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    {
        std::lock_guard lock(fw->mu);
        object->deleting = false;
        object->deleted = true;
        if (object->parent != nullptr) {
            auto& siblings = object->parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
        }
        if (--object->references == 0) destroy = object->destroy;
    }
    if (destroy != nullptr) destroy(object);
}

// --- requests -------------------------------------------------------------------------------

void PumpQueue(Framework::Impl* fw, FxQueue* queue);

// Completes a request for good. The caller holds fw->mu.
void FinishRequest(Framework::Impl* fw, FxRequest* request, NTSTATUS status, ULONG_PTR information)
{
    request->state = FxRequest::State::Completed;
    request->status = status;
    request->information = information;
    request->cancelRoutine = nullptr;
    request->deleted = true;
    for (FxMemory* memory : {request->inputMemory, request->outputMemory})
        if (memory != nullptr) memory->deleted = true;
    if (request->io) {
        std::lock_guard lock(request->io->m);
        request->io->done = true;
        request->io->status = status;
        request->io->information = information;
        const size_t bytes = std::min<size_t>(information, request->output.size());
        request->io->output.assign(request->output.begin(),
                                   request->output.begin() + static_cast<long>(bytes));
        request->io->request = nullptr;
        request->io->cv.notify_all();
    }
    if (request->queue != nullptr) {
        auto& open = request->queue->open;
        open.erase(std::remove(open.begin(), open.end(), request), open.end());
    }
    fw->cv.notify_all();
}

void DispatchRequest(Framework::Impl* fw, FxRequest* request)
{
    WDF_IO_QUEUE_CONFIG config;
    FxQueue* queue;
    {
        std::lock_guard lock(fw->mu);
        queue = request->queue;
        config = queue->config;
    }
    if (config.EvtIoDeviceControl != nullptr) {
        config.EvtIoDeviceControl(reinterpret_cast<WDFQUEUE>(queue), reinterpret_cast<WDFREQUEST>(request),
                                  request->output.size(), request->input.size(), request->code);
    } else if (config.EvtIoDefault != nullptr) {
        config.EvtIoDefault(reinterpret_cast<WDFQUEUE>(queue), reinterpret_cast<WDFREQUEST>(request));
    } else {
        std::lock_guard lock(fw->mu);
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
    if (queue->powerManaged && !device->inD0) return false;
    if (queue->config.DispatchType == WdfIoQueueDispatchSequential)
        for (const FxRequest* r : queue->open)
            if (r->state == FxRequest::State::Presented) return false;
    return true;
}

// Presents the waiting requests a queue may dispatch now, each on its own framework thread.
// The caller holds fw->mu.
void PumpQueue(Framework::Impl* fw, FxQueue* queue)
{
    for (FxRequest* request : std::vector<FxRequest*>(queue->open)) {
        if (request->state != FxRequest::State::Queued) continue;
        if (!QueueCanDispatch(queue)) return;
        request->state = FxRequest::State::Presented;
        fw->dispatchThreads.emplace_back([fw, request] { DispatchRequest(fw, request); });
    }
}

// Stops the device's queues (power-managed ones only for a power-down) and presents EvtIoStop for
// every request the driver holds, then waits for each to be completed or acknowledged. A purge
// also cancels the requests still waiting in the queue. Called without fw->mu.
void StopQueues(Framework::Impl* fw, FxDevice* device, ULONG action, bool powerManagedOnly)
{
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
            queue->stopped = true;
            for (FxRequest* request : std::vector<FxRequest*>(queue->open)) {
                if (request->state == FxRequest::State::Queued) {
                    if (action == WdfRequestStopActionPurge) FinishRequest(fw, request, STATUS_CANCELLED, 0);
                    continue;
                }
                if (request->state != FxRequest::State::Presented || request->stopDelivered) continue;
                request->stopDelivered = true;
                request->acknowledged = false;
                ULONG flags = action;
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
        if (callback != nullptr)
            callback(reinterpret_cast<WDFQUEUE>(stop.queue), reinterpret_cast<WDFREQUEST>(stop.request),
                     stop.flags);
    }
    std::unique_lock lock(fw->mu);
    const auto answered = [&] {
        for (const Stop& stop : stops)
            if (stop.request->state != FxRequest::State::Completed && !stop.request->acknowledged)
                return false;
        return true;
    };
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
    struct Resume {
        FxQueue* queue;
        FxRequest* request;
    };
    std::vector<Resume> resumes;
    {
        std::lock_guard lock(fw->mu);
        for (FxQueue* queue : device->queues) {
            if (queue->deleted || !queue->stopped) continue;
            if (queue->powerManaged && !device->inD0) continue;
            queue->stopped = false;
            for (FxRequest* request : queue->open) {
                if (request->state != FxRequest::State::Presented || !request->stopDelivered) continue;
                request->stopDelivered = false;
                if (request->acknowledged && request->requeue)
                    request->state = FxRequest::State::Queued;
                else if (request->acknowledged)
                    resumes.push_back({queue, request});
                request->acknowledged = false;
                request->requeue = false;
            }
            PumpQueue(fw, queue);
        }
    }
    for (const Resume& resume : resumes)
        if (resume.queue->config.EvtIoResume != nullptr)
            resume.queue->config.EvtIoResume(reinterpret_cast<WDFQUEUE>(resume.queue),
                                             reinterpret_cast<WDFREQUEST>(resume.request));
}

void CancelRequest(Framework::Impl* fw, FxRequest* request)
{
    PFN_WDF_REQUEST_CANCEL routine = nullptr;
    {
        std::lock_guard lock(fw->mu);
        if (request->state == FxRequest::State::Completed) return;
        if (request->state == FxRequest::State::Queued) {
            FinishRequest(fw, request, STATUS_CANCELLED, 0);
            return;
        }
        request->cancelRequested = true;
        if (request->cancelRoutine == nullptr || request->cancelOwned) return;
        routine = request->cancelRoutine;
        request->cancelRoutine = nullptr;
        request->cancelOwned = true;
    }
    routine(reinterpret_cast<WDFREQUEST>(request));
}

// --- the functions of the table -------------------------------------------------------------

#define FX_FRAMEWORK(fail)                                                                                   \
    Framework::Impl* fw = gFramework.load();                                                                 \
    if (fw == nullptr) {                                                                                     \
        OutputDebugStringA("framework: called with no framework host\n");                                    \
        return fail;                                                                                         \
    }

NTSTATUS FxWdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                           PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                           WDFDRIVER* Driver)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (DriverObject == nullptr || DriverObject->Framework != fw ||
        !platform::wdf::UnicodeStringValid(RegistryPath) || DriverConfig == nullptr) {
        AddFault(fw, FaultKind::InvalidCall,
                 "WdfDriverCreate: invalid driver object, registry path or configuration");
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckSize(fw, DriverConfig->Size, sizeof(WDF_DRIVER_CONFIG), "WdfDriverCreate", "WDF_DRIVER_CONFIG"))
        return STATUS_INVALID_PARAMETER;
    if (fw->driver != nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfDriverCreate: the driver object exists already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    FxDriver* driver = CreateObject<FxDriver>(fw, DriverAttributes, nullptr, "WdfDriverCreate", &status);
    if (driver == nullptr) return status;
    driver->config = *DriverConfig;
    fw->driver = driver;
    if (Driver != nullptr) *Driver = reinterpret_cast<WDFDRIVER>(driver);
    return STATUS_SUCCESS;
}

WDFDRIVER FxWdfGetDriver()
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    return reinterpret_cast<WDFDRIVER>(fw->driver);
}

void FxWdfObjectDelete(WDFOBJECT Object)
{
    FX_FRAMEWORK()
    FxObject* object;
    {
        std::lock_guard lock(fw->mu);
        object = FindObject(fw, Object, nullptr, "WdfObjectDelete");
        if (object == nullptr) return;
        if (object->kind == ObjectKind::Driver || object->kind == ObjectKind::Device ||
            (object->kind == ObjectKind::Request && !static_cast<FxRequest*>(object)->createdByDriver) ||
            object->kind == ObjectKind::ResourceList ||
            (object->kind == ObjectKind::IoTarget && static_cast<FxIoTarget*>(object)->local)) {
            AddFault(fw, FaultKind::InvalidCall,
                     std::string("WdfObjectDelete: a ") + ObjectKindName(object->kind) +
                         " the framework owns cannot be deleted by the driver");
            return;
        }
    }
    DeleteTree(fw, object);
}

PVOID FxWdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxObject* object = FindObject(fw, Handle, nullptr, "WdfObjectGetTypedContext");
    if (object == nullptr || TypeInfo == nullptr || object->contextType == nullptr) return nullptr;
    const PCWDF_OBJECT_CONTEXT_TYPE_INFO wanted =
        TypeInfo->UniqueType != nullptr ? TypeInfo->UniqueType : TypeInfo;
    if (wanted != object->contextType) return nullptr;
    return object->context.data();
}

void FxWdfObjectReference(WDFOBJECT Object)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    if (FxObject* object = FindObject(fw, Object, nullptr, "WdfObjectReference")) ++object->references;
}

void FxWdfObjectDereference(WDFOBJECT Object)
{
    FX_FRAMEWORK()
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    FxObject* object = nullptr;
    {
        std::lock_guard lock(fw->mu);
        const auto it = fw->objects.find(Object);
        if (it == fw->objects.end()) {
            AddFault(fw, FaultKind::InvalidHandle,
                     "WdfObjectDereference: unknown handle " + HandleText(Object));
            return;
        }
        object = it->second.get();
        if (object->references <= (object->deleted ? 0 : 1)) {
            AddFault(fw, FaultKind::InvalidCall, "WdfObjectDereference without a matching reference");
            return;
        }
        if (--object->references == 0) destroy = object->destroy;
    }
    if (destroy != nullptr) destroy(object);
}

WDFDEVICE_INIT* FindInit(Framework::Impl* fw, PWDFDEVICE_INIT init, const char* function)
{
    if (init == nullptr || init != fw->pendingInit || init->consumed) {
        AddFault(fw, FaultKind::InvalidCall,
                 std::string(function) + ": not the device-init record of device-add");
        return nullptr;
    }
    return init;
}

void FxWdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                              PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    WDFDEVICE_INIT* init = FindInit(fw, DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks");
    if (init == nullptr || Callbacks == nullptr ||
        !CheckSize(fw, Callbacks->Size, sizeof(*Callbacks), "WdfDeviceInitSetPnpPowerEventCallbacks",
                   "WDF_PNPPOWER_EVENT_CALLBACKS"))
        return;
    init->pnp = *Callbacks;
}

void FxWdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                 PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    WDFDEVICE_INIT* init = FindInit(fw, DeviceInit, "WdfDeviceInitSetPowerPolicyEventCallbacks");
    if (init == nullptr || Callbacks == nullptr ||
        !CheckSize(fw, Callbacks->Size, sizeof(*Callbacks), "WdfDeviceInitSetPowerPolicyEventCallbacks",
                   "WDF_POWER_POLICY_EVENT_CALLBACKS"))
        return;
    init->policy = *Callbacks;
}

void FxWdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    if (WDFDEVICE_INIT* init = FindInit(fw, DeviceInit, "WdfDeviceInitSetPowerPolicyOwnership"))
        init->policyOwner = IsPowerPolicyOwner != FALSE;
}

NTSTATUS FxWdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                           WDFDEVICE* Device)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    WDFDEVICE_INIT* init = DeviceInit != nullptr ? FindInit(fw, *DeviceInit, "WdfDeviceCreate") : nullptr;
    if (init == nullptr || Device == nullptr) return STATUS_INVALID_PARAMETER;
    if (fw->device != nullptr || fw->pendingDescription == nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfDeviceCreate: a device exists already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    FxDevice* device = CreateObject<FxDevice>(fw, DeviceAttributes, fw->driver, "WdfDeviceCreate", &status);
    if (device == nullptr) return status;
    device->device = device;
    device->pnp = init->pnp;
    device->policy = init->policy;
    device->policyOwner = init->policyOwner;
    device->description = *fw->pendingDescription;
    WDF_DEVICE_STATE_INIT(&device->state);
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&device->caps);
    FxIoTarget* target = CreateObject<FxIoTarget>(fw, nullptr, device, "WdfDeviceCreate", &status);
    target->local = true;
    target->opened = true;
    device->localTarget = target;
    init->consumed = true;
    fw->device = device;
    *DeviceInit = nullptr;
    *Device = reinterpret_cast<WDFDEVICE>(device);
    return STATUS_SUCCESS;
}

// Takes the record's explicit members; WdfUseDefault keeps what was there.
void MergeTriState(WDF_TRI_STATE& into, WDF_TRI_STATE from)
{
    if (from != WdfUseDefault) into = from;
}

void FxWdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE State)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceSetDeviceState");
    if (device == nullptr || State == nullptr ||
        !CheckSize(fw, State->Size, sizeof(*State), "WdfDeviceSetDeviceState", "WDF_DEVICE_STATE"))
        return;
    MergeTriState(device->state.Disabled, State->Disabled);
    MergeTriState(device->state.DontDisplayInUI, State->DontDisplayInUI);
    MergeTriState(device->state.Failed, State->Failed);
    MergeTriState(device->state.NotDisableable, State->NotDisableable);
    MergeTriState(device->state.Removed, State->Removed);
    MergeTriState(device->state.ResourcesChanged, State->ResourcesChanged);
}

void FxWdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES Caps)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceSetPnpCapabilities");
    if (device == nullptr || Caps == nullptr ||
        !CheckSize(fw, Caps->Size, sizeof(*Caps), "WdfDeviceSetPnpCapabilities",
                   "WDF_DEVICE_PNP_CAPABILITIES"))
        return;
    auto& c = device->caps;
    MergeTriState(c.LockSupported, Caps->LockSupported);
    MergeTriState(c.EjectSupported, Caps->EjectSupported);
    MergeTriState(c.Removable, Caps->Removable);
    MergeTriState(c.DockDevice, Caps->DockDevice);
    MergeTriState(c.UniqueID, Caps->UniqueID);
    MergeTriState(c.SilentInstall, Caps->SilentInstall);
    MergeTriState(c.SurpriseRemovalOK, Caps->SurpriseRemovalOK);
    MergeTriState(c.HardwareDisabled, Caps->HardwareDisabled);
    MergeTriState(c.NoDisplayInUI, Caps->NoDisplayInUI);
    if (Caps->Address != 0xFFFFFFFFu) c.Address = Caps->Address;
    if (Caps->UINumber != 0xFFFFFFFFu) c.UINumber = Caps->UINumber;
}

NTSTATUS FxWdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                          PCUNICODE_STRING ReferenceString)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceCreateDeviceInterface");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (InterfaceClassGUID == nullptr ||
        (ReferenceString != nullptr && !platform::wdf::UnicodeStringValid(ReferenceString)))
        return STATUS_INVALID_PARAMETER;
    if (std::find(device->interfaces.begin(), device->interfaces.end(), *InterfaceClassGUID) ==
        device->interfaces.end())
        device->interfaces.push_back(*InterfaceClassGUID);
    return STATUS_SUCCESS;
}

std::u16string MultiString(const std::vector<std::u16string>& ids)
{
    std::u16string text;
    for (const auto& id : ids) {
        text += id;
        text.push_back(u'\0');
    }
    text.push_back(u'\0');
    return text;
}

NTSTATUS FxWdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                  ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceQueryProperty");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (ResultLength == nullptr || (BufferLength != 0 && PropertyBuffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    const std::vector<std::u16string>* ids = nullptr;
    if (DeviceProperty == DevicePropertyHardwareID) ids = &device->description.HardwareIds;
    if (DeviceProperty == DevicePropertyCompatibleIDs) ids = &device->description.CompatibleIds;
    if (ids == nullptr || ids->empty()) {
        *ResultLength = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::u16string text = MultiString(*ids);
    const auto bytes = static_cast<ULONG>(text.size() * sizeof(char16_t));
    *ResultLength = bytes;
    if (BufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, text.data(), bytes);
    return STATUS_SUCCESS;
}

POWER_ACTION FxWdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    FX_FRAMEWORK(PowerActionNone)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetSystemPowerAction");
    return device != nullptr ? device->action : PowerActionNone;
}

NTSTATUS FxWdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceAssignS0IdleSettings");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Settings == nullptr ||
        !CheckSize(fw, Settings->Size, sizeof(*Settings), "WdfDeviceAssignS0IdleSettings",
                   "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS"))
        return STATUS_INVALID_PARAMETER;
    if (!device->policyOwner) return STATUS_INVALID_DEVICE_REQUEST;
    if (Settings->IdleCaps < IdleCannotWakeFromS0 || Settings->IdleCaps > IdleUsbSelectiveSuspend)
        return STATUS_INVALID_PARAMETER;
    device->idle = *Settings;
    device->idleSettingsAssigned = true;
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceAssignSxWakeSettings");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Settings == nullptr ||
        !CheckSize(fw, Settings->Size, sizeof(*Settings), "WdfDeviceAssignSxWakeSettings",
                   "WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS"))
        return STATUS_INVALID_PARAMETER;
    if (!device->policyOwner) return STATUS_INVALID_DEVICE_REQUEST;
    device->wake = *Settings;
    device->wakeSettingsAssigned = true;
    return STATUS_SUCCESS;
}

NTSTATUS EnterD0Locked(Framework::Impl* fw, FxDevice* device, POWER_ACTION action,
                       WDF_POWER_DEVICE_STATE previous);

NTSTATUS FxWdfDeviceStopIdle(WDFDEVICE Device, BOOLEAN WaitForD0)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceStopIdle");
        if (device == nullptr) return STATUS_INVALID_HANDLE;
        if (device->inD0) {
            ++device->stopIdleCount;
            return STATUS_SUCCESS;
        }
        if (!device->idleArmed) {
            if (WaitForD0) return STATUS_INVALID_DEVICE_STATE; // not idle: it is not coming back by itself
            ++device->stopIdleCount;
            return STATUS_PENDING;
        }
        if (fw->pnpThread.load() == std::this_thread::get_id()) {
            AddFault(fw, FaultKind::InvalidCall,
                     "WdfDeviceStopIdle: waiting for D0 inside a Plug and Play callback");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // Back from S0 idle: the framework powers the device up for the caller.
    std::lock_guard pnp(fw->pnp);
    NTSTATUS status = STATUS_SUCCESS;
    bool armed;
    {
        std::lock_guard lock(fw->mu);
        armed = device->idleArmed && !device->inD0 && !device->deleted;
    }
    if (armed) status = EnterD0Locked(fw, device, PowerActionNone, WdfPowerDeviceD3);
    std::lock_guard lock(fw->mu);
    if (!NT_SUCCESS(status)) return status;
    if (!device->inD0) return STATUS_INVALID_DEVICE_STATE;
    ++device->stopIdleCount;
    return STATUS_SUCCESS;
}

void FxWdfDeviceResumeIdle(WDFDEVICE Device)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceResumeIdle");
    if (device == nullptr) return;
    if (device->stopIdleCount == 0) {
        AddFault(fw, FaultKind::InvalidCall, "WdfDeviceResumeIdle without WdfDeviceStopIdle");
        return;
    }
    --device->stopIdleCount;
}

WDFIOTARGET FxWdfDeviceGetIoTarget(WDFDEVICE Device)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetIoTarget");
    return device != nullptr ? reinterpret_cast<WDFIOTARGET>(device->localTarget) : nullptr;
}

WDFQUEUE FxWdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetDefaultQueue");
    return device != nullptr ? reinterpret_cast<WDFQUEUE>(device->defaultQueue) : nullptr;
}

WDFDRIVER FxWdfDeviceGetDriver(WDFDEVICE Device)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetDriver");
    return device != nullptr ? reinterpret_cast<WDFDRIVER>(fw->driver) : nullptr;
}

ULONG FxWdfCmResourceListGetCount(WDFCMRESLIST List)
{
    FX_FRAMEWORK(0)
    std::lock_guard lock(fw->mu);
    auto* list = Find<FxResourceList>(fw, List, ObjectKind::ResourceList, "WdfCmResourceListGetCount");
    return list != nullptr ? static_cast<ULONG>(list->descriptors.size()) : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR FxWdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    auto* list = Find<FxResourceList>(fw, List, ObjectKind::ResourceList, "WdfCmResourceListGetDescriptor");
    if (list == nullptr || Index >= list->descriptors.size()) return nullptr;
    return &list->descriptors[Index];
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
    if (Config->DefaultQueue && device->defaultQueue != nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfIoQueueCreate: the device has a default queue already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    FxQueue* queue = CreateObject<FxQueue>(fw, QueueAttributes, device, "WdfIoQueueCreate", &status);
    if (queue == nullptr) return status;
    queue->config = *Config;
    queue->powerManaged = Config->PowerManaged != WdfFalse;
    queue->device = device;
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
    if (bytes.empty()) return STATUS_BUFFER_TOO_SMALL;
    FxMemory*& slot = input ? request->inputMemory : request->outputMemory;
    if (slot == nullptr) {
        NTSTATUS status;
        slot = CreateObject<FxMemory>(fw, nullptr, request, "WdfRequestRetrieveMemory", &status);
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

void CompleteCall(WDFREQUEST Request, NTSTATUS Status, const ULONG_PTR* Information, const char* function)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    const auto it = fw->objects.find(Request);
    if (it == fw->objects.end() || it->second->kind != ObjectKind::Request) {
        AddFault(fw, FaultKind::InvalidHandle,
                 std::string(function) + ": not a request: " + HandleText(Request));
        return;
    }
    auto* request = static_cast<FxRequest*>(it->second.get());
    if (request->state == FxRequest::State::Completed) {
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
    if (request->cancelRoutine != nullptr && !request->cancelOwned)
        AddFault(fw, FaultKind::CompletedWhileCancelable,
                 std::string(function) + ": request " + HandleText(Request) +
                     " completed while marked cancelable");
    ULONG_PTR information = Information != nullptr ? *Information : request->information;
    if (information > request->output.size()) {
        AddFault(fw, FaultKind::InformationTooLarge,
                 std::string(function) + ": information " + std::to_string(information) +
                     " beyond the output buffer of " + std::to_string(request->output.size()) + " bytes");
        information = request->output.size();
    }
    FxQueue* queue = request->queue;
    FinishRequest(fw, request, Status, information);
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
        if (!request->cancelRequested || request->cancelOwned) {
            request->cancelRoutine = Routine;
            return STATUS_SUCCESS;
        }
        if (ex) return STATUS_CANCELLED;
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
    if (!request->stopDelivered) {
        AddFault(fw, FaultKind::InvalidCall, "WdfRequestStopAcknowledge outside EvtIoStop");
        return;
    }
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

PVOID FxWdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxMemory* memory = Find<FxMemory>(fw, Memory, ObjectKind::Memory, "WdfMemoryGetBuffer");
    if (memory == nullptr) return nullptr;
    if (BufferSize != nullptr) *BufferSize = memory->size;
    return memory->buffer;
}

NTSTATUS FxWdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE, ULONG, size_t BufferSize,
                           WDFMEMORY* Memory, PVOID* Buffer)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (Memory == nullptr || BufferSize == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxMemory* memory = CreateObject<FxMemory>(fw, Attributes, fw->driver, "WdfMemoryCreate", &status);
    if (memory == nullptr) return status;
    memory->owned.assign(BufferSize, 0);
    memory->buffer = memory->owned.data();
    memory->size = BufferSize;
    *Memory = reinterpret_cast<WDFMEMORY>(memory);
    if (Buffer != nullptr) *Buffer = memory->buffer;
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                       WDFMEMORY* Memory)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (Memory == nullptr || Buffer == nullptr || BufferSize == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxMemory* memory =
        CreateObject<FxMemory>(fw, Attributes, fw->driver, "WdfMemoryCreatePreallocated", &status);
    if (memory == nullptr) return status;
    memory->buffer = static_cast<BYTE*>(Buffer);
    memory->size = BufferSize;
    *Memory = reinterpret_cast<WDFMEMORY>(memory);
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfIoTargetStart(WDFIOTARGET IoTarget)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    FxIoTarget* target;
    {
        std::lock_guard lock(fw->mu);
        target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetStart");
        if (target == nullptr) return STATUS_INVALID_HANDLE;
        if (!target->opened || target->state == FxIoTarget::State::Closed) return STATUS_INVALID_DEVICE_STATE;
        target->state = FxIoTarget::State::Started;
    }
    UsbTargetStarted(fw, target); // a USB pipe's continuous reader starts reading
    return STATUS_SUCCESS;
}

void FxWdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    FX_FRAMEWORK()
    FxIoTarget* target;
    {
        std::lock_guard lock(fw->mu);
        target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetStop");
        if (target == nullptr) return;
        if (Action < WdfIoTargetCancelSentIo || Action > WdfIoTargetLeaveSentIoPending)
            AddFault(fw, FaultKind::InvalidCall, "WdfIoTargetStop: undefined action");
        if (target->state == FxIoTarget::State::Started) target->state = FxIoTarget::State::Stopped;
    }
    // Only USB pipes send I/O of the framework's own (the continuous reader's reads): their
    // pending reads are cancelled and the reader ends before the stop returns.
    UsbTargetStopped(fw, target);
}

NTSTATUS FxWdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                             WDFIOTARGET* IoTarget)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfIoTargetCreate");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (IoTarget == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxIoTarget* target =
        CreateObject<FxIoTarget>(fw, IoTargetAttributes, device, "WdfIoTargetCreate", &status);
    if (target == nullptr) return status;
    target->device = device;
    *IoTarget = reinterpret_cast<WDFIOTARGET>(target);
    return STATUS_SUCCESS;
}

void FxWdfIoTargetClose(WDFIOTARGET IoTarget)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    if (FxIoTarget* target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetClose"))
        target->state = FxIoTarget::State::Closed;
}

WDFDEVICE FxWdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxIoTarget* target = Find<FxIoTarget>(fw, IoTarget, ObjectKind::IoTarget, "WdfIoTargetGetDevice");
    return target != nullptr ? reinterpret_cast<WDFDEVICE>(target->device) : nullptr;
}

// Timers run their callback on a worker thread of their own; due times follow the process clock.
void TimerLoop(Framework::Impl* fw, FxTimer* timer)
{
    std::unique_lock lock(fw->mu);
    while (!timer->quit) {
        if (!timer->armed) {
            timer->cv.wait(lock);
            continue;
        }
        if (timer->cv.wait_until(lock, timer->due) != std::cv_status::timeout) continue;
        if (!timer->armed || timer->quit || std::chrono::steady_clock::now() < timer->due) continue;
        if (timer->config.Period == 0)
            timer->armed = false;
        else
            timer->due += platform::ClockRealDuration(timer->config.Period);
        timer->inCallback = true;
        timer->callbackThread = std::this_thread::get_id();
        const PFN_WDF_TIMER callback = timer->config.EvtTimerFunc;
        lock.unlock();
        callback(reinterpret_cast<WDFTIMER>(timer));
        lock.lock();
        timer->inCallback = false;
        fw->cv.notify_all();
    }
}

NTSTATUS FxWdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (Config == nullptr || Timer == nullptr ||
        !CheckSize(fw, Config->Size, sizeof(*Config), "WdfTimerCreate", "WDF_TIMER_CONFIG") ||
        Config->EvtTimerFunc == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfTimerCreate: a timer needs a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    FxTimer* timer = CreateObject<FxTimer>(fw, Attributes, nullptr, "WdfTimerCreate", &status);
    if (timer == nullptr) return status;
    timer->config = *Config;
    timer->worker = std::thread([fw, timer] { TimerLoop(fw, timer); });
    *Timer = reinterpret_cast<WDFTIMER>(timer);
    return STATUS_SUCCESS;
}

BOOLEAN FxWdfTimerStart(WDFTIMER Timer, LONGLONG DueTime)
{
    FX_FRAMEWORK(FALSE)
    std::lock_guard lock(fw->mu);
    FxTimer* timer = Find<FxTimer>(fw, Timer, ObjectKind::Timer, "WdfTimerStart");
    if (timer == nullptr) return FALSE;
    const bool wasArmed = timer->armed;
    // Negative: relative, in 100 ns units. An absolute time (positive) is taken as due now.
    const ULONGLONG ms = DueTime < 0 ? (static_cast<ULONGLONG>(-DueTime) + 9999) / 10000 : 0;
    timer->due = std::chrono::steady_clock::now() + platform::ClockRealDuration(ms);
    timer->armed = true;
    timer->cv.notify_all();
    return wasArmed ? TRUE : FALSE;
}

BOOLEAN FxWdfTimerStop(WDFTIMER Timer, BOOLEAN Wait)
{
    FX_FRAMEWORK(FALSE)
    std::unique_lock lock(fw->mu);
    FxTimer* timer = Find<FxTimer>(fw, Timer, ObjectKind::Timer, "WdfTimerStop");
    if (timer == nullptr) return FALSE;
    const bool wasArmed = timer->armed;
    timer->armed = false;
    timer->cv.notify_all();
    if (Wait && timer->callbackThread != std::this_thread::get_id())
        fw->cv.wait(lock, [timer] { return !timer->inCallback; });
    return wasArmed ? TRUE : FALSE;
}

WDFOBJECT FxWdfTimerGetParentObject(WDFTIMER Timer)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxTimer* timer = Find<FxTimer>(fw, Timer, ObjectKind::Timer, "WdfTimerGetParentObject");
    return timer != nullptr ? timer->parent : nullptr;
}

NTSTATUS FxWdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFSPINLOCK* SpinLock)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxSpinLock* object = CreateObject<FxSpinLock>(fw, Attributes, fw->driver, "WdfSpinLockCreate", &status);
    if (object == nullptr) return status;
    *SpinLock = reinterpret_cast<WDFSPINLOCK>(object);
    return STATUS_SUCCESS;
}

template <typename T> T* FindLock(WDFOBJECT handle, ObjectKind kind, const char* function)
{
    Framework::Impl* fw = gFramework.load();
    if (fw == nullptr) return nullptr;
    std::lock_guard lock(fw->mu);
    return Find<T>(fw, handle, kind, function);
}

void FxWdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    if (auto* object = FindLock<FxSpinLock>(SpinLock, ObjectKind::SpinLock, "WdfSpinLockAcquire"))
        object->lock.lock();
}

void FxWdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    if (auto* object = FindLock<FxSpinLock>(SpinLock, ObjectKind::SpinLock, "WdfSpinLockRelease"))
        object->lock.unlock();
}

NTSTATUS FxWdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFWAITLOCK* Lock)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (Lock == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    FxWaitLock* object = CreateObject<FxWaitLock>(fw, Attributes, fw->driver, "WdfWaitLockCreate", &status);
    if (object == nullptr) return status;
    *Lock = reinterpret_cast<WDFWAITLOCK>(object);
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    auto* object = FindLock<FxWaitLock>(Lock, ObjectKind::WaitLock, "WdfWaitLockAcquire");
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    if (Timeout == nullptr) {
        object->lock.lock();
        return STATUS_SUCCESS;
    }
    const ULONGLONG ms = *Timeout < 0 ? (static_cast<ULONGLONG>(-*Timeout) + 9999) / 10000 : 0;
    return object->lock.try_lock_for(platform::ClockRealDuration(ms)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void FxWdfWaitLockRelease(WDFWAITLOCK Lock)
{
    if (auto* object = FindLock<FxWaitLock>(Lock, ObjectKind::WaitLock, "WdfWaitLockRelease"))
        object->lock.unlock();
}

#undef FX_FRAMEWORK

// --- the Plug and Play and power walk (the caller holds fw->pnp) ----------------------------

struct PnpScope {
    explicit PnpScope(Framework::Impl* fw)
        : fw_(fw), previous_(fw->pnpThread.exchange(std::this_thread::get_id()))
    {
    }
    ~PnpScope() { fw_->pnpThread.store(previous_); }
    Framework::Impl* fw_;
    std::thread::id previous_;
};

void SetAction(Framework::Impl* fw, FxDevice* device, POWER_ACTION action)
{
    std::lock_guard lock(fw->mu);
    device->action = action;
}

NTSTATUS EnterD0Locked(Framework::Impl* fw, FxDevice* device, POWER_ACTION action,
                       WDF_POWER_DEVICE_STATE previous)
{
    PnpScope scope(fw);
    SetAction(fw, device, action);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->pnp.EvtDeviceD0Entry != nullptr)
        status = device->pnp.EvtDeviceD0Entry(reinterpret_cast<WDFDEVICE>(device), previous);
    if (NT_SUCCESS(status) && device->pnp.EvtDeviceD0EntryPostInterruptsEnabled != nullptr)
        status =
            device->pnp.EvtDeviceD0EntryPostInterruptsEnabled(reinterpret_cast<WDFDEVICE>(device), previous);
    bool disarm = false;
    const bool entered = NT_SUCCESS(status);
    {
        std::lock_guard lock(fw->mu);
        if (entered) {
            device->inD0 = true;
            disarm = device->idleArmed;
            device->idleArmed = false;
            if (device->localTarget->state == FxIoTarget::State::Stopped)
                device->localTarget->state = FxIoTarget::State::Started;
        }
    }
    if (disarm && device->policy.EvtDeviceDisarmWakeFromS0 != nullptr)
        device->policy.EvtDeviceDisarmWakeFromS0(reinterpret_cast<WDFDEVICE>(device));
    if (entered) RestartQueues(fw, device);
    SetAction(fw, device, PowerActionNone);
    return status;
}

NTSTATUS ExitD0Locked(Framework::Impl* fw, FxDevice* device, WDF_POWER_DEVICE_STATE target)
{
    NTSTATUS status = STATUS_SUCCESS;
    const auto handle = reinterpret_cast<WDFDEVICE>(device);
    if (device->pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr)
        status = device->pnp.EvtDeviceD0ExitPreInterruptsDisabled(handle, target);
    if (device->pnp.EvtDeviceD0Exit != nullptr) {
        const NTSTATUS exit = device->pnp.EvtDeviceD0Exit(handle, target);
        if (NT_SUCCESS(status)) status = exit;
    }
    std::lock_guard lock(fw->mu);
    device->inD0 = false;
    if (device->localTarget->state == FxIoTarget::State::Started)
        device->localTarget->state = FxIoTarget::State::Stopped;
    return status;
}

FxResourceList* MakeResourceList(Framework::Impl* fw, FxDevice* device,
                                 const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors)
{
    NTSTATUS status;
    FxResourceList* list = CreateObject<FxResourceList>(fw, nullptr, device, "PrepareHardware", &status);
    list->descriptors = descriptors;
    return list;
}

} // namespace

// --- services for the host's other parts ---------------------------------------------------------

Framework::Impl* HostFramework()
{
    return gFramework.load();
}

std::mutex& HostMutex(Framework::Impl* fw)
{
    return fw->mu;
}

void HostFault(Framework::Impl* fw, FaultKind kind, std::string text)
{
    AddFault(fw, kind, std::move(text));
}

FxObject* HostFind(Framework::Impl* fw, const void* handle, const ObjectKind* kind, const char* function)
{
    return FindObject(fw, handle, kind, function);
}

FxObject* HostRegister(Framework::Impl* fw, std::unique_ptr<FxObject> object,
                       PWDF_OBJECT_ATTRIBUTES attributes, FxObject* defaultParent, const char* function,
                       NTSTATUS* status)
{
    return RegisterObject(fw, std::move(object), attributes, defaultParent, function, status);
}

// --- the binding --------------------------------------------------------------------------------

namespace {

struct FunctionTable {
    std::array<platform::wdf::FrameworkFunctionPointer, platform::wdf::FrameworkFunctionCount> slots{};

    FunctionTable()
    {
#define FX_SLOT(name)                                                                                        \
    slots[platform::wdf::Framework##name] = reinterpret_cast<platform::wdf::FrameworkFunctionPointer>(       \
        static_cast<decltype(&::name)>(&Fx##name));
        FX_SLOT(WdfDriverCreate)
        FX_SLOT(WdfGetDriver)
        FX_SLOT(WdfObjectDelete)
        FX_SLOT(WdfObjectGetTypedContextWorker)
        FX_SLOT(WdfObjectReference)
        FX_SLOT(WdfObjectDereference)
        FX_SLOT(WdfDeviceInitSetPnpPowerEventCallbacks)
        FX_SLOT(WdfDeviceInitSetPowerPolicyEventCallbacks)
        FX_SLOT(WdfDeviceInitSetPowerPolicyOwnership)
        FX_SLOT(WdfDeviceCreate)
        FX_SLOT(WdfDeviceSetDeviceState)
        FX_SLOT(WdfDeviceSetPnpCapabilities)
        FX_SLOT(WdfDeviceCreateDeviceInterface)
        FX_SLOT(WdfDeviceQueryProperty)
        FX_SLOT(WdfDeviceGetSystemPowerAction)
        FX_SLOT(WdfDeviceAssignS0IdleSettings)
        FX_SLOT(WdfDeviceAssignSxWakeSettings)
        FX_SLOT(WdfDeviceStopIdle)
        FX_SLOT(WdfDeviceResumeIdle)
        FX_SLOT(WdfDeviceGetIoTarget)
        FX_SLOT(WdfDeviceGetDefaultQueue)
        FX_SLOT(WdfDeviceGetDriver)
        FX_SLOT(WdfCmResourceListGetCount)
        FX_SLOT(WdfCmResourceListGetDescriptor)
        FX_SLOT(WdfIoQueueCreate)
        FX_SLOT(WdfIoQueueGetDevice)
        FX_SLOT(WdfRequestGetParameters)
        FX_SLOT(WdfRequestRetrieveInputMemory)
        FX_SLOT(WdfRequestRetrieveOutputMemory)
        FX_SLOT(WdfRequestRetrieveInputBuffer)
        FX_SLOT(WdfRequestRetrieveOutputBuffer)
        FX_SLOT(WdfRequestComplete)
        FX_SLOT(WdfRequestCompleteWithInformation)
        FX_SLOT(WdfRequestSetInformation)
        FX_SLOT(WdfRequestGetInformation)
        FX_SLOT(WdfRequestGetStatus)
        FX_SLOT(WdfRequestMarkCancelable)
        FX_SLOT(WdfRequestMarkCancelableEx)
        FX_SLOT(WdfRequestUnmarkCancelable)
        FX_SLOT(WdfRequestIsCanceled)
        FX_SLOT(WdfRequestStopAcknowledge)
        FX_SLOT(WdfRequestGetIoQueue)
        FX_SLOT(WdfMemoryGetBuffer)
        FX_SLOT(WdfMemoryCreate)
        FX_SLOT(WdfMemoryCreatePreallocated)
        FX_SLOT(WdfIoTargetStart)
        FX_SLOT(WdfIoTargetStop)
        FX_SLOT(WdfIoTargetCreate)
        FX_SLOT(WdfIoTargetClose)
        FX_SLOT(WdfIoTargetGetDevice)
        FX_SLOT(WdfTimerCreate)
        FX_SLOT(WdfTimerStart)
        FX_SLOT(WdfTimerStop)
        FX_SLOT(WdfTimerGetParentObject)
        FX_SLOT(WdfSpinLockCreate)
        FX_SLOT(WdfSpinLockAcquire)
        FX_SLOT(WdfSpinLockRelease)
        FX_SLOT(WdfWaitLockCreate)
        FX_SLOT(WdfWaitLockAcquire)
        FX_SLOT(WdfWaitLockRelease)
#undef FX_SLOT
        UsbFillSlots(slots.data());
        SpbFillSlots(slots.data());
    }
};

const FunctionTable& Table()
{
    static const FunctionTable table;
    return table;
}

} // namespace

const platform::wdf::Binding& Framework::Binding()
{
    static const platform::wdf::Binding binding{
        sizeof(platform::wdf::Binding),
        platform::wdf::kFrameworkMajorVersion,
        platform::wdf::kFrameworkMinorVersion,
        static_cast<ULONG>(Table().slots.size()),
        Table().slots.data(),
    };
    return binding;
}

const platform::wdf::Binding& FrameworkBinding()
{
    return Framework::Binding();
}

const char* ObjectKindName(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::Driver:
        return "driver";
    case ObjectKind::Device:
        return "device";
    case ObjectKind::Queue:
        return "queue";
    case ObjectKind::Request:
        return "request";
    case ObjectKind::Memory:
        return "memory";
    case ObjectKind::IoTarget:
        return "I/O target";
    case ObjectKind::ResourceList:
        return "resource list";
    case ObjectKind::Timer:
        return "timer";
    case ObjectKind::SpinLock:
        return "spin lock";
    case ObjectKind::WaitLock:
        return "wait lock";
    case ObjectKind::UsbDevice:
        return "USB device";
    case ObjectKind::UsbInterface:
        return "USB interface";
    }
    return "object";
}

const char* FaultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::CompletedTwice:
        return "completed twice";
    case FaultKind::NeverCompleted:
        return "never completed";
    case FaultKind::CallAfterRelease:
        return "call after release";
    case FaultKind::DeletedObject:
        return "deleted object";
    case FaultKind::InvalidHandle:
        return "invalid handle";
    case FaultKind::CompletedWhileCancelable:
        return "completed while cancelable";
    case FaultKind::StopNotAnswered:
        return "stop not answered";
    case FaultKind::InformationTooLarge:
        return "information too large";
    case FaultKind::InvalidCall:
        return "invalid call";
    }
    return "fault";
}

// --- descriptions -------------------------------------------------------------------------------

DeviceDescription UsbDeviceDescription(const std::u16string& hardwareId, platform::VirtualUsbDevice* usb)
{
    DeviceDescription description;
    description.HardwareIds = {hardwareId};
    description.Usb = usb;
    return description;
}

DeviceDescription SpiDeviceDescription(const std::u16string& hardwareId, platform::VirtualSpbDevice* spb)
{
    DeviceDescription description;
    description.HardwareIds = {hardwareId};
    description.Spb = spb;
    CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt{};
    interrupt.Type = CmResourceTypeInterrupt;
    interrupt.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
    interrupt.u.Interrupt.Level = 0x50;
    interrupt.u.Interrupt.Vector = 0x50;
    interrupt.u.Interrupt.Affinity = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR gpio{};
    gpio.Type = CmResourceTypeConnection;
    gpio.u.Connection.Class = CM_RESOURCE_CONNECTION_CLASS_GPIO;
    gpio.u.Connection.Type = CM_RESOURCE_CONNECTION_TYPE_GPIO_IO;
    gpio.u.Connection.IdLowPart = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR spi{};
    spi.Type = CmResourceTypeConnection;
    spi.u.Connection.Class = CM_RESOURCE_CONNECTION_CLASS_SERIAL;
    spi.u.Connection.Type = CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI;
    spi.u.Connection.IdLowPart = 2;
    description.RawResources = {interrupt, gpio, spi};
    description.TranslatedResources = description.RawResources;
    return description;
}

// --- pending I/O --------------------------------------------------------------------------------

bool PendingIo::Wait(DWORD timeoutMs) const
{
    std::unique_lock lock(shared_->m);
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
    return shared_->output;
}

void PendingIo::Cancel() const
{
    Framework::Impl* fw;
    FxRequest* request;
    {
        std::lock_guard lock(shared_->m);
        fw = shared_->framework;
        request = shared_->request;
    }
    if (fw != nullptr && request != nullptr) CancelRequest(fw, request);
}

// --- the framework ------------------------------------------------------------------------------

Framework::Framework(HostOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    const auto bytes = static_cast<USHORT>(impl_->registryPath.size() * sizeof(WCHAR));
    impl_->driverObject.Size = sizeof(DRIVER_OBJECT);
    impl_->driverObject.RegistryPath = {bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)),
                                        impl_->registryPath.data()};
    impl_->driverObject.Framework = impl_.get();
    impl_->module.SetFramework(impl_.get());
    gFramework.store(impl_.get());
}

Framework::~Framework()
{
    UnloadDriver();
    for (auto& thread : impl_->dispatchThreads)
        if (thread.joinable()) thread.join();
    for (auto& [handle, object] : impl_->objects)
        if (object->kind == ObjectKind::Timer)
            TimerShutdown(impl_.get(), static_cast<FxTimer*>(object.get()));
    for (auto& io : impl_->ios) {
        std::lock_guard lock(io->m);
        io->framework = nullptr;
        io->request = nullptr;
    }
    Impl* expected = impl_.get();
    gFramework.compare_exchange_strong(expected, nullptr);
}

const std::string& Framework::ErrorText() const
{
    return impl_->errorText;
}

NTSTATUS Framework::LoadModule(const std::string& path)
{
    std::lock_guard pnp(impl_->pnp);
    if (impl_->driver != nullptr || impl_->module.Loaded() || impl_->inProcess) {
        impl_->errorText = "a driver is loaded already";
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!impl_->module.Load(path)) {
        impl_->errorText = impl_->module.ErrorText();
        return impl_->module.Error() == ModuleError::NotFound ? STATUS_OBJECT_NAME_NOT_FOUND
                                                              : STATUS_UNSUCCESSFUL;
    }
    gFramework.store(impl_.get());
    const NTSTATUS status = impl_->module.CallEntry(&Binding());
    impl_->errorText = impl_->module.ErrorText();
    if (!NT_SUCCESS(status)) {
        if (impl_->driver != nullptr) DeleteTree(impl_.get(), impl_->driver);
        impl_->driver = nullptr;
        impl_->module.Unload();
    }
    return status;
}

NTSTATUS Framework::AttachInProcess(DriverEntryRoutine driverEntry)
{
    std::lock_guard pnp(impl_->pnp);
    if (impl_->driver != nullptr || impl_->module.Loaded() || impl_->inProcess || driverEntry == nullptr) {
        impl_->errorText = "a driver is loaded already, or no entry was given";
        return STATUS_INVALID_DEVICE_STATE;
    }
    gFramework.store(impl_.get());
    NTSTATUS status = platform::wdf::BindingAttach(&Binding(), impl_.get());
    if (!NT_SUCCESS(status)) return status;
    impl_->inProcess = true;
    status = driverEntry(&impl_->driverObject, &impl_->driverObject.RegistryPath);
    if (!NT_SUCCESS(status)) {
        impl_->errorText = "DriverEntry returned " + StatusText(status);
        if (impl_->driver != nullptr) DeleteTree(impl_.get(), impl_->driver);
        impl_->driver = nullptr;
        platform::wdf::BindingDetach();
        impl_->inProcess = false;
    }
    return status;
}

void Framework::UnloadDriver()
{
    std::lock_guard pnp(impl_->pnp);
    if (impl_->device != nullptr) ReleaseDevice();
    if (impl_->driver != nullptr) {
        if (impl_->driver->config.EvtDriverUnload != nullptr)
            impl_->driver->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(impl_->driver));
        DeleteTree(impl_.get(), impl_->driver);
        impl_->driver = nullptr;
    }
    // Driver code may still run on dispatch threads; it must be done before the module goes.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        threads.swap(impl_->dispatchThreads);
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    if (impl_->inProcess) {
        platform::wdf::BindingDetach();
        impl_->inProcess = false;
    }
    impl_->module.Unload();
}

NTSTATUS Framework::AddDevice(const DeviceDescription& description)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    PFN_WDF_DRIVER_DEVICE_ADD add;
    WDFDEVICE_INIT init;
    {
        std::lock_guard lock(fw->mu);
        if (fw->driver == nullptr || fw->device != nullptr) return STATUS_INVALID_DEVICE_STATE;
        add = fw->driver->config.EvtDriverDeviceAdd;
        fw->pendingInit = &init;
        fw->pendingDescription = &description;
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        PnpScope scope(fw);
        if (add != nullptr) status = add(reinterpret_cast<WDFDRIVER>(fw->driver), &init);
    }
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        fw->pendingInit = nullptr;
        fw->pendingDescription = nullptr;
        device = fw->device;
        if (NT_SUCCESS(status) && device == nullptr) {
            AddFault(fw, FaultKind::InvalidCall, "device-add succeeded without creating a device");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (!NT_SUCCESS(status) && device != nullptr) {
        // A failed device-add leaves no device: the framework deletes what was created.
        {
            std::lock_guard lock(fw->mu);
            device->stage = DeviceStage::Released;
        }
        DeleteTree(fw, device);
        std::lock_guard lock(fw->mu);
        fw->device = nullptr;
    }
    return status;
}

NTSTATUS Framework::PrepareHardware()
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || device->stage != DeviceStage::Added) return STATUS_INVALID_DEVICE_STATE;
        device->raw = MakeResourceList(fw, device, device->description.RawResources);
        device->translated = MakeResourceList(fw, device, device->description.TranslatedResources);
        device->prepareAttempted = true;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (device->pnp.EvtDevicePrepareHardware != nullptr) {
        PnpScope scope(fw);
        status = device->pnp.EvtDevicePrepareHardware(reinterpret_cast<WDFDEVICE>(device),
                                                      reinterpret_cast<WDFCMRESLIST>(device->raw),
                                                      reinterpret_cast<WDFCMRESLIST>(device->translated));
    }
    std::lock_guard lock(fw->mu);
    if (NT_SUCCESS(status)) device->stage = DeviceStage::Prepared;
    return status;
}

NTSTATUS Framework::EnterD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE previous)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || device->stage != DeviceStage::Prepared || device->inD0)
            return STATUS_INVALID_DEVICE_STATE;
    }
    return EnterD0Locked(fw, device, action, previous);
}

NTSTATUS Framework::ExitD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE target)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || !device->inD0) return STATUS_INVALID_DEVICE_STATE;
    }
    PnpScope scope(fw);
    SetAction(fw, device, action);
    StopQueues(fw, device, WdfRequestStopActionSuspend, true);
    const NTSTATUS status = ExitD0Locked(fw, device, target);
    SetAction(fw, device, PowerActionNone);
    return status;
}

NTSTATUS Framework::IdleS0(POWER_ACTION action)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    bool canWake;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || !device->inD0) return STATUS_INVALID_DEVICE_STATE;
        if (!device->idleSettingsAssigned) return STATUS_INVALID_DEVICE_REQUEST;
        if (device->stopIdleCount > 0) return STATUS_DEVICE_BUSY;
        canWake =
            device->idle.IdleCaps == IdleCanWakeFromS0 || device->idle.IdleCaps == IdleUsbSelectiveSuspend;
    }
    PnpScope scope(fw);
    SetAction(fw, device, action);
    StopQueues(fw, device, WdfRequestStopActionSuspend, true);
    if (canWake && device->policy.EvtDeviceArmWakeFromS0 != nullptr) {
        const NTSTATUS armed = device->policy.EvtDeviceArmWakeFromS0(reinterpret_cast<WDFDEVICE>(device));
        if (!NT_SUCCESS(armed)) {
            // The device stays in D0 when wake cannot be armed.
            RestartQueues(fw, device);
            SetAction(fw, device, PowerActionNone);
            return armed;
        }
    }
    const NTSTATUS status = ExitD0Locked(fw, device, WdfPowerDeviceD3);
    {
        std::lock_guard lock(fw->mu);
        device->idleArmed = true;
    }
    SetAction(fw, device, PowerActionNone);
    return status;
}

NTSTATUS Framework::QueryRemove()
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr) return STATUS_INVALID_DEVICE_STATE;
    }
    PnpScope scope(fw);
    if (device->pnp.EvtDeviceQueryRemove == nullptr) return STATUS_SUCCESS;
    return device->pnp.EvtDeviceQueryRemove(reinterpret_cast<WDFDEVICE>(device));
}

void Framework::SurpriseRemove()
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || device->surpriseRemoved) return;
        device->surpriseRemoved = true;
    }
    PnpScope scope(fw);
    if (device->pnp.EvtDeviceSurpriseRemoval != nullptr)
        device->pnp.EvtDeviceSurpriseRemoval(reinterpret_cast<WDFDEVICE>(device));
}

NTSTATUS Framework::ReleaseDevice(POWER_ACTION action)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    bool inD0;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr) return STATUS_INVALID_DEVICE_STATE;
        inD0 = device->inD0;
    }
    PnpScope scope(fw);
    SetAction(fw, device, action);
    StopQueues(fw, device, WdfRequestStopActionPurge, false);
    if (inD0) ExitD0Locked(fw, device, WdfPowerDeviceD3Final);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->prepareAttempted && device->pnp.EvtDeviceReleaseHardware != nullptr)
        status = device->pnp.EvtDeviceReleaseHardware(reinterpret_cast<WDFDEVICE>(device),
                                                      reinterpret_cast<WDFCMRESLIST>(device->translated));
    {
        std::lock_guard lock(fw->mu);
        for (FxQueue* queue : device->queues) {
            for (FxRequest* request : std::vector<FxRequest*>(queue->open)) {
                if (request->state == FxRequest::State::Presented) {
                    AddFault(fw, FaultKind::NeverCompleted,
                             "request " + HandleText(request) + " (code " + Hex(request->code) +
                                 ") was never completed by release; the framework cancels it");
                    request->closedByHost = true;
                }
                FinishRequest(fw, request, STATUS_CANCELLED, 0);
            }
        }
        device->stage = DeviceStage::Released;
        device->action = PowerActionNone;
        device->inD0 = false;
    }
    DeleteTree(fw, device);
    std::lock_guard lock(fw->mu);
    fw->device = nullptr;
    return status;
}

PendingIo Framework::DeviceIoControl(ULONG code, std::span<const BYTE> input, size_t outputCapacity)
{
    Impl* fw = impl_.get();
    auto shared = std::make_shared<IoShared>();
    std::lock_guard lock(fw->mu);
    FxDevice* device = fw->device;
    FxQueue* queue = device != nullptr ? device->defaultQueue : nullptr;
    if (queue == nullptr || queue->deleted || device->stage == DeviceStage::Released) {
        shared->done = true;
        shared->status = STATUS_INVALID_DEVICE_STATE;
        return PendingIo(shared);
    }
    NTSTATUS status;
    FxRequest* request = CreateObject<FxRequest>(fw, nullptr, queue, "DeviceIoControl", &status);
    request->queue = queue;
    request->code = code;
    request->input.assign(input.begin(), input.end());
    request->output.assign(outputCapacity, 0);
    request->io = shared;
    request->serial = fw->nextSerial++;
    shared->framework = fw;
    shared->request = request;
    fw->ios.push_back(shared);
    queue->open.push_back(request);
    PumpQueue(fw, queue);
    return PendingIo(shared);
}

WDFDEVICE Framework::Device() const
{
    std::lock_guard lock(impl_->mu);
    return reinterpret_cast<WDFDEVICE>(impl_->device);
}

bool Framework::InD0() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr && impl_->device->inD0;
}

bool Framework::PowerPolicyOwner() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr && impl_->device->policyOwner;
}

WDF_DEVICE_STATE Framework::DeviceState() const
{
    std::lock_guard lock(impl_->mu);
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    return impl_->device != nullptr ? impl_->device->state : state;
}

WDF_DEVICE_PNP_CAPABILITIES Framework::PnpCapabilities() const
{
    std::lock_guard lock(impl_->mu);
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    return impl_->device != nullptr ? impl_->device->caps : caps;
}

std::vector<GUID> Framework::DeviceInterfaces() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr ? impl_->device->interfaces : std::vector<GUID>{};
}

bool Framework::S0IdleSettings(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings) const
{
    std::lock_guard lock(impl_->mu);
    if (impl_->device == nullptr || !impl_->device->idleSettingsAssigned) return false;
    if (settings != nullptr) *settings = impl_->device->idle;
    return true;
}

LONG Framework::StopIdleCount() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr ? impl_->device->stopIdleCount : 0;
}

std::vector<Fault> Framework::Faults() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->faults;
}

bool Framework::HasFault(FaultKind kind) const
{
    std::lock_guard lock(impl_->mu);
    return std::any_of(impl_->faults.begin(), impl_->faults.end(),
                       [kind](const Fault& f) { return f.Kind == kind; });
}

void Framework::ClearFaults()
{
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

} // namespace platform::host
