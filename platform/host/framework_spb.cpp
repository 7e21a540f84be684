// The framework host's SPB and GPIO side: I/O targets the driver opens by the resource-hub path
// of one of its device's connection resources, requests the driver creates, formats and sends
// synchronously, answered by the device's VirtualSpbDevice backend.
//
// A target opened on a serial connection is an SPB controller: IOCTL_SPB_EXECUTE_SEQUENCE runs the
// transfer list as one sequence (chip select held), and a plain read or write runs as a sequence
// of one transfer. A target opened on a GPIO connection takes IOCTL_GPIO_READ_PINS and
// IOCTL_GPIO_WRITE_PINS; its pins are the bits of the buffer's first four bytes (little-endian).
// The backend completes or fails each transfer itself; a send's time-out is accepted as given and
// transfer delays are not modelled. Only synchronous sends are offered.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/host/framework_objects.h"
#include "platform/virtual_bus.h"

namespace platform::host {

namespace {

// A request of the driver's own (WdfRequestCreate) with what its formatting chose.
struct FxSentRequest : FxRequest {
    // Marks the request as the driver's own. FindSentRequest relies on the type rather than on
    // this flag, so the functions here accept only requests made by WdfRequestCreate.
    FxSentRequest() { createdByDriver = true; }

    // None means the request was never formatted, and a send then refuses it. The format is kept
    // after a send, so the same request can be sent again without formatting it anew.
    enum class Format { None, Ioctl, Read, Write } format = Format::None;
    // The target given at formatting time. WdfRequestSend compares it with the target it is handed
    // and refuses a different one.
    FxIoTarget* formattedFor = nullptr;
    ULONG ioctl = 0;
    // The memories and windows of the formatted buffers (NULL memory: none).
    WDFMEMORY input = nullptr;
    // A copy of the caller's window, meaningful only while inputWindowed is true. Formatting
    // without a window leaves the old value here, so the flag must be tested first; without a
    // window the whole memory is used.
    WDFMEMORY_OFFSET inputWindow{};
    bool inputWindowed = false;
    WDFMEMORY output = nullptr;
    WDFMEMORY_OFFSET outputWindow{};
    bool outputWindowed = false;
    bool timer = false;
    // True from the moment a send has passed its checks until its result is stored. It is set and
    // cleared under HostMutex and keeps the request from being reformatted or sent again while the
    // backend runs without the lock.
    bool sending = false;
};

// Declares fw in the calling function and leaves with the given value when there is no framework.
// It takes no lock, so the caller locks HostMutex itself afterwards. The macro ends in its own
// semicolon, which is why its uses carry none.
#define FX_SPB(fail)                                                                                         \
    Framework::Impl* fw = HostFramework();                                                                   \
    if (fw == nullptr) return fail;

FxIoTarget* FindTarget(Framework::Impl* fw, const void* handle, const char* function)
{
    const ObjectKind kind = ObjectKind::IoTarget;
    return static_cast<FxIoTarget*>(HostFind(fw, handle, &kind, function));
}

// Requests the framework presented and requests the driver created share one object kind, so the
// kind check alone cannot tell them apart. The dynamic_cast does, and a presented request is
// reported as an invalid call and yields null.
FxSentRequest* FindSentRequest(Framework::Impl* fw, WDFREQUEST handle, const char* function)
{
    const ObjectKind kind = ObjectKind::Request;
    auto* request = static_cast<FxRequest*>(HostFind(fw, handle, &kind, function));
    if (request == nullptr) return nullptr;
    auto* sent = dynamic_cast<FxSentRequest*>(request);
    if (sent == nullptr)
        HostFault(fw, FaultKind::InvalidCall,
                  std::string(function) + ": a request the framework presented, not one the driver created");
    return sent;
}

int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Folds ASCII letters only, which is enough to compare names with the fixed prefix and does not
// depend on a locale.
char16_t Lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The connection id of a resource-hub path (prefix and exactly 16 hex digits; names are
// case-insensitive); false for any other name.
bool ParseResourceHubPath(std::u16string_view name, ULONGLONG* id)
{
    const std::u16string_view prefix(kResourceHubPathPrefix, kResourceHubPathPrefixChars);
    // The exact length is checked first, so the loops below can index the name without further
    // bounds checks, and a name with extra characters after the digits is refused.
    if (name.size() != prefix.size() + kResourceHubIdDigits) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Lower(name[i]) != Lower(prefix[i])) return false;
    ULONGLONG value = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const int digit = HexDigit(name[i]);
        if (digit < 0) return false;
        // Each digit shifts in four bits, the most significant first, so sixteen digits fill the
        // 64 bits exactly and nothing is lost. The digits 0000000100000002 give 0x100000002, which
        // WdfIoTargetOpen matches to a descriptor with IdHighPart 1 and IdLowPart 2.
        value = (value << 4) | static_cast<ULONGLONG>(digit);
    }
    *id = value;
    return true;
}

// The bytes a formatted memory (with its window) stands for; false (and a fault) when the memory
// is gone or the window lies outside it. The caller holds HostMutex.
bool FormattedBytes(Framework::Impl* fw, WDFMEMORY handle, const WDFMEMORY_OFFSET* window,
                    const char* function, std::span<BYTE>* bytes)
{
    *bytes = {};
    // No memory is a valid choice and gives an empty span. Whether an empty buffer is acceptable
    // is decided later, in Run, for the operation at hand.
    if (handle == nullptr) return true;
    const ObjectKind kind = ObjectKind::Memory;
    auto* memory = static_cast<FxMemory*>(HostFind(fw, handle, &kind, function));
    if (memory == nullptr) return false;
    if (window == nullptr) {
        *bytes = {memory->buffer, memory->size};
        return true;
    }
    // The offset is tested first so that the subtraction cannot wrap, and the length is compared
    // with what remains instead of adding the two, which could overflow. With a memory of 16
    // bytes, offset 12 and length 8 fail because 8 exceeds the remaining 4; offset 16 with length
    // 0 passes as an empty window.
    if (window->BufferOffset > memory->size || window->BufferLength > memory->size - window->BufferOffset) {
        HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": offsets beyond the memory");
        return false;
    }
    *bytes = {memory->buffer + window->BufferOffset, window->BufferLength};
    return true;
}

