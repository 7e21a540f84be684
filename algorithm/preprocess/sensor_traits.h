// What the algorithm library knows of each sensor type: one constant record per type, for the
// preprocessing (the type of the SensorConfig word, bits 3-8) and for extraction and matching
// (the type a template carries). Code asks SensorTraitsOf(type) instead of comparing types.
#pragma once

#include <array>
#include <cstdint>

// Keypoint limits, unit capacity and extraction flags of a template.
struct TemplateTypeLimits {
    uint32_t enrolLimit;
    uint32_t identifyLimit;
    uint32_t capacity;
    uint32_t halfResolution;
    uint32_t smoothing;
};

// Units of a template made for a sensor of `from` columns have `to` columns (0, 0: as the sensor).
struct UnitColumns {
    uint32_t from;
    uint32_t to;
};

// Score and count offsets of the security levels 1 and 2.
struct SecurityStep {
    int32_t scoreOffset;
    int32_t countOffset;
};

// A placement is near at closeness level n when it turns by less than degreesPerLevel x n and
// keeps more than 100 - (lossPerLevel x n + lossBase) percent of the probe inside the frame.
struct NearPlacement {
    int32_t lossPerLevel;
    int32_t degreesPerLevel;
    int32_t lossBase;
};

// Limits of the count-table rule of rule set B.
struct SetBCountLimits {
    int32_t lowCount;     // counts up to this pass by the table alone
    int32_t scoreCap;     // cap of the relaxed score limit
    int32_t agreementCap; // cap of the relaxed agreement limit
    int32_t highCount;    // counts above this reset the counter
};

// Limit of the difference from the reference frame, and how much lower it is while enrolling
// on a young calibration.
struct ReferenceDiff {
    uint32_t limit;
    uint32_t enrolRelief;
};

struct BandingRange {
    int32_t low;
    int32_t high;
};

struct ByCoating {
    int32_t uncoated;
    int32_t coated;
};

struct Share {
    int32_t num;
    int32_t den;
};

constexpr int32_t kScoreTableColumns = 16; // column c holds the limit of a count of c + 5

// Score tables of rule set B: rows 0-3 the single-unit limits, rows 4 and 5 the count rule's.
inline constexpr int32_t kSetBScoreRowsType9[6][kScoreTableColumns] = {
    {229, 227, 227, 225, 225, 220, 219, 216, 210, 207, 207, 207, 207, 207, 207, 207},
    {227, 224, 218, 218, 214, 203, 203, 194, 193, 193, 193, 193, 193, 193, 193, 193},
    {227, 225, 224, 218, 216, 216, 219, 216, 208, 207, 207, 207, 207, 207, 207, 207},
    {224, 224, 218, 211, 209, 203, 203, 194, 194, 193, 190, 190, 190, 190, 190, 190},
    {235, 233, 233, 232, 232, 228, 226, 225, 224, 216, 216, 216, 216, 216, 216, 216},
    {233, 230, 224, 224, 220, 217, 215, 214, 210, 210, 210, 210, 210, 210, 210, 210},
};
inline constexpr int32_t kSetBScoreRowsType10[6][kScoreTableColumns] = {
    {231, 231, 231, 231, 231, 230, 229, 227, 224, 222, 219, 222, 209, 209, 209, 209},
    {231, 229, 228, 228, 223, 221, 220, 215, 208, 205, 203, 203, 195, 195, 195, 195},
    {229, 227, 226, 220, 218, 218, 218, 218, 210, 209, 209, 209, 209, 209, 209, 209},
    {231, 229, 228, 228, 223, 221, 220, 214, 208, 205, 203, 203, 192, 192, 192, 192},
    {237, 235, 235, 233, 233, 229, 229, 229, 223, 222, 220, 220, 220, 220, 220, 220},
    {235, 232, 228, 228, 226, 222, 222, 220, 218, 214, 214, 214, 214, 214, 214, 214},
};

// The record of one sensor type; the defaults are those of a type the library has no row for.
struct SensorTraits {
    // Templates and rule sets.
    bool storedAsType0 = false;   // a template made for the type records type 0
    bool rulesSetA = false;       // extracted and matched by rule set A
    bool rulesSetB = false;       // by rule set B (its own matcher and study, no third image)
    bool extractsFeatures = true; // false: no feature unit is made for the type
    bool limitsOnRead = false;    // the packed reader applies `limits`; others keep the stored ones
    TemplateTypeLimits limits = {160, 160, 50, 0, 0};
    UnitColumns unitCols = {0, 0};

    // Feature extraction.
    bool fitsImageWidth = false;               // the image is cut or padded to a multiple of 8 columns
    int32_t keypointCandidates = 300;          // candidates the detector keeps per pass
    bool secondDetectionPass = false;          // few candidates: the detector tries a second kernel pass
    int32_t descriptorScale = 0;               // 0: that of the default parameters
    int32_t keypointFloorByCoverage = 0;       // the keypoint limit above this follows coverage; 0: none
    bool dropsOffMaskKeypoints = false;        // keypoints off the foreground are dropped
    bool capsDefectLevelOnLowCoverage = false; // coverage below 65 caps the defect level at 1
    int32_t overlapWarpBorder = 0;             // border of the overlap warp while enrolling
    bool wholeFrameCoverage = false;           // the quality query starts from the whole frame as covered

