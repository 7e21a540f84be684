// Building blocks of the defect detection on coating sensors: robust Otsu thresholds of the local
// extrema planes, the contrast histogram test, the finger-area mask, region growing and the
// labelling of connected components.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/preprocess_planes.h"

// Statistics of one frame's touch, filled by defectStatistics.
struct DefectStats {
    int32_t sensorType;
    int32_t cols;
    int32_t rows;
    int32_t margin;        // pixels left out at every edge
    int32_t contrastLimit; // contrast below which a pixel counts as flat
    int32_t count;         // touched pixels inside the margin
    int32_t meanDiff;
    int32_t meanCrossMin;
    int32_t meanCrossMax;
    int32_t meanContrast;
    int32_t maxThreshold;
    int32_t maxVariance;
    int32_t maxFlag;
    int32_t minThreshold;
    int32_t minVariance;
    int32_t anyFlag;
    int32_t contrastThreshold;
    int32_t contrastVariance;
    int32_t bimodal;
    int32_t previousResult; // the defect ring's result byte before this frame
};
static_assert(sizeof(DefectStats) == 80);
static_assert(offsetof(DefectStats, count) == 20 && offsetof(DefectStats, maxThreshold) == 40);
static_assert(offsetof(DefectStats, anyFlag) == 60 && offsetof(DefectStats, previousResult) == 76);

// Edge margin and contrast limit of a sensor type.
int32_t defectMarginForType(int32_t sensorType);
int32_t defectContrastLimitForType(int32_t sensorType);

// Otsu split of a histogram of n bins (n <= 522); n - 1 means no threshold. *flag is only ever
// set to 1; *variance receives the best between-class variance >> 32.
int32_t otsuThreshold(const int32_t* hist, int32_t n, int32_t total, int32_t* flag, uint32_t* variance,
                      int32_t reject);
// Otsu threshold of the masked plane values inside the border; ALG_E_UNSUPPORTED (with
// *threshold one above the largest value) when the value range is empty.
uint32_t otsuDiffThreshold(const uint16_t* plane, const uint8_t* mask, int32_t rows, int32_t cols,
                           int32_t border, uint32_t* threshold, int32_t* flag, uint32_t* variance,
                           int32_t reject);
// 0, or 1 when no touched pixel lies inside the margin. stats must carry cols, rows, margin and
// contrastLimit; contrast receives cross maximum - cross minimum (at least 0) over the window.
int32_t defectStatistics(DefectStats* stats, const uint16_t* diff, const uint16_t* crossMax,
                         const uint16_t* crossMin, const uint8_t* area, uint16_t* contrast,
                         int32_t sensorType);
void contrastHistogramTest(const uint16_t* contrast, int32_t rows, int32_t cols, int32_t margin,
                           const uint8_t* area, DefectStats* stats, int32_t sensorType);

// The touched area with its holes filled, shrunk by seven cross erosions (every buffer holds the
// touch record's rows x cols bytes).
void fingerAreaMask(uint8_t* out, const TouchMaskRecord* touch, uint8_t* left, uint8_t* right, uint8_t* top,
                    uint8_t* bottom);
void fillMaskHoles(const TouchMaskRecord* touch, uint8_t* left, uint8_t* right, uint8_t* top, uint8_t* bottom,
                   uint8_t* out);
// Per pixel, the 8-bit sums of the source to its left, right, above and below.
void directionalCounts(uint8_t* left, uint8_t* right, uint8_t* top, uint8_t* bottom, const uint8_t* src,
                       int32_t rows, int32_t cols);

// Region growing from the non-zero mask pixels (which become 255) into 4-neighbours with
// D >= threshold (mode 1) or D < threshold (mode 0); pixels within 10 of an edge do not spread.
int32_t growDefectRegion(const int16_t* diff, int16_t threshold, uint8_t* mask, int32_t cols, int32_t rows,
                         int32_t mode);

// Number of 8-connected components of the pixels equal to value.
int32_t countComponents(const uint8_t* mask, int32_t rows, int32_t cols, uint8_t value);

constexpr int32_t kLabelMaxComponents = 71;
constexpr uint32_t kLabelUnvisited = 0xFFFFFFFF;
// Labels the non-zero pixels' components (at most 71); background pixels get 0, pixels after the
// 71st component stay unvisited. -1 for a null pointer or a connectivity other than 4 or 8.
int32_t preprocess_label_components(const uint8_t* mask, int32_t rows, int32_t cols, uint32_t* labels,
                                    int32_t connectivity);
