// The framework host's USB target: the USB target device of an offered device with a
// VirtualUsbDevice backend, its interface and pipes, synchronous bulk and control transfers,
// port reset and the continuous reader.
//
// The backend's single interface is configured with setting 0 as soon as the target device is
// created, so its pipes can be enumerated before the configuration is selected. Each pipe is an
// I/O target (started from the outset); starting the target of a pipe with a configured
// continuous reader starts a reader thread, stopping it cancels the pending read and joins the
// thread, so no completion runs after the stop returns. A failed read calls the readers-failed
// routine; TRUE (or no routine) resets the pipe in the backend and reads again after a short
// pause, FALSE ends the reader until the target is started again.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/host/framework_objects.h"
#include "platform/virtual_bus.h"

namespace platform::host {

namespace {

// The USB status a failed read reports alongside its NTSTATUS.
constexpr USBD_STATUS kUsbdStatusCanceled = static_cast<USBD_STATUS>(0xC0010000);
// Reported for every failed read whose status is not STATUS_CANCELLED.
constexpr USBD_STATUS kUsbdStatusDeviceNotResponding = static_cast<USBD_STATUS>(0xC0000005);
// The pause between a reset after a failed read and the next read (process-clock ms), so that a
// device failing every read does not spin the reader.
constexpr ULONGLONG kReaderRestartPauseMs = 10;

struct FxUsbInterface;
struct FxUsbPipe;

// The root of a small tree built in one go by CreateUsbDevice: the target device is the parent of
// its interface, and the interface is the parent of its pipes. The pointers between them are plain
// links; the objects are registered with the host, which holds them.
struct FxUsbDevice : FxObject {
    FxUsbDevice() : FxObject(ObjectKind::UsbDevice) {}
    platform::VirtualUsbDevice* backend = nullptr;
    // A copy of the backend's identity taken at creation, from which the device descriptor is
    // later filled without asking the backend again.
    platform::UsbDeviceIdentity identity{};
    std::vector<FxUsbInterface*> interfaces;
    bool configured = false;
};

struct FxUsbInterface : FxObject {
    FxUsbInterface() : FxObject(ObjectKind::UsbInterface) {}
    FxUsbDevice* usb = nullptr;
    UCHAR number = 0;
    std::vector<FxUsbPipe*> pipes;
};

struct FxUsbPipe : FxIoTarget {
    FxUsbPipe()
    {
        // A pipe needs no open call, and a write is accepted at once because it only asks for the
        // started state. This does not start a reader: that takes a reader configuration followed
        // by UsbTargetStarted.
        opened = true;
        state = State::Started;
    }
    // Destroying a std::thread that is still joinable ends the process, so the reader must be gone
    // before the members are. If UsbObjectDeleting has stopped it already, this call finds no
    // thread and returns.
    ~FxUsbPipe() override { StopReader(); }

    FxUsbDevice* usb = nullptr;
    platform::VirtualUsbDevice* bus = nullptr; // the backend, kept here for the reader's teardown
    platform::UsbEndpointInfo endpoint{};
    bool noMaximumPacketSizeCheck = false;

    // The continuous reader. readerLock orders starts and stops; the thread takes it never.
    bool readerConfigured = false;
    WDF_USB_CONTINUOUS_READER_CONFIG reader{};
    // One buffer that serves every read of this pipe: header, data and trailer in a row. It is
    // registered as a child of the pipe.
    FxMemory* readerMemory = nullptr;
    std::mutex readerLock;
    std::thread readerThread;
    // Atomic because the loop tests it without a lock. It is true both when StopReader asks the
    // thread to end and when the thread has decided to end by itself after a failed read.
    std::atomic<bool> readerStop{false};
    std::mutex pauseLock;
    std::condition_variable pause;

    // In USB the top bit of an endpoint address gives the direction: 0x81 is IN endpoint 1 and
    // 0x02 is OUT endpoint 2.
    bool In() const { return (endpoint.Address & 0x80) != 0; }

    void StartReader()
    {
        std::lock_guard lock(readerLock);
        // Starting a pipe that has no reader configured is normal and does nothing.
        if (!readerConfigured) return;
        // A joinable thread with readerStop still false is reading. With readerStop true it ended
        // by itself, but it must still be joined, because assigning a new thread to a joinable
        // std::thread would end the process.
        if (readerThread.joinable()) {
            if (!readerStop.load()) return; // reading already
            readerThread.join();
        }
        // Cleared before the thread exists, since the loop would otherwise see the old request to
        // stop and return at once. The backend's IN endpoint is restarted as well, to follow the
        // cancel made by an earlier stop.
        readerStop.store(false);
        backend()->RestartBulkIn(endpoint.Address);
        readerThread = std::thread([this] { ReaderLoop(); });
    }

