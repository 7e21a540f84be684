// Frame preprocessing pipeline.
#include "algorithm/preprocess/preprocess_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/image_quality.h"
#include "algorithm/preprocess/image_status.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"

// Works in place on the frame copy: values are limited to 12 bits first, then the sensor type
// decides between replacing one centre pixel and rebuilding the border. Frames under 3 rows or
// columns get the limit alone, as the repairs read neighbours up to two pixels inside the edge.
void preprocess_clamp_repair(const SensorGeometry* g, uint16_t* F)
{
    const uint32_t rows = g->rows, cols = g->cols;
    for (uint32_t i = 0; i < g->pixels; ++i)
        F[i] = std::min<uint16_t>(F[i], 4095);
    if (rows < 3 || cols < 3) return;
    auto at = [&](uint32_t r, uint32_t c) -> uint16_t& { return F[static_cast<size_t>(r) * cols + c]; };
    // Both ends of the range count as bad. A raw 5000 was already cut to 4095 above, so over-range
    // pixels are caught by the same test.
    auto bad = [](uint16_t v) { return v == 0 || v == 4095; };
    if (SensorTraitsOf(g->type).repairsCentrePixel) {
        // With 4 rows of 10 columns this is 3 x 10 / 2 - 1 = 14, which is row 1, column 4. The
        // pixel is replaced by the mean of its four neighbours whatever it held, and the border is
        // left alone for these types.
        const size_t i = (static_cast<size_t>(rows) - 1) * cols / 2 - 1;
        F[i] = static_cast<uint16_t>((F[i - cols] + F[i + cols] + F[i - 1] + F[i + 1]) >> 2);
        return;
    }
    // The outermost row is never kept: it is overwritten by the row next to it. That inner row
    // must be repaired first, or its bad value would be copied outwards. The replacement itself is
    // not tested, so two bad pixels in a line stay bad.
    for (uint32_t c = 1; c + 1 < cols; ++c) {
        if (bad(at(1, c))) at(1, c) = at(2, c);
        if (bad(at(rows - 2, c))) at(rows - 2, c) = at(rows - 3, c);
        at(0, c) = at(1, c);
        at(rows - 1, c) = at(rows - 2, c);
    }
    // Runs over every row, the first and last included, after the column loop has filled those
    // rows. This is what gives the four corners their values.
    for (uint32_t r = 0; r < rows; ++r) {
        if (bad(at(r, 1))) at(r, 1) = at(r, 2);
        if (bad(at(r, cols - 2))) at(r, cols - 2) = at(r, cols - 3);
        at(r, 0) = at(r, 1);
        at(r, cols - 1) = at(r, cols - 2);
    }
}

// Pixels 1 .. cols - 2 of the envelope rows u and l taken with the diagonal neighbours in the
// extrema rows nx and nn of the row above or below.
DIRO_VECTOR_CLONES
static void diagonalEnvelopeRow(const uint16_t* __restrict nx, const uint16_t* __restrict nn, uint32_t cols,
                                uint16_t* __restrict u, uint16_t* __restrict l)
{
    // The upper envelope is a minimum of local maxima and the lower one a maximum of local minima,
    // so each call can only move the two towards each other. The first and last column have one
    // diagonal neighbour per row and are left to the caller.
    for (size_t c = 1; c + 1 < cols; ++c) {
        u[c] = std::min(u[c], std::min(nx[c - 1], nx[c + 1]));
        l[c] = std::max(l[c], std::max(nn[c - 1], nn[c + 1]));
    }
}

// The low-contrast plane of the touched area (255 where the envelopes lie less than 50 apart);
// the count of such pixels.
DIRO_VECTOR_CLONES
static uint32_t lowContrastPlane(const uint16_t* __restrict U, const uint16_t* __restrict L,
                                 const uint8_t* __restrict touch, uint32_t n, uint8_t* __restrict low)
{
    uint32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        // The difference is taken as a signed int, so an upper envelope below the lower one also
        // counts as low contrast. The plain & keeps the loop free of branches.
        const uint32_t is = (touch[i] != 0) & (U[i] - L[i] < 50);
        low[i] = static_cast<uint8_t>(-static_cast<int32_t>(is));
        count += is;
    }
    return count;
}

