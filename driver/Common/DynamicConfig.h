// The process-wide configuration block, filled from the registry over built-in defaults.
//
// Values are read raw: a byte field takes the first byte of the value's data, a 16-bit field the
// first two, a 32-bit field the first four (little-endian), whatever the registry type, so a
// REG_DWORD 300 in a byte field reads 44 and a REG_SZ "5" in a 32-bit field reads 53. Data
// shorter than its field gives the bytes present (the rest zero); a value with no data at all
// counts as absent. A text field takes at most 258 characters, stopping at the first NUL or the
// end of the data, whichever comes first.
#pragma once

#include "platform/types.h"

#define DYNAMIC_CONFIG_TEXT_LEN 260
#define DYNAMIC_CONFIG_FLAG_COUNT 36

struct DynamicConfig {
    UINT8 DumpSwitch;
    WCHAR DumpPath[DYNAMIC_CONFIG_TEXT_LEN];
    UINT8 LogLevel;
    UINT16 LogTarget;
    WCHAR LogPath[DYNAMIC_CONFIG_TEXT_LEN];
    UINT8 SamplesNumPerTemplate;
    UINT8 MinImageQuality;
    UINT8 MinImageCoverage;
    UINT8 MaxOverlayRatio;
    UINT8 MaxPreoverlayRatio;
    UINT8 LivenessSwitch;
    UINT8 SensorBrokenCheckSwitch;
    UINT8 HVDacAdjustSwitch;
    UINT8 HVvalue;
    UINT8 RetrySwitch;
    UINT8 IdentifyRetryNumber;
    UINT8 RejectDetailForQuality;
    UINT8 RejectDetailForCoverage;
    UINT8 securityReviewSwitch;
    UINT32 DebugMe;
    UINT32 ForceFirmwareUpdate;
    UINT32 EnableS0Idle;
    UINT32 S0IdleTimeout;
    UINT32 EnableRemoteWakeup;
    UINT32 DumpPreprocImage;
    WCHAR PreprocImagePath[DYNAMIC_CONFIG_TEXT_LEN];
    UINT8 MSOnePressTimeOut;
    UINT8 S3OnePressTimeOut;
    UINT8 EnableLocalTest;
    UINT8 UsbErrorSwitch;
    float Threshold;
};

// Index of each registry value's set-in-registry flag.
enum DynamicConfigFlag : UINT32 {
    DCF_DumpSwitch = 0,
    DCF_DumpPath = 1,
    DCF_LogLevel = 2,
    DCF_LogTarget = 3,
    DCF_LogPath = 4,
    DCF_SamplesNumPerTemplate = 5,
    DCF_MinImageQuality = 6,
    DCF_MinImageCoverage = 7,
    DCF_MaxOverlayRatio = 8,
    DCF_MaxPreoverlayRatio = 9,
    DCF_LivenessSwitch = 10,
    DCF_SensorBrokenCheckSwitch = 11,
    DCF_HVDacAdjustSwitch = 12,
    DCF_HVvalue = 13,
    DCF_RetrySwitch = 14,
    DCF_IdentifyRetryNumber = 15,
    DCF_RejectDetailForQuality = 16,
    DCF_RejectDetailForCoverage = 17,
    DCF_securityReviewSwitch = 18,
    DCF_DebugMe = 19,
    DCF_ForceFirmwareUpdate = 20,
    DCF_EnableS0Idle = 21,
    DCF_S0IdleTimeout = 22,
    DCF_EnableRemoteWakeup = 23,
    DCF_DumpPreprocImage = 24,
    DCF_PreprocImagePath = 25,
    DCF_MSOnePressTimeOut = 26,
    DCF_S3OnePressTimeOut = 27,
    DCF_UsbErrorSwitch = 28,
    DCF_EnableLocalTest = 29,
};

// The copy handed out by CopyDynamicConfig: the block, and right behind it one flag per value
// (1 = found in the registry by a load since the flags were last cleared).
struct DynamicConfigWithFlags {
    DynamicConfig config;
    UINT8 flags[DYNAMIC_CONFIG_FLAG_COUNT];
};

// Returns the block; a nonzero reload runs LoadDynamicConfig first.
DynamicConfig* GetDynamicConfig(UINT8 reload);

// Returns the copy: a nonzero reload first clears every flag and loads; then the block is copied.
DynamicConfigWithFlags* CopyDynamicConfig(UINT8 reload);

// Reads the registry values over the block; absent values keep what the block holds.
void LoadDynamicConfig();

// Logs the configuration, one "CONFIG DATA: ..." line per value at level 8 on the main log.
void output_config_log();

// The "SessionDetection" switch, read on every call; 0 when it cannot be read.
UINT32 GetSessionDetectionSwitch();

// Reads one value under HKEY_LOCAL_MACHINE or the current user's hive into a new zeroed buffer
// (freed by the caller with gfree), returned and stored in *buffer; 0 when it cannot be read.
PVOID RegReadKeyValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, PDWORD type, PVOID* buffer, PDWORD size);

// The same for a key already open.
PVOID RegReadValueAlloc(HKEY key, LPCWSTR valueName, PDWORD type, PVOID* buffer, PDWORD size);

// Test seam: puts the block back to its built-in defaults and clears the copy and its flags.
void DynamicConfigResetForTest();
