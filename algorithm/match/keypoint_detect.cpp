// Keypoint detection.
#include "algorithm/match/keypoint_detect.h"

#include <bit>
#include <cstring>
#include <optional>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"

namespace {

// Turns a detail image and a blurred image of the same size into keypoint records. detectKeypoints
// fills one Detector with settings and borrowed working images, and runPass then builds the blur
// levels, the gradient maps and the extremum scan in that order, since the scan reads both earlier
// results. A refined extremum goes through assignOrientation into the file-wide candidate arrays,
// which share one index, and selection copies the chosen ones to the caller. Descriptors are
// computed before the final rounding. Rule set A keeps one half-turn orientation per point and has
// a fallback list and a second pass; set B allows several orientations per point.
constexpr int32_t kExtremumThreshold = 328;
// Compared with a value scaled by 32768, so it stands for 655 level units: 655 * 32768 = 21463040.
constexpr int64_t kContrastLimit = 21463040;
constexpr uint32_t kSigmaBaseQ16 = 78643; // 1.2
constexpr int32_t kBinsFull = 36;

// Scratch areas kept for the library's lifetime; the library is not re-entrant.
KeypointRecord gCandidates[kDetectMaxCandidates];
// Sort key and candidate index packed together. Until sorted, entry i names candidate i, which the
// unsorted path of detectKeypoints relies on.
uint64_t gKeys[kDetectMaxCandidates];
ScaleRecord gScales[kDetectMaxCandidates];
// Filled in step with the output records, because selection reorders candidates and the descriptor
// step still needs the position and sigma of each kept one.
ScaleRecord gScalesKept[kDetectMaxCandidates];
ExtremumRecord gFallback[kDetectMaxCandidates];
// One flag per pixel, cleared at the start of a pass, so that extrema refining to the same pixel
// get orientations only once.
uint8_t gUsed[kAlgMaxPixels];
int16_t gHadamard[kHadamardOrder * kHadamardOrder];

// State of one detection call. The images are borrowed: detectKeypoints owns them and must keep
// them alive until the descriptors are done.
struct Detector {
    const ExtractParams* params;
    bool setB;
    int32_t S;      // levels scanned
    int32_t levels; // Gaussian levels
    int32_t cols, rows;
    int32_t cap;
    const AlgImage* blurred;
    AlgImage* L[9];
    AlgImage* A;
    AlgImage* B;
    AlgImage* C;
    AlgImage* M;
    AlgImage* O;
    int32_t count;
    int32_t fallbackCount;

    // Has no bounds check. dog(k) also reads level k + 1, so k may be at most levels - 2, and
    // callers keep x and y off the border before asking for neighbours.
    int32_t lv(int32_t k, int32_t x, int32_t y) const { return algPixels16(L[k])[y * cols + x]; }
    // Plain 32-bit difference of neighbouring levels.
    int32_t dog(int32_t k, int32_t x, int32_t y) const { return lv(k + 1, x, y) - lv(k, x, y); }
};

uint32_t bitLength(uint64_t v)
{
    return static_cast<uint32_t>(std::bit_width(v));
}

// Rounds a Q16 radius to the nearest pixel and stops at 32, the limit that the row buffers of
// orientationHistogram are sized for.
int32_t roundedRadius(uint64_t q16)
{
    const uint64_t r = (q16 + 32768) >> 16;
    return r > 32 ? 32 : static_cast<int32_t>(r);
}

// Whole samples in a Q12 offset, halves rounded away from zero: 2048 gives 1, -2048 gives -1 and
// 2047 gives 0. The saturated offset 16777215 gives 4096 steps, which pushes the point out of
// range in refineExtremum.
int32_t roundSteps(int32_t offset)
{
    const int32_t a = offset < 0 ? -offset : offset;
    const int32_t r = (a + 2048) / 4096;
    return offset < 0 ? -r : r;
}

// Expansion along the first row. With the limits set in dogDerivatives each triple product stays
// below 2^45, so 64 bits hold the sum.
int64_t det3(const int64_t m[3][3])
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Compares the centre with its 26 neighbours in three difference levels. Ties do not reject, so
// equal neighbours can all pass. Needs s from 1 to S and x, y at least one pixel inside the image.
bool isScaleExtremum(const Detector& d, int32_t s, int32_t x, int32_t y)
{
    // The centre is the wrapped 16-bit difference, the neighbours plain 32-bit ones.
    const int32_t D = static_cast<int16_t>(static_cast<uint16_t>(d.lv(s + 1, x, y) - d.lv(s, x, y)));
    if (D <= kExtremumThreshold && D >= -kExtremumThreshold) return false;
    for (int32_t k = s - 1; k <= s + 1; ++k) {
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (k == s && dx == 0 && dy == 0) continue;
                const int32_t q = d.dog(k, x + dx, y + dy);
                if (D > 0 ? D < q : D > q) return false;
            }
        }
    }
    return true;
}

