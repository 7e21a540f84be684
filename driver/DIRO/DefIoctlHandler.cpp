#include "driver/DIRO/DefIoctlHandler.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/DIRO/Device.h"
#include "platform/endian.h"

namespace {

// Offsets of the sensor attributes record (little-endian).
constexpr size_t kPayloadSize = 0;
constexpr size_t kWinBioHresult = 4;
constexpr size_t kVersionMajor = 8;
constexpr size_t kVersionMinor = 12;
constexpr size_t kSensorType = 16;
constexpr size_t kSensorSubType = 20;
constexpr size_t kCapabilities = 24;
constexpr size_t kManufacturerName = 28;
constexpr size_t kModelName = 540;
constexpr size_t kSerialNumber = 1052;
constexpr size_t kFirmwareMajor = 1564;
constexpr size_t kFirmwareMinor = 1568;
constexpr size_t kSupportedFormatEntries = 1572;
constexpr size_t kFormatOwner = 1576;
constexpr size_t kFormatType = 1578;
constexpr size_t kTextCharacters = 256;
static_assert(kModelName - kManufacturerName == kTextCharacters * 2);
static_assert(kSerialNumber - kModelName == kTextCharacters * 2);
static_assert(kFirmwareMajor - kSerialNumber == kTextCharacters * 2);
static_assert(kFormatType + 2 == kDefaultAttributesSize);

constexpr UINT32 kSensorTypeFingerprint = 8;
constexpr UINT32 kSensorSubTypeTouch = 2;
constexpr UINT32 kCapabilityBits = 0x1 | 0x2 | 0x20 | 0x10000 | 0x20000;
static_assert(kCapabilityBits == 0x30023);
constexpr UINT16 kFormatOwnerAnsi381 = 27;
constexpr UINT16 kFormatTypeAnsi381 = 0x401;

void PutU16(BYTE* record, size_t offset, UINT16 value)
{
    platform::StoreLe16(record + offset, value);
}

void PutU32(BYTE* record, size_t offset, UINT32 value)
{
    platform::StoreLe32(record + offset, value);
}

// A wide string of 256 characters: the text, cut to leave a terminator, then zeros.
void PutText(BYTE* record, size_t offset, const char16_t* text)
{
    for (size_t i = 0; i + 1 < kTextCharacters && text[i] != 0; ++i)
        PutU16(record, offset + 2 * i, text[i]);
}

// The 4-byte sensor attribute record: zero while no logic can say more.
void OnGetSensorAttributeRecord(WDFREQUEST request)
{
    void* output = nullptr;
    size_t length = 0;
    const NTSTATUS status = GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, status);
        return;
    }
    if (output == nullptr || length < 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    std::memset(output, 0, 4);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
}

} // namespace

void DefIoctlHandler(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                     ULONG ioControlCode)
{
    (void)queue;
    (void)outputBufferLength;
    (void)inputBufferLength;
    switch (ioControlCode) {
    case 0x440004:
        OnGetAttributes(request);
        break;
    case 0x442004:
        OnGetSensorAttributeRecord(request);
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        break;
    }
}

void OnGetAttributes(WDFREQUEST request)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    void* output = nullptr;
    size_t length = 0;
    const NTSTATUS status = GetIoRequestParams(request, nullptr, nullptr, &output, &length);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        WdfRequestComplete(request, status);
        return;
    }
    if (output == nullptr || length < 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    auto* record = static_cast<BYTE*>(output);
    std::memset(record, 0, length);
    PutU32(record, kPayloadSize, static_cast<UINT32>(kDefaultAttributesSize));
    if (length < kDefaultAttributesSize) {
        // The caller learns the size it needs from the first four bytes.
        LOG_PRINT(LOG_LEVEL_TRACE, "buffer too small");
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
        return;
    }
    PutU32(record, kWinBioHresult, 0);
    PutU32(record, kVersionMajor, 1);
    PutU32(record, kVersionMinor, 0);
    PutU32(record, kSensorType, kSensorTypeFingerprint);
    PutU32(record, kSensorSubType, kSensorSubTypeTouch);
    PutU32(record, kCapabilities, kCapabilityBits);
    PutText(record, kManufacturerName, u"Narvex");
    PutText(record, kModelName, u"Narvex Fingerprint Model");
    PutText(record, kSerialNumber, u"000-000-000");
    PutU32(record, kFirmwareMajor, 1);
    PutU32(record, kFirmwareMinor, 1);
    PutU32(record, kSupportedFormatEntries, 1);
    PutU16(record, kFormatOwner, kFormatOwnerAnsi381);
    PutU16(record, kFormatType, kFormatTypeAnsi381);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kDefaultAttributesSize);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}
