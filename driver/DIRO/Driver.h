// The driver's entry, called by the framework entry stub once per load of the module.
#pragma once

#include "platform/wdf/types.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
