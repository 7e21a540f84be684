#include "platform/power.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> gModernStandby{false};

} // namespace

NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL informationLevel, PVOID inputBuffer,
                                ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength)
{
    (void)inputBuffer;
    (void)inputBufferLength;
    if (informationLevel != SystemPowerCapabilities) return STATUS_INVALID_PARAMETER;
    if (outputBuffer == nullptr || outputBufferLength < sizeof(SYSTEM_POWER_CAPABILITIES))
        return STATUS_BUFFER_TOO_SMALL;
    SYSTEM_POWER_CAPABILITIES capabilities{};
    capabilities.PowerButtonPresent = TRUE;
    capabilities.SystemS3 = TRUE;
    capabilities.SystemS4 = TRUE;
    capabilities.SystemS5 = TRUE;
    capabilities.AoAc = gModernStandby.load() ? TRUE : FALSE;
    std::memcpy(outputBuffer, &capabilities, sizeof(capabilities));
    return STATUS_SUCCESS;
}

namespace platform {

void PowerSetModernStandby(bool enabled)
{
    gModernStandby.store(enabled);
}

} // namespace platform
