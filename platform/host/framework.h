// The framework host: plays the framework's part for one driver and one device at a time. It
// binds the driver (a loaded module or, for unit tests, code linked into the process), offers it
// a device, walks the device through Plug and Play and power with a chosen power action, and
// sends device-control requests to the default queue as the biometric service does.
//
// The host checks the driver as it goes: a request completed twice (the second completion is
// refused), a request never completed by release, a framework call on a released device or a
// deleted object, and the like are recorded as faults rather than crashing the process.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/wdf/binding.h"
#include "platform/wdf/functions.h"

namespace platform {
class VirtualUsbDevice;
class VirtualSpbDevice;
} // namespace platform

namespace platform::host {

// The device offered to the driver's device-add callback.
struct DeviceDescription {
    // Hardware ids, most specific first; the property query answers them as a UTF-16
    // multi-string (each id ends with a NUL, the list with one more).
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources;
    // Bus backends. Usb: the device behind the USB target device the driver creates
    // (WdfUsbTargetDeviceCreate fails with STATUS_NOT_SUPPORTED without one); it must outlive the
    // device. Spb: the device behind the SPB and GPIO targets the driver opens by the resource-hub
    // path of a connection resource (WdfIoTargetOpen fails with STATUS_NOT_SUPPORTED without one).
    platform::VirtualUsbDevice* Usb = nullptr;
    platform::VirtualSpbDevice* Spb = nullptr;
};

// A USB device with the given hardware id, no resources and the given bus backend.
DeviceDescription UsbDeviceDescription(const std::u16string& hardwareId,
                                       platform::VirtualUsbDevice* usb = nullptr);
// An SPI device behind the resource hub: an interrupt, a GPIO I/O connection and an SPI
// connection, in that order, both as raw and as translated resources; ids 1 (GPIO) and 2 (SPI).
DeviceDescription SpiDeviceDescription(const std::u16string& hardwareId,
                                       platform::VirtualSpbDevice* spb = nullptr);

// The hardware id diro-host and the end-to-end tests offer: the sensor's MCU on USB.
inline constexpr char16_t kUsbHardwareId[] = u"USB\\VID_0BDA&PID_5812&REV_0100";

enum class FaultKind {
    CompletedTwice,           // a second completion of one request (refused)
    NeverCompleted,           // a presented request still open at release (the host cancels it)
    CallAfterRelease,         // a framework call on an object of a released device
    DeletedObject,            // a framework call on a deleted object
    InvalidHandle,            // a handle the framework never made, or of the wrong kind
    CompletedWhileCancelable, // completed while still marked cancelable
    StopNotAnswered,          // neither completed nor acknowledged after EvtIoStop
    InformationTooLarge,      // completion information beyond the output buffer
    InvalidCall,              // any other misuse (wrong state, bad record size)
};

struct Fault {
    FaultKind Kind;
    std::string Text;
};

const char* FaultKindName(FaultKind kind);

struct IoShared;

// A device-control request sent to the default queue. Wait for it, read its result, or cancel it.
class PendingIo {
public:
    explicit PendingIo(std::shared_ptr<IoShared> shared) : shared_(std::move(shared)) {}

    // Waits up to the time-out (process-clock milliseconds; INFINITE for no limit) for the
    // completion; true once completed.
    bool Wait(DWORD timeoutMs) const;
    bool Completed() const;
    // The completion status (STATUS_PENDING while open) and information.
    NTSTATUS Status() const;
    ULONG_PTR Information() const;
    // The output bytes the completion returned: the first Information bytes of the buffer.
    std::vector<BYTE> Output() const;
    // Asks the framework to cancel the request (as the service's CancelIo does).
    void Cancel() const;

private:
    std::shared_ptr<IoShared> shared_;
};

// The rights of the handle a device-control request is sent on: the access its opener was
// granted and whether the opener is an administrator. The driver reads them back from the request.
struct OpenerRights {
    ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA;
    bool administrator = false;
};
// The handle of a service that opened the device for reading and writing, as an account without
// administrator rights.
inline constexpr OpenerRights kServiceOpener{};
// The handle of an administrator's tool that opened the device for reading and writing.
inline constexpr OpenerRights kAdministratorOpener{FILE_READ_DATA | FILE_WRITE_DATA, true};

struct HostOptions {
    // How long D0 exit and removal wait for the driver to answer EvtIoStop (process-clock ms).
    DWORD StopWaitMs = 10000;
};

class Framework {
public:
    explicit Framework(HostOptions options = {});
    ~Framework(); // removes a device that is still there and unloads the driver
    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    // The function table this framework offers (the same for every instance).
    static const platform::wdf::Binding& Binding();

