// The logic's device-control dispatch and handlers, the one pending capture request, and the
// capture answer record with its BIR and the driver's own image record.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct LogicContext;
struct Property;

// Sizes of the WINBIO answers (kept as the callers know them).
inline constexpr UINT32 kBlankPayloadSize = 8;
inline constexpr UINT32 kCalibrationInfoSize = 110440;
inline constexpr UINT32 kCalibrationDataSize = 110424;
inline constexpr UINT32 kDiagnosticsSize = 20;
inline constexpr UINT32 kSensorAttributeRecordSize = 24; // ST_SENSORATTRIBUTE
inline constexpr UINT32 kCaptureParametersSize = 32;
inline constexpr UINT32 kCaptureAnswerSize = 110448;
inline constexpr UINT32 kCaptureBirSize = 110424;
inline constexpr UINT32 kCaptureBirOffset = 20;
inline constexpr UINT32 kBirImageOffset = 136;
inline constexpr UINT32 kCapturePayloadOffset = kCaptureBirOffset + kBirImageOffset;
inline constexpr UINT32 kFpCmdReplySize = 188;

inline constexpr NTSTATUS kStatusCaptureBusy = static_cast<NTSTATUS>(0xC0000476);
inline constexpr UINT32 kImageEncryptRefused = 0xFF6FFFEEu;

// The driver's own image record inside the ANSI-381 image area.
#pragma pack(push, 1)
struct CapturePayload {
    UINT8 flags; // bit 0 base updated, 1 images valid, 3 always, 4 liveness on, 6 preprocessing ok
    UINT8 reserved1;
    BYTE imageRecord[12]; // the preprocessed image record's bytes after its data pointer
    BYTE reserved14[2];
    UINT32 outImageLength; // encrypted preprocessed image bytes
    UINT32 rawImageLength; // encrypted bytes of each raw image
    UINT16 one;
    BYTE reserved26[2];
    UINT32 sensorType;
    UINT8 quality;
    UINT8 coverage;
    BYTE reserved34[2];
    char tag[4];
    BYTE rawImages[60400]; // the raw image, then the image base right behind it
    BYTE outImage[30200];
    BYTE mask[19600];
    UINT8 brokenVerdict;
    BYTE reserved110241[3];
    BYTE liveness[28];
    UINT32 algResult;
    UINT16 touchValue;
    BYTE reserved110278[2];
    UINT32 swipeStatus;
    BYTE reserved110284[4];
};
#pragma pack(pop)
static_assert(sizeof(CapturePayload) == 110288);
static_assert(offsetof(CapturePayload, imageRecord) == 2);
static_assert(offsetof(CapturePayload, outImageLength) == 16);
static_assert(offsetof(CapturePayload, rawImageLength) == 20);
static_assert(offsetof(CapturePayload, one) == 24);
static_assert(offsetof(CapturePayload, sensorType) == 28);
static_assert(offsetof(CapturePayload, quality) == 32);
static_assert(offsetof(CapturePayload, coverage) == 33);
static_assert(offsetof(CapturePayload, tag) == 36);
static_assert(offsetof(CapturePayload, rawImages) == 40);
static_assert(offsetof(CapturePayload, outImage) == 60440);
static_assert(offsetof(CapturePayload, mask) == 90640);
static_assert(offsetof(CapturePayload, brokenVerdict) == 110240);
static_assert(offsetof(CapturePayload, liveness) == 110244);
static_assert(offsetof(CapturePayload, algResult) == 110272);
static_assert(offsetof(CapturePayload, touchValue) == 110276);
static_assert(offsetof(CapturePayload, swipeStatus) == 110280);
static_assert(kBirImageOffset + sizeof(CapturePayload) == kCaptureBirSize);

void LogicEvtIoCtl(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode);
void LogicEvtIoStop(LogicContext* context, WDFREQUEST request, UINT32 actionFlags);
// The chip-command request of the companion-MCU logic.
void ReqOnInvokeFpCmd(WDFREQUEST request);

// The capture request and its answer.
// Checks a capture request; on success (processed 0) the request's purpose is in *purpose.
BOOL CheckCaptureDataRequest(LogicContext* context, WDFREQUEST request, UINT32* processed, UINT8* purpose);
void ReqOnCaptureData(WDFREQUEST request);
// The first steps of every series' capture request. The check: FALSE when it answered the request
// itself; otherwise *purpose is the request's.
BOOL LogicCheckCapture(LogicContext* context, WDFREQUEST request, UINT8* purpose);
// Then: stores it as the one pending capture (cancelable, with its purpose) and, once the device is
// inited, offers it the power-on image. TRUE when the caller is to arm the sensor for it; FALSE when
// it was completed, or stays pending until the device is up.
BOOL LogicAcceptCapture(LogicContext* context, WDFREQUEST request, UINT8 purpose);
void EvtCancelPendingRequest(WDFREQUEST request);
void LogicCancelPendingRequest(LogicContext* context, NTSTATUS status);
BOOL _LogicCompletePendingRequest(LogicContext* context);
void CompleteCaptureRequest(LogicContext* context);
// Writes the BIR (kCaptureBirSize bytes, zeroed first) for the chip's Property.
void FillCaptureBir(const Property* property, BYTE* bir);
void ConvertFormat(LogicContext* context, CapturePayload* payload);
void ConvertFormatEx(LogicContext* context, CapturePayload* payload);
const char* PurposeName(UINT8 purpose);
