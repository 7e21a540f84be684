#include "driver/DIRO/Driver.h"

#include "platform/debug.h"

// Stand-in until the driver's start-up is built: it does nothing and says so.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    (void)DriverObject;
    (void)RegistryPath;
    OutputDebugStringA("DriverEntry: not implemented\n");
    return STATUS_NOT_IMPLEMENTED;
}