// Central differences, all carrying the same factor 4, which cancels when H x offset = -g is
// solved. The mixed terms need no multiplier because their usual divisor is already 4. Returns
// false, with the outputs only partly written, when a value is too large.
bool dogDerivatives(const Detector& d, int32_t x, int32_t y, int32_t s, int32_t g[3], int32_t H[3][3],
                    int32_t* twoD)
{
    // Twice the centre difference, wrapped to 16 bits. It serves as the 2 D term of the second
    // derivatives and is handed back for the contrast test.
    const int32_t d2 = static_cast<int16_t>(static_cast<uint16_t>(2 * (d.lv(s + 1, x, y) - d.lv(s, x, y))));
    g[0] = 2 * (d.dog(s, x + 1, y) - d.dog(s, x - 1, y));
    g[1] = 2 * (d.dog(s, x, y + 1) - d.dog(s, x, y - 1));
    g[2] = 2 * (d.dog(s + 1, x, y) - d.dog(s - 1, x, y));
    const int32_t hxx = 4 * (d.dog(s, x + 1, y) + d.dog(s, x - 1, y) - d2);
    const int32_t hyy = 4 * (d.dog(s, x, y + 1) + d.dog(s, x, y - 1) - d2);
    const int32_t hss = 4 * (d.dog(s + 1, x, y) + d.dog(s - 1, x, y) - d2);
    const int32_t hxy =
        d.dog(s, x + 1, y + 1) - d.dog(s, x - 1, y + 1) - d.dog(s, x + 1, y - 1) + d.dog(s, x - 1, y - 1);
    const int32_t hys =
        d.dog(s + 1, x, y + 1) - d.dog(s + 1, x, y - 1) - d.dog(s - 1, x, y + 1) + d.dog(s - 1, x, y - 1);
    const int32_t hxs =
        d.dog(s + 1, x + 1, y) - d.dog(s + 1, x - 1, y) - d.dog(s - 1, x + 1, y) + d.dog(s - 1, x - 1, y);
    // The limits bound the 64-bit determinants: gradients and diagonal terms stay below 2^15 in
    // magnitude, mixed terms below 2^13.
    auto big = [](int32_t v, int32_t lim) { return v >= lim || v <= -lim; };
    if (big(g[0], 32768) || big(g[1], 32768) || big(g[2], 32768) || big(hxx, 32768) || big(hyy, 32768) ||
        big(hss, 32768) || big(hxy, 8192) || big(hys, 8192) || big(hxs, 8192))
        return false;
    H[0][0] = hxx;
    H[0][1] = H[1][0] = hxy;
    H[0][2] = H[2][0] = hxs;
    H[1][1] = hyy;
    H[1][2] = H[2][1] = hys;
    H[2][2] = hss;
    *twoD = d2;
    return true;
}

struct RefinedPoint {
    int32_t x, y, s;
    uint16_t xq8, yq8;
    uint32_t sigma;
};

// Moves the sample point until the fitted peak lies within half a sample of it on all three axes,
// then applies the contrast and edge tests. It writes *out only on success, so a false return
// leaves it untouched.
bool refineExtremum(const Detector& d, int32_t x, int32_t y, int32_t s, RefinedPoint* out)
{
    int32_t g[3], H[3][3], twoD = 0, off[3] = {};
    for (int round = 1;; ++round) {
        if (!dogDerivatives(d, x, y, s, g, H, &twoD)) return false;
        solveOffset3x3(H, g, off);
        if (off[0] < 2048 && off[0] > -2048 && off[1] < 2048 && off[1] > -2048 && off[2] < 2048 &&
            off[2] > -2048)
            break;
        // An offset of half a sample or more means the peak belongs to a neighbour, so the fit
        // restarts there.
        x += roundSteps(off[0]);
        y += roundSteps(off[1]);
        s += roundSteps(off[2]);
        // The bounds are checked after the move and before the next round reads neighbours;
        // without that dogDerivatives could read outside the images. A fifth round without
        // convergence also fails.
        if (s < 1 || s > d.S || x >= d.cols - 1 || x < 1 || y >= d.rows - 1 || y < 1 || round == 5)
            return false;
    }
    // Interpolated peak value D + g * offset / 2, scaled by 32768: twoD brings a factor 2 and
    // 16384 the rest, while g brings 4 and the Q12 offset 4096.
    const int64_t v = static_cast<int64_t>(twoD) * 16384 + static_cast<int64_t>(g[0]) * off[0] +
                      static_cast<int64_t>(g[1]) * off[1] + static_cast<int64_t>(g[2]) * off[2];
    if (v < kContrastLimit && v > -kContrastLimit) return false;
    // Edge test on the spatial part of H: tr^2 / det must stay below (r + 1)^2 / r. With edgeRatio
    // 10, second derivatives 100 and 100 pass (400000 < 1210000), while 2000 and 100 fail
    // (44100000 >= 24200000). A det below 1 means a saddle or flat direction and is refused first.
    const int64_t tr = static_cast<int64_t>(H[0][0]) + H[1][1];
    const int64_t det = static_cast<int64_t>(H[0][0]) * H[1][1] - static_cast<int64_t>(H[0][1]) * H[0][1];
    const int64_t r = d.params->edgeRatio;
    if (det < 1 || tr * tr * r >= det * (r + 1) * (r + 1)) return false;
    out->x = x;
    out->y = y;
    out->s = s;
    // Q12 to Q8: x = 20 with offset 1024 gives (81920 + 1024) >> 4 = 5184, which is 20.25 pixels.
    out->xq8 = static_cast<uint16_t>((x * 4096 + off[0]) >> 4);
    out->yq8 = static_cast<uint16_t>((y * 4096 + off[1]) >> 4);
    // The exponent is (s + offset) / S in Q16, so sigma doubles over S levels: 1.2 at scale 0 and
    // 2.4 at s = S.
    const uint32_t e = fxExp2(((off[2] + s * 4096) * 16) / d.S);
    out->sigma = static_cast<uint32_t>((static_cast<uint64_t>(e) * kSigmaBaseQ16) >> 16);
    return true;
}

