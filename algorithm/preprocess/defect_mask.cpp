// Defect-mask detection, merge and history.
#include "algorithm/preprocess/defect_mask.h"

#include <algorithm>
#include <cstring>

#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"
#include "platform/endian.h"

// Static storage starts zeroed, so count is 0 and the first merge has no earlier masks to vote.
// Every caller of the accessor below shares this one ring.
static DefectRing gDefectRing;

DefectRing* preprocess_defect_ring()
{
    return &gDefectRing;
}

static int32_t countNonZero(const uint8_t* m, int32_t n)
{
    int32_t c = 0;
    for (int32_t i = 0; i < n; ++i)
        c += m[i] != 0;
    return c;
}

// Two closings (dilation then erosion, twice) of a 0/255 mask in place.
static bool closeTwice(uint8_t* mask, int32_t rows, int32_t cols)
{
    // The mask cannot be its own target, since each step reads neighbouring source pixels; the
    // second plane takes the dilation and the erosion brings the result back into the caller's
    // buffer.
    AlgScratch<uint8_t> tmp(static_cast<size_t>(rows) * cols, kAlgUninitialised);
    if (!tmp) return false;
    for (int pass = 0; pass < 2; ++pass) {
        dilateCross(mask, tmp.get(), static_cast<uint32_t>(rows), cols);
        erodeCross(tmp.get(), mask, static_cast<uint32_t>(rows), cols);
    }
    return true;
}

// The result is used as a divisor, so a count of 0 (no pixel at 255, or no work plane) becomes 1
// and the average is then taken over a single component. Only pixels equal to 255 count, so weak
// marks of 128 must not be passed in.
static int32_t componentsOrOne(const uint8_t* mask, int32_t rows, int32_t cols)
{
    const int32_t k = countComponents(mask, rows, cols, 255);
    return k > 0 ? k : 1;
}

namespace {

// The limits of the strong-defect rules of one call; a rule that does not apply has its flag 0.
struct StrongRules {
    int32_t maxThreshold, meanContrast, contrastLimit, threeMeans, triple, doubleLimit, halfStep, mean, thrC;
    // As -1 has all bits set, ANDing a flag with a comparison mask keeps the rule whole, and 0
    // removes it.
    int32_t flag0, flag1, var3500, var4500, strict; // each 0 or -1
};

// Marks 255 the pixels of a row span inside the area that meet a strong-defect rule, every rule
// taken by arithmetic on all pixels; the count of marks.
DIRO_VECTOR_CLONES
uint32_t markStrongRow(const uint16_t* __restrict diff, const uint16_t* __restrict contrast,
                       const uint8_t* __restrict area, uint32_t n, const StrongRules& r,
                       uint8_t* __restrict out)
{
    uint32_t marked = 0;
    for (size_t x = 0; x < n; ++x) {
        const int32_t d = diff[x], c = contrast[x];
        // Negating a comparison gives 0 or -1, so AND and OR combine the rules without a branch in
        // the loop.
        const int32_t over = -static_cast<int32_t>(d > r.maxThreshold);
        const int32_t rule =
            (r.flag0 & over & -static_cast<int32_t>(c > r.meanContrast)) |
            (r.flag1 & over & -static_cast<int32_t>(c < r.contrastLimit)) |
            (r.var3500 & over & -static_cast<int32_t>(2 * c > r.threeMeans)) |
            (-static_cast<int32_t>(d > r.triple) & -static_cast<int32_t>(c > r.meanContrast)) |
            (-static_cast<int32_t>(d > r.doubleLimit) & -static_cast<int32_t>(c > 2 * r.meanContrast)) |
            (r.var4500 & -static_cast<int32_t>(d > r.halfStep)) |
            (r.strict & -static_cast<int32_t>(d > r.mean) & -static_cast<int32_t>(c < r.thrC));
        const int32_t mark = rule & -static_cast<int32_t>(area[x] != 0);
        // Narrowing -1 to a byte gives 255, the strong value, and 0 stays 0.
        out[x] = static_cast<uint8_t>(mark);
        marked += static_cast<uint32_t>(mark) & 1;
    }
    return marked;
}

// The limits of the weak-defect rules of one call, as for the strong ones.
struct WeakRules {
    int32_t lowA, lowB, thrC, minThreshold;
    int32_t lowContrast, strict; // each 0 or -1
};

// Works as the strong variant does: d below lowA marks a pixel on its own, while d below lowB also
// needs low contrast or a small cross minimum, each behind its own flag. Marks are 128.
DIRO_VECTOR_CLONES
uint32_t markWeakRow(const uint16_t* __restrict diff, const uint16_t* __restrict crossMin,
                     const uint16_t* __restrict contrast, const uint8_t* __restrict area, uint32_t n,
                     const WeakRules& r, uint8_t* __restrict out)
{
    uint32_t marked = 0;
    for (size_t x = 0; x < n; ++x) {
        const int32_t d = diff[x];
        const int32_t low = -static_cast<int32_t>(d < r.lowB);
        const int32_t rule = -static_cast<int32_t>(d < r.lowA) |
                             (r.lowContrast & low & -static_cast<int32_t>(contrast[x] < r.thrC)) |
                             (r.strict & low & -static_cast<int32_t>(crossMin[x] < r.minThreshold));
        const int32_t mark = rule & -static_cast<int32_t>(area[x] != 0);
        out[x] = static_cast<uint8_t>(mark & kDefectWeak);
        marked += static_cast<uint32_t>(mark) & 1;
    }
    return marked;
}

} // namespace

