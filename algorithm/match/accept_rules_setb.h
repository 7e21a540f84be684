// Acceptance of one scored unit by the matcher of sensor types 9 and 10: the candidate summary and
// the two rules that decide with it and the type's score tables (indexed by pair count).
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/preprocess/affine_q8.h"
#include "algorithm/preprocess/sensor_traits.h"

// Words 1-21 of a scored candidate; word k is w[k - 1].
struct CandidateSummary {
    int32_t w[21];
};
static_assert(sizeof(CandidateSummary) == 84);

enum CandidateWord : int32_t {
    kCsPairs = 1,          // pairs less the count offset, at least 5
    kCsExtra = 2,          // extra pairs less the count offset, at least 5
    kCsScore = 3,          // score less the score offset
    kCsScoreExtra = 4,     // score less the non-negative score offset
    kCsAgreement = 5,      // agreement less the score offset
    kCsAgreementExtra = 6, // agreement less the non-negative score offset
    kCsOverlapPixels = 7,
    kCsDifference = 8,
    kCsUnitQuality = 9,
    kCsProbeQuality = 10,
    kCsUnitCoverage = 11,
    kCsProbeQuality2 = 12,
    kCsBestPairs = 13,
    kCsRefound = 14,
    kCsScaleFlag = 15,
    kCsFoldedAngle = 16,
    kCsSkew = 17,
    kCsStrongSkew = 18,
    kCsUnitDefect = 19,
    kCsProbeDefect = 20,
    kCsProbeDefectFlag = 21,
};

inline int32_t& csWord(CandidateSummary& s, int32_t k)
{
    return s.w[k - 1];
}
inline int32_t csWord(const CandidateSummary& s, int32_t k)
{
    return s.w[k - 1];
}

// What a scoring of one unit gives the summary (words 1-8 and 13-18).
struct SummaryScores {
    int32_t pairs;
    int32_t extraPairs;
    int32_t bestPairs;
    int32_t score;
    int32_t agreement;
    int32_t share; // 1/256 of the frame
    int32_t differences;
    int32_t refoundPercent;
    const AffineQ8* transform; // null leaves the geometry words 0
};

// Words 9-12 and 19-21: qualities, coverage and defects of the unit and the probe.
void fillSummaryQuality(CandidateSummary* s, const FeatureUnit* unit, const FeatureUnit* probe);
// Words 1-8 and 13-18 under the offsets; a rescue leaves words 13-18 at 0.
void fillSummaryScores(CandidateSummary* s, const SummaryScores& in, int32_t scoreOffset, int32_t countOffset,
                       uint32_t cols, uint32_t rows, bool rescue);

// The six score-table rows of sensor type 9 or 10; null for other types.
const int32_t (*setBScoreRows(uint32_t sensorType))[kScoreTableColumns];

// Decides acceptance by the count tables; strong when the scan's counter reaches 0. Both
// outputs start at 0. The counter lives as long as the caller's scan of the units.
void countTableRule(uint32_t sensorType, uint32_t extended, const CandidateSummary* s, int32_t* counter,
                    const int32_t (*rows)[kScoreTableColumns], uint32_t* strong, uint32_t* accept);

// Vetoes placements that are too close to the identity or show too many differing pixels;
// a veto clears both strong and accept.
void geometryRuleB(const FeatureUnit* unit, const FeatureUnit* probe, const CandidateSummary* s,
                   const AffineQ8* t, uint32_t* strong, uint32_t* accept);
