// Records of the preprocessing library that feature extraction carries through. The
// preprocessing library will own these declarations; until it declares them, they live here.
#pragma once

#include <cstddef>
#include <cstdint>

// Diagnostics of one frame, filled by the preprocessing and stored with every feature unit.
struct LivenessInfo {
    uint32_t deviationScore; // 3 x mean absolute deviation of the detrended plane from 8192
    uint32_t windowScore;    // median of the windowed maxima of the normalised plane
    uint32_t unused;         // not written by the library
    uint32_t percentScore;   // 0-100
    uint32_t modeWord;       // 1 = detrended rendering
    uint32_t enable;         // the caller's liveness switch; 0 leaves the record untouched
    int32_t decision;        // 1 or 0; -1 when the sensor type has no model
};
static_assert(sizeof(LivenessInfo) == 28);
static_assert(offsetof(LivenessInfo, windowScore) == 4 && offsetof(LivenessInfo, percentScore) == 12);
static_assert(offsetof(LivenessInfo, enable) == 20 && offsetof(LivenessInfo, decision) == 24);