// Seeds come from the rules, grow through high neighbours, are cut back to the area and must then
// pass count and shape tests. The return value decides: after a rejection out can still hold
// marks, so it must not be used when 0 comes back.
int32_t detectStrongDefects(const DefectStats* st, const uint16_t* diff, const uint16_t* crossMax,
                            const uint16_t* crossMin, const uint16_t* contrast, const uint8_t* area,
                            uint8_t* out)
{
    if (st == nullptr || diff == nullptr || crossMax == nullptr || crossMin == nullptr ||
        contrast == nullptr || area == nullptr || out == nullptr)
        return 0;
    const int32_t rows = st->rows, cols = st->cols, margin = st->margin;
    const int32_t n = rows * cols;
    // The row loop writes only the marking window, but growth and the recount read the whole
    // plane, so the border has to be 0 beforehand.
    std::memset(out, 0, static_cast<size_t>(n));

    const int32_t m = st->meanCrossMax, dm = st->meanDiff, cm = st->meanContrast;
    const int32_t maxVar = st->maxVariance, minVar = st->minVariance, conVar = st->contrastVariance;
    // A contrast variance below 10000 caps the threshold at 200: a threshold of 260 becomes 200 at
    // variance 9000 but stays 260 at variance 10000.
    const int32_t thrC = conVar < 10000 ? std::min(st->contrastThreshold, 200) : st->contrastThreshold;
    const bool strict = (maxVar > 1500 && conVar > 7500) ||
                        (static_cast<int64_t>(maxVar) + minVar + conVar > 5000 && conVar > 1800);

    // The marking window includes the rows and columns at rows - margin and cols - margin.
    auto flag = [](bool b) { return b ? -1 : 0; };
    // The initialisers are positional and must follow the field order of StrongRules. The three
    // diff limits step up from m by multiples of m - dm: with m = 1000 and dm = 800, triple is
    // 1400, doubleLimit 1200 and halfStep 1100. The two maxFlag rules exclude each other.
    const StrongRules rules{st->maxThreshold,
                            cm,
                            st->contrastLimit,
                            3 * cm,
                            3 * m - 2 * dm,
                            2 * m - dm,
                            (m - dm) / 2 + m,
                            m,
                            thrC,
                            flag(st->maxFlag == 0),
                            flag(st->maxFlag == 1),
                            flag(maxVar > 3500),
                            flag(maxVar > 4500),
                            flag(strict)};
    int32_t c0 = 0;
    // The clamp matters for margin 0, where rows - margin would lie one past the last row. With a
    // positive margin the window reaches one row and column beyond the statistics window, where
    // the contrast plane still holds 0.
    const int32_t yEnd = std::min(rows - margin, rows - 1), xEnd = std::min(cols - margin, cols - 1);
    // The test on xEnd keeps the span length positive; a negative length would turn into a huge
    // unsigned count.
    for (int32_t y = margin; y <= yEnd && margin <= xEnd; ++y) {
        const int32_t i = y * cols + margin;
        c0 += static_cast<int32_t>(markStrongRow(diff + i, contrast + i, area + i,
                                                 static_cast<uint32_t>(xEnd - margin + 1), rules, out + i));
    }
    // Mode 1 adds neighbours whose diff is at least m and does not look at the area, so the result
    // is intersected with the area again below. Twenty or fewer seeds are left as they are.
    if (c0 > 20)
        growDefectRegion(reinterpret_cast<const int16_t*>(diff), static_cast<int16_t>(m), out, cols, rows, 1);

    int32_t c255 = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t keep = (area[i] != 0) & (out[i] == 255);
        out[i] = static_cast<uint8_t>(-keep);
        c255 += keep;
    }
    // Few seeds that spread widely are rejected: 60 seeds grown to 1500 pixels return 0.
    if (c0 < 100 && c255 >= 1001) return 0;
    // Small counts skip the shape test; detectDefectMask ignores anything below 101.
    if (c255 < 101) return c255;
    if (!closeTwice(out, rows, cols)) return 0;
    // The mean component size must reach 50. 1200 pixels in 24 components pass, in 30 components
    // (mean 40) they fail. The pixels are counted before the closing and the components after it,
    // so out may hold more marks than the returned count.
    return c255 / componentsOrOne(out, rows, cols) >= 50 ? c255 : 0;
}

