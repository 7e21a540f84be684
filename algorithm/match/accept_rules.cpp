// Acceptance rules of the main matcher. The thresholds are the tuning of the matcher; they are
// evaluated exactly in this order.
#include "algorithm/match/accept_rules.h"

#include "algorithm/match/block_mask.h"
#include "algorithm/match/transform_refine.h"

namespace {

// Turns the measurements in a UnitMatch into an accept and a strong flag by comparing them with
// fixed integer limits, where fewer pairs or a smaller overlap generally call for higher scores.
// decisionPipeline runs the two accepting rules first and then the vetoes, which can only clear
// flags. consistencyVeto also writes to the unit: it stores the closeness level and, on its longer
// path, the keypoint-free results, so it has to run before qualityVetoRules and defectImageRule
// read them. The sensor's traits and the offsets in MatchParams shift or switch single tests, but
// the order stays the same.
constexpr int32_t kN = kRuleNever;
// Slot i stands for a pair count of i + 7, with smaller and larger counts clamped to the ends. A
// slot holding kN can never be exceeded, so a count of 7 or less cannot pass by this table, while
// 8 pairs need more than 206. kN is also small enough that the callers can add 2 or 10 to it
// without overflow.
constexpr int32_t kPrimary1[8] = {kN, 206, 201, 196, 185, 185, 185, 185};
constexpr int32_t kPrimary2[8] = {kN, kN, kN, 207, 205, 203, 196, 187};
constexpr int32_t kPrimary3[8] = {kN, kN, 209, 208, 208, 207, 207, 207};

// The tables of countScoreRule start at a count of 4, so slot 0 (4 or fewer best pairs) never
// passes and slot 1 is a count of 5. Here a score equal to the entry is enough, unlike the strict
// comparison used with the kPrimary tables.
constexpr int32_t kThird0[10] = {kN, 207, 205, 200, 199, 193, 185, 185, 185, 185};
constexpr int32_t kThird1[10] = {kN, 207, 205, 202, 201, 195, 185, 185, 185, 185};
constexpr int32_t kAgreeWide[10] = {kN, 195, 195, 195, 185, 175, 170, 170, 160, 160};
constexpr int32_t kAgreeFew[10] = {kN, 205, 205, 205, 204, 204, 203, 200, 192, 180};
constexpr int32_t kAgree1[10] = {kN, 203, 203, 203, 203, 202, 201, 200, 192, 184};
constexpr int32_t kArea0[10] = {kN, 90, 85, 80, 73, 63, 55, 55, 55, 55};
constexpr int32_t kArea1[10] = {kN, 95, 88, 82, 75, 65, 55, 55, 55, 55};

int32_t clampIndex(int32_t v, int32_t hi)
{
    return v < 0 ? 0 : (v > hi ? hi : v);
}

// Counts the distortion flags, so a unit with both skewFlag and strongSkewFlag set weighs twice.
// Callers subtract a multiple of this sum from the agreement.
int32_t geometrySum(const UnitMatch* u)
{
    return static_cast<int32_t>(u->scaleFlag + u->skewFlag + u->strongSkewFlag);
}

void reject(int32_t* strong, int32_t* accept)
{
    *strong = 0;
    *accept = 0;
}

} // namespace

bool isNearPlacement(const AffineQ8* t, const FeatureUnit* probe, int32_t level, uint32_t sensorType)
{
    if (t == nullptr || probe == nullptr || probe->cols == 0 || probe->rows == 0) return false;
    // The rotation limit and the allowed loss both grow with the level, so a lower level is the
    // stricter test. At level 0 the angle limit is 0 and every theta from 0 to 360 fails below.
    const int32_t n = level > 3 ? 3 : (level < 0 ? 0 : level);
    const NearPlacement& k = SensorTraitsOf(sensorType).nearPlacement;
    const int32_t limit = k.degreesPerLevel * n, loss = k.lossPerLevel * n + k.lossBase;
    int32_t theta = 0;
    transformRotationDeg(t, &theta);
    // A rotation just under a full turn counts as small too: with a limit of 15, both 10 and 350
    // degrees go on to the area test.
    if (limit <= theta && theta <= 360 - limit) return false;
    RowSpans spans;
    const uint64_t inside = overlapRowSpans(probe->rows, probe->cols, probe->rows, probe->cols, t, &spans);
    // Both sides are multiplied out in 64 bits, so nothing is rounded by a division. With a loss
    // of 20 and a 100 by 100 probe, more than 8000 pixels must stay inside; exactly 8000 fails.
    return inside * 100 > uint64_t(100 - loss) * probe->cols * probe->rows;
}

