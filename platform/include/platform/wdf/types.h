// The basic framework types the driver's entry needs: counted wide strings, the driver object
// (opaque to the driver; the host owns it) and the framework driver handle.
#pragma once

#include "platform/types.h"

// A counted UTF-16 string. Length and MaximumLength are in bytes; Buffer need not be terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// The driver object the host hands to the entry. The driver only passes it on to the framework.
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

// The framework driver object, known to the driver only by its handle.
struct WDFDRIVER_OBJECT_T;
using WDFDRIVER = WDFDRIVER_OBJECT_T*;

namespace platform::wdf {

// A counted string is well formed when it has a whole number of characters, its text fits its
// capacity, and a non-empty capacity comes with a buffer.
inline bool UnicodeStringValid(PCUNICODE_STRING s)
{
    if (s == nullptr) return false;
    if (s->Length % sizeof(WCHAR) != 0 || s->Length > s->MaximumLength) return false;
    return s->MaximumLength == 0 || s->Buffer != nullptr;
}

} // namespace platform::wdf
