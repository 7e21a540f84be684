// The USB bus layer's pipe access. The synchronous pipe write is not built yet: it reports that
// and fails, so that no transfer counts as sent.
#include "driver/DIRO/Usb.h"

#include "driver/Common/Log.h"

NTSTATUS UsbPipeWrite(WDFIOTARGET pipe, PVOID buffer, UINT32 length, UINT32* written, UINT32 timeoutMs)
{
    (void)pipe;
    (void)buffer;
    (void)length;
    (void)timeoutMs;
    if (written != nullptr) *written = 0;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return STATUS_NOT_IMPLEMENTED;
}
