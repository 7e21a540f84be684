/*
 * Answers device requests with fixed data, without asking a sensor for anything. DefIoctlHandler
 * picks the answer by control code; each path completes the request exactly once, with a failure
 * status or with the number of bytes written. The attributes record is put together field by field
 * at fixed offsets in little-endian order, in a buffer that must be zeroed first, because the text
 * fields rely on those zeros for their ends.
 */
#include "driver/DIRO/DefIoctlHandler.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DIRO/Device.h"
#include "platform/endian.h"

namespace {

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
    // The test on i + 1 keeps the last character free: with 256 characters, i stops at 254, so at
    // most 255 are stored. The terminator is not written here; it comes from the caller's zeroed
    // record.
    for (size_t i = 0; i + 1 < kAttributesTextCharacters && text[i] != 0; ++i)
        PutU16(record, offset + 2 * i, text[i]);
}

// The 4-byte sensor attribute record: zero while no logic can say more.
void OnGetSensorAttributeRecord(WDFREQUEST request)
{
    void* output = nullptr;
    size_t length = 0;
    // The two NULL arguments skip the input half, so a request without an input buffer is not
    // refused.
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
    // The count tells the caller that 4 bytes are valid, however large its buffer is.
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
    case kIoctlGetAttributes:
        OnGetAttributes(request);
        break;
    case kIoctlGetSensorAttribute:
        OnGetSensorAttributeRecord(request);
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        break;
    }
}

// Serves a two-step query: a buffer of at least 4 bytes but shorter than the record gets only the
// needed size, and one that holds the record gets all of it. The caller can ask with 4 bytes,
// allocate, and ask again.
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
    // Clears the whole buffer, not just the record, so nothing stale stays behind it and the text
    // fields are terminated.
    std::memset(record, 0, length);
    // Written before the length is compared, since both the short and the full answer carry it.
    PutU32(record, kAttributesPayloadSize, static_cast<UINT32>(kAttributesRecordSize));
    if (length < kAttributesRecordSize) {
        // The caller learns the size it needs from the first four bytes.
        LOG_PRINT(LOG_LEVEL_TRACE, "buffer too small");
        // Completed as a success, not an error, so that the caller goes on to read the four bytes.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
        return;
    }
    FillAttributesRecord(record, kSensorSubTypeTouch);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kAttributesRecordSize);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

void FillAttributesRecord(BYTE* record, UINT32 sensorSubType)
{
    PutU32(record, kAttributesWinBioHresult, 0);
    PutU32(record, kAttributesVersionMajor, 1);
    PutU32(record, kAttributesVersionMinor, 0);
    PutU32(record, kAttributesSensorType, kSensorTypeFingerprint);
    PutU32(record, kAttributesSensorSubType, sensorSubType);
    PutU32(record, kAttributesCapabilities, kSensorCapabilities);
    PutText(record, kAttributesManufacturerName, u"Narvex");
    PutText(record, kAttributesModelName, u"Narvex Fingerprint Model");
    PutText(record, kAttributesSerialNumber, u"000-000-000");
    PutU32(record, kAttributesFirmwareMajor, 1);
    PutU32(record, kAttributesFirmwareMinor, 1);
    PutU32(record, kAttributesSupportedFormatEntries, 1);
    PutU16(record, kAttributesFormatOwner, kFormatOwnerAnsi381);
    PutU16(record, kAttributesFormatType, kFormatTypeAnsi381);
}
