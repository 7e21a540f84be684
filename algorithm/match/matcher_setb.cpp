// Matcher of sensor types 9 and 10.
#include "algorithm/match/matcher_setb.h"

#include <cstring>

#include "algorithm/match/block_mask.h"
#include "algorithm/match/keypoint_consensus.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/matcher_main.h"
#include "algorithm/match/overlap_score.h"
#include "algorithm/match/relation_graph.h"
#include "algorithm/match/transform_refine.h"
#include "algorithm/match/unit_coverage.h"

namespace {

// Value of an entry whose unit this call did not accept; an accepted unit stores its extra pair
// count there.
constexpr int32_t kEntryRejected = -2;

// Refines a scored placement by the label maps: the match record takes the score, agreement,
// difference count and share (packed as the difference count x 65536 + share) and gives back
// the better of them; the label maps are released.
void refineScored(const FeatureUnit* unit, RefineContext* refine, uint32_t sensorType, int32_t pairs,
                  AffineQ8* t, UnitMatch* u, int32_t* score, int32_t* agreement, int32_t* differences,
                  int32_t* share)
{
    // The record is loaded from the caller's values first, because the refinement reads its
    // starting point from it and leaves the better result in the same fields.
    u->overlapScore = *score;
    u->agreement = *agreement;
    // Packing lets the two values travel through one field: 3 differences and share 500 become
    // 197108 and unpack to 3 and 500. The share must stay below 65536, or it would carry into the
    // difference count. Unsigned arithmetic avoids signed overflow.
    u->overlapArea =
        static_cast<int32_t>(static_cast<uint32_t>(*differences) * 65536u + static_cast<uint32_t>(*share));
    refine->transform = *t;
    refine->pairCount = pairs;
    refineByLabelMaps(unit, refine, t, u, sensorType);
    refineContextRelease(refine);
    // Unpacked as unsigned, so that a difference count of 32768 or more does not come back
    // negative.
    const uint32_t packed = static_cast<uint32_t>(u->overlapArea);
    *score = u->overlapScore;
    *agreement = u->agreement;
    *differences = static_cast<int32_t>(packed >> 16);
    *share = static_cast<int32_t>(packed & 0xFFFF);
}

// A weak score of a poor probe placed where it was taken: most likely the same image.
bool lowQualityIdentity(int32_t s, int32_t agreement, const FeatureUnit* probe, const AffineQ8* t,
                        uint32_t sensorType)
{
    // Status 1 stands for "whatever the probe's status": only the tolerances count here.
    return (s < 215 || agreement < 210 || probe->defectLevel >= 1) && probe->quality < 15 &&
           isNearIdentity(t, 1, sensorType);
}

// A rejected placement that lies nearly on the probe itself with a poor agreement.
bool nearPlacementRejection(const FeatureUnit* probe, const AffineQ8* t, const CandidateSummary& s)
{
    // Many pairs with poor agreement or a large difference are the suspicious combination; the
    // placement is measured just for these.
    if (!(csWord(s, kCsPairs) > 10 && (csWord(s, kCsAgreement) < 200 || csWord(s, kCsDifference) > 500)))
        return false;
    int32_t deg = 0;
    transformRotationDeg(t, &deg);
    // The angle wraps at 360, so both ends are tested: 14 and 346 degrees pass, 15 and 345 do not.
    if (!(deg < 15 || deg > 345)) return false;
    RowSpans spans;
    const uint64_t inside = overlapRowSpans(probe->rows, probe->cols, probe->rows, probe->cols, t, &spans);
    // Compared as a product in 64 bits to avoid rounding: for a 100 x 100 probe 7501 pixels pass
    // and 7500 do not.
    return inside * 100 > uint64_t{probe->cols} * probe->rows * 75;
}

// A mask with every pixel set, standing for a whole sensor rectangle. The caller owns it and must
// destroy it; null means that it could not be created.
AlgImage* fullMask(uint32_t cols, uint32_t rows)
{
    AlgImage* img = createImage(cols, rows, kAlgType8);
    if (img != nullptr) std::memset(img->data, 0xFF, img->size);
    return img;
}

// The transform taking probe points into unit j through the main unit; false when the template
// holds no relation of j and the main unit.
bool probeToUnitThroughMain(FingerTemplate* tpl, const MatchDetail* d, int32_t j, AffineQ8* out)
{
    // For the main unit itself the stored transform is already the answer, and no relation is
    // needed.
    if (j == tpl->mainIndex) {
        *out = d->transformToMain;
        return true;
    }
    AffineQ8 mainToJ = kIdentityAffineQ8;
    int32_t strength = -1;
    // Strength starts at -1, so a lookup that leaves it untouched also reads as no relation.
    if (accessRelation(tpl->units, tpl->relations, nullptr, static_cast<int32_t>(storedUnitCount(tpl)), j,
                       tpl->mainIndex, 0, &mainToJ, &strength) != 1 ||
        strength < 0)
        return false;
    // The probe goes to the main unit first and from there to unit j; the order of the two
    // arguments matters.
    composeAffineQ8(&mainToJ, &d->transformToMain, out);
    return true;
}

// Runs the table rule as a plain yes or no and drops its strength. The counter belongs to the
// caller and carries over from one test to the next.
bool tableAccepts(uint32_t sensorType, const CandidateSummary& s, int32_t* counter,
                  const int32_t (*rows)[kScoreTableColumns])
{
    uint32_t strong = 0, accept = 0;
    countTableRule(sensorType, 1, &s, counter, rows, &strong, &accept);
    return accept != 0;
}

} // namespace

