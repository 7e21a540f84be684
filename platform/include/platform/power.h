// The power manager's answers the driver asks for: the system's power capabilities.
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

namespace platform {

// Whether the system reports Modern Standby (AoAc); off unless a test or the host turns it on.
void PowerSetModernStandby(bool enabled);

} // namespace platform
