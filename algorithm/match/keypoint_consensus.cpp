// Keypoint consensus and the unit candidate search.
#include "algorithm/match/keypoint_consensus.h"

#include <cstdlib>
#include <cstring>

#include "algorithm/match/transform_estimate.h"
#include "algorithm/match/transform_refine.h"
#include "algorithm/preprocess/sensor_traits.h"

namespace {

// Compares a probe with one stored or ring unit and finds the transform that lays the probe over
// it. A search proposes keypoint pairs, consensusCore fits a transform and erases the pairs that
// disagree in position or angle, and a guided search around that transform may find a larger set.
// Results gather in UnitMatch. searchUnitCandidate has to run before refineUnitCandidate, which
// reads its maps, transform and counts; searchUnitCandidateB is a separate path that uses no maps
// and tracks the stored keypoints already used in taken.
constexpr int32_t kPi = 12868;
// Angles have 4096 steps per radian: 12868 / 4096 is about 3.1416, and 6434 is a right angle.
constexpr int32_t kHalfPi = 6434;

// Entries of {-1, -1} fail too, so one test covers both erased pairs and indices beyond either
// unit.
bool validPair(const KeypointPair& p, const FeatureUnit* S, const FeatureUnit* P)
{
    return p.stored >= 0 && p.probe >= 0 && p.stored < S->keypointCount && p.probe < P->keypointCount;
}

// Brings a difference into -halfPi..halfPi with period pi, or -pi..pi with period 2 pi. 12000
// becomes -868 in the first case and stays 12000 in the second.
int32_t wrapAngle(int32_t d, int32_t halfTurn)
{
    const int32_t lim = halfTurn ? kHalfPi : kPi, step = halfTurn ? kPi : 2 * kPi;
    while (d > lim)
        d -= step;
    while (d < -lim)
        d += step;
    return d;
}

void clearList(KeypointPair* list, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        list[i] = {-1, -1};
}

// The shared body of both consensus forms; inliersOut receives the final flags by list position.
int32_t consensusCore(const FingerTemplate* tpl, const FeatureUnit* P, int32_t slot, int32_t count,
                      int32_t minPairs, int32_t minInliers, KeypointPair* list, AffineQ8* t,
                      KeypointPair* survivors, int32_t halfTurn, uint8_t* inliersOut)
{
    const FeatureUnit* S = slotUnit(tpl, slot);
    if (count > static_cast<int32_t>(kPairListMax)) count = kPairListMax;
    // Cleared at full length before the early returns, so the caller can read the flags even when
    // no consensus was attempted.
    if (inliersOut != nullptr) std::memset(inliersOut, 0, kPairListMax);
    if (S == nullptr || P == nullptr || list == nullptr || t == nullptr || count < 1) return 0;
    // The arrays from here on are compact, without the list's gaps; pos leads from a compact
    // position back to the list entry.
    int32_t a[2 * kPairListMax], b[2 * kPairListMax], angA[kPairListMax], angB[kPairListMax];
    int32_t pos[kPairListMax], sIdx[kPairListMax], pIdx[kPairListMax];
    uint8_t flags[kPairListMax] = {};
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (list[i].stored < 0) continue;
        if (!validPair(list[i], S, P)) {
            list[i] = {-1, -1};
            continue;
        }
        const KeypointRecord& ks = S->keypoints[list[i].stored];
        const KeypointRecord& kp = P->keypoints[list[i].probe];
        // The probe is the source side and the stored unit the target, so t maps probe coordinates
        // to stored ones.
        a[2 * n] = kp.x;
        a[2 * n + 1] = kp.y;
        b[2 * n] = ks.x;
        b[2 * n + 1] = ks.y;
        angA[n] = kp.orientation;
        angB[n] = ks.orientation;
        sIdx[n] = list[i].stored;
        pIdx[n] = list[i].probe;
        pos[n] = i;
        ++n;
    }
    // The count has to exceed minPairs: a value of 2 asks for at least three pairs, the fewest
    // that fix an affine transform. t and survivors are left untouched on this return.
    if (n <= minPairs) return 0;
    int32_t support = 0;
    estimateTransformTriplets(a, b, angA, angB, n, t, flags, &support, minInliers, halfTurn);
    // Pairs the estimate rejected must not influence the angle statistics that follow.
    for (int32_t k = 0; k < n; ++k)
        if (!flags[k]) sIdx[k] = pIdx[k] = -1;
    // Angle differences are taken over the compact arrays: positions index them.
    int32_t diffs[kPairListMax], dpos[kPairListMax];
    const int32_t nd = pairAngleDifferences(S, P, sIdx, pIdx, diffs, dpos, n, halfTurn);
    if (nd > 0) dropAngleOutliers(sIdx, pIdx, diffs, dpos, nd, halfTurn);
    int32_t survivorsN = 0;
    for (int32_t k = 0; k < n; ++k) {
        // An angle outlier loses its flag as well, because the least-squares fit below selects its
        // points by flags.
        if (sIdx[k] < 0) flags[k] = 0;
        if (!flags[k]) {
            list[pos[k]] = {-1, -1};
            continue;
        }
        // Survivors are packed from the front, whereas inliersOut and the list itself keep the
        // original positions.
        if (survivors != nullptr) survivors[survivorsN] = list[pos[k]];
        if (inliersOut != nullptr) inliersOut[pos[k]] = 1;
        ++survivorsN;
    }
    if (survivors != nullptr)
        for (int32_t k = survivorsN; k < count; ++k)
            survivors[k] = {-1, -1};
    // Three pairs determine the transform exactly, so a refit has something to average only from
    // four on.
    if (survivorsN >= 4 && support >= 16385) fitAffineLeastSquares(a, b, flags, n, support, t);
    return survivorsN;
}

