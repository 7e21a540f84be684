// Drivers of the tests' own for the framework host: one device and nothing else, or one device
// that may also idle in S0.
#pragma once

#include "platform/host/framework.h"

namespace diro::test {

inline NTSTATUS MiniDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    // The handle is dropped on return: the framework owns the device object and deletes it.
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

inline NTSTATUS IdleMiniDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    // After a failed creation there is no valid handle to give the idle settings to.
    if (!NT_SUCCESS(status)) return status;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    // The initialiser fills in the structure's size and defaults. This capability means the device
    // may power down while idle but cannot wake itself from there.
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    return WdfDeviceAssignS0IdleSettings(device, &idle);
}

// The two entry points below differ only in the device-add callback they pass here. No driver
// handle is asked for, as nothing uses it.
inline NTSTATUS DriverEntryWith(PFN_WDF_DRIVER_DEVICE_ADD deviceAdd, PDRIVER_OBJECT driverObject,
                                PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

inline NTSTATUS MiniDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    return DriverEntryWith(MiniDeviceAdd, driverObject, registryPath);
}

inline NTSTATUS IdleMiniDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    return DriverEntryWith(IdleMiniDeviceAdd, driverObject, registryPath);
}

} // namespace diro::test
