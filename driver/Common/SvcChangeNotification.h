// Notification of a service reaching a state, over the service manager's status-change
// notification. The callback runs on a thread of the service manager, not on the registering
// thread: the driver registers from framework callbacks, which never wait alertably. It receives
// the SERVICE_NOTIFYW block, whose pContext is the caller's context. A notification fires once.
#pragma once

#include "platform/service.h"
#include "platform/types.h"

struct SvcChangeNotification {
    SC_HANDLE manager;
    SC_HANDLE service;
    SERVICE_NOTIFYW notify;
};

// Subscribes to the named service entering a state of the mask (SERVICE_NOTIFY_RUNNING, ...);
// NULL on failure. The record stays the caller's until it is unregistered.
SvcChangeNotification* RegisterServiceChangeNotification(LPCWSTR serviceName, DWORD statusMask,
                                                         PFN_SC_NOTIFY_CALLBACK callback, PVOID context);

// Closes the service and manager handles (which ends a pending notification) and frees the record.
void UnregisterServiceChangeNotification(SvcChangeNotification* handle);