// The area-and-re-found test of the guided search with its matched test.
bool guidedAdopt(int32_t area, int32_t refound, int32_t matched, int32_t nb)
{
    // Passing any one route is enough, and a smaller overlap needs stronger evidence. Area 110
    // with refound 50 and matched 30 passes by the second route; area 90 with the same values
    // needs matched above 80 or nb of at least 19.
    if (area >= 145 && refound >= 40) return true;
    const bool areaRefound = (area >= 105 && refound >= 45) || (area < 105 && refound >= 66);
    if (areaRefound && ((area < 105 && matched > 50) || (area >= 105 && matched > 25))) return true;
    return matched > 80 || nb >= 19;
}

int32_t cap31(int32_t v)
{
    return v > 31 ? 31 : v;
}

} // namespace

// One number addresses both stores: slots below kRingSlotBase are template units, and
// kRingSlotBase + 3 is recentProbes[3]. Null comes back for a slot outside either range and for an
// empty one.
const FeatureUnit* slotUnit(const FingerTemplate* tpl, int32_t slot)
{
    if (tpl == nullptr || slot < 0) return nullptr;
    if (slot < kRingSlotBase)
        return static_cast<uint32_t>(slot) < kTemplateMaxUnits ? tpl->units[slot] : nullptr;
    const int32_t r = slot - kRingSlotBase;
    return r < static_cast<int32_t>(kTemplateRingUnits) ? tpl->recentProbes[r] : nullptr;
}

CorrespondenceLimits guidedLimitsSetA(uint32_t sensorType)
{
    // Of these limits only the ratio denominator depends on the sensor type.
    return {23, 47, 40, SensorTraitsOf(sensorType).guidedRatioDen, 0, 16};
}

int32_t consensusPairs(const FingerTemplate* tpl, const FeatureUnit* probe, int32_t slot, int32_t count,
                       int32_t minPairs, int32_t minInliers, KeypointPair* list, AffineQ8* t,
                       KeypointPair* survivors)
{
    // The 1 makes angles compare modulo half a turn, whatever the template's rule set.
    return consensusCore(tpl, probe, slot, count, minPairs, minInliers, list, t, survivors, 1, nullptr);
}