int32_t detectWeakDefects(const DefectStats* st, const uint16_t* diff, const uint16_t* crossMin,
                          const uint16_t* contrast, const uint8_t* area, uint8_t* out)
{
    if (st == nullptr || diff == nullptr || crossMin == nullptr || contrast == nullptr || area == nullptr ||
        out == nullptr)
        return 0;
    const int32_t rows = st->rows, cols = st->cols, margin = st->margin;
    const int32_t n = rows * cols;
    std::memset(out, 0, static_cast<size_t>(n));

    const int32_t mn = st->meanCrossMin, dm = st->meanDiff;
    const int32_t maxVar = st->maxVariance, minVar = st->minVariance, conVar = st->contrastVariance;
    // With mn = 500 and dm = 600, lowA is 350 and lowB 450: a diff below 350 is enough alone, one
    // from 350 to 449 needs a second condition.
    const int32_t lowA = (mn - dm) * 3 / 2 + mn;
    const int32_t lowB = mn - (dm - mn) / 2;
    const int32_t thrC = std::min(st->contrastThreshold, 200);
    // A non-zero previous result halves the maximum-variance bound from 4000 to 2000, so the
    // strict rule stays on more easily once defects were reported.
    const bool strict = maxVar > 4000 ||
                        (SensorTraitsOf(static_cast<uint32_t>(st->sensorType)).defectStrictByVariances &&
                         ((minVar > 2000 && maxVar > 1000) || (minVar > 1500 && maxVar > 2000))) ||
                        (st->previousResult != 0 && maxVar > 2000);
    const bool lowContrastRule = maxVar > 4500 || (conVar > 10000 && maxVar > 2000);

    const WeakRules rules{lowA, lowB, thrC, st->minThreshold, lowContrastRule ? -1 : 0, strict ? -1 : 0};
    int32_t c0 = 0;
    const int32_t yEnd = std::min(rows - margin, rows - 1), xEnd = std::min(cols - margin, cols - 1);
    for (int32_t y = margin; y <= yEnd && margin <= xEnd; ++y) {
        const int32_t i = y * cols + margin;
        c0 += static_cast<int32_t>(markWeakRow(diff + i, crossMin + i, contrast + i, area + i,
                                               static_cast<uint32_t>(xEnd - margin + 1), rules, out + i));
    }
    // Mode 0 spreads to neighbours with a diff below mn. The marks become 255 and may leave the
    // area, so they are masked and counted afresh.
    if (c0 > 100) {
        growDefectRegion(reinterpret_cast<const int16_t*>(diff), static_cast<int16_t>(mn), out, cols, rows,
                         0);
        c0 = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t keep = (out[i] != 0) & (area[i] != 0);
            out[i] = static_cast<uint8_t>(-keep);
            c0 += keep;
        }
    }
    // A count this high is possible only after the growth branch, so the mask is already 0/255 as
    // the closing and the component count need. The mean size must reach 100: 900 pixels in 9
    // components pass, in 10 they fail.
    if (strict && c0 >= 451) {
        if (!closeTwice(out, rows, cols)) return 0;
        if (c0 / componentsOrOne(out, rows, cols) < 100) return 0;
    }
    // Brings the 255 marks of growth and closing back to the weak value; the returned count is
    // still the one before closing.
    for (int32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(kDefectWeak & -static_cast<int32_t>(out[i] != 0));
    return c0;
}

