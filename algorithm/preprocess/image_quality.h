// Quality (1..100) and coverage (percent) of 8-bit fingerprint images: the mean orientation
// coherence of 25 x 25 blocks, corrected by a local-binary-pattern texture test, the share of
// saturated area and a per-sensor-type offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"

struct QualityResult {
    uint32_t coverage; // percent, 0..100
    uint32_t quality;  // 1..100
};
static_assert(sizeof(QualityResult) == 8 && offsetof(QualityResult, quality) == 4);

// Parameters of computeQualityEx.
struct QualityParams {
    uint32_t useEnergyCoverage;   // coverage from the gradient-energy map, with its correction
    uint32_t usePatternRule;      // local-binary-pattern correction
    uint32_t markBlocks;          // with usePatternRule: mark the weak blocks in the mask copy
    uint32_t patternPenaltyBelow; // pattern percentage below which quality is reduced
    uint32_t qualityLimit;        // the pattern rule applies only below this quality
    uint32_t patternBonusFrom;    // pattern percentage from which quality is raised
    uint32_t patternBonus;        // amount added
};
static_assert(sizeof(QualityParams) == 28 && offsetof(QualityParams, patternBonus) == 24);

// 0, or ALG_E_UNSUPPORTED (outputs untouched) when the image is not 8-bit.
uint32_t computeQualityCoverage(const AlgImage* image, uint32_t sensorConfig, uint32_t* quality,
                                uint32_t* coverage);
// The same with the image's gradient-energy plane (gradientEnergyPlane) when the caller has it,
// or null.
uint32_t computeQualityCoverageOf(const AlgImage* image, const uint16_t* energy, uint32_t sensorConfig,
                                  uint32_t* quality, uint32_t* coverage);
// Quality 1..100 inside the caller's mask (same size as the image); 0 when the image is not 8-bit.
uint32_t qualityInMask(const AlgImage* image, const AlgImage* mask);
// 0; the outputs may be null. ALG_E_UNSUPPORTED when the image is not 8-bit or the mask is
// smaller than it.
uint32_t computeQualityEx(const AlgImage* image, const AlgImage* mask, const QualityParams* params,
                          uint32_t* quality, uint32_t* coverage);

// Mean block coherence, 0..105 (mode 0 adaptive energy threshold and +5, mode 1 fixed); with
// markBlocks the mask is rewritten to 255 over the blocks at or below the median score.
int32_t blockQuality(const AlgImage* image, AlgImage* mask, uint32_t markBlocks, uint32_t mode);
// Coherence of one window of the gradient planes (cols wide): Q16 score and validity.
void blockCoherence(const int32_t* dx, const int32_t* dy, const int32_t* energy, const uint8_t* mask,
                    uint32_t cols, uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                    uint32_t mode, int32_t* score, int32_t* valid);
// Central differences and their energy where the mask covers the pixel and its eight
// neighbours, 0 elsewhere (each plane rows x cols).
void gradientPlanes(const AlgImage* image, const AlgImage* mask, int32_t* dx, int32_t* dy, int32_t* energy);
// Q16 fraction of pixels below 255; out becomes 0 only deep inside saturated areas, else 255.
uint32_t unsaturatedFraction(const AlgImage* image, AlgImage* out);
// Share (percent) of straight-flank patterns among the uniform patterns inside the mask.
uint32_t edgePatternPercent(const AlgImage* image, const AlgImage* mask, uint32_t* percent);
// Uniform local binary patterns: the count of brighter neighbours (0..8), or 9 where the pattern
// is not uniform or not computed. map holds rows x cols bytes, pre-filled with 9 by the caller.
void uniformPatternMap(const AlgImage* image, const AlgImage* mask, uint8_t* map);