    void StopReader()
    {
        std::lock_guard lock(readerLock);
        // Makes repeated stops harmless: after a join or detach the thread is no longer joinable.
        if (!readerThread.joinable()) return;
        {
            // The flag is changed under pauseLock so that the reader cannot miss the wake-up.
            // Without it, the flag could be set between the reader's test of the condition and its
            // going to sleep, and the stop would then wait out the pause.
            std::lock_guard p(pauseLock);
            readerStop.store(true);
        }
        pause.notify_all();
        // The read is cancelled only after the flag is set, so that a BulkIn returning because of
        // it finds readerStop true and ends without calling the driver.
        backend()->CancelBulkIn(endpoint.Address);
        if (readerThread.get_id() == std::this_thread::get_id())
            readerThread.detach(); // stopped from its own callback: the loop ends when it returns
        else
            readerThread.join();
    }

    platform::VirtualUsbDevice* backend() const { return bus; }

    void ReaderLoop()
    {
        const size_t offset = reader.HeaderLength;
        // The handle is the address of the FxIoTarget part, the same form in which
        // WdfUsbInterfaceGetConfiguredPipe hands out pipes, so the driver can compare the two and
        // pass this one back.
        const auto handle = reinterpret_cast<WDFUSBPIPE>(static_cast<FxIoTarget*>(this));
        for (;;) {
            if (readerStop.load()) return;
            // The device data goes behind the header space. With a header of 8, a transfer length
            // of 64 and a trailer of 4, the memory has 76 bytes and a read may fill bytes 8 to 71.
            std::span<BYTE> data(readerMemory->buffer + offset, reader.TransferLength);
            ULONG read = 0;
            const NTSTATUS status = backend()->BulkIn(endpoint.Address, data, &read);
            if (readerStop.load()) return; // the read was cancelled by the stop: nothing more is delivered
            if (NT_SUCCESS(status)) {
                // Runs on the reader thread without HostMutex, so the callback can call framework
                // functions. The next read starts only after it returns, so the shared buffer is
                // stable meanwhile. The count excludes the header and is capped at the transfer
                // length.
                reader.EvtUsbTargetPipeReadComplete(handle, reinterpret_cast<WDFMEMORY>(readerMemory),
                                                    std::min<size_t>(read, reader.TransferLength),
                                                    reader.EvtUsbTargetPipeReadCompleteContext);
                continue;
            }
            const USBD_STATUS usbd =
                status == STATUS_CANCELLED ? kUsbdStatusCanceled : kUsbdStatusDeviceNotResponding;
            // The failure routine also runs on this thread, with no read pending. Its answer
            // decides whether the loop goes on.
            const BOOLEAN again = reader.EvtUsbTargetPipeReadersFailed != nullptr
                                      ? reader.EvtUsbTargetPipeReadersFailed(handle, status, usbd)
                                      : TRUE;
            if (!again) {
                // The thread object stays joinable after this return. StartReader recognises that
                // state by the flag, and StopReader simply joins the finished thread.
                readerStop.store(true); // the reader ends; a later start begins it again
                return;
            }
            backend()->RestartBulkIn(endpoint.Address);
            std::unique_lock p(pauseLock);
            // A stop ends the pause early through the condition. Whether the pause ran out or was
            // cut short, the check at the head of the loop decides what happens next.
            pause.wait_for(p, platform::ClockRealDuration(kReaderRestartPauseMs),
                           [this] { return readerStop.load(); });
        }
    }
};

// Works like the macro of the same shape for SPB. Functions without a result use it with an empty
// argument, which leaves a plain return.
#define FX_USB(fail)                                                                                         \
    Framework::Impl* fw = HostFramework();                                                                   \
    if (fw == nullptr) return fail;

FxUsbDevice* FindUsbDevice(Framework::Impl* fw, WDFUSBDEVICE handle, const char* function)
{
    const ObjectKind kind = ObjectKind::UsbDevice;
    return static_cast<FxUsbDevice*>(HostFind(fw, handle, &kind, function));
}

FxUsbInterface* FindUsbInterface(Framework::Impl* fw, WDFUSBINTERFACE handle, const char* function)
{
    const ObjectKind kind = ObjectKind::UsbInterface;
    return static_cast<FxUsbInterface*>(HostFind(fw, handle, &kind, function));
}

// Pipes are registered as I/O targets, so the kind check lets other targets through too. The
// dynamic_cast picks out the pipes, and any other target is reported as an invalid handle and
// yields null.
FxUsbPipe* FindUsbPipe(Framework::Impl* fw, const void* handle, const char* function)
{
    const ObjectKind kind = ObjectKind::IoTarget;
    FxObject* object = HostFind(fw, handle, &kind, function);
    if (object == nullptr) return nullptr;
    auto* pipe = dynamic_cast<FxUsbPipe*>(static_cast<FxIoTarget*>(object));
    if (pipe == nullptr)
        HostFault(fw, FaultKind::InvalidHandle, std::string(function) + ": the I/O target is not a USB pipe");
    return pipe;
}

WDF_USB_PIPE_TYPE PipeType(const platform::UsbEndpointInfo& endpoint)
{
    // The low two bits of a USB endpoint's attributes give the transfer type; the higher bits are
    // ignored. So 0x02 is bulk and 0x03 falls to the default, interrupt.
    switch (endpoint.Attributes & 0x03) {
    case 0:
        return WdfUsbPipeTypeControl;
    case 1:
        return WdfUsbPipeTypeIsochronous;
    case 2:
        return WdfUsbPipeTypeBulk;
    default:
        return WdfUsbPipeTypeInterrupt;
    }
}

void FillPipeInformation(const FxUsbPipe* pipe, PWDF_USB_PIPE_INFORMATION info)
{
    // The initialiser comes first because it sets up the whole structure, and the values below
    // then overwrite what it left.
    WDF_USB_PIPE_INFORMATION_INIT(info);
    info->MaximumPacketSize = pipe->endpoint.MaxPacketSize;
    info->EndpointAddress = pipe->endpoint.Address;
    info->Interval = 0;
    // The interface has one setting, number 0, which is also the only one SelectConfig accepts.
    info->SettingIndex = 0;
    info->PipeType = PipeType(pipe->endpoint);
    info->MaximumTransferSize = 0x400000;
}

// The buffer a memory descriptor names; false (and a fault) for a malformed descriptor.
bool DescribedBuffer(Framework::Impl* fw, PWDF_MEMORY_DESCRIPTOR descriptor, const char* function,
                     std::span<BYTE>* bytes)
{
    *bytes = {};
    // A missing descriptor means a transfer without data. The callers then pass an empty span to
    // the backend.
    if (descriptor == nullptr) return true;
    if (descriptor->Type == WdfMemoryDescriptorTypeBuffer) {
        // A null buffer is malformed only together with a length; null with length 0 is an empty
        // transfer.
        if (descriptor->u.BufferType.Buffer == nullptr && descriptor->u.BufferType.Length != 0) {
            HostFault(fw, FaultKind::InvalidCall,
                      std::string(function) + ": a buffer descriptor without a buffer");
            return false;
        }
        *bytes = {static_cast<BYTE*>(descriptor->u.BufferType.Buffer), descriptor->u.BufferType.Length};
        return true;
    }
    if (descriptor->Type == WdfMemoryDescriptorTypeHandle) {
        const ObjectKind kind = ObjectKind::Memory;
        auto* memory = static_cast<FxMemory*>(HostFind(fw, descriptor->u.HandleType.Memory, &kind, function));
        if (memory == nullptr) return false;
        size_t offset = 0;
        size_t length = memory->size;
        if (const PWDFMEMORY_OFFSET window = descriptor->u.HandleType.Offsets) {
            // Offset first, then length against the remainder, so that neither step can wrap
            // around. With a memory of 64 bytes, offset 60 and length 8 are refused because only 4
            // bytes remain.
            if (window->BufferOffset > memory->size ||
                window->BufferLength > memory->size - window->BufferOffset) {
                HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": offsets beyond the memory");
                return false;
            }
            offset = window->BufferOffset;
            length = window->BufferLength;
        }
        *bytes = {memory->buffer + offset, length};
        return true;
    }
    HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": unsupported memory descriptor type");
    return false;
}