int32_t consistencyVeto(UnitMatch* u, const MatchParams* m, const FeatureUnit* stored,
                        const FeatureUnit* probe, const AffineQ8* t, const ScoringParams* params,
                        int32_t pairCount, const KeypointPair* pairs)
{
    const uint32_t type = m->sensorType;
    const SensorTraits& traits = SensorTraitsOf(type);
    int32_t L = 0;
    // The tests run from the loosest level to the strictest, and each one passed raises L. So L =
    // 0 is far from the identity and L = 3 is closest to it, the reverse of the level numbers
    // passed in.
    if (isNearPlacement(t, probe, 3, type)) {
        L = 1;
        if (isNearPlacement(t, probe, 2, type)) {
            L = 2;
            if (isNearPlacement(t, probe, 1, type)) L = 3;
        }
    }
    // Stored before the first return, so the later rules find a valid closeness level whichever
    // way this method ends.
    u->closenessLevel = L;
    const int32_t P = u->pairs, B = u->bestPairs, S = u->overlapScore, A = u->agreement;
    const int32_t mu = u->unitDefectLevel, mp = u->probeDefectLevel, ms = mu + mp;
    const int32_t qp = u->probeQuality, qu = u->unitQuality, cp = u->probeCoverage;
    const int32_t g = geometrySum(u);
    int32_t v = 0;
    // From here on v collects the veto as 0 or 1. Later steps only set it to 1, and some are tried
    // only while it is still 0.
    if (u->strongSkewFlag && ms >= 4) v = A < 200;
    if (traits.vetoesDefectiveNearPlacement && ms >= 4 && L >= 1)
        v = 1;
    else if (v == 0 && qp < 6 && ((cp < 80 && ms >= 2) || cp < 50))
        v = L > 0;
    if (mu >= 1 && mp >= 1 && qp < 3) {
        v = 1;
    } else if (v == 0) {
        if (qp <= 15 && L == 3 && S == kOverlapUndecided && B <= 12)
            v = 1;
        else if (qp <= 50 && qu < 50 && P < 6 && L == 3)
            v = 1;
    }
    int32_t limit;
    // The limit on best pairs decides which units are worth the costly keypoint-free check below.
    // Two undefective images, or a placement far from the identity, take the sensor's limit. Since
    // L = 3 gets in here only with ms = 0, the quality bonus of 3 or 6 never combines with the
    // defect bonus.
    if (ms == 0 || L < 2) {
        limit = traits.consistencyPairLimit;
        limit += 2 * ms;
        if (qp < 50 && L == 3) {
            limit += 3;
            if (qp < 25) limit += 3;
        }
    } else {
        // Defective images placed close to the identity get a fixed limit instead: 24 best pairs
        // at L = 2 and 26 at L = 3.
        limit = 2 * L + 20;
    }
    const bool gate = B <= limit && qp < 90 && !((mu < 1 || mp < 1) && L == 0);
    const bool closeWeak = A - g < 196 && L == 3;
    if (closeWeak) v = 1;
    if ((closeWeak || L >= 1) && cp < 30 && qp < 30) v = 1;
    // Past this point v is 0 and L is at least 1. A return here leaves keypointFreeScore and
    // keypointFreeAgreement as they were in the unit.
    if (m->probeStatus != 0 || v == 1 || !gate || L == 0 || cp < 40) return v;

    int32_t Ka = 0, share = 0;
    const int32_t Kf = keypointFreeOverlapScore(probe, stored, pairs, pairCount, t, params, &Ka, &share);
    u->keypointFreeScore = Kf;
    u->keypointFreeAgreement = Ka;
    int32_t a2 = Ka - 2 * g;
    const int32_t a1 = A - 2 * g;
    // At the loosest closeness a good keypoint agreement settles the matter in the unit's favour:
    // 206 is enough without defects, 220 is needed with them.
    if (L == 1 && (ms == 0 || a1 >= 220) && a1 >= 206) return v;
    if (ms > 0) {
        // w picks the milder test, in which a decided keypoint-free overlap score lowers the
        // needed agreement from 210 to 196. Without w, 210 is needed either way.
        const bool w = traits.lenientDefectAgreement || (L != 3 && ms < 3) || ms < 2 || qp >= 30;
        if (w) {
            if ((Kf == kOverlapUndecided && a2 < 210) || (Kf != kOverlapUndecided && a2 < 196)) v = 1;
        } else if (a2 < 210) {
            v = 1;
        }
        // The closest placement has to reach 200 as well, even where the milder test let 196
        // through.
        if (L != 3) return v;
        return a2 < 200 ? 1 : v;
    }
    // Without defects, the closest placement loses 3 points first. With Ka = 214, no distortion
    // flags and L = 3, a2 is 211: vetoed if the overlap score is undecided (212 needed), kept if
    // it is decided (196 needed).
    if (L == 3) a2 -= 3;
    if (Kf == kOverlapUndecided && a2 < 212) return 1;
    if (a2 < 196) return 1;
    return v;
}

