// Per-frame diagnostics and the liveness (fake-finger) classifier: texture and contrast scores
// of the normalised plane, local-binary-pattern co-occurrence histograms (and, for one sensor
// type, a filter-bank code histogram) scored by linear models read from a model file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/preprocess_state.h"

// The caller's 28-byte diagnostics record of one frame.
struct LivenessInfo {
    uint32_t deviationScore; // 3 x mean absolute deviation of the box-detrended plane from 8192
    uint32_t windowScore;    // median of the windowed maxima of the normalised plane
    uint32_t unused;         // not written by the library
    uint32_t percentScore;   // 0-100
    uint32_t modeWord;       // 1 = detrended rendering
    uint32_t enable;         // the caller's liveness switch; 0 leaves the record untouched
    int32_t decision;        // see kLiveness*
};
static_assert(sizeof(LivenessInfo) == 28);
static_assert(offsetof(LivenessInfo, deviationScore) == 0 && offsetof(LivenessInfo, windowScore) == 4);
static_assert(offsetof(LivenessInfo, unused) == 8 && offsetof(LivenessInfo, percentScore) == 12);
static_assert(offsetof(LivenessInfo, modeWord) == 16 && offsetof(LivenessInfo, enable) == 20);
static_assert(offsetof(LivenessInfo, decision) == 24);

// Classifier decisions.
constexpr int32_t kLivenessLive = 1;
constexpr int32_t kLivenessFake = 0;
constexpr int32_t kLivenessNoModel = -1; // the sensor type has no model
// The decision depends on weights that no model file supplied (DIRO_LIVENESS_MODEL unset, or
// the file refused, or without the tables of this type).
constexpr int32_t kLivenessNotAssessed = -2;

// Histogram sizes and the model tables.
constexpr uint32_t kLbpBins = 3072;
constexpr uint32_t kFilterCodeBins = 4096;
constexpr uint32_t kLivenessBands = 4;
constexpr uint32_t kLivenessFilters = 12;
constexpr uint32_t kLivenessFilterTaps = 121; // 11 x 11
constexpr uint32_t kLivenessFilterCoeffs = kLivenessFilters * kLivenessFilterTaps;

// The model file (all values little-endian):
//   0   4  magic "LVMD"
//   4   4  format version, 1
//   8   4  section count S
//   12  ..  S sections: u32 id, u32 value count, that many i32 values
//   end 4  standard CRC-32 of every byte before it
// Section ids: 0x100 + type (types 0, 2, 5): the model-1 table (3,072 weights); 0x200 + band
// (0-3): the model-2 table of the pattern histogram (3,072); 0x300 + band: the model-2 table of
// the filter-code histogram (4,096); 0x400: the filter bank (1,452 coefficients, filter j's
// coefficient for (dy, dx) at j x 121 + (dy + 5) x 11 + (dx + 5)). A section may be absent; an
// unknown id, a repeated id, a wrong count or a bad CRC refuses the whole file.
constexpr char kLivenessModelEnv[] = "DIRO_LIVENESS_MODEL";
constexpr uint32_t kLivenessModelVersion = 1;
constexpr uint32_t kLivenessSectionModel1 = 0x100;
constexpr uint32_t kLivenessSectionModel2Lbp = 0x200;
constexpr uint32_t kLivenessSectionModel2Code = 0x300;
constexpr uint32_t kLivenessSectionFilters = 0x400;

// The tables, as far as the model file supplied them (null where it did not).
struct LivenessModel {
    const int32_t* model1[3]; // types 0, 2, 5
    const int32_t* model2Lbp[kLivenessBands];
    const int32_t* model2Code[kLivenessBands];
    const int32_t* filters;
};

// Reads the model file named by DIRO_LIVENESS_MODEL on first use; the empty model when the
// variable is unset or the file is refused.
const LivenessModel* preprocess_liveness_model();
// Forgets the loaded model so that the next use reads the variable and the file again; 0 when
// the file now loads (or none is named), else ALG_E_FAILED.
uint32_t preprocess_liveness_model_reload();

// Fills the record when it exists and its enable word is not 0.
void preprocess_diagnostics(const CalibParam* calib, const uint16_t* frame, uint32_t sensorConfig,
                            const uint8_t* foreground, uint32_t modeWord, LivenessInfo* info);
// kLivenessLive, kLivenessFake, kLivenessNoModel or kLivenessNotAssessed.
int32_t preprocess_classifier_score(const uint16_t* frame, const CalibParam* calib, uint32_t sensorConfig);

// The building blocks (planes of rows x cols).
void preprocess_spread_mask(const uint8_t* foreground, uint8_t* out, uint32_t rows, uint32_t cols);
uint32_t preprocess_window_score(const uint8_t* K, const uint16_t* N, uint32_t rows, uint32_t cols);
uint32_t preprocess_box_detrend_deviation(const uint8_t* K, const uint16_t* N, uint32_t rows, uint32_t cols);
uint32_t preprocess_percent_score(const uint16_t* N, const uint8_t* K, uint32_t rows, uint32_t cols);
uint32_t preprocess_liveness_threshold(const uint16_t* R, const uint16_t* B, uint32_t rows, uint32_t cols,
                                       uint32_t isFloating, uint32_t isCoating, uint32_t type);
void preprocess_lbp_histogram(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols, uint32_t q,
                              uint32_t d, uint32_t* bins);
void preprocess_lbp_histograms(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols,
                               uint32_t* bins);
// Whether preprocess_lbp_histograms would count anything at all.
bool preprocess_lbp_any(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols);
uint32_t preprocess_local_range(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols);
// false (histogram untouched) when no filter bank is at hand and some pixel needs it.
bool preprocess_filter_code_histogram(const uint16_t* P, const uint8_t* L, uint32_t rows, uint32_t cols,
                                      const int32_t* filters, uint32_t* bins);
// Model scores; a table may be null, which leaves the decision not assessed unless it does not
// depend on the weights (an empty histogram scores 0 whatever they are).
int32_t preprocess_liveness_model1(const uint32_t* H3, const int32_t* weights);
int32_t preprocess_liveness_model2(const uint32_t* H3, const uint32_t* H4, bool haveH4, uint32_t range,
                                   const LivenessModel* model);
