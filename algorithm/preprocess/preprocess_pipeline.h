// The frame preprocessing pipeline: a raw 12-bit frame either becomes the base frame or is
// repaired, normalised by the per-pixel gain and rendered as an inverted 8-bit fingerprint image
// with its quality, coverage, defect mask and diagnostics.
#pragma once

#include <cstdint>

#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_planes.h"
#include "algorithm/preprocess/preprocess_state.h"

// The pipeline. *image is created (cols x rows, one byte a pixel) when empty. frameBytes must
// be the geometry's pixels x 2 (else kPplibBadParam, nothing changed). enrolFlag, defectMask,
// liveness and statusRecord may be null. Results: 0, kPplibWarning (the image is delivered),
// kPplibNoMemory (quality and coverage not written), kPplibBadParam.
uint32_t preprocess_frame(AlgImage** image, const uint16_t* raw, int32_t frameBytes, CalibParam* calib,
                          uint32_t sensorConfig, uint32_t* calibrated, uint32_t thresholdSelectBmp,
                          uint32_t* quality, uint32_t* coverage, const uint32_t* enrolFlag,
                          DefectMask* defectMask, LivenessInfo* liveness, uint32_t* statusRecord);

// Stages.
void preprocess_clamp_repair(const SensorGeometry* geometry, uint16_t* frame);
// Returns false when a work plane cannot be had (out then all 255).
bool preprocess_envelope_stretch(const uint16_t* plane, uint8_t* out, const SensorGeometry* geometry,
                                 const TouchMaskRecord* touch, ContrastRecord* contrast);
// Fills the output image from the direct or the detrended plane and sets calib->modeWord.
void preprocess_select_rendering(CalibParam* calib, uint32_t threshold, uint32_t axis, AlgImage* output,
                                 const SensorGeometry* geometry, const TouchMaskRecord* touch);
uint32_t preprocess_column_banding(const uint8_t* plane, uint32_t cols, uint32_t rows, const uint8_t* mask);
uint32_t preprocess_row_banding(const uint8_t* plane, uint32_t cols, uint32_t rows, const uint8_t* mask);
// Correlation (Q8, 256 = identical) of the two renderings with 122 outside the mask.
int32_t preprocess_masked_similarity(const uint8_t* a, const uint8_t* b, const uint8_t* mask, uint32_t rows,
                                     uint32_t cols);
int32_t preprocess_correlation(const uint8_t* a, const uint8_t* b, uint32_t n);
// 1 when the low-contrast histogram marks a weak-contrast image; stores the low and high bins.
uint32_t preprocess_histogram_test(ContrastRecord* contrast);