// The statistics feed both detectors; strong defects set the level first, weak ones add to it or
// set their own, and two fallbacks run only while the level is 0. The early returns leave out
// untouched, which is why the caller must clear it.
int32_t detectDefectMask(const uint16_t* diff, const TouchMaskRecord* touch, uint8_t previousResult,
                         uint8_t* out, int32_t sensorType)
{
    if (diff == nullptr || touch == nullptr || out == nullptr) return 0;
    // The product is taken in 64 bits so that large dimensions cannot wrap to a small pixel count.
    if (touch->rows == 0 || touch->cols == 0 ||
        static_cast<uint64_t>(touch->rows) * touch->cols > kAlgMaxPixels)
        return 0;
    const int32_t rows = static_cast<int32_t>(touch->rows), cols = static_cast<int32_t>(touch->cols);
    const int32_t n = rows * cols;

    DefectStats st{};
    st.sensorType = sensorType;
    st.cols = cols;
    st.rows = rows;
    st.margin = defectMarginForType(sensorType);
    st.contrastLimit = defectContrastLimitForType(sensorType);
    st.previousResult = previousResult;

    // Each plane is written whole before it is read (the detections clear theirs first).
    const AlgUninitialised u = kAlgUninitialised;
    AlgScratch<uint8_t> area(n, u), left(n, u), right(n, u), top(n, u), bottom(n, u), strong(n, u),
        weak(n, u);
    AlgScratch<uint16_t> crossMinPlane(n, u), crossMaxPlane(n, u), contrast(n, u);
    if (!area || !left || !right || !top || !bottom || !strong || !weak || !crossMinPlane || !crossMaxPlane ||
        !contrast)
        return 0;

    // The four directional planes are work space for this call only; area is what the later steps
    // read.
    fingerAreaMask(area.get(), touch, left.get(), right.get(), top.get(), bottom.get());
    uint16_t* crossMin = crossMinPlane.get();
    uint16_t* crossMax = crossMaxPlane.get();
    minMaxFilterCross(diff, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), crossMin, crossMax);

    // Must run before the detectors, as it also fills the contrast plane. It returns 1 when no
    // area pixel lies in the window, where no mean exists.
    if (defectStatistics(&st, diff, crossMax, crossMin, area.get(), contrast.get(), sensorType) == 1)
        return 0;
    // A zero here switches off every test that needs a high contrast variance, including the
    // strict strong rule, and caps the strong contrast threshold at 200.
    if (SensorTraitsOf(static_cast<uint32_t>(sensorType)).defectDropsContrastVariance)
        st.contrastVariance = 0;

    int32_t level = 0;
    const int32_t c1 =
        detectStrongDefects(&st, diff, crossMax, crossMin, contrast.get(), area.get(), strong.get());
    if (c1 >= 101) {
        // 101 to 500 pixels give level 1, 501 to 1000 level 2, more level 3.
        level = c1 >= 1001 ? 3 : c1 > 500 ? 2 : 1;
        std::memcpy(out, strong.get(), static_cast<size_t>(n));
    }

    const int32_t c2 = detectWeakDefects(&st, diff, crossMin, contrast.get(), area.get(), weak.get());
    if (c2 >= 451) {
        if (level > 0) {
            const int64_t a = countNonZero(strong.get(), n), b = countNonZero(weak.get(), n);
            // Weak marks fill only free pixels, so a strong mark is never downgraded.
            for (int32_t i = 0; i < n; ++i)
                if (out[i] == 0 && weak[i] != 0) out[i] = kDefectWeak;
            if (b > 2000) level = 3;
            // More than a third of the plane marked, together with high variances, also gives
            // level 3; with 12000 pixels the two counts must sum to over 4000.
            if (3 * (a + b) > n &&
                ((st.maxVariance >= 3001 && st.contrastVariance > 3000) || st.contrastVariance > 7000))
                level = 3;
        } else {
            std::memcpy(out, weak.get(), static_cast<size_t>(n));
            level = c2 > 2000 ? 2 : 1;
        }
    }

    // Counts area pixels whose diff is exactly 0. They decide the level only: the mask copied is
    // the weak one, although its own count did not reach 451.
    if (level == 0 && st.minVariance >= 4001) {
        int32_t k = 0;
        for (int32_t i = 0; i < n; ++i)
            k += area[i] != 0 && diff[i] == 0;
        if (k >= 51) {
            level = k <= 200 ? 1 : k <= 400 ? 2 : 3;
            std::memcpy(out, weak.get(), static_cast<size_t>(n));
        }
    }

    if (level == 0 && st.maxVariance >= 1001 && st.bimodal != 0) {
        // The same window as the statistics.
        int32_t marked = 0;
        for (int32_t y = st.margin; y <= rows - st.margin - 1; ++y)
            for (int32_t x = st.margin; x <= cols - st.margin - 1; ++x) {
                const int32_t i = y * cols + x;
                if (area[i] != 0 && contrast[i] < st.contrastThreshold) {
                    out[i] = kDefectStrong;
                    ++marked;
                }
            }
        // This fallback yields level 2 or nothing; up to 450 marks may already be in out, and the
        // clearing below removes them.
        level = marked > 450 ? 2 : 0;
    }

    if (level == 0) std::memset(out, 0, static_cast<size_t>(n));
    return level;
}