// Tests an acceptance against the rest of the main group. The probe is carried through the main
// unit into each other tried member, and those that should overlap it well must nearly match too.
// Failures lower the candidate's own score, and it is confirmed if the table still accepts it; one
// confirmed candidate is enough.
void crossCheckAcceptedUnits(FingerTemplate* tpl, const MatchDetail* d, const CandidateSummary* sums,
                             const uint8_t* states, const int32_t (*rows)[kScoreTableColumns],
                             uint32_t* confirmed)
{
    // Cleared first, so that the error exits below report an unconfirmed match.
    if (confirmed == nullptr) return;
    *confirmed = 0;
    if (tpl == nullptr || d == nullptr || sums == nullptr || states == nullptr || rows == nullptr) return;
    // Without an accepted main member there is no transform to the main unit to check through, so
    // the match passes unchecked.
    if (d->mainAccepted == 0) {
        *confirmed = 1;
        return;
    }
    AlgImage* probeRect = fullMask(tpl->cols, tpl->rows);
    AlgImage* unitRect = fullMask(tpl->cols, tpl->rows);
    // The size test also protects the overlap percentage below from a division by zero.
    if (probeRect == nullptr || unitRect == nullptr || tpl->cols == 0 || tpl->rows == 0) {
        // Nothing can be confirmed without the rectangles.
        destroyImage(&probeRect);
        destroyImage(&unitRect);
        return;
    }
    const uint32_t type = tpl->sensorType;
    const int32_t n = static_cast<int32_t>(storedUnitCount(tpl));
    int32_t counter = 10;
    // The bonus is what a neighbouring unit may fall short by. A strong match gets the smaller one
    // and is thus tested harder; the looser near class gets more than the close class.
    const int32_t bonus = d->strong ? 5 : 10, smallBonus = d->strong ? 8 : 15;
    for (int32_t i = 0; i < n && *confirmed == 0; ++i) {
        if (states[i] != kSlotAccepted) continue;
        if (!(csWord(sums[i], kCsPairs) >= 15 || csWord(sums[i], kCsAgreement) >= 200)) continue;
        // A copy, so that the deductions for this candidate do not reach the summaries used for
        // the next one.
        CandidateSummary mine = sums[i];
        const int32_t probeQuality = csWord(mine, kCsProbeQuality);
        int32_t checks = 0, confirmations = 0;
        for (int32_t j = 0; j < n; ++j) {
            const FeatureUnit* unit = tpl->units[j];
            // Tried units without a match stay in, since a member that should overlap but does not
            // match is evidence against the candidate.
            if (j == i || states[j] == kSlotUntried || unit == nullptr || unit->mainMember == 0) continue;
            AffineQ8 t = kIdentityAffineQ8;
            if (!probeToUnitThroughMain(tpl, d, j, &t)) continue;
            int32_t colOffset = 0, rowOffset = 0;
            uint32_t uncovered = 0;
            stitchMaskUnion(probeRect, unitRect, 0, &t, &colOffset, &rowOffset, &uncovered);
            // The uncovered part is turned into an overlap percentage: 4000 uncovered pixels of
            // 100 x 100 leave 60. An overlap of 48 can at best be near, and so can one of 60 when
            // the unit's quality is 75.
            const int64_t overlap = 100 - int64_t{uncovered} * 100 / tpl->rows / tpl->cols;
            const bool close = overlap > 50 && unit->quality >= 81 && probeQuality >= 76;
            const bool near = !close && overlap > 45 && unit->quality >= 71 && probeQuality >= 71;
            if (!close && !near) continue;
            ++checks;
            // Asks whether this unit would be accepted with the bonus added and its difference
            // count ignored. The change is made on a copy.
            CandidateSummary other = sums[j];
            const int32_t add = close ? bonus : smallBonus;
            csWord(other, kCsScore) += add;
            csWord(other, kCsAgreement) += add;
            csWord(other, kCsDifference) = 0;
            if (tableAccepts(type, other, &counter, rows)) {
                ++confirmations;
            } else if (close) {
                csWord(mine, kCsScore) -= 4;
                csWord(mine, kCsAgreement) -= 4;
            }
        }
        // A further 4 points are lost when fewer than half of the checks confirm: 1 of 3 does, 1
        // of 2 does not. Three close checks with one confirmation cost 4 + 4 + 4 = 12. A failed
        // near check costs nothing directly but counts in this ratio.
        if (checks > 0 && 2 * confirmations < checks) {
            csWord(mine, kCsScore) -= 4;
            csWord(mine, kCsAgreement) -= 4;
        }
        // With no usable neighbour the summary is unchanged and simply goes through the table
        // again.
        if (tableAccepts(type, mine, &counter, rows)) *confirmed = 1;
    }
    destroyImage(&probeRect);
    destroyImage(&unitRect);
}

