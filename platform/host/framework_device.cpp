// The framework host's driver and device objects: the driver object, device-add's init record,
// the device's state, capabilities, interfaces, properties and power policy, its resource lists,
// and the Plug and Play and power walk the host drives it through.
#include <algorithm>
#include <cstring>

#include "platform/host/framework_impl.h"

namespace platform::host {

namespace {

// Accepts the driver object only when it carries this framework's own pointer, so an object from
// elsewhere is refused. The new object is created without a parent and becomes the parent of the
// device that WdfDeviceCreate makes later.
NTSTATUS FxWdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                           PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                           WDFDRIVER* Driver)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    if (DriverObject == nullptr || DriverObject->Framework != fw ||
        !platform::wdf::UnicodeStringValid(RegistryPath) || DriverConfig == nullptr) {
        AddFault(fw, FaultKind::InvalidCall,
                 "WdfDriverCreate: invalid driver object, registry path or configuration");
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckSize(fw, DriverConfig->Size, sizeof(WDF_DRIVER_CONFIG), "WdfDriverCreate", "WDF_DRIVER_CONFIG"))
        return STATUS_INVALID_PARAMETER;
    // One framework holds one driver object. A second call is recorded as a fault and leaves the
    // first object in place.
    if (fw->driver != nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfDriverCreate: the driver object exists already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    FxDriver* driver = CreateObject<FxDriver>(fw, DriverAttributes, nullptr, "WdfDriverCreate", &status);
    if (driver == nullptr) return status;
    // The configuration is copied because AddDevice reads EvtDriverDeviceAdd from it long after
    // this call, when the driver's own record, usually a local of DriverEntry, is gone.
    driver->config = *DriverConfig;
    fw->driver = driver;
    if (Driver != nullptr) *Driver = reinterpret_cast<WDFDRIVER>(driver);
    return STATUS_SUCCESS;
}

WDFDRIVER FxWdfGetDriver()
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    return reinterpret_cast<WDFDRIVER>(fw->driver);
}

// Returns the record when it is the one AddDevice is offering right now, otherwise records a fault
// under the caller's name and returns null. The caller holds fw->mu. The setters below and
// WdfDeviceCreate go through it, so an init record kept after device-add, or used again after the
// device was created, is refused.
WDFDEVICE_INIT* FindInit(Framework::Impl* fw, PWDFDEVICE_INIT init, const char* function)
{
    // The order of the tests matters: `consumed` is read only once the pointer is known to be the
    // pending record, so a stale or foreign pointer is compared but not dereferenced.
    if (init == nullptr || init != fw->pendingInit || init->consumed) {
        AddFault(fw, FaultKind::InvalidCall,
                 std::string(function) + ": not the device-init record of device-add");
        return nullptr;
    }
    return init;
}

// Stores the whole callback table in the init record, replacing one set earlier. The device gets
// its copy in WdfDeviceCreate, so the call has to come before that; a table with the wrong size is
// dropped and the earlier one stays.
void FxWdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                              PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    WDFDEVICE_INIT* init = FindInit(fw, DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks");
    if (init == nullptr || Callbacks == nullptr ||
        !CheckSize(fw, Callbacks->Size, sizeof(*Callbacks), "WdfDeviceInitSetPnpPowerEventCallbacks",
                   "WDF_PNPPOWER_EVENT_CALLBACKS"))
        return;
    init->pnp = *Callbacks;
}

// Works as the Plug and Play setter does, for the table that holds the arm and disarm callbacks.
// IdleS0 and EnterD0Locked call those two around an S0 idle period.
void FxWdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                 PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    WDFDEVICE_INIT* init = FindInit(fw, DeviceInit, "WdfDeviceInitSetPowerPolicyEventCallbacks");
    if (init == nullptr || Callbacks == nullptr ||
        !CheckSize(fw, Callbacks->Size, sizeof(*Callbacks), "WdfDeviceInitSetPowerPolicyEventCallbacks",
                   "WDF_POWER_POLICY_EVENT_CALLBACKS"))
        return;
    init->policy = *Callbacks;
}

// Any nonzero BOOLEAN counts as true. The flag decides later whether the idle and wake settings
// can be assigned at all.
void FxWdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    if (WDFDEVICE_INIT* init = FindInit(fw, DeviceInit, "WdfDeviceInitSetPowerPolicyOwnership"))
        init->policyOwner = IsPowerPolicyOwner != FALSE;
}

