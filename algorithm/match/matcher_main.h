// The matcher of the main sensor types (0, 2, 3, 6, 7, 62, 63): stored units tried in the
// template's order, a multi-unit coverage test, a second chance and a fallback search, with
// the liveness comparison of the probe against the stored units.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/match_records.h"
#include "algorithm/match/unit_match.h"

struct LivenessStats {
    int32_t pairWord;      // filled by the caller before each test: pairs or re-found percent
    int32_t agreementWord; // and the agreement
    int32_t deviationMean;
    int32_t deviationSpread;
    int32_t windowMean;
    int32_t windowSpread;
    int32_t deviationUnits;
    int32_t windowUnits;
};
static_assert(sizeof(LivenessStats) == 32);

// 0, or ALG_E_NO_KEYPOINTS (score 0) for a probe without keypoints; ALG_E_NULL, ALG_E_NO_MEMORY.
uint32_t matchTemplateSetA(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl, const MatchParams* params,
                           MatchDetail* detail, MatchNote* note);
void multiUnitCoverage(const FingerTemplate* tpl, const FeatureUnit* probe, const UnitMatch* table,
                       int32_t* score, MatchDetail* detail);
// pairLists holds kPairListMax pairs for each of the 50 slots.
uint32_t fallbackRecognition(int32_t* score, const FeatureUnit* probe, const KeypointPair* pairLists,
                             const FingerTemplate* tpl, const MatchParams* params, const uint8_t* kept,
                             MatchNote* note);
void computeLivenessStats(const FingerTemplate* tpl, const FeatureUnit* probe, LivenessStats* stats);
bool isLivenessOutlier(const FingerTemplate* tpl, const FeatureUnit* probe, const LivenessStats* stats);
void reorderUnitsByHits(FingerTemplate* tpl);
