// Image-status marker and the reference check.
#include "algorithm/preprocess/image_status.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/image_quality.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"

// Hides a status code, and at times a mask, in the lowest bits of an 8-bit image, and finds that
// status by drawing a reference picture and comparing the image with it. The reference check
// drives the rest: the blank-area test picks the mask to compare under, the contrast stretch draws
// the reference, the mean difference is held against a limit, and the marker goes in last. The
// renderings are inverted, so 255 stands both for the low end of the scale and for a pixel outside
// the mask. The calibration record is written to only when the limit is exceeded.
static void setLsb(uint8_t* p, uint32_t bit)
{
    *p = static_cast<uint8_t>((*p & 0xFE) | (bit & 1));
}

// Row 0 carries alternating 0 and 1 bits as a signature in all but its last eight columns, which
// hold the code bits. A valid status writes only the bits of its own group, so status 2 followed
// by status 6 on the same image leaves both readable.
void preprocess_write_status_marker(uint8_t* image, const uint8_t* mask, uint32_t rows, uint32_t cols,
                                    uint32_t status, uint32_t embed)
{
    // Below nine columns there is no room for a signature, and cols - 8 would reach zero or wrap.
    if (status == 0 || image == nullptr || cols < 9 || rows == 0) return;
    const uint32_t sigEnd = cols - 8;
    bool present = true;
    for (uint32_t c = 0; c < sigEnd && present; ++c)
        present = (image[c] & 1) == (c & 1);
    // Without a signature the last eight columns still hold picture bits, which would read as
    // codes, so they are cleared first. With one, earlier code bits are kept, and so is the embed
    // bit: a later call with embed 0 does not clear it.
    if (!present)
        for (uint32_t c = sigEnd; c < cols; ++c)
            setLsb(image + c, 0);
    for (uint32_t c = 0; c < sigEnd; ++c)
        setLsb(image + c, c & 1);

    // Bits of columns cols-8, cols-7 (statuses 1-4) and cols-5, cols-4 (statuses 5-7).
    static constexpr uint8_t kLow[5][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    // Indexed by status - 4, so the first pair is never picked: 5 writes 1 0, 6 writes 0 1 and 7
    // writes 1 1.
    static constexpr uint8_t kHigh[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    if (status >= 1 && status <= 4) {
        setLsb(image + cols - 8, kLow[status][0]);
        setLsb(image + cols - 7, kLow[status][1]);
    } else if (status >= 5 && status <= 7) {
        setLsb(image + cols - 5, kHigh[status - 4][0]);
        setLsb(image + cols - 4, kHigh[status - 4][1]);
    } else {
        // A status above 7 has no code, so both groups are cleared and only the signature tells
        // that a marker was written.
        for (const uint32_t c : {cols - 8, cols - 7, cols - 5, cols - 4})
            setLsb(image + c, 0);
    }

    if (embed && mask != nullptr) {
        setLsb(image + cols - 6, 1);
        const size_t n = static_cast<size_t>(rows) * cols;
        // Starting at cols spares row 0 and its marker. The sense is inverted: a pixel inside the
        // mask gets 0, one outside gets 1.
        for (size_t i = cols; i < n; ++i)
            setLsb(image + i, mask[i] == 0 ? 1 : 0);
    }
}

namespace {

// The rows of the stretches around their divisions, each a loop without aliasing, which
// compilers turn into vector code.
DIRO_VECTOR_CLONES
void stretchBetweenTerms(const uint16_t* __restrict plane, const uint16_t* __restrict U,
                         const uint16_t* __restrict L, uint32_t n, int32_t* __restrict num,
                         int32_t* __restrict den)
{
    for (uint32_t c = 0; c < n; ++c) {
        // Equal envelopes would divide by zero, so the divisor becomes 1 and stretchBetweenRow
        // discards that quotient. With L 100, U 355 and plane 151 the terms are 51 * 255 = 13005
        // and 255, a quotient of 51.
        const int32_t l = L[c], h = U[c] - l;
        num[c] = (static_cast<int32_t>(plane[c]) - l) * 255;
        den[c] = h != 0 ? h : 1;
    }
}

DIRO_VECTOR_CLONES
void stretchBetweenRow(const int32_t* __restrict quo, const uint16_t* __restrict U,
                       const uint16_t* __restrict L, const uint8_t* __restrict mask, uint32_t n,
                       uint8_t* __restrict out)
{
    for (uint32_t c = 0; c < n; ++c) {
        // The quotient 51 comes out as 255 - 51 = 204. A flat envelope counts as the top of the
        // scale and gives 0, so it stays distinct from the 255 outside the mask.
        const int32_t v = U[c] != L[c] ? quo[c] : 255;
        const uint8_t stretched = static_cast<uint8_t>(255 - std::clamp(v, 0, 255));
        out[c] = mask[c] != 0 ? stretched : 255;
    }
}

DIRO_VECTOR_CLONES
void contrastStretchRow(const int32_t* __restrict quo, const uint8_t* __restrict mask, uint32_t n,
                        uint8_t* __restrict out)
{
    for (uint32_t c = 0; c < n; ++c) {
        const int32_t v = mask[c] != 0 ? std::clamp(quo[c], 0, 255) : 0;
        out[c] = static_cast<uint8_t>(255 - v);
    }
}

} // namespace

bool preprocess_stretch_between(const uint16_t* plane, const uint16_t* U, const uint16_t* L,
                                const uint8_t* mask, uint32_t rows, uint32_t cols, uint8_t* out)
{
    AlgScratch<int32_t> num(cols, kAlgUninitialised), den(cols, kAlgUninitialised),
        quo(cols, kAlgUninitialised);
    // The row buffers are checked before the first write, so a false return leaves out untouched
    // and the caller must fill it.
    if (!num || !den || !quo) return false;
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        stretchBetweenTerms(plane + o, U + o, L + o, cols, num.get(), den.get());
        divTruncExactRows(num.get(), den.get(), quo.get(), cols);
        stretchBetweenRow(quo.get(), U + o, L + o, mask + o, cols, out + o);
    }
    return true;
}

void preprocess_contrast_stretch(const uint16_t* plane, const TouchMaskRecord* touch, uint8_t* out,
                                 const SensorGeometry* g)
{
    const uint32_t n = g->pixels;
    // Upper and lower 11-pixel envelopes: the cross extrema.
    AlgScratch<uint16_t> U(n, kAlgUninitialised), L(n, kAlgUninitialised);
    if (!U || !L) {
        // Out of memory gives the same picture as an empty mask, so callers always get a fully
        // written out.
        std::memset(out, 255, n);
        return;
    }
    minMaxFilterCross(plane, g->rows, g->cols, L.get(), U.get());
    if (!preprocess_stretch_between(plane, U.get(), L.get(), touch->mask, g->rows, g->cols, out))
        std::memset(out, 255, n);
}

// Over n pixels inside the mask: their absolute differences added to *sum; their count.
DIRO_VECTOR_CLONES
static uint32_t maskedAbsDifference(const uint8_t* __restrict image, const uint8_t* __restrict reference,
                                    const uint8_t* __restrict mask, uint32_t n, uint64_t* sum)
{
    uint32_t s = 0, count = 0; // at most 255 a pixel: a row fits 32 bits
    for (size_t i = 0; i < n; ++i) {
        // All ones inside the mask and 0 outside, which lets one AND select the difference and
        // another count the pixel, without a branch.
        const uint32_t in = 0u - (mask[i] != 0);
        s += static_cast<uint32_t>(std::abs(static_cast<int32_t>(image[i]) - reference[i])) & in;
        count += in & 1;
    }
    *sum += s;
    return count;
}

uint32_t preprocess_frame_difference(const uint8_t* image, const uint8_t* reference, const uint8_t* mask,
                                     const SensorGeometry* g)
{
    const uint32_t border = SensorTraitsOf(g->type).frameDiffBorder;
    // The bounds below are unsigned: a frame no larger than its two borders would wrap them to
    // huge values.
    if (g->rows <= 2 * border || g->cols <= 2 * border) return 0;
    uint64_t sum = 0, count = 0;
    for (uint32_t r = border; r < g->rows - border; ++r) {
        const size_t i = static_cast<size_t>(r) * g->cols + border;
        count += maskedAbsDifference(image + i, reference + i, mask + i, g->cols - 2 * border, &sum);
    }
    // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives (7 + 1) / 2 = 4.
    return count == 0 ? 0 : static_cast<uint32_t>((sum + count / 2) / count);
}

// Any axis value other than kAxisRows selects the column means, not just kAxisCols.
void preprocess_remove_mean_along(const uint16_t* plane, uint16_t* out, const TouchMaskRecord* touch,
                                  const SensorGeometry* g, uint32_t axis, bool masked)
{
    if (axis == kAxisRows) {
        if (masked)
            preprocess_remove_row_mean_masked(plane, out, touch->mask, g->rows, g->cols);
        else
            preprocess_remove_row_mean(plane, out, g->rows, g->cols);
    } else {
        if (masked)
            preprocess_remove_col_mean_masked(plane, out, touch->mask, g->rows, g->cols);
        else
            preprocess_remove_col_mean(plane, out, g->rows, g->cols);
    }
}

// The plane is smoothed, a histogram of the touched pixels gives the two percentile points, and
// each row is then stretched linearly between them. Values beyond the points clamp to 0 or 255.
void preprocess_percentile_stretch(const uint16_t* plane, uint8_t* out, const TouchMaskRecord* touch,
                                   const SensorGeometry* g)
{
    constexpr uint32_t kBins = 5000;
    // Beside the bins, their counts by groups of 64: the percentiles are found group by group,
    // then bin by bin inside the one group that reaches them.
    constexpr uint32_t kGroupBits = 6, kGroups = (kBins >> kGroupBits) + 1;
    const uint32_t n = g->pixels;
    AlgScratch<uint16_t> S(n, kAlgUninitialised);
    AlgScratch<uint32_t> hist(kBins), groups(kGroups);
    if (!S || !hist || !groups) {
        std::memset(out, 255, n);
        return;
    }
    preprocess_smooth_plane(plane, S.get(), g);
    uint64_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (touch->mask[i] == 0) continue;
        // A bin spans four levels, and values from 19996 up share the last one. The group counter
        // must be raised with its bin, since the searches below trust that the two agree.
        const uint32_t bin = std::min<uint32_t>(S[i] >> 2, kBins - 1);
        ++hist[bin];
        ++groups[bin >> kGroupBits];
        ++count;
    }
    // "Reaches p % of n": cumulative x 100 >= p x n, exact in integers. The first bin from the
    // top whose cumulative count reaches 15 %, and from the bottom the first that reaches 5 %.
    auto reaches = [count](uint64_t cum, uint64_t p) { return cum * 100 >= count * p; };
    int32_t hiBin = 0, loBin = kBins - 1;
    uint64_t cum = 0;
    for (int32_t k = kGroups - 1; k >= 0; --k) {
        // A group that cannot reach the share is skipped whole. With 200 touched pixels the search
        // from the top stops once 30 are counted, the one from the bottom once 10 are.
        if (!reaches(cum + groups[k], 15)) {
            cum += groups[k];
            continue;
        }
        // The last group holds only bins 4992 to 4999, hence the upper clip. The loop needs no
        // lower bound: the group's total reaches the share, so one of its bins must. With no
        // touched pixels the first bin looked at qualifies at once.
        for (int32_t b = std::min<int32_t>(((k + 1) << kGroupBits) - 1, kBins - 1);; --b) {
            cum += hist[b];
            if (reaches(cum, 15)) {
                hiBin = b;
                break;
            }
        }
        break;
    }
    cum = 0;
    for (uint32_t k = 0; k < kGroups; ++k) {
        if (!reaches(cum + groups[k], 5)) {
            cum += groups[k];
            continue;
        }
        for (uint32_t b = k << kGroupBits;; ++b) {
            cum += hist[b];
            if (reaches(cum, 5)) {
                loBin = static_cast<int32_t>(b);
                break;
            }
        }
        break;
    }
    const int32_t lo = 4 * loBin;
    int32_t hi = 4 * hiBin;
    // A span of at least 100 keeps the divisor positive and stops a nearly flat plane from being
    // blown up to full contrast. With lo 400 and hi 800, a smoothed value of 480 gives 80 * 255 /
    // 400 = 51 and is drawn as 204.
    if (hi - lo < 100) hi = lo + 100;
    const uint32_t rows = g->rows, cols = g->cols;
    AlgScratch<int32_t> num(cols, kAlgUninitialised), den(cols, kAlgUninitialised),
        quo(cols, kAlgUninitialised);
    if (!num || !den || !quo) {
        std::memset(out, 255, n);
        return;
    }
    std::fill(den.get(), den.get() + cols, hi - lo);
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        for (uint32_t c = 0; c < cols; ++c)
            num[c] = (static_cast<int32_t>(S[o + c]) - lo) * 255;
        divTruncExactRows(num.get(), den.get(), quo.get(), cols);
        contrastStretchRow(quo.get(), touch->mask + o, cols, out + o);
    }
}

