// Matcher of the main sensor types.
#include "algorithm/match/matcher_main.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "algorithm/match/accept_rules.h"
#include "algorithm/match/block_mask.h"
#include "algorithm/match/keypoint_consensus.h"
#include "algorithm/match/overlap_score.h"
#include "algorithm/match/transform_refine.h"
#include "algorithm/match/unit_coverage.h"

namespace {

// Working storage of one call; taken once, not per unit.
struct SetAWork {
    // Indexed by template slot, not by trial order. multiUnitCoverage reads the table the same
    // way, and an untried slot stays zero and fails its five-pair test.
    UnitMatch units[kTemplateMaxUnits];
    UnitMatch bestCounted;
    // Slots whose evidence was counted; a second-chance acceptance credits a hit to each of them.
    uint8_t counted[kTemplateMaxUnits];
    // Marks the slots whose pair list was filled, so the fallback does not read an unfilled one.
    uint8_t kept[kTemplateMaxUnits];
    // One flat block: the list of slot s starts at s * kPairListMax.
    KeypointPair pairLists[kTemplateMaxUnits * kPairListMax];
    // Filled by the candidate search of a unit and read again by the consistency veto of that same
    // unit, so nothing may overwrite it between the two.
    KeypointPair survivors[kPairListMax];
    uint8_t map1[kKeypointMapBytes];
    uint8_t map2[kKeypointMapBytes];
};

// Scales the share by the template's area ratio in 1/256 units: share 200 with ratio 128 gives
// 100. The product is taken in 64 bits so that it cannot overflow before the shift.
int32_t overlapAreaOf(int32_t share, uint32_t areaRatio)
{
    return static_cast<int32_t>((int64_t{share} * areaRatio) >> 8);
}

// Scales from 234 to 281 inclusive leave scaleFlag clear. The skew flags are nested: 6000 sets
// skewFlag alone, 11000 sets both.
void setGeometryFlags(UnitMatch* u, const AffineQ8* t)
{
    int32_t scale = 0, angle = 0, skew = 0;
    transformGeometry(t, &scale, &angle, &skew);
    u->scaleFlag = scale < 234 || scale > 281 ? 1 : 0;
    u->skewFlag = skew >= 5243 ? 1 : 0;
    u->strongSkewFlag = skew >= 10486 ? 1 : 0;
}

// Strict ordering by agreement, then pairs, then area: agreement 212 with 6 pairs beats 211 with
// 20. A full tie returns false, so the unit found earlier stays the best.
bool betterCounted(const UnitMatch& u, const UnitMatch& best)
{
    if (u.agreement != best.agreement) return u.agreement > best.agreement;
    if (u.bestPairs != best.bestPairs) return u.bestPairs > best.bestPairs;
    return u.overlapArea > best.overlapArea;
}

// The sum holds pair counts as 1/256 of 31 pairs, and the result is their mean in percent. One
// unit with 12 pairs adds (12 * 256 + 15) / 31 = 99, and 99 * 100 >> 8 gives 38.
int32_t meanScore(int64_t sum, int32_t counted)
{
    return counted > 0 ? static_cast<int32_t>((sum * 100 / counted) >> 8) : 0;
}

// Brings a full-resolution placement to half-size masks. The matrix terms do not depend on the
// resolution, so just the offsets change; the shift rounds down, and -3 becomes -2.
void halveTranslation(AffineQ8* t, bool half)
{
    if (!half) return;
    t->tx >>= 1;
    t->ty >>= 1;
}

} // namespace