// Turns the pending init record into the device: the callbacks, the ownership flag and the host's
// description move into the new object, and a local I/O target is made as its child. On success
// the driver's init pointer is set to null, as in the real framework. A failed call before that
// leaves the record unconsumed.
NTSTATUS FxWdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                           WDFDEVICE* Device)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    // A null DeviceInit is answered with STATUS_INVALID_PARAMETER alone; a non-null record that is
    // not the pending one is also recorded as a fault by FindInit.
    WDFDEVICE_INIT* init = DeviceInit != nullptr ? FindInit(fw, *DeviceInit, "WdfDeviceCreate") : nullptr;
    if (init == nullptr || Device == nullptr) return STATUS_INVALID_PARAMETER;
    // The host runs one device at a time, so a second create is refused until ReleaseDevice or a
    // failed AddDevice has cleared fw->device.
    if (fw->device != nullptr || fw->pendingDescription == nullptr) {
        AddFault(fw, FaultKind::InvalidCall, "WdfDeviceCreate: a device exists already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    FxDevice* device = CreateObject<FxDevice>(fw, DeviceAttributes, fw->driver, "WdfDeviceCreate", &status);
    if (device == nullptr) return status;
    device->device = device;
    device->pnp = init->pnp;
    device->policy = init->policy;
    device->policyOwner = init->policyOwner;
    // The description is copied because AddDevice drops its pointer when device-add returns, while
    // PrepareHardware and the property query still need the ids and resources. The Usb and Spb
    // members are copied as plain pointers.
    device->description = *fw->pendingDescription;
    // The state and capabilities start from the WDF initial values, in which the tri-state members
    // are WdfUseDefault. The merging setters build on these, and the host can tell what the driver
    // left alone.
    WDF_DEVICE_STATE_INIT(&device->state);
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&device->caps);
    FxIoTarget* target = CreateObject<FxIoTarget>(fw, nullptr, device, "WdfDeviceCreate", &status);
    // The local target belongs to the device from the start and is marked open here, so the driver
    // can use it without WdfIoTargetOpen. D0 exit and entry stop and start it together with the
    // device.
    target->local = true;
    target->opened = true;
    device->localTarget = target;
    // Setting the driver's pointer to null does not reach copies it may have made. This mark makes
    // FindInit refuse those too, for the rest of device-add.
    init->consumed = true;
    fw->device = device;
    *DeviceInit = nullptr;
    *Device = reinterpret_cast<WDFDEVICE>(device);
    return STATUS_SUCCESS;
}

// Takes the record's explicit members; WdfUseDefault keeps what was there.
void MergeTriState(WDF_TRI_STATE& into, WDF_TRI_STATE from)
{
    if (from != WdfUseDefault) into = from;
}

// Merges the record into the device's state member by member instead of replacing it, so separate
// calls add up.
void FxWdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE State)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceSetDeviceState");
    if (device == nullptr || State == nullptr ||
        !CheckSize(fw, State->Size, sizeof(*State), "WdfDeviceSetDeviceState", "WDF_DEVICE_STATE"))
        return;
    // For example, a first call with Disabled = WdfTrue and a second with only Failed = WdfTrue
    // leave both at WdfTrue. To take a value back the driver has to pass WdfFalse; WdfUseDefault
    // would keep WdfTrue.
    MergeTriState(device->state.Disabled, State->Disabled);
    MergeTriState(device->state.DontDisplayInUI, State->DontDisplayInUI);
    MergeTriState(device->state.Failed, State->Failed);
    MergeTriState(device->state.NotDisableable, State->NotDisableable);
    MergeTriState(device->state.Removed, State->Removed);
    MergeTriState(device->state.ResourcesChanged, State->ResourcesChanged);
}

// Follows the same merging rule as the device state, with a separate test for the two numeric
// members, which have no WdfUseDefault.
void FxWdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES Caps)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceSetPnpCapabilities");
    if (device == nullptr || Caps == nullptr ||
        !CheckSize(fw, Caps->Size, sizeof(*Caps), "WdfDeviceSetPnpCapabilities",
                   "WDF_DEVICE_PNP_CAPABILITIES"))
        return;
    auto& c = device->caps;
    MergeTriState(c.LockSupported, Caps->LockSupported);
    MergeTriState(c.EjectSupported, Caps->EjectSupported);
    MergeTriState(c.Removable, Caps->Removable);
    MergeTriState(c.DockDevice, Caps->DockDevice);
    MergeTriState(c.UniqueID, Caps->UniqueID);
    MergeTriState(c.SilentInstall, Caps->SilentInstall);
    MergeTriState(c.SurpriseRemovalOK, Caps->SurpriseRemovalOK);
    MergeTriState(c.HardwareDisabled, Caps->HardwareDisabled);
    MergeTriState(c.NoDisplayInUI, Caps->NoDisplayInUI);
    // All ones is what WDF_DEVICE_PNP_CAPABILITIES_INIT puts into Address and UINumber, so it
    // means "not given" here. An Address of 0 is a real value and is stored.
    if (Caps->Address != 0xFFFFFFFFu) c.Address = Caps->Address;
    if (Caps->UINumber != 0xFFFFFFFFu) c.UINumber = Caps->UINumber;
}