// Keeps two versions of the agreement: d, less the score offset, decides accept, while a, without
// the offset but with more penalties, mostly decides strong. The pair counts are adjusted first
// because they select the table slots.
void primaryAcceptRule(const UnitMatch* u, const MatchParams* m, int32_t areaFlag, int32_t* strong,
                       int32_t* accept, int32_t* marginal)
{
    const int32_t P = u->pairs, B = u->bestPairs, S = u->overlapScore, R = u->refoundPercent;
    const int32_t Ar = u->overlapArea, co = m->countOffset;
    const int32_t fk = static_cast<int32_t>(u->skewFlag), fs = static_cast<int32_t>(u->scaleFlag);
    int32_t Pp = P, Bp = B, a = u->agreement, d = u->agreement - m->scoreOffset;
    // d was taken before this line, so the penalty for few pairs makes strong harder to reach but
    // not accept.
    if (P <= 4) a -= 4;
    // Each started step of 5 percent above 60 adds one pair: R = 61 adds 1, R = 75 adds 4. Units
    // with 4 pairs or fewer get no bonus, so refinding cannot make up for a tiny base.
    if (R >= 61 && P > 4) {
        const int32_t k = (R - 60) / 5;
        Pp += k + 1;
        Bp += k + 1;
    }
    // A small overlap takes pairs away again, one per started step of 10 below 128: an area of 100
    // costs 3. decisionPipeline passes 0 for areaFlag and so skips this.
    if (areaFlag && Ar < 128) {
        const int32_t k = (128 - Ar) / 10;
        Pp -= k + 1;
        Bp -= k + 1;
    }
    // Only i1 and i2 are shifted by the count offset. i3 selects the limit for strong and works on
    // the unshifted count.
    const int32_t i1 = clampIndex(Pp - co - 7, 7), i2 = clampIndex(Bp - co - 7, 7),
                  i3 = clampIndex(Bp - 7, 7);
    if (m->typeFlag == 1 && Bp <= 10) {
        d -= 4 * (fk + fs);
        a -= 4 * (fk + fs);
    }
    // 14 adjusted pairs are accepted whatever the score. Below that one table is enough: with a
    // count offset of 0, Pp = 9 needs d above 201, or Bp = 10 needs d above 207.
    const int32_t acc = (d > kPrimary1[i1] || d > kPrimary2[i2] || Pp >= 14) ? 1 : 0;
    if (SensorTraitsOf(m->sensorType).primaryRulePenalties) {
        if (Pp < Bp && Pp < 8 && fk) a -= 6;
        if (Ar <= 100 && Bp <= 11 && R <= 65) a -= 2;
    }
    int32_t st = 0;
    // Strong is only possible on top of accept. Units with 4 adjusted pairs or fewer also need an
    // overlap score of 235 or an agreement of 217 to be considered.
    if (acc && !(Pp <= 4 && S < 235 && a < 217)) {
        st = (a > kPrimary3[i3] || (a >= 195 && Pp >= 16) || (a >= 190 && Pp >= 18) ||
              (Bp > 18 && Pp > 10 && a > 195) || (R > 60 && d >= 198 && Pp > 12) ||
              (Bp > 16 && Pp > 10 && d > 200))
                 ? 1
                 : 0;
    }
    // Marginal marks an accept that only just cleared its limits. With table entries 185 and 205
    // and d = 190, the unit is accepted through the first and marginal because 190 is below 195. A
    // kN slot puts no upper bound on d here.
    if (marginal != nullptr)
        *marginal =
            (acc && !(Pp > 20 && d >= 185) && d < 205 && d < kPrimary1[i1] + 10 && d < kPrimary2[i2] + 10)
                ? 1
                : 0;
    // Level 2 looks at the raw pair counts, so bonus pairs from refinding cannot lift a unit to
    // it.
    if (st == 1 && P > 7 && B > 11 && u->matchedPercent > 35) st = 2;
    *strong = st;
    *accept = acc;
}