// The new mask is voted on against the held ones before it is stored, so it never votes for
// itself. The early returns leave the ring unchanged.
int32_t mergeDefectMask(const uint8_t* newMask, uint8_t* out, DefectRing* ring, int32_t cols, int32_t rows,
                        int32_t percent, int32_t level, int32_t mode)
{
    if (newMask == nullptr || out == nullptr || ring == nullptr || rows <= 0 || cols <= 0) return 0;
    const int32_t n = rows * cols;
    std::memset(out, 0, static_cast<size_t>(n));
    // A mask that does not fit a ring slot can be neither compared nor kept.
    if (n > static_cast<int32_t>(kDefectRingSlotBytes)) return 0;

    int32_t r = 0;
    if (level >= 1) {
        const int32_t held = std::min<int32_t>(ring->count, kDefectRingSlots);
        if (held == 0) {
            std::memcpy(out, newMask, static_cast<size_t>(n));
        } else {
            // A strict majority: 1 of 1, 2 of 2 or 3, 3 of 4 or 5. A held weak mark supports a new
            // strong one and the reverse, and the new mask's value is kept.
            const int32_t need = held / 2 + 1;
            for (int32_t i = 0; i < n; ++i) {
                if (newMask[i] == 0) continue;
                int32_t agree = 0;
                for (int32_t k = 0; k < held; ++k)
                    agree += ring->slots[k][i] != 0;
                out[i] = agree >= need ? newMask[i] : 0;
            }
        }

        int32_t c128 = 0, c255 = 0;
        for (int32_t i = 0; i < n; ++i) {
            c128 += out[i] == kDefectWeak;
            c255 += out[i] == kDefectStrong;
        }
        if (c128 > 100 && c255 > 100) {
            const int32_t k128 = countComponents(out, rows, cols, kDefectWeak);
            const int32_t k255 = countComponents(out, rows, cols, kDefectStrong);
            // When both kinds are frequent only one survives, the one in fewer components; on a
            // tie the strong marks are dropped.
            const uint8_t drop = k128 < k255 ? kDefectStrong : k255 < k128 ? kDefectWeak : kDefectStrong;
            for (int32_t i = 0; i < n; ++i)
                if (out[i] == drop) out[i] = 0;
        }
        // c128 and c255 are the counts before the drop, while the comparison below uses what is
        // left in out.
        const int32_t limit = level == 3 && c128 > c255 ? 200 : 400;
        if (countNonZero(out, n) <= limit)
            std::memset(out, 0, static_cast<size_t>(n));
        else
            r = 1;
    }

    // The unmerged mask is stored at any level, so well-covered frames without defects also enter
    // the vote and can outvote older marks. Once the ring is full, the oldest mask is overwritten.
    if (percent >= 81 && mode != 2 && ring->next < kDefectRingSlots) {
        std::memcpy(ring->slots[ring->next], newMask, static_cast<size_t>(n));
        ring->next = static_cast<uint8_t>((ring->next + 1) % kDefectRingSlots);
        if (ring->count < kDefectRingSlots) ++ring->count;
    }

    // The count includes the mask just stored: a surviving merge gives -1 while up to three masks
    // are held and 1 from the fourth on.
    const int32_t result = ring->count > 3 ? r : (r == 1 ? -1 : 0);
    ring->result = static_cast<uint8_t>(result == -1 ? 0xFF : result);
    return result;
}

