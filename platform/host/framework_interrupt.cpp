// The framework host's interrupt objects: an interrupt the driver creates on one of its device's
// interrupt resources is connected to the interrupt line of the device's SPB backend from D0 entry
// (before the post-interrupts-enabled callback) to D0 exit (after the pre-interrupts-disabled
// callback). Each time the backend raises the line while connected, the ISR runs on the backend's
// thread at passive level, one call at a time. Disconnecting waits for an ISR that is running.
#include <algorithm>

#include "platform/host/framework_impl.h"
#include "platform/virtual_bus.h"

namespace platform::host {

struct FxInterruptLine {
    std::mutex serial; // one ISR at a time; held while connecting and disconnecting
    bool connected = false;
    PFN_WDF_INTERRUPT_ISR isr = nullptr;
    WDFINTERRUPT handle = nullptr;
};

namespace {

bool DescriptorOfDevice(const FxDevice* device, const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor)
{
    for (const FxResourceList* list : {device->raw, device->translated}) {
        if (list == nullptr) continue;
        for (const auto& resource : list->descriptors)
            if (&resource == descriptor) return resource.Type == CmResourceTypeInterrupt;
    }
    return false;
}

NTSTATUS FxWdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                              PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    const char* function = "WdfInterruptCreate";
    if (Interrupt == nullptr) return STATUS_INVALID_PARAMETER;
    *Interrupt = nullptr;
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, function);
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Configuration == nullptr ||
        !CheckSize(fw, Configuration->Size, sizeof(*Configuration), function, "WDF_INTERRUPT_CONFIG"))
        return STATUS_INVALID_PARAMETER;
    if (Configuration->EvtInterruptIsr == nullptr) {
        AddFault(fw, FaultKind::InvalidCall, std::string(function) + ": no interrupt service routine");
        return STATUS_INVALID_PARAMETER;
    }
    // A line behind the resource hub is served at passive level only.
    if (!Configuration->PassiveHandling) return STATUS_NOT_SUPPORTED;
    if (!DescriptorOfDevice(device, Configuration->InterruptRaw) ||
        !DescriptorOfDevice(device, Configuration->InterruptTranslated)) {
        AddFault(fw, FaultKind::InvalidCall,
                 std::string(function) + ": the descriptors are not interrupt resources of the device");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    auto* interrupt = CreateObject<FxInterrupt>(fw, Attributes, device, function, &status);
    if (interrupt == nullptr) return status;
    interrupt->config = *Configuration;
    interrupt->line = std::make_shared<FxInterruptLine>();
    interrupt->line->isr = Configuration->EvtInterruptIsr;
    interrupt->line->handle = reinterpret_cast<WDFINTERRUPT>(interrupt);
    device->interrupts.push_back(interrupt);
    *Interrupt = reinterpret_cast<WDFINTERRUPT>(interrupt);
    return STATUS_SUCCESS;
}

WDFDEVICE FxWdfInterruptGetDevice(WDFINTERRUPT Interrupt)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    auto* interrupt = Find<FxInterrupt>(fw, Interrupt, ObjectKind::Interrupt, "WdfInterruptGetDevice");
    return interrupt != nullptr ? reinterpret_cast<WDFDEVICE>(interrupt->device) : nullptr;
}

// Connects or disconnects one line; the backend's handler is registered at the first connect.
void Connect(const std::shared_ptr<FxInterruptLine>& line, platform::VirtualSpbDevice* backend, bool connect)
{
    bool registerHandler = false;
    {
        std::lock_guard serial(line->serial);
        registerHandler = connect && !line->connected && backend != nullptr;
        line->connected = connect;
    }
    if (!registerHandler) return;
    std::weak_ptr<FxInterruptLine> weak = line;
    backend->SetInterruptHandler([weak] {
        const std::shared_ptr<FxInterruptLine> held = weak.lock();
        if (held == nullptr) return;
        std::lock_guard serial(held->serial);
        if (held->connected) held->isr(held->handle, 0);
    });
}

} // namespace

void InterruptsConnect(Framework::Impl* fw, FxDevice* device, bool connect)
{
    std::vector<std::shared_ptr<FxInterruptLine>> lines;
    platform::VirtualSpbDevice* backend;
    {
        std::lock_guard lock(fw->mu);
        for (const FxInterrupt* interrupt : device->interrupts)
            lines.push_back(interrupt->line);
        backend = device->description.Spb;
    }
    for (const auto& line : lines)
        Connect(line, backend, connect);
}

void InterruptObjectDeleting(Framework::Impl* fw, FxObject* object)
{
    if (object->kind != ObjectKind::Interrupt) return;
    auto* interrupt = static_cast<FxInterrupt*>(object);
    platform::VirtualSpbDevice* backend = nullptr;
    {
        std::lock_guard lock(fw->mu);
        FxDevice* device = interrupt->device;
        if (device != nullptr) {
            auto& list = device->interrupts;
            list.erase(std::remove(list.begin(), list.end(), interrupt), list.end());
            backend = device->description.Spb;
        }
    }
    Connect(interrupt->line, nullptr, false);
    if (backend != nullptr) backend->SetInterruptHandler({});
}

void InterruptFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfInterruptCreate);
    FX_SLOT(WdfInterruptGetDevice);
}

} // namespace platform::host
