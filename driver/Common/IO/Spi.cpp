// SPB and GPIO controller access. Each transfer is one synchronous request of its own on the
// controller target: created, formatted over the caller's buffer, sent and deleted.
#include "driver/Common/IO/Spi.h"

#include "driver/Common/Log.h"

// The bytes of one transfer that a dump shows.
#define SPB_DUMP_MAX 64u
// The resource-hub path buffer, in wide characters.
#define SPB_PATH_CHARS 68u

namespace {

// Selects the format call and the automatic dumps: reads and writes are dumped by _SpbSendRequest,
// IOCTLs are not.
enum class SpbRequestKind { Ioctl, Read, Write };

// "%s[0x%x]:\r\n%s" with at most SPB_DUMP_MAX bytes, built only when the line can pass.
void _SpbDump(const char* tag, const void* data, UINT32 length)
{
    // Tested before the hex text is built, so that a line the logger would drop costs no
    // allocation.
    if (gLogContext == nullptr || gLogContext->level < LOG_LEVEL_DUMP) return;
    // The logged number is the count of bytes shown, not the transfer's length: a 300-byte
    // transfer logs as [0x40] with its first 64 bytes.
    const UINT32 dumped = length < SPB_DUMP_MAX ? length : SPB_DUMP_MAX;
    char* dump = LogHexDump(data, dumped, 16);
    LOG_PRINT(LOG_LEVEL_DUMP, "%s[0x%x]:\r\n%s", tag, dumped, dump != nullptr ? dump : "");
    if (dump != nullptr) LogFreeHexDump(dump);
}

// One synchronous request on the target over the caller's buffer. An IOCTL takes the buffer as its
// input buffer, its output buffer or both; a read or write takes it as its memory.
NTSTATUS _SpbSendRequest(WDFIOTARGET target, SpbRequestKind kind, ULONG ioctl, bool ioctlInput,
                         bool ioctlOutput, PVOID buffer, UINT32 length, UINT32 timeoutMs)
{
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfRequestCreate", status);
        return status;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the request as parent, deleting the request also deletes the memory object, so the
    // exits below clean up with one call. The caller's buffer itself is not freed.
    attributes.ParentObject = request;
    WDFMEMORY memory = nullptr;
    // The buffer is wrapped, not copied, so it must stay valid until the synchronous send has
    // returned.
    status = WdfMemoryCreatePreallocated(&attributes, buffer, length, &memory);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfMemoryCreatePreallocated", status);
        WdfObjectDelete(request);
        return status;
    }

    // Names the format call for the one failure line shared by all three cases.
    const char* format = "WdfIoTargetFormatRequestForIoctl";
    switch (kind) {
    case SpbRequestKind::Ioctl:
        status = WdfIoTargetFormatRequestForIoctl(target, request, ioctl, ioctlInput ? memory : nullptr,
                                                  nullptr, ioctlOutput ? memory : nullptr, nullptr);
        break;
    case SpbRequestKind::Read:
        format = "WdfIoTargetFormatRequestForRead";
        status = WdfIoTargetFormatRequestForRead(target, request, memory, nullptr, nullptr);
        break;
    case SpbRequestKind::Write:
        format = "WdfIoTargetFormatRequestForWrite";
        status = WdfIoTargetFormatRequestForWrite(target, request, memory, nullptr, nullptr);
        break;
    }
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", format, status);
        WdfObjectDelete(request);
        return status;
    }

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // A timeoutMs of 0 leaves the send without a time limit. Otherwise the value becomes a
    // relative time-out in negative 100 ns units, so 500 ms is -5,000,000. The timer is allocated
    // beforehand so that the send itself cannot fail for want of one.
    if (timeoutMs != 0) {
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
        status = WdfRequestAllocateTimer(request);
        if (!NT_SUCCESS(status)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfRequestAllocateTimer", status);
            WdfObjectDelete(request);
            return status;
        }
    }

    // Dumped before the send, so the bytes are in the log even when the transfer fails.
    if (kind == SpbRequestKind::Write) _SpbDump("pack-out", buffer, length);

    // A synchronous send reports the request's completion; its status decides, so that a request
    // that was sent but completed with an error is never taken for a success.
    const BOOLEAN sent = WdfRequestSend(request, target, &options);
    status = WdfRequestGetStatus(request);
    if (sent && NT_SUCCESS(status)) {
        // Other success codes are folded into STATUS_SUCCESS, so callers see one success value.
        status = STATUS_SUCCESS;
        if (kind == SpbRequestKind::Read) _SpbDump("pack-in", buffer, length);
    } else {
        // A request that was not sent may still carry a success status; without this the failure
        // would be returned as a success.
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfRequestSend", status);
    }
    WdfObjectDelete(request);
    return status;
}

