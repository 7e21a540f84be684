// The driver's entry, called by the framework entry stub once per load of the module, with the
// process-wide crash filter and the driver's cleanup.
#pragma once

#include "platform/exception.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP DIROEvtDriverContextCleanup;

// The unhandled-exception filter: logs the crash, writes the dump "c:\ProgramData\Narvex\Diro.dmp"
// and flushes the log; 0, so that the system's own handling of the crash goes on.
LONG ExceptionHandler(PEXCEPTION_POINTERS exceptionPointers);
void CreateMiniDump(PEXCEPTION_POINTERS exceptionPointers, LPCWSTR path);