// Records the interface class for the host to read through DeviceInterfaces. The reference string
// may be null; if present it has to be a valid counted string, but it is not stored.
NTSTATUS FxWdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                          PCUNICODE_STRING ReferenceString)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceCreateDeviceInterface");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (InterfaceClassGUID == nullptr ||
        (ReferenceString != nullptr && !platform::wdf::UnicodeStringValid(ReferenceString)))
        return STATUS_INVALID_PARAMETER;
    // A class is listed once however often it is registered, so two calls with the same GUID and
    // different reference strings leave one entry and both succeed.
    if (std::find(device->interfaces.begin(), device->interfaces.end(), *InterfaceClassGUID) ==
        device->interfaces.end())
        device->interfaces.push_back(*InterfaceClassGUID);
    return STATUS_SUCCESS;
}

// Joins the ids in the layout of a registry multi-string. The ids "A" and "BC" become A, NUL, B,
// C, NUL, NUL: six UTF-16 units, 12 bytes. An empty list would give a single NUL, but the property
// query does not get here with one.
std::u16string MultiString(const std::vector<std::u16string>& ids)
{
    std::u16string text;
    for (const auto& id : ids) {
        text += id;
        text.push_back(u'\0');
    }
    text.push_back(u'\0');
    return text;
}

// Follows the usual two-call pattern: a call with length 0 and no buffer gets the needed size and
// STATUS_BUFFER_TOO_SMALL, and a second call with a buffer of that size gets the data.
// ResultLength is therefore mandatory.
NTSTATUS FxWdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                  ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceQueryProperty");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (ResultLength == nullptr || (BufferLength != 0 && PropertyBuffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    const std::vector<std::u16string>* ids = nullptr;
    if (DeviceProperty == DevicePropertyHardwareID) ids = &device->description.HardwareIds;
    if (DeviceProperty == DevicePropertyCompatibleIDs) ids = &device->description.CompatibleIds;
    // A property other than the two id lists is answered like an empty list, with length 0. A
    // description from UsbDeviceDescription has no compatible ids, so that query ends here.
    if (ids == nullptr || ids->empty()) {
        *ResultLength = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::u16string text = MultiString(*ids);
    // The length is in bytes and includes both closing NULs. For kUsbHardwareId, which has 30
    // characters, that is 32 units or 64 bytes.
    const auto bytes = static_cast<ULONG>(text.size() * sizeof(char16_t));
    *ResultLength = bytes;
    // The size has already been stored at this point, so the caller learns it from the failure.
    // Nothing is copied in part.
    if (BufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, text.data(), bytes);
    return STATUS_SUCCESS;
}

// Answers the action of the transition in progress. The host sets it through SetAction before the
// callbacks and puts PowerActionNone back afterwards, so a call between transitions gets
// PowerActionNone.
POWER_ACTION FxWdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    FX_FRAMEWORK(PowerActionNone)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetSystemPowerAction");
    return device != nullptr ? device->action : PowerActionNone;
}

// Stores the settings that IdleS0 requires before it will idle the device. Each refusal leaves
// earlier settings as they were, and a later valid call replaces them whole.
NTSTATUS FxWdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceAssignS0IdleSettings");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Settings == nullptr ||
        !CheckSize(fw, Settings->Size, sizeof(*Settings), "WdfDeviceAssignS0IdleSettings",
                   "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS"))
        return STATUS_INVALID_PARAMETER;
    // Idle and wake belong to the power policy owner. A driver that gave up ownership in its init
    // record gets STATUS_INVALID_DEVICE_REQUEST even when the record itself is well formed.
    if (!device->policyOwner) return STATUS_INVALID_DEVICE_REQUEST;
    // The valid capabilities are a contiguous range of the enumeration. A record that was zeroed
    // and given a size, but not initialised with a capability, falls below it and is refused.
    if (Settings->IdleCaps < IdleCannotWakeFromS0 || Settings->IdleCaps > IdleUsbSelectiveSuspend)
        return STATUS_INVALID_PARAMETER;
    device->idle = *Settings;
    device->idleSettingsAssigned = true;
    return STATUS_SUCCESS;
}

// Takes the wake settings under the same rules as the idle settings: a device, a record of the
// right size, then policy ownership.
NTSTATUS FxWdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceAssignSxWakeSettings");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Settings == nullptr ||
        !CheckSize(fw, Settings->Size, sizeof(*Settings), "WdfDeviceAssignSxWakeSettings",
                   "WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS"))
        return STATUS_INVALID_PARAMETER;
    if (!device->policyOwner) return STATUS_INVALID_DEVICE_REQUEST;
    device->wake = *Settings;
    device->wakeSettingsAssigned = true;
    return STATUS_SUCCESS;
}

NTSTATUS EnterD0Locked(Framework::Impl* fw, FxDevice* device, POWER_ACTION action,
                       WDF_POWER_DEVICE_STATE previous);