// A row of at most 2 R + 1 <= 65 samples (roundedRadius stops at 32).
constexpr int32_t kMaxHistogramRow = 65;

// The bins and weighted magnitudes of n samples along a row; with fold the bins are taken modulo
// half a turn.
DIRO_VECTOR_CLONES
void histogramTerms(const int16_t* __restrict ang, const uint32_t* __restrict mag,
                    const int32_t* __restrict wt, int32_t n, bool fold, int32_t* __restrict bin,
                    uint32_t* __restrict add)
{
    for (int32_t k = 0; k < n; ++k) {
        // A negative numerator truncates to a bin of at most 0, which counts as bin 0: the
        // others divide unsigned.
        const int32_t num = 476116 - 36 * ang[k];
        int32_t b = num < 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(num) / 25736u);
        b -= b >= kBinsFull ? kBinsFull : 0;
        b -= fold && b >= kBinsFull / 2 ? kBinsFull / 2 : 0;
        bin[k] = b;
        add[k] = (mag[k] * static_cast<uint32_t>(wt[k])) >> 8;
    }
}

// Smoothed 36-bin histogram; returns the peak value, *peakIndex its bin (+18 when doubled).
uint32_t orientationHistogram(const Detector& d, int32_t x, int32_t y, uint32_t sigma, bool doubled,
                              uint32_t smooth[kBinsFull], int32_t* peakIndex)
{
    // The window radius is 4.5 sigma, and the Gaussian weight below uses 1.5 sigma. The table
    // argument 2^47 / s15^2 is 1 / (2 s^2) in Q16, with zero passed when s15 is zero to avoid the
    // division.
    const int32_t R = roundedRadius((static_cast<uint64_t>(sigma) * 18) >> 2);
    const uint64_t s15 = (static_cast<uint64_t>(sigma) * 6) >> 2;
    const int32_t* W =
        cachedWeightTable(static_cast<uint32_t>(R + 1), s15 != 0 ? (1ull << 47) / (s15 * s15) : 0);
    // Two histograms for alternate samples, summed at the end: neighbouring samples mostly fall
    // into the same bin, and their additions then do not wait on each other. A doubled histogram
    // adds every sample to its bin and to the one half a turn away, so bins b and b + 18 hold the
    // same sum: that of the samples whose bin is b modulo 18, which is what is accumulated.
    uint32_t parts[2][kBinsFull] = {};
    // Clips the window to pixels 1 to rows - 2 and 1 to cols - 2, the area where gradientPolarMaps
    // writes values. The clipped row has at most 2 R + 1 samples.
    const int32_t dy0 = -R > 1 - y ? -R : 1 - y, dy1 = R < d.rows - y - 2 ? R : d.rows - y - 2;
    const int32_t dx0 = -R > 1 - x ? -R : 1 - x, dx1 = R < d.cols - x - 2 ? R : d.cols - x - 2;
    const auto* mag = reinterpret_cast<const uint32_t*>(d.M->data);
    const auto* ang = reinterpret_cast<const int16_t*>(d.O->data);
    int32_t wFull[kMaxHistogramRow]; // the row's weights, mirrored: wFull[R + dx] for dx = -R .. R
    int32_t bin[kMaxHistogramRow];
    uint32_t add[kMaxHistogramRow];
    const int32_t n = dx1 - dx0 + 1;
    for (int32_t dy = dy0; dy <= dy1 && n > 0; ++dy) {
        // The weight table holds one quadrant, indexed by |dy| and |dx|, so the row is mirrored
        // around R before use.
        const int32_t* wRow = W + (dy < 0 ? -dy : dy) * (R + 1);
        for (int32_t j = 0; j <= R; ++j)
            wFull[R + j] = wFull[R - j] = wRow[j];
        const int32_t i = (y + dy) * d.cols + x + dx0;
        histogramTerms(ang + i, mag + i, wFull + R + dx0, n, doubled, bin, add);
        int32_t k = 0;
        for (; k + 1 < n; k += 2) {
            parts[0][bin[k]] += add[k];
            parts[1][bin[k + 1]] += add[k + 1];
        }
        if (k < n) parts[0][bin[k]] += add[k];
    }
    // The histogram with two bins of the turn's other end on either side: h[i + 2] is bin i.
    uint64_t h[kBinsFull + 4];
    for (int32_t i = 0; i < kBinsFull; ++i)
        h[i + 2] = parts[0][i] + parts[1][i];
    if (doubled)
        for (int32_t i = kBinsFull / 2; i < kBinsFull; ++i)
            h[i + 2] = h[i + 2 - kBinsFull / 2];
    // The turn is circular, so bins 34 and 35 precede bin 0, and bins 0 and 1 follow bin 35. For a
    // doubled histogram this must come after the copy to the upper half.
    h[0] = h[kBinsFull];
    h[1] = h[kBinsFull + 1];
    h[kBinsFull + 2] = h[2];
    h[kBinsFull + 3] = h[3];
    uint32_t peak = 0;
    int32_t at = 0;
    for (int32_t i = 0; i < kBinsFull; ++i) {
        // Weights 1 4 6 4 1 over 16. The sums are 64-bit because the weighted total can pass 32
        // bits before the shift.
        smooth[i] = static_cast<uint32_t>((6 * h[i + 2] + 4 * (h[i + 1] + h[i + 3]) + h[i] + h[i + 4]) >> 4);
        // The strict comparison keeps the lowest bin among equals. A doubled histogram repeats
        // after 18 bins, so its peak is found at 0 to 17 and reported at 18 to 35.
        if (i == 0 || smooth[i] > peak) {
            peak = smooth[i];
            at = i;
        }
    }
    *peakIndex = doubled ? at + 18 : at;
    return peak;
}