    // Recognition.
    SecurityStep securityLevels[2] = {{0, 3}, {2, 4}};
    int32_t secondaryPairLimit = -1;   // rule set B: index limit of the secondary pair list
    int32_t guidedRatioDen = 38;       // ratio denominator of the guided search of rule set A
    bool alternateAcceptRules = false; // the type flag of the match parameters
    NearPlacement nearPlacement = {4, 3, 5};
    int32_t consistencyPairLimit = 16;         // best pairs above which the consistency checks stop
    bool vetoesDefectiveNearPlacement = false; // defects in both units veto a near placement
    bool lenientDefectAgreement = false;       // the weaker agreement test for defective units
    bool primaryRulePenalties = false;         // few-pair, skewed or small matches lose agreement
    bool strictFewPairStrongRule = false;      // few best pairs need higher scores to be strong
    bool rejectsWeakAccepts = false;           // weak accepts with moderate scores are rejected
    bool weakensClosestLowScores = false;      // the closest placements with low scores are weak
    bool rejectsDefectiveProbes = false;       // defective probes with low scores are rejected
    const int32_t (*setBScoreRows)[kScoreTableColumns] = nullptr;
    SetBCountLimits setBCount = {20, 256, 256, 20};

    // Preprocessing.
    bool coatedWhenFloating = false; // the floating bit alone makes the quality measure coated
    int32_t qualityBias = 0;         // added to the measured quality
    uint32_t frameDiffBorder = 0;    // pixels left out at each edge of the frame difference
    ReferenceDiff referenceDiff = {70, 15};
    bool repairsCentrePixel = false; // the centre pixel is repaired instead of the edges
    BandingRange bandingRange = {2000, 4000};
    bool checksReference = true;                // the frame is checked against the reference frame
    bool bandsAlongRows = false;                // banding and mean removal run along rows
    ByCoating touchThreshold = {50, 50};        // least touch-mask threshold
    ByCoating livenessBaseThreshold = {50, 50}; // least threshold of the liveness pixels
    // Share of the mean difference that both thresholds take on an uncoated sensor (coated: 1/5).
    Share uncoatedThresholdShare = {1, 5};
    bool enclosureDeadPixelTest = false; // dead pixels by the signed response and enclosure test
    uint32_t deadPixelMargin = 1;
    bool rejectsNoisyBaseRows = false; // a base frame with noisy rows is not taken
    int32_t defectMargin = 6;
    int32_t defectContrastLimit = 50;
    bool defectStrictByVariances = true; // the variance pair alone can make defect detection strict
    bool defectDropsContrastVariance = false;
    bool defectClearsOnlyBimodal = false; // a broad contrast clears the bimodal flag alone
    int32_t livenessSplitThreshold = 0;   // liveness pixels split at this base difference; 0: no split
    int32_t livenessModel1Slot = -1;      // slot of the type's first liveness model, -1 none
    bool livenessModel2 = false;          // the second liveness model (with filter codes)

    constexpr bool matchable() const { return rulesSetA || rulesSetB; }
    constexpr bool hasLivenessModel() const { return livenessModel1Slot >= 0 || livenessModel2; }
};