// The same penalty p comes off both scores before any comparison. Pass then works with the offsets
// from MatchParams, while strong uses the unshifted count and scores with its own stricter limits.
void countScoreRule(const UnitMatch* u, const MatchParams* m, int32_t* strong, int32_t* pass)
{
    const int32_t P = u->pairs, B = u->bestPairs, A = u->agreement, T3 = u->thirdOneRatio,
                  Ar = u->overlapArea;
    const int32_t fk = static_cast<int32_t>(u->skewFlag), fK = static_cast<int32_t>(u->strongSkewFlag);
    const int32_t *third, *agree, *area;
    int32_t p = 0;
    if (m->typeFlag == 1) {
        third = kThird1;
        agree = kAgree1;
        area = kArea1;
        if (B <= 10 || P < 4) p = 5 * ((P < 4 ? 1 : 0) + fk);
    } else {
        third = kThird0;
        agree = P <= 4 ? kAgreeFew : kAgreeWide;
        area = kArea0;
        // The area terms add up: an area of 70 costs 6, and with skewFlag set the penalty is 11.
        // Above 13 best pairs there is none.
        if (B <= 13) p = 3 * ((Ar <= 90 ? 1 : 0) + (Ar <= 75 ? 1 : 0)) + 5 * (fK + fk);
    }
    const int32_t a = A - p, t = T3 - p, so = m->scoreOffset;
    const int32_t i1 = clampIndex(B - m->countOffset - 4, 9), i2 = clampIndex(B - 4, 9);
    // All three limits must hold together. With typeFlag 0, no offsets, P = 3 and B = 5, the unit
    // needs t of at least 207, a of at least 205 and an area of at least 90.
    int32_t ps = (t - so >= third[i1] && a - so >= agree[i1] && Ar >= area[i1]) ? 1 : 0;
    const bool weak = SensorTraitsOf(m->sensorType).strictFewPairStrongRule &&
                      ((B < 8 && (a < 215 || t < 212)) || (B <= 9 && t <= 203));
    // Strong wants 10 more area than pass, but never more than 100: 8 best pairs with typeFlag 0
    // need 83.
    const int32_t areaNeed = area[i2] + 10 < 100 ? area[i2] + 10 : 100;
    int32_t st = 0;
    // Strong also sets pass, so a strong unit cannot come out unaccepted when the offsets made the
    // pass test fail. With 4 best pairs or fewer the kN slot blocks strong even if P is 6 or more.
    if ((P >= 6 || B >= 16) && !weak && t >= third[i2] + 2 && a >= 206 && Ar >= areaNeed) {
        st = 1;
        ps = 1;
    }
    *strong = st;
    *pass = ps;
}

