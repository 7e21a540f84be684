// Keypoint descriptors and binary codes.
#include "algorithm/match/keypoint_descriptor.h"

#include <bit>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/fixed_math.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "platform/endian.h"

namespace {

constexpr int32_t kGridCells = 6; // the 4 x 4 descriptor cells and a one-cell border
constexpr int32_t kBins = 8;

constexpr bool oddParity(uint32_t v)
{
    return (std::popcount(v & 0xFF) & 1) != 0;
}

// The code rearrangement. Turning a keypoint by half a turn reverses its 16 cells and moves every
// sample by four orientation bins, which maps descriptor element e to e XOR 124. For a Sylvester
// matrix that flips the sign of row j exactly when j & 124 has odd parity, so the bits of the
// 128-bit code come in nibbles (j >> 2 is the nibble index) that either keep or invert. The
// rearrangement puts the 16 keeping nibbles, in their order, into bytes 16-23 and the 16
// inverting ones into bytes 24-31: a plain permutation, so Hamming distances are unchanged.
struct NibbleOrder {
    uint8_t to[32];   // source nibble -> scrambled nibble
    uint8_t from[32]; // scrambled nibble -> source nibble
    constexpr NibbleOrder() : to(), from()
    {
        uint8_t keep = 0, flip = 16;
        for (uint8_t n = 0; n < 32; ++n) {
            const uint8_t pos = oddParity(n) ? flip++ : keep++;
            to[n] = pos;
            from[pos] = n;
        }
    }
};
constexpr NibbleOrder kNibbleOrder;

// The 32-bit central Hadamard code of the half-turned keypoint: the central cells reversed and
// the bins moved by four map element i to i XOR 28, which inverts the bits k whose k & 28 has
// odd parity and keeps the others in place. Inverting through a fixed mask keeps distances.
constexpr uint32_t centralTurnMask()
{
    uint32_t m = 0;
    for (uint32_t k = 0; k < 32; ++k)
        if (oddParity(k & 28)) m |= 1u << k;
    return m;
}
constexpr uint32_t kCentralTurnMask = centralTurnMask();

uint32_t reverseBits32(uint32_t v)
{
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        r |= ((v >> i) & 1u) << (31 - i);
    return r;
}

inline uint8_t nibbleAt(const uint8_t* bytes, uint32_t n)
{
    return static_cast<uint8_t>((bytes[n >> 1] >> ((n & 1) * 4)) & 0xF);
}

// Sets bit j when on: a store either way, so that no branch waits on the bit's sign test.
void setBitIf(uint8_t* bytes, uint32_t j, bool on)
{
    bytes[j >> 3] = static_cast<uint8_t>(bytes[j >> 3] | (static_cast<uint32_t>(on) << (j & 7)));
}

} // namespace

uint32_t kpWord(const KeypointRecord* r, uint32_t offset)
{
    return platform::LoadLe32(kpBytes(r) + offset);
}

void kpSetWord(KeypointRecord* r, uint32_t offset, uint32_t value)
{
    platform::StoreLe32(kpBytes(r) + offset, value);
}

void buildHadamardMatrix(int16_t* area)
{
    if (area == nullptr) return;
    area[0] = 1;
    for (uint32_t n = 1; n < kHadamardOrder; n *= 2) {
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t j = 0; j < n; ++j) {
                const int16_t h = area[i * kHadamardOrder + j];
                area[i * kHadamardOrder + j + n] = h;
                area[(i + n) * kHadamardOrder + j] = h;
                area[(i + n) * kHadamardOrder + j + n] = static_cast<int16_t>(-h);
            }
        }
    }
}

void gaussianWeightTable(int32_t* table, uint32_t n, uint64_t k)
{
    if (table == nullptr) return;
    // The weight depends on i^2 + j^2 alone: it is worked out for j >= i and mirrored.
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i; j < n; ++j) {
            const uint64_t t = static_cast<uint64_t>(i * i + j * j) * k;
            int32_t w = 0;
            if (t < 454262) {
                // 512 e^(t / 65536) by its series.
                const uint64_t u = t >> 8;
                const uint64_t u2 = u * u;
                const uint64_t e = 512 + (t >> 7) + ((((t / 6 + 32768) >> 8) * u2) >> 15) +
                                   (((((u2 >> 8) * (u2 >> 8)) >> 8) * ((t / 5 + 65536) >> 8)) >> 7) / 24;
                // Below the cut e stays under 162,000: the quotient is a 32-bit one.
                const auto e32 = static_cast<uint32_t>(e);
                w = static_cast<int32_t>(((1u << 18) + e32 / 2) / e32);
            }
            table[i * n + j] = w;
            table[j * n + i] = w;
        }
    }
}