// Takes two passes over the stored units, the first for the means and the second for the mean
// absolute distance from them. A score of zero counts as absent, separately for each of the two
// scores. pairWord and agreementWord are left for the caller to set.
void computeLivenessStats(const FingerTemplate* tpl, const FeatureUnit* /*probe*/, LivenessStats* s)
{
    if (tpl == nullptr || s == nullptr) return;
    int64_t devSum = 0, winSum = 0;
    int32_t devN = 0, winN = 0;
    const uint32_t n = storedUnitCount(tpl);
    for (uint32_t k = 0; k < n; ++k) {
        const FeatureUnit* u = tpl->units[k];
        if (u == nullptr || u->liveness.enable == 0) continue;
        if (u->liveness.deviationScore != 0) {
            devSum += u->liveness.deviationScore;
            ++devN;
        }
        if (u->liveness.windowScore != 0) {
            winSum += u->liveness.windowScore;
            ++winN;
        }
    }
    // Half the divisor is added to round to nearest: scores 10 and 11 give (21 + 1) / 2 = 11.
    // Without any score the mean is 0 and no division takes place.
    const int32_t devMean = devN > 0 ? static_cast<int32_t>((devSum + devN / 2) / devN) : 0;
    const int32_t winMean = winN > 0 ? static_cast<int32_t>((winSum + winN / 2) / winN) : 0;
    int64_t devAbs = 0, winAbs = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const FeatureUnit* u = tpl->units[k];
        if (u == nullptr || u->liveness.enable == 0) continue;
        if (u->liveness.deviationScore != 0)
            devAbs += std::llabs(int64_t{u->liveness.deviationScore} - devMean);
        if (u->liveness.windowScore != 0) winAbs += std::llabs(int64_t{u->liveness.windowScore} - winMean);
    }
    s->deviationMean = devMean;
    // The spread is a mean absolute deviation, not a standard deviation: 40, 50 and 60 have mean
    // 50 and distances summing to 20, so the spread is (20 + 1) / 3 = 7.
    s->deviationSpread = devN > 0 ? static_cast<int32_t>((devAbs + devN / 2) / devN) : 0;
    s->windowMean = winMean;
    s->windowSpread = winN > 0 ? static_cast<int32_t>((winAbs + winN / 2) / winN) : 0;
    s->deviationUnits = devN;
    s->windowUnits = winN;
}

// Compares the probe's liveness scores with those of the stored units, then lets a very good match
// overrule the suspicion. The two match words of the stats must be set for the unit under test
// before the call.
bool isLivenessOutlier(const FingerTemplate* /*tpl*/, const FeatureUnit* probe, const LivenessStats* s)
{
    if (probe == nullptr || s == nullptr || probe->liveness.enable != 1) return false;
    const LivenessInfo& l = probe->liveness;
    // The allowed distance is a sixth of the mean plus three spreads. With mean 60 and spread 5 it
    // is 10 + 15 = 25, so 86 is out and 85 is still in. Fewer than 11 contributing units give too
    // small a sample to judge by.
    const bool a = std::llabs(int64_t{l.deviationScore} - s->deviationMean) >
                       s->deviationMean / 6 + 3 * int64_t{s->deviationSpread} &&
                   l.percentScore < 85 && s->deviationUnits >= 11;
    const bool b = std::llabs(int64_t{l.windowScore} - s->windowMean) >
                       s->windowMean / 6 + 3 * int64_t{s->windowSpread} &&
                   l.modeWord == 0 && s->windowUnits >= 11;
    // A zero decision is enough for suspicion by itself; with any other decision one of the two
    // distances must be out of range.
    if (l.decision != 0 && !a && !b) return false;
    // Agreement of 230 or a pair word of 70 clears the suspicion. The pair word is a re-found
    // percentage in matchTemplateSetA but a plain pair count in fallbackRecognition.
    return s->agreementWord < 230 && s->pairWord < 70;
}

// Selection sort of the order table: main group members first, then more hits, then the lower age
// rank. Just slot numbers are swapped; the units stay in their slots, so tables indexed by slot
// remain valid.
void reorderUnitsByHits(FingerTemplate* tpl)
{
    if (tpl == nullptr) return;
    const uint32_t n = storedUnitCount(tpl);
    // A slot number outside the table is treated like an empty slot, which keeps a bad order entry
    // from indexing past the units.
    auto unitAt = [tpl](int32_t slot) -> const FeatureUnit* {
        return slot >= 0 && static_cast<uint32_t>(slot) < kTemplateMaxUnits ? tpl->units[slot] : nullptr;
    };
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pick = i;
        for (uint32_t j = i + 1; j < n; ++j) {
            const FeatureUnit* c = unitAt(tpl->orderTable[j]);
            const FeatureUnit* p = unitAt(tpl->orderTable[pick]);
            // An entry without a unit can never be picked over another, and loses to the first
            // real unit found, so such entries sink to the end.
            if (c == nullptr) continue;
            if (p == nullptr) {
                pick = j;
                continue;
            }
            const uint32_t cm = c->mainMember ? 1 : 0, pm = p->mainMember ? 1 : 0;
            if (cm != pm) {
                if (cm > pm) pick = j;
            } else if (c->hits != p->hits) {
                if (c->hits < p->hits) pick = j;
            } else if (c->ageRank < p->ageRank) {
                pick = j;
            }
        }
        if (pick != i) {
            const int32_t tmp = tpl->orderTable[i];
            tpl->orderTable[i] = tpl->orderTable[pick];
            tpl->orderTable[pick] = tmp;
        }
    }
}