// Takes back strong only; the caller's accept is not touched. The limits are on t, the sum of both
// scores, without the offsets from MatchParams.
void overlapVetoRules(const UnitMatch* u, const MatchParams* m, int32_t* strong)
{
    if (!*strong) return;
    const int32_t P = u->pairs, B = u->bestPairs, S = u->overlapScore, A = u->agreement,
                  T3 = u->thirdOneRatio;
    const int32_t Ar = u->overlapArea, R = u->refoundPercent, M = u->matchedPercent, t = T3 + A;
    if (B < 11 && T3 < 180) {
        *strong = 0;
    } else if ((Ar < 45 && B < 9 && t < 447) || (Ar < 65 && B < 7 && t < 445) ||
               (Ar < 75 && B < 16 && t < 431) || (Ar < 128 && B < 12 && t < 426) ||
               (Ar < 105 && P < 9 && t < 437) || (Ar < 128 && P < 8 && t < 411) || (Ar < 30 && P < 10) ||
               (P < B && P <= 7 && B <= 12 && A <= 215 && R <= 65 && t <= 420)) {
        *strong = 0;
    }
    // Units with typeFlag 1 finish inside this block and never reach the stricter tests after it.
    if (m->typeFlag == 1) {
        if (P <= B && P < 8 && A < 219 && R < 66 && t <= 420) *strong = 0;
        if (S == kOverlapUndecided) {
            if (t >= 390) return;
            if (B < 15) *strong = 0;
        }
        if (t >= 390 || B > 12 || M >= 20) return;
        if (R < 40) *strong = 0;
        return;
    }
    if ((B < 17 && t < 401) || (B < 9 && t <= 420)) *strong = 0;
    if (u->scaleFlag && P < 7 && t < 410 && B < 15 && M < 20) *strong = 0;
    // The remaining tests apply only where the overlap score gave no decision. Ten or more pairs
    // without skew or scale change are excused from the matched percentage.
    if (S != kOverlapUndecided) return;
    if (u->strongSkewFlag) *strong = 0;
    if (P >= 10 && !u->skewFlag && !u->scaleFlag) return;
    if (M < 15) *strong = 0;
}

// A hit in any test clears both flags, and nothing here sets them again. Counts and agreement are
// taken less the offsets (b, p, d), but T3 is not, and a few tests use the raw counts on purpose
// of the comparison they make.
void finalVetoRules(const UnitMatch* u, const MatchParams* m, int32_t* strong, int32_t* accept)
{
    const int32_t P = u->pairs, B = u->bestPairs, S = u->overlapScore, T3 = u->thirdOneRatio,
                  Ar = u->overlapArea;
    const int32_t b = B - m->countOffset, p = P - m->countOffset, d = u->agreement - m->scoreOffset;
    const int32_t t = T3 + d, M = u->matchedPercent;
    const bool fk = u->skewFlag != 0;
    if ((fk || P < 7) && t < 390 && b < 15) reject(strong, accept);
    // An undecided overlap score with a non-zero probeStatus rejects the unit whatever its other
    // scores.
    if (S == kOverlapUndecided && m->probeStatus != 0) reject(strong, accept);
    if (S == kOverlapUndecided && T3 < 175 && (P < 6 || fk || (P < 13 && Ar < 180))) reject(strong, accept);
    if (p < b) {
        if ((((p < 6 && d < 203) || (Ar < 86 && p < 6 && d < 213)) && T3 < 202) ||
            (Ar <= 40 && p <= 6 && d <= 218 && T3 <= 203))
            reject(strong, accept);
    }
    // The smaller the overlap, the higher the sum needed. An area of 70 with b = 7 needs 430,
    // while an area of 80 with b = 6 needs 416.
    if (*accept) {
        if ((Ar < 128 && p < 7 && t < 401) || (Ar < 40 && b < 6 && t < 440) || (Ar < 75 && b < 8 && t < 430))
            reject(strong, accept);
        else if (Ar < 95 && ((b < 7 && t < 416) || (b < 12 && t < 410)))
            reject(strong, accept);
        else if (Ar < 105 && b <= 15 && t < 395)
            reject(strong, accept);
    }
    if (*accept) {
        if ((b < 9 && t < 391 && d < 216) || (b < 12 && t < 386 && d < 210) ||
            (b <= 15 && t <= 380 && d < 205))
            reject(strong, accept);
    }
    // A non-zero typeFlag ends here, so the tighter limits below, including the sensor's test for
    // weak accepts, cover typeFlag 0 only.
    if (m->typeFlag != 0 || !*accept) return;
    // For areas under 75 the block above already demanded 430 for b below 8, so this adds limits
    // for b from 8 to 10: 417 at 8 and 413 at 9 and 10.
    if (Ar < 75 && ((b < 9 && t < 417) || (b < 11 && t < 413)))
        reject(strong, accept);
    else if (Ar < 105 && ((b < 9 && t < 410) || (b < 11 && t < 405)))
        reject(strong, accept);
    else if (Ar < 128 && t < 416 && (b <= 6 || (p <= 5 && b <= 9)))
        reject(strong, accept);
    if (*accept) {
        if (b < 17 && t < 386 && d < 216)
            reject(strong, accept);
        else if (b <= 12 && ((t < 401 && d < 200) || (t < 391 && d < 216)))
            reject(strong, accept);
        else if ((b < 11 && t < 396 && d < 216) || (b < 9 && t < 401 && d < 220) ||
                 (b <= 7 && t <= 408 && d < 220))
            reject(strong, accept);
    }
    if (*accept && p < b) {
        if ((p < 5 && b < 13 && t < 411 && d < 211) || (p < 7 && b < 13 && t < 406 && d < 209) ||
            (p < 9 && b < 13 && t < 401 && d < 206) || (p <= 9 && b <= 18 && t <= 372 && d <= 196))
            reject(strong, accept);
    }
    // With few pairs on both counts the sum must reach 420 at any area, 430 below an area of 128
    // and 440 below 35.
    if (p < 6 && b < 10 && ((Ar < 35 && t < 440) || (Ar < 128 && t < 430) || t < 420)) reject(strong, accept);
    if (p < 10 && t < 385 && d < 205) reject(strong, accept);
    // This reads strong as overlapVetoRules left it, so a unit that lost its strong flag there can
    // now lose its accept as well.
    if (SensorTraitsOf(m->sensorType).rejectsWeakAccepts && *accept && !*strong) {
        if (M < 35 && P < 10 && B < 18 && t < 415 && d <= 210) reject(strong, accept);
        if (P == 3 && t < 398 && M < 20) reject(strong, accept);
    }
}