int32_t consensusPairsB(const FingerTemplate* tpl, const FeatureUnit* probe, int32_t slot, int32_t count,
                        int32_t minPairs, int32_t minInliers, KeypointPair* list, AffineQ8* t,
                        uint8_t* inliers, void* /*reserved*/, uint8_t* taken)
{
    const FeatureUnit* S = slotUnit(tpl, slot);
    // The flags are cleared before anything can fail, so no mark of an earlier search survives.
    if (taken != nullptr) std::memset(taken, 0, kKeypointMapSide);
    // Rule set B compares directions over the full turn; without it, opposite directions count as
    // equal.
    const int32_t halfTurn = tpl != nullptr && templateTraits(tpl).rulesSetB ? 0 : 1;
    // A local array is needed because inliers may be null while taken still has to be derived from
    // the flags.
    uint8_t flags[kPairListMax];
    const int32_t n =
        consensusCore(tpl, probe, slot, count, minPairs, minInliers, list, t, nullptr, halfTurn, flags);
    if (inliers != nullptr) std::memcpy(inliers, flags, kPairListMax);
    if (taken != nullptr && S != nullptr) {
        const int32_t m = count > static_cast<int32_t>(kPairListMax) ? kPairListMax : count;
        // List entries with a flag still hold their indices, since consensusCore erases only the
        // rejected ones. taken is indexed by stored keypoint and not by list position.
        for (int32_t i = 0; i < m; ++i)
            if (flags[i] && list[i].stored >= 0 && list[i].stored < static_cast<int32_t>(kKeypointMapSide))
                taken[list[i].stored] = 1;
    }
    return n;
}

int32_t pairAngleDifferences(const FeatureUnit* stored, const FeatureUnit* probe, const int32_t* storedIdx,
                             const int32_t* probeIdx, int32_t* diffs, int32_t* positions, int32_t count,
                             int32_t halfTurn)
{
    if (stored == nullptr || probe == nullptr || storedIdx == nullptr || probeIdx == nullptr ||
        diffs == nullptr || positions == nullptr)
        return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < count && n < static_cast<int32_t>(kPairListMax); ++i) {
        const int32_t s = storedIdx[i], p = probeIdx[i];
        if (s < 0 || p < 0 || s >= stored->keypointCount || p >= probe->keypointCount) continue;
        diffs[n] = wrapAngle(stored->keypoints[s].orientation - probe->keypoints[p].orientation, halfTurn);
        // Skipped pairs leave no gap in diffs, so the original position is recorded for
        // dropAngleOutliers.
        positions[n] = i;
        ++n;
    }
    // Half-turn differences get centred first, because a cluster at the wrap point would split:
    // 6400 and -6400 are only 68 apart modulo pi, yet their mean is 0.
    if (!halfTurn || n == 0) return n;
    int32_t hist[9] = {};
    for (int32_t k = 0; k < n; ++k) {
        // Nine bins cover the half turn, about 1430 steps each. A difference of 3000 gives 9434 *
        // 9 / 12868 = 6, while exactly 6434 gives 9 and is pulled back to bin 8.
        int32_t bin = (diffs[k] + kHalfPi) * 9 / kPi;
        if (bin > 8) bin = 8;
        if (bin < 0) bin = 0;
        ++hist[bin];
    }
    int32_t fullest = 0;
    // On a tie the lower bin stays.
    for (int32_t bin = 1; bin < 9; ++bin)
        if (hist[bin] > hist[fullest]) fullest = bin;
    // This is the middle of the fullest bin, with bin 4 centred on zero. Bin 6 gives (2 * 12868 +
    // 4) / 9 = 2860, so a difference of 3000 becomes 140. From here on the values are relative to
    // that centre.
    const int32_t centre = ((fullest - 4) * kPi + 4) / 9;
    for (int32_t k = 0; k < n; ++k)
        diffs[k] = wrapAngle(diffs[k] - centre, 1);
    return n;
}