// Compares the probe with the recently cached probes in the template's ring instead of its units,
// and stops at the first one accepted. The limits are stricter than in the main loop: both offsets
// are raised by 2 and seven pairs are needed instead of five.
uint32_t recentProbeRescue(int32_t* score, const FeatureUnit* probe, FingerTemplate* tpl,
                           const MatchParams* mp)
{
    // The score is cleared before the other arguments are checked, so every outcome except a
    // rescue leaves it at 0.
    if (score == nullptr) return ALG_E_NULL;
    *score = 0;
    if (probe == nullptr || tpl == nullptr || mp == nullptr) return ALG_E_NULL;
    // A sensor type without score rows is no error here, whereas matchTemplateSetB reports it as
    // unsupported.
    const auto rows = setBScoreRows(tpl->sensorType);
    if (rows == nullptr) return ALG_OK;
    // Both offsets are raised by 2 before any word uses them, also inside the max of words 4 and 6
    // (max(so + 2, 0), not max(so, 0) + 2; they differ only for a score offset below -2).
    const int32_t so = mp->scoreOffset + 2, co = mp->countOffset + 2;
    const int32_t threshold = mp->scoreOffset + 209;
    const uint32_t type = tpl->sensorType;
    const ScoringParams params = {static_cast<int32_t>(tpl->halfResolution), 0, 1};
    RefineContext refine = refineContextFor(probe, params, mp->areaRatio);
    for (int32_t k = 0; k < static_cast<int32_t>(kTemplateRingUnits); ++k) {
        // Ring probes are reached through slot numbers from kRingSlotBase on; age -1 marks a ring
        // place that is not in use.
        const int32_t slot = kRingSlotBase + k;
        const FeatureUnit* S = slotUnit(tpl, slot);
        if (tpl->ages[k] == -1 || S == nullptr || S->keypointCount <= 0) continue;
        CandidateSummary sum = {};
        fillSummaryQuality(&sum, S, probe);
        AffineQ8 t = kIdentityAffineQ8;
        KeypointPair lists[2 * kPairListMax];
        for (KeypointPair& p : lists)
            p = {-1, -1};
        correspondenceSearch(S, probe, nullptr, lists, &mp->limits, type, nullptr, nullptr);
        uint8_t inliers[kPairListMax] = {}, taken[kKeypointMapSide] = {};
        const int32_t n =
            consensusPairsB(tpl, probe, slot, kPairListMax, 4, 4, lists, &t, inliers, nullptr, taken);
        if (n < 7) continue;
        const int32_t e = countExtraPairs(S, probe, kPairListMax, lists, &t, inliers);
        // The larger of the consensus count and the extra count serves as the pair count from here
        // on.
        const int32_t nb = n > e ? n : e;
        if (nb < 7) continue;
        if (isNearIdentity(&t, mp->probeStatus, type)) continue;
        int32_t agreement = 0, share = 0, diff = 0;
        int32_t s = unitOverlapScore(probe, S, &t, &params, nullptr, nullptr, &agreement, &share, nb, &diff);
        if (lowQualityIdentity(s, agreement, probe, &t, type)) continue;
        if (s <= threshold) continue;
        UnitMatch u = {};
        u.pairs = u.bestPairs = nb;
        u.extraPairs = e;
        int32_t refinedDiff = diff; // the difference count stays from the first scoring
        refineScored(S, &refine, type, nb, &t, &u, &s, &agreement, &refinedDiff, &share);
        fillSummaryScores(&sum, SummaryScores{nb, e, 0, s, agreement, share, diff, 0, nullptr}, so, co,
                          tpl->cols, tpl->rows, true);
        // Starts afresh for each ring probe, while matchTemplateSetB carries one counter through
        // all its units.
        int32_t counter = 2;
        uint32_t strong = 0, accept = 0;
        countTableRule(type, 1, &sum, &counter, rows, &strong, &accept);
        // The geometry rule is asked after the table has accepted, so here it can just withdraw
        // the acceptance.
        if (accept) geometryRuleB(S, probe, &sum, &t, &strong, &accept);
        if (accept) {
            *score = kSetBRescued;
            break;
        }
    }
    return ALG_OK;
}

