/*
 * Ties one service status subscription to one heap record that holds the manager handle, the
 * service handle and the notification block. Registration opens the manager, then the service,
 * then subscribes; a failure at any of these steps undoes the earlier ones and yields null.
 * Unregistering closes the handles before it frees the record.
 */
#include "driver/Common/SvcChangeNotification.h"

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"

// Copes with a record that is only partly opened, since it skips null handles, and clears both so
// that a second call closes nothing twice.
static void CloseHandles(SvcChangeNotification* record)
{
    if (record->service) CloseServiceHandle(record->service);
    if (record->manager) CloseServiceHandle(record->manager);
    record->service = nullptr;
    record->manager = nullptr;
}

SvcChangeNotification* RegisterServiceChangeNotification(LPCWSTR serviceName, DWORD statusMask,
                                                         PFN_SC_NOTIFY_CALLBACK callback, PVOID context)
{
    LOG_PRINT(9, "enter");
    if (!CheckPointers(2, serviceName, callback)) {
        LOG_PRINT(4, " -->failed");
        LOG_PRINT(9, "exit");
        return nullptr;
    }
    // Zeroed memory matters here: a handle that was never opened reads as null in the clean-up.
    auto* record = static_cast<SvcChangeNotification*>(galloc0(sizeof(SvcChangeNotification)));
    if (!record) {
        LOG_PRINT(9, "exit");
        return nullptr;
    }
    bool ok = false;
    record->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!record->manager) {
        LOG_PRINT(4, "%s failed, error: %d", "OpenSCManager", GetLastError());
    } else if (!(record->service = OpenServiceW(record->manager, serviceName, SERVICE_QUERY_STATUS))) {
        LOG_PRINT(4, "%s failed, error: %d", "OpenService", GetLastError());
    } else {
        record->notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
        record->notify.pfnNotifyCallback = callback;
        record->notify.pContext = context;
        // The system keeps using this block until the notification fires or the service handle is
        // closed, so it lives in the heap record and not on the stack.
        DWORD result = NotifyServiceStatusChangeW(record->service, statusMask, &record->notify);
        if (result != ERROR_SUCCESS)
            LOG_PRINT(4, "NotifyServiceStatusChange failed, error: %d", result);
        else
            ok = true;
    }
    if (!ok) {
        CloseHandles(record);
        gfree(record);
        record = nullptr;
    }
    LOG_PRINT(9, "exit");
    return record;
}

void UnregisterServiceChangeNotification(SvcChangeNotification* handle)
{
    LOG_PRINT(9, "enter");
    if (!CheckPointers(1, handle)) {
        LOG_PRINT(4, " -->failed");
        LOG_PRINT(9, "exit");
        return;
    }
    // The handles go first, because a pending notification still refers to the block inside the
    // record.
    CloseHandles(handle);
    gfree(handle);
    LOG_PRINT(9, "exit");
}