// Removes one outlier per pass until the farthest remaining pair agrees with the others.
// Differences 0, 10, 20 and 3000 lose the last one, which lies 2990 from the mean of the rest; the
// next pass finds only small distances and stops.
void dropAngleOutliers(int32_t* storedIdx, int32_t* probeIdx, const int32_t* diffs, const int32_t* positions,
                       int32_t count, int32_t halfTurn)
{
    if (storedIdx == nullptr || probeIdx == nullptr || diffs == nullptr || positions == nullptr || count < 1)
        return;
    if (count > static_cast<int32_t>(kPairListMax)) count = kPairListMax;
    bool kept[kPairListMax];
    for (int32_t k = 0; k < count; ++k)
        kept[k] = true;
    // The far limits are a whole period less the near limit: 12868 - 512 and 25736 - 1024. A
    // distance beyond them is a small one seen across the wrap point.
    const int32_t nearLimit = halfTurn ? 512 : 1024, farLimit = halfTurn ? 12356 : 24712;
    for (int32_t pass = 0; pass < 31; ++pass) {
        int32_t k = 0, sum = 0;
        for (int32_t j = 0; j < count; ++j)
            if (kept[j]) {
                sum += diffs[j];
                ++k;
            }
        if (k == 0) break;
        const int32_t mean = (sum + k / 2) / k;
        int32_t worst = -1, worstDist = 0;
        for (int32_t j = 0; j < count; ++j)
            if (kept[j] && std::abs(diffs[j] - mean) > worstDist) {
                worstDist = std::abs(diffs[j] - mean);
                worst = j;
            }
        // No pair differs from the mean, so there is nothing to drop.
        if (worst < 0) break;
        if (k == 1) break; // nothing left to compare it with
        // The candidate is judged against the mean without it, since its own value would pull the
        // mean closer and hide it.
        const int32_t rest = sum - diffs[worst];
        const int32_t meanRest = (rest + (k - 1) / 2) / (k - 1);
        const int32_t dist = std::abs(diffs[worst] - meanRest);
        if (dist <= nearLimit || dist >= farLimit) break;
        kept[worst] = false;
    }
    // positions leads back to the callers' index arrays; both sides are set to -1 so the pair
    // counts as missing everywhere.
    for (int32_t j = 0; j < count; ++j)
        if (!kept[j]) storedIdx[positions[j]] = probeIdx[positions[j]] = -1;
}

int32_t countExtraPairs(const FeatureUnit* stored, const FeatureUnit* probe, int32_t count,
                        const KeypointPair* lists, const AffineQ8* t, uint8_t* inliers)
{
    if (stored == nullptr || probe == nullptr || lists == nullptr || t == nullptr || inliers == nullptr)
        return 0;
    if (count > static_cast<int32_t>(kPairListMax)) count = kPairListMax;
    // The two lists lie back to back, count entries each, and inliers refers to the first one
    // only.
    const KeypointPair* primary = lists;
    const KeypointPair* secondary = lists + count;
    int32_t extra = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!validPair(secondary[i], stored, probe)) continue;
        const KeypointRecord& kp = probe->keypoints[secondary[i].probe];
        const KeypointRecord& ks = stored->keypoints[secondary[i].stored];
        // The matrix has 8 fraction bits, 256 being 1.0, and 128 rounds the sum. 64-bit products
        // keep large coordinates from overflowing.
        const int64_t mx = ((int64_t{t->a} * kp.x + int64_t{t->b} * kp.y + 128) >> 8) + t->tx;
        const int64_t my = ((int64_t{t->c} * kp.x + int64_t{t->d} * kp.y + 128) >> 8) + t->ty;
        const int64_t dx = mx - ks.x, dy = my - ks.y;
        // The mapped point has to land within 640 units of its stored partner, as 640 squared is
        // 409600. Offsets 600 and 200 give 400000 and pass.
        if (dx * dx + dy * dy >= 409600) continue;
        ++extra;
        for (int32_t j = 0; j < count; ++j) {
            if (!inliers[j] || !validPair(primary[j], stored, probe)) continue;
            const KeypointRecord& q = probe->keypoints[primary[j].probe];
            const int64_t ex = int64_t{q.x} - kp.x, ey = int64_t{q.y} - kp.y;
            // An inlier closer than 2048 units to this extra pair in the probe gives up its flag,
            // so one spot is not counted twice. The caller's array is changed by this.
            if (ex * ex + ey * ey < 4194304) inliers[j] = 0;
        }
    }
    int32_t flagged = 0;
    for (int32_t j = 0; j < count; ++j)
        flagged += inliers[j] ? 1 : 0;
    // Ten inliers and three extra pairs that clear two of them give 3 + 8 = 11.
    return cap31(extra + flagged);
}

