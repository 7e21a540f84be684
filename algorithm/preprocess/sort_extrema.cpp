// Sorts, running extrema and cross morphology.
#include "algorithm/preprocess/sort_extrema.h"

#include <algorithm>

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

// One line of len elements at the given stride: the 11-wide running extrema.
static void minMaxLine(const uint16_t* s, uint32_t len, uint32_t stride, uint16_t* mn, uint16_t* mx)
{
    auto at = [&](uint32_t i) { return s[static_cast<size_t>(i) * stride]; };
    auto put = [&](uint32_t i, uint16_t lo, uint16_t hi) {
        mn[static_cast<size_t>(i) * stride] = lo;
        mx[static_cast<size_t>(i) * stride] = hi;
    };
    if (len == 0) return;
    if (len < 11) {
        // Too short for the streaming scheme: the plain definition.
        for (uint32_t p = 0; p < len; ++p) {
            const uint32_t a = p >= 5 ? p - 5 : 0;
            const uint32_t b = std::min(len - 1, p + 5);
            uint16_t lo = at(a), hi = at(a);
            for (uint32_t i = a + 1; i <= b; ++i) {
                lo = std::min(lo, at(i));
                hi = std::max(hi, at(i));
            }
            put(p, lo, hi);
        }
        return;
    }

    uint16_t lo = at(0), hi = at(0);
    for (uint32_t i = 1; i <= 5; ++i) {
        lo = std::min(lo, at(i));
        hi = std::max(hi, at(i));
    }
    put(0, lo, hi);
    for (uint32_t p = 1; p <= 5; ++p) {
        lo = std::min(lo, at(p + 5));
        hi = std::max(hi, at(p + 5));
        put(p, lo, hi);
    }
    for (uint32_t p = 6; p + 6 <= len; ++p) {
        const uint16_t in = at(p + 5), out = at(p - 6);
        if (out == lo) {
            lo = at(p - 5);
            for (uint32_t i = p - 4; i <= p + 5; ++i)
                lo = std::min(lo, at(i));
            hi = std::max(hi, in);
        } else if (out == hi) {
            hi = at(p - 5);
            for (uint32_t i = p - 4; i <= p + 5; ++i)
                hi = std::max(hi, at(i));
            lo = std::min(lo, in);
        } else {
            lo = std::min(lo, in);
            hi = std::max(hi, in);
        }
        put(p, lo, hi);
    }

    lo = hi = at(len - 1);
    for (uint32_t i = len - 6; i < len - 1; ++i) {
        lo = std::min(lo, at(i));
        hi = std::max(hi, at(i));
    }
    put(len - 1, lo, hi);
    for (uint32_t p = len - 2; p >= len - 5; --p) {
        lo = std::min(lo, at(p - 5));
        hi = std::max(hi, at(p - 5));
        put(p, lo, hi);
    }
}

void minMaxFilterRows(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax)
{
    if (src == nullptr || outMin == nullptr || outMax == nullptr) return;
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        minMaxLine(src + o, cols, 1, outMin + o, outMax + o);
    }
}

void minMaxFilterCols(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax)
{
    if (src == nullptr || outMin == nullptr || outMax == nullptr) return;
    for (uint32_t c = 0; c < cols; ++c)
        minMaxLine(src + c, rows, cols, outMin + c, outMax + c);
}

static const int kCrossDx[9] = {0, -1, 1, -2, 2, 0, 0, 0, 0};
static const int kCrossDy[9] = {0, 0, 0, 0, 0, -1, 1, -2, 2};

// want: the value every in-image cross point must have (set or clear) for hit to be written.
static void crossMorph(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols, bool wantSet,
                       uint8_t hit, uint8_t miss)
{
    if (src == nullptr || dst == nullptr || cols <= 0) return;
    const int64_t h = rows, w = cols;
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            bool all = true;
            for (int k = 0; k < 9 && all; ++k) {
                const int64_t xx = x + kCrossDx[k], yy = y + kCrossDy[k];
                if (xx < 0 || xx >= w || yy < 0 || yy >= h) continue;
                all = (src[yy * w + xx] != 0) == wantSet;
            }
            dst[y * w + x] = all ? hit : miss;
        }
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
