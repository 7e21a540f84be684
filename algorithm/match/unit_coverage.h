// Coverage bookkeeping of a template's main group (unique areas and overlap counts from the
// units' packed masks) and the ring of recent probes.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/preprocess/affine_q8.h"
#include "algorithm/preprocess/alg_image.h"

constexpr uint32_t kMaskBitsFloor = 20;

// Set bits of the packed mask's pixel bytes, 0 when fewer than 20.
uint32_t countMaskBits(const AlgImage* packed);
// Mask pixels of unit N (T maps N to the main unit) that no other member but slot k covers.
uint32_t newAreaOfUnit(const FingerTemplate* tpl, const FeatureUnit* N, const AffineQ8* T, int32_t k);
void stitchUnits(FingerTemplate* tpl);
// 0, or ALG_E_NULL; sensor types 9 and 10 are left untouched.
uint32_t updateStitching(FingerTemplate* tpl);
// Stores the probe in the ring unless it adds nothing over the newest entry: 1 stored, 0 not.
int32_t cacheRecentProbe(const FeatureUnit* probe, FingerTemplate* tpl, FeatureUnit** ring, int32_t* ages,
                         int32_t n);