// The checks shared by the synchronous transfers, made before anything reaches the backend.
// Missing options are fine. Only the size of given options is looked at, and their flags and
// time-out have no effect here.
bool CheckOptions(Framework::Impl* fw, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                  const char* function)
{
    if (request != nullptr) {
        // Synchronous transfers on a request of the driver's own are not offered.
        HostFault(fw, FaultKind::InvalidCall,
                  std::string(function) + ": only transfers without a request object");
        return false;
    }
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        HostFault(fw, FaultKind::InvalidCall,
                  std::string(function) + ": WDF_REQUEST_SEND_OPTIONS of wrong size");
        return false;
    }
    return true;
}

// Serves both create functions. The configuration is checked for its size only; its contents do
// not alter the result. A null configuration is accepted here because the older create function
// has none to give.
NTSTATUS CreateUsbDevice(WDFDEVICE Device, PWDF_USB_DEVICE_CREATE_CONFIG Config,
                         PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice, const char* function)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    const ObjectKind deviceKind = ObjectKind::Device;
    auto* device = static_cast<FxDevice*>(HostFind(fw, Device, &deviceKind, function));
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (UsbDevice == nullptr) return STATUS_INVALID_PARAMETER;
    if (Config != nullptr && Config->Size != sizeof(WDF_USB_DEVICE_CREATE_CONFIG)) {
        HostFault(fw, FaultKind::InvalidCall,
                  std::string(function) + ": WDF_USB_DEVICE_CREATE_CONFIG of wrong size");
        return STATUS_INVALID_PARAMETER;
    }
    platform::VirtualUsbDevice* backend = device->description.Usb;
    if (backend == nullptr) return STATUS_NOT_SUPPORTED; // the device is not on USB
    NTSTATUS status;
    auto* usb = static_cast<FxUsbDevice*>(
        HostRegister(fw, std::make_unique<FxUsbDevice>(), Attributes, device, function, &status));
    if (usb == nullptr) return status;
    usb->backend = backend;
    // The backend is asked for its identity and endpoints while HostMutex is held, so those two
    // calls must not need that lock.
    usb->identity = backend->Identity();
    auto* interface = static_cast<FxUsbInterface*>(
        HostRegister(fw, std::make_unique<FxUsbInterface>(), nullptr, usb, function, &status));
    interface->usb = usb;
    usb->interfaces.push_back(interface);
    for (const platform::UsbEndpointInfo& endpoint : backend->Endpoints()) {
        // Pipe indices count only the endpoints kept here. For a backend listing a control, a bulk
        // IN and a bulk OUT endpoint, pipe 0 is the bulk IN and pipe 1 the bulk OUT.
        if ((endpoint.Attributes & 0x03) == 0) continue; // the default control pipe is not a configured pipe
        auto* pipe = static_cast<FxUsbPipe*>(
            HostRegister(fw, std::make_unique<FxUsbPipe>(), nullptr, interface, function, &status));
        pipe->usb = usb;
        // StopReader and StartReader reach the backend through this pointer, so it must be set
        // before the pipe can be started. No reader can be configured earlier, as the driver has
        // no handle to the pipe yet.
        pipe->bus = backend;
        pipe->endpoint = endpoint;
        interface->pipes.push_back(pipe);
    }
    *UsbDevice = reinterpret_cast<WDFUSBDEVICE>(usb);
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes,
                                    WDFUSBDEVICE* UsbDevice)
{
    return CreateUsbDevice(Device, nullptr, Attributes, UsbDevice, "WdfUsbTargetDeviceCreate");
}

