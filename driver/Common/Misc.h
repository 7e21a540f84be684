// The pointer-argument guard and the debugger-attach aid.
#pragma once

#include <type_traits>

#include "platform/types.h"

// The guard over an array of pointers; `given` of them are present (positions beyond count NULL).
BOOL CheckPointersArray(UINT32 count, const void* const* pointers, UINT32 given);

namespace misc_detail {
template <class P> inline const void* AsPointer(P p)
{
    if constexpr (std::is_null_pointer_v<P>)
        return nullptr;
    else if constexpr (std::is_integral_v<P>) // NULL spelled as an integer constant
        return reinterpret_cast<const void*>(static_cast<ULONG_PTR>(p));
    else if constexpr (std::is_function_v<std::remove_pointer_t<P>>)
        return reinterpret_cast<const void*>(p);
    else
        return const_cast<const void*>(static_cast<const volatile void*>(p));
}
} // namespace misc_detail

// The argument guard at the top of most functions: CheckPointers(count, p1, ..., pcount).
// - count above 16: logs "count(%d) > 16" at level 4, looks at no pointer, returns FALSE;
// - a NULL at 1-based position k: logs "invalid param, pos: %d, param list: %s" at level 4 with
//   every pointer written "0x%p " and returns FALSE;
// - TRUE otherwise (count 0 included).
// Positions up to count that the caller did not pass count as NULL.
template <class... P> inline BOOL CheckPointers(UINT32 count, P... pointers)
{
    static_assert(((std::is_pointer_v<P> || std::is_null_pointer_v<P> || std::is_integral_v<P>)&&...),
                  "CheckPointers takes pointers");
    if constexpr (sizeof...(P) == 0) {
        return CheckPointersArray(count, nullptr, 0);
    } else {
        const void* const list[] = {misc_detail::AsPointer(pointers)...};
        return CheckPointersArray(count, list, sizeof...(P));
    }
}

// When the marker file "C:\debugme.txt" exists, sends this process's id (4 bytes, little-endian)
// to a local listener on TCP port 9110 and sleeps the given milliseconds, so that a developer's
// tool can attach a debugger. Returns 0, or 1 when a network step fails (then without sleeping).
UINT32 DebuggerAttachWait(UINT32 milliseconds);