// Takes a reference that keeps IdleS0 from idling the device, and powers the device up first when
// it is idle. Four cases follow: in D0 it just counts; out of D0 but not idle it counts or
// refuses, depending on WaitForD0; idle on a Plug and Play thread it refuses; otherwise it runs
// the D0 entry on the calling thread.
NTSTATUS FxWdfDeviceStopIdle(WDFDEVICE Device, BOOLEAN WaitForD0)
{
    FX_FRAMEWORK(STATUS_INVALID_DEVICE_STATE)
    FxDevice* device;
    {
        // fw->mu is released at the end of this block, before fw->pnp is taken. The rest of the
        // file takes fw->pnp first and fw->mu inside it; holding them the other way round here
        // could deadlock with a running transition.
        std::lock_guard lock(fw->mu);
        device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceStopIdle");
        if (device == nullptr) return STATUS_INVALID_HANDLE;
        // This also covers calls from the D0 exit callbacks, because inD0 is cleared only after
        // they have returned.
        if (device->inD0) {
            ++device->stopIdleCount;
            return STATUS_SUCCESS;
        }
        // The device is out of D0 for a reason other than idling, for instance before its first D0
        // entry.
        if (!device->idleArmed) {
            if (WaitForD0) return STATUS_INVALID_DEVICE_STATE; // not idle: it is not coming back by itself
            // STATUS_PENDING is a success code and the reference is taken, so the driver owes a
            // WdfDeviceResumeIdle for it just as for STATUS_SUCCESS.
            ++device->stopIdleCount;
            return STATUS_PENDING;
        }
        // PnpScope has stored the id of the thread that runs the transition. A D0 entry callback
        // on the way back from idle gets here, since inD0 is still false and idleArmed still true;
        // it would be waiting for the very transition it is part of.
        if (fw->pnpThread.load() == std::this_thread::get_id()) {
            AddFault(fw, FaultKind::InvalidCall,
                     "WdfDeviceStopIdle: waiting for D0 inside a Plug and Play callback");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // Back from S0 idle: the framework powers the device up for the caller.
    std::lock_guard pnp(fw->pnp);
    NTSTATUS status = STATUS_SUCCESS;
    bool armed;
    {
        std::lock_guard lock(fw->mu);
        // The state is read again because another thread may have finished a transition while this
        // one waited for fw->pnp. If the host has already brought the device back to D0, a second
        // D0 entry would call the driver's callbacks twice.
        armed = device->idleArmed && !device->inD0 && !device->deleted;
    }
    // D3 is passed as the previous state because that is the state IdleS0 puts the device in.
    if (armed) status = EnterD0Locked(fw, device, PowerActionNone, WdfPowerDeviceD3);
    std::lock_guard lock(fw->mu);
    // A failed power-up takes no reference, so the driver must not call WdfDeviceResumeIdle for
    // it.
    if (!NT_SUCCESS(status)) return status;
    if (!device->inD0) return STATUS_INVALID_DEVICE_STATE;
    ++device->stopIdleCount;
    return STATUS_SUCCESS;
}

// Gives back one reference taken by WdfDeviceStopIdle. Reaching zero does not idle the device by
// itself; it lets the host's next IdleS0 through.
void FxWdfDeviceResumeIdle(WDFDEVICE Device)
{
    FX_FRAMEWORK()
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceResumeIdle");
    if (device == nullptr) return;
    // The count never goes below zero: an unmatched call is recorded as a fault and ignored, as a
    // negative count would cancel out a later, proper reference.
    if (device->stopIdleCount == 0) {
        AddFault(fw, FaultKind::InvalidCall, "WdfDeviceResumeIdle without WdfDeviceStopIdle");
        return;
    }
    --device->stopIdleCount;
}

WDFIOTARGET FxWdfDeviceGetIoTarget(WDFDEVICE Device)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetIoTarget");
    return device != nullptr ? reinterpret_cast<WDFIOTARGET>(device->localTarget) : nullptr;
}

// Answers null as long as the device has no default queue, so a driver that asks too early sees
// null and no fault is recorded for it.
WDFQUEUE FxWdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetDefaultQueue");
    return device != nullptr ? reinterpret_cast<WDFQUEUE>(device->defaultQueue) : nullptr;
}

// The device handle serves as a check here. The answer is the framework's single driver object,
// whichever device is asked.
WDFDRIVER FxWdfDeviceGetDriver(WDFDEVICE Device)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    FxDevice* device = Find<FxDevice>(fw, Device, ObjectKind::Device, "WdfDeviceGetDriver");
    return device != nullptr ? reinterpret_cast<WDFDRIVER>(fw->driver) : nullptr;
}

// An invalid handle yields 0, which a driver's loop over the resources cannot tell from an empty
// list.
ULONG FxWdfCmResourceListGetCount(WDFCMRESLIST List)
{
    FX_FRAMEWORK(0)
    std::lock_guard lock(fw->mu);
    auto* list = Find<FxResourceList>(fw, List, ObjectKind::ResourceList, "WdfCmResourceListGetCount");
    return list != nullptr ? static_cast<ULONG>(list->descriptors.size()) : 0;
}

