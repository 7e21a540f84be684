// The per-unit match record of the matchers: what the comparison of one probe with one stored
// unit found (pair counts, overlap scores, geometry flags, the transform, taken keypoints and
// the re-check counts). Zeroed before each unit is tried.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/keypoint_match.h"
#include "algorithm/preprocess/affine_q8.h"

struct UnitMatch {
    int32_t pairs;
    int32_t bestPairs;
    int32_t refinedPairs;
    int32_t extraPairs;
    int32_t overlapScore; // 128 = undecided
    int32_t agreement;    // 1/256
    int32_t thirdAgreement;
    int32_t thirdZeroRatio;
    int32_t thirdOneRatio;
    int32_t overlapArea; // types 9 and 10: difference count x 65536 + overlap share
    int32_t refoundPercent;
    int32_t matchedPercent;
    uint32_t scaleFlag;
    uint32_t skewFlag;
    uint32_t strongSkewFlag;
    AffineQ8 transform; // probe to stored unit
    uint8_t taken[kKeypointMapSide];
    RecheckCounts recheck;
    int32_t unitDefectLevel;
    int32_t probeDefectLevel;
    int32_t closenessLevel;
    int32_t probeQuality;
    int32_t unitQuality;
    int32_t probeCoverage;
    int32_t unitCoverage;
    int32_t keypointFreeScore;
    int32_t keypointFreeAgreement;
};
static_assert(offsetof(UnitMatch, overlapScore) == 16 && offsetof(UnitMatch, strongSkewFlag) == 56);
static_assert(offsetof(UnitMatch, transform) == 60 && offsetof(UnitMatch, taken) == 84);
static_assert(offsetof(UnitMatch, recheck) == 264 && offsetof(UnitMatch, unitDefectLevel) == 288);
static_assert(offsetof(UnitMatch, keypointFreeAgreement) == 320 && sizeof(UnitMatch) == 324);
