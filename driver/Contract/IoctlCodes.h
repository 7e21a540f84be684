// The device-control codes the biometric service sends to the driver. Each is a buffered code of
// device type 0x44: bits 16 and up the device type, bits 2 to 13 the function. Functions below
// 0x800 are the standard biometric requests, those from 0x800 on the driver's own.
#pragma once

#include "platform/types.h"

// Standard biometric requests.
inline constexpr ULONG kIoctlGetAttributes = 0x440004;   // the sensor attributes record
inline constexpr ULONG kIoctlReset = 0x440008;           // cancels the pending capture
inline constexpr ULONG kIoctlCalibrate = 0x44000C;       // the calibration record
inline constexpr ULONG kIoctlGetSensorStatus = 0x440010; // the diagnostics record
inline constexpr ULONG kIoctlCaptureData = 0x440014;     // one fingerprint sample
// Standard requests the driver does not serve.
inline constexpr ULONG kIoctlUpdateFirmware = 0x440018;
inline constexpr ULONG kIoctlGetSupportedAlgorithms = 0x44001C;
inline constexpr ULONG kIoctlGetIndicator = 0x440020;
inline constexpr ULONG kIoctlSetIndicator = 0x440024;
inline constexpr ULONG kIoctlConnectSecure = 0x440028;

// The driver's own requests.
inline constexpr ULONG kIoctlGetSensorAttribute = 0x442004; // the sensor's type, size and OTP
inline constexpr ULONG kIoctlUpdateCaliData = 0x442008;     // saves calibration data and bases
inline constexpr ULONG kIoctlVendor804 = 0x442010;          // no handler
inline constexpr ULONG kIoctlActivate = 0x442020;           // activate value and study flag
inline constexpr ULONG kIoctlVendor809 = 0x442024;          // a slot of its own without a handler
inline constexpr ULONG kIoctlGetPort = 0x442028;
inline constexpr ULONG kIoctlGetData = 0x44202C;       // the image record of the last capture
inline constexpr ULONG kIoctlDHServerSteps = 0x442030; // one step of the key exchange
inline constexpr ULONG kIoctlSgxHandshake = 0x442034;  // whether an enclave is in use
inline constexpr ULONG kIoctlInvokeFpCmd = 0x442040;   // a chip command
inline constexpr ULONG kIoctlSendIdentifyResult = 0x442044;
inline constexpr ULONG kIoctlFactoryTest = 0x442140; // the production-line test commands