// B keeps the touched pixels without gradient energy (G 0), else 0; the touched and the blank
// pixels counted.
DIRO_VECTOR_CLONES
static void blankPixels(const uint8_t* __restrict touch, const uint8_t* __restrict G, uint32_t n,
                        uint8_t* __restrict B, uint32_t* touched, uint32_t* blank)
{
    uint32_t t = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t in = touch[i] != 0, empty = in & (G[i] == 0);
        t += in;
        b += empty;
        // Negating the 0 or 1 gives a mask of no bits or all bits, so B keeps the original touch
        // value and not just 1.
        B[i] = static_cast<uint8_t>(touch[i] & -static_cast<uint8_t>(empty));
    }
    *touched = t;
    *blank = b;
}

// The return value is either a percentage or an error code, so a caller has to test for the code
// before using it as a share. It renders the plane, maps its gradient energy and looks at the
// touched pixels where that energy is 0.
uint32_t preprocess_blank_area_test(const uint16_t* X, const TouchMaskRecord* touch, uint32_t detrend,
                                    uint32_t* flag, const SensorGeometry* g, uint8_t* maskOut, uint32_t axis)
{
    if (flag != nullptr) *flag = 0;
    if (X == nullptr) return ALG_E_FAILED;
    const uint32_t n = g->pixels;
    AlgScratch<uint8_t> pPixels(n, kAlgUninitialised), gPixels(n), bPixels(n, kAlgUninitialised);
    // One element is still allocated when no detrending is wanted, so that the common null check
    // below holds in both cases.
    AlgScratch<uint16_t> plane(detrend ? n : 1, kAlgUninitialised);
    if (!pPixels || !gPixels || !bPixels || !plane || n == 0) return ALG_E_NO_MEMORY;
    AlgImage P{g->cols, g->rows, g->cols, n, kAlgType8, pPixels.get()};
    AlgImage G{g->cols, g->rows, g->cols, n, kAlgType8, gPixels.get()};
    AlgImage B{g->cols, g->rows, g->cols, n, kAlgType8, bPixels.get()};
    const uint16_t* source = X;
    if (detrend) {
        preprocess_remove_mean_along(X, plane.get(), touch, g, axis, touch->touchedPercent <= 95);
        source = plane.get();
    }
    preprocess_percentile_stretch(source, P.data, touch, g);
    // G stays clear when the energy cannot be had.
    gradientEnergyMap(&P, &G, 1, 80, 255);

    uint32_t touched = 0, blank = 0;
    blankPixels(touch->mask, G.data, n, B.data, &touched, &blank);
    bool set = false;
    // Both conditions must hold, and quality is measured only once the area is large enough. Of
    // 8000 touched pixels, 2400 blank ones are exactly 30 % and do not pass; 2401 do.
    if (static_cast<uint64_t>(blank) * 100 > static_cast<uint64_t>(touched) * 30 &&
        qualityInMask(&P, &B) < 15) {
        if (maskOut != nullptr) std::memcpy(maskOut, B.data, n);
        set = true;
    }
    if (flag != nullptr) *flag = set ? 1 : 0;
    return (set ? blank : touched) * 100 / n;
}