// Writes the entry at index count of all three candidate arrays. There is no capacity check here:
// callers must make sure that count is below cap.
void appendCandidate(Detector& d, int32_t cross, int16_t orientation, int32_t D, uint16_t xq8, uint16_t yq8,
                     const ScaleRecord& sc)
{
    const int32_t i = d.count;
    // The negated strength puts the strongest extremum first in ascending order, which is how
    // selection reads the sorted keys.
    const int32_t key = -(D < 0 ? -D : D);
    gKeys[i] = makePair(key, i);
    KeypointRecord& r = gCandidates[i];
    std::memset(&r, 0, sizeof(r));
    // The sum covers five pixels, so 640 corresponds to a mean brightness of 128.
    r.flags = cross >= 640 ? 1 : 0;
    r.x = xq8;
    r.y = yq8;
    r.orientation = orientation;
    r.sortKey = key;
    gScales[i] = sc;
    ++d.count;
}

// Adds one candidate per accepted orientation: the highest peak in set A, and in set B each strict
// local maximum that reaches 0.8 of the highest. A pixel can therefore yield none in set B, for
// instance with an all-zero histogram.
void assignOrientation(Detector& d, int32_t x, int32_t y, uint32_t sigma, int32_t D, uint16_t xq8,
                       uint16_t yq8)
{
    if (d.count >= d.cap) return;
    const uint8_t* b = d.blurred->data;
    const int32_t c = d.cols;
    const int32_t cross =
        b[y * c + x] + b[y * c + x - 1] + b[y * c + x + 1] + b[(y - 1) * c + x] + b[(y + 1) * c + x];
    uint32_t s[kBinsFull];
    int32_t peakIndex = 0;
    const uint32_t peak = orientationHistogram(d, x, y, sigma, !d.setB, s, &peakIndex);

    // Fits a parabola through the bin and its two neighbours and turns the vertex into a Q12
    // angle. Neighbour indices are taken modulo 36, so bins 0 and 35 work as well.
    auto emit = [&](int32_t bin) {
        const int64_t sb = s[bin], sm = s[(bin + kBinsFull - 1) % kBinsFull], sp = s[(bin + 1) % kBinsFull];
        const int64_t dd = 2 * sp - 4 * sb + 2 * sm;
        // Vertex offset in 1/512 bin. With neighbours 100 and 150 around 200, dd is -300 and the
        // offset (-25600 + 150) / -300 = 84, towards the larger neighbour. A flat triple has dd 0
        // and keeps the bin centre.
        const int64_t offset = dd == 0 ? 0 : ((sm - sp) * 512 - dd / 2) / dd;
        int32_t p = static_cast<int16_t>(static_cast<uint16_t>(offset + bin * 512));
        // 36 bins of 512 steps make 18432 for the turn. Bin 0 with a negative offset drops below
        // zero and is brought back to the top end.
        if (p < 0) p += 18432;
        if (p >= 18432) p -= 18432;
        const int32_t theta = ((p * kQ12TwoPi) / 36) >> 9;
        int32_t o = theta - kQ12Pi;
        // Set A treats directions half a turn apart as equal, so a negative angle is replaced by
        // the one half a turn further on.
        if (!d.setB && o < 0) o = theta;
        const ScaleRecord sc{x, y, sigma, peak, s[bin], static_cast<uint16_t>(s[bin] != peak)};
        appendCandidate(d, cross, static_cast<int16_t>(o), D, xq8, yq8, sc);
    };

    if (!d.setB) {
        emit(peakIndex % kBinsFull);
        return;
    }
    // 52429 / 65536 is 0.8, rounded: a peak of 1000 gives a floor of 800.
    const uint32_t floor = static_cast<uint32_t>((static_cast<uint64_t>(peak) * 52429 + 32768) >> 16);
    for (int32_t bin = 0; bin < kBinsFull && d.count < d.cap; ++bin) {
        const uint32_t prev = s[(bin + kBinsFull - 1) % kBinsFull], next = s[(bin + 1) % kBinsFull];
        if (s[bin] > prev && s[bin] > next && s[bin] >= floor) emit(bin);
    }
}