// Judges several moderate units together. Each one clears its overlap from a copy of the probe
// mask, so area that an earlier unit explained is not credited twice, and agreement is averaged
// with the newly covered area as weight.
void multiUnitCoverage(const FingerTemplate* tpl, const FeatureUnit* probe, const UnitMatch* table,
                       int32_t* score, MatchDetail* detail)
{
    if (tpl == nullptr || probe == nullptr || table == nullptr || score == nullptr || detail == nullptr)
        return;
    if (probe->packedMask == nullptr) return;
    // Clearing the spans destroys the mask, so the work is done on a copy that is released below.
    AlgImage* mask = nullptr;
    copyImage(probe->packedMask, &mask);
    if (mask == nullptr) return;
    // At half resolution the mask has a quarter of the pixels; the factor 4 lets one area limit
    // serve both cases. 360 cleared pixels count as 1440 and pass 1400, while 350 count as exactly
    // 1400 and do not.
    const bool half = tpl->halfResolution != 0;
    const uint32_t cols = half ? tpl->cols / 2 : tpl->cols, rows = half ? tpl->rows / 2 : tpl->rows;
    const int64_t factor = half ? 4 : 1;
    int64_t bits = countMaskBits(mask), total = 0, weighted = 0;
    int32_t units = 0, pairSum = 0, bigUnits = 0, bestSlot = -1, bestPairs = -1;
    RowSpans spans;
    for (uint32_t i = 0; i < storedUnitCount(tpl); ++i) {
        const int32_t slot = orderedSlot(tpl, i);
        if (slot < 0) continue;
        const UnitMatch& u = table[slot];
        if (u.bestPairs < 5 || u.agreement < 190) continue;
        if (u.bestPairs > bestPairs) {
            bestPairs = u.bestPairs;
            bestSlot = slot;
        }
        AffineQ8 t = u.transform;
        halveTranslation(&t, half);
        overlapRowSpans(rows, cols, rows, cols, &t, &spans);
        clearRowSpans(mask, &spans);
        const int64_t now = countMaskBits(mask);
        // The loss since the previous unit is this unit's own contribution: counts of 9000, 7000
        // and 6500 credit 2000 and then 500. The result therefore depends on the template's order.
        const int64_t covered = (bits - now) * factor;
        bits = now;
        total += covered;
        weighted += covered * u.agreement;
        pairSum += u.bestPairs;
        ++units;
        if (covered > 1400) ++bigUnits;
    }
    destroyImage(&mask);
    // One unit is no joint evidence, and a zero total would divide by zero in the next test.
    if (units < 2 || total == 0) return;
    if (weighted / total < 208 || pairSum / units < 7 || bigUnits < 2) return;
    // Strong needs more than the joint acceptance: a score above 40 on entry, or a third unit with
    // a large new area.
    if ((*score > 40 || bigUnits >= 3) && bestSlot >= 0) {
        detail->strong = 1;
        detail->bestSlot = bestSlot;
        detail->bestTransform = table[bestSlot].transform;
    }
    // The score is replaced by the best unit's pairs as a percentage of 31, so 12 pairs give 38.
    detail->accepted = 1;
    detail->bestSlot = bestSlot;
    if (bestSlot >= 0) *score = table[bestSlot].bestPairs * 100 / 31;
}