// A transfer list of two entries laid out as the controller reads it.
struct SpbTwoTransferList {
    // Already contains the first entry, so only the second has to be added behind it.
    SPB_TRANSFER_LIST list;
    SPB_TRANSFER_LIST_ENTRY second;
};
// The second entry takes the 32 bytes between 48 and 80. These sizes are sent to the controller as
// the list size, so a change in packing must stop the build.
static_assert(sizeof(SPB_TRANSFER_LIST) == 48 && sizeof(SpbTwoTransferList) == 80,
              "the controller's list sizes of one and two entries");
// With a gap here the controller would read padding as the start of the second entry.
static_assert(offsetof(SpbTwoTransferList, second) ==
                  offsetof(SPB_TRANSFER_LIST, Transfers) + sizeof(SPB_TRANSFER_LIST_ENTRY),
              "the second entry follows the first");

} // namespace

// Creates a target, forms the resource-hub path from the two halves of the connection id and opens
// the target by that name. *target is written only after the open succeeds; on failure it keeps
// the caller's value.
NTSTATUS SpbPeripheralOpen(WDFDEVICE device, UINT32 idLowPart, UINT32 idHighPart, UINT32 desiredAccess,
                           WDFIOTARGET* target)
{
    if (device == nullptr || target == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return STATUS_INVALID_PARAMETER;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The device owns the target, so a target still present when the device is deleted goes with
    // it.
    attributes.ParentObject = device;
    WDFIOTARGET ioTarget = nullptr;
    NTSTATUS status = WdfIoTargetCreate(device, &attributes, &ioTarget);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfIoTargetCreate", status);
        return status;
    }

    WCHAR pathBuffer[SPB_PATH_CHARS] = {};
    // UNICODE_STRING counts bytes, not characters: the length starts at 0 and the maximum is 68 *
    // 2 = 136.
    UNICODE_STRING path = {0, static_cast<USHORT>(sizeof(pathBuffer)), pathBuffer};
    status = RESOURCE_HUB_CREATE_PATH_FROM_ID(&path, idLowPart, idHighPart);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "RESOURCE_HUB_CREATE_PATH_FROM_ID", status);
        WdfObjectDelete(ioTarget); // not left behind on the device
        return status;
    }

    WDF_IO_TARGET_OPEN_PARAMS params;
    // The parameters refer to path and its stack buffer, so both must live until WdfIoTargetOpen
    // returns.
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, desiredAccess);
    status = WdfIoTargetOpen(ioTarget, &params);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfIoTargetOpen", status);
        WdfObjectDelete(ioTarget);
        return status;
    }

    *target = ioTarget;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS SpbPeripheralExecuteSequence(WDFIOTARGET spbTarget, PVOID transferList, UINT32 listSize,
                                      UINT32 timeoutMs)
{
    if (spbTarget == nullptr || transferList == nullptr || listSize == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!invalid param");
        return STATUS_INVALID_PARAMETER;
    }
    // The list is input only. Received bytes go straight to the buffers its entries point at, so
    // there is no output memory to pass.
    return _SpbSendRequest(spbTarget, SpbRequestKind::Ioctl, IOCTL_SPB_EXECUTE_SEQUENCE, true, false,
                           transferList, listSize, timeoutMs);
}

