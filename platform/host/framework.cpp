// The framework host: the object registry, the driver's binding and unbinding, the framework
// objects' common functions and the function table the driver's forwarders reach.
#include "platform/host/framework.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/host/framework_impl.h"

namespace platform::host {

// The framework that HostFramework hands to the host's other parts. The constructor publishes it,
// LoadModule and AttachInProcess publish it again before the driver's entry runs, and the
// destructor clears it. With several Framework objects, the last one to store wins.
std::atomic<Framework::Impl*> gFramework{nullptr};

std::string Hex(ULONGLONG value)
{
    // Room for "0x", 16 digits and the terminator, 19 bytes at the widest.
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
    // The move comes last because the debug line above still reads text. Recording does not stop
    // the driver; the calling function decides what to return.
    fw->faults.push_back({kind, std::move(text)});
}

// Turns a driver's handle into its object, or records a fault and returns null. A null kind
// accepts any object. The caller must hold fw->mu, since both the object map and the fault list
// are touched. An object whose deletion has begun but not finished still passes, which lets its
// cleanup callback use the handle.
FxObject* FindObject(Framework::Impl* fw, const void* handle, const ObjectKind* kind, const char* function)
{
    if (handle == nullptr) {
        AddFault(fw, FaultKind::InvalidHandle, std::string(function) + ": NULL handle");
        return nullptr;
    }
    // The handle is used purely as a map key until it is found, so a garbage pointer is reported
    // without being dereferenced.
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
    // DeleteTree marks an object deleted but leaves it in the map, so a stale handle is still
    // recognised here and its kind can be named. The device's stage then separates use after
    // release from use of an object deleted earlier.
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

// The size must match exactly. Callers check it before reading further fields, so a record with
// another layout is refused rather than misread.
bool CheckSize(Framework::Impl* fw, ULONG size, size_t expected, const char* function, const char* record)
{
    if (size == expected) return true;
    AddFault(fw, FaultKind::InvalidCall,
             std::string(function) + ": " + record + " of size " + std::to_string(size) + ", expected " +
                 std::to_string(expected));
    return false;
}

// Links a new object into the tree and the map, and returns the pointer that serves as its handle.
// The caller holds fw->mu. All checks come before the first link, so on failure the object is
// simply destroyed on return and no parent refers to it. The status is written on both paths.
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
            // A bad explicit parent fails the creation; it does not fall back to the default
            // parent, which would give the object a different lifetime from the one asked for.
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
            // Stores the canonical type record, because FxWdfObjectGetTypedContextWorker later
            // compares by address and applies the same UniqueType rule.
            object->contextType = attributes->ContextTypeInfo->UniqueType != nullptr
                                      ? attributes->ContextTypeInfo->UniqueType
                                      : attributes->ContextTypeInfo;
            // The override can enlarge the context but not shrink it below the type's own size.
            const size_t bytes = std::max(attributes->ContextSizeOverride, object->contextType->ContextSize);
            // Counts in max_align_t elements so the context is aligned for any ordinary type,
            // rounds up and adds one spare. With 32-byte elements, a 40-byte context takes (40 +
            // 31) / 32 + 1 = 3 elements, and an empty one still takes 1, so its address is not
            // null.
            object->context.assign((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1,
                                   std::max_align_t{});
            std::memset(object->context.data(), 0, object->context.size() * sizeof(std::max_align_t));
        }
    }
    object->parent = parent;
    if (parent != nullptr) {
        // The parent keeps a plain pointer; ownership goes to the map below. The device is taken
        // from the parent, or is the parent itself, so it passes down through each level of
        // nesting.
        parent->children.push_back(object.get());
        object->device = parent->kind == ObjectKind::Device ? static_cast<FxDevice*>(parent) : parent->device;
    }
    // Taken before the move, after which the unique_ptr is empty.
    FxObject* raw = object.get();
    fw->objects.emplace(static_cast<const void*>(raw), std::move(object));
    *status = STATUS_SUCCESS;
    return raw;
}