// Scores the units in template order and records each acceptance, stopping at the first outside a
// study. The result then passes the near-placement veto and, for the less certain cases, the
// cross-check. An unrecognised probe gets a code for the reason and may be cached or tried against
// the ring.
uint32_t matchTemplateSetB(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl, const MatchParams* mp,
                           MatchDetail* detail, MatchNote* /*note*/)
{
    if (score == nullptr || probe == nullptr || tpl == nullptr || mp == nullptr || detail == nullptr)
        return ALG_E_NULL;
    resetMatchDetail(detail);
    *score = 0;
    // Units not accepted by this call relate to nothing: the study reads the entries as relations.
    for (MatchEntry& e : detail->entries) {
        e.value = kEntryRejected;
        e.transform = kIdentityAffineQ8;
    }
    if (probe->keypointCount <= 0) return ALG_E_NO_KEYPOINTS;
    const uint32_t type = tpl->sensorType;
    const auto rows = setBScoreRows(type);
    if (rows == nullptr) return ALG_E_UNSUPPORTED;

    const int32_t so = mp->scoreOffset, co = mp->countOffset;
    const int32_t threshold = kMatchScoreBase + so;
    const ScoringParams params = {static_cast<int32_t>(tpl->halfResolution), 0, 1};
    RefineContext refine = refineContextFor(probe, params, mp->areaRatio);

    // Summaries and states are indexed by slot and outlive the loop, because the cross-check reads
    // those of all tried units.
    CandidateSummary sums[kTemplateMaxUnits] = {};
    uint8_t states[kTemplateMaxUnits] = {};
    int32_t counter = 2, acceptedUnits = 0, largestExtra = 0, nearRejections = 0;
    bool scored = false, geometryVeto = false, lastAccepted = false;

    const uint32_t count = storedUnitCount(tpl);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t slot = orderedSlot(tpl, i);
        if (slot < 0) continue;
        FeatureUnit* unit = tpl->units[slot];
        if (unit->keypointCount <= 0) continue;
        // The entry is found by slot here and entryCount is not raised, so a reader must go by the
        // entry's value.
        MatchEntry& entry = detail->entries[slot];
        if (!mp->allUnits && static_cast<uint32_t>(slot) != mp->singleUnit) continue;
        // After a strong match that includes the main group, its other members can add nothing
        // needed; units outside it are still tried in a study.
        if (detail->strong && detail->mainAccepted && unit->mainMember) continue;

        // Set before the search, so that a unit with too few pairs still takes part in the
        // cross-check as a failed neighbour.
        states[slot] = kSlotTried;
        CandidateSummary& sum = sums[slot];
        sum = CandidateSummary{};
        fillSummaryQuality(&sum, unit, probe);
        AffineQ8 t = kIdentityAffineQ8;
        UnitMatch u = {};
        searchUnitCandidateB(tpl, probe, nullptr, mp, slot, &t, &u);
        const int32_t n = u.pairs, e = u.extraPairs;
        if (n >= 5) {
            if (isNearIdentity(&t, mp->probeStatus, type)) continue;
            // Remembers that some unit had enough pairs to be scored; the failure code at the end
            // depends on it.
            scored = true;
            int32_t agreement = 0, share = 0, diff = 0;
            int32_t s =
                unitOverlapScore(probe, unit, &t, &params, nullptr, nullptr, &agreement, &share, n, &diff);
            if (lowQualityIdentity(s, agreement, probe, &t, type)) continue;
            if (s > threshold) {
                refineScored(unit, &refine, type, n, &t, &u, &s, &agreement, &diff, &share);

                fillSummaryScores(
                    &sum, SummaryScores{n, e, u.bestPairs, s, agreement, share, diff, u.refoundPercent, &t},
                    so, co, tpl->cols, tpl->rows, false);
                // Taken before the table decides, so a unit that is then rejected can still supply
                // the largest count.
                if (e > largestExtra) largestExtra = e;
                uint32_t strong = 0, accept = 0;
                countTableRule(type, mp->studyFlag, &sum, &counter, rows, &strong, &accept);
                if (accept) {
                    geometryRuleB(unit, probe, &sum, &t, &strong, &accept);
                    // Holds the outcome for the latest unit that the table accepted; a veto here
                    // later rules out the rescue.
                    geometryVeto = accept == 0;
                }
                lastAccepted = accept != 0;
                if (accept) {
                    entry.value = e;
                    entry.transform = t;
                    ++acceptedUnits;
                    *score = kSetBAccepted;
                    ++tpl->acceptedMatches;
                    ++unit->hits;
                    states[slot] = kSlotAccepted;
                    detail->accepted = 1;
                    if (strong) detail->strong = 1;
                    if (unit->mainMember) {
                        detail->mainAccepted = 1;
                        if (n > detail->bestMainCount) {
                            detail->bestMainCount = n;
                            transformToMainUnit(tpl->units, tpl->relations, &t, slot, tpl->mainIndex,
                                                &detail->transformToMain);
                        }
                    }
                    // Strictly greater, so among equal counts the unit tried first stays the best.
                    if (n > detail->bestCount) {
                        detail->bestCount = n;
                        detail->bestTransform = t;
                        detail->bestSlot = slot;
                    }
                    if (!mp->studyFlag) break;
                    continue;
                }
            }
        }
        // Not accepted: count placements that lie nearly on the probe itself.
        if (!lastAccepted && nearPlacementRejection(probe, &t, sum)) ++nearRejections;
    }

    // Many near placements: the acceptance is not trusted, and no rescue follows.
    const bool placementVeto = *score >= 1 && nearRejections >= 4;
    if (placementVeto) {
        detail->accepted = 0;
        detail->strong = 0;
        *score = 0;
    }
    bool crossCheckFailed = false;
    if (*score == kSetBAccepted) {
        const bool study = mp->studyFlag != 0, strong = detail->strong != 0;
        // These cases are settled without a cross-check. What remains is a study with a single
        // acceptance that is not strong, and a strong match with fewer than 7 extra pairs.
        if ((!study && !strong) || (study && !strong && acceptedUnits >= 2) ||
            (strong && largestExtra >= 7)) {
            // Hits were raised in the loop, so the order is rebuilt for the next call to try the
            // likeliest units first.
            reorderUnitsByHits(tpl);
        } else {
            uint32_t confirmed = 0;
            crossCheckAcceptedUnits(tpl, detail, sums, states, rows, &confirmed);
            if (confirmed) {
                *score = kSetBConfirmed;
                reorderUnitsByHits(tpl);
            } else {
                // The acceptance is withdrawn, and the flag protects this code from being replaced
                // below and also prevents caching and rescue.
                detail->accepted = 0;
                detail->strong = 0;
                *score = kSetBCrossCheckFailed;
                crossCheckFailed = true;
            }
        }
    }
    // Comes after the cross-check because a failed one clears the flag; a confirmed strong match
    // ends with this code, not kSetBConfirmed.
    if (detail->strong) {
        *score = kSetBStrong;
        return ALG_OK;
    }
    if (*score > 0) return ALG_OK;
    if (!crossCheckFailed) {
        // Coverage is judged first. Low quality is given as the reason just when some unit was
        // scored and the quality is below 25; otherwise it is a plain no match.
        if (probe->coverage < 50)
            *score = kSetBLowCoverage;
        else if (!scored || probe->quality >= 25)
            *score = kSetBNoMatch;
        else
            *score = kSetBLowQuality;
    }
    // The ring is filled while it is not frozen and searched once it is. Caching asks for quality
    // of at least 41, the rescue for a probe without defects and no earlier veto.
    if (probe->quality >= 41 && mp->allUnits == 1 && !tpl->ringFrozen && !crossCheckFailed)
        cacheRecentProbe(probe, tpl, tpl->recentProbes, tpl->ages, static_cast<int32_t>(kTemplateRingUnits));
    if (mp->allUnits == 1 && tpl->ringFrozen && probe->defectLevel == 0 && !geometryVeto && !placementVeto &&
        !crossCheckFailed)
        recentProbeRescue(score, probe, tpl, mp);
    return ALG_OK;
}