void searchUnitCandidate(const FingerTemplate* tpl, const FeatureUnit* probe, uint8_t* map1, uint8_t* map2,
                         KeypointPair* survivors, const MatchParams* mp, int32_t slot, AffineQ8* t,
                         const ScoringParams* params, UnitMatch* um)
{
    const FeatureUnit* S = slotUnit(tpl, slot);
    if (S == nullptr || probe == nullptr || map1 == nullptr || map2 == nullptr || mp == nullptr ||
        t == nullptr || params == nullptr || um == nullptr)
        return;
    // The set A search writes every map entry the later searches of this unit read; under
    // rule set B it writes none.
    if (SensorTraitsOf(mp->sensorType).rulesSetB) {
        std::memset(map1, 0xFF, kKeypointMapBytes);
        std::memset(map2, 0, kKeypointMapBytes);
    }
    KeypointPair primary[kPairListMax], guided[kPairListMax];
    clearList(primary, kPairListMax);
    correspondenceSearch(S, probe, nullptr, primary, &mp->limits, mp->sensorType, map1, map2);
    const int32_t n = consensusPairs(tpl, probe, slot, kPairListMax, 2, 2, primary, t, survivors);
    um->pairs = um->bestPairs = n;
    // Without a pair there is no transform to guide the search, and 16 or more need no second
    // attempt.
    if (n >= 1 && n <= 15) {
        const CorrespondenceLimits g = guidedLimitsSetA(mp->sensorType);
        clearList(guided, kPairListMax);
        guidedSearch(S, probe, guided, t, &g, mp->sensorType, map1);
        AffineQ8 t2 = kIdentityAffineQ8;
        // No survivors are requested here, so the caller's list keeps those of the first search.
        const int32_t nb = consensusPairs(tpl, probe, slot, kPairListMax, 2, 2, guided, &t2, nullptr);
        if (nb > n) {
            int32_t share = 0, pixels = 0;
            // The overlap is measured with the first transform, before t is replaced.
            blockMaskOverlap(probe, S, t, params->halfResolution, &share, &pixels);
            // areaRatio has 8 fraction bits: a share of 120 with ratio 320 becomes 150.
            const int32_t area = static_cast<int32_t>((int64_t{share} * mp->areaRatio) >> 8);
            recheckTransform(S, probe, &t2, nb, &um->recheck, nullptr, mp->sensorType);
            um->refoundPercent = um->recheck.refoundPercent;
            um->matchedPercent = um->recheck.matchedPercent;
            *t = t2;
            // t already holds the guided transform whatever this test says. It only decides
            // whether bestPairs rises to nb; pairs stays at n.
            if (guidedAdopt(area, um->refoundPercent, um->matchedPercent, nb)) um->bestPairs = nb;
        }
    }
    // refoundPercent is read even if the guided branch wrote nothing, so the caller has to pass um
    // initialised.
    if (n >= 5 && um->refoundPercent < 30) {
        recheckTransform(S, probe, t, n, &um->recheck, nullptr, mp->sensorType);
        um->refoundPercent = um->recheck.refoundPercent;
        um->matchedPercent = um->recheck.matchedPercent;
    }
}