// Checks a memory and its window at formatting time. The caller holds HostMutex.
bool CheckMemory(Framework::Impl* fw, WDFMEMORY memory, PWDFMEMORY_OFFSET window, const char* function)
{
    // The span is thrown away on purpose. The request keeps the handle and window, and the send
    // resolves them again, because the memory may be deleted or changed between formatting and
    // sending.
    std::span<BYTE> bytes;
    return FormattedBytes(fw, memory, window, function, &bytes);
}

// Records a format on the request. The caller holds HostMutex.
NTSTATUS Format(Framework::Impl* fw, WDFIOTARGET IoTarget, WDFREQUEST Request, FxSentRequest::Format format,
                ULONG ioctl, WDFMEMORY input, PWDFMEMORY_OFFSET inputWindow, WDFMEMORY output,
                PWDFMEMORY_OFFSET outputWindow, const char* function)
{
    // Everything is checked before the first field is written, so a failed call leaves the earlier
    // formatting of the request as it was. A successful call replaces all of it, including buffers
    // the new format does not use, which become null.
    FxIoTarget* target = FindTarget(fw, IoTarget, function);
    if (target == nullptr) return STATUS_INVALID_HANDLE;
    FxSentRequest* request = FindSentRequest(fw, Request, function);
    if (request == nullptr) return STATUS_INVALID_HANDLE;
    // A request in flight must keep its formatting, since its sender has released the lock and
    // will come back to store the result.
    if (request->sending) {
        HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": the request is being sent");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!CheckMemory(fw, input, inputWindow, function) || !CheckMemory(fw, output, outputWindow, function))
        return STATUS_INVALID_PARAMETER;
    request->format = format;
    request->formattedFor = target;
    request->ioctl = ioctl;
    request->input = input;
    request->inputWindowed = inputWindow != nullptr;
    // The window is copied by value, so the caller's structure need not outlive this call.
    if (inputWindow != nullptr) request->inputWindow = *inputWindow;
    request->output = output;
    request->outputWindowed = outputWindow != nullptr;
    if (outputWindow != nullptr) request->outputWindow = *outputWindow;
    return STATUS_SUCCESS;
}

