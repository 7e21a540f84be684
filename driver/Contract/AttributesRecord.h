// The sensor attributes record, the answer to the attributes request: 1,580 bytes, little-endian,
// written and read field by field at these offsets. Every byte not named here is zero.
#pragma once

#include <cstddef>

#include "platform/types.h"

inline constexpr size_t kAttributesRecordSize = 1580;

inline constexpr size_t kAttributesPayloadSize = 0; // u32, the record size
inline constexpr size_t kAttributesWinBioHresult = 4;
inline constexpr size_t kAttributesVersionMajor = 8;
inline constexpr size_t kAttributesVersionMinor = 12;
inline constexpr size_t kAttributesSensorType = 16;
inline constexpr size_t kAttributesSensorSubType = 20;
inline constexpr size_t kAttributesCapabilities = 24;
inline constexpr size_t kAttributesManufacturerName = 28; // wide text of kAttributesTextCharacters
inline constexpr size_t kAttributesModelName = 540;
inline constexpr size_t kAttributesSerialNumber = 1052;
inline constexpr size_t kAttributesFirmwareMajor = 1564;
inline constexpr size_t kAttributesFirmwareMinor = 1568;
inline constexpr size_t kAttributesSupportedFormatEntries = 1572;
inline constexpr size_t kAttributesFormatOwner = 1576; // u16
inline constexpr size_t kAttributesFormatType = 1578;  // u16
// Each text field: its characters up to a terminator, then zeros.
inline constexpr size_t kAttributesTextCharacters = 256;

static_assert(kAttributesWinBioHresult == kAttributesPayloadSize + 4);
static_assert(kAttributesVersionMajor == kAttributesWinBioHresult + 4);
static_assert(kAttributesVersionMinor == kAttributesVersionMajor + 4);
static_assert(kAttributesSensorType == kAttributesVersionMinor + 4);
static_assert(kAttributesSensorSubType == kAttributesSensorType + 4);
static_assert(kAttributesCapabilities == kAttributesSensorSubType + 4);
static_assert(kAttributesManufacturerName == kAttributesCapabilities + 4);
static_assert(kAttributesModelName - kAttributesManufacturerName == kAttributesTextCharacters * 2);
static_assert(kAttributesSerialNumber - kAttributesModelName == kAttributesTextCharacters * 2);
static_assert(kAttributesFirmwareMajor - kAttributesSerialNumber == kAttributesTextCharacters * 2);
static_assert(kAttributesFirmwareMinor == kAttributesFirmwareMajor + 4);
static_assert(kAttributesSupportedFormatEntries == kAttributesFirmwareMinor + 4);
static_assert(kAttributesFormatOwner == kAttributesSupportedFormatEntries + 4);
static_assert(kAttributesFormatType == kAttributesFormatOwner + 2);
static_assert(kAttributesFormatType + 2 == kAttributesRecordSize);

// Field values.
inline constexpr UINT32 kSensorTypeFingerprint = 8;
inline constexpr UINT32 kSensorSubTypeSwipe = 1;
inline constexpr UINT32 kSensorSubTypeTouch = 2;
inline constexpr UINT32 kSensorCapabilities = 0x1 | 0x2 | 0x20 | 0x10000 | 0x20000;
static_assert(kSensorCapabilities == 0x30023);
// The one supported sample format, ANSI 381.
inline constexpr UINT16 kFormatOwnerAnsi381 = 27;
inline constexpr UINT16 kFormatTypeAnsi381 = 0x401;
