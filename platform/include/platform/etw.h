// Event-trace provider registration. This system has no event-trace sessions, so registration
// is a layer call that succeeds without effect; the driver never writes an event.
#pragma once

#include "platform/types.h"

using REGHANDLE = UINT64;
using PREGHANDLE = REGHANDLE*;

struct EVENT_FILTER_DESCRIPTOR;
using PEVENT_FILTER_DESCRIPTOR = EVENT_FILTER_DESCRIPTOR*;

using PENABLECALLBACK = void (*)(const GUID* sourceId, ULONG isEnabled, UCHAR level,
                                 ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                 PEVENT_FILTER_DESCRIPTOR filterData, PVOID callbackContext);

// Information classes of EventSetInformation.
#define EventProviderSetTraits 2u

// Hands out a nonzero registration handle; the callback is never called.
ULONG EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, PVOID callbackContext,
                    PREGHANDLE regHandle);
ULONG EventSetInformation(REGHANDLE regHandle, ULONG informationClass, PVOID information, ULONG length);
ULONG EventUnregister(REGHANDLE regHandle);