// Each level blurs the one before it, so the levels must be built in ascending order. The filter
// index selects the blur: 200 upwards for set B, k upwards for set A.
void buildScaleLevels(Detector& d, int32_t k)
{
    image8To16(d.blurred, d.L[0]);
    const int32_t base = d.setB ? 200 : k;
    const uint64_t ks = makeSize(0xFFFFFFFF, 0xFFFFFFFF);
    gaussianBlur16(d.L[0], &d.L[0], ks, base, 0, 0);
    for (int32_t i = 1; i < d.levels; ++i)
        gaussianBlur16(d.L[i - 1], &d.L[i], ks, base + i, 0, 0);
}

void gradientPolarMaps(Detector& d, const AlgImage* detail, int32_t k)
{
    const int32_t n = d.cols * d.rows;
    auto* C = reinterpret_cast<int32_t*>(d.C->data);
    if (!d.setB) {
        const uint64_t ks = makeSize(0xFFFFFFFF, 0xFFFFFFFF);
        image8To16(detail, d.A);
        gaussianBlur16(d.A, &d.A, ks, k, 0, 0);
        gaussianBlur16(d.A, &d.B, ks, k + 1, 0, 0);
        const uint16_t* a = algPixels16(d.A);
        const uint16_t* b = algPixels16(d.B);
        // Sharpening: 10 a - 9 b equals a + 9 (a - b). With a = 1000 and b = 900 the result is
        // 1900. It can go negative, hence the signed 32-bit plane.
        for (int32_t i = 0; i < n; ++i)
            C[i] = 10 * a[i] - 9 * b[i];
    } else {
        for (int32_t i = 0; i < n; ++i)
            C[i] = detail->data[i] << 8;
    }
    std::memset(gUsed, 0, static_cast<size_t>(n));
    // The border pixels get no gradient below and rely on this zero fill, as do both maps entirely
    // when the scratch rows are not available.
    std::memset(d.M->data, 0, d.M->size);
    std::memset(d.O->data, 0, d.O->size);
    auto* M = reinterpret_cast<uint32_t*>(d.M->data);
    auto* O = reinterpret_cast<int16_t*>(d.O->data);
    // Limits a gradient to 20 signed bits so that the multiplication by 4096 still fits in 32
    // bits: -524288 * 4096 is exactly -2^31.
    auto clamp = [](int32_t v) { return v < -524288 ? -524288 : v > 524287 ? 524287 : v; };
    // A row of gradients at a time, their angles and lengths taken together.
    const int32_t inner = d.cols - 2;
    AlgScratch<int32_t> gxRow(inner > 0 ? inner : 1, kAlgUninitialised),
        gyRow(inner > 0 ? inner : 1, kAlgUninitialised);
    int32_t *gx = gxRow.get(), *gy = gyRow.get();
    for (int32_t y = 1; y <= d.rows - 2 && inner > 0 && gx != nullptr && gy != nullptr; ++y) {
        const int32_t o = y * d.cols + 1;
        for (int32_t k = 0; k < inner; ++k) {
            const int32_t i = o + k;
            gx[k] = clamp(C[i + 1] - C[i - 1]) * 4096;
            gy[k] = clamp(C[i + d.cols] - C[i - d.cols]) * 4096;
        }
        // The lengths come back in gx, replacing the horizontal gradients, and the angles go
        // straight into the row of O. The loop after it must therefore read gx only once this call
        // is done.
        cordicAtan2Batch(gy, gx, O + o, static_cast<uint32_t>(inner));
        for (int32_t k = 0; k < inner; ++k) {
            // The length may pass 2^31; it is read unsigned.
            const uint32_t len = static_cast<uint32_t>(gx[k]) >> 12;
            M[o + k] = len < 262143 ? len : 262143;
        }
    }
}