// An index past the end gives null without a fault. The pointer leads into the list object itself,
// which is a child of the device, so the driver must not keep it beyond the device's lifetime.
PCM_PARTIAL_RESOURCE_DESCRIPTOR FxWdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index)
{
    FX_FRAMEWORK(nullptr)
    std::lock_guard lock(fw->mu);
    auto* list = Find<FxResourceList>(fw, List, ObjectKind::ResourceList, "WdfCmResourceListGetDescriptor");
    if (list == nullptr || Index >= list->descriptors.size()) return nullptr;
    return &list->descriptors[Index];
}

// --- the Plug and Play and power walk (the caller holds fw->pnp) ----------------------------

struct PnpScope {
    explicit PnpScope(Framework::Impl* fw)
        : fw_(fw), previous_(fw->pnpThread.exchange(std::this_thread::get_id()))
    {
    }
    ~PnpScope() { fw_->pnpThread.store(previous_); }
    Framework::Impl* fw_;
    std::thread::id previous_;
};

void SetAction(Framework::Impl* fw, FxDevice* device, POWER_ACTION action)
{
    std::lock_guard lock(fw->mu);
    device->action = action;
}

// Runs a D0 entry for the host's EnterD0 and for WdfDeviceStopIdle. The caller holds fw->pnp but
// not fw->mu: the driver's callbacks call back into the framework functions above, and those take
// fw->mu.
NTSTATUS EnterD0Locked(Framework::Impl* fw, FxDevice* device, POWER_ACTION action,
                       WDF_POWER_DEVICE_STATE previous)
{
    PnpScope scope(fw);
    SetAction(fw, device, action);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->pnp.EvtDeviceD0Entry != nullptr)
        status = device->pnp.EvtDeviceD0Entry(reinterpret_cast<WDFDEVICE>(device), previous);
    // Interrupts are connected between the two callbacks, so the first can set up the hardware
    // without one arriving and the second can rely on them.
    if (NT_SUCCESS(status)) InterruptsConnect(fw, device, true);
    if (NT_SUCCESS(status) && device->pnp.EvtDeviceD0EntryPostInterruptsEnabled != nullptr)
        status =
            device->pnp.EvtDeviceD0EntryPostInterruptsEnabled(reinterpret_cast<WDFDEVICE>(device), previous);
    // Reached when either callback failed, so interrupts may or may not have been connected by
    // then.
    if (!NT_SUCCESS(status)) InterruptsConnect(fw, device, false); // a device that stays out of D0
    bool disarm = false;
    const bool entered = NT_SUCCESS(status);
    {
        std::lock_guard lock(fw->mu);
        if (entered) {
            device->inD0 = true;
            // The flag is read and cleared under the lock, while the disarm callback runs after
            // the lock is released. A failed entry leaves it set, so the device still counts as
            // idle and a later attempt can disarm it.
            disarm = device->idleArmed;
            device->idleArmed = false;
            // Only a stopped target is started; one in another state is left as it is.
            if (device->localTarget->state == FxIoTarget::State::Stopped)
                device->localTarget->state = FxIoTarget::State::Started;
        }
    }
    if (disarm && device->policy.EvtDeviceDisarmWakeFromS0 != nullptr)
        device->policy.EvtDeviceDisarmWakeFromS0(reinterpret_cast<WDFDEVICE>(device));
    // The queues restart last, when the device is marked as in D0 and wake is disarmed, so
    // requests do not reach the driver before it is ready for them.
    if (entered) RestartQueues(fw, device);
    // Also runs after a failure, so the action does not linger until the next transition.
    SetAction(fw, device, PowerActionNone);
    return status;
}

// Runs the D0 exit callbacks for ExitD0, IdleS0 and ReleaseDevice. The caller holds fw->pnp, has
// opened a PnpScope, set the action and stopped the queues.
NTSTATUS ExitD0Locked(Framework::Impl* fw, FxDevice* device, WDF_POWER_DEVICE_STATE target)
{
    NTSTATUS status = STATUS_SUCCESS;
    const auto handle = reinterpret_cast<WDFDEVICE>(device);
    if (device->pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr)
        status = device->pnp.EvtDeviceD0ExitPreInterruptsDisabled(handle, target);
    InterruptsConnect(fw, device, false);
    if (device->pnp.EvtDeviceD0Exit != nullptr) {
        const NTSTATUS exit = device->pnp.EvtDeviceD0Exit(handle, target);
        // A failure does not stop the walk; the first one is what the caller gets. If the first
        // callback fails and D0 exit succeeds, the first callback's status is returned, and the
        // device is out of D0 either way.
        if (NT_SUCCESS(status)) status = exit;
    }
    std::lock_guard lock(fw->mu);
    device->inD0 = false;
    if (device->localTarget->state == FxIoTarget::State::Started)
        device->localTarget->state = FxIoTarget::State::Stopped;
    return status;
}