NTSTATUS FxWdfUsbTargetDeviceCreateWithParameters(WDFDEVICE Device, PWDF_USB_DEVICE_CREATE_CONFIG Config,
                                                  PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice)
{
    // Here the configuration is required, unlike in the shared function, which would take null to
    // mean that none was offered.
    if (Config == nullptr) return STATUS_INVALID_PARAMETER;
    return CreateUsbDevice(Device, Config, Attributes, UsbDevice, "WdfUsbTargetDeviceCreateWithParameters");
}

void FxWdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR Descriptor)
{
    FX_USB()
    std::lock_guard lock(HostMutex(fw));
    FxUsbDevice* usb = FindUsbDevice(fw, UsbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor");
    if (usb == nullptr || Descriptor == nullptr) return;
    *Descriptor = {};
    // Only the vendor, product and device release come from the backend; the rest is fixed. Type 1
    // is the USB code for a device descriptor, and 0x0200 is 2.00 in binary-coded decimal. Fields
    // not set stay zero, which for the string indices means that there is no string.
    Descriptor->bLength = sizeof(USB_DEVICE_DESCRIPTOR);
    Descriptor->bDescriptorType = 1;
    Descriptor->bcdUSB = 0x0200;
    Descriptor->bMaxPacketSize0 = 64;
    Descriptor->idVendor = usb->identity.VendorId;
    Descriptor->idProduct = usb->identity.ProductId;
    Descriptor->bcdDevice = usb->identity.BcdDevice;
    Descriptor->bNumConfigurations = 1;
}

NTSTATUS FxWdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES,
                                          PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    FxUsbDevice* usb = FindUsbDevice(fw, UsbDevice, "WdfUsbTargetDeviceSelectConfig");
    if (usb == nullptr) return STATUS_INVALID_HANDLE;
    if (Params == nullptr || Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) {
        HostFault(fw, FaultKind::InvalidCall, "WdfUsbTargetDeviceSelectConfig: malformed parameters");
        return STATUS_INVALID_PARAMETER;
    }
    switch (Params->Type) {
    case WdfUsbTargetDeviceSelectConfigTypeDeconfig:
        // Only the flag changes. The interface and its pipes stay registered, so handles the
        // driver already holds keep working.
        usb->configured = false;
        return STATUS_SUCCESS;
    case WdfUsbTargetDeviceSelectConfigTypeSingleInterface:
        if (usb->interfaces.size() != 1) return STATUS_INVALID_PARAMETER;
        usb->configured = true;
        // The results are written back into the caller's parameters: the interface handle and its
        // number of pipes, which the driver then uses to ask for each pipe by index.
        Params->Types.SingleInterface.ConfiguredUsbInterface =
            reinterpret_cast<WDFUSBINTERFACE>(usb->interfaces.front());
        Params->Types.SingleInterface.NumberConfiguredPipes =
            static_cast<UCHAR>(usb->interfaces.front()->pipes.size());
        return STATUS_SUCCESS;
    case WdfUsbTargetDeviceSelectConfigTypeMultiInterface: {
        auto& multi = Params->Types.MultiInterface;
        if (multi.NumberInterfaces == 0 || multi.Pairs == nullptr) return STATUS_INVALID_PARAMETER;
        // Every pair is checked before the device is marked as configured, so one bad pair leaves
        // the state unchanged. An interface of another target device is refused even though its
        // handle is valid.
        for (UCHAR i = 0; i < multi.NumberInterfaces; ++i) {
            FxUsbInterface* interface =
                FindUsbInterface(fw, multi.Pairs[i].UsbInterface, "WdfUsbTargetDeviceSelectConfig");
            if (interface == nullptr || interface->usb != usb) return STATUS_INVALID_PARAMETER;
            if (multi.Pairs[i].SettingIndex != 0) return STATUS_INVALID_PARAMETER; // one setting only
        }
        usb->configured = true;
        multi.NumberOfConfiguredInterfaces = multi.NumberInterfaces;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

UCHAR FxWdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice)
{
    FX_USB(0)
    std::lock_guard lock(HostMutex(fw));
    FxUsbDevice* usb = FindUsbDevice(fw, UsbDevice, "WdfUsbTargetDeviceGetNumInterfaces");
    return usb != nullptr ? static_cast<UCHAR>(usb->interfaces.size()) : 0;
}

WDFUSBINTERFACE FxWdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex)
{
    FX_USB(nullptr)
    std::lock_guard lock(HostMutex(fw));
    FxUsbDevice* usb = FindUsbDevice(fw, UsbDevice, "WdfUsbTargetDeviceGetInterface");
    // Indices start at 0, and one past the end yields null without a fault, so a driver can probe
    // for the end of the list.
    if (usb == nullptr || InterfaceIndex >= usb->interfaces.size()) return nullptr;
    return reinterpret_cast<WDFUSBINTERFACE>(usb->interfaces[InterfaceIndex]);
}

NTSTATUS FxWdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                              PWDF_REQUEST_SEND_OPTIONS Options,
                                                              PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                              PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                              PULONG BytesTransferred)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    platform::VirtualUsbDevice* backend;
    platform::UsbSetupPacket setup{};
    std::span<BYTE> data;
    {
        // The lock covers the lookup and the checks only. The transfer itself runs after this
        // block, because the backend may take its time and other framework calls must not wait for
        // it.
        std::lock_guard lock(HostMutex(fw));
        const char* function = "WdfUsbTargetDeviceSendControlTransferSynchronously";
        FxUsbDevice* usb = FindUsbDevice(fw, UsbDevice, function);
        if (usb == nullptr) return STATUS_INVALID_HANDLE;
        if (SetupPacket == nullptr || !CheckOptions(fw, Request, Options, function) ||
            !DescribedBuffer(fw, MemoryDescriptor, function, &data))
            return STATUS_INVALID_PARAMETER;
        // The length field of a USB setup packet has 16 bits. A buffer of 65536 bytes would be cut
        // to a length of 0 by the cast below, so 65535 is the limit.
        if (data.size() > 0xFFFF) return STATUS_INVALID_PARAMETER;
        backend = usb->backend;
        setup.RequestType = SetupPacket->Packet.bmRequestType;
        setup.Request = SetupPacket->Packet.bRequest;
        setup.Value = SetupPacket->Packet.wValue;
        setup.Index = SetupPacket->Packet.wIndex;
        // The length comes from the described buffer, and whatever length the driver's own packet
        // carries is not used. The packet and the span passed to the backend therefore agree.
        setup.Length = static_cast<USHORT>(data.size());
    }
    ULONG transferred = 0;
    const NTSTATUS status = backend->ControlTransfer(setup, data, &transferred);
    // A failed transfer reports no bytes, even if the backend counted some before it failed.
    if (BytesTransferred != nullptr) *BytesTransferred = NT_SUCCESS(status) ? transferred : 0;
    return status;
}

