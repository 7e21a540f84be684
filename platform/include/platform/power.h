// The power manager's answers the driver asks for: the system's power capabilities, the active
// power scheme, and the records of the power-setting notifications.
#pragma once

#include "platform/types.h"

enum POWER_INFORMATION_LEVEL : int {
    SystemPowerCapabilities = 4,
};

// Our own record of the capabilities the driver reads; AoAc is nonzero on a system with Modern
// Standby (always-on, always-connected).
struct SYSTEM_POWER_CAPABILITIES {
    BOOLEAN PowerButtonPresent;
    BOOLEAN SleepButtonPresent;
    BOOLEAN LidPresent;
    BOOLEAN SystemS1;
    BOOLEAN SystemS2;
    BOOLEAN SystemS3;
    BOOLEAN SystemS4;
    BOOLEAN SystemS5;
    BOOLEAN HiberFilePresent;
    BOOLEAN AoAc;
};
using PSYSTEM_POWER_CAPABILITIES = SYSTEM_POWER_CAPABILITIES*;

// SystemPowerCapabilities with no input and an output of at least sizeof(SYSTEM_POWER_CAPABILITIES)
// fills the record; another level gives STATUS_INVALID_PARAMETER, a short or missing output
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL informationLevel, PVOID inputBuffer,
                                ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength);

// The active power scheme: read from the hive, as the system keeps it, in the text value
// "ActivePowerScheme" of HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Power\User\PowerSchemes
// ("381b4222-f694-41f0-9685-ff5bb260df2e", braces allowed). The root key argument is ignored (the
// driver passes NULL). ERROR_SUCCESS with a new GUID in *activePolicyGuid (release it with
// LocalFree); ERROR_INVALID_PARAMETER for a NULL out pointer; ERROR_FILE_NOT_FOUND when no scheme is
// set; ERROR_INVALID_DATA when the value is not a GUID; ERROR_NOT_ENOUGH_MEMORY. *activePolicyGuid
// is NULL after a failure.
DWORD PowerGetActiveScheme(HKEY userRootPowerKey, GUID** activePolicyGuid);

// Power-setting notifications. The system (the framework host, through the driver's binding; see
// platform/wdf/function_list.h) calls the registered routine with PBT_POWERSETTINGCHANGE and a
// POWERBROADCAST_SETTING that is valid for the call only.
using HPOWERNOTIFY = PVOID;
using PHPOWERNOTIFY = HPOWERNOTIFY*;

#define DEVICE_NOTIFY_CALLBACK 2u
#define PBT_POWERSETTINGCHANGE 0x8013u

using PDEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG (*)(PVOID context, ULONG type, PVOID setting);

// The recipient of a DEVICE_NOTIFY_CALLBACK registration.
struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
    PVOID Context;
};
using PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS = DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*;

// One changed setting: its GUID, then DataLength bytes of data.
struct POWERBROADCAST_SETTING {
    GUID PowerSetting;
    DWORD DataLength;
    UCHAR Data[1];
};
static_assert(offsetof(POWERBROADCAST_SETTING, DataLength) == 16);
static_assert(offsetof(POWERBROADCAST_SETTING, Data) == 20);
using PPOWERBROADCAST_SETTING = POWERBROADCAST_SETTING*;

// The console display: a DWORD, 0 off, 1 on, 2 dimmed.
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

namespace platform {

// Whether the system reports Modern Standby (AoAc); off unless a test or the host turns it on.
void PowerSetModernStandby(bool enabled);

} // namespace platform
