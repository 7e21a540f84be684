// The framework device: its Plug and Play, power and power-policy callbacks, state and
// capabilities, idle and wake settings, device interfaces and property queries.
#pragma once

#include "platform/wdf/object.h"
#include "platform/wdf/resources.h"

// Plug and Play and power callbacks.
using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
using PFN_WDF_DEVICE_D0_ENTRY = EVT_WDF_DEVICE_D0_ENTRY*;
using EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = NTSTATUS(WDFDEVICE Device,
                                                                 WDF_POWER_DEVICE_STATE PreviousState);
using PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED*;
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
using PFN_WDF_DEVICE_D0_EXIT = EVT_WDF_DEVICE_D0_EXIT*;
using EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = NTSTATUS(WDFDEVICE Device,
                                                                WDF_POWER_DEVICE_STATE TargetState);
using PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED*;
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = EVT_WDF_DEVICE_PREPARE_HARDWARE*;
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = EVT_WDF_DEVICE_RELEASE_HARDWARE*;
using EVT_WDF_DEVICE_SURPRISE_REMOVAL = void(WDFDEVICE Device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = EVT_WDF_DEVICE_SURPRISE_REMOVAL*;
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_QUERY_REMOVE = EVT_WDF_DEVICE_QUERY_REMOVE*;
using EVT_WDF_DEVICE_QUERY_STOP = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_QUERY_STOP = EVT_WDF_DEVICE_QUERY_STOP*;

// The driver's table of Plug and Play and power callbacks; an entry left NULL after the init call
// names no callback. The members are not in calling order: in WDF, prepare-hardware comes before
// D0 entry, and release-hardware after D0 exit.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    // Receives the state the device is leaving, whereas the two D0 exit callbacks receive the
    // state it is going to.
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    // In WDF this follows EvtDeviceD0Entry once interrupts are enabled, so work that relies on
    // interrupts belongs here and not in D0 entry.
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    // The counterpart on the way down: in WDF it runs before EvtDeviceD0Exit, while interrupts are
    // still enabled.
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    // Gets both the raw and the translated resource lists; the release callback is given the
    // translated list alone.
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    // Returns void, so the driver cannot refuse: the device is already gone. The two query
    // callbacks below return a status and can object.
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;

// Call this before assigning callbacks, since it clears the whole structure and would wipe entries
// set earlier.
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = {};
    // Has to follow the clear, which would reset it to zero. With 8-byte pointers the value is 80:
    // 4 bytes of Size, 4 of padding and nine pointers.
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// Power-policy callbacks: arming and disarming wake, and the wake signal, for S0 idle and Sx.
using EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_ARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 = void(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = void(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED*;
using EVT_WDF_DEVICE_ARM_WAKE_FROM_SX = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX = EVT_WDF_DEVICE_ARM_WAKE_FROM_SX*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX = void(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX = EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX*;
using EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = void(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED*;

// Two parallel sets of three, one for idling while the system stays in S0 and one for system
// sleep. Only the arm callbacks return a status and so can report failure; disarm and triggered
// return nothing.
struct WDF_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
    PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceArmWakeFromSx;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceDisarmWakeFromSx;
    PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeFromSxTriggered;
};
using PWDF_POWER_POLICY_EVENT_CALLBACKS = WDF_POWER_POLICY_EVENT_CALLBACKS*;

// Leaves all six callbacks NULL, so a driver fills in just the set for the kind of wake it
// supports.
inline void WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = {};
    Callbacks->Size = sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS);
}

// The device's state as Plug and Play reports it.
struct WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
};
using PWDF_DEVICE_STATE = WDF_DEVICE_STATE*;

// Starts with no opinion on any flag, so a caller changes just the ones it wants to report.
inline void WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE State)
{
    *State = {};
    State->Size = sizeof(WDF_DEVICE_STATE);
    // Assigned explicitly because the zero fill is not neutral: in WDF a zero WDF_TRI_STATE is
    // WdfFalse, a definite "no", while WdfUseDefault leaves the matter to the framework.
    State->Disabled = WdfUseDefault;
    State->DontDisplayInUI = WdfUseDefault;
    State->Failed = WdfUseDefault;
    State->NotDisableable = WdfUseDefault;
    State->Removed = WdfUseDefault;
    State->ResourcesChanged = WdfUseDefault;
}

// Capabilities the driver may override; a field at WdfUseDefault makes no statement about that
// capability.
struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;  // 0xFFFFFFFF: not set
    ULONG UINumber; // 0xFFFFFFFF: not set
};
using PWDF_DEVICE_PNP_CAPABILITIES = WDF_DEVICE_PNP_CAPABILITIES*;

inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES Caps)
{
    *Caps = {};
    Caps->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
    Caps->LockSupported = WdfUseDefault;
    Caps->EjectSupported = WdfUseDefault;
    Caps->Removable = WdfUseDefault;
    Caps->DockDevice = WdfUseDefault;
    Caps->UniqueID = WdfUseDefault;
    Caps->SilentInstall = WdfUseDefault;
    Caps->SurpriseRemovalOK = WdfUseDefault;
    Caps->HardwareDisabled = WdfUseDefault;
    Caps->NoDisplayInUI = WdfUseDefault;
    // Zero could be a real address or UI number, so all ones stands for "not set" and the zero
    // fill above cannot be relied on for these two fields.
    Caps->Address = 0xFFFFFFFFu;
    Caps->UINumber = 0xFFFFFFFFu;
}

// Idling in S0 (only the power-policy owner may assign these).
enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES : int {
    // Zero is reserved as invalid, so a structure that was cleared but never given a capability
    // can be told from a deliberate choice.
    IdleCapsInvalid = 0,
    IdleCannotWakeFromS0 = 1,
    IdleCanWakeFromS0 = 2,
    // A separate value for USB devices, which in WDF idle through selective suspend rather than
    // the generic wake path of IdleCanWakeFromS0.
    IdleUsbSelectiveSuspend = 3,
};

enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL : int {
    // Invalid at zero like the capability enum, which is why the init function has to store a real
    // choice.
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl = 1,
    IdleAllowUserControl = 2,
};

enum WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE : int {
    // Unlike the two enums above, zero is a valid choice here, and it is the one the init function
    // selects.
    DriverManagedIdleTimeout = 0,
    SystemManagedIdleTimeout = 1,
    SystemManagedIdleTimeoutWithHint = 2,
};

// Since 0 selects the default, it cannot be used to ask for an immediate power-down; a driver
// wanting a short delay has to pass a small nonzero number of milliseconds.
#define IdleTimeoutDefaultValue 0 // the framework's default time-out (5 s)

// IdleCaps is the one setting the init function takes from its caller; the rest get defaults that
// the driver may overwrite before assigning the settings.
struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    ULONG IdleTimeout; // ms; IdleTimeoutDefaultValue for the default
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    WDF_TRI_STATE Enabled;
    WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
    WDF_TRI_STATE ExcludeD3Cold;
};
using PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS*;

// Overwrites the whole structure, so adjust time-out, Dx state or user control after this call and
// not before.
inline void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps)
{
    *Settings = {};
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
    Settings->IdleCaps = IdleCaps;
    // Not a state to enter: PowerDeviceMaximum lies past the last real D-state and stands for "no
    // particular state chosen".
    Settings->DxState = PowerDeviceMaximum;
    Settings->IdleTimeout = IdleTimeoutDefaultValue;
    // User control is on unless changed, so a driver whose idle behaviour must not be altered has
    // to store IdleDoNotAllowUserControl itself.
    Settings->UserControlOfIdleSettings = IdleAllowUserControl;
    Settings->Enabled = WdfUseDefault;
    Settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    Settings->IdleTimeoutType = DriverManagedIdleTimeout;
    Settings->ExcludeD3Cold = WdfUseDefault;
}

// Waking the system from Sx.
enum WDF_POWER_POLICY_SX_WAKE_USER_CONTROL : int {
    WakeUserControlInvalid = 0,
    WakeDoNotAllowUserControl = 1,
    WakeAllowUserControl = 2,
};

// Counterpart of the idle settings for waking a sleeping system, with no capability or time-out
// field.
struct WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
    ULONG Size;
    DEVICE_POWER_STATE DxState;
    WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
    WDF_TRI_STATE Enabled;
    // This and the next field are plain BOOLEANs, not tri-states, so they cannot express "use the
    // default": zero is a firm FALSE.
    BOOLEAN ArmForWakeIfChildrenAreArmedForWake;
    BOOLEAN IndicateChildWakeOnParentWake;
};
using PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS = WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS*;

// The framework's defaults: the deepest state the device can wake from, the user may change it.
inline void WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings)
{
    *Settings = {};
    // The two child-wake BOOLEANs are not assigned below; they stay FALSE from the clear, so a bus
    // driver that wants them sets them after this call.
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS);
    Settings->DxState = PowerDeviceMaximum;
    Settings->UserControlOfWakeSettings = WakeAllowUserControl;
    Settings->Enabled = WdfUseDefault;
}

// Device properties WdfDeviceQueryProperty answers. The hardware id is a UTF-16 multi-string:
// each id ends with a NUL and the list with one more.
enum DEVICE_REGISTRY_PROPERTY : int {
    // The values are explicit and serve as the query's selector, so keep them fixed when adding
    // entries.
    DevicePropertyDeviceDescription = 0,
    // For the ids "A" and "BC" the list is A, NUL, B, C, NUL, NUL: six units, or 12 bytes. Code
    // that stops at the first NUL sees just the first id.
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
};
