// The framework's objects as the host keeps them. Internal to platform/host.
//
// Every object the framework hands out stays in the registry until the framework ends, so that a
// handle used after its object was deleted is recognised and reported instead of touching freed
// memory. Handles are the objects' addresses, but no handle is used before the registry vouched
// for it.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/host/driver_module.h"
#include "platform/host/framework.h"

namespace platform::host {

enum class ObjectKind {
    Driver,
    Device,
    Queue,
    Request,
    Memory,
    IoTarget,
    ResourceList,
    Timer,
    SpinLock,
    WaitLock,
    UsbDevice,
    UsbInterface,
    Interrupt
};

const char* ObjectKindName(ObjectKind kind);

struct FxDevice;

struct FxObject {
    explicit FxObject(ObjectKind k) : kind(k) {}
    virtual ~FxObject() = default;

    ObjectKind kind;
    FxObject* parent = nullptr;
    std::vector<FxObject*> children;
    FxDevice* device = nullptr; // the device the object belongs to, if any
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType = nullptr;
    std::vector<std::max_align_t> context; // zeroed, lives as long as the registry
    LONG references = 1;                   // the creation reference, dropped by the deletion
    bool deleting = false;                 // cleanup callbacks are running
    bool deleted = false;
};

struct FxDriver : FxObject {
    FxDriver() : FxObject(ObjectKind::Driver) {}
    WDF_DRIVER_CONFIG config{};
};

struct FxResourceList : FxObject {
    FxResourceList() : FxObject(ObjectKind::ResourceList) {}
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
};

struct FxIoTarget : FxObject {
    FxIoTarget() : FxObject(ObjectKind::IoTarget) {}
    enum class State { Stopped, Started, Closed } state = State::Stopped;
    bool local = false; // the device's own target
    bool opened = false;
    // Opened by name on a connection resource of the device (framework_spb.cpp): its class
    // (CM_RESOURCE_CONNECTION_CLASS_*; 0 for none) and 64-bit id.
    UCHAR connectionClass = 0;
    ULONGLONG connectionId = 0;
};

struct FxMemory : FxObject {
    FxMemory() : FxObject(ObjectKind::Memory) {}
    BYTE* buffer = nullptr;
    size_t size = 0;
    std::vector<BYTE> owned; // for WdfMemoryCreate
};

struct FxQueue;

struct FxRequest : FxObject {
    FxRequest() : FxObject(ObjectKind::Request) {}
    enum class State { Queued, Presented, Completed } state = State::Queued;
    FxQueue* queue = nullptr;
    ULONG code = 0;
    OpenerRights opener; // of the handle the request came on
    std::vector<BYTE> input;
    std::vector<BYTE> output; // the output capacity, zero-filled
    FxMemory* inputMemory = nullptr;
    FxMemory* outputMemory = nullptr;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool cancelRequested = false;
    PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr; // marked cancelable while set
    bool cancelOwned = false;                       // the cancel routine was called and owns it
    bool stopDelivered = false;                     // EvtIoStop presented, awaiting an answer
    bool acknowledged = false;
    bool requeue = false;
    bool closedByHost = false; // completed by the framework at release
    std::shared_ptr<IoShared> io;
    ULONGLONG serial = 0;
    bool createdByDriver = false; // WdfRequestCreate: the driver sends and deletes it
};

struct FxQueue : FxObject {
    FxQueue() : FxObject(ObjectKind::Queue) {}
    WDF_IO_QUEUE_CONFIG config{};
    bool powerManaged = true;
    bool stopped = false;         // by D0 exit or removal
    std::vector<FxRequest*> open; // queued or presented, in arrival order
};

struct FxTimer : FxObject {
    FxTimer() : FxObject(ObjectKind::Timer) {}
    WDF_TIMER_CONFIG config{};
    std::thread worker;
    std::condition_variable cv;
    bool armed = false;
    bool quit = false;
    bool inCallback = false;
    std::thread::id callbackThread;
    std::chrono::steady_clock::time_point due;
};

struct FxSpinLock : FxObject {
    FxSpinLock() : FxObject(ObjectKind::SpinLock) {}
    std::mutex lock;
};

struct FxWaitLock : FxObject {
    FxWaitLock() : FxObject(ObjectKind::WaitLock) {}
    std::timed_mutex lock;
};

// The line an interrupt object is connected to while the device is in D0 (framework_interrupt.cpp).
struct FxInterruptLine;

struct FxInterrupt : FxObject {
    FxInterrupt() : FxObject(ObjectKind::Interrupt) {}
    WDF_INTERRUPT_CONFIG config{};
    std::shared_ptr<FxInterruptLine> line;
};

enum class DeviceStage { Added, Prepared, Released };

struct FxDevice : FxObject {
    FxDevice() : FxObject(ObjectKind::Device) {}
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_POWER_POLICY_EVENT_CALLBACKS policy{};
    bool policyOwner = true;
    DeviceStage stage = DeviceStage::Added;
    bool prepareAttempted = false;
    bool inD0 = false;
    bool idleArmed = false; // out of D0 in S0 idle with wake armed
    bool surpriseRemoved = false;
    POWER_ACTION action = PowerActionNone;
    WDF_DEVICE_STATE state{};
    WDF_DEVICE_PNP_CAPABILITIES caps{};
    std::vector<GUID> interfaces;
    bool idleSettingsAssigned = false;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{};
    bool wakeSettingsAssigned = false;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake{};
    LONG stopIdleCount = 0;
    FxQueue* defaultQueue = nullptr;
    std::vector<FxQueue*> queues;
    FxIoTarget* localTarget = nullptr;
    FxResourceList* raw = nullptr;
    FxResourceList* translated = nullptr;
    std::vector<FxInterrupt*> interrupts;
    DeviceDescription description;
};

struct WDFDEVICE_INIT_RECORD {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_POWER_POLICY_EVENT_CALLBACKS policy{};
    bool policyOwner = true;
    bool consumed = false;
};

// Services of the object registry (framework.cpp) for the host's other parts (framework_usb.cpp).
Framework::Impl* HostFramework(); // the framework the table's functions serve; NULL when none
std::mutex& HostMutex(Framework::Impl* fw);
// The caller holds HostMutex: a fault; the object behind a handle (NULL and a fault when unknown,
// of another kind or deleted; kind NULL: any kind); a new object registered under its parent.
void HostFault(Framework::Impl* fw, FaultKind kind, std::string text);
FxObject* HostFind(Framework::Impl* fw, const void* handle, const ObjectKind* kind, const char* function);
FxObject* HostRegister(Framework::Impl* fw, std::unique_ptr<FxObject> object,
                       PWDF_OBJECT_ATTRIBUTES attributes, FxObject* defaultParent, const char* function,
                       NTSTATUS* status);

// Fills the slot of a framework function with the host's Fx<name>, checking that the two agree.
#define FX_SLOT(name)                                                                                        \
    slots[platform::wdf::Framework##name] =                                                                  \
        reinterpret_cast<platform::wdf::FrameworkFunctionPointer>(static_cast<decltype(&::name)>(&Fx##name))

// The USB part of the host (framework_usb.cpp). Called without HostMutex: a pipe's target was
// started or stopped; an object is being deleted; the USB functions of the table.
void UsbTargetStarted(Framework::Impl* fw, FxIoTarget* target);
void UsbTargetStopped(Framework::Impl* fw, FxIoTarget* target);
void UsbObjectDeleting(Framework::Impl* fw, FxObject* object);
void UsbFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
// The SPB/GPIO part (framework_spb.cpp): targets opened on connection resources, driver-created
// requests, their formatting and synchronous sending.
void SpbFillSlots(platform::wdf::FrameworkFunctionPointer* slots);
// The interrupt part (framework_interrupt.cpp): interrupt objects, connected to the SPB backend's
// interrupt line from D0 entry to D0 exit. Called without HostMutex.
void InterruptsConnect(Framework::Impl* fw, FxDevice* device, bool connect);
void InterruptObjectDeleting(Framework::Impl* fw, FxObject* object);
void InterruptFillSlots(platform::wdf::FrameworkFunctionPointer* slots);

} // namespace platform::host

// The device-init record the driver sees as PWDFDEVICE_INIT.
struct WDFDEVICE_INIT : platform::host::WDFDEVICE_INIT_RECORD {};
