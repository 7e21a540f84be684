// Consensus over proposed keypoint pairs: the pairs that a fitted probe-to-unit transform and
// the common orientation difference support, and the per-unit candidate search of both
// matchers (first estimate, guided second search, band and central refinements).
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/match_records.h"
#include "algorithm/match/overlap_score.h"
#include "algorithm/match/unit_match.h"
#include "algorithm/preprocess/affine_q8.h"

// Slots 0-49 address template units, 50-69 the recent-probe ring.
constexpr int32_t kRingSlotBase = 50;
const FeatureUnit* slotUnit(const FingerTemplate* tpl, int32_t slot);

// Guided-search limits of the two matchers.
CorrespondenceLimits guidedLimitsSetA(uint32_t sensorType);
constexpr CorrespondenceLimits kGuidedLimitsSetB = {30, 61, 40, 38, 0, 16};

// Surviving pair count; survivors (count entries, may be null) receives them in order.
int32_t consensusPairs(const FingerTemplate* tpl, const FeatureUnit* probe, int32_t slot, int32_t count,
                       int32_t minPairs, int32_t minInliers, KeypointPair* list, AffineQ8* t,
                       KeypointPair* survivors);
int32_t consensusPairsB(const FingerTemplate* tpl, const FeatureUnit* probe, int32_t slot, int32_t count,
                        int32_t minPairs, int32_t minInliers, KeypointPair* list, AffineQ8* t,
                        uint8_t* inliers, void* reserved, uint8_t* taken);
// Orientation differences (stored - probe) of the valid pairs; returns how many.
int32_t pairAngleDifferences(const FeatureUnit* stored, const FeatureUnit* probe, const int32_t* storedIdx,
                             const int32_t* probeIdx, int32_t* diffs, int32_t* positions, int32_t count,
                             int32_t halfTurn);
// Drops (indices -1) the pairs whose difference stands apart from the others.
void dropAngleOutliers(int32_t* storedIdx, int32_t* probeIdx, const int32_t* diffs, const int32_t* positions,
                       int32_t count, int32_t halfTurn);
// lists: primary (count pairs) then secondary (count pairs).
int32_t countExtraPairs(const FeatureUnit* stored, const FeatureUnit* probe, int32_t count,
                        const KeypointPair* lists, const AffineQ8* t, uint8_t* inliers);

void searchUnitCandidate(const FingerTemplate* tpl, const FeatureUnit* probe, uint8_t* map1, uint8_t* map2,
                         KeypointPair* survivors, const MatchParams* mp, int32_t slot, AffineQ8* t,
                         const ScoringParams* params, UnitMatch* um);
uint32_t refineUnitCandidate(const FingerTemplate* tpl, const FeatureUnit* probe, uint8_t* map1,
                             uint8_t* map2, const MatchParams* mp, int32_t slot, AffineQ8* t, UnitMatch* um);
void searchUnitCandidateB(const FingerTemplate* tpl, const FeatureUnit* probe, void* reserved,
                          const MatchParams* mp, int32_t slot, AffineQ8* t, UnitMatch* um);
