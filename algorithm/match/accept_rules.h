// The acceptance rules of the main matcher: integer rules over the measurements of one stored
// unit (its UnitMatch) that accept, strengthen or veto it. Every rule changes only the flags it
// is given.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/match_records.h"
#include "algorithm/match/overlap_score.h"
#include "algorithm/match/unit_match.h"
#include "algorithm/preprocess/affine_q8.h"

constexpr int32_t kRuleNever = 0x0FFFFFFF;

// Fraction of the probe's own rectangle that t keeps inside it, in percent, above the allowed
// loss of the level (capped at 3), with a rotation inside the level's angle limit.
bool isNearPlacement(const AffineQ8* t, const FeatureUnit* probe, int32_t level, uint32_t sensorType);
// 1 to skip the unit; sets the closeness level and the keypoint-free score and agreement.
int32_t consistencyVeto(UnitMatch* u, const MatchParams* m, const FeatureUnit* stored,
                        const FeatureUnit* probe, const AffineQ8* t, const ScoringParams* params,
                        int32_t pairCount, const KeypointPair* pairs);
void primaryAcceptRule(const UnitMatch* u, const MatchParams* m, int32_t areaFlag, int32_t* strong,
                       int32_t* accept, int32_t* marginal);
void countScoreRule(const UnitMatch* u, const MatchParams* m, int32_t* strong, int32_t* pass);
void overlapVetoRules(const UnitMatch* u, const MatchParams* m, int32_t* strong);
void finalVetoRules(const UnitMatch* u, const MatchParams* m, int32_t* strong, int32_t* accept);
void decisionPipeline(const UnitMatch* u, const MatchParams* m, int32_t* strong, int32_t* accept);
void qualityVetoRules(const UnitMatch* u, const MatchParams* m, uint32_t probeDefectFlag, int32_t* strong,
                      int32_t* accept);
int32_t defectImageRule(const UnitMatch* u, const DefectImageStats* k);
// 0, or the percent score of a unit that passes one of the second-chance rules.
int32_t secondChanceScore(const UnitMatch* u, const MatchParams* m);
