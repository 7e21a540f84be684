// The template study: after an identification matched a template, the template learns from the
// probe (appends it while there is room, replaces a unit that adds little once full, re-anchors
// the units the recognition placed) and keeps unused probes in its ring of recent probes.
#pragma once

#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/match_records.h"

// Kinds of update a study made.
constexpr uint32_t kStudyNothing = 0;
constexpr uint32_t kStudyAppended = 1;
constexpr uint32_t kStudyReplacedOutside = 2;
constexpr uint32_t kStudyReplacedByOverlap = 3;
constexpr uint32_t kStudyReplacedByArea = 4;
constexpr uint32_t kStudyFromRing = 5;

struct StudyResult {
    uint32_t nUpdate;
    int32_t nReplaceIdx; // slot written, -1 when none
};
static_assert(sizeof(StudyResult) == 8);

// Mode 0 -> {0, 0}; mode 2 -> {1, 0}; any other -> {1, 1}: may study, may replace.
void decodeStudyMode(uint8_t mode, uint32_t* flag1, uint32_t* flag2);
// 0; the study reports no errors (a step that finds nothing leaves the template as it is).
uint32_t templateStudyCore(FingerTemplate* tpl, FeatureUnit* probe, const MatchDetail* detail,
                           StudyResult* result, uint8_t mode);
// Sensor types other than 9 and 10: slot written or -1; *kind gets the kind of update.
int32_t studyUnit(FingerTemplate* tpl, const FeatureUnit* probe, const MatchDetail* detail, uint32_t* kind,
                  uint32_t replaceAllowed);
// Re-studies the ring probes that match the unit written at r0 (and the units they in turn
// write); *flag := 5 when one was studied. 0, or the error of initMatchParams.
uint32_t restudyRecentProbes(FingerTemplate* tpl, int32_t r0, uint32_t securityWord, uint32_t* flag);
// New slot, or -1 when the template has no free slot or relation room for it.
int32_t appendProbeUnit(const FeatureUnit* probe, FingerTemplate* tpl);
void replaceUnitWithProbe(const FeatureUnit* probe, FingerTemplate* tpl, int32_t r);
void overwriteUnitImages(int32_t r, const AlgImage* image1, const AlgImage* image2, const AlgImage* image3,
                         const uint8_t* blockMap, FingerTemplate* tpl);
void relinkUnitToMain(FingerTemplate* tpl, int32_t r, const AffineQ8* T);
void reanchorMatchedUnits(FingerTemplate* tpl, const MatchDetail* detail);
int32_t pickReplaceCandidate(const FeatureUnit* probe, const FingerTemplate* tpl, int32_t b,
                             uint32_t mainAccepted, const AffineQ8* Tmain);
void pickReplaceByOverlap(const FingerTemplate* tpl, const FeatureUnit* probe, const AffineQ8* Tmain,
                          int32_t* slot, uint32_t* percent);
