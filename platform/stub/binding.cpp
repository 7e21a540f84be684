// The module's side of the framework binding: the check of the host's record and the lookup that
// every framework call goes through.
#include "platform/wdf/binding.h"

#include <atomic>

namespace platform::wdf {

namespace {

// The host keeps its record alive for as long as the module stays loaded.
std::atomic<const Binding*> gBinding{nullptr};
std::atomic<PVOID> gBindingContext{nullptr};

} // namespace

NTSTATUS BindingCheck(const Binding* binding)
{
    if (binding == nullptr) return STATUS_INVALID_PARAMETER;
    if (binding->Size != sizeof(Binding) || binding->MajorVersion != kFrameworkMajorVersion)
        return STATUS_REVISION_MISMATCH;
    if (binding->FunctionCount != 0 && binding->Functions == nullptr) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS BindingAttach(const Binding* binding, PVOID context)
{
    const NTSTATUS status = BindingCheck(binding);
    if (!NT_SUCCESS(status)) return status;
    gBindingContext.store(context, std::memory_order_relaxed);
    gBinding.store(binding, std::memory_order_release);
    return STATUS_SUCCESS;
}

void BindingDetach()
{
    gBinding.store(nullptr, std::memory_order_release);
    gBindingContext.store(nullptr, std::memory_order_relaxed);
}

FrameworkFunctionPointer BoundFunction(ULONG index)
{
    const Binding* binding = gBinding.load(std::memory_order_acquire);
    if (binding == nullptr || index >= binding->FunctionCount) return nullptr;
    return binding->Functions[index];
}

PVOID BoundContext()
{
    if (gBinding.load(std::memory_order_acquire) == nullptr) return nullptr;
    return gBindingContext.load(std::memory_order_relaxed);
}

} // namespace platform::wdf
