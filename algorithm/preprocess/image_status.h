// The image-status marker carried in the least significant bits of an 8-bit image, and the
// reference check that compares a frame's rendering with a second rendering of it.
#pragma once

#include <cstdint>

#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/preprocess_planes.h"
#include "algorithm/preprocess/preprocess_state.h"

// Status codes this library writes.
constexpr uint32_t kImageStatusWeakContrast = 1;
constexpr uint32_t kImageStatusDiffersWide = 2; // differs, affected area above 40 %
constexpr uint32_t kImageStatusDiffers = 4;

// Rendering axis of the mean removals.
constexpr uint32_t kAxisRows = 0;
constexpr uint32_t kAxisCols = 1;

// Writes the marker into row 0 (image rows x cols bytes, cols >= 9); with embed, the mask
// (rows x cols bytes) goes into the LSBs of rows 1 on. Status 0 writes nothing.
void preprocess_write_status_marker(uint8_t* image, const uint8_t* mask, uint32_t rows, uint32_t cols,
                                    uint32_t status, uint32_t embed);

// 0 or kPplibWarning; *status receives 0, 2 or 4. enrolFlag may be null (not enrolment).
uint32_t preprocess_check_reference(const uint32_t* enrolFlag, const SensorGeometry* geometry,
                                    const uint16_t* X, CalibParam* calib, uint32_t axis,
                                    const TouchMaskRecord* touch, const uint8_t* foreground, AlgImage* output,
                                    GainState* gain, const uint16_t* frame, uint32_t baseMean,
                                    uint32_t* status);

// out := inverted 8-bit stretch of each pixel between its envelopes L and U inside the mask
// (255 outside; a flat envelope gives 0); false when out of memory (out unwritten).
bool preprocess_stretch_between(const uint16_t* plane, const uint16_t* U, const uint16_t* L,
                                const uint8_t* mask, uint32_t rows, uint32_t cols, uint8_t* out);
// out := inverted 8-bit stretch of the plane between its 11-pixel running extrema, inside the
// touch mask (255 outside).
void preprocess_contrast_stretch(const uint16_t* plane, const TouchMaskRecord* touch, uint8_t* out,
                                 const SensorGeometry* geometry);
// Mean absolute difference over the mask inside the type's border; 0 when nothing counted.
uint32_t preprocess_frame_difference(const uint8_t* image, const uint8_t* reference, const uint8_t* mask,
                                     const SensorGeometry* geometry);
// Share (percent) of touched area, or of its textureless part when *flag is set (the blank
// mask is then in maskOut, pixels bytes). ALG_E_FAILED for no plane, ALG_E_NO_MEMORY.
uint32_t preprocess_blank_area_test(const uint16_t* X, const TouchMaskRecord* touch, uint32_t detrend,
                                    uint32_t* flag, const SensorGeometry* geometry, uint8_t* maskOut,
                                    uint32_t axis);
// Inverted 8-bit rendering of the plane between its 5 % and 85 % points over the mask.
void preprocess_percentile_stretch(const uint16_t* plane, uint8_t* out, const TouchMaskRecord* touch,
                                   const SensorGeometry* geometry);
// Mean removal along the axis, masked while the touched share is below the given percent.
void preprocess_remove_mean_along(const uint16_t* plane, uint16_t* out, const TouchMaskRecord* touch,
                                  const SensorGeometry* geometry, uint32_t axis, bool masked);