// Smooths the plane, takes local extrema of the smoothed values, tightens them into envelopes and
// stretches each pixel between its two envelopes. On failure the output is all 255 and the result
// false. R may be null, which skips the contrast statistics; touch may not.
bool preprocess_envelope_stretch(const uint16_t* plane, uint8_t* out, const SensorGeometry* g,
                                 const TouchMaskRecord* touch, ContrastRecord* R)
{
    const uint32_t n = g->pixels, rows = g->rows, cols = g->cols;
    AlgScratch<uint16_t> S(n, kAlgUninitialised), rmin(n, kAlgUninitialised), rmax(n, kAlgUninitialised),
        U(n, kAlgUninitialised), L(n, kAlgUninitialised);
    if (!S || !rmin || !rmax || !U || !L) {
        std::memset(out, 255, n);
        return false;
    }
    preprocess_smooth_plane(plane, S.get(), g);
    minMaxFilterCross(S.get(), rows, cols, rmin.get(), rmax.get()); // minPlane, maxPlane
    // Refined envelopes over the pixel and its diagonal neighbours inside the frame.
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        const uint16_t *mx = rmax.get() + o, *mn = rmin.get() + o;
        uint16_t *u = U.get() + o, *l = L.get() + o;
        // Each envelope starts from the pixel's own extrema and is then tightened by the row above
        // and the row below, where the frame has one.
        std::copy(mx, mx + cols, u);
        std::copy(mn, mn + cols, l);
        for (const int32_t dr : {-1, 1}) {
            if ((dr < 0 && r == 0) || (dr > 0 && r + 1 == rows)) continue;
            const uint16_t *nx = mx + dr * static_cast<int64_t>(cols),
                           *nn = mn + dr * static_cast<int64_t>(cols);
            diagonalEnvelopeRow(nx, nn, cols, u, l);
            if (cols > 1) {
                u[0] = std::min(u[0], nx[1]);
                l[0] = std::max(l[0], nn[1]);
                u[cols - 1] = std::min(u[cols - 1], nx[cols - 2]);
                l[cols - 1] = std::max(l[cols - 1], nn[cols - 2]);
            }
        }
    }
    // The record gets its defaults before the stretch, so a failed stretch still leaves flag 0 and
    // an empty histogram. When the work planes above cannot be allocated, the record is not
    // touched at all, so the caller has to clear the flag itself.
    if (R != nullptr) {
        R->flag = 0;
        R->lowCount = 0;
        R->highBin = R->lowBin = 100;
        R->pixels = n;
        std::memset(R->histogram, 0, sizeof(R->histogram));
        std::memset(R->lowPlane, 0, sizeof(R->lowPlane));
    }
    if (!preprocess_stretch_between(S.get(), U.get(), L.get(), touch->mask, rows, cols, out)) {
        std::memset(out, 255, n);
        return false;
    }
    if (R != nullptr) {
        // The low-contrast record covers the touched area only.
        const uint32_t count = lowContrastPlane(U.get(), L.get(), touch->mask, n, R->lowPlane);
        R->lowCount = count;
        // The limit is a fifth of the whole frame, not of the touched area: 10,000 pixels need
        // more than 2,000 low-contrast ones. Only then is the histogram of envelope distances
        // filled, over all touched pixels, with bin 199 collecting every distance of 199 or more.
        if (count > n / 5) {
            R->flag = 1;
            for (uint32_t i = 0; i < n; ++i)
                if (touch->mask[i] != 0)
                    ++R->histogram[std::clamp(static_cast<int32_t>(U[i]) - static_cast<int32_t>(L[i]), 0,
                                              199)];
        }
    }
    return true;
}

