// The two exports that run the frame pipeline on a caller's frame, and the image record of every
// exported image function of the algorithm library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/image_quality.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_planes.h"
#include "platform/export.h"

// The 48-byte image record of the exports (x86-64 layout; the caller owns it and its pixels).
struct AlgImageData {
    uint8_t* data;         // pixels, rows packed one after the other
    int16_t cols;          // width in pixels
    int16_t rows;          // height in pixels
    uint16_t word;         // carried through; no export reads it
    uint8_t bits;          // bits per pixel: 8 for images, 16 for raw frames
    uint8_t channels;      // always 1
    uint8_t byte;          // carried through; no export reads it
    uint8_t reserved17[3]; // zero
    uint32_t length;       // pixel bytes
    uint16_t frame_count;  // must not be 0
    uint16_t reserved26;
    uint32_t sensor_type; // as the driver knows it
    uint8_t reserved32[8];
    uint8_t quality;  // 0-100
    uint8_t coverage; // percent
    uint8_t reserved42[6];
};
static_assert(sizeof(AlgImageData) == 48);
static_assert(offsetof(AlgImageData, data) == 0 && offsetof(AlgImageData, cols) == 8 &&
              offsetof(AlgImageData, rows) == 10);
static_assert(offsetof(AlgImageData, word) == 12 && offsetof(AlgImageData, bits) == 14 &&
              offsetof(AlgImageData, channels) == 15);
static_assert(offsetof(AlgImageData, byte) == 16 && offsetof(AlgImageData, reserved17) == 17 &&
              offsetof(AlgImageData, length) == 20);
static_assert(offsetof(AlgImageData, frame_count) == 24 && offsetof(AlgImageData, reserved26) == 26 &&
              offsetof(AlgImageData, sensor_type) == 28);
static_assert(offsetof(AlgImageData, reserved32) == 32 && offsetof(AlgImageData, quality) == 40 &&
              offsetof(AlgImageData, coverage) == 41 && offsetof(AlgImageData, reserved42) == 42);

// The 44-byte base-frame record of preprocessor_init; only these fields are read.
struct __attribute__((packed, aligned(4))) PplibFrameRecord {
    uint8_t reserved0[24];
    const uint16_t* data; // rows x cols pixels
    uint8_t reserved32[4];
    uint32_t rows;
    uint32_t cols;
};
static_assert(sizeof(PplibFrameRecord) == 44);
static_assert(offsetof(PplibFrameRecord, data) == 24 && offsetof(PplibFrameRecord, rows) == 36 &&
              offsetof(PplibFrameRecord, cols) == 40);

extern "C" {
// 0 when a base frame was taken; 128 before ppp_param_init or when the frame was refused as a
// base; 129 for no record or a frame that is not the sensor's size; 0xFFFFFFFF for no pixels.
DIRO_EXPORT uint32_t preprocessor_init(const PplibFrameRecord* record);
// The pipeline's result, or 128 (not initialised or not calibrated), or 129 (a missing record
// or pixel pointer, an input length other than the sensor's pixels x 2, an output length above
// the sensor's pixels). enrolFlag, mask, liveness and quality may be null.
DIRO_EXPORT uint32_t preprocessor(const AlgImageData* input, const uint32_t* enrolFlag, DefectMask* mask,
                                  LivenessInfo* liveness, AlgImageData* output, QualityResult* quality,
                                  int8_t mode);
}