DIRO_POPCOUNT_CLONES
uint32_t hammingDistance(const uint32_t* a, const uint32_t* b, int32_t n)
{
    if (a == nullptr || b == nullptr || n < 1) return 0;
    uint32_t d = 0;
    for (int32_t i = 0; i < n; ++i)
        d += static_cast<uint32_t>(std::popcount(a[i] ^ b[i]));
    return d;
}

namespace {

// A sample at (X, Y), in Q9 cell units, shares its weight e among the four cells around it:
// s[0] to the cell (cx, cy), s[1] to (cx + 1, cy), s[2] to (cx, cy + 1), s[3] to (cx + 1, cy + 1).
[[gnu::always_inline]] inline void cellShares(int32_t X, int32_t Y, int32_t e, int32_t* s)
{
    const int32_t fx = X & 511, fy = Y & 511;
    const int32_t w = e >> 9;
    const int32_t w1 = (fy * w) >> 9, w0 = w - w1;
    const int32_t w11 = (w1 * fx) >> 9, w10 = w1 - w11;
    const int32_t w01 = (w0 * fx) >> 9, w00 = w0 - w01;
    s[0] = w00;
    s[1] = w01;
    s[2] = w10;
    s[3] = w11;
}

// floor(c fo / 4096) for fo < 4096, in 32-bit arithmetic: c split at bit 12 keeps every product
// below 2^31. The cell's share c goes to its lower orientation bin as (c - q) >> 5 and to the upper
// one as q >> 5.
[[gnu::always_inline]] inline int32_t upperBinPart(int32_t c, int32_t fo)
{
    return (c >> 12) * fo + (((c & 4095) * fo) >> 12);
}

} // namespace

void addDescriptorSample(uint32_t* grid, int32_t X, int32_t Y, int32_t p, int32_t e)
{
    const int32_t cx = X >> 9, cy = Y >> 9;
    const int32_t o0 = (p >> 12) & 7, o1 = (o0 + 1) & 7;
    const int32_t fo = p & 4095;
    int32_t c[4];
    cellShares(X, Y, e, c);
    for (int32_t k = 0; k < 4; ++k) {
        // Grid cell (row + 1, col + 1); -1 and 4 are the border.
        const int32_t gc = cx + (k & 1) + 1, gr = cy + (k >> 1) + 1;
        if (gc < 0 || gc >= kGridCells || gr < 0 || gr >= kGridCells) continue;
        uint32_t* cell = grid + (gr * kGridCells + gc) * kBins;
        const int32_t q = upperBinPart(c[k], fo);
        cell[o0] += static_cast<uint32_t>((c[k] - q) >> 5);
        cell[o1] += static_cast<uint32_t>(q >> 5);
    }
}

const int32_t* cachedWeightTable(uint32_t n, uint64_t k)
{
    // The tables of the last few (n, k): extraction asks the same few again and again (the
    // descriptor's cell width is a parameter, the orientation windows follow the keypoint scales).
    struct Entry {
        uint32_t n = 0;
        uint64_t k = 0;
        int32_t table[33 * 33];
    };
    constexpr uint32_t kEntries = 16;
    thread_local Entry cache[kEntries];
    thread_local uint32_t next = 0;
    if (n == 0 || n > 33) return nullptr;
    for (const Entry& e : cache)
        if (e.n == n && e.k == k) return e.table;
    Entry& e = cache[next];
    next = (next + 1) % kEntries;
    gaussianWeightTable(e.table, n, k);
    e.n = n;
    e.k = k;
    return e.table;
}