namespace {

// The sum and count of the pixels under the mask of n pixels.
DIRO_VECTOR_CLONES
void maskedSum(const uint8_t* __restrict p, const uint8_t* __restrict mask, size_t n, uint64_t* sum,
               uint64_t* count)
{
    // In pieces whose sums of bytes fit 32 bits.
    constexpr size_t kPiece = size_t{1} << 24;
    // A full piece sums to at most 16,777,216 x 255 = 4,278,190,080, just under 2^32. The totals
    // are added to what the caller passes in, so they must start at 0.
    for (size_t at = 0; at < n; at += kPiece) {
        const size_t end = std::min(n, at + kPiece);
        uint32_t s = 0, c = 0;
        for (size_t i = at; i < end; ++i) {
            const uint32_t in = 0u - (mask[i] != 0);
            s += p[i] & in;
            c += in & 1;
        }
        *sum += s;
        *count += c;
    }
}

// One row of the lines that run down the columns: each column's sum gains the pixel under the
// mask, else avg, and its flag notes whether the mask holds any of its pixels.
DIRO_VECTOR_CLONES
void columnLineTerms(const uint8_t* __restrict p, const uint8_t* __restrict mask, size_t n, uint32_t avg,
                     uint32_t* __restrict sums, uint8_t* __restrict any)
{
    for (size_t x = 0; x < n; ++x) {
        // All ones under the mask and 0 elsewhere, so the next line picks the pixel or avg without
        // a branch. Sums and flags build up over successive calls, one per plane row, and need
        // zeros at the start.
        const uint32_t in = 0u - (mask[x] != 0);
        sums[x] += (p[x] & in) | (avg & ~in);
        any[x] |= static_cast<uint8_t>(in & 1);
    }
}

// A line along a row: its sum of the pixels under the mask, else avg; whether the mask holds any.
DIRO_VECTOR_CLONES
uint8_t rowLineTerms(const uint8_t* __restrict p, const uint8_t* __restrict mask, size_t n, uint32_t avg,
                     uint32_t* sum)
{
    uint32_t s = 0, in = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint32_t inside = 0u - (mask[x] != 0);
        s += (p[x] & inside) | (avg & ~inside);
        in |= inside & 1;
    }
    *sum = s;
    return static_cast<uint8_t>(in);
}

} // namespace

// Banding along one axis: `lines` lines of `len` pixels, along the rows (a line a row of the
// plane) or down the columns. The lines' sums and whether the mask touches them are taken in one
// pass over the plane in memory order; 0 when out of memory.
static uint32_t banding(const uint8_t* p, const uint8_t* mask, uint32_t lines, uint32_t len, bool alongRows)
{
    // Measures how much the mean brightness jumps from one line to the next between the first and
    // last line the mask touches. Pixels outside the mask count as the masked average, so the edge
    // of the finger does not itself look like a band.
    uint64_t sum = 0, count = 0;
    maskedSum(p, mask, static_cast<size_t>(lines) * len, &sum, &count);
    // The extra 1 avoids a division by zero for an empty mask and pulls the average down slightly:
    // 100 pixels of 200 give 20000 / 101 = 198.
    const uint32_t avg = static_cast<uint32_t>(sum / (count + 1));
    // A line's sum of len values of at most 255 fits 32 bits.
    AlgScratch<uint32_t> sums(lines);
    AlgScratch<uint8_t> any(lines);
    if (!sums || !any || len == 0) return 0;
    // Each step handles one plane row in both cases. Along the rows that row is a whole line; down
    // the columns it adds one pixel to every line.
    for (uint32_t k = 0; k < (alongRows ? lines : len); ++k) {
        const size_t o = static_cast<size_t>(k) * (alongRows ? len : lines);
        if (alongRows)
            any[k] = rowLineTerms(p + o, mask + o, len, avg, &sums[k]);
        else
            columnLineTerms(p + o, mask + o, lines, avg, sums.get(), any.get());
    }
    // No mask pixel at all gives c0 = c1 = 0.
    uint32_t c0 = 0, c1 = 0;
    for (uint32_t l = 0; l < lines; ++l)
        if (any[l] != 0) {
            c0 = l;
            break;
        }
    for (uint32_t l = lines; l-- > 0;)
        if (any[l] != 0) {
            c1 = l;
            break;
        }
    // With no touched line, or just one, there is no pair to compare, and the division by c1 - c0
    // below would fail.
    if (c1 <= c0) return 0;
    // Line means carry 8 fractional bits, so steps smaller than one grey level still add up.
    auto mean = [&](uint32_t line) { return static_cast<int64_t>(uint64_t{sums[line]} * 256 / len); };
    uint64_t acc = 0;
    int64_t prev = mean(c0);
    for (uint32_t l = c0; l < c1; ++l) {
        const int64_t next = mean(l + 1);
        acc += static_cast<uint64_t>(std::abs(next - prev));
        prev = next;
    }
    // The sum is scaled from the touched span to the full width, which makes small and large
    // touches comparable. With 101 lines, a span of 40 steps and 2 grey levels per step, acc is
    // 20480, then 20480 x 100 / 40 = 51200, and the shift gives 200.
    return static_cast<uint32_t>((acc * (lines - 1) / (c1 - c0)) >> 8);
}