static uint32_t configPixels(uint32_t sensorConfig)
{
    // Multiplies two 9-bit fields, bits 14 to 22 and bits 23 to 31. The product can reach 261121,
    // so callers compare it with the slot size before indexing.
    return ((sensorConfig >> 14) & 0x1FF) * (sensorConfig >> 23);
}

uint32_t defectHistoryBytes(uint32_t count, uint32_t sensorConfig)
{
    // Each mask is rounded up to whole bytes: 10 pixels take 3 bytes, so five such masks with the
    // header take 28.
    return kDefectHistoryHeaderBytes + count * ((configPixels(sensorConfig) + 3) / 4);
}

uint32_t saveDefectHistory(const DefectRing* ring, uint32_t sensorConfig, uint8_t* blob, int32_t capacity,
                           uint32_t* length)
{
    if (ring == nullptr || blob == nullptr || length == nullptr) return ALG_E_NULL;
    const uint32_t n = configPixels(sensorConfig);
    if (ring->count > kDefectRingSlots || n > kDefectRingSlotBytes) return ALG_E_UNSUPPORTED;
    const uint32_t total = defectHistoryBytes(ring->count, sensorConfig);
    if (capacity < 0 || static_cast<uint32_t>(capacity) < total) return ALG_E_UNSUPPORTED;

    // The pixel codes are ORed into the bytes below, so these must start at 0; the unused tail is
    // zeroed too.
    std::memset(blob, 0, static_cast<size_t>(capacity));
    blob[0] = kDefectHistoryMarker;
    blob[kDefectHistoryOffsetBody] = 0;
    blob[kDefectHistoryOffsetRing] = ring->result;
    blob[kDefectHistoryOffsetRing + 1] = ring->count;
    blob[kDefectHistoryOffsetRing + 2] = ring->next;
    uint8_t* p = blob + kDefectHistoryHeaderBytes;
    for (uint32_t k = 0; k < ring->count; ++k) {
        const uint8_t* m = ring->slots[k];
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t code = m[i] == 0 ? 0 : m[i] == kDefectWeak ? 1 : 2;
            // The first pixel takes the top two bits: codes 1, 2, 0, 0 give 0x60.
            p[i / 4] = static_cast<uint8_t>(p[i / 4] | (code << (6 - 2 * (i % 4))));
        }
        p += (n + 3) / 4;
    }
    const uint32_t l = total - kDefectHistoryOffsetBody;
    platform::StoreLe32(blob + kDefectHistoryOffsetLength, l);
    // Comes last because the CRC covers the ring header and the masks. The marker and the length
    // lie before the covered range.
    platform::StoreLe32(blob + kDefectHistoryOffsetCrc, algCrc32(blob + kDefectHistoryOffsetBody, l));
    *length = l;
    return ALG_OK;
}