// The transfers of an SPB transfer list, copied out of the input bytes (which need not be
// aligned); STATUS_INVALID_PARAMETER for a list that is malformed or does not fit its buffer.
NTSTATUS ParseTransferList(std::span<const BYTE> input, std::vector<SpbTransfer>* transfers, ULONG_PTR* total)
{
    // The fixed part in front of the entries. SPB_TRANSFER_LIST itself already contains room for
    // an entry, so its sizeof cannot serve as the header length.
    constexpr size_t header = offsetof(SPB_TRANSFER_LIST, Transfers);
    if (input.size() < header) return STATUS_INVALID_PARAMETER;
    SPB_TRANSFER_LIST list;
    // Only the header is copied, so list.Transfers stays unset and must not be read. The entries
    // are taken from the input bytes one at a time below.
    std::memcpy(&list, input.data(), header);
    // Size must be the size of the structure as declared, whatever the number of entries. The real
    // extent of the list follows from TransferCount, and an empty list is refused.
    if (list.Size != sizeof(SPB_TRANSFER_LIST) || list.TransferCount == 0) return STATUS_INVALID_PARAMETER;
    // Dividing the available bytes avoids the overflow that multiplying a huge TransferCount by
    // the entry size could cause. If the bytes after the header hold two and a half entries, the
    // quotient is 2 and a count of 3 is refused.
    if (list.TransferCount > (input.size() - header) / sizeof(SPB_TRANSFER_LIST_ENTRY))
        return STATUS_INVALID_PARAMETER;
    transfers->clear();
    *total = 0;
    for (ULONG i = 0; i < list.TransferCount; ++i) {
        SPB_TRANSFER_LIST_ENTRY entry;
        std::memcpy(&entry, input.data() + header + i * sizeof(SPB_TRANSFER_LIST_ENTRY), sizeof(entry));
        // Only entries that describe one plain buffer are taken. A failure here or further down
        // may leave earlier transfers in the vector, so the caller must drop the results when the
        // status is an error, as Run does.
        if (entry.Buffer.Format != SpbTransferBufferFormatSimple) return STATUS_INVALID_PARAMETER;
        if (entry.Direction != SpbTransferDirectionFromDevice &&
            entry.Direction != SpbTransferDirectionToDevice)
            return STATUS_INVALID_PARAMETER;
        const ULONG length = entry.Buffer.Simple.BufferCb;
        // A null buffer is accepted for a transfer of zero bytes only.
        if (entry.Buffer.Simple.Buffer == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
        // The span points at the buffer named by the entry and nothing is copied, so bytes read
        // from the device land directly in the driver's memory. The first member is true for a
        // read from the device.
        transfers->push_back({entry.Direction == SpbTransferDirectionFromDevice,
                              std::span<BYTE>(static_cast<BYTE*>(entry.Buffer.Simple.Buffer), length)});
        *total += length;
    }
    return STATUS_SUCCESS;
}

// The pins in the first four bytes of a buffer (little-endian) and the mask of the bits the
// buffer covers.
ULONG PinsOf(std::span<const BYTE> bytes, ULONG* mask)
{
    ULONG pins = 0;
    *mask = 0;
    // Bytes after the fourth carry no pins. The bytes 05 01 give pins 0x0105 and mask 0xFFFF, so
    // the backend can tell that pins 16 to 31 were not addressed rather than set to 0.
    const size_t n = std::min<size_t>(bytes.size(), sizeof(ULONG));
    for (size_t i = 0; i < n; ++i) {
        pins |= static_cast<ULONG>(bytes[i]) << (8 * i);
        *mask |= 0xFFu << (8 * i);
    }
    return pins;
}

void StorePins(ULONG pins, std::span<BYTE> bytes)
{
    // The opposite of PinsOf, except that it fills the whole buffer. Pins 0x0105 stored in six
    // bytes become 05 01 00 00 00 00; a buffer of one byte receives only 05, the lowest eight
    // pins.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = i < sizeof(ULONG) ? static_cast<BYTE>(pins >> (8 * i)) : 0;
}

// --- the functions of the table ------------------------------------------------------------------

NTSTATUS FxWdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams)
{
    // Opening parses the name into a connection id, finds the connection resource with that id on
    // the target's device and records its class, which later decides how Run treats requests. The
    // target is changed only after every check has passed, so a failed open leaves it as it was.
    FX_SPB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    const char* function = "WdfIoTargetOpen";
    FxIoTarget* target = FindTarget(fw, IoTarget, function);
    if (target == nullptr) return STATUS_INVALID_HANDLE;
    if (target->local) {
        HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": not a target the driver created");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (OpenParams == nullptr || OpenParams->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS)) {
        HostFault(fw, FaultKind::InvalidCall,
                  std::string(function) + ": missing or wrong-sized open parameters");
        return STATUS_INVALID_PARAMETER;
    }
    // A target may be opened again once it is closed, possibly on another connection, since the
    // class and id are then overwritten.
    if (target->opened && target->state != FxIoTarget::State::Closed) {
        HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": the target is open already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (OpenParams->Type != WdfIoTargetOpenByName) return STATUS_NOT_SUPPORTED;
    if (!platform::wdf::UnicodeStringValid(&OpenParams->TargetDeviceName)) {
        HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": malformed target name");
        return STATUS_INVALID_PARAMETER;
    }
    // Length counts bytes, while the view counts characters. The view needs no terminating null.
    const std::u16string_view name(OpenParams->TargetDeviceName.Buffer,
                                   OpenParams->TargetDeviceName.Length / sizeof(WCHAR));
    ULONGLONG id = 0;
    if (!ParseResourceHubPath(name, &id)) return STATUS_OBJECT_NAME_NOT_FOUND;
    FxDevice* device = target->device;
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* found = nullptr;
    for (const auto& resource : device->description.TranslatedResources) {
        // The connection member of the union is meaningful only for this resource type, so the
        // type is tested before the id is read. If two resources carry the same id, the first in
        // the list is used.
        if (resource.Type != CmResourceTypeConnection) continue;
        const ULONGLONG resourceId = (static_cast<ULONGLONG>(resource.u.Connection.IdHighPart) << 32) |
                                     resource.u.Connection.IdLowPart;
        if (resourceId == id) {
            found = &resource;
            break;
        }
    }
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    const UCHAR connectionClass = found->u.Connection.Class;
    if (connectionClass != CM_RESOURCE_CONNECTION_CLASS_GPIO &&
        connectionClass != CM_RESOURCE_CONNECTION_CLASS_SERIAL)
        return STATUS_NOT_SUPPORTED;
    // Without a backend nothing could answer a request, so the open fails here rather than at the
    // first send.
    if (device->description.Spb == nullptr) return STATUS_NOT_SUPPORTED;
    target->connectionClass = connectionClass;
    target->connectionId = id;
    target->opened = true;
    target->state = FxIoTarget::State::Started;
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                            WDFREQUEST* Request)
{
    FX_SPB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    const char* function = "WdfRequestCreate";
    if (Request == nullptr) return STATUS_INVALID_PARAMETER;
    *Request = nullptr;
    FxObject* driver = nullptr;
    if (IoTarget != nullptr) {
        FxIoTarget* target = FindTarget(fw, IoTarget, function);
        // Climbs the parent links from the target to the object without a parent. If that root is
        // not the driver, or no target was given, no default parent is passed on and only the
        // attributes can name one.
        if (target == nullptr) return STATUS_INVALID_HANDLE;
        // The default parent is the driver: the root above the target.
        for (driver = target; driver->parent != nullptr; driver = driver->parent) {
        }
        if (driver->kind != ObjectKind::Driver) driver = nullptr;
    }
    NTSTATUS status;
    FxObject* object =
        HostRegister(fw, std::make_unique<FxSentRequest>(), RequestAttributes, driver, function, &status);
    if (object == nullptr) return status;
    *Request = reinterpret_cast<WDFREQUEST>(object);
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfRequestAllocateTimer(WDFREQUEST Request)
{
    FX_SPB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    FxSentRequest* request = FindSentRequest(fw, Request, "WdfRequestAllocateTimer");
    if (request == nullptr) return STATUS_INVALID_HANDLE;
    // There is nothing to allocate, so the call fails only when the framework is absent or the
    // handle is not a request of the driver's own.
    request->timer = true;
    return STATUS_SUCCESS;
}

NTSTATUS FxWdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                            WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                            WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset)
{
    FX_SPB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    return Format(fw, IoTarget, Request, FxSentRequest::Format::Ioctl, IoctlCode, InputBuffer,
                  InputBufferOffset, OutputBuffer, OutputBufferOffset, "WdfIoTargetFormatRequestForIoctl");
}

