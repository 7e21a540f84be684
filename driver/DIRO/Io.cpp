// Raw writes.
#include "driver/DIRO/Io.h"

#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/Usb.h"

// Each write picks its bus from gEnviroment at the moment of the call and reduces the NTSTATUS to
// a BOOL, so a caller learns that a write failed but not with which status.
BOOL SpiWriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length)
{
    (void)context;
    return NT_SUCCESS(SpbPeripheralWrite(ioTarget, const_cast<BYTE*>(buffer), length, 0));
}

BOOL UsbWriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length)
{
    (void)context;
    return NT_SUCCESS(UsbPipeWrite(ioTarget, const_cast<BYTE*>(buffer), length, nullptr, 0));
}

BOOL __WriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length)
{
    // USB is tested first, so it wins if both flags are set.
    if (gEnviroment.usbBus) return UsbWriteRaw(context, ioTarget, buffer, length);
    if (gEnviroment.spiBus) return SpiWriteRaw(context, ioTarget, buffer, length);
    LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
    return FALSE;
}
