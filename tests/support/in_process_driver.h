// For tests of the driver in the framework host: bus layers that stand in for the real ones (they
// give the device its own I/O target as primary and command target, so that D0 entry has a target
// to start), the start of a device up to the end of its start-up thread, and the check that the
// framework saw no faults.
#pragma once

#include <gtest/gtest.h>

#include "driver/DIRO/_DeviceUsb.h"
#include "platform/host/framework.h"
#include "support/debug_capture.h"

namespace diro::test {

inline NTSTATUS FakeBusPrepare(WDFDEVICE device)
{
    gDevLoaderEnv.primaryTarget = WdfDeviceGetIoTarget(device);
    gDevLoaderEnv.commandTarget = gDevLoaderEnv.primaryTarget;
    return STATUS_SUCCESS;
}

inline NTSTATUS FakeUsbPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    return FakeBusPrepare(device);
}

inline NTSTATUS FakeBusRelease(WDFDEVICE, WDFCMRESLIST)
{
    return STATUS_SUCCESS;
}

// Adds the device, prepares it and enters D0; returns once the start-up thread of the D0 entry
// has ended, so that the test may change the loader's state.
inline void StartDevice(platform::host::Framework& framework, DebugCapture& capture,
                        const platform::host::DeviceDescription& description)
{
    ASSERT_EQ(framework.AddDevice(description), STATUS_SUCCESS);
    ASSERT_EQ(framework.PrepareHardware(), STATUS_SUCCESS);
    ASSERT_EQ(framework.EnterD0(PowerActionNone), STATUS_SUCCESS);
    ASSERT_TRUE(capture.WaitFor("InitThread end"));
}

inline void StartUsbDevice(platform::host::Framework& framework, DebugCapture& capture)
{
    StartDevice(framework, capture, platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId));
}

inline void ExpectNoFrameworkFaults(const platform::host::Framework& framework)
{
    for (const auto& fault : framework.Faults())
        ADD_FAILURE() << "framework fault: " << fault.Text;
}

} // namespace diro::test