// Deletes an object and its children: children first (latest first), each one's cleanup
// callback, then the destroy callback once its last reference is gone. Called without fw->mu.
void DeleteTree(Framework::Impl* fw, FxObject* object)
{
    // A copy is needed because each child removes itself from the parent's list as it is deleted.
    // The lock cannot be held over the loop either: the recursion takes it again, and so do
    // framework functions called from driver callbacks.
    std::vector<FxObject*> children;
    {
        std::lock_guard lock(fw->mu);
        // A cleanup callback may delete its own object or an ancestor; that nested call finds the
        // flag set and returns instead of recursing.
        if (object->deleting || object->deleted) return;
        object->deleting = true;
        children = object->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        DeleteTree(fw, *it);
    // These three steps come before the driver's cleanup callback, and the object is marked
    // deleted only after that callback has returned.
    if (object->kind == ObjectKind::Timer) TimerShutdown(fw, static_cast<FxTimer*>(object));
    UsbObjectDeleting(fw, object);
    InterruptObjectDeleting(fw, object);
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
        // The object's own existence counts as one reference. With one extra reference the count
        // goes from 2 to 1 here and destroy waits for FxWdfObjectDereference; without one it
        // reaches 0. The callback is picked under the lock but called after it, since it may call
        // back into the framework.
        if (--object->references == 0) destroy = object->destroy;
    }
    if (destroy != nullptr) destroy(object);
}

namespace {

void FxWdfObjectDelete(WDFOBJECT Object)
{
    FX_FRAMEWORK()
    FxObject* object;
    {
        std::lock_guard lock(fw->mu);
        object = FindObject(fw, Object, nullptr, "WdfObjectDelete");
        if (object == nullptr) return;
        // Refuses objects whose lifetime the host controls: the driver, the device, requests the
        // driver did not create, resource lists and a device's local I/O target. Deleting one of
        // these would pull it from under the host, so the call is recorded as a fault and changes
        // nothing.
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
    // Outside the block above, because DeleteTree takes the same mutex itself.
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
    // Types match by address, not by name or content. A mismatch, like an object without a
    // context, returns null without a fault, so a driver may probe for a type; a bad handle does
    // record one.
    if (wanted != object->contextType) return nullptr;
    return object->context.data();
}

void FxWdfObjectReference(WDFOBJECT Object)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    // FindObject refuses deleted objects, so a reference cannot be added once deletion has
    // finished.
    if (FxObject* object = FindObject(fw, Object, nullptr, "WdfObjectReference")) ++object->references;
}

void FxWdfObjectDereference(WDFOBJECT Object)
{
    FX_FRAMEWORK()
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    FxObject* object = nullptr;
    {
        std::lock_guard lock(fw->mu);
        // Looks in the map directly instead of using FindObject, which would reject a deleted
        // object; references held over the deletion must still be returned here.
        const auto it = fw->objects.find(Object);
        if (it == fw->objects.end()) {
            AddFault(fw, FaultKind::InvalidHandle,
                     "WdfObjectDereference: unknown handle " + HandleText(Object));
            return;
        }
        object = it->second.get();
        // A live object keeps its last reference for DeleteTree: at a count of 1 the call is
        // refused. A deleted object may go from 1 to 0, which runs destroy, and a further call at
        // 0 is refused, so destroy does not run twice.
        if (object->references <= (object->deleted ? 0 : 1)) {
            AddFault(fw, FaultKind::InvalidCall, "WdfObjectDereference without a matching reference");
            return;
        }
        if (--object->references == 0) destroy = object->destroy;
    }
    if (destroy != nullptr) destroy(object);
}

} // namespace

void ObjectFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfObjectDelete);
    FX_SLOT(WdfObjectGetTypedContextWorker);
    FX_SLOT(WdfObjectReference);
    FX_SLOT(WdfObjectDereference);
}

// --- services for the host's other parts ---------------------------------------------------------

Framework::Impl* HostFramework()
{
    return gFramework.load();
}

// HostFind, HostRegister and HostFault do not lock by themselves. Their callers take this mutex
// first and hold it for as long as they use the result, and must let go of it before calling
// driver code.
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
    // The braces set all slots to null before the groups below fill in theirs, so a function
    // without an implementation is a null slot rather than a stray pointer.
    std::array<platform::wdf::FrameworkFunctionPointer, platform::wdf::FrameworkFunctionCount> slots{};

    FunctionTable()
    {
        ObjectFillSlots(slots.data());
        DeviceFillSlots(slots.data());
        QueueFillSlots(slots.data());
        MemoryFillSlots(slots.data());
        IoTargetFillSlots(slots.data());
        TimerFillSlots(slots.data());
        LockFillSlots(slots.data());
        UsbFillSlots(slots.data());
        SpbFillSlots(slots.data());
        PowerFillSlots(slots.data());
        InterruptFillSlots(slots.data());
    }
};

