// Count-table and geometry acceptance rules of the matcher of sensor types 9 and 10.
#include "algorithm/match/accept_rules_setb.h"

#include "algorithm/match/block_mask.h"
#include "algorithm/match/transform_refine.h"

namespace {

// Extended-mode tables indexed by a count of 5 to 18. X has no limit for 17: a count of 17
// never passes by it (the tests after it still may).
constexpr int32_t kNoLimit = 1 << 20; // above every score, safe to add to
// The agreement must be above the entry, and the first entry belongs to a count of 5: 5 pairs need
// more than 229, 18 need more than 192.
constexpr int32_t kY[14] = {229, 228, 226, 225, 225, 222, 220, 218, 214, 211, 207, 202, 201, 192};
constexpr int32_t kX[14] = {230, 230, 230, 225, 224, 222, 222, 222, 215, 214, 210, 208, kNoLimit, kNoLimit};
// Indexed by the pair count in the same way, but an upper bound: the differences must stay below
// the entry, and more pairs tolerate more of them.
constexpr int32_t kDifferenceLimit[14] = {90, 90, 100, 120, 120, 180, 250, 300, 350, 400, 450, 500, 500, 500};

// A count outside the table gets kNoLimit, so a comparison with "above" fails instead of reading
// past the array.
int32_t byCount(const int32_t* table, int32_t n)
{
    return n >= 5 && n <= 18 ? table[n - 5] : kNoLimit;
}

int32_t col(const int32_t* row, int32_t n)
{
    const int32_t c = n - 5;
    return c >= 0 && c < kScoreTableColumns ? row[c] : kNoLimit;
}

// Passes if either score alone beats its own row (0 or 1), or if both together beat the joint rows
// 2 and 3. add raises all four limits alike, which gives the caller a stricter version of the same
// test.
bool tableTest(const int32_t (*r)[kScoreTableColumns], int32_t n, int32_t s3, int32_t s5, int32_t add)
{
    return s3 > col(r[0], n) + add || s5 > col(r[1], n) + add ||
           (s3 > col(r[2], n) + add && s5 > col(r[3], n) + add);
}

int32_t minI(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

// True when the transform is near the identity at step k: small rotation and most of the probe
// mapped onto itself.
bool nearAt(const FeatureUnit* probe, const AffineQ8* t, int32_t k)
{
    int32_t theta = 0;
    transformRotationDeg(t, &theta);
    if (theta >= 5 * k && theta <= 360 - 5 * k) return false;
    RowSpans spans;
    const uint64_t inside = overlapRowSpans(probe->rows, probe->cols, probe->rows, probe->cols, t, &spans);
    // Step 1 allows less than 5 degrees and needs more than 85 percent inside; step 3 allows less
    // than 15 degrees and needs more than 75 percent.
    return inside * 100 > uint64_t(100 - 5 * (k + 2)) * probe->cols * probe->rows;
}

} // namespace

// Fills only the quality, coverage and defect words. countTableRule reads these together with the
// words from fillSummaryScores, so both must have run before it.
void fillSummaryQuality(CandidateSummary* s, const FeatureUnit* unit, const FeatureUnit* probe)
{
    if (s == nullptr || unit == nullptr || probe == nullptr) return;
    csWord(*s, kCsUnitQuality) = static_cast<int32_t>(unit->quality);
    csWord(*s, kCsProbeQuality) = static_cast<int32_t>(probe->quality);
    csWord(*s, kCsUnitCoverage) = static_cast<int32_t>(unit->coverage);
    // Word 12 is the probe's quality a second time, as the record defines it. The difference-limit
    // veto sets it against the coverage limit, so the probe's coverage may have been meant; the
    // literal reading is kept on purpose.
    csWord(*s, kCsProbeQuality2) = static_cast<int32_t>(probe->quality);
    csWord(*s, kCsUnitDefect) = static_cast<int32_t>(unit->defectLevel);
    csWord(*s, kCsProbeDefect) = static_cast<int32_t>(probe->defectLevel);
    csWord(*s, kCsProbeDefectFlag) = static_cast<int32_t>(probe->defectFlag);
}

void fillSummaryScores(CandidateSummary* s, const SummaryScores& in, int32_t so, int32_t co, uint32_t cols,
                       uint32_t rows, bool rescue)
{
    if (s == nullptr) return;
    // The rescue passes its own offsets (the matcher's plus 2) as so and co, so its word 4 is
    // score - max(so + 2, 0): the raised offset takes the place of the offset inside the max.
    const int32_t plainSo = so > 0 ? so : 0;
    // The stored counts are raised to at least 5, the first table column. The scores pay 4 points
    // for that: 3 pairs with a score of 220 and no offsets are stored as 5 pairs with 216.
    const bool fewPairs = in.pairs - co < 5, fewExtra = in.extraPairs - co < 5;
    const int32_t pairs = in.pairs - co > 5 ? in.pairs - co : 5;
    csWord(*s, kCsPairs) = pairs;
    csWord(*s, kCsExtra) = in.extraPairs - co > 5 ? in.extraPairs - co : 5;
    csWord(*s, kCsScore) = in.score - so - (fewPairs ? 4 : 0);
    csWord(*s, kCsScoreExtra) = in.score - plainSo - (fewExtra ? 4 : 0);
    csWord(*s, kCsAgreement) = in.agreement - so - (fewPairs ? 4 : 0);
    csWord(*s, kCsAgreementExtra) = in.agreement - plainSo - (fewExtra ? 4 : 0);
    // share is in 256ths of the probe area, so 128 on 100 by 100 pixels gives 5000. The product is
    // formed in 64 bits because it can pass the 32-bit range.
    csWord(*s, kCsOverlapPixels) = static_cast<int32_t>(int64_t{in.share} * cols * rows / 256);
    csWord(*s, kCsDifference) = in.differences;
    // Cleared first, so that a rescue record or one without a transform holds zeros here and no
    // values from an earlier use.
    for (int32_t k = kCsBestPairs; k <= kCsStrongSkew; ++k)
        csWord(*s, k) = 0;
    if (rescue) return;
    // The offset comes off twice here, but the result never falls below the stored pair count.
    const int32_t best = in.bestPairs - 2 * co;
    csWord(*s, kCsBestPairs) = best > pairs ? best : pairs;
    csWord(*s, kCsRefound) = in.refoundPercent;
    if (in.transform == nullptr) return;
    int32_t scale = 0, folded = 0, skew = 0;
    transformGeometry(in.transform, &scale, &folded, &skew);
    csWord(*s, kCsScaleFlag) = scale < 234 || scale > 281 ? 1 : 0;
    csWord(*s, kCsFoldedAngle) = folded >= 80 ? 1 : 0;
    // The limits are nested, so a strong skew always sets both words.
    csWord(*s, kCsSkew) = skew >= 5243 ? 1 : 0;
    csWord(*s, kCsStrongSkew) = skew >= 10486 ? 1 : 0;
}

const int32_t (*setBScoreRows(uint32_t sensorType))[kScoreTableColumns]
{
    return SensorTraitsOf(sensorType).setBScoreRows;
}

// Finds a pass from the tables, then applies the difference vetoes, and only then accepts. Strong
// is possible in extended mode alone and depends on counter, which the caller keeps: weaker hits
// count it down, a clear hit sets it to 0, and reaching 0 makes the unit strong.
void countTableRule(uint32_t sensorType, uint32_t extended, const CandidateSummary* sum, int32_t* counter,
                    const int32_t (*r)[kScoreTableColumns], uint32_t* strong, uint32_t* accept)
{
    if (strong != nullptr) *strong = 0;
    if (accept != nullptr) *accept = 0;
    if (sum == nullptr || counter == nullptr || r == nullptr || strong == nullptr || accept == nullptr)
        return;
    const CandidateSummary& s = *sum;
    auto w = [&](int32_t k) { return csWord(s, k); };
    int32_t n = w(kCsPairs);
    bool pass1 = false, pass2 = false;
    int32_t qualityLimit = 70, coverageLimit = 85, shift = 0;
    if (extended == 0) {
        // More than 20 pairs pass without any score. pass2 is the clear pass, with a margin of 7
        // points or more than 14 pairs, and it exempts the unit from the difference limit below.
        pass1 = n > 20 || (n >= 5 && tableTest(r, n, w(kCsScore), w(kCsAgreement), 0));
        pass2 = n > 14 || (n >= 5 && tableTest(r, n, w(kCsScore), w(kCsAgreement), 7));
    } else {
        // Refound points raise only the local count n: 75 percent adds 4. The difference limit
        // below reads the stored count again, without this bonus.
        if (w(kCsRefound) >= 61 && n >= 5 && w(kCsOverlapPixels) > 1500) n += 1 + (w(kCsRefound) - 60) / 5;
        const int32_t m = w(kCsUnitDefect) + w(kCsProbeDefect);
        const int32_t bw = w(kCsBestPairs), s5 = w(kCsAgreement);
        // The first condition that holds decides, so the order matters. Any defect ends the ladder
        // before the best-pairs tests. The last step gives a probe quality below 50 a limit 5
        // points lower: 10 best pairs then need more than 217.
        if (n > 18)
            pass1 = true;
        else if (n > 4 && s5 > byCount(kY, n))
            pass1 = true;
        else if (m != 0)
            pass1 = false;
        else if (bw >= 18)
            pass1 = true;
        else if (bw > 4 && s5 > byCount(kX, bw))
            pass1 = true;
        else if (w(kCsProbeQuality) >= 50)
            pass1 = false;
        else if (bw >= 17)
            pass1 = true;
        else if (bw < 5)
            pass1 = false;
        else
            pass1 = s5 > byCount(kY, bw) - 5;
        if (m > 0)
            pass2 = false;
        else
            pass2 = n > 15 || (n > 4 && s5 > byCount(kY, n) + 7);
        if (m > 0) {
            // Zero limits stop good quality from being a condition, so the difference test covers
            // defective images of any quality, with each limit lowered by 50.
            qualityLimit = coverageLimit = 0;
            shift = -50;
        }
    }
    if (!pass1) return;
    const int32_t s1 = w(kCsPairs), s8 = w(kCsDifference), s9 = w(kCsUnitQuality), s10 = w(kCsProbeQuality);
    if (s8 >= 500 && s10 >= 50 && s9 >= 50) return;
    if (w(kCsProbeQuality2) >= coverageLimit && w(kCsUnitCoverage) >= coverageLimit && !pass2 &&
        s10 >= qualityLimit && s9 >= qualityLimit) {
        if (s1 < 5) return;
        // Seven pairs must stay below 100 differences, or below 50 with defects. Above 18 pairs
        // there is no limit.
        if (s1 <= 18 && s8 >= kDifferenceLimit[s1 - 5] + shift) return;
    }
    *accept = 1;
    // Accept is settled by now; the returns from here on only leave strong at 0.
    if (extended == 0 || !(s10 > 20 && s9 > 20 && s8 < 300 && w(kCsAgreementExtra) > 214)) return;
    const int32_t e = w(kCsExtra);
    int32_t a = w(kCsScoreExtra), b = w(kCsAgreementExtra);
    if (e < 7 && w(kCsOverlapPixels) < 1280 && s10 >= 71 && s9 >= 71) {
        a -= 4;
        b -= 4;
    }
    const SetBCountLimits& lim = SensorTraitsOf(sensorType).setBCount;
    const int32_t limit1 = lim.lowCount, cap4 = lim.scoreCap, cap5 = lim.agreementCap, limit2 = lim.highCount;
    // At a low count, scores that do not beat row 4 or row 5 return without touching the counter,
    // so such a unit makes no progress towards strong.
    if (e <= limit1 && (e < 5 || (a <= col(r[4], e) && b <= col(r[5], e)))) return;
    if (e > limit2)
        *counter = 0;
    else if (e >= 6)
        *counter = a <= minI(col(r[4], e) + 6, cap4) && b <= minI(col(r[5], e) + 6, cap5) ? *counter - 1 : 0;
    else if (e == 5)
        *counter = *counter - 1;
    if (*counter == 0) *strong = 1;
}

// Can only clear the flags it is given, so it has to run after the rule that sets them. A missing
// input rejects.
void geometryRuleB(const FeatureUnit* unit, const FeatureUnit* probe, const CandidateSummary* sum,
                   const AffineQ8* t, uint32_t* strong, uint32_t* accept)
{
    if (strong == nullptr || accept == nullptr) return;
    auto reject = [&] { *strong = *accept = 0; };
    if (unit == nullptr || probe == nullptr || sum == nullptr || t == nullptr) return reject();
    const CandidateSummary& s = *sum;
    auto w = [&](int32_t k) { return csWord(s, k); };
    const int32_t s1 = w(kCsPairs), s5 = w(kCsAgreement), s7 = w(kCsOverlapPixels);
    const int32_t s9 = w(kCsUnitQuality), s10 = w(kCsProbeQuality), D = w(kCsDifference);
    const int32_t m = static_cast<int32_t>(probe->defectLevel + unit->defectLevel);
    const bool f = probe->defectFlag != 0;
    // 1. Weak agreement.
    if (s5 < 200 || (f && s7 < 2800 && s5 < 217 && s1 < 11) || (s5 <= 202 && s1 <= 11 && D > 370))
        return reject();
    // 2. Difference limit.
    int32_t limit = 350;
    if ((s5 > 202 || s1 > 11 || D < 371) && (s10 < 30 || s9 < 30)) limit = 300;
    if (probe->statusValue > 1 || unit->statusValue >= 2) limit = 100;
    // 3. Closeness to the identity.
    int32_t L = 3;
    // The loop goes from the loosest step to the strictest and stops at the first failure: failing
    // step 3 gives 0, step 2 gives 1, step 1 gives 2, and passing all keeps 3.
    for (int32_t k = 3; k >= 1; --k) {
        if (!nearAt(probe, t, k)) {
            L = 3 - k;
            break;
        }
    }
    // 4.-5. Limits by defects and closeness.
    if (m == 1) limit = L == 3 ? 200 : 250;
    if (L == 3) {
        const int32_t c = minI(limit, 280);
        const int64_t area = int64_t{probe->cols} * probe->rows;
        const int64_t base = s10 >= 20 && s9 >= 20 ? c : minI(c, 200);
        // At the closest placement the limit shrinks with the overlap: a base of 280 with half the
        // probe covered leaves 140. An empty probe gets 0 and avoids the division.
        limit = area > 0 ? static_cast<int32_t>(base * s7 / area) : 0;
    }
    if (L >= 2) {
        limit = minI(limit, 300);
        if (s10 < 20 || s9 < 20 || s5 <= 209) limit = minI(limit, 250);
    }
    // 6. Vetoes.
    const bool statusHigh = probe->statusValue > 1 || unit->statusValue > 1;
    // limit matters only at closeness 3; levels 2 and 1 have fixed bounds, rejecting from 301 and
    // 351 differences. Defects and closeness together reject without regard to differences, and
    // the closer the placement, the fewer defects are allowed.
    if ((f && L > 0) || (m >= 1 && L == 3) || (m >= 2 && L == 2) ||
        (L == 1 && (m > 3 || (m >= 2 && s5 < 210))) ||
        (f && (D > 120 || (D >= 81 && m >= 4 && s7 <= 2500))) ||
        (D > limit && L == 3 && (s5 < 227 || D > 250)) || (D >= 301 && L == 2) || (D >= 351 && L == 1) ||
        ((unit->quality < 5 || probe->quality < 5) && L > 0) || (D >= 501 && statusHigh))
        return reject();
    // 7. Defective images.
    if (m >= 2) {
        // With a large overlap and a defect sum of 2 or 3, up to 400 differences are tolerated,
        // otherwise 200.
        const int32_t q = s7 >= 2500 && m < 4 ? 400 : 200;
        if (D > q || (s7 < 1500 && s1 < 9) ||
            (m >= 4 && ((s7 < 2000 && s5 < 223) || (s7 < 2800 && s5 < 216))) ||
            (m == 6 && s7 <= 1800 && s1 < 12) || (f && s1 < 12 && s7 < 1900))
            return reject();
    }
    // 8. Strength.
    if (m == 0) return;
    // Any defect combined with closeness to the identity rules out strong, though the accept
    // stays.
    if (L > 0) {
        *strong = 0;
        return;
    }
    if (m >= 3 && D >= 220 && s5 < 224) *strong = 0;
}