// Marks the pixels [x0, x0 + n) of a row whose difference passes the threshold and is not beaten by
// any of its eight neighbours on the same level: a condition every scale extremum meets, taken for a
// whole row at once so that the full test runs only where it can pass. Returns the number marked.
DIRO_VECTOR_CLONES
int32_t sameLevelCandidates(const uint16_t* lo, const uint16_t* hi, int32_t cols, int32_t n, uint8_t* mark)
{
    int32_t marked = 0;
    for (int32_t x = 0; x < n; ++x) {
        // The wrapped centre, plain neighbours and strict comparison must match isScaleExtremum. A
        // stricter rule here would drop points that the full test accepts.
        const int32_t D = static_cast<int16_t>(static_cast<uint16_t>(hi[x] - lo[x]));
        const bool pos = D > 0;
        bool beaten = D <= kExtremumThreshold && D >= -kExtremumThreshold;
        for (int32_t dy = -1; dy <= 1; ++dy) {
            const int32_t r = dy * cols;
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0) continue;
                const int32_t q = static_cast<int32_t>(hi[x + r + dx]) - lo[x + r + dx];
                beaten |= pos ? D < q : D > q;
            }
        }
        mark[x] = beaten ? 0 : 1;
        marked += beaten ? 0 : 1;
    }
    return marked;
}

// Scans scales in ascending order with a margin of 6 pixels: for 100 columns, x runs from 6 to 93.
// When several extrema refine to one pixel, the first one found supplies its sigma and strength.
void scanScaleExtrema(Detector& d)
{
    const int32_t x0 = 6, n = d.cols - 12;
    AlgScratch<uint8_t> markRow(n > 0 ? n : 1, kAlgUninitialised);
    uint8_t* mark = markRow.get(); // without it every pixel takes the full test
    for (int32_t s = 1; s <= d.S; ++s) {
        for (int32_t y = 6; y <= d.rows - 7; ++y) {
            if (n > 0 && mark != nullptr) {
                const int32_t o = y * d.cols + x0;
                if (sameLevelCandidates(algPixels16(d.L[s]) + o, algPixels16(d.L[s + 1]) + o, d.cols, n,
                                        mark) == 0)
                    continue;
            }
            for (int32_t x = x0; x <= d.cols - 7; ++x) {
                if ((mark != nullptr && mark[x - x0] == 0) || !isScaleExtremum(d, s, x, y)) continue;
                const int32_t D =
                    static_cast<int16_t>(static_cast<uint16_t>(d.lv(s + 1, x, y) - d.lv(s, x, y)));
                RefinedPoint p;
                if (refineExtremum(d, x, y, s, &p)) {
                    uint8_t& used = gUsed[p.y * d.cols + p.x];
                    if (used == 0) {
                        assignOrientation(d, p.x, p.y, p.sigma, D, p.xq8, p.yq8);
                        // Set even if no orientation was added, so the pixel is not tried again in
                        // this pass, including by the fallback in runPass.
                        used = 1;
                    }
                    if (d.count >= d.cap) return;
                } else if (!d.setB && d.fallbackCount < static_cast<int32_t>(kDetectMaxCandidates)) {
                    // Without a refined offset, sigma comes from the whole level s alone, and the
                    // position is the pixel itself in Q8.
                    const uint32_t e = fxExp2((s << 16) / d.S);
                    gFallback[d.fallbackCount++] = {
                        x,
                        y,
                        s,
                        D,
                        static_cast<uint16_t>(x << 8),
                        static_cast<uint16_t>(y << 8),
                        static_cast<uint32_t>((static_cast<uint64_t>(e) * kSigmaBaseQ16) >> 16)};
                }
            }
        }
    }
}