namespace sensor_traits {

constexpr uint32_t kTypes = 64;

constexpr std::array<SensorTraits, kTypes> makeTable()
{
    std::array<SensorTraits, kTypes> t{};
    t[0] = {.rulesSetA = true,
            .limitsOnRead = true,
            .limits = {150, 150, 40, 1, 1},
            .unitCols = {108, 104},
            .fitsImageWidth = true,
            .dropsOffMaskKeypoints = true,
            .capsDefectLevelOnLowCoverage = true,
            .nearPlacement = {4, 3, 10},
            .consistencyPairLimit = 18,
            .vetoesDefectiveNearPlacement = true,
            .rejectsWeakAccepts = true,
            .weakensClosestLowScores = true,
            .qualityBias = -1,
            .frameDiffBorder = 8,
            .referenceDiff = {50, 15},
            .bandsAlongRows = true,
            .livenessModel1Slot = 0};
    t[1] = {.extractsFeatures = false,
            .limitsOnRead = true,
            .overlapWarpBorder = 4,
            .wholeFrameCoverage = true,
            .frameDiffBorder = 4,
            .deadPixelMargin = 2,
            .livenessSplitThreshold = 4150};
    t[2] = {.rulesSetA = true,
            .limitsOnRead = true,
            .limits = {150, 150, 30, 1, 1},
            .keypointCandidates = 450,
            .consistencyPairLimit = 18,
            .lenientDefectAgreement = true,
            .qualityBias = -1,
            .referenceDiff = {50, 15},
            .bandsAlongRows = true,
            .livenessModel1Slot = 1};
    t[3] = {.rulesSetA = true,
            .limitsOnRead = true,
            .limits = {150, 150, 15, 1, 1},
            .keypointCandidates = 600,
            .bandsAlongRows = true};
    t[4] = {.extractsFeatures = false,
            .limitsOnRead = true,
            .limits = {150, 150, 40, 0, 0},
            .overlapWarpBorder = 4,
            .deadPixelMargin = 2,
            .livenessSplitThreshold = 3800};
    t[5] = {.extractsFeatures = false,
            .limitsOnRead = true,
            .overlapWarpBorder = 4,
            .deadPixelMargin = 2,
            .livenessSplitThreshold = 4150,
            .livenessModel1Slot = 2};
    t[6] = {.rulesSetA = true,
            .limitsOnRead = true,
            .limits = {150, 150, 40, 1, 1},
            .secondDetectionPass = true,
            .dropsOffMaskKeypoints = true,
            .alternateAcceptRules = true,
            .qualityBias = 2,
            .referenceDiff = {56, 10},
            .bandingRange = {3100, 6200}};
    t[7] = {.rulesSetA = true,
            .limitsOnRead = true,
            .limits = {150, 150, 40, 1, 1},
            .secondDetectionPass = true,
            .descriptorScale = 98862,
            .keypointFloorByCoverage = 120,
            .dropsOffMaskKeypoints = true,
            .alternateAcceptRules = true,
            .primaryRulePenalties = true,
            .qualityBias = -2,
            .frameDiffBorder = 4,
            .referenceDiff = {56, 10},
            .bandingRange = {3100, 6200}};
    t[8] = {.extractsFeatures = false,
            .limitsOnRead = true,
            .overlapWarpBorder = 4,
            .wholeFrameCoverage = true,
            .qualityBias = 3,
            .frameDiffBorder = 4,
            .deadPixelMargin = 2,
            .livenessSplitThreshold = 4150};
    t[9] = {.rulesSetB = true,
            .limitsOnRead = true,
            .limits = {150, 150, 45, 0, 1},
            .secondaryPairLimit = 120,
            .setBScoreRows = kSetBScoreRowsType9,
            .setBCount = {12, 235, 232, 13},
            .qualityBias = -1,
            .referenceDiff = {56, 10},
            .bandingRange = {3100, 6200},
            .touchThreshold = {120, 120}};
    t[10] = {.rulesSetB = true,
             .limitsOnRead = true,
             .limits = {120, 120, 50, 0, 1},
             .capsDefectLevelOnLowCoverage = true,
             .securityLevels = {{2, 2}, {4, 3}},
             .secondaryPairLimit = 100,
             .nearPlacement = {5, 5, 10},
             .setBScoreRows = kSetBScoreRowsType10,
             .setBCount = {13, 238, 235, 16},
             .qualityBias = -1,
             .referenceDiff = {56, 10},
             .bandingRange = {3100, 6200},
             .touchThreshold = {120, 120},
             .defectMargin = 8,
             .defectClearsOnlyBimodal = true};
    t[20] = {.storedAsType0 = true,
             .limits = {150, 150, 40, 1, 1},
             .unitCols = {108, 104},
             .consistencyPairLimit = 18,
             .frameDiffBorder = 8,
             .checksReference = false,
             .bandsAlongRows = true,
             .defectMargin = 10,
             .defectContrastLimit = 30,
             .defectStrictByVariances = false,
             .defectDropsContrastVariance = true};
    t[62] = {.rulesSetA = true,
             .limitsOnRead = true,
             .limits = {150, 150, 40, 1, 1},
             .dropsOffMaskKeypoints = true,
             .nearPlacement = {3, 2, 5},
             .consistencyPairLimit = 18,
             .rejectsDefectiveProbes = true,
             .referenceDiff = {50, 15},
             .repairsCentrePixel = true,
             .bandingRange = {1600, 3200},
             .touchThreshold = {700, 300},
             .livenessBaseThreshold = {700, 300},
             .uncoatedThresholdShare = {23, 50},
             .enclosureDeadPixelTest = true,
             .rejectsNoisyBaseRows = true};
    t[63] = {.rulesSetA = true,
             .limitsOnRead = true,
             .limits = {140, 140, 50, 1, 1},
             .unitCols = {118, 120},
             .fitsImageWidth = true,
             .guidedRatioDen = 32,
             .alternateAcceptRules = true,
             .strictFewPairStrongRule = true,
             .coatedWhenFloating = true,
             .qualityBias = -8,
             .repairsCentrePixel = true,
             .touchThreshold = {700, 300},
             .livenessBaseThreshold = {700, 300},
             .uncoatedThresholdShare = {23, 50},
             .enclosureDeadPixelTest = true,
             .rejectsNoisyBaseRows = true,
             .livenessModel2 = true};
    return t;
}

inline constexpr std::array<SensorTraits, kTypes> kTable = makeTable();
inline constexpr SensorTraits kOther{};

} // namespace sensor_traits

constexpr const SensorTraits& SensorTraitsOf(uint32_t sensorType)
{
    return sensorType < sensor_traits::kTypes ? sensor_traits::kTable[sensorType] : sensor_traits::kOther;
}