    // Loads the module and calls its FxDriverEntryUm; the status of the entry, or
    // STATUS_NO_SUCH_DEVICE / STATUS_INVALID_IMAGE_FORMAT-like failures with ErrorText set.
    NTSTATUS LoadModule(const std::string& path);
    // Binds the framework to the forwarders linked into this process and calls the given
    // DriverEntry; for unit tests of driver code.
    using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
    NTSTATUS AttachInProcess(DriverEntryRoutine driverEntry);
    // Deletes the driver object (its cleanup callback runs), unbinds and unloads the module.
    void UnloadDriver();
    const std::string& ErrorText() const;

    // Plug and Play and power. Each step answers the driver's status, or STATUS_INVALID_DEVICE_STATE
    // when the device is not in a state for it.
    NTSTATUS AddDevice(const DeviceDescription& description);
    NTSTATUS PrepareHardware();
    // D0 entry from `previous` with the given system power action. Power-managed queues restart.
    NTSTATUS EnterD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE previous = WdfPowerDeviceD3Final);
    // D0 exit to `target`: power-managed queues stop (EvtIoStop), then D0 exit before interrupts
    // are disabled, then D0 exit.
    NTSTATUS ExitD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3);
    // Idles the device in S0 with wake armed: queues stop, arm for wake from S0, then D0 exit to
    // D3 with PowerActionNone. STATUS_DEVICE_BUSY while the driver holds the device with
    // WdfDeviceStopIdle. The next EnterD0 disarms wake after the D0 entry.
    NTSTATUS IdleS0(POWER_ACTION action = PowerActionNone);
    NTSTATUS QueryRemove();
    void SurpriseRemove();
    // Removes the device: queues purged, D0 exit to D3Final when in D0, release-hardware, open
    // requests reported and cancelled, then the device and its children deleted.
    NTSTATUS ReleaseDevice(POWER_ACTION action = PowerActionNone);

    // Sends a device-control request to the default queue on a handle with the opener's rights.
    PendingIo DeviceIoControl(ULONG code, std::span<const BYTE> input, size_t outputCapacity,
                              OpenerRights opener = kServiceOpener);

    // What the driver set up, for tests and the host's own checks.
    WDFDEVICE Device() const;
    bool InD0() const;
    bool PowerPolicyOwner() const;
    WDF_DEVICE_STATE DeviceState() const;
    WDF_DEVICE_PNP_CAPABILITIES PnpCapabilities() const;
    std::vector<GUID> DeviceInterfaces() const;
    bool S0IdleSettings(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings) const;
    LONG StopIdleCount() const;

    // Power-setting notifications, as the power manager sends them: each registration of the
    // driver for the setting's GUID is called on the calling thread, one after another, with
    // PBT_POWERSETTINGCHANGE and the data. Returns the number of callbacks called. The host sends
    // nothing by itself, not even the current value when the driver registers.
    size_t NotifyPowerSetting(const GUID& setting, std::span<const BYTE> data);
    // The console display state (0 off, 1 on, 2 dimmed) as its 4-byte setting.
    size_t NotifyDisplayState(DWORD state);
    // The registrations the driver holds for the setting.
    size_t PowerSettingRegistrations(const GUID& setting) const;

    std::vector<Fault> Faults() const;
    bool HasFault(FaultKind kind) const;
    void ClearFaults();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::host