uint32_t refineUnitCandidate(const FingerTemplate* tpl, const FeatureUnit* probe, uint8_t* map1,
                             uint8_t* map2, const MatchParams* mp, int32_t slot, AffineQ8* t, UnitMatch* um)
{
    const FeatureUnit* S = slotUnit(tpl, slot);
    if (S == nullptr || probe == nullptr || map1 == nullptr || map2 == nullptr || mp == nullptr ||
        t == nullptr || um == nullptr)
        return ALG_E_NULL;
    // Only weak candidates are searched again; nine pairs in either count go straight to the final
    // adjustment.
    if (um->pairs < 9 && um->bestPairs < 9) {
        // Work happens on a copy, so t changes only when the central search is accepted.
        AffineQ8 work = *t;
        int32_t workCount = um->bestPairs;
        // With fewer than four pairs the current transform is too thin a guide, so the band search
        // supplies a new start from two lists, the second winning a tie.
        if (um->bestPairs < 4) {
            KeypointPair l1[kPairListMax], l2[kPairListMax];
            clearList(l1, kPairListMax);
            clearList(l2, kPairListMax);
            bandCorrespondenceSearch(S, probe, l1, l2, &mp->limits, 0, map1, map2);
            AffineQ8 t1 = kIdentityAffineQ8, t2 = kIdentityAffineQ8;
            const int32_t n1 = consensusPairs(tpl, probe, slot, kPairListMax, 2, 2, l1, &t1, nullptr);
            const int32_t n2 = consensusPairs(tpl, probe, slot, kPairListMax, 2, 2, l2, &t2, nullptr);
            work = n2 >= n1 ? t2 : t1;
            workCount = n2 >= n1 ? n2 : n1;
            // Only pairs is raised here; bestPairs keeps its earlier value.
            if (workCount > um->pairs) um->pairs = workCount;
        }
        if (workCount >= 3) {
            const CorrespondenceLimits g = guidedLimitsSetA(mp->sensorType);
            KeypointPair l3[kPairListMax];
            clearList(l3, kPairListMax);
            guidedSearchCentral(S, probe, l3, &work, &g);
            AffineQ8 t3 = kIdentityAffineQ8;
            const int32_t nc = consensusPairs(tpl, probe, slot, kPairListMax, 2, 2, l3, &t3, nullptr);
            // The central search has to beat the start it was guided by, not just equal it.
            if (nc > workCount) {
                RecheckCounts rc = {};
                recheckTransform(S, probe, &t3, nc, &rc, nullptr, mp->sensorType);
                int32_t scale = 0, angle = 0, skew = 0;
                transformGeometry(&t3, &scale, &angle, &skew);
                const bool shapeOk = skew < 10486 && scale >= 234 && scale <= 281;
                const int32_t R = rc.refoundPercent;
                // The higher the share found again, the fewer found pairs are needed: 42 percent
                // passes with 24, 50 percent with 12 and 76 percent with any number. More than 16
                // pairs pass regardless of the share, but the shape test always applies.
                if (shapeOk &&
                    ((R > 40 && rc.refound >= 24) || (R > 45 && rc.refound >= 12) || R > 75 || nc > 16)) {
                    *t = t3;
                    um->refoundPercent = R;
                    um->matchedPercent = rc.matchedPercent;
                    // The new count goes to refinedPairs; pairs and bestPairs are not replaced by
                    // it.
                    um->refinedPairs = nc;
                    um->recheck = rc;
                }
            }
        }
    }
    // A weak recheck ends here, before the bonus and the cap.
    if (um->refoundPercent <= 30) return ALG_OK;
    // A close fit earns one pair in each count. The cap comes afterwards, so 31 stays 31.
    if (um->recheck.meanDistance < 10) {
        ++um->pairs;
        ++um->bestPairs;
    }
    um->pairs = cap31(um->pairs);
    um->bestPairs = cap31(um->bestPairs);
    return ALG_OK;
}