NTSTATUS FxWdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    platform::VirtualUsbDevice* backend;
    {
        std::lock_guard lock(HostMutex(fw));
        FxUsbDevice* usb = FindUsbDevice(fw, UsbDevice, "WdfUsbTargetDeviceResetPortSynchronously");
        if (usb == nullptr) return STATUS_INVALID_HANDLE;
        // Only the pointer is taken under the lock, so a slow reset does not hold up other calls.
        backend = usb->backend;
    }
    return backend->ResetPort();
}

UCHAR FxWdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface)
{
    FX_USB(0)
    std::lock_guard lock(HostMutex(fw));
    FxUsbInterface* interface = FindUsbInterface(fw, UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes");
    return interface != nullptr ? static_cast<UCHAR>(interface->pipes.size()) : 0;
}

WDFUSBPIPE FxWdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                              PWDF_USB_PIPE_INFORMATION PipeInfo)
{
    FX_USB(nullptr)
    std::lock_guard lock(HostMutex(fw));
    FxUsbInterface* interface = FindUsbInterface(fw, UsbInterface, "WdfUsbInterfaceGetConfiguredPipe");
    // The index follows the order in which CreateUsbDevice kept the endpoints. This works before a
    // configuration is selected, and the information structure is optional.
    if (interface == nullptr || PipeIndex >= interface->pipes.size()) return nullptr;
    FxUsbPipe* pipe = interface->pipes[PipeIndex];
    if (PipeInfo != nullptr) FillPipeInformation(pipe, PipeInfo);
    return reinterpret_cast<WDFUSBPIPE>(static_cast<FxIoTarget*>(pipe));
}

void FxWdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    FX_USB()
    std::lock_guard lock(HostMutex(fw));
    FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeGetInformation");
    if (pipe != nullptr && PipeInformation != nullptr) FillPipeInformation(pipe, PipeInformation);
}

BOOLEAN FxWdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe)
{
    FX_USB(FALSE)
    std::lock_guard lock(HostMutex(fw));
    FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeIsInEndpoint");
    // A bad handle gives FALSE here and in the OUT counterpart too, so FALSE from one of them
    // alone does not prove the other direction.
    return pipe != nullptr && pipe->In() ? TRUE : FALSE;
}

BOOLEAN FxWdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe)
{
    FX_USB(FALSE)
    std::lock_guard lock(HostMutex(fw));
    FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeIsOutEndpoint");
    return pipe != nullptr && !pipe->In() ? TRUE : FALSE;
}

WDF_USB_PIPE_TYPE FxWdfUsbTargetPipeGetType(WDFUSBPIPE Pipe)
{
    FX_USB(WdfUsbPipeTypeInvalid)
    std::lock_guard lock(HostMutex(fw));
    FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeGetType");
    return pipe != nullptr ? PipeType(pipe->endpoint) : WdfUsbPipeTypeInvalid;
}

void FxWdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe)
{
    FX_USB()
    std::lock_guard lock(HostMutex(fw));
    if (FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck"))
        pipe->noMaximumPacketSizeCheck = true;
}

WDFIOTARGET FxWdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe)
{
    FX_USB(nullptr)
    std::lock_guard lock(HostMutex(fw));
    FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeGetIoTarget");
    // A pipe is its own I/O target, so this is the same address as the pipe handle. Starting or
    // stopping that target is what reaches UsbTargetStarted and UsbTargetStopped.
    return pipe != nullptr ? reinterpret_cast<WDFIOTARGET>(static_cast<FxIoTarget*>(pipe)) : nullptr;
}

