/*
 * Waits for a handle and an exit event together and reduces the outcome to one BOOL, with the
 * reason for a FALSE going to the log: exit at level 8, time-out at 9, failure at 4.
 */
#include "driver/Common/Handle.h"

#include "driver/Common/Log.h"
#include "platform/sync.h"

BOOL GlobalWait(HANDLE exitEvent, HANDLE handle, DWORD timeoutMs)
{
    // The handle comes first: of two signalled objects the lower index wins.
    HANDLE handles[2] = {handle, exitEvent};
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    switch (result) {
    case WAIT_OBJECT_0:
        return TRUE;
    case WAIT_OBJECT_0 + 1:
        LOG_PRINT(8, "recved exit event");
        return FALSE;
    case WAIT_TIMEOUT:
        LOG_PRINT(9, "timeout (%d)", timeoutMs);
        return FALSE;
    default:
        LOG_PRINT(4, "%s failed, error: %d", "WaitForMultipleObjects", GetLastError());
        return FALSE;
    }
}