namespace {

// floor(a / b) for b > 0.
int64_t floorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

// Narrows [*first, *last] to the steps k with -1280 < start + k * step < 1280.
void narrowToOpenBand(int64_t start, int64_t step, int64_t* first, int64_t* last)
{
    constexpr int64_t kHalf = 1280;
    if (step < 0) {
        // The band is symmetric: the negated line crosses it at the same steps.
        start = -start;
        step = -step;
    }
    if (step == 0) {
        if (start <= -kHalf || start >= kHalf) *last = *first - 1;
        return;
    }
    // start + k step > -1280  <=>  k > (-1280 - start) / step;  start + k step < 1280  <=>
    // k < (1280 - start) / step.
    const int64_t lo = floorDiv(-kHalf - start, step) + 1;
    const int64_t hi = -floorDiv(start - kHalf, step) - 1; // ceil((1280 - start) / step) - 1
    if (lo > *first) *first = lo;
    if (hi < *last) *last = hi;
}

// A row's run of samples, at most the window's width of 2 R + 1 <= 65, is worked out in whole
// groups of eight lanes.
constexpr int32_t kLanes = 8;
constexpr int32_t kMaxRun = 72;

// A row's run of samples, worked out lane by lane before their additions into the grid.
struct RunTerms {
    int32_t at0[kMaxRun], at1[kMaxRun];            // grid index of the first cell's lower and upper bin
    uint32_t lower[4][kMaxRun], upper[4][kMaxRun]; // the four cells' parts of the two bins
};

// n samples with angles ang, magnitudes mag and window weights wt, and after them the padding
// up to a whole number of lane groups (its terms are worked out and left unused). The rotated
// coordinates of sample k are u + k du and v + k dv (modulo 2^32), inside the band of |u|, |v| <
// 1280, which puts the sample's four cells in rows and columns 0 to 5 of the grid.
DIRO_VECTOR_CLONES void runTerms(const int16_t* __restrict ang, const uint32_t* __restrict mag,
                                 const int32_t* __restrict wt, int32_t n, uint32_t turn, uint32_t u,
                                 uint32_t v, uint32_t du, uint32_t dv, RunTerms* __restrict t)
{
    constexpr auto kTwoPi = static_cast<uint32_t>(kQ12TwoPi);
    const int32_t padded = (n + kLanes - 1) & -kLanes;
    for (int32_t k = 0; k < padded; ++k) {
        // turn - angle lies between 5,838 and 97,108, below four turns: two conditional
        // subtractions leave its remainder.
        uint32_t d = turn - static_cast<uint32_t>(static_cast<int32_t>(ang[k]));
        d -= d >= 2 * kTwoPi ? 2 * kTwoPi : 0;
        d -= d >= kTwoPi ? kTwoPi : 0;
        const auto p = static_cast<int32_t>((d * 83443u) >> 16);
        const auto e = static_cast<int32_t>(mag[k] * static_cast<uint32_t>(wt[k]));
        const auto step = static_cast<uint32_t>(k);
        const auto X = static_cast<int32_t>(u + step * du + 768),
                   Y = static_cast<int32_t>(v + step * dv + 768);
        const int32_t o0 = (p >> 12) & 7, o1 = (o0 + 1) & 7;
        const int32_t fo = p & 4095;
        const int32_t base = (((Y >> 9) + 1) * kGridCells + (X >> 9) + 1) * kBins;
        t->at0[k] = base + o0;
        t->at1[k] = base + o1;
        int32_t c[4];
        cellShares(X, Y, e, c);
        for (int32_t j = 0; j < 4; ++j) {
            const int32_t q = upperBinPart(c[j], fo);
            t->lower[j][k] = static_cast<uint32_t>((c[j] - q) >> 5);
            t->upper[j][k] = static_cast<uint32_t>(q >> 5);
        }
    }
}

} // namespace

