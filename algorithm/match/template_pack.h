// The packed template: a framed, CRC-32-protected sequence of tag-value records in which a
// finger template leaves the library, its size, its writer and its reader.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"

// Results of the packed-template reader; final for the caller.
constexpr uint32_t TPL_E_NO_MEMORY = 0xFFFF0002;
constexpr uint32_t TPL_E_FORMAT = 0xFFFF0006;
constexpr uint32_t TPL_E_VERSION = 0xFFFF0007;

constexpr uint32_t kPackedTemplateVersion = 3002101;
// Records a packed keypoint blob holds at most.
constexpr uint32_t kPackedKeypointsMax = 180;

// True for versions 3.x (leading decimal digit 3) and 20514.
bool isTemplateVersionSupported(uint32_t version);

// Bytes of one packed unit record; 0 for a null unit.
uint32_t getPackedUnitSize(const FingerTemplate* tpl, const FeatureUnit* unit);
// Bytes EncodeFingerTemplate writes for the template; 0 for a null template.
uint32_t getPackedTemplateSize(const FingerTemplate* tpl);

// Writes exactly getPackedTemplateSize(tpl) bytes into buffer, which must hold them (the writer
// has no buffer length). end gets the position behind the last byte, contentLength the frame's
// content length. 0, or ALG_E_NULL for a null buffer or template.
uint32_t EncodeFingerTemplate(uint8_t** end, uint8_t* buffer, uint32_t* contentLength,
                              const FingerTemplate* tpl);

// Reads one packed template from *pos (*remaining bytes), applying the optional capacity limit.
// Every count, limit and index is checked against what it fills before anything is written.
// 0 with *out set and *pos, *remaining moved behind the content; else TPL_E_FORMAT,
// TPL_E_VERSION or TPL_E_NO_MEMORY with *out null and nothing else changed.
uint32_t DecodeFingerTemplate(const uint8_t** pos, int32_t* remaining, FingerTemplate** out,
                              const uint32_t* maxCapacity);

// Capacity and keypoint limits of a read template: by sensor type, the capacity limited by
// *maxCapacity when given (the stored capacity otherwise); types without a row keep the stored
// values. 0, or ALG_E_FAILED for a null template.
uint32_t getTypeLimits(const uint32_t* maxCapacity, const FingerTemplate* tpl, uint32_t* capacity,
                       uint32_t* enrolLimit, uint32_t* identifyLimit);
uint32_t fixupDecodedTemplate(const uint32_t* maxCapacity, FingerTemplate* tpl);
// Slots 0 .. unitCount - 1 (and the ring when it is in use) get cleared units of the template's
// size with keypointLength records each. 0 or ALG_E_NO_MEMORY (nothing left allocated).
uint32_t allocTempUnits(FingerTemplate* tpl, uint32_t keypointLength, uint32_t unitCount);