const FunctionTable& Table()
{
    // Built on first use, which C++ makes thread-safe, and kept until the process ends. The
    // binding record holds a plain pointer to these slots, so they must not move.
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

// Gives DriverModule's CallEntry without arguments the same record that LoadModule and
// AttachInProcess pass.
const platform::wdf::Binding& FrameworkBinding()
{
    return Framework::Binding();
}

const char* ObjectKindName(ObjectKind kind)
{
    // Without a default case, a compiler that warns about switches can point out a newly added
    // kind. A value outside the enumeration falls through to the general word below.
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
    case ObjectKind::Interrupt:
        return "interrupt";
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

// --- the framework ------------------------------------------------------------------------------

Framework::Framework(HostOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    const auto bytes = static_cast<USHORT>(impl_->registryPath.size() * sizeof(WCHAR));
    // This driver object is for drivers attached in process; a loaded module gets the one inside
    // DriverModule. Both carry the same Framework pointer, so either leads back to this Impl.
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
    // UnloadDriver has joined the threads it found; this catches those started after it took the
    // list.
    for (auto& thread : impl_->dispatchThreads)
        if (thread.joinable()) thread.join();
    // A timer without a parent is not reached by deleting the driver's tree. The map also still
    // holds timers that DeleteTree has shut down, so TimerShutdown must accept a second call.
    for (auto& [handle, object] : impl_->objects)
        if (object->kind == ObjectKind::Timer)
            TimerShutdown(impl_.get(), static_cast<FxTimer*>(object.get()));
    for (auto& io : impl_->ios) {
        // Cuts the record's pointers back to this framework under the record's own lock, so code
        // that takes that lock later finds null instead of a destroyed object.
        std::lock_guard lock(io->m);
        io->framework = nullptr;
        io->request = nullptr;
    }
    // Clears the global pointer only if it still names this framework; a newer one may have
    // replaced it and must stay published.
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
    // One driver at a time, whichever way it came in. The pnp mutex keeps this test and the load
    // together against a concurrent attach or unload.
    if (impl_->driver != nullptr || impl_->module.Loaded() || impl_->inProcess) {
        impl_->errorText = "a driver is loaded already";
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!impl_->module.Load(path)) {
        impl_->errorText = impl_->module.ErrorText();
        return impl_->module.Error() == ModuleError::NotFound ? STATUS_OBJECT_NAME_NOT_FOUND
                                                              : STATUS_UNSUCCESSFUL;
    }
    // Must precede the entry, because the driver creates its objects from inside it and those
    // calls need to find this framework.
    gFramework.store(impl_.get());
    const NTSTATUS status = impl_->module.CallEntry(&Binding());
    impl_->errorText = impl_->module.ErrorText();
    if (!NT_SUCCESS(status)) {
        // The entry may have created its driver object before failing. It is deleted while the
        // module is still mapped, since its cleanup and destroy callbacks are code in that module.
        if (impl_->driver != nullptr) DeleteTree(impl_.get(), impl_->driver);
        impl_->driver = nullptr;
        impl_->module.Unload();
    }
    return status;
}

// Runs a driver already linked into this process: the binding is attached directly and the entry
// called as a plain function, with no module to load. A failed entry is undone in reverse order,
// so another attempt can follow.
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

// Takes the driver down from the outside in: device, unload callback, object tree, threads, then
// the binding or module that holds the code. Each step tests for its own work, so the call is
// harmless with nothing loaded, which the destructor relies on.
void Framework::UnloadDriver()
{
    std::lock_guard pnp(impl_->pnp);
    if (impl_->device != nullptr) ReleaseDevice();
    if (impl_->driver != nullptr) {
        // Called before the tree is deleted, so the driver's handle and its remaining objects
        // still work inside the callback.
        if (impl_->driver->config.EvtDriverUnload != nullptr)
            impl_->driver->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(impl_->driver));
        DeleteTree(impl_.get(), impl_->driver);
        impl_->driver = nullptr;
    }
    // Driver code may still run on dispatch threads; it must be done before the module goes.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        // Takes the list under the lock but joins outside it: a dispatch thread may need fw->mu to
        // finish, and joining with it held would then deadlock.
        threads.swap(impl_->dispatchThreads);
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    PowerForgetRegistrations(impl_.get());
    if (impl_->inProcess) {
        platform::wdf::BindingDetach();
        impl_->inProcess = false;
    }
    impl_->module.Unload();
}

std::vector<Fault> Framework::Faults() const
{
    std::lock_guard lock(impl_->mu);
    // Returns a copy, so the caller can go through it while other threads record more faults.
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