void accumulateDescriptor(uint32_t* out, int32_t x, int32_t y, uint32_t sigma, int32_t a, const AlgImage* O,
                          const AlgImage* M)
{
    std::memset(out, 0, 128 * sizeof(uint32_t));
    const uint64_t w = 3ull * sigma; // cell width, Q16
    if (w == 0 || O == nullptr || M == nullptr) return;
    const uint64_t rq = (w * 231702 + (1ull << 31)) >> 32; // 2.5 sqrt 2 cells, rounded
    const int32_t R = rq > 32 ? 32 : static_cast<int32_t>(rq);
    const int32_t* W = cachedWeightTable(static_cast<uint32_t>(R + 1), (1ull << 45) / (w * w));

    int32_t sine, cosine;
    cordicSinCos(a, &sine, &cosine);
    const int64_t inv = static_cast<int64_t>((1ull << 36) / w);
    const int64_t cs = (cosine * inv) >> 25, sn = (sine * inv) >> 25;

    const int32_t cols = static_cast<int32_t>(M->cols), rows = static_cast<int32_t>(M->rows);
    const int32_t dy0 = -R > 1 - y ? -R : 1 - y, dy1 = R < rows - y - 2 ? R : rows - y - 2;
    const int32_t dx0 = -R > 1 - x ? -R : 1 - x, dx1 = R < cols - x - 2 ? R : cols - x - 2;
    const auto* mag = reinterpret_cast<const uint32_t*>(M->data);
    const auto* ang = reinterpret_cast<const int16_t*>(O->data);

    // Two grids for alternate samples, summed at the end: neighbouring samples mostly fall into
    // the same cells, and their additions then do not wait on each other.
    constexpr int32_t kGrid = kGridCells * kGridCells * kBins;
    uint32_t grids[2][kGrid] = {};
    // The sample's orientation relative to the keypoint is (pi - angle - a) mod 2 pi; with a
    // reduced to 0 .. 2 pi once and 4 pi added, the difference is positive for every 16-bit
    // angle of the map.
    int32_t aReduced = a % kQ12TwoPi;
    if (aReduced < 0) aReduced += kQ12TwoPi;
    const int32_t turn = kQ12Pi + 2 * kQ12TwoPi - aReduced;
    // The row's weights, mirrored: wFull[R + dx] for dx = -R .. R, then the padding.
    int32_t wFull[kMaxRun] = {};
    // A run's pixels near the end of the maps are copied, so that its padding reads nothing beyond.
    int16_t angTail[kMaxRun] = {};
    uint32_t magTail[kMaxRun] = {};
    const int32_t pixels = cols * rows;
    RunTerms terms;
    for (int32_t dy = dy0; dy <= dy1; ++dy) {
        const int32_t* wRow = W + (dy < 0 ? -dy : dy) * (R + 1);
        for (int32_t j = 0; j <= R; ++j)
            wFull[R + j] = wFull[R - j] = wRow[j];
        // The rotated coordinates step by (cs, sn) along the row. The samples kept, inside the
        // turned square, are one run of the row, where both coordinates lie in their band.
        const int64_t u0 = dx0 * cs - dy * sn, v0 = dx0 * sn + dy * cs;
        int64_t first = 0, last = dx1 - dx0;
        narrowToOpenBand(u0, cs, &first, &last);
        narrowToOpenBand(v0, sn, &first, &last);
        if (first > last) continue;
        const int32_t dxFirst = dx0 + static_cast<int32_t>(first), n = static_cast<int32_t>(last - first) + 1;
        const int32_t at = (y + dy) * cols + x + dxFirst;
        const int16_t* angRun = ang + at;
        const uint32_t* magRun = mag + at;
        if (at + kMaxRun > pixels) {
            std::memcpy(angTail, angRun, n * sizeof(int16_t));
            std::memcpy(magTail, magRun, n * sizeof(uint32_t));
            angRun = angTail;
            magRun = magTail;
        }
        // The coordinates wrap modulo 2^32 along the way; on the run they lie within 1280 of 0.
        runTerms(angRun, magRun, wFull + R + dxFirst, n, static_cast<uint32_t>(turn),
                 static_cast<uint32_t>(u0 + first * cs), static_cast<uint32_t>(v0 + first * sn),
                 static_cast<uint32_t>(cs), static_cast<uint32_t>(sn), &terms);
        // Samples in pairs, one to each grid.
        const auto add = [&terms](uint32_t* g, int32_t k) {
            const int32_t i0 = terms.at0[k], i1 = terms.at1[k];
            g[i0] += terms.lower[0][k];
            g[i1] += terms.upper[0][k];
            g[i0 + kBins] += terms.lower[1][k];
            g[i1 + kBins] += terms.upper[1][k];
            g[i0 + kGridCells * kBins] += terms.lower[2][k];
            g[i1 + kGridCells * kBins] += terms.upper[2][k];
            g[i0 + (kGridCells + 1) * kBins] += terms.lower[3][k];
            g[i1 + (kGridCells + 1) * kBins] += terms.upper[3][k];
        };
        int32_t k = 0;
        for (; k + 1 < n; k += 2) {
            add(grids[0], k);
            add(grids[1], k + 1);
        }
        if (k < n) add(grids[0], k);
    }
    uint32_t grid[kGrid];
    for (int32_t k = 0; k < kGrid; ++k)
        grid[k] = grids[0][k] + grids[1][k];
    for (int32_t row = 0; row < 4; ++row)
        for (int32_t col = 0; col < 4; ++col)
            std::memcpy(out + (row * 4 + col) * kBins, grid + ((row + 1) * kGridCells + col + 1) * kBins,
                        kBins * sizeof(uint32_t));
}

