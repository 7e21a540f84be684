// Feature extraction: one preprocessed 8-bit image into a feature unit (bit images, block map
// and packed mask, keypoints with descriptors, status value, defect image, liveness record).
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_descriptor.h"
#include "algorithm/preprocess/alg_image.h"

// Parameters of an extraction for the template's type and the mode (coverage not yet applied).
void initExtractParams(const FingerTemplate* tpl, int32_t mode, ExtractParams* params);

// 0; ALG_E_UNSUPPORTED for sensor types 1, 4, 5 and 8 and for images that are not 8-bit, hold more
// than 19,600 pixels or are smaller than 8 x 8; ALG_E_NULL for missing arguments; ALG_E_NO_MEMORY
// when a working image cannot be made. defectMask is the caller's DefectMask buffer or null.
uint32_t getFeature(FeatureUnit** unit, const AlgImage* image, uint32_t quality, uint32_t coverage,
                    int32_t mode, const FingerTemplate* tpl, uint32_t reserved1, const uint8_t* defectMask,
                    const LivenessInfo* liveness, uint32_t reserved2);
uint32_t extractFeatureUnit(FeatureUnit** unit, const AlgImage* image, uint32_t quality, uint32_t coverage,
                            int32_t mode, const FingerTemplate* tpl, const uint8_t* defectMask,
                            const LivenessInfo* liveness);

// 1 with *map (rows x cols bytes, caller frees with std::free) when the image carries a marker
// with a map, else 0; *status always set.
int32_t readStatusMarker(const uint8_t* pixels, uint8_t** map, uint32_t rows, uint32_t cols,
                         uint32_t* status);
AlgImage* padWidthTo8(const AlgImage* image, int32_t pad);
void dropOffMaskKeypoints(const AlgImage* foreground, FeatureUnit* unit);
// Windowed counts of the map's 0 bytes; *zeros the total. 0 or ALG_E_NO_MEMORY.
uint32_t markerBoxCounts(const uint8_t* map, uint16_t* out, uint32_t cols, uint32_t rows, int32_t r,
                         uint32_t* zeros);
void dropMarkedKeypoints(KeypointRecord* keypoints, const uint8_t* map, int32_t* count, uint32_t cols,
                         uint32_t rows, int32_t radius);
uint32_t storeDefectImage(const AlgImage* d, AlgImage** slot, uint32_t half);