// Resets both counts first, so a later pass replaces the candidates of an earlier one instead of
// adding to them.
void runPass(Detector& d, const AlgImage* detail, int32_t k)
{
    d.count = 0;
    d.fallbackCount = 0;
    buildScaleLevels(d, k);
    gradientPolarMaps(d, detail, k);
    scanScaleExtrema(d);
    // Only for set A images wider than 2.5 times their height: 160 x 60 qualifies (320 > 300), 150
    // x 60 does not. Unrefined extrema are then added in the order found, not by strength, until
    // 120 candidates or the cap is reached.
    if (!d.setB && 2 * d.cols > 5 * d.rows && d.count < 120 && d.fallbackCount > 0) {
        for (int32_t i = 0; i < d.fallbackCount && d.count < 120 && d.count < d.cap; ++i) {
            const ExtremumRecord& e = gFallback[i];
            uint8_t& used = gUsed[e.y * d.cols + e.x];
            if (used == 0) {
                assignOrientation(d, e.x, e.y, e.sigma, e.D, e.xq8, e.yq8);
                used = 1;
            }
        }
    }
}

// Fills out with at most n candidates and returns the number. If all fit they stay in detection
// order; otherwise the strongest primary orientations go first, and secondary ones only take the
// places left.
int32_t selectKeypointsByPeak(int32_t c, int32_t n, KeypointRecord* out)
{
    int32_t taken = 0;
    auto take = [&](int32_t j) {
        out[taken] = gCandidates[j];
        // Stores the output rank above the two low flag bits. The set B matcher reads it back as
        // flags >> 2.
        out[taken].flags = static_cast<uint16_t>(out[taken].flags + taken * 4);
        gScalesKept[taken] = gScales[j];
        ++taken;
    };
    if (c <= n) {
        for (int32_t i = 0; i < c; ++i)
            take(i);
        return taken;
    }
    sortPairs(gKeys, static_cast<uint32_t>(c));
    int32_t deferred[kDetectMaxCandidates];
    int32_t nd = 0;
    for (int32_t i = 0; i < c && taken < n; ++i) {
        const int32_t j = pairSecond(gKeys[i]);
        if (gScales[j].secondary)
            deferred[nd++] = j;
        else
            take(j);
    }
    // The first round admits secondary peaks of at least about 0.9 of the highest, and the second,
    // with a needed value of 0, admits the rest while places remain. Both rounds keep strength
    // order.
    static constexpr uint32_t kThresholds[2] = {58982, 0};
    for (uint32_t t : kThresholds) {
        int32_t keep = 0;
        for (int32_t i = 0; i < nd; ++i) {
            const int32_t j = deferred[i];
            const uint64_t need = (static_cast<uint64_t>(gScales[j].peak) * t + 32768) >> 16;
            if (taken < n && gScales[j].value >= need)
                take(j);
            else
                deferred[keep++] = j;
        }
        nd = keep;
    }
    return taken;
}

} // namespace

void solveOffset3x3(const int32_t H[3][3], const int32_t g[3], int32_t offset[3])
{
    int64_t m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i][j] = H[i][j];
    const int64_t det = det3(m);
    // A singular system gives a zero offset, so refineExtremum stops moving and leaves the
    // decision to its contrast and edge tests.
    if (det == 0) {
        offset[0] = offset[1] = offset[2] = 0;
        return;
    }
    // Column c of H is replaced by -g. With H = diag(-400, -400, -400) and g = (100, 0, 0), the
    // first offset is -16000000 / -64000000 = 0.25, or 1024 in Q12.
    for (int c = 0; c < 3; ++c) {
        int64_t mc[3][3];
        std::memcpy(mc, m, sizeof(m));
        for (int r = 0; r < 3; ++r)
            mc[r][c] = -static_cast<int64_t>(g[r]);
        int64_t num = det3(mc), den = det;
        const int32_t a = 1 + static_cast<int32_t>(bitLength(static_cast<uint64_t>(num < 0 ? -num : num)));
        const int32_t b = 1 + static_cast<int32_t>(bitLength(static_cast<uint64_t>(den < 0 ? -den : den)));
        // Nine bits of difference mean a quotient above 256 samples, so the result saturates, with
        // a positive sign in either case.
        if (a - b >= 9) {
            offset[c] = 16777215;
            continue;
        }
        const int32_t top = a > b ? a : b;
        // Both terms are shifted by the same amount, down to 31 bits and a sign, which keeps their
        // ratio to within rounding.
        if (top > 32) {
            num >>= top - 32;
            den >>= top - 32;
        }
        offset[c] = den == 0 ? 16777215 : static_cast<int32_t>((num * 4096) / den);
    }
}

// Rounds in place: x = 5190 becomes 5184, and orientation 128 becomes 256 while -128 becomes -256.
// The band is taken from the rounded y: 1 for the top 20 rows, 2 for the bottom 20, and 0 between
// them or for set B.
void finishKeypointRecord(KeypointRecord* r, uint32_t rows, bool setB)
{
    r->x = static_cast<uint16_t>((r->x + 8) & 0xFFF0);
    r->y = static_cast<uint16_t>((r->y + 8) & 0xFFF0);
    const int32_t a = r->orientation;
    r->orientation = static_cast<int16_t>(a >= 0 ? (a + 128) & ~255 : -((128 - a) & ~255));
    if (setB) {
        r->band = 0;
    } else if (r->y < 5120) {
        r->band = 1;
    } else if (r->y >= static_cast<uint16_t>(rows * 256 - 5120)) {
        r->band = 2;
    } else {
        r->band = 0;
    }
}