void walshHadamardTransform(int16_t* v, uint32_t n)
{
    for (uint32_t half = n / 2; half >= 1; half /= 2) {
        for (uint32_t base = 0; base < n; base += 2 * half) {
            for (uint32_t i = base; i < base + half; ++i) {
                const uint16_t a = static_cast<uint16_t>(v[i]), b = static_cast<uint16_t>(v[i + half]);
                v[i] = static_cast<int16_t>(static_cast<uint16_t>(a + b));
                v[i + half] = static_cast<int16_t>(static_cast<uint16_t>(a - b));
            }
        }
    }
}

DIRO_VECTOR_CLONES
void hadamardCode128(const uint16_t* q, const int16_t* H, KeypointRecord* r)
{
    uint8_t* bytes = kpBytes(r);
    std::memset(bytes + 16, 0, 24);
    static constexpr int32_t H4[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
    for (uint32_t k = 0; k < 32; ++k) {
        int16_t P[4];
        for (uint32_t b = 0; b < 4; ++b) {
            uint16_t acc = 0; // a 16-bit register: wraps around
            for (uint32_t i = 0; i < 32; ++i)
                acc = static_cast<uint16_t>(acc + H[k * kHadamardOrder + i] * q[32 * b + i]);
            P[b] = static_cast<int16_t>(acc);
        }
        for (uint32_t c = 0; c < 4; ++c) {
            int32_t s = 0;
            for (uint32_t b = 0; b < 4; ++b)
                s += H4[c][b] * P[b];
            setBitIf(bytes + 16, 32 * c + k, s > 0);
        }
    }
}

DIRO_VECTOR_CLONES
void hadamardCode32(const uint16_t* q, const int16_t* H, KeypointRecord* r)
{
    uint8_t* bytes = kpBytes(r);
    std::memset(bytes + 40, 0, 16);
    for (uint32_t k = 0; k < 32; ++k) {
        int32_t s = 0;
        for (uint32_t i = 0; i < 32; ++i)
            s += H[k * kHadamardOrder + i] * q[i];
        setBitIf(bytes + 40, k, s > 0);
    }
}

void walshCode128(const uint16_t* q, KeypointRecord* r)
{
    uint8_t* bytes = kpBytes(r);
    std::memset(bytes + 16, 0, 24);
    int16_t T[8][16];
    for (uint32_t g = 0; g < 16; ++g) {
        int16_t cell[8];
        for (uint32_t i = 0; i < 8; ++i)
            cell[i] = static_cast<int16_t>(q[8 * g + i]);
        walshHadamardTransform(cell, 8);
        for (uint32_t c = 0; c < 8; ++c)
            T[c][g] = cell[c];
    }
    int16_t values[128];
    for (uint32_t c = 1; c <= 6; ++c) {
        walshHadamardTransform(T[c], 16);
        std::memcpy(values + (c - 1) * 16, T[c], sizeof(T[c]));
    }
    static constexpr uint32_t kCentral[4] = {5, 6, 9, 10};
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t b = 0; b < 8; ++b)
            values[96 + 8 * i + b] = static_cast<int16_t>(q[8 * kCentral[i] + b]);
    walshHadamardTransform(values + 96, 32);
    for (uint32_t j = 0; j < 128; ++j)
        setBitIf(bytes + 16, j, values[j] > 0);
}

void medianCode(uint8_t* target, const uint16_t* values, uint32_t n, uint32_t m, uint32_t d)
{
    if (target == nullptr || values == nullptr || n < m * d || n > 128) return;
    uint16_t copy[128];
    std::memcpy(copy, values, n * sizeof(uint16_t));
    const int16_t median = static_cast<int16_t>(medianU16(copy, n));
    for (uint32_t i = 0; i < m; ++i) {
        const uint32_t at = d == 1 ? i : 1 + i * d;
        const bool above = (at < n) && static_cast<int16_t>(values[at]) > median;
        setBitIf(target, i, above);
    }
}

