// The framework host's own state and the helpers its files share. Internal to platform/host.
//
// framework.cpp keeps the object registry, the framework's life and the binding table; the
// objects' functions live in a file per kind (framework_device.cpp, framework_queue.cpp,
// framework_memory.cpp, framework_iotarget.cpp, framework_timer.cpp, framework_lock.cpp, and the
// bus parts framework_usb.cpp and framework_spb.cpp), each filling its slots of the table.
#pragma once

#include <atomic>
#include <string>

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

// A power-setting registration of the driver (framework_power.cpp).
struct PowerRegistration {
    ULONG_PTR handle = 0;
    GUID setting{};
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient{};
    int running = 0;      // deliveries in progress
    bool removed = false; // unregistered: no new delivery starts
};

// The registrations, under a lock of their own: the callbacks run without any host lock held.
struct PowerNotifications {
    std::mutex mu;
    std::condition_variable idle;
    std::vector<std::shared_ptr<PowerRegistration>> registrations;
    ULONG_PTR nextHandle = 1;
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

    PowerNotifications power;

    std::vector<std::thread> dispatchThreads;
    std::vector<std::shared_ptr<IoShared>> ios;
    ULONGLONG nextSerial = 1;
};

// The framework the table's functions serve; NULL when none.
extern std::atomic<Framework::Impl*> gFramework;

// Opens a function of the table: fw is the framework it serves, or the function returns fail.
#define FX_FRAMEWORK(fail)                                                                                   \
    Framework::Impl* fw = gFramework.load();                                                                 \
    if (fw == nullptr) {                                                                                     \
        OutputDebugStringA("framework: called with no framework host\n");                                    \
        return fail;                                                                                         \
    }

std::string Hex(ULONGLONG value);
std::string HandleText(const void* handle);

// The object registry (framework.cpp). The caller holds fw->mu unless said otherwise.
void AddFault(Framework::Impl* fw, FaultKind kind, std::string text);
// Finds the object behind a handle; NULL (and a fault) for a handle the framework does not know,
// one of another kind, or a deleted object.
FxObject* FindObject(Framework::Impl* fw, const void* handle, const ObjectKind* kind, const char* function);

template <typename T> T* Find(Framework::Impl* fw, const void* handle, ObjectKind kind, const char* function)
{
    return static_cast<T*>(FindObject(fw, handle, &kind, function));
}

bool CheckSize(Framework::Impl* fw, ULONG size, size_t expected, const char* function, const char* record);
// Registers a new object under its parent (the attributes' parent, else the default one). NULL
// with *status set when the attributes are refused.
FxObject* RegisterObject(Framework::Impl* fw, std::unique_ptr<FxObject> object,
                         PWDF_OBJECT_ATTRIBUTES attributes, FxObject* defaultParent, const char* function,
                         NTSTATUS* status);

template <typename T>
T* CreateObject(Framework::Impl* fw, PWDF_OBJECT_ATTRIBUTES attributes, FxObject* defaultParent,
                const char* function, NTSTATUS* status)
{
    return static_cast<T*>(
        RegisterObject(fw, std::make_unique<T>(), attributes, defaultParent, function, status));
}

// Deletes an object and its children, running their cleanup and destroy callbacks. Called
// without fw->mu.
void DeleteTree(Framework::Impl* fw, FxObject* object);

// Queues and requests (framework_queue.cpp). FinishRequest completes a request for good and
// PumpQueue presents what a queue may dispatch now (the caller holds fw->mu); StopQueues stops the
// device's queues and waits for EvtIoStop to be answered, RestartQueues restarts them (called
// without fw->mu).
void FinishRequest(Framework::Impl* fw, FxRequest* request, NTSTATUS status, ULONG_PTR information);
void PumpQueue(Framework::Impl* fw, FxQueue* queue);
void StopQueues(Framework::Impl* fw, FxDevice* device, ULONG action, bool powerManagedOnly);
void RestartQueues(Framework::Impl* fw, FxDevice* device);

// Ends a timer's worker (framework_timer.cpp). Called without fw->mu.
void TimerShutdown(Framework::Impl* fw, FxTimer* timer);

// The slots of each kind's functions in the table.
void ObjectFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void DeviceFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void QueueFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void MemoryFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void IoTargetFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void TimerFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void LockFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
void PowerFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
// Drops every power-setting registration once the deliveries in progress have ended (the
// callbacks live in the driver, which is going).
void PowerForgetRegistrations(Framework::Impl* fw);

} // namespace platform::host
