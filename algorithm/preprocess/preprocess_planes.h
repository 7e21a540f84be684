// Work records of the frame preprocessing and the plane operations its stages share: the touch
// mask against the base frame, smoothing and the removal of row or column means.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"

// The sensor as the pipeline sees it, built from the SensorConfig word and modeWord at entry.
struct SensorGeometry {
    uint32_t cols;        // bits 23-31
    uint32_t rows;        // bits 14-22
    uint32_t pixels;      // rows x cols
    uint32_t isFloating;  // bit 0
    uint32_t pixelCancel; // bit 1
    uint32_t isCoating;   // bit 2
    uint32_t type;        // bits 3-8
    uint32_t mode;        // modeWord at entry
};
static_assert(sizeof(SensorGeometry) == 32);
static_assert(offsetof(SensorGeometry, pixels) == 8 && offsetof(SensorGeometry, isCoating) == 20);
static_assert(offsetof(SensorGeometry, type) == 24 && offsetof(SensorGeometry, mode) == 28);

struct TouchMaskRecord {
    uint32_t rows;
    uint32_t cols;
    uint16_t threshold;
    uint16_t touchedPercent;
    uint8_t mask[kAlgMaxPixels]; // 255 touched, 0 not
};
static_assert(sizeof(TouchMaskRecord) == 19612);
static_assert(offsetof(TouchMaskRecord, threshold) == 8 && offsetof(TouchMaskRecord, touchedPercent) == 10);
static_assert(offsetof(TouchMaskRecord, mask) == 12);

struct ContrastRecord {
    uint32_t flag;
    uint32_t lowCount;
    uint8_t lowPlane[kAlgMaxPixels]; // 255 where the local contrast is below 50
    uint32_t histogram[200];         // local contrast
    uint32_t highBin;
    uint32_t lowBin;
    uint32_t pixels;
};
static_assert(sizeof(ContrastRecord) == 20420);
static_assert(offsetof(ContrastRecord, lowPlane) == 8 && offsetof(ContrastRecord, histogram) == 19608);
static_assert(offsetof(ContrastRecord, highBin) == 20408 && offsetof(ContrastRecord, lowBin) == 20412);
static_assert(offsetof(ContrastRecord, pixels) == 20416);

// The caller's defect-mask buffer: the merged mask in bytes 0 .. pixels-1, then byte 0 holds the
// detection level and byte 1 the defect flag.
constexpr uint32_t kDefectMaskBytes = 19608;
constexpr uint32_t kDefectMaskLevelByte = 0;
constexpr uint32_t kDefectMaskFlagByte = 1;
struct DefectMask {
    uint8_t bytes[kDefectMaskBytes];
};
static_assert(sizeof(DefectMask) == kDefectMaskBytes);

// Level that mean removal moves every row or column to.
constexpr uint16_t kMeanRemovalLevel = 5000;

void preprocess_build_geometry(uint32_t sensorConfig, uint32_t modeWord, SensorGeometry* geometry);

// Base threshold of the touch mask for a geometry.
uint16_t preprocess_touch_base_threshold(const SensorGeometry* geometry);
// Touch mask of frame F against the base frame b (both geometry->pixels values).
void preprocess_touch_mask(const uint16_t* frame, const uint16_t* base, const SensorGeometry* geometry,
                           TouchMaskRecord* touch);

// Mean removal, arithmetic modulo 65,536; out may be the plane itself.
void preprocess_remove_row_mean(const uint16_t* plane, uint16_t* out, uint32_t rows, uint32_t cols);
void preprocess_remove_col_mean(const uint16_t* plane, uint16_t* out, uint32_t rows, uint32_t cols);
void preprocess_remove_row_mean_masked(const uint16_t* plane, uint16_t* out, const uint8_t* mask,
                                       uint32_t rows, uint32_t cols);
void preprocess_remove_col_mean_masked(const uint16_t* plane, uint16_t* out, const uint8_t* mask,
                                       uint32_t rows, uint32_t cols);

// out := copy of the plane, smoothed with preset kernel 10 unless the sensor has a coating.
// ALG_E_NO_MEMORY (out then holds the plain copy) or ALG_E_NULL; else 0.
uint32_t preprocess_smooth_plane(const uint16_t* plane, uint16_t* out, const SensorGeometry* geometry);
