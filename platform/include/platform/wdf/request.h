// Requests: their parameters, buffers, completion, cancellation and stop acknowledgement.
#pragma once

#include "platform/wdf/memory.h"

enum WDF_REQUEST_TYPE : int {
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeOther = 0x100,
};

struct WDF_REQUEST_PARAMETERS {
    ULONG Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    union {
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read;
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
};
using PWDF_REQUEST_PARAMETERS = WDF_REQUEST_PARAMETERS*;

inline void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS Parameters)
{
    *Parameters = {};
    Parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
}

// The rights of the handle a request came on, as its opener was granted them when the handle was
// opened: the access rights of the handle and whether the opener belongs to the administrators.
using ACCESS_MASK = ULONG;
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u

struct WDF_REQUEST_OPENER_RIGHTS {
    ULONG Size;
    ACCESS_MASK GrantedAccess;
    BOOLEAN Administrator;
};
using PWDF_REQUEST_OPENER_RIGHTS = WDF_REQUEST_OPENER_RIGHTS*;

inline void WDF_REQUEST_OPENER_RIGHTS_INIT(PWDF_REQUEST_OPENER_RIGHTS Rights)
{
    *Rights = {};
    Rights->Size = sizeof(WDF_REQUEST_OPENER_RIGHTS);
}

// The cancel routine of a request marked cancelable; it owns the request and completes it.
using EVT_WDF_REQUEST_CANCEL = void(WDFREQUEST Request);
using PFN_WDF_REQUEST_CANCEL = EVT_WDF_REQUEST_CANCEL*;

// Action flags of EvtIoStop.
#define WdfRequestStopActionInvalid 0x0u
#define WdfRequestStopActionSuspend 0x1u // the queue stops for a power-down; acknowledge or complete
#define WdfRequestStopActionPurge 0x2u   // the queue is purged (removal); complete the request
#define WdfRequestStopRequestCancelable 0x10000000u // the request is marked cancelable

// Sending a request the driver created to an I/O target.
enum WDF_REQUEST_SEND_OPTIONS_FLAGS : ULONG {
    WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1,
    WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2,
    WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x4,
    WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8,
};

struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout; // 100 ns units; negative: relative
};
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;

inline void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags)
{
    *Options = {};
    Options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    Options->Flags = Flags;
}

inline void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options, LONGLONG Timeout)
{
    Options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    Options->Timeout = Timeout;
}

// A relative time of the given milliseconds in the framework's 100 ns units.
inline constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG Ms)
{
    return -static_cast<LONGLONG>(Ms) * 10000;
}