// Reads through a one-entry sequence, unlike _SpbPeripheralRW, which sends a plain read request.
// The buffer and length are not checked here; they go into the entry as given.
NTSTATUS SpbPeripheralRead2(WDFIOTARGET spbTarget, PVOID buffer, UINT32 length, UINT32 timeoutMs)
{
    SPB_TRANSFER_LIST list;
    SPB_TRANSFER_LIST_INIT(&list, 1);
    list.Transfers[0] =
        SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, buffer, length);
    const NTSTATUS status = SpbPeripheralExecuteSequence(spbTarget, &list, sizeof(list), timeoutMs);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return status;
    }
    // Dumped here because the request's own buffer is the transfer list, not the data received.
    _SpbDump("pack-in", buffer, length);
    return status;
}

// Puts the write and the read into one sequence, so the controller runs them as a single bus
// operation and no other transfer comes between command and answer. The time-out covers both
// together.
NTSTATUS SpbPeripheralWriteRead(WDFIOTARGET spbTarget, PVOID writeBuffer, UINT32 writeLength,
                                PVOID readBuffer, UINT32 readLength, UINT32 timeoutMs)
{
    SpbTwoTransferList sequence;
    SPB_TRANSFER_LIST_INIT(&sequence.list, 2);
    sequence.list.Transfers[0] =
        SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, writeBuffer, writeLength);
    // The list type declares room for one entry, so the second is set through its own field
    // instead of an index past the array.
    sequence.second =
        SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, readBuffer, readLength);
    if (writeLength != 0) _SpbDump("pack-out", writeBuffer, writeLength);
    const NTSTATUS status = SpbPeripheralExecuteSequence(spbTarget, &sequence, sizeof(sequence), timeoutMs);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return status;
    }
    if (readLength != 0) _SpbDump("pack-in", readBuffer, readLength);
    return status;
}

// Tests only the target; _SpbPeripheralRW refuses a NULL buffer or a length of 0.
NTSTATUS SpbPeripheralWrite(WDFIOTARGET spbTarget, PVOID buffer, UINT32 length, UINT32 timeoutMs)
{
    if (spbTarget == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!invalid param");
        return STATUS_INVALID_PARAMETER;
    }
    return _SpbPeripheralRW(spbTarget, FALSE, buffer, length, timeoutMs);
}

NTSTATUS _SpbPeripheralRW(WDFIOTARGET spbTarget, UINT8 read, PVOID buffer, UINT32 length, UINT32 timeoutMs)
{
    if (spbTarget == nullptr || buffer == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!invalid param");
        return STATUS_INVALID_PARAMETER;
    }
    // The IOCTL code and the two direction flags are placeholders, since read and write requests
    // do not use them.
    return _SpbSendRequest(spbTarget, read != 0 ? SpbRequestKind::Read : SpbRequestKind::Write, 0, false,
                           false, buffer, length, timeoutMs);
}

NTSTATUS GPIOWrite(WDFIOTARGET gpioTarget, PVOID buffer, UINT32 length, UINT32 timeoutMs)
{
    return _GPIORW(gpioTarget, FALSE, buffer, length, timeoutMs);
}

// Both directions go out as IOCTLs, so the pin bytes are not dumped to the log.
NTSTATUS _GPIORW(WDFIOTARGET gpioTarget, UINT8 read, PVOID buffer, UINT32 length, UINT32 timeoutMs)
{
    if (gpioTarget == nullptr || buffer == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "!!!!invalid param");
        return STATUS_INVALID_PARAMETER;
    }
    // Reading pins has no input, so the buffer serves as output only.
    if (read != 0)
        return _SpbSendRequest(gpioTarget, SpbRequestKind::Ioctl, IOCTL_GPIO_READ_PINS, false, true, buffer,
                               length, timeoutMs);
    // The same buffer is passed as input and output, so it must be writable even though the call
    // sets pins.
    return _SpbSendRequest(gpioTarget, SpbRequestKind::Ioctl, IOCTL_GPIO_WRITE_PINS, true, true, buffer,
                           length, timeoutMs);
}
