// Sorts, running extrema and cross morphology.
#include "algorithm/preprocess/sort_extrema.h"

#include <algorithm>
#include <cstddef>

static inline bool pairLess(uint64_t a, uint64_t b)
{
    if (pairKey(a) != pairKey(b)) return pairKey(a) < pairKey(b);
    return pairSecond(a) < pairSecond(b);
}

void insertionSortPairs(uint64_t* pairs, int32_t n)
{
    if (pairs == nullptr || n < 2) return;
    for (int32_t i = 1; i < n; ++i) {
        const uint64_t v = pairs[i];
        int32_t j = i;
        while (j > 0 && pairLess(v, pairs[j - 1])) {
            pairs[j] = pairs[j - 1];
            --j;
        }
        pairs[j] = v;
    }
}

void sortPairs(uint64_t* pairs, uint32_t n)
{
    // The order is total (equal pairs are equal words), so any correct sort gives the result
    // of the insertion sort.
    if (pairs == nullptr || n < 2) return;
    std::sort(pairs, pairs + n, pairLess);
}

void quickSortU32(uint32_t* values, uint32_t n)
{
    // Only the sorted result matters; the library sort has no recursion depth to overflow on
    // already ordered input.
    if (values == nullptr || n < 2) return;
    std::sort(values, values + n);
}

// The extrema run over +/-kReach elements, clipped to the line.
constexpr uint32_t kReach = 5;

// Along rows: every window lies in one row. Positions whose window is clipped are taken one by
// one; the others (all but kReach at each end) element-wise over the row, which compilers turn
// into vector code.
static void minMaxRow(const uint16_t* s, uint32_t len, uint16_t* mn, uint16_t* mx)
{
    auto clipped = [&](uint32_t p) {
        const uint32_t a = p >= kReach ? p - kReach : 0, b = std::min(len - 1, p + kReach);
        uint16_t lo = s[a], hi = s[a];
        for (uint32_t i = a + 1; i <= b; ++i) {
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
        }
        mn[p] = lo;
        mx[p] = hi;
    };
    if (len <= 2 * kReach) {
        for (uint32_t p = 0; p < len; ++p)
            clipped(p);
        return;
    }
    for (uint32_t p = 0; p < kReach; ++p) {
        clipped(p);
        clipped(len - 1 - p);
    }
    const uint32_t end = len - kReach;
    for (uint32_t p = kReach; p < end; ++p) {
        const uint16_t* w = s + p - kReach;
        uint16_t lo = w[0], hi = w[0];
        for (uint32_t k = 1; k <= 2 * kReach; ++k) {
            lo = std::min(lo, w[k]);
            hi = std::max(hi, w[k]);
        }
        mn[p] = lo;
        mx[p] = hi;
    }
}

void minMaxFilterRows(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax)
{
    if (src == nullptr || outMin == nullptr || outMax == nullptr || cols == 0) return;
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        minMaxRow(src + o, cols, outMin + o, outMax + o);
    }
}

// The extrema of n columns over 2 kReach + 1 rows `stride` apart, taken with the output's own
// values when Combine; in registers, without aliasing, so that compilers use vector code.
template <bool Combine>
static void fullColumnWindow(const uint16_t* __restrict s, size_t stride, uint32_t n, uint16_t* __restrict mn,
                             uint16_t* __restrict mx)
{
    for (uint32_t c = 0; c < n; ++c) {
        uint16_t lo = s[c], hi = s[c];
        for (uint32_t k = 1; k <= 2 * kReach; ++k) {
            lo = std::min(lo, s[c + k * stride]);
            hi = std::max(hi, s[c + k * stride]);
        }
        if (Combine) {
            lo = std::min(lo, mn[c]);
            hi = std::max(hi, mx[c]);
        }
        mn[c] = lo;
        mx[c] = hi;
    }
}

