// The USB bus layer's pipe access: the synchronous write on a pipe.
#include "driver/DIRO/Usb.h"

#include "driver/Common/Log.h"

#ifndef STATUS_IO_DEVICE_ERROR
// Defined only where the platform headers have not already supplied it, so a build that has its
// own definition keeps that one.
#define STATUS_IO_DEVICE_ERROR static_cast<NTSTATUS>(0xC0000185)
#endif

NTSTATUS UsbPipeWrite(WDFIOTARGET pipe, PVOID buffer, UINT32 length, UINT32* written, UINT32 timeoutMs)
{
    if (buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return STATUS_INVALID_PARAMETER;
    }
    if (pipe == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "write pipe not set");
        return STATUS_UNSUCCESSFUL;
    }
    // Must be read before the next lines point `written` at the local counter; after that, the
    // pointer no longer tells whether the caller asked for a count.
    const bool callerCounts = written != nullptr;
    UINT32 localWritten = 0;
    if (!callerCounts) written = &localWritten;
    *written = 0;
    if (length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "buffer length = 0");
        return STATUS_SUCCESS;
    }

    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, length);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    // The framework takes 0 as no time-out and a negative value as relative time in 100 ns units,
    // so 500 ms becomes -5,000,000.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options,
                                         timeoutMs == 0xFFFFFFFFu ? 0 : WDF_REL_TIMEOUT_IN_MS(timeoutMs));

    USB_DUMP("pack-out", buffer, length);

    ULONG bytesWritten = 0;
    NTSTATUS status = WdfUsbTargetPipeWriteSynchronously(reinterpret_cast<WDFUSBPIPE>(pipe), WDF_NO_HANDLE,
                                                         &options, &memory, &bytesWritten);
    *written = bytesWritten;
    if (!NT_SUCCESS(status)) {
        // A time-out is returned without an error line, so the caller decides whether it matters.
        // The count was stored before this check and is valid on failures too.
        if (status != STATUS_IO_TIMEOUT)
            LOG_PRINT(LOG_LEVEL_ERROR, "WdfUsbTargetPipeWriteSynchronously failed, status: 0x%x", status);
        return status;
    }
    // With length 64 and 48 bytes taken, a caller that passed `written` gets success and 48, and
    // must compare the two itself.
    if (bytesWritten != length) {
        LOG_PRINT(LOG_LEVEL_WARN, "bytesToWrite: %d, bytesWritten: %d", static_cast<int>(length),
                  static_cast<int>(bytesWritten));
        // A caller that does not count would take the missing bytes as sent.
        if (!callerCounts) status = STATUS_IO_DEVICE_ERROR;
    }
    return status;
}