// The flags are both input and output: what the caller has already set is kept unless a veto
// clears it. countScoreRule is the fallback for units primaryAcceptRule did not accept.
void decisionPipeline(const UnitMatch* u, const MatchParams* m, int32_t* strong, int32_t* accept)
{
    if (!*accept || !*strong) {
        int32_t s = 0, a = 0;
        primaryAcceptRule(u, m, 0, &s, &a, nullptr);
        *accept |= a;
        *strong |= s;
    }
    if (!*accept) {
        int32_t s = 0, ps = 0;
        // Strong is overwritten here, not merged, so a strong flag that came in without an accept
        // does not survive.
        countScoreRule(u, m, &s, &ps);
        *strong = s;
        *accept |= ps;
    }
    // The strong veto must run first, because finalVetoRules treats accepted units that are not
    // strong more severely.
    if (*strong) overlapVetoRules(u, m, strong);
    if (*accept) finalVetoRules(u, m, strong, accept);
}

// Each test either weakens (clears strong) or rejects (clears both), so a later test can add to an
// earlier result but not undo it. The unit must have been through consistencyVeto, whose
// closenessLevel and keypointFreeScore are read here.
void qualityVetoRules(const UnitMatch* u, const MatchParams* m, uint32_t probeDefectFlag, int32_t* strong,
                      int32_t* accept)
{
    const int32_t P = u->pairs, A = u->agreement, T3 = u->thirdOneRatio, Ar = u->overlapArea;
    const int32_t L = u->closenessLevel, Kf = u->keypointFreeScore, g = geometrySum(u);
    const int32_t mu = u->unitDefectLevel, mp = u->probeDefectLevel, ms = mu + mp;
    const int32_t qp = u->probeQuality, qu = u->unitQuality, cp = u->probeCoverage, cu = u->unitCoverage;
    const bool fk = u->skewFlag != 0, fs = u->scaleFlag != 0, fK = u->strongSkewFlag != 0;
    // Every distortion flag costs 3 points in the sum: A = 210, T3 = 200 and two flags give t =
    // 404.
    const int32_t h = A - 3 * g, t = h + T3, q = qp + qu;
    const SensorTraits& traits = SensorTraitsOf(m->sensorType);
    auto weaken = [strong] { *strong = 0; };
    auto rej = [strong, accept] { reject(strong, accept); };

    if (m->typeFlag == 1 && t <= 410 && P < 12) weaken();
    if (t < 431 && P < 10 && L >= 2 && Kf == kOverlapUndecided && qp < 30) weaken();
    if (Ar < 45 && (fk || fs || t < 425)) rej();
    if (cp < 50 && (L >= 2 || g >= 1)) rej();
    if (fk && L >= 1) rej();
    if (fK && t < 420 && P < 12) weaken();
    if (L > 0 && qp < 15) weaken();
    if (ms >= 6 && probeDefectFlag && t < 390 && A < 205) {
        weaken();
        if (t < 380) *accept = 0;
    }
    // More pairs excuse a lower sum for close placements: 421 is needed below 13 pairs, 401 below
    // 17 and 390 up to 19.
    if (L >= 2 && ((t < 421 && P < 13) || (t < 401 && P < 17) || (t < 390 && P <= 19))) {
        weaken();
        if (ms > 0 && T3 < 185 && t < 396 && P < 17) *accept = 0;
    }
    if (mp > 0) {
        if (mu == 0) {
            if (L >= 1 && qu - qp > 30) weaken();
        } else {
            if (t < 410 && fk) weaken();
            if ((t < 420 && L == 3) || (t < 400 && L == 2) || (t < 390 && L == 1)) rej();
        }
    }
    if (qp < 20 && L == 3 && t < 410) rej();
    if (qp < 3 && L >= 2 && P < 15) rej();
    if (traits.weakensClosestLowScores && L == 3 && t < 420) weaken();
    // The floor for every unit: 370, or 380 once the placement is at all close to the identity.
    if ((L > 0 && t < 380) || t < 370) rej();
    if (traits.rejectsDefectiveProbes && t < 410 && P < 12 && ms >= 6 && probeDefectFlag) rej();
    if (t < 390 && A < 205 && fk) weaken();
    if (probeDefectFlag && mp > 0 && mu >= 1) {
        if (qp < 30 && P < 8) rej();
        if ((t < 410 && P < 8) || (t < 400 && P < 16)) rej();
        // Skew raises all the limits of this block by 5. At L = 2 without skew, a sum below 415
        // rejects and one from 415 to 419 only weakens.
        const int32_t e = fk ? 5 : 0;
        if (L >= 3) {
            if (t < e + 435) rej();
        } else if (L >= 2) {
            if (t < e + 415) rej();
        } else if (L >= 1) {
            if (t < e + 405) rej();
        }
        if (L >= 3) {
            if (t < e + 430) weaken();
        } else if (L >= 2) {
            if (t < e + 420) weaken();
        } else if (L >= 1) {
            if (t < e + 412) weaken();
        }
        if (t < 390 && fk) rej();
    }
    const bool low = qp < 45 && cp < 85 && qu < 45 && cu < 85;
    if (q < 120 && L >= 2) {
        if (t < 410)
            rej();
        else if (t < 420)
            weaken();
    }
    if (qp < 35 && L >= 2) rej();
    // The rest is for poor image pairs only: a quality sum below 80, or both images low in quality
    // and coverage.
    if (!low && q >= 80) return;
    const int32_t e = (qp < 30 && (cp < 60 || ms > 0)) ? 5 : 0;
    // A poor pair at the closest placement is rejected whatever it scored.
    if (L >= 3)
        rej();
    else if (L == 2 && t < e + 416)
        rej();
    else if (L == 1 && t < e + 400)
        rej();
    if ((L >= 2 && t < e + 420) || (L >= 1 && t < e + 405)) weaken();
}

