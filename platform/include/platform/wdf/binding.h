// The binding between the driver module and the framework in the host process.
//
// The framework lives in the host. The host hands the module's exported entry FxDriverEntryUm a
// binding record: its version and a table of framework functions indexed by FrameworkFunction.
// The module's stub checks and keeps the record; every framework call the driver makes looks its
// function up with BoundFunction and answers STATUS_NOT_IMPLEMENTED when the host offers none.
#pragma once

#include <cstddef>

#include "platform/wdf/function_list.h"
#include "platform/wdf/types.h"

namespace platform::wdf {

inline constexpr ULONG kFrameworkMajorVersion = 2;
inline constexpr ULONG kFrameworkMinorVersion = 0;

// Slots of the function table, numbered in the order of DIRO_WDF_FUNCTIONS (function_list.h):
// Framework<name>. New functions are appended there; a slot never changes its meaning.
#define DIRO_WDF_SLOT(ret, name, params, args, fail) Framework##name,
enum FrameworkFunction : ULONG { DIRO_WDF_FUNCTIONS(DIRO_WDF_SLOT) FrameworkFunctionCount };
#undef DIRO_WDF_SLOT
static_assert(FrameworkWdfDriverCreate == 0,
              "WdfDriverCreate, the first framework call of DriverEntry, is slot 0");

// Table entries are stored type-erased; each framework call casts its entry back to its own type.
using FrameworkFunctionPointer = void (*)();

struct Binding {
    ULONG Size;         // sizeof(Binding)
    ULONG MajorVersion; // kFrameworkMajorVersion; any other is refused
    ULONG MinorVersion; // informational: a missing function shows as an empty or absent slot
    ULONG FunctionCount;
    const FrameworkFunctionPointer* Functions; // FunctionCount entries; an entry may be NULL
};
static_assert(sizeof(Binding) == 24);
static_assert(offsetof(Binding, MajorVersion) == 4);
static_assert(offsetof(Binding, MinorVersion) == 8);
static_assert(offsetof(Binding, FunctionCount) == 12);
static_assert(offsetof(Binding, Functions) == 16);

// The module's exported entry, as the host calls it: the binding record, a host context that the
// module keeps for the framework calls, the driver object and the driver's registry path.
inline constexpr char kDriverEntrySymbol[] = "FxDriverEntryUm";
using DriverEntryFunction = NTSTATUS (*)(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                                         PUNICODE_STRING RegistryPath);

// The module side of the binding (platform/stub).

// STATUS_SUCCESS for a usable record; STATUS_INVALID_PARAMETER for NULL or a table pointer
// missing behind a nonzero count; STATUS_REVISION_MISMATCH for a wrong size or major version.
NTSTATUS BindingCheck(const Binding* binding);
// Checks the record and, when it is usable, keeps it and the host context for the module.
// A refused record leaves the binding in place as it was.
NTSTATUS BindingAttach(const Binding* binding, PVOID context);
// Forgets the binding; every framework function is absent afterwards.
void BindingDetach();
// The host's function in a slot, or NULL when nothing is bound, the slot lies beyond the host's
// table or the host offers nothing there.
FrameworkFunctionPointer BoundFunction(ULONG index);
// The host context given with the binding (NULL when nothing is bound).
PVOID BoundContext();

template <typename F> F BoundFunctionAs(ULONG index)
{
    return reinterpret_cast<F>(BoundFunction(index));
}

} // namespace platform::wdf