static uint32_t differenceLimit(const SensorGeometry* g, const CalibParam* calib, const uint32_t* enrolFlag)
{
    const ReferenceDiff& diff = SensorTraitsOf(g->type).referenceDiff;
    uint32_t limit = diff.limit;
    // No enrolment flag reads as a capture that is not for enrolment.
    if (calib->framenum < 100 && enrolFlag != nullptr && *enrolFlag == 1) limit -= diff.enrolRelief;
    return limit;
}

uint32_t preprocess_check_reference(const uint32_t* enrolFlag, const SensorGeometry* g, const uint16_t* X,
                                    CalibParam* calib, uint32_t axis, const TouchMaskRecord* touch,
                                    const uint8_t* foreground, AlgImage* output, GainState* gain,
                                    const uint16_t* frame, uint32_t baseMean, uint32_t* status)
{
    if (status != nullptr) *status = 0;
    const uint32_t n = g->pixels;
    // The blank mask is read only where the blank-area test wrote it.
    AlgScratch<uint8_t> blankMask(n, kAlgUninitialised), reference(n, kAlgUninitialised);
    AlgScratch<uint16_t> plane(n, kAlgUninitialised);
    if (!blankMask || !reference || !plane) return kPplibNoMemory;

    uint32_t blankFlag = 0;
    const uint32_t pct =
        preprocess_blank_area_test(X, touch, calib->modeWord, &blankFlag, g, blankMask.get(), axis);
    if (pct == ALG_E_NO_MEMORY) return kPplibNoMemory;
    // When the blank-area test raised its flag, only the textureless pixels are compared, and pct
    // is their share, not that of the whole touch.
    const uint8_t* refMask = blankFlag ? blankMask.get() : foreground;
    const uint32_t limit = differenceLimit(g, calib, enrolFlag);

    if (calib->modeWord != 1) {
        preprocess_contrast_stretch(X, touch, reference.get(), g);
    } else {
        preprocess_remove_mean_along(X, plane.get(), touch, g, axis, touch->touchedPercent < 96);
        preprocess_contrast_stretch(plane.get(), touch, reference.get(), g);
    }

    uint32_t result = kPplibOk;
    uint32_t st = 0;
    // This has to run before the marker is written, so that the compared pixels do not carry
    // marker or mask bits from this call.
    const uint32_t d = preprocess_frame_difference(output->data, reference.get(), refMask, g);
    if (d > limit) {
        st = kImageStatusDiffers;
        if (calib->framenum < 100 && pct >= 91) {
            // Fold this frame again with weight 5.
            const uint32_t kept = calib->framenum;
            // The fold reads its weight from framenum, so the field is lent the value 5 and then
            // restored, which also drops any change the call made to it.
            calib->framenum = 5;
            preprocess_compute_gain(frame, calib, baseMean, gain, nullptr, g, touch);
            calib->framenum = kept;
        }
        // The wide status replaces the plain one, and only it turns the result into a warning: pct
        // 40 still returns kPplibOk with status 4.
        if (pct > 40) {
            st = kImageStatusDiffersWide;
            result = kPplibWarning;
        }
        // Both stored pictures take the output while its lowest bits are still untouched by the
        // marker below.
        std::memcpy(calib->direct, output->data, n);
        std::memcpy(calib->detrended, output->data, n);
    }
    // With st 0 this writes nothing, not even the mask. Otherwise the mask is embedded only if the
    // blank-area test set its flag.
    preprocess_write_status_marker(output->data, refMask, g->rows, g->cols, st, blankFlag);
    if (status != nullptr) *status = st;
    return result;
}