// Only prepares the reader: it checks the settings, allocates the buffer and records both on the
// pipe. No read is issued until the pipe's target is started afterwards.
NTSTATUS FxWdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    const char* function = "WdfUsbTargetPipeConfigContinuousReader";
    FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, function);
    if (pipe == nullptr) return STATUS_INVALID_HANDLE;
    if (Config == nullptr || Config->Size != sizeof(WDF_USB_CONTINUOUS_READER_CONFIG) ||
        Config->EvtUsbTargetPipeReadComplete == nullptr || Config->TransferLength == 0) {
        HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": malformed reader configuration");
        return STATUS_INVALID_PARAMETER;
    }
    const WDF_USB_PIPE_TYPE type = PipeType(pipe->endpoint);
    // A continuous reader needs data coming in, and only bulk and interrupt pipes are read this
    // way.
    if (!pipe->In() || (type != WdfUsbPipeTypeBulk && type != WdfUsbPipeTypeInterrupt))
        return STATUS_INVALID_DEVICE_REQUEST;
    // The configuration can be made once per pipe. A running reader uses these settings and this
    // buffer without a lock, so they must not be replaced under it.
    if (pipe->readerConfigured) return STATUS_INVALID_DEVICE_STATE;
    const size_t total = Config->HeaderLength + Config->TransferLength + Config->TrailerLength;
    if (total < Config->TransferLength) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* memory = static_cast<FxMemory*>(
        HostRegister(fw, std::make_unique<FxMemory>(), Config->BufferAttributes, pipe, function, &status));
    if (memory == nullptr) return status;
    // The memory object owns its bytes through this vector, and buffer and size describe the same
    // storage. The vector must not be resized later, or the pointer would be left dangling.
    memory->owned.assign(total, 0);
    memory->buffer = memory->owned.data();
    memory->size = total;
    pipe->reader = *Config;
    if (pipe->reader.NumPendingReads == 0) pipe->reader.NumPendingReads = 1;
    pipe->readerMemory = memory;
    // Set last, when the settings and the buffer are in place, because StartReader takes this flag
    // as permission to use both.
    pipe->readerConfigured = true;
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                              PWDF_REQUEST_SEND_OPTIONS Options,
                                              PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    if (BytesWritten != nullptr) *BytesWritten = 0;
    platform::VirtualUsbDevice* backend;
    UCHAR address;
    std::span<BYTE> data;
    {
        std::lock_guard lock(HostMutex(fw));
        const char* function = "WdfUsbTargetPipeWriteSynchronously";
        FxUsbPipe* pipe = FindUsbPipe(fw, Pipe, function);
        if (pipe == nullptr) return STATUS_INVALID_HANDLE;
        if (!CheckOptions(fw, Request, Options, function) ||
            !DescribedBuffer(fw, MemoryDescriptor, function, &data))
            return STATUS_INVALID_PARAMETER;
        // The direction is tested before the state, so a write on an IN pipe is reported as a
        // wrong call whether or not the pipe is started.
        if (pipe->In()) {
            HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": a write on an IN pipe");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (pipe->state != FxIoTarget::State::Started) return STATUS_INVALID_DEVICE_STATE;
        // Backend and address are copied out so that the pipe is not touched once the lock is
        // released.
        backend = pipe->backend();
        address = pipe->endpoint.Address;
    }
    // The backend completes or fails the transfer itself (its own time-out included); the
    // send options' time-out is accepted as given.
    ULONG written = 0;
    const NTSTATUS status = backend->BulkOut(address, data, &written);
    // The count is capped at the buffer's length, so the driver is not told of more bytes than it
    // supplied. Unlike the control transfer, the backend's count is passed on even when the write
    // failed.
    if (BytesWritten != nullptr) *BytesWritten = std::min<ULONG>(written, static_cast<ULONG>(data.size()));
    return status;
}