// Makes a list object as a child of the device, holding its own copy of the descriptors. The
// caller holds fw->mu.
FxResourceList* MakeResourceList(Framework::Impl* fw, FxDevice* device,
                                 const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors)
{
    NTSTATUS status;
    FxResourceList* list = CreateObject<FxResourceList>(fw, nullptr, device, "PrepareHardware", &status);
    list->descriptors = descriptors;
    return list;
}

} // namespace

// The functions above are local to this file, so this is where they become reachable for the
// driver. A new one needs its line here as well as its definition.
void DeviceFillSlots(platform::wdf::FrameworkFunctionPointer* slots)
{
    FX_SLOT(WdfDriverCreate);
    FX_SLOT(WdfGetDriver);
    FX_SLOT(WdfDeviceInitSetPnpPowerEventCallbacks);
    FX_SLOT(WdfDeviceInitSetPowerPolicyEventCallbacks);
    FX_SLOT(WdfDeviceInitSetPowerPolicyOwnership);
    FX_SLOT(WdfDeviceCreate);
    FX_SLOT(WdfDeviceSetDeviceState);
    FX_SLOT(WdfDeviceSetPnpCapabilities);
    FX_SLOT(WdfDeviceCreateDeviceInterface);
    FX_SLOT(WdfDeviceQueryProperty);
    FX_SLOT(WdfDeviceGetSystemPowerAction);
    FX_SLOT(WdfDeviceAssignS0IdleSettings);
    FX_SLOT(WdfDeviceAssignSxWakeSettings);
    FX_SLOT(WdfDeviceStopIdle);
    FX_SLOT(WdfDeviceResumeIdle);
    FX_SLOT(WdfDeviceGetIoTarget);
    FX_SLOT(WdfDeviceGetDefaultQueue);
    FX_SLOT(WdfDeviceGetDriver);
    FX_SLOT(WdfCmResourceListGetCount);
    FX_SLOT(WdfCmResourceListGetDescriptor);
}

// --- descriptions -------------------------------------------------------------------------------

DeviceDescription UsbDeviceDescription(const std::u16string& hardwareId, platform::VirtualUsbDevice* usb)
{
    DeviceDescription description;
    description.HardwareIds = {hardwareId};
    description.Usb = usb;
    return description;
}

// Raw and translated resources are identical here, so a driver reads the same interrupt vector and
// connection ids from either list. The zeroed descriptors leave the high part of each connection
// id at 0, which makes the full 64-bit ids 1 and 2.
DeviceDescription SpiDeviceDescription(const std::u16string& hardwareId, platform::VirtualSpbDevice* spb)
{
    DeviceDescription description;
    description.HardwareIds = {hardwareId};
    description.Spb = spb;
    CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt{};
    interrupt.Type = CmResourceTypeInterrupt;
    // Latched means the interrupt is edge-triggered.
    interrupt.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
    interrupt.u.Interrupt.Level = 0x50;
    interrupt.u.Interrupt.Vector = 0x50;
    interrupt.u.Interrupt.Affinity = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR gpio{};
    gpio.Type = CmResourceTypeConnection;
    gpio.u.Connection.Class = CM_RESOURCE_CONNECTION_CLASS_GPIO;
    gpio.u.Connection.Type = CM_RESOURCE_CONNECTION_TYPE_GPIO_IO;
    gpio.u.Connection.IdLowPart = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR spi{};
    spi.Type = CmResourceTypeConnection;
    spi.u.Connection.Class = CM_RESOURCE_CONNECTION_CLASS_SERIAL;
    spi.u.Connection.Type = CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI;
    spi.u.Connection.IdLowPart = 2;
    description.RawResources = {interrupt, gpio, spi};
    description.TranslatedResources = description.RawResources;
    return description;
}

// --- the host's Plug and Play and power steps ----------------------------------------------

NTSTATUS Framework::AddDevice(const DeviceDescription& description)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    PFN_WDF_DRIVER_DEVICE_ADD add;
    WDFDEVICE_INIT init;
    {
        std::lock_guard lock(fw->mu);
        // A device from an earlier AddDevice has to be released first, and a driver must have
        // created its driver object.
        if (fw->driver == nullptr || fw->device != nullptr) return STATUS_INVALID_DEVICE_STATE;
        add = fw->driver->config.EvtDriverDeviceAdd;
        fw->pendingInit = &init;
        fw->pendingDescription = &description;
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        PnpScope scope(fw);
        // The driver is called without fw->mu, since WdfDeviceCreate takes it. A driver without a
        // device-add callback passes as successful here and is then caught below for having
        // created no device.
        if (add != nullptr) status = add(reinterpret_cast<WDFDRIVER>(fw->driver), &init);
    }
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        fw->pendingInit = nullptr;
        fw->pendingDescription = nullptr;
        // Set by WdfDeviceCreate during the callback; null when the driver did not get that far.
        device = fw->device;
        if (NT_SUCCESS(status) && device == nullptr) {
            AddFault(fw, FaultKind::InvalidCall, "device-add succeeded without creating a device");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (!NT_SUCCESS(status) && device != nullptr) {
        // A failed device-add leaves no device: the framework deletes what was created.
        {
            std::lock_guard lock(fw->mu);
            // The stage changes before the tree is deleted, so the device already counts as
            // released while its objects go away.
            device->stage = DeviceStage::Released;
        }
        DeleteTree(fw, device);
        std::lock_guard lock(fw->mu);
        fw->device = nullptr;
    }
    return status;
}

