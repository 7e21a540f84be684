// Base-frame calibration and the per-pixel gain: the base frame taken once, the flat level kr
// learnt from fully covered frames, the fine gains and the normalised touch signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/preprocess_planes.h"
#include "algorithm/preprocess/preprocess_state.h"

constexpr uint32_t kGainUnit = 8192; // Q13 1.0
constexpr uint32_t kGainHalfPlane = 4904;
constexpr uint32_t kGainMaxFineFrames = 30;
constexpr uint32_t kGainMaxFramenum = 400;

// Process-wide gain state; lives in the process only (never saved with the calibration data).
struct GainState {
    uint32_t baseMean;
    uint32_t level;     // target flat level of the touch signal
    uint32_t tolerance; // accepted distance from the level
    uint32_t minFrames; // folded frames before kr is trusted
    uint32_t initFlag;  // 0 until the first reset; counts resets of P16
    uint32_t frameCounter;
    uint32_t stillCounter;
    uint16_t E[kAlgMaxPixels];  // copy of the base frame for the current frame
    uint16_t H[kGainHalfPlane]; // half-resolution subsample of the last accepted touch signal
    uint16_t P16[kAlgMaxPixels];
    uint16_t P8[kAlgMaxPixels];
    uint16_t P48[kAlgMaxPixels];
};

// The process's gain state, and its value before any frame (level 2000, tolerance 1600,
// 30 frames, everything else 0).
GainState* preprocess_gain_state();
void preprocess_gain_state_clear();

// Per-call gain planes: the effective gains Q and Q2 (geometry pixels entries).
struct GainPlanes {
    uint16_t* Q;
    uint16_t* Q2;
};

// 1 when F became the base frame b, 0 when it was refused (b unchanged).
uint32_t preprocess_calibrate_base(const uint16_t* frame, CalibParam* calib, uint32_t isFloating,
                                   uint32_t pixelCancel, uint32_t* baseMean, uint32_t rows, uint32_t cols,
                                   uint32_t type);

// Writes the normalised plane of calib and, when X is given, X (both geometry pixels entries);
// ALG_E_NO_MEMORY (nothing written) when a work plane cannot be had, else 1.
uint32_t preprocess_compute_gain(const uint16_t* frame, CalibParam* calib, uint32_t baseMean, GainState* gain,
                                 uint16_t* X, const SensorGeometry* geometry, const TouchMaskRecord* touch);

// The operations behind preprocess_compute_gain.
void preprocess_reset_gain_state(GainState* gain, CalibParam* calib, uint32_t isCoating, uint32_t pixels);
// D (in/out: the frame on entry, the touch signal on return); Q and Q2 receive the effective gains.
void preprocess_update_gain_planes(uint16_t* D, CalibParam* calib, GainState* gain, const GainPlanes* planes,
                                   const SensorGeometry* geometry);
bool preprocess_full_cover_test(const uint16_t* D, const SensorGeometry* geometry);
void preprocess_median3x3(const uint16_t* src, uint16_t* dst, uint32_t rows, uint32_t cols);
void preprocess_fix_gain_outliers(const uint16_t* D, uint16_t* Q, const SensorGeometry* geometry);
// True when the frame is accepted for folding.
bool preprocess_still_frame_test(const uint16_t* D, GainState* gain, const SensorGeometry* geometry);
// Folds D / Q into plane A (with P16 when given) and advances *counter; W (pixels u32, may be
// null) receives the touch signal scaled to the level.
void preprocess_fold_fine_gain(const uint16_t* D, const uint16_t* Q, uint32_t* counter, const uint16_t* P16,
                               uint16_t* A, uint32_t* W, const GainState* gain,
                               const SensorGeometry* geometry);
void preprocess_update_kr(CalibParam* calib, const uint32_t* W, GainState* gain,
                          const SensorGeometry* geometry);