// The size arguments come as cols, rows, the reverse of most functions here. Each column is a
// line, so there are cols lines of rows pixels.
uint32_t preprocess_column_banding(const uint8_t* plane, uint32_t cols, uint32_t rows, const uint8_t* mask)
{
    return banding(plane, mask, cols, rows, false);
}

uint32_t preprocess_row_banding(const uint8_t* plane, uint32_t cols, uint32_t rows, const uint8_t* mask)
{
    return banding(plane, mask, rows, cols, true);
}

// Correlation coefficient scaled by 256: about 256 for matching planes, negative for opposed ones.
// An empty or constant plane gives 0, even when both planes are constant and equal.
int32_t preprocess_correlation(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    if (n == 0) return 0;
    uint64_t sa = 0, sb = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sa += a[i];
        sb += b[i];
    }
    // Means in Q8; the deviations are taken from their integer parts.
    const int64_t ma = static_cast<int64_t>((sa * 256 / n) >> 8),
                  mb = static_cast<int64_t>((sb * 256 / n) >> 8);
    int64_t sxy = 0;
    uint64_t sxx = 0, syy = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t da = a[i] - ma, db = b[i] - mb;
        sxy += da * db;
        sxx += static_cast<uint64_t>(da * da);
        syy += static_cast<uint64_t>(db * db);
    }
    const uint32_t root = isqrt64(sxx * syy);
    return root == 0 ? 0 : static_cast<int32_t>(sxy * 256 / static_cast<int64_t>(root));
}

// The filled pixels still take part: the correlation runs over all n pixels, so the area outside
// the mask influences the result too. Running out of memory returns 0, the same as no correlation.
int32_t preprocess_masked_similarity(const uint8_t* a, const uint8_t* b, const uint8_t* mask, uint32_t rows,
                                     uint32_t cols)
{
    const uint32_t n = rows * cols;
    AlgScratch<uint8_t> ma(n, kAlgUninitialised), mb(n, kAlgUninitialised);
    if (!ma || !mb) return 0;
    // Both keep their pixels under the mask and hold 122 elsewhere.
    for (uint32_t i = 0; i < n; ++i) {
        ma[i] = mask[i] != 0 ? a[i] : 122;
        mb[i] = mask[i] != 0 ? b[i] : 122;
    }
    return preprocess_correlation(ma.get(), mb.get(), n);
}

// Finds the bin where the lowest 30% of the envelope distances end and the bin where the top 10%
// begin, stores both and judges from them whether contrast is weak. Without a filled histogram it
// returns 0 and leaves the bins as they are.
uint32_t preprocess_histogram_test(ContrastRecord* R)
{
    if (R == nullptr || R->flag == 0) return 0;
    uint64_t total = 0;
    for (const uint32_t h : R->histogram)
        total += h;
    uint32_t low = 199, high = 0;
    uint64_t run = 0;
    for (uint32_t b = 0; b < 200; ++b) {
        run += R->histogram[b];
        // With 1,000 counted pixels, low is the first bin at which the running count passes 300;
        // the loop below does the same from the top, passing 100.
        if (run * 100 > total * 30) {
            low = b;
            break;
        }
    }
    run = 0;
    for (uint32_t b = 200; b-- > 0;) {
        run += R->histogram[b];
        if (run * 10 > total) {
            high = b;
            break;
        }
    }
    R->lowBin = low;
    R->highBin = high;
    // For example, low 25 with high 80 is weak, since 80 exceeds 3 x 25; with high 70 it is left
    // to the last test, which wants more than a quarter of the whole frame in bin 199 and low
    // under 60.
    if (low < 20 || (high > 3 * low && low < 40)) return 1;
    return (R->histogram[199] > R->pixels / 4 && low < 60) ? 1 : 0;
}

