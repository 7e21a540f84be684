// I/O queues: the default queue's configuration and callbacks.
#pragma once

#include "platform/wdf/request.h"

// Describes an I/O queue to the framework: how it hands out requests and which callbacks receive
// them. A driver fills the record with one of the init helpers, then sets the callbacks it needs,
// since the helpers leave them null. The default-queue helper builds on the general one.
enum WDF_IO_QUEUE_DISPATCH_TYPE : int {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2, // each request is presented at once, on its own framework thread
    WdfIoQueueDispatchManual = 3,
};

using EVT_WDF_IO_QUEUE_IO_DEFAULT = void(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_DEFAULT = EVT_WDF_IO_QUEUE_IO_DEFAULT*;
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                                size_t InputBufferLength, ULONG IoControlCode);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_STOP = void(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
using PFN_WDF_IO_QUEUE_IO_STOP = EVT_WDF_IO_QUEUE_IO_STOP*;
using EVT_WDF_IO_QUEUE_IO_RESUME = void(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_RESUME = EVT_WDF_IO_QUEUE_IO_RESUME*;

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged; // WdfUseDefault: power-managed
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;

// Overwrites the whole record, so callbacks and other fields must be set after this call, not
// before.
inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG Config, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType)
{
    *Config = {};
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->DispatchType = DispatchType;
    // Needs an explicit store: the cleared value 0 is WdfFalse, which would turn power management
    // off instead of leaving the choice to the framework.
    Config->PowerManaged = WdfUseDefault;
}

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE DispatchType)
{
    // Must come first, because it clears the record and would wipe DefaultQueue.
    WDF_IO_QUEUE_CONFIG_INIT(Config, DispatchType);
    Config->DefaultQueue = TRUE;
}