void searchUnitCandidateB(const FingerTemplate* tpl, const FeatureUnit* probe, void* /*reserved*/,
                          const MatchParams* mp, int32_t slot, AffineQ8* t, UnitMatch* um)
{
    const FeatureUnit* S = slotUnit(tpl, slot);
    if (S == nullptr || probe == nullptr || mp == nullptr || t == nullptr || um == nullptr) return;
    uint8_t inliers[kPairListMax] = {};
    // Room for two lists: consensusPairsB works on the first half, and countExtraPairs reads the
    // second.
    KeypointPair lists[2 * kPairListMax];
    clearList(lists, 2 * kPairListMax);
    correspondenceSearch(S, probe, nullptr, lists, &mp->limits, mp->sensorType, nullptr, nullptr);
    // A minimum of 4 means at least five pairs have to be present, more than the guided pass below
    // asks for.
    int32_t n = consensusPairsB(tpl, probe, slot, kPairListMax, 4, 4, lists, t, inliers, nullptr, um->taken);
    int32_t extra = 0;
    if (n > 6) {
        extra = countExtraPairs(S, probe, kPairListMax, lists, t, inliers);
        // The extended count can only raise n; a lower one is kept in extraPairs alone.
        if (extra > n) n = extra;
    }
    um->extraPairs = extra;
    um->pairs = um->bestPairs = n;
    // Adds what the recheck found to both counts. Eight pairs with two weak close ones become 10,
    // and a mean distance below 5 with at least one pair found again makes it 11.
    auto grow = [um](const RecheckCounts& rc) {
        um->pairs += rc.weakClosePairs;
        um->bestPairs += rc.weakClosePairs;
        if (rc.refound >= 1 && rc.meanDistance < 5) {
            ++um->pairs;
            ++um->bestPairs;
        }
    };
    if (n >= 1 && n <= 15) {
        int32_t share = 0, pixels = 0;
        blockMaskOverlap(probe, S, t, static_cast<int32_t>(mp->halfResolution), &share, &pixels);
        KeypointPair guided[kPairListMax];
        clearList(guided, kPairListMax);
        guidedSearch(S, probe, guided, t, &kGuidedLimitsSetB, mp->sensorType, nullptr);
        AffineQ8 t2 = kIdentityAffineQ8;
        uint8_t flags2[kPairListMax] = {}, taken2[kKeypointMapSide] = {};
        // taken2 stays separate from um->taken until the guided result is adopted, since the
        // fallback recheck still needs the first marks.
        const int32_t nb =
            consensusPairsB(tpl, probe, slot, kPairListMax, 2, 2, guided, &t2, flags2, nullptr, taken2);
        RecheckCounts rc = {};
        recheckTransform(S, probe, &t2, nb, &rc, taken2, mp->sensorType);
        um->refoundPercent = rc.refoundPercent;
        um->matchedPercent = rc.matchedPercent;
        if (nb > n) {
            *t = t2;
            if (guidedAdopt(share, rc.refoundPercent, rc.matchedPercent, nb)) {
                um->bestPairs = nb;
                // The marks have to belong to the same pair set as bestPairs and recheck, so they
                // are replaced together.
                std::memcpy(um->taken, taken2, kKeypointMapSide);
                um->recheck = rc;
                grow(rc);
                // Returning here keeps grow from running twice and the adopted figures from being
                // overwritten.
                return;
            }
        }
    }
    // Reached when the guided search was skipped, found no more pairs or was turned down. In the
    // last case t is already the guided transform, and the percentages written above are replaced
    // by this recheck.
    RecheckCounts rc = {};
    recheckTransform(S, probe, t, n, &rc, um->taken, mp->sensorType);
    um->refoundPercent = rc.refoundPercent;
    um->matchedPercent = rc.matchedPercent;
    um->recheck = rc;
    grow(rc);
}