// The direct rendering is copied out first and modeWord set to 0, so each early return leaves a
// complete result. The detrended rendering replaces it only if its banding is low enough for how
// banded the direct one is.
void preprocess_select_rendering(CalibParam* calib, uint32_t thr, uint32_t axis, AlgImage* output,
                                 const SensorGeometry* g, const TouchMaskRecord* touch)
{
    const uint32_t n = g->pixels, rows = g->rows, cols = g->cols;
    auto band = [&](const uint8_t* p) {
        return axis == kAxisCols ? preprocess_column_banding(p, cols, rows, touch->mask)
                                 : preprocess_row_banding(p, cols, rows, touch->mask);
    };
    const int64_t m = band(calib->direct);
    std::memcpy(output->data, calib->direct, n);
    calib->modeWord = 0;
    // Below the threshold the detrended plane is never computed and keeps the zeros that
    // preprocess_frame wrote.
    if (m < thr) return;

    // high must differ from low, because two of the cases below divide by the difference.
    const BandingRange& range = SensorTraitsOf(g->type).bandingRange;
    const int64_t lo = range.low, hi = range.high;
    AlgScratch<uint16_t> plane(n, kAlgUninitialised);
    if (!plane) return;
    preprocess_remove_mean_along(calib->normalised, plane.get(), touch, g, axis, touch->touchedPercent < 96);
    if (!preprocess_envelope_stretch(plane.get(), calib->detrended, g, touch, nullptr)) return;
    // Both renderings are compared within the touched area, the mask their banding is measured
    // in (the foreground mask is made from the direct rendering alone).
    const int64_t sim =
        preprocess_masked_similarity(calib->direct, calib->detrended, touch->mask, rows, cols);
    const int64_t m2 = band(calib->detrended);
    const int64_t t = thr;

    // The worse the direct banding m, the more banding m2 the detrended plane may keep. With t =
    // 100, lo = 200 and hi = 400: m = 150 needs m2 under 80 and a similarity under 235, m = 300
    // needs m2 under 115, m = 500 needs m2 under 250, and from 600 it is taken regardless. The
    // limits of the two middle cases meet at 150 where m reaches hi.
    bool take = false;
    if (m >= hi + lo)
        take = true;
    else if (m >= hi)
        take = m2 < 2 * t * (m - hi) / (hi - lo) + ((t * 384) >> 8);
    else if (m >= lo)
        take = m2 < ((((m - lo) * t * 179) / (hi - lo) + t * 205) >> 8);
    else
        take = m2 < ((t * 205) >> 8) && sim < 235;
    if (take) {
        std::memcpy(output->data, calib->detrended, n);
        calib->modeWord = 1;
    }
}