// Runs once per successfully added device. After a failed callback the stage stays at Added, so
// the step can be tried again with new resource lists, and EnterD0 stays barred.
NTSTATUS Framework::PrepareHardware()
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || device->stage != DeviceStage::Added) return STATUS_INVALID_DEVICE_STATE;
        device->raw = MakeResourceList(fw, device, device->description.RawResources);
        device->translated = MakeResourceList(fw, device, device->description.TranslatedResources);
        // Set before the callback and regardless of its result, because ReleaseDevice calls
        // release-hardware after a failed prepare as well, giving the driver the chance to free
        // what it had already set up.
        device->prepareAttempted = true;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (device->pnp.EvtDevicePrepareHardware != nullptr) {
        PnpScope scope(fw);
        status = device->pnp.EvtDevicePrepareHardware(reinterpret_cast<WDFDEVICE>(device),
                                                      reinterpret_cast<WDFCMRESLIST>(device->raw),
                                                      reinterpret_cast<WDFCMRESLIST>(device->translated));
    }
    std::lock_guard lock(fw->mu);
    if (NT_SUCCESS(status)) device->stage = DeviceStage::Prepared;
    return status;
}

// Serves the first start and every return from D3, including the return from IdleS0. It needs a
// successful PrepareHardware and a device that is not in D0 yet.
NTSTATUS Framework::EnterD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE previous)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || device->stage != DeviceStage::Prepared || device->inD0)
            return STATUS_INVALID_DEVICE_STATE;
    }
    return EnterD0Locked(fw, device, action, previous);
}

NTSTATUS Framework::ExitD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE target)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || !device->inD0) return STATUS_INVALID_DEVICE_STATE;
    }
    PnpScope scope(fw);
    SetAction(fw, device, action);
    // The queues stop while the device is still in D0, so the driver can still reach its hardware
    // when it answers for the requests it holds.
    StopQueues(fw, device, WdfRequestStopActionSuspend, true);
    const NTSTATUS status = ExitD0Locked(fw, device, target);
    SetAction(fw, device, PowerActionNone);
    return status;
}

// Checks in a fixed order: the device must be in D0, the driver must have assigned idle settings,
// and no WdfDeviceStopIdle reference may be open. With one open reference the result is
// STATUS_DEVICE_BUSY and no callback has been called.
NTSTATUS Framework::IdleS0(POWER_ACTION action)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    bool canWake;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr || !device->inD0) return STATUS_INVALID_DEVICE_STATE;
        if (!device->idleSettingsAssigned) return STATUS_INVALID_DEVICE_REQUEST;
        if (device->stopIdleCount > 0) return STATUS_DEVICE_BUSY;
        // With IdleCannotWakeFromS0 the device still idles, but the arm callback is skipped.
        canWake =
            device->idle.IdleCaps == IdleCanWakeFromS0 || device->idle.IdleCaps == IdleUsbSelectiveSuspend;
    }
    PnpScope scope(fw);
    SetAction(fw, device, action);
    StopQueues(fw, device, WdfRequestStopActionSuspend, true);
    // Arming comes after the queues have stopped and before D0 exit, while the hardware is still
    // powered and can be programmed for wake.
    if (canWake && device->policy.EvtDeviceArmWakeFromS0 != nullptr) {
        const NTSTATUS armed = device->policy.EvtDeviceArmWakeFromS0(reinterpret_cast<WDFDEVICE>(device));
        if (!NT_SUCCESS(armed)) {
            // The device stays in D0 when wake cannot be armed.
            RestartQueues(fw, device);
            SetAction(fw, device, PowerActionNone);
            return armed;
        }
    }
    const NTSTATUS status = ExitD0Locked(fw, device, WdfPowerDeviceD3);
    {
        std::lock_guard lock(fw->mu);
        // Tells WdfDeviceStopIdle that this is an idle device it may power up itself, unlike one
        // taken down by ExitD0. It is set even if a D0 exit callback failed, as the device is out
        // of D0 then too.
        device->idleArmed = true;
    }
    SetAction(fw, device, PowerActionNone);
    return status;
}

