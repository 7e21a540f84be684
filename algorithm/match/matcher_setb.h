// The matcher of sensor types 9 and 10: stored units tried in the template's order, each scored
// unit condensed into a candidate summary and decided by the per-type score tables, weak
// acceptances confirmed through the main group, and the recent probes as a last chance.
#pragma once

#include <cstdint>

#include "algorithm/match/accept_rules_setb.h"
#include "algorithm/match/finger_template.h"
#include "algorithm/match/match_records.h"

// Score codes of matchTemplateSetB: positive codes are matches.
enum SetBScore : int32_t {
    kSetBStrong = 111,
    kSetBConfirmed = 104,
    kSetBAccepted = 101,
    kSetBRescued = 501,
    kSetBCrossCheckFailed = -104,
    kSetBLowCoverage = -101,
    kSetBLowQuality = -102,
    kSetBNoMatch = -100,
};

// Per-slot state of one call.
enum SetBSlotState : uint8_t { kSlotUntried = 0, kSlotTried = 1, kSlotAccepted = 2 };

// 0, or ALG_E_NO_KEYPOINTS for a probe without keypoints (ALG_E_NULL for missing arguments,
// ALG_E_UNSUPPORTED for a template of another type). Entry k of the detail belongs to slot k:
// the extra-pair count and transform of an accepted unit, -2 for every other unit. The note is
// not used.
uint32_t matchTemplateSetB(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl, const MatchParams* params,
                           MatchDetail* detail, MatchNote* note);

// Confirms the accepted units through the other tried units of the main group; summaries and
// states hold one entry a slot.
void crossCheckAcceptedUnits(FingerTemplate* tpl, const MatchDetail* detail,
                             const CandidateSummary* summaries, const uint8_t* states,
                             const int32_t (*rows)[kScoreTableColumns], uint32_t* confirmed);

// Matches the probe against the template's recent probes with the offsets grown by 2: the
// score becomes 501 when one of them accepts it, else 0. Returns 0 (ALG_E_NULL for missing
// arguments).
uint32_t recentProbeRescue(int32_t* score, const FeatureUnit* probe, FingerTemplate* tpl,
                           const MatchParams* params);