NTSTATUS FxWdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                              PWDF_REQUEST_SEND_OPTIONS Options)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    FxUsbPipe* pipe;
    {
        std::lock_guard lock(HostMutex(fw));
        pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeAbortSynchronously");
        if (pipe == nullptr) return STATUS_INVALID_HANDLE;
        if (!CheckOptions(fw, Request, Options, "WdfUsbTargetPipeAbortSynchronously"))
            return STATUS_INVALID_PARAMETER;
    }
    // Only an IN pipe has a read that another thread may be waiting in. For an OUT pipe the call
    // succeeds once its arguments have been checked.
    if (pipe->In()) pipe->backend()->CancelBulkIn(pipe->endpoint.Address);
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                              PWDF_REQUEST_SEND_OPTIONS Options)
{
    FX_USB(STATUS_INVALID_DEVICE_STATE)
    FxUsbPipe* pipe;
    {
        std::lock_guard lock(HostMutex(fw));
        pipe = FindUsbPipe(fw, Pipe, "WdfUsbTargetPipeResetSynchronously");
        if (pipe == nullptr) return STATUS_INVALID_HANDLE;
        if (!CheckOptions(fw, Request, Options, "WdfUsbTargetPipeResetSynchronously"))
            return STATUS_INVALID_PARAMETER;
    }
    // The same backend call that the reader makes after a failed read. It does not start or stop
    // the reader thread.
    if (pipe->In()) pipe->backend()->RestartBulkIn(pipe->endpoint.Address);
    return STATUS_SUCCESS;
}

#undef FX_USB

} // namespace

void UsbTargetStarted(Framework::Impl*, FxIoTarget* target)
{
    // The cast fails for targets that are not USB pipes, so this can be called for any I/O target
    // and ignores the others.
    if (auto* pipe = dynamic_cast<FxUsbPipe*>(target)) pipe->StartReader();
}

void UsbTargetStopped(Framework::Impl*, FxIoTarget* target)
{
    // Unless called from the reader's own callback, this waits for that thread, which may be
    // inside a driver callback that needs HostMutex. The caller must therefore not hold that lock.
    if (auto* pipe = dynamic_cast<FxUsbPipe*>(target)) pipe->StopReader();
}

void UsbObjectDeleting(Framework::Impl*, FxObject* object)
{
    // The kind is tested first because the static_cast below is valid only for I/O targets.
    // Stopping the reader here keeps callbacks from arriving with the handle of a pipe that is
    // going away.
    if (object->kind != ObjectKind::IoTarget) return;
    if (auto* pipe = dynamic_cast<FxUsbPipe*>(static_cast<FxIoTarget*>(object))) pipe->StopReader();
}

// Offers the functions above to the driver. They are not visible outside their unnamed namespace,
// so one that is left out of this list cannot be called.
void UsbFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfUsbTargetDeviceCreate);
    FX_SLOT(WdfUsbTargetDeviceCreateWithParameters);
    FX_SLOT(WdfUsbTargetDeviceGetDeviceDescriptor);
    FX_SLOT(WdfUsbTargetDeviceSelectConfig);
    FX_SLOT(WdfUsbTargetDeviceGetNumInterfaces);
    FX_SLOT(WdfUsbTargetDeviceGetInterface);
    FX_SLOT(WdfUsbTargetDeviceSendControlTransferSynchronously);
    FX_SLOT(WdfUsbTargetDeviceResetPortSynchronously);
    FX_SLOT(WdfUsbInterfaceGetNumConfiguredPipes);
    FX_SLOT(WdfUsbInterfaceGetConfiguredPipe);
    FX_SLOT(WdfUsbTargetPipeGetInformation);
    FX_SLOT(WdfUsbTargetPipeIsInEndpoint);
    FX_SLOT(WdfUsbTargetPipeIsOutEndpoint);
    FX_SLOT(WdfUsbTargetPipeGetType);
    FX_SLOT(WdfUsbTargetPipeSetNoMaximumPacketSizeCheck);
    FX_SLOT(WdfUsbTargetPipeGetIoTarget);
    FX_SLOT(WdfUsbTargetPipeConfigContinuousReader);
    FX_SLOT(WdfUsbTargetPipeWriteSynchronously);
    FX_SLOT(WdfUsbTargetPipeAbortSynchronously);
    FX_SLOT(WdfUsbTargetPipeResetSynchronously);
}

} // namespace platform::host
