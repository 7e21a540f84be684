// The module's exported framework entry: binds to the host's framework, installs the device
// loaders in the device and runs DriverEntry. The module is the one place that joins every layer.
#include <cstdio>

#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "platform/debug.h"
#include "platform/export.h"
#include "platform/wdf/binding.h"

extern "C" DIRO_EXPORT NTSTATUS FxDriverEntryUm(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                                                PUNICODE_STRING RegistryPath)
{
    const auto* binding = static_cast<const platform::wdf::Binding*>(LoaderInterface);
    NTSTATUS status = platform::wdf::BindingCheck(binding);
    if (!NT_SUCCESS(status)) {
        char line[160];
        if (binding == nullptr)
            std::snprintf(line, sizeof(line), "FxDriverEntryUm: no framework binding, status 0x%08X\n",
                          static_cast<unsigned>(status));
        else
            std::snprintf(line, sizeof(line),
                          "FxDriverEntryUm: framework binding refused (size %u, version %u.%u, %u "
                          "functions), status 0x%08X\n",
                          static_cast<unsigned>(binding->Size), static_cast<unsigned>(binding->MajorVersion),
                          static_cast<unsigned>(binding->MinorVersion),
                          static_cast<unsigned>(binding->FunctionCount), static_cast<unsigned>(status));
        OutputDebugStringA(line);
        return status;
    }
    if (DriverObject == nullptr || !platform::wdf::UnicodeStringValid(RegistryPath)) {
        OutputDebugStringA("FxDriverEntryUm: invalid driver object or registry path\n");
        return STATUS_INVALID_PARAMETER;
    }

    status = platform::wdf::BindingAttach(binding, Context);
    if (!NT_SUCCESS(status)) return status;
    DevLoaderInstall();
#ifdef DIRO_HV_SERIES_FIRST
    // This build serves the HV-series sensors: their rows win the chip lookup.
    gDevLoaderGetFingerPrint = GetFingerPrintFromChipidHvFirst;
#endif
    status = DriverEntry(static_cast<PDRIVER_OBJECT>(DriverObject), RegistryPath);
    // A driver whose entry failed is unloaded without further calls; keep no pointer into the host.
    if (!NT_SUCCESS(status)) platform::wdf::BindingDetach();
    return status;
}