void normalizeDescriptor(const uint32_t* v, uint32_t n, int32_t which, const ExtractParams* params,
                         const int16_t* H, KeypointRecord* r)
{
    if (v == nullptr || params == nullptr || r == nullptr || n > 128) return;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += static_cast<uint64_t>(v[i]) * v[i];
    const uint32_t norm = isqrt64(sum);
    const uint32_t c = static_cast<uint32_t>((static_cast<uint64_t>(norm) * 13107) >> 16);
    const uint32_t cs = isqrt32(c);
    uint16_t q[128];
    for (uint32_t i = 0; i < n; ++i)
        q[i] = static_cast<uint16_t>(v[i] < c ? isqrt32(v[i]) : cs);

    uint8_t* bytes = kpBytes(r);
    if (which == 0) {
        if (SensorTraitsOf(static_cast<uint32_t>(params->sensorType)).rulesSetB)
            walshCode128(q, r);
        else if (H != nullptr)
            hadamardCode128(q, H, r);
        else
            std::memset(bytes + 16, 0, 24);
        medianCode(bytes + kKpMedian, q, n, static_cast<uint32_t>(params->medianBits1),
                   static_cast<uint32_t>(params->medianStride1));
    } else {
        if (H != nullptr)
            hadamardCode32(q, H, r);
        else
            std::memset(bytes + 40, 0, 16);
        medianCode(bytes + kKpMedianCentral, q, n, static_cast<uint32_t>(params->medianBits2),
                   static_cast<uint32_t>(params->medianStride2));
    }
}

void computeDescriptor(KeypointRecord* r, int32_t x, int32_t y, uint32_t sigma, const AlgImage* O,
                       const AlgImage* M, const int16_t* H, const ExtractParams* params)
{
    if (r == nullptr || params == nullptr) return;
    uint32_t v[128];
    accumulateDescriptor(v, x, y, sigma, r->orientation, O, M);
    normalizeDescriptor(v, 128, 0, params, H, r);
    if (!SensorTraitsOf(static_cast<uint32_t>(params->sensorType)).rulesSetB) {
        static constexpr uint32_t kCentral[4] = {5, 6, 9, 10};
        uint32_t c[32];
        for (uint32_t i = 0; i < 4; ++i)
            std::memcpy(c + 8 * i, v + 8 * kCentral[i], 8 * sizeof(uint32_t));
        normalizeDescriptor(c, 32, 1, params, H, r);
    }
}

void scrambleDescriptor(KeypointRecord* r, int32_t mode)
{
    if (r == nullptr) return;
    uint8_t* bytes = kpBytes(r);
    uint8_t src[16], dst[16] = {};
    std::memcpy(src, bytes + 16, 16);
    for (uint32_t n = 0; n < 32; ++n) {
        const uint32_t to = kNibbleOrder.to[n];
        dst[to >> 1] = static_cast<uint8_t>(dst[to >> 1] | (nibbleAt(src, n) << ((to & 1) * 4)));
    }
    std::memcpy(bytes + 16, dst, 16);

    if (mode == kExtractIdentify) {
        // The median code of the half-turned keypoint: element 1 + 4i becomes 1 + 4 (i XOR 31),
        // so the code is the bit reversal of bytes 32-35.
        kpSetWord(r, kKpMedianVariant, reverseBits32(kpWord(r, kKpMedian)));
        // Central codes of the half-turned keypoint (element i becomes i XOR 28): the Hadamard
        // code inverts through a fixed mask, the median code permutes its bits.
        kpSetWord(r, kKpCentralVariant, kpWord(r, kKpHadamard32) ^ kCentralTurnMask);
        const uint32_t med = kpWord(r, kKpMedianCentral);
        uint32_t turned = 0;
        for (uint32_t i = 0; i < 32; ++i)
            turned |= ((med >> (i ^ 28)) & 1u) << i;
        kpSetWord(r, kKpCentralVariant + 4, turned);
    } else {
        kpSetWord(r, kKpMedianVariant, 0);
        std::memset(bytes + kKpCentralVariant, 0, 8);
    }
}

void scrambleDescriptorForPack(KeypointRecord* r)
{
    if (r == nullptr) return;
    uint8_t* bytes = kpBytes(r);
    uint8_t src[16], dst[16] = {};
    std::memcpy(src, bytes + 16, 16);
    for (uint32_t pos = 0; pos < 32; ++pos) {
        const uint32_t n = kNibbleOrder.from[pos];
        dst[n >> 1] = static_cast<uint8_t>(dst[n >> 1] | (nibbleAt(src, pos) << ((n & 1) * 4)));
    }
    std::memcpy(bytes + 16, dst, 16);
    kpSetWord(r, kKpMedianVariant, 0);
}
