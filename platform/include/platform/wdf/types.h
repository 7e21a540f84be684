// The basic framework types: counted wide strings, the driver object (opaque to the driver; the
// host owns it), the handles of the framework objects and the power enumerations.
#pragma once

#include "platform/types.h"

using PLONGLONG = LONGLONG*;
using PULONGLONG = ULONGLONG*;
using PCCH = const CHAR*;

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

// Framework objects are known to the driver only by their handles. Every handle converts to the
// generic WDFOBJECT (as any object pointer converts to void*).
using WDFOBJECT = void*;
struct WDFDRIVER_OBJECT_T;
using WDFDRIVER = WDFDRIVER_OBJECT_T*;
struct WDFDEVICE_OBJECT_T;
using WDFDEVICE = WDFDEVICE_OBJECT_T*;
struct WDFQUEUE_OBJECT_T;
using WDFQUEUE = WDFQUEUE_OBJECT_T*;
struct WDFREQUEST_OBJECT_T;
using WDFREQUEST = WDFREQUEST_OBJECT_T*;
struct WDFMEMORY_OBJECT_T;
using WDFMEMORY = WDFMEMORY_OBJECT_T*;
struct WDFIOTARGET_OBJECT_T;
using WDFIOTARGET = WDFIOTARGET_OBJECT_T*;
struct WDFCMRESLIST_OBJECT_T;
using WDFCMRESLIST = WDFCMRESLIST_OBJECT_T*;
struct WDFTIMER_OBJECT_T;
using WDFTIMER = WDFTIMER_OBJECT_T*;
struct WDFSPINLOCK_OBJECT_T;
using WDFSPINLOCK = WDFSPINLOCK_OBJECT_T*;
struct WDFWAITLOCK_OBJECT_T;
using WDFWAITLOCK = WDFWAITLOCK_OBJECT_T*;
struct WDFINTERRUPT_OBJECT_T;
using WDFINTERRUPT = WDFINTERRUPT_OBJECT_T*;

// The device-init record handed to the device-add callback; filled by the WdfDeviceInit calls
// and consumed by WdfDeviceCreate (which clears the caller's pointer on success).
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

#define WDF_NO_HANDLE nullptr
#define WDF_NO_OBJECT_ATTRIBUTES nullptr

// Three-valued switches of the framework's records.
enum WDF_TRI_STATE : int {
    WdfFalse = 0,
    WdfTrue = 1,
    WdfUseDefault = 2,
};

// The system power action of the current transition.
enum POWER_ACTION : int {
    PowerActionNone = 0, // the device idles in S0
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7,
    PowerActionDisplayOff = 8,
};

// The device power state a D0 entry comes from or a D0 exit goes to.
enum WDF_POWER_DEVICE_STATE : int {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5, // the device is being removed or the system shuts down
    WdfPowerDevicePrepareForHibernation = 6,
    WdfPowerDeviceMaximum = 7,
};

// Device power states as the idle and wake settings name them.
enum DEVICE_POWER_STATE : int {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};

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