// Runs one frame either as the base frame, while *calibrated is 0, or through the full chain:
// touch mask, gain, stretch, choice of rendering, reference check, defect mask, diagnostics and
// quality. *image is created or reused here and stays the caller's to destroy, also when a later
// step runs out of memory.
uint32_t preprocess_frame(AlgImage** image, const uint16_t* raw, int32_t frameBytes, CalibParam* calib,
                          uint32_t sensorConfig, uint32_t* calibrated, uint32_t thr, uint32_t* quality,
                          uint32_t* coverage, const uint32_t* enrolFlag, DefectMask* defectMask,
                          LivenessInfo* liveness, uint32_t* statusRecord)
{
    if (image == nullptr || raw == nullptr || calib == nullptr || calibrated == nullptr ||
        quality == nullptr || coverage == nullptr)
        return kPplibBadParam;
    SensorGeometry g;
    // modeWord is read here as the caller's setting. It has to happen before
    // preprocess_select_rendering, which overwrites the field with 0 or 1.
    preprocess_build_geometry(sensorConfig, calib->modeWord, &g);
    const SensorTraits& traits = SensorTraitsOf(g.type);
    const uint32_t n = g.pixels;
    // The pipeline needs exactly one frame of the sensor.
    if (n == 0 || n > kAlgMaxPixels || g.cols < 9 || g.rows < 3 || frameBytes < 0 ||
        static_cast<uint32_t>(frameBytes) != n * 2)
        return kPplibBadParam;

    // The repairs work on a copy, so the caller's raw frame stays unchanged.
    AlgScratch<uint16_t> F(n, kAlgUninitialised);
    if (!F) return kPplibNoMemory;
    std::memcpy(F.get(), raw, static_cast<size_t>(n) * 2);
    std::memset(calib->direct, 0, n);
    std::memset(calib->detrended, 0, n);
    preprocess_clamp_repair(&g, F.get());

    GainState* gain = preprocess_gain_state();
    // A base frame ends here without an image. The result is kPplibOk even when the base was
    // refused, so the caller must look at *calibrated to learn the outcome.
    if (*calibrated == 0) {
        if (preprocess_calibrate_base(F.get(), calib, g.isFloating, g.pixelCancel, &gain->baseMean, g.rows,
                                      g.cols, g.type))
            *calibrated = 1;
        *quality = 0;
        *coverage = 0;
        return kPplibOk;
    }

    // The touch mask writes its whole record, and the contrast record is filled by the envelope
    // stretch (its flag says whether it holds anything).
    AlgScratch<TouchMaskRecord> T(1, kAlgUninitialised);
    AlgScratch<ContrastRecord> R(1, kAlgUninitialised);
    if (!T || !R) return kPplibNoMemory;
    // The stretch can return before it writes the record, and preprocess_histogram_test reads this
    // flag later.
    R[0].flag = 0;
    // An image of the right type and size is reused; another one is replaced. The creation below
    // relies on destroyImage leaving the pointer null.
    if (*image != nullptr &&
        ((*image)->type != kAlgType8 || (*image)->cols != g.cols || (*image)->rows != g.rows))
        destroyImage(image);
    if (*image == nullptr) *image = createImage(g.cols, g.rows, kAlgType8);
    if (*image == nullptr) return kPplibNoMemory;
    AlgImage* out = *image;
    std::memset(out->data, 0, out->size);

    preprocess_touch_mask(F.get(), calib->b, &g, T.get());
    // X is as much a work plane as T and R: without it the frame cannot be checked.
    AlgScratch<uint16_t> X(traits.checksReference ? n : 1, kAlgUninitialised);
    if (!X) return kPplibNoMemory;
    uint16_t* x = traits.checksReference ? X.get() : nullptr;
    if (preprocess_compute_gain(F.get(), calib, gain->baseMean, gain, x, &g, T.get()) == ALG_E_NO_MEMORY)
        return kPplibNoMemory;
    preprocess_envelope_stretch(calib->normalised, calib->direct, &g, T.get(), R.get());

    // The foreground of the direct rendering. Its energy plane also serves the quality measure
    // when the image handed out is that rendering, byte for byte (kept to compare).
    AlgScratch<uint8_t> M(n), energyOf(n, kAlgUninitialised);
    // M starts at zero, so if the energy plane cannot be made the foreground is simply empty.
    AlgScratch<uint16_t> energy(n, kAlgUninitialised);
    if (!M || !energyOf || !energy) return kPplibNoMemory;
    std::memcpy(energyOf.get(), calib->direct, n);
    // Both headers only borrow their pixels from the scratch buffers and must not go to
    // destroyImage.
    AlgImage direct{g.cols, g.rows, g.cols, n, kAlgType8, energyOf.get()};
    AlgImage foreground{g.cols, g.rows, g.cols, n, kAlgType8, M.get()};
    const bool haveEnergy = gradientEnergyPlane(&direct, energy.get());
    if (haveEnergy) gradientEnergyThreshold(energy.get(), n, &foreground, 1, 100, 255);

    const uint32_t axis = traits.bandsAlongRows ? kAxisRows : kAxisCols;
    preprocess_select_rendering(calib, thr, axis, out, &g, T.get());

    uint32_t result = kPplibOk;
    uint32_t status = 0;
    if (traits.checksReference) {
        result = preprocess_check_reference(enrolFlag, &g, x, calib, axis, T.get(), M.get(), out, gain,
                                            F.get(), gain->baseMean, &status);
        if (result == kPplibNoMemory) return result;
    }

    if (g.isCoating && defectMask != nullptr) {
        DefectRing* ring = preprocess_defect_ring();
        // The stored history is loaded only while the ring is empty. Its bounds are checked before
        // it is parsed, and a failure in either step clears the ring so that no half-loaded
        // entries remain.
        if (ring->count == 0 && calib->defectHistoryLength != 0) {
            if (checkDefectHistoryBounds(calib->defectHistory, calib->defectHistoryLength, sensorConfig) !=
                    0 ||
                loadDefectHistory(calib->defectHistory, sensorConfig, ring) != 0)
                std::memset(ring, 0, sizeof(*ring));
        }
        // Cleared before the allocations, so the caller gets an empty mask if they fail.
        std::memset(defectMask->bytes, 0, sizeof(defectMask->bytes));
        AlgScratch<uint16_t> D(n, kAlgUninitialised);
        AlgScratch<uint8_t> mask(n);
        if (D && mask) {
            for (uint32_t i = 0; i < n; ++i) {
                // Only pixels where the frame lies below calib->b remain: 3000 against 2500 gives
                // 500, while 3000 against 3200 gives -200 and becomes 0.
                const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(calib->b[i] - F[i]));
                D[i] = static_cast<uint16_t>(d < 0 ? 0 : d);
            }
            const int32_t level =
                detectDefectMask(D.get(), T.get(), ring->result, mask.get(), static_cast<int32_t>(g.type));
            const int32_t r = mergeDefectMask(mask.get(), defectMask->bytes, ring,
                                              static_cast<int32_t>(g.cols), static_cast<int32_t>(g.rows),
                                              T[0].touchedPercent, level, static_cast<int32_t>(g.mode));
            // Saved after the merge so that the history includes this frame. If saving fails, the
            // old length is kept.
            if (ring->count >= 1) {
                uint32_t length = 0;
                if (saveDefectHistory(ring, sensorConfig, calib->defectHistory, kCalibHistoryBytes,
                                      &length) == ALG_OK)
                    calib->defectHistoryLength = length + 9;
            }
            // Any nonzero merge result raises the flag byte; a negative one also resets the ring's
            // result, which is an input of the next frame's detection.
            if (r != 0) defectMask->bytes[kDefectMaskFlagByte] = 1;
            defectMask->bytes[kDefectMaskLevelByte] = static_cast<uint8_t>(level);
            if (r < 0) ring->result = 0;
        }
    }

    // Has to follow the choice of rendering, since the modeWord passed on is the one set there.
    preprocess_diagnostics(calib, F.get(), sensorConfig, M.get(), calib->modeWord, liveness);

    uint32_t q = 0, c = 0;
    // The bytes are compared because modeWord alone would not show a change made after the choice:
    // the reference check also receives the output image.
    const bool sameImage = haveEnergy && std::memcmp(out->data, energyOf.get(), n) == 0;
    computeQualityCoverageOf(out, sameImage ? energy.get() : nullptr, sensorConfig, &q, &c);
    // Under 6 percent coverage the quality is forced to 0, which also satisfies the q < 35 test
    // below.
    if (c < 6) q = 0;
    // Applies only if the reference check left no status of its own. Quality and coverage were
    // measured before the marker is drawn, so they describe the finger image and not the marker.
    if (g.isCoating && q < 35 && traits.checksReference && status == 0 &&
        preprocess_histogram_test(R.get()) == 1) {
        preprocess_write_status_marker(out->data, nullptr, g.rows, g.cols, kImageStatusWeakContrast, 0);
        status = kImageStatusWeakContrast;
        result = kPplibWarning;
    }
    *quality = q;
    *coverage = c;
    // Written only on this path; the earlier returns leave the caller's value as it was.
    if (statusRecord != nullptr) *statusRecord = status;
    return result;
}