// Along columns: each output row is the element-wise extremum of the source rows in its window;
// with Combine the output already holds values to take the extrema with.
template <bool Combine>
static void minMaxColumns(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin,
                          uint16_t* outMax)
{
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t a = r >= kReach ? r - kReach : 0, b = std::min(rows - 1, r + kReach);
        uint16_t* mn = outMin + static_cast<size_t>(r) * cols;
        uint16_t* mx = outMax + static_cast<size_t>(r) * cols;
        const uint16_t* first = src + static_cast<size_t>(a) * cols;
        if (b - a == 2 * kReach) {
            fullColumnWindow<Combine>(first, cols, cols, mn, mx);
            continue;
        }
        if (!Combine) {
            std::copy(first, first + cols, mn);
            std::copy(first, first + cols, mx);
        }
        for (uint32_t k = Combine ? a : a + 1; k <= b; ++k) {
            const uint16_t* t = src + static_cast<size_t>(k) * cols;
            for (uint32_t c = 0; c < cols; ++c) {
                mn[c] = std::min(mn[c], t[c]);
                mx[c] = std::max(mx[c], t[c]);
            }
        }
    }
}

void minMaxFilterCols(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax)
{
    if (src == nullptr || outMin == nullptr || outMax == nullptr || rows == 0) return;
    minMaxColumns<false>(src, rows, cols, outMin, outMax);
}

void minMaxFilterCross(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax)
{
    if (src == nullptr || outMin == nullptr || outMax == nullptr || rows == 0 || cols == 0) return;
    minMaxFilterRows(src, rows, cols, outMin, outMax);
    minMaxColumns<true>(src, rows, cols, outMin, outMax);
}

// The cross of radius 2: the pixel, two to either side and two above and below. A pixel passes
// when every cross point inside the image is as wanted (set, or clear); points outside do not
// count. The pass bytes (0xFF or 0) of the vertical arm are gathered row by row, then those of the
// horizontal arm, all without a branch per pixel.
static void crossMorph(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols, bool wantSet,
                       uint8_t hit, uint8_t miss)
{
    if (src == nullptr || dst == nullptr || cols <= 0) return;
    const uint32_t w = static_cast<uint32_t>(cols);
    const uint8_t flip = wantSet ? 0 : 0xFF;
    auto pass = [flip](uint8_t v) { return static_cast<uint8_t>((v != 0 ? 0xFF : 0) ^ flip); };
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* d = dst + static_cast<size_t>(y) * w;
        const uint32_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(rows - 1, y + 2);
        const uint8_t* first = src + static_cast<size_t>(y0) * w;
        for (uint32_t x = 0; x < w; ++x)
            d[x] = pass(first[x]);
        for (uint32_t k = y0 + 1; k <= y1; ++k) {
            const uint8_t* t = src + static_cast<size_t>(k) * w;
            for (uint32_t x = 0; x < w; ++x)
                d[x] &= pass(t[x]);
        }
        const uint8_t* s = src + static_cast<size_t>(y) * w;
        for (uint32_t x = 0; x < w && x < 2; ++x)
            for (uint32_t j = 1; j <= 2; ++j) {
                if (x >= j) d[x] &= pass(s[x - j]);
                if (x + j < w) d[x] &= pass(s[x + j]);
            }
        for (uint32_t x = 2; x + 2 < w; ++x)
            d[x] &= pass(s[x - 2]) & pass(s[x - 1]) & pass(s[x + 1]) & pass(s[x + 2]);
        for (uint32_t x = std::max(2u, w >= 2 ? w - 2 : 0); x < w; ++x)
            for (uint32_t j = 1; j <= 2; ++j) {
                if (x >= j) d[x] &= pass(s[x - j]);
                if (x + j < w) d[x] &= pass(s[x + j]);
            }
        for (uint32_t x = 0; x < w; ++x)
            d[x] = static_cast<uint8_t>((d[x] & hit) | (~d[x] & miss));
    }
}

void erodeCross(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols)
{
    crossMorph(src, dst, rows, cols, true, 255, 0);
}

void dilateCross(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols)
{
    crossMorph(src, dst, rows, cols, false, 0, 255);
}