// Asks the driver and passes on its answer; the device's state does not change. A driver without
// the callback agrees to the removal.
NTSTATUS Framework::QueryRemove()
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr) return STATUS_INVALID_DEVICE_STATE;
    }
    PnpScope scope(fw);
    if (device->pnp.EvtDeviceQueryRemove == nullptr) return STATUS_SUCCESS;
    return device->pnp.EvtDeviceQueryRemove(reinterpret_cast<WDFDEVICE>(device));
}

void Framework::SurpriseRemove()
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        // The callback runs at most once per device; later calls do nothing.
        if (device == nullptr || device->surpriseRemoved) return;
        device->surpriseRemoved = true;
    }
    // Only the notification is given here. Taking the device out of D0 and deleting it is left to
    // ReleaseDevice.
    PnpScope scope(fw);
    if (device->pnp.EvtDeviceSurpriseRemoval != nullptr)
        device->pnp.EvtDeviceSurpriseRemoval(reinterpret_cast<WDFDEVICE>(device));
}

// Works from any stage after AddDevice, including a device that was never prepared or never
// entered D0; steps that do not apply are skipped. The returned status is that of
// release-hardware, so a failed D0 exit does not show in it.
NTSTATUS Framework::ReleaseDevice(POWER_ACTION action)
{
    Impl* fw = impl_.get();
    std::lock_guard pnp(fw->pnp);
    FxDevice* device;
    bool inD0;
    {
        std::lock_guard lock(fw->mu);
        device = fw->device;
        if (device == nullptr) return STATUS_INVALID_DEVICE_STATE;
        inD0 = device->inD0;
    }
    PnpScope scope(fw);
    SetAction(fw, device, action);
    StopQueues(fw, device, WdfRequestStopActionPurge, false);
    if (inD0) ExitD0Locked(fw, device, WdfPowerDeviceD3Final);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->prepareAttempted && device->pnp.EvtDeviceReleaseHardware != nullptr)
        status = device->pnp.EvtDeviceReleaseHardware(reinterpret_cast<WDFDEVICE>(device),
                                                      reinterpret_cast<WDFCMRESLIST>(device->translated));
    {
        std::lock_guard lock(fw->mu);
        for (FxQueue* queue : device->queues) {
            // The loop goes over a copy of the list, so it stays valid if finishing a request
            // takes it off `open`.
            for (FxRequest* request : std::vector<FxRequest*>(queue->open)) {
                // A presented request is in the driver's hands, so leaving it open is the driver's
                // fault. One that was not presented is cancelled without a fault.
                if (request->state == FxRequest::State::Presented) {
                    AddFault(fw, FaultKind::NeverCompleted,
                             "request " + HandleText(request) + " (code " + Hex(request->code) +
                                 ") was never completed by release; the framework cancels it");
                    // Marks that the host ended the request, not the driver.
                    request->closedByHost = true;
                }
                FinishRequest(fw, request, STATUS_CANCELLED, 0);
            }
        }
        device->stage = DeviceStage::Released;
        device->action = PowerActionNone;
        device->inD0 = false;
    }
    // Deletion happens outside fw->mu, after the stage has been set to Released. fw->device is
    // cleared afterwards, which makes room for the next AddDevice.
    DeleteTree(fw, device);
    std::lock_guard lock(fw->mu);
    fw->device = nullptr;
    return status;
}

WDFDEVICE Framework::Device() const
{
    std::lock_guard lock(impl_->mu);
    return reinterpret_cast<WDFDEVICE>(impl_->device);
}

bool Framework::InD0() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr && impl_->device->inD0;
}

bool Framework::PowerPolicyOwner() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr && impl_->device->policyOwner;
}

// Without a device this answers a freshly initialised record, the same as for a device whose
// driver set nothing.
WDF_DEVICE_STATE Framework::DeviceState() const
{
    std::lock_guard lock(impl_->mu);
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    return impl_->device != nullptr ? impl_->device->state : state;
}

WDF_DEVICE_PNP_CAPABILITIES Framework::PnpCapabilities() const
{
    std::lock_guard lock(impl_->mu);
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    return impl_->device != nullptr ? impl_->device->caps : caps;
}

std::vector<GUID> Framework::DeviceInterfaces() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr ? impl_->device->interfaces : std::vector<GUID>{};
}

// False means no device or no assigned settings, and the output is then untouched. A null pointer
// is allowed for a caller that just wants to know whether there are any.
bool Framework::S0IdleSettings(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings) const
{
    std::lock_guard lock(impl_->mu);
    if (impl_->device == nullptr || !impl_->device->idleSettingsAssigned) return false;
    if (settings != nullptr) *settings = impl_->device->idle;
    return true;
}

// The references still open, for a test to check that the driver's stop and resume calls balance.
// It is 0 without a device.
LONG Framework::StopIdleCount() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device != nullptr ? impl_->device->stopIdleCount : 0;
}

} // namespace platform::host
