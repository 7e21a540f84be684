// Service control: a local service manager holding services that a test or the host declares
// and moves between states, with the status-change notification the driver subscribes to.
//
// Delivery model: a notification is delivered on a thread of this layer (one dispatcher thread,
// deliveries in order), not as an asynchronous procedure call to the registering thread: the
// driver registers from framework callback threads, which never wait alertably, so a queued
// call would never run there.
//
// A notification is one-shot, as on the system: once delivered, the caller registers again for
// the next one. Registering while the service already is in a state of the mask delivers at
// once. Before the callback runs, the caller's block receives the status and the triggering
// state; the callback is handed a snapshot of that block (same fields, same context) owned by
// the dispatcher, so that a handle closed while the callback runs (the callback may itself cause
// the close, through the device's power path) never leaves it with a dangling pointer.
// CloseServiceHandle cancels a notification that has not begun; it does not wait for a callback
// already running (that wait could deadlock on exactly that path).
#pragma once

#include <string_view>

#include "platform/types.h"

using SC_HANDLE = HANDLE;

// Manager and service access rights.
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_ALL_ACCESS 0xF01FFu

// Service states.
#define SERVICE_STOPPED 0x1u
#define SERVICE_START_PENDING 0x2u
#define SERVICE_STOP_PENDING 0x3u
#define SERVICE_RUNNING 0x4u
#define SERVICE_CONTINUE_PENDING 0x5u
#define SERVICE_PAUSE_PENDING 0x6u
#define SERVICE_PAUSED 0x7u

// Notification masks: one bit per state, bit (state - 1).
#define SERVICE_NOTIFY_STOPPED 0x001u
#define SERVICE_NOTIFY_START_PENDING 0x002u
#define SERVICE_NOTIFY_STOP_PENDING 0x004u
#define SERVICE_NOTIFY_RUNNING 0x008u
#define SERVICE_NOTIFY_CONTINUE_PENDING 0x010u
#define SERVICE_NOTIFY_PAUSE_PENDING 0x020u
#define SERVICE_NOTIFY_PAUSED 0x040u

#define SERVICE_NOTIFY_STATUS_CHANGE 2u
#define SERVICE_WIN32_OWN_PROCESS 0x10u
#define SERVICE_ACCEPT_STOP 0x1u

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052u
#endif
#ifndef ERROR_DATABASE_DOES_NOT_EXIST
#define ERROR_DATABASE_DOES_NOT_EXIST 1065u
#endif
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722u
#endif

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

using PFN_SC_NOTIFY_CALLBACK = void (*)(PVOID parameter);

struct SERVICE_NOTIFYW {
    DWORD dwVersion;
    PFN_SC_NOTIFY_CALLBACK pfnNotifyCallback;
    PVOID pContext;
    DWORD dwNotificationStatus;
    SERVICE_STATUS_PROCESS ServiceStatus;
    DWORD dwNotificationTriggered;
    LPWSTR pszServiceNames;
};
using PSERVICE_NOTIFYW = SERVICE_NOTIFYW*;

// The local manager only: a machine name other than NULL/empty fails with
// RPC_S_SERVER_UNAVAILABLE, a database other than NULL or "ServicesActive" with
// ERROR_DATABASE_DOES_NOT_EXIST.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// Opens a declared service (names ignore case); NULL with ERROR_SERVICE_DOES_NOT_EXIST when
// there is none, ERROR_INVALID_HANDLE for a bad manager handle.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// Registers the block for the next change of the service into a state of the mask. Returns
// ERROR_SUCCESS or an error code: ERROR_INVALID_HANDLE (not an open service handle),
// ERROR_ACCESS_DENIED (opened without SERVICE_QUERY_STATUS), ERROR_INVALID_PARAMETER (NULL
// block or callback, another version than SERVICE_NOTIFY_STATUS_CHANGE, an empty mask).
// A second registration on the same handle replaces the pending one.
DWORD NotifyServiceStatusChangeW(SC_HANDLE service, DWORD notifyMask, PSERVICE_NOTIFYW notifyBuffer);

// Closes a manager or service handle; a service handle's pending notification is cancelled.
// FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace platform {

// Declares a service in the given state; false when a service of that name exists.
bool ServiceDeclare(std::u16string_view name, DWORD state = SERVICE_STOPPED);

// Moves a declared service to a state (SERVICE_STOPPED .. SERVICE_PAUSED) and queues the
// notifications whose mask holds that state; false for an unknown service or state.
bool ServiceSetState(std::u16string_view name, DWORD state);

// Returns once every queued notification has been delivered and no callback runs. Must not be
// called from a notification callback.
void ServiceWaitDelivered();

// Forgets every declared service (handles already open keep working but see no changes).
void ServiceResetForTest();

} // namespace platform