// The unnamed last parameter, the device offset, is ignored here and in the write counterpart: a
// transfer on these targets has no position.
NTSTATUS FxWdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                           PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG)
{
    FX_SPB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    return Format(fw, IoTarget, Request, FxSentRequest::Format::Read, 0, nullptr, nullptr, OutputBuffer,
                  OutputBufferOffset, "WdfIoTargetFormatRequestForRead");
}

NTSTATUS FxWdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                            PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG)
{
    FX_SPB(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(HostMutex(fw));
    return Format(fw, IoTarget, Request, FxSentRequest::Format::Write, 0, InputBuffer, InputBufferOffset,
                  nullptr, nullptr, "WdfIoTargetFormatRequestForWrite");
}

// What one send does, decided under HostMutex and run without it.
struct SendPlan {
    // The plan holds copies of everything Run needs from the target and the request, so Run
    // touches neither object while HostMutex is free. The backend is borrowed from the device's
    // description.
    platform::VirtualSpbDevice* backend = nullptr;
    UCHAR connectionClass = 0;
    FxSentRequest::Format format = FxSentRequest::Format::None;
    ULONG ioctl = 0;
    // Both spans refer to the bytes of the driver's memory objects, so a read fills the driver's
    // buffer directly.
    std::span<BYTE> input;
    std::span<BYTE> output;
};

// Runs the request on the backend: the completion status and information.
NTSTATUS Run(const SendPlan& plan, ULONG_PTR* information)
{
    *information = 0;
    if (plan.connectionClass == CM_RESOURCE_CONNECTION_CLASS_SERIAL) {
        std::vector<SpbTransfer> transfers;
        ULONG_PTR total = 0;
        switch (plan.format) {
        case FxSentRequest::Format::Ioctl: {
            // The driver's data for a sequence travels through the buffers named in the list, so
            // the request's output buffer is not used by this IOCTL.
            if (plan.ioctl != IOCTL_SPB_EXECUTE_SEQUENCE) return STATUS_INVALID_DEVICE_REQUEST;
            const NTSTATUS parsed = ParseTransferList(plan.input, &transfers, &total);
            if (!NT_SUCCESS(parsed)) return parsed;
            break;
        }
        case FxSentRequest::Format::Read:
            if (plan.output.empty()) return STATUS_INVALID_PARAMETER;
            transfers.push_back({true, plan.output});
            total = plan.output.size();
            break;
        case FxSentRequest::Format::Write:
            if (plan.input.empty()) return STATUS_INVALID_PARAMETER;
            transfers.push_back({false, plan.input});
            total = plan.input.size();
            break;
        case FxSentRequest::Format::None:
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // All transfers go to the backend in one call, so it sees them as one sequence. It reports
        // a status only, so on success the information is the sum of the requested lengths in both
        // directions: writing 1 register byte and reading 6 gives 7.
        const NTSTATUS status = plan.backend->ExecuteSequence(transfers);
        if (NT_SUCCESS(status)) *information = total;
        return status;
    }
    // A GPIO controller: its two IOCTLs only.
    if (plan.format != FxSentRequest::Format::Ioctl) return STATUS_INVALID_DEVICE_REQUEST;
    if (plan.ioctl == IOCTL_GPIO_READ_PINS) {
        // One byte is enough and returns the lowest eight pins. The information is the full buffer
        // size, as StorePins also zeroes the bytes after the fourth.
        if (plan.output.empty()) return STATUS_BUFFER_TOO_SMALL;
        ULONG pins = 0;
        const NTSTATUS status = plan.backend->GpioRead(&pins);
        if (!NT_SUCCESS(status)) return status;
        StorePins(pins, plan.output);
        *information = plan.output.size();
        return status;
    }
    if (plan.ioctl == IOCTL_GPIO_WRITE_PINS) {
        if (plan.input.empty()) return STATUS_INVALID_PARAMETER;
        ULONG mask = 0;
        const ULONG pins = PinsOf(plan.input, &mask);
        // The mask tells the backend which pins the driver's buffer covered, so a one-byte write
        // addresses pins 0 to 7 only.
        const NTSTATUS status = plan.backend->GpioWrite(pins, mask);
        if (NT_SUCCESS(status)) *information = plan.input.size();
        return status;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

BOOLEAN FxWdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    FX_SPB(FALSE)
    const char* function = "WdfRequestSend";
    FxSentRequest* request;
    SendPlan plan;
    {
        // The send has three stages: check and plan under the lock, run on the backend without it,
        // then lock again to store the result. The braces end the first stage by releasing the
        // lock.
        std::lock_guard lock(HostMutex(fw));
        request = FindSentRequest(fw, Request, function);
        if (request == nullptr) return FALSE;
        // Gives every refusal the same outcome: the reason is stored as the request's status, the
        // information is cleared and the caller returns FALSE. A null fault text means that no
        // fault is added here.
        auto refuse = [&](NTSTATUS status, const char* fault) {
            if (fault != nullptr) HostFault(fw, FaultKind::InvalidCall, std::string(function) + ": " + fault);
            request->status = status;
            request->information = 0;
            return FALSE;
        };
        if (request->sending) return refuse(STATUS_INVALID_DEVICE_STATE, "the request is being sent already");
        FxIoTarget* target = FindTarget(fw, Target, function);
        if (target == nullptr) return refuse(STATUS_INVALID_HANDLE, nullptr);
        // The size is verified before Flags is read, since a structure of another size might not
        // have that field where it is expected.
        if (Options != nullptr && Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS))
            return refuse(STATUS_INVALID_PARAMETER, "WDF_REQUEST_SEND_OPTIONS of wrong size");
        if (Options == nullptr || (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) == 0)
            return refuse(STATUS_NOT_SUPPORTED, "only synchronous sends are offered");
        if (request->format == FxSentRequest::Format::None)
            return refuse(STATUS_INVALID_DEVICE_REQUEST, "the request was never formatted");
        if (request->formattedFor != target)
            return refuse(STATUS_INVALID_PARAMETER, "the request was formatted for another target");
        // A closed or never opened target refuses even when the driver asks to ignore the target's
        // state. That option only helps with the next check, for a target that is open but not
        // started.
        if (!target->opened || target->state == FxIoTarget::State::Closed)
            return refuse(STATUS_INVALID_DEVICE_STATE, nullptr);
        if (target->state != FxIoTarget::State::Started &&
            (Options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) == 0)
            return refuse(STATUS_INVALID_DEVICE_STATE, nullptr);
        if (target->connectionClass == 0 || target->device == nullptr ||
            target->device->description.Spb == nullptr)
            return refuse(STATUS_NOT_SUPPORTED, nullptr); // no device beneath the target answers
        // The windows are resolved again because the memories may have gone since formatting. Both
        // spans are needed before the request is marked as sending, so a failure leaves nothing to
        // undo.
        if (!FormattedBytes(fw, request->input, request->inputWindowed ? &request->inputWindow : nullptr,
                            function, &plan.input) ||
            !FormattedBytes(fw, request->output, request->outputWindowed ? &request->outputWindow : nullptr,
                            function, &plan.output))
            return refuse(STATUS_INVALID_PARAMETER, nullptr);
        plan.backend = target->device->description.Spb;
        plan.connectionClass = target->connectionClass;
        plan.format = request->format;
        plan.ioctl = request->ioctl;
        // From here on the request belongs to this send. STATUS_PENDING is what others see under
        // the lock until the backend has answered.
        request->sending = true;
        request->status = STATUS_PENDING;
        request->information = 0;
    }
    ULONG_PTR information = 0;
    // Run may block for as long as the backend takes. Holding HostMutex meanwhile would stall the
    // other framework calls that need it.
    const NTSTATUS status = Run(plan, &information);
    std::lock_guard lock(HostMutex(fw));
    request->sending = false;
    request->status = status;
    request->information = information;
    // TRUE means that the transfer completed successfully, not merely that it was started. After
    // FALSE the stored status tells a refused request or a failed transfer apart by its code.
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

#undef FX_SPB

} // namespace

// The functions above have internal linkage, so this is how they reach the driver. A new one needs
// an entry here as well.
void SpbFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfIoTargetOpen);
    FX_SLOT(WdfRequestCreate);
    FX_SLOT(WdfRequestAllocateTimer);
    FX_SLOT(WdfRequestSend);
    FX_SLOT(WdfIoTargetFormatRequestForIoctl);
    FX_SLOT(WdfIoTargetFormatRequestForRead);
    FX_SLOT(WdfIoTargetFormatRequestForWrite);
}

} // namespace platform::host