// Last attempt, on the pair lists kept by matchTemplateSetA. It finds a new consensus for each
// list, keeps the best placement that passes score, agreement and liveness, and puts that one
// through the defect checks and the second-chance score. A positive score means recognised;
// otherwise a zero or negative one tells how weak the evidence was.
uint32_t fallbackRecognition(int32_t* score, const FeatureUnit* probe, const KeypointPair* pairLists,
                             const FingerTemplate* tpl, const MatchParams* mp, const uint8_t* kept,
                             MatchNote* note)
{
    if (score == nullptr || probe == nullptr || pairLists == nullptr || tpl == nullptr || mp == nullptr ||
        kept == nullptr)
        return ALG_E_NULL;
    if (probe->keypointCount <= 0) {
        *score = 0;
        return ALG_E_NO_KEYPOINTS;
    }
    const int32_t T = kMatchScoreBase + mp->scoreOffset;
    const ScoringParams params = {static_cast<int32_t>(tpl->halfResolution), 0, 1};
    UnitMatch best = {};
    int32_t bestSlot = -1;
    LivenessStats ls = {};
    computeLivenessStats(tpl, probe, &ls);
    int32_t scored = 0, counted = 0, pairSum = 0, highest = 0, bestArea = 0;
    for (uint32_t slot = 0; slot < storedUnitCount(tpl); ++slot) {
        if (!kept[slot] || tpl->units[slot] == nullptr) continue;
        // The consensus step takes a writable list while the caller's lists are const, so each
        // list is copied first.
        KeypointPair list[kPairListMax];
        std::memcpy(list, pairLists + slot * kPairListMax, sizeof(list));
        AffineQ8 t = kIdentityAffineQ8;
        const int32_t n = consensusPairs(tpl, probe, static_cast<int32_t>(slot), kPairListMax,
                                         static_cast<int32_t>(mp->minimumPairs), 4, list, &t, nullptr);
        // Units dropped here do not count as scored; if this happens to all of them, the result is
        // -4.
        if (n <= 4 || isNearIdentity(&t, mp->probeStatus, mp->sensorType)) continue;
        ++scored;
        UnitMatch u = {};
        int32_t agreement = 0, share = 0;
        const int32_t s = unitOverlapScore(probe, tpl->units[slot], &t, &params, nullptr, nullptr, &agreement,
                                           &share, n, nullptr);
        u.pairs = u.bestPairs = n;
        u.overlapScore = s;
        u.agreement = agreement;
        u.overlapArea = overlapAreaOf(share, mp->areaRatio);
        u.transform = t;
        setGeometryFlags(&u, &t);
        if (!(s > T && agreement > 195)) continue;
        ls.pairWord = n;
        ls.agreementWord = agreement;
        if (isLivenessOutlier(tpl, probe, &ls)) {
            if (note != nullptr) note->liveresult = 1;
            continue;
        }
        // Each geometry flag costs 4 points, so 210 with both flags ranks as 202. This follows the
        // 195 test, so it lowers a unit's rank and the reported highest agreement without
        // rejecting the unit.
        if (mp->typeFlag == 1) u.agreement -= 4 * static_cast<int32_t>(u.scaleFlag + u.skewFlag);
        if (bestSlot < 0 || betterCounted(u, best)) {
            best = u;
            bestSlot = static_cast<int32_t>(slot);
        }
        ++counted;
        pairSum += n;
        if (u.agreement > highest) highest = u.agreement;
    }
    if (bestSlot >= 0) bestArea = best.overlapArea;
    if (counted >= 1 && bestSlot >= 0) {
        const FeatureUnit* unit = tpl->units[bestSlot];
        const int32_t level = probe->defectLevel > 0 ? 3 : 2;
        if (!isNearPlacement(&best.transform, probe, level, mp->sensorType)) {
            thirdPairContingency(probe, unit, &best.transform, &params, &best);
            setGeometryFlags(&best, &best.transform);
            bool maskRule = false;
            // The defect levels are copied just for a flagged probe. Otherwise they stay 0, and
            // the skew condition below cannot veto.
            if (probe->defectFlag) {
                best.unitDefectLevel = static_cast<int32_t>(unit->defectLevel);
                best.probeDefectLevel = static_cast<int32_t>(probe->defectLevel);
                DefectImageStats ds = {};
                defectImageStats(probe, unit, &best.transform, &params, &ds);
                maskRule = defectImageRule(&best, &ds) != 0;
            }
            if (!((best.unitDefectLevel > 0 && best.skewFlag) || maskRule)) {
                const int32_t s2 = secondChanceScore(&best, mp);
                if (s2 > 0) {
                    *score = s2 < 100 ? s2 : 100;
                    return ALG_OK;
                }
            }
        }
    }
    // With scored units the code is a negated sum: 4 for fewer than 6 pairs in total, 2 for a
    // highest agreement below 208, 1 for a best area below 128. Nothing counted gives -7; 9 pairs,
    // agreement 205 and area 100 give -3.
    if (scored == 0) {
        *score = -4;
        return ALG_OK;
    }
    *score = -((pairSum < 6 ? 4 : 0) + (highest < 208 ? 2 : 0) + (bestArea < 128 ? 1 : 0));
    return ALG_OK;
}

