// The framework host's memory objects: buffers the driver creates, its own or preallocated.
#include "platform/host/framework_impl.h"

namespace platform::host {

namespace {

PVOID FxWdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxMemory* memory = Find<FxMemory>(fw, Memory, ObjectKind::Memory, "WdfMemoryGetBuffer");
    if (memory == nullptr) return nullptr;
    // Written only for a valid handle; after a failed lookup the caller's variable keeps its old
    // value.
    if (BufferSize != nullptr) *BufferSize = memory->size;
    return memory->buffer;
}

// The pool type and tag are ignored: the buffer is ordinary zero-filled heap memory held by the
// object itself.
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
    // buffer points into the vector's storage, so owned must be filled first and not be resized
    // afterwards, or the pointer handed to the driver would dangle.
    memory->buffer = memory->owned.data();
    memory->size = BufferSize;
    *Memory = reinterpret_cast<WDFMEMORY>(memory);
    if (Buffer != nullptr) *Buffer = memory->buffer;
    return STATUS_SUCCESS;
}

// The object only borrows the caller's buffer: owned stays empty and destroying the object does
// not free the memory, so the caller must keep it alive for as long as the handle is used. Its
// contents are left as they are, unlike the zeroed buffer of WdfMemoryCreate.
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

} // namespace

void MemoryFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfMemoryGetBuffer);
    FX_SLOT(WdfMemoryCreate);
    FX_SLOT(WdfMemoryCreatePreallocated);
}

} // namespace platform::host
