// Sorts, running extrema and cross morphology.
#include "algorithm/preprocess/sort_extrema.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"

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

// Along rows: every window lies in one row. Positions whose window is clipped take running
// extrema from the row's ends; the others (all but kReach at each end) are taken element-wise
// over the row, which compilers turn into vector code.
DIRO_VECTOR_CLONES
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
    // Near the ends the clipped windows grow by one pixel a step: running extrema from each end,
    // in loops of fixed length.
    uint16_t edgeLo = s[0], edgeHi = s[0];
    for (uint32_t i = 1; i < kReach; ++i) {
        edgeLo = std::min(edgeLo, s[i]);
        edgeHi = std::max(edgeHi, s[i]);
    }
    for (uint32_t p = 0; p < kReach; ++p) {
        edgeLo = std::min(edgeLo, s[p + kReach]);
        edgeHi = std::max(edgeHi, s[p + kReach]);
        mn[p] = edgeLo;
        mx[p] = edgeHi;
    }
    edgeLo = edgeHi = s[len - 1];
    for (uint32_t i = 1; i < kReach; ++i) {
        edgeLo = std::min(edgeLo, s[len - 1 - i]);
        edgeHi = std::max(edgeHi, s[len - 1 - i]);
    }
    for (uint32_t q = 0; q < kReach; ++q) {
        const uint32_t p = len - 1 - q;
        edgeLo = std::min(edgeLo, s[p - kReach]);
        edgeHi = std::max(edgeHi, s[p - kReach]);
        mn[p] = edgeLo;
        mx[p] = edgeHi;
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
DIRO_VECTOR_CLONES static void fullColumnWindow(const uint16_t* __restrict s, size_t stride, uint32_t n,
                                                uint16_t* __restrict mn, uint16_t* __restrict mx)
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
// count. The pass flags are worked on as bits, 64 pixels to a word: bit x % 64 of word x / 64
// of a row, the bits past the last column set (outside points pass).

namespace {

constexpr uint64_t kByteLows = 0x0101010101010101ull;

// Byte k of entry b is 0xFF when bit k of b is set.
constexpr struct ByteSpread {
    uint64_t v[256];
    constexpr ByteSpread() : v()
    {
        for (uint32_t b = 0; b < 256; ++b)
            for (uint32_t k = 0; k < 8; ++k)
                if (b & (1u << k)) v[b] |= uint64_t{0xFF} << (8 * k);
    }
} kByteSpread;

// Bit k: byte k of v is not 0 (each byte's flag gathered into the top byte by one multiply).
inline uint32_t nonZeroBits8(uint64_t v)
{
    const uint64_t high = (((v & (kByteLows * 0x7F)) + kByteLows * 0x7F) | v) & (kByteLows * 0x80);
    return static_cast<uint32_t>(((high >> 7) * 0x0102040810204080ull) >> 56);
}

class CrossBits {
public:
    CrossBits(uint32_t rows, uint32_t cols)
        : rows_(rows), cols_(cols), words_((cols + 63) / 64),
          pad_(cols % 64 == 0 ? 0 : ~((uint64_t{1} << (cols % 64)) - 1)),
          a_(static_cast<size_t>(rows) * words_, kAlgUninitialised),
          b_(static_cast<size_t>(rows) * words_, kAlgUninitialised), cur_(a_.get()), spare_(b_.get())
    {
    }
    explicit operator bool() const { return a_ && b_; }

    // Bit 1 where (src != 0) == wantSet.
    void load(const uint8_t* src, bool wantSet)
    {
        const uint64_t flip = wantSet ? 0 : ~uint64_t{0};
        for (uint32_t y = 0; y < rows_; ++y) {
            const uint8_t* s = src + static_cast<size_t>(y) * cols_;
            uint64_t* row = cur_ + static_cast<size_t>(y) * words_;
            for (uint32_t w = 0; w < words_; ++w) {
                const uint32_t x0 = 64 * w, x1 = std::min(cols_, x0 + 64);
                uint64_t bits = 0;
                uint32_t x = x0;
                for (; x + 8 <= x1; x += 8) {
                    uint64_t v;
                    std::memcpy(&v, s + x, 8);
                    bits |= uint64_t{nonZeroBits8(v)} << (x - x0);
                }
                for (; x < x1; ++x)
                    bits |= uint64_t{s[x] != 0} << (x - x0);
                row[w] = bits ^ flip;
            }
            row[words_ - 1] |= pad_;
        }
    }

    // One erosion of the bits.
    void erode()
    {
        const uint64_t* in = cur_;
        uint64_t* out = spare_;
        const uint64_t ones = ~uint64_t{0};
        for (uint32_t y = 0; y < rows_; ++y) {
            const uint64_t* row = in + static_cast<size_t>(y) * words_;
            for (uint32_t w = 0; w < words_; ++w) {
                const uint64_t p = row[w];
                const uint64_t prev = w > 0 ? row[w - 1] : ones, next = w + 1 < words_ ? row[w + 1] : ones;
                uint64_t v = p & (p << 1 | prev >> 63) & (p << 2 | prev >> 62) & (p >> 1 | next << 63) &
                             (p >> 2 | next << 62);
                for (const int32_t dy : {-2, -1, 1, 2}) {
                    const int64_t yy = static_cast<int64_t>(y) + dy;
                    if (yy >= 0 && yy < rows_) v &= in[static_cast<size_t>(yy) * words_ + w];
                }
                out[static_cast<size_t>(y) * words_ + w] = v;
            }
            out[static_cast<size_t>(y) * words_ + words_ - 1] |= pad_;
        }
        std::swap(cur_, spare_);
    }

    // dst := hit where the bit is set, else miss (each 0 or 255).
    void store(uint8_t* dst, uint8_t hit, uint8_t miss) const
    {
        const uint64_t invert = hit == 0 && miss != 0 ? ~uint64_t{0} : 0;
        for (uint32_t y = 0; y < rows_; ++y) {
            uint8_t* d = dst + static_cast<size_t>(y) * cols_;
            const uint64_t* row = cur_ + static_cast<size_t>(y) * words_;
            for (uint32_t x = 0; x < cols_; x += 8) {
                const uint32_t bits = static_cast<uint32_t>(row[x / 64] >> (x % 64)) & 0xFF;
                const uint64_t bytes = kByteSpread.v[bits] ^ invert;
                std::memcpy(d + x, &bytes, std::min(8u, cols_ - x));
            }
        }
    }

private:
    uint32_t rows_, cols_, words_;
    uint64_t pad_;
    AlgScratch<uint64_t> a_, b_;
    uint64_t* cur_;   // the bits
    uint64_t* spare_; // where the next erosion goes
};

} // namespace

// `times` passes, each on the result of the one before. hit and miss are 0 and 255 in either order.
static void crossMorph(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols, bool wantSet,
                       uint8_t hit, uint8_t miss, uint32_t times)
{
    if (src == nullptr || dst == nullptr || cols <= 0 || rows == 0) return;
    CrossBits bits(rows, static_cast<uint32_t>(cols));
    if (!bits) return;
    bits.load(src, wantSet);
    for (uint32_t k = 0; k < times; ++k)
        bits.erode();
    bits.store(dst, hit, miss);
}

void erodeCross(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols)
{
    crossMorph(src, dst, rows, cols, true, 255, 0, 1);
}

void dilateCross(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols)
{
    crossMorph(src, dst, rows, cols, false, 0, 255, 1);
}

void erodeCrossTimes(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols, uint32_t times)
{
    crossMorph(src, dst, rows, cols, true, 255, 0, times);
}