// Returns 1 when the defect statistics, the distortion flags or the closeness speak against the
// unit, and 0 for missing input or a probe without defects. closenessLevel must be set beforehand.
int32_t defectImageRule(const UnitMatch* u, const DefectImageStats* k)
{
    if (u == nullptr || k == nullptr || u->probeDefectLevel < 1) return 0;
    int32_t c, f, r;
    // The same limits serve both pixel values: the dominant one selects which set of counts and
    // shares is tested.
    if (k->dominantValue == 1) {
        c = k->k11;
        f = k->both1OfAll;
        r = k->both1OfNonBoth0;
    } else {
        c = k->k00;
        f = k->both0OfAll;
        r = k->both0OfNonBoth1;
    }
    const int32_t C = k->areaShare, P = u->pairs, B = u->bestPairs, A = u->agreement, Ar = u->overlapArea;
    const int32_t ms = u->unitDefectLevel + u->probeDefectLevel, g = geometrySum(u);
    const bool Y = k->keyScore == kOverlapUndecided, G = g > 0;
    if (u->unitDefectLevel > 0) {
        // One clause is enough. Some, such as Ar < 90 with B < 16, look only at the unit's own
        // measurements and hit whatever the statistics say.
        const bool hit =
            (C >= 221 && ((ms >= 4 && c > 100 && f > 10 && r >= 71) ||
                          (c >= 251 && f > 15 && A < 208 && r >= 121) || (c >= 181 && f >= 21 && A < 200) ||
                          (c >= 121 && f >= 11 && ((A < 200 && Y) || (P < 18 && G && A < 220))) ||
                          (c > 100 && f > 10 && P < 18 && G && A < 215 && Y) ||
                          (c >= 141 && ((f > 10 && r > 160) || (f > 20 && r > 100)) && Y) ||
                          (c >= 401 && f >= 21 && g >= 1))) ||
            (r > 85 && ((ms > 3 && ((c > 180 && f > 30) || (c > 220 && f > 20))) ||
                        (ms > 5 && c > 100 && f > 15 && Y))) ||
            (C > 235 && c > 145 && f > 15 && P < 14 && Y) ||
            (G && C >= 211 && ((r >= 51 && P < 15) || (r > 120 && P < 22))) ||
            (G && ((C >= 181 && r > 120 && P < 15) || (c > 150 && f > 20 && A < 208 && P < 10) ||
                   (c >= 121 && r >= 51 && C >= 181 && A < 208))) ||
            (C >= 141 && c >= 81 && ms > 5 && P < 10) || (c > 185 && r >= 105 && f >= 31 && Y) ||
            (f >= 21 && ((r > 235 && f > 70 && P < 13) ||
                         (c > 200 && ((ms > 3 && r >= 80 && A < 197) || (r >= 160 && C > 230))) ||
                         (ms > 5 && A < 191))) ||
            (ms >= 3 && A < 209 && P < 14 && ((f >= 13 && r >= 185) || (f >= 21 && c > 100))) ||
            (r > 120 && A < 200 && P < 13) || (Ar < 90 && B < 16) || (Ar < 128 && B <= 15 && r >= 55) ||
            (c > 145 && r >= 90 && f > 20) || (c >= 201 && r >= 120 && f >= 16) ||
            (c >= 101 && r > 100 && f >= 21) || (Ar >= 221 && c >= 151 && r > 100 && C >= 221);
        if (hit) return 1;
    }
    // Two or more distortion flags are enough alone. A single one counts only with C of at least
    // 211, r of at least 101 and fewer than 10 pairs.
    if (G && !(g < 2 && (C < 211 || r < 101 || P >= 10))) return 1;
    return u->closenessLevel >= 1 ? 1 : 0;
}

int32_t secondChanceScore(const UnitMatch* u, const MatchParams* /*m*/)
{
    const int32_t B = u->bestPairs, A = u->agreement, T3 = u->thirdOneRatio, Ar = u->overlapArea;
    const bool pass =
        (B >= 5 && A >= 226 && T3 >= 176 && Ar >= 91) || (B >= 5 && A >= 216 && T3 >= 176 && Ar >= 131) ||
        (B >= 7 && A >= 214 && T3 >= 176 && Ar >= 141) || (B >= 8 && A >= 209 && T3 >= 191 && Ar >= 106) ||
        (B >= 8 && A + T3 >= 416 && Ar >= 56) || (B >= 7 && A + T3 >= 426 && Ar >= 56);
    if (!pass) return 0;
    // Scales the best pairs so that 31 give 100, in integer steps: 8 pairs give 2063 / 31 = 66,
    // then 6600 >> 8 = 25. The smallest passing count, 5, gives 16, so a pass is never mistaken
    // for 0.
    return (((B * 256 + 15) / 31) * 100) >> 8;
}