// Tries the units in template order and, outside a study, stops at the first acceptance.
// Afterwards come the joint coverage test, the near-placement veto, caching of the probe, and,
// while the score is still 0, the second chance and the fallback.
uint32_t matchTemplateSetA(int32_t* score, FeatureUnit* probe, FingerTemplate* tpl, const MatchParams* mp,
                           MatchDetail* detail, MatchNote* note)
{
    if (score == nullptr || probe == nullptr || tpl == nullptr || mp == nullptr || detail == nullptr)
        return ALG_E_NULL;
    // Done ahead of the early returns, so a probe refused below does not leave the previous call's
    // result in the detail.
    resetMatchDetail(detail);
    *score = 0;
    if (probe->keypointCount <= 0) return ALG_E_NO_KEYPOINTS;
    if (probe->coverage < 25) return ALG_OK;

    // The zero fill matters, since counted, kept and bestCounted may be read without having been
    // written. The deleter frees the block on every return below.
    std::unique_ptr<SetAWork, void (*)(SetAWork*)> work(
        static_cast<SetAWork*>(std::calloc(1, sizeof(SetAWork))), [](SetAWork* w) { std::free(w); });
    if (!work) return ALG_E_NO_MEMORY;
    SetAWork& w = *work;
    // Zeroed entries would read as a pair of keypoint 0 with keypoint 0, hence the -1.
    for (auto& p : w.pairLists)
        p = {-1, -1};

    const int32_t T = kMatchScoreBase + mp->scoreOffset;
    const ScoringParams params = {static_cast<int32_t>(tpl->halfResolution), 0, 1};
    LivenessStats ls = {};
    computeLivenessStats(tpl, probe, &ls);
    RefineContext refine = refineContextFor(probe, params, mp->areaRatio);

    const uint32_t n = storedUnitCount(tpl);
    const bool full = tpl->count >= tpl->capacity;
    int32_t countedUnits = 0, nearPlacements = 0;
    int64_t scoreSum = 0;
    bool mainAcceptedEarlier = false;
    const uint64_t probeArea = uint64_t{probe->cols} * probe->rows;

    for (uint32_t i = 0; i < n; ++i) {
        const int32_t slot = orderedSlot(tpl, i);
        if (slot < 0) continue;
        UnitMatch& u = w.units[slot];
        u = UnitMatch{};
        if (!mp->allUnits && static_cast<uint32_t>(slot) != mp->singleUnit) continue;
        FeatureUnit* unit = tpl->units[slot];
        // Once the main group is accepted its other members are skipped, provided the template is
        // full or the match strong. This has effect in a study, as otherwise the loop has already
        // ended.
        if ((full || detail->strong) && detail->mainAccepted && unit->mainMember) continue;

        AffineQ8 t = kIdentityAffineQ8;
        searchUnitCandidate(tpl, probe, w.map1, w.map2, w.survivors, mp, slot, &t, &params, &u);
        // Counts placements that leave the probe nearly where it was although few pairs are
        // re-found: under 9 degrees of rotation either way and over 78 percent self-overlap. For a
        // 100 x 100 probe 7801 pixels count and 7800 do not.
        if (u.pairs >= 4 && u.refoundPercent < 30) {
            int32_t deg = 0;
            transformRotationDeg(&t, &deg);
            if (deg < 9 || deg > 351) {
                RowSpans spans;
                const uint64_t inside =
                    overlapRowSpans(probe->rows, probe->cols, probe->rows, probe->cols, &t, &spans);
                if (inside * 100 > probeArea * 78) ++nearPlacements;
            }
        }
        refineUnitCandidate(tpl, probe, w.map1, w.map2, mp, slot, &t, &u);
        if (u.refinedPairs > u.bestPairs) u.bestPairs = u.refinedPairs;

        bool accepted = false;
        int32_t strongP = 0;
        // A unit failing this gate can still hand its pairs to the fallback at the end of the loop
        // body. The vetoes inside use continue, which also skips that step.
        if (u.bestPairs >= 5 && u.refoundPercent >= 30) {
            if (isNearIdentity(&t, mp->probeStatus, mp->sensorType)) continue;
            setGeometryFlags(&u, &t);
            int32_t agreement = 0, share = 0;
            u.overlapScore = unitOverlapScore(probe, unit, &t, &params, nullptr, nullptr, &agreement, &share,
                                              u.bestPairs, nullptr);
            u.agreement = agreement;
            u.overlapArea = overlapAreaOf(share, mp->areaRatio);
            u.unitDefectLevel = static_cast<int32_t>(unit->defectLevel);
            u.probeDefectLevel = static_cast<int32_t>(probe->defectLevel);
            u.probeQuality = static_cast<int32_t>(probe->quality);
            u.unitQuality = static_cast<int32_t>(unit->quality);
            u.probeCoverage = static_cast<int32_t>(probe->coverage);
            u.unitCoverage = static_cast<int32_t>(unit->coverage);

            if (consistencyVeto(&u, mp, unit, probe, &t, &params, u.pairs, w.survivors)) continue;
            int32_t strong = 0, accept = 0, marginal = 0;
            // A trial run that just decides whether refinement is needed. A unit that already
            // reaches the threshold and is both accepted and strong keeps its placement.
            primaryAcceptRule(&u, mp, 1, &strong, &accept, nullptr);
            if (u.overlapScore < T || !accept || !strong) {
                refine.transform = t;
                refine.pairCount = u.bestPairs;
                refineByLabelMaps(unit, &refine, &t, &u, mp->sensorType);
            }
            // Stored after the refinement, because the coverage test and the detail take the
            // placement from here.
            u.transform = t;
            if (probe->defectFlag) {
                DefectImageStats ds = {};
                defectImageStats(probe, unit, &t, &params, &ds);
                // Shares from 241 to 250 give level 1, from 251 level 2. An existing level is
                // kept. Any level above 0 later prevents mainAccepted.
                if (ds.areaShare >= 241 && u.closenessLevel == 0)
                    u.closenessLevel = ds.areaShare >= 251 ? 2 : 1;
                if (defectImageRule(&u, &ds)) continue;
            }
            ls.pairWord = u.refoundPercent;
            ls.agreementWord = u.agreement;
            if (isLivenessOutlier(tpl, probe, &ls)) {
                if (note != nullptr) note->liveresult = 1;
                continue;
            }
            // Run again because the refinement and the closeness level may have changed the record
            // since the trial.
            primaryAcceptRule(&u, mp, 1, &strong, &accept, &marginal);
            strongP = strong;
            // Strength 2 bypasses the remaining checks. Anything less must pass the third-pair
            // contingency and the decision pipeline, and an accepted unit the quality vetoes too.
            if (strong != 2) {
                thirdPairContingency(probe, unit, &t, &params, &u);
                decisionPipeline(&u, mp, &strong, &accept);
                // A marginal acceptance with a third-pair ratio below 175 is dropped whatever the
                // pipeline decided.
                if (marginal && u.thirdOneRatio < 175) {
                    strongP = 0;
                    accepted = false;
                } else {
                    accepted = accept != 0;
                    if (accepted) {
                        qualityVetoRules(&u, mp, probe->defectFlag, &strong, &accept);
                        accepted = accept != 0;
                    }
                    strongP = strong;
                }
            } else {
                accepted = accept != 0;
            }

            // Good but unaccepted units are counted as well; they are what the coverage test and
            // the second chance work from.
            if (accepted || (u.overlapScore > T && u.agreement >= 196)) {
                ++countedUnits;
                w.counted[slot] = 1;
                scoreSum += (u.bestPairs * 256 + 15) / 31;
                if (countedUnits == 1 || betterCounted(u, w.bestCounted)) w.bestCounted = u;
            }
            // Entries are packed in order of discovery here, unlike in matchTemplateSetB, and
            // cover units outside the main group.
            if (((u.pairs >= 7 && u.agreement >= 209) || accepted) && !unit->mainMember &&
                detail->entryCount < kTemplateMaxUnits) {
                MatchEntry& e = detail->entries[detail->entryCount++];
                e.slot = slot;
                e.transform = u.transform;
                e.value = 0;
            }
            if (accepted) detail->accepted = 1;
            if (strongP != 0) detail->strong = 1;
            if (accepted) {
                // A unit outside the main group can also set this, if a main member was accepted
                // earlier in the loop. That earlier member counts even when its own closeness
                // level kept it from setting the flag.
                if ((mainAcceptedEarlier || unit->mainMember) && u.closenessLevel == 0)
                    detail->mainAccepted = 1;
                if (unit->mainMember) mainAcceptedEarlier = true;
                // The probe's path to the main unit is taken from the main member with the most
                // pairs; an equal count keeps the earlier one.
                if (unit->mainMember && u.bestPairs > detail->bestMainCount) {
                    detail->bestMainCount = u.bestPairs;
                    transformToMainUnit(tpl->units, tpl->relations, &u.transform, slot, tpl->mainIndex,
                                        &detail->transformToMain);
                }
                if (u.bestPairs > detail->bestCount) {
                    detail->bestCount = u.bestPairs;
                    detail->bestTransform = u.transform;
                    detail->bestSlot = slot;
                }
                ++unit->hits;
                *score = meanScore(scoreSum, countedUnits);
                if (!mp->studyFlag) break;
            }
        }
        // Lists are kept while nothing is accepted, since an acceptance makes the fallback
        // unnecessary.
        if (!detail->accepted && mp->allUnits && u.bestPairs >= 3) {
            w.kept[slot] = 1;
            probeSidePairs(unit, probe, w.pairLists + slot * kPairListMax, &mp->limits, w.map1);
        }
    }
    // The loop leaves by break or continue, never by return, so this release is always reached. A
    // new return inside it would bypass the release.
    refineContextRelease(&refine);

    if (countedUnits >= 2 && !detail->strong) multiUnitCoverage(tpl, probe, w.units, score, detail);
    // Copied after the coverage test, which may have replaced the best transform.
    if (note != nullptr) note->transform = detail->bestTransform;
    // Nine near placements cancel the result; seven or eight cancel just its strength and keep the
    // score. Both cases return before the probe can be cached or the fallback run.
    if (nearPlacements >= 9) {
        *score = 0;
        detail->accepted = 0;
        detail->strong = 0;
        return ALG_OK;
    }
    if (nearPlacements >= 7) {
        detail->strong = 0;
        return ALG_OK;
    }
    // A probe is cached unless the match was strong, so a plainly accepted one can be cached too.
    // It needs status 0, coverage of 66, quality of 16 and a ring that is not frozen.
    if (!(detail->strong || !mp->allUnits || probe->statusValue != 0 || probe->coverage < 66 ||
          probe->quality < 16 || tpl->ringFrozen))
        cacheRecentProbe(probe, tpl, tpl->recentProbes, tpl->ages, static_cast<int32_t>(kTemplateRingUnits));
    if (*score != 0 || !mp->allUnits) return ALG_OK;
    if (probe->statusValue != 0 && probe->coverage < 65) {
        *score = -32;
        return ALG_OK;
    }
    const UnitMatch& b = w.bestCounted;
    // Closeness level 2 bars by itself. The other grounds need a defect on the probe, and skew or
    // two qualities below 50 need one on the unit as well.
    const bool barred = (b.closenessLevel > 0 && b.probeDefectLevel > 0) || b.closenessLevel >= 2 ||
                        (b.strongSkewFlag && b.probeDefectLevel > 0) ||
                        ((b.skewFlag || (b.probeQuality < 50 && b.unitQuality < 50)) &&
                         b.probeDefectLevel > 0 && b.unitDefectLevel > 0);
    // The second chance decides on the best counted unit, but the score reported is the mean over
    // all counted units. Each of them gains a hit, so the order is rebuilt at once.
    if (countedUnits >= 1 && probe->statusValue == 0 && !barred && secondChanceScore(&b, mp) > 0) {
        for (uint32_t s = 0; s < n; ++s)
            if (w.counted[s] && tpl->units[s] != nullptr) ++tpl->units[s]->hits;
        reorderUnitsByHits(tpl);
        *score = meanScore(scoreSum, countedUnits);
        return ALG_OK;
    }
    return fallbackRecognition(score, probe, w.pairLists, tpl, mp, w.kept, note);
}