// 0 when the history's L, mask count and next slot fit (the marker is checked by the caller).
static int32_t historyFieldsFit(const uint8_t* blob, uint32_t sensorConfig)
{
    const uint32_t l = platform::LoadLe32(blob + kDefectHistoryOffsetLength);
    const uint32_t count = blob[kDefectHistoryOffsetRing + 1];
    const uint32_t next = blob[kDefectHistoryOffsetRing + 2];
    const uint32_t n = configPixels(sensorConfig);
    // Subtracting on the constant side avoids the wrap that l + 9 could have for a huge stored
    // length.
    if (l > kDefectHistoryMaxBytes - kDefectHistoryOffsetBody) return kDefectHistoryRefused;
    // These limits come before the size computation below, so it works with at most five masks of
    // slot size.
    if (count > kDefectRingSlots || next >= kDefectRingSlots || n > kDefectRingSlotBytes)
        return kDefectHistoryRefused;
    // The masks must lie inside the bytes the CRC covers.
    if (defectHistoryBytes(count, sensorConfig) - kDefectHistoryOffsetBody > l) return kDefectHistoryRefused;
    return 0;
}

int32_t checkDefectHistoryBounds(const uint8_t* blob, uint32_t storedLength, uint32_t sensorConfig)
{
    // A length of 0 means no history is stored, which is accepted without touching blob.
    if (storedLength == 0) return 0;
    if (blob == nullptr || storedLength > kDefectHistoryMaxBytes) return kDefectHistoryRefused;
    // A history without its marker is never indexed: the loader refuses it first.
    if (blob[0] != kDefectHistoryMarker) return 0;
    // The length and ring fields are read next and end at byte 12, so a shorter blob cannot hold
    // them.
    if (storedLength < kDefectHistoryHeaderBytes) return kDefectHistoryRefused;
    return historyFieldsFit(blob, sensorConfig);
}

int32_t loadDefectHistory(const uint8_t* blob, uint32_t sensorConfig, DefectRing* ring)
{
    if (ring == nullptr) return kDefectHistoryRefused;
    // Emptied first, so each refusal below leaves a ring without masks and the next merge starts
    // without a vote.
    std::memset(ring, 0, sizeof(*ring));
    if (blob == nullptr || blob[0] != kDefectHistoryMarker) return kDefectHistoryRefused;
    // Bounds before the CRC: L decides how many bytes the CRC reads.
    if (historyFieldsFit(blob, sensorConfig) != 0) return kDefectHistoryRefused;
    const uint32_t l = platform::LoadLe32(blob + kDefectHistoryOffsetLength);
    if (algCrc32(blob + kDefectHistoryOffsetBody, l) != platform::LoadLe32(blob + kDefectHistoryOffsetCrc))
        return kDefectHistoryRefused;

    // The ring is filled only after the CRC matched. Slots from count upwards keep the zeros of
    // the initial clear.
    ring->result = blob[kDefectHistoryOffsetRing];
    ring->count = blob[kDefectHistoryOffsetRing + 1];
    ring->next = blob[kDefectHistoryOffsetRing + 2];
    const uint32_t n = configPixels(sensorConfig);
    const uint8_t* p = blob + kDefectHistoryHeaderBytes;
    for (uint32_t k = 0; k < ring->count; ++k) {
        uint8_t* m = ring->slots[k];
        for (uint32_t i = 0; i < n; ++i) {
            // Code 3 is never written; like code 2 it reads back as a strong defect.
            const uint32_t code = (p[i / 4] >> (6 - 2 * (i % 4))) & 3;
            m[i] = code == 0 ? 0 : code == 1 ? kDefectWeak : kDefectStrong;
        }
        // The step must match the writer's rounding, since every mask starts on a fresh byte.
        p += (n + 3) / 4;
    }
    return 0;
}
