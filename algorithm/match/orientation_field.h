// The local ridge-orientation field, smoothing along it, the percentile threshold inside the
// foreground, the 1-bit unit images and the 4 x 4 block map of a feature unit.
#pragma once

#include <cstdint>

#include "algorithm/preprocess/alg_image.h"

struct FeatureUnit;

// 12 directions of 15 degrees, 7 (dx, dy) taps each.
struct SmoothTap {
    int8_t dx, dy;
};
extern const SmoothTap kSmoothLineTable[12][7];

// Table row used for an orientation byte.
uint32_t smoothLineRow(uint8_t orientation);

// Orientation in degrees 0..179 (0 horizontal, 90 vertical) for every pixel.
void computeOrientationField(const uint8_t* pixels, uint8_t* out, uint32_t cols, uint32_t rows, int32_t r);
void orientedSmooth(const uint8_t* field, const uint8_t* src, uint8_t* dst, uint32_t cols, uint32_t rows);
// New 8-bit image smoothed along its own orientation field (window half-size 6).
AlgImage* smoothAlongOrientation(const AlgImage* image);
// Grey level 0..256 near the 80th (or, low, 20th) percentile inside the mask.
int32_t maskedPercentileThreshold(const AlgImage* image, const AlgImage* mask, int32_t low);
// Fill the unit's image slots 1-4 (set A) or 1, 2 and 4 (set B); 0 or ALG_E_NO_MEMORY.
uint32_t binarizeToBits(uint32_t half, const AlgImage* blurred, const AlgImage* smoothed,
                        const AlgImage* foreground, FeatureUnit* unit);
uint32_t binarizeToBitsSetB(uint32_t half, const AlgImage* blurred, const AlgImage* smoothed,
                            const AlgImage* foreground, FeatureUnit* unit);
void buildBlockMap(const AlgImage* foreground, uint8_t* map);
void packBlockFlags(const uint8_t* flags, uint8_t* map, uint32_t count);