void detectKeypoints(const AlgImage* detail, const AlgImage* blurred, KeypointRecord* out, int32_t* count,
                     const ExtractParams* params)
{
    if (count == nullptr) return;
    *count = 0;
    if (detail == nullptr || blurred == nullptr || out == nullptr || params == nullptr) return;
    if (detail->type != kAlgType8 || blurred->type != kAlgType8 || detail->cols != blurred->cols ||
        detail->rows != blurred->rows)
        return;
    // Computed in 64 bits so that large dimensions cannot wrap past the limit checks.
    const uint64_t pixels = static_cast<uint64_t>(blurred->cols) * blurred->rows;
    // Images above the frame limit are outside what the scratch areas hold.
    if (pixels == 0 || pixels > kAlgMaxPixels || pixels > blurred->size || pixels > detail->size) return;

    Detector d{};
    d.params = params;
    d.setB = SensorTraitsOf(static_cast<uint32_t>(params->sensorType)).rulesSetB;
    d.S = d.setB ? 6 : 3;
    // Three more levels than scanned scales: the neighbour test at s = S needs difference S + 1,
    // which reads level S + 2.
    d.levels = d.setB ? 9 : 6;
    d.cols = static_cast<int32_t>(blurred->cols);
    d.rows = static_cast<int32_t>(blurred->rows);
    d.cap = params->candidateCap < 0 ? 0 : params->candidateCap;
    if (d.cap > static_cast<int32_t>(kDetectMaxCandidates)) d.cap = kDetectMaxCandidates;
    d.blurred = blurred;

    const uint32_t c = blurred->cols, r = blurred->rows;
    // The working images are scratch of this call.
    std::optional<AlgScratchImage> levels[9];
    bool ok = true;
    for (int32_t i = 0; i < d.levels; ++i) {
        levels[i].emplace(c, r, kAlgType16);
        ok = ok && (d.L[i] = levels[i]->get()) != nullptr;
    }
    AlgScratchImage a(c, r, kAlgType16), b(c, r, kAlgType16), cPlane(c, r, kAlgType32), m(c, r, kAlgType32),
        o(c, r, kAlgType16);
    d.A = a.get();
    d.B = b.get();
    d.C = cPlane.get();
    d.M = m.get();
    d.O = o.get();
    ok = ok && d.A && d.B && d.C && d.M && d.O;

    if (ok) {
        runPass(d, detail, 0);
        // Set A only: with 60 candidates or fewer and the option on, detection is repeated with
        // the filters from index 100. The maps then also belong to that second pass, matching the
        // candidates the descriptors are computed for.
        if (!d.setB && d.count <= 60 && params->secondPass == 1) runPass(d, detail, 100);

        int32_t limit = params->keypointLimit < 0 ? 0 : params->keypointLimit;
        if (limit > static_cast<int32_t>(kDetectMaxCandidates)) limit = kDetectMaxCandidates;
        int32_t kept;
        if (d.setB) {
            kept = selectKeypointsByPeak(d.count, limit, out);
            for (int32_t i = 0; i < kept; ++i)
                computeDescriptor(&out[i], gScalesKept[i].x, gScalesKept[i].y, gScalesKept[i].sigma, d.O, d.M,
                                  nullptr, params);
        } else {
            // Sorting is needed only when some must be dropped. Otherwise the keys still hold
            // their original order and the lookup below returns candidate i for entry i.
            if (d.count > limit) {
                sortPairs(gKeys, static_cast<uint32_t>(d.count));
                kept = limit;
            } else {
                kept = d.count;
            }
            buildHadamardMatrix(gHadamard);
            for (int32_t i = 0; i < kept; ++i) {
                const int32_t j = pairSecond(gKeys[i]);
                std::memset(&out[i], 0, sizeof(out[i]));
                // Carries over only the first 12 bytes of the candidate; the rest of the record
                // starts at zero before the descriptor is computed.
                std::memcpy(kpBytes(&out[i]), kpBytes(&gCandidates[j]), 12);
                computeDescriptor(&out[i], gScales[j].x, gScales[j].y,
                                  static_cast<uint32_t>(params->descriptorScale), d.O, d.M, gHadamard,
                                  params);
            }
        }
        for (int32_t i = 0; i < kept; ++i)
            finishKeypointRecord(&out[i], r, d.setB);
        *count = kept;
    }
}
