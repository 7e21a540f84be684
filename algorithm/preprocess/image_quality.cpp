// Image quality and coverage.
#include "algorithm/preprocess/image_quality.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sensor_traits.h"
#include "algorithm/preprocess/sort_extrema.h"

// Correction thresholds: 0.2 in Q16.
constexpr int32_t kCoverageGap = 13107;

static uint32_t pixelsOf(const AlgImage* img)
{
    return img->cols * img->rows;
}

static bool usable8(const AlgImage* img)
{
    if (img == nullptr || img->type != kAlgType8 || img->data == nullptr || img->cols == 0 || img->rows == 0)
        return false;
    const uint64_t n = static_cast<uint64_t>(img->cols) * img->rows;
    return n <= img->size && n <= 0x7FFFFFFF;
}

static bool maskFits(const AlgImage* mask, const AlgImage* image)
{
    return mask != nullptr && mask->data != nullptr && mask->size >= pixelsOf(image);
}

namespace {

// One row of the gradient planes, pixels 1 .. cols - 2: central differences and energy where the
// mask rows above, at and below cover the pixel and both its neighbouring columns, else 0.
DIRO_VECTOR_CLONES
void gradientRow(const uint8_t* __restrict up, const uint8_t* __restrict mid, const uint8_t* __restrict dn,
                 const uint8_t* __restrict mUp, const uint8_t* __restrict mMid, const uint8_t* __restrict mDn,
                 uint32_t cols, int32_t* __restrict dx, int32_t* __restrict dy, int32_t* __restrict energy)
{
    for (size_t x = 1; x + 1 < cols; ++x) {
        const int32_t covered = (mUp[x - 1] != 0) & (mMid[x - 1] != 0) & (mDn[x - 1] != 0) & (mUp[x] != 0) &
                                (mMid[x] != 0) & (mDn[x] != 0) & (mUp[x + 1] != 0) & (mMid[x + 1] != 0) &
                                (mDn[x + 1] != 0);
        const int32_t keep = -covered;
        const int32_t gx = mid[x + 1] - mid[x - 1], gy = dn[x] - up[x];
        dx[x] = gx & keep;
        dy[x] = gy & keep;
        energy[x] = (gx * gx + gy * gy) & keep;
    }
}

} // namespace

void gradientPlanes(const AlgImage* image, const AlgImage* mask, int32_t* dx, int32_t* dy, int32_t* energy)
{
    if (!usable8(image) || !maskFits(mask, image) || dx == nullptr || dy == nullptr || energy == nullptr)
        return;
    const uint32_t cols = image->cols, rows = image->rows;
    const size_t n = pixelsOf(image);
    auto clear = [&](size_t at, size_t count) {
        std::memset(dx + at, 0, count * sizeof(int32_t));
        std::memset(dy + at, 0, count * sizeof(int32_t));
        std::memset(energy + at, 0, count * sizeof(int32_t));
    };
    if (cols < 3 || rows < 3) {
        clear(0, n);
        return;
    }
    // The rows and columns at the edges stay 0; the rows between are written whole.
    clear(0, cols);
    clear(n - cols, cols);
    const uint8_t* p = image->data;
    const uint8_t* m = mask->data;
    for (uint32_t y = 1; y + 1 < rows; ++y) {
        const size_t o = static_cast<size_t>(y) * cols;
        gradientRow(p + o - cols, p + o, p + o + cols, m + o - cols, m + o, m + o + cols, cols, dx + o,
                    dy + o, energy + o);
        for (const size_t i : {o, o + cols - 1})
            dx[i] = dy[i] = energy[i] = 0;
    }
}

namespace {

// The moment sums (wrapping at 32 bits) of the window's pixels whose energy reaches t, every
// pixel taken and selected by arithmetic rather than a branch. product(i, xx, xy, yy) gives
// pixel i's gradient products.
// Width, when not 0, is the window's width known when compiling (its rows then run without a
// loop of their own).
template <uint32_t Width, typename Product>
DIRO_VECTOR_CLONES void thresholdedMoments(const int32_t* energy, uint32_t cols, uint32_t left, uint32_t top,
                                           uint32_t width, uint32_t height, int32_t t, Product product,
                                           uint32_t* moments)
{
    if (Width != 0) width = Width;
    uint32_t m = 0, sxx = 0, sxy = 0, syy = 0;
    for (uint32_t y = top; y < top + height; ++y) {
        const size_t o = static_cast<size_t>(y) * cols + left;
        for (size_t x = 0; x < width; ++x) {
            const uint32_t keep = energy[o + x] >= t ? 0xFFFFFFFFu : 0;
            uint32_t xx, xy, yy;
            product(o + x, &xx, &xy, &yy);
            m += keep & 1;
            sxx += xx & keep;
            sxy += xy & keep;
            syy += yy & keep;
        }
    }
    moments[0] = m;
    moments[1] = sxx;
    moments[2] = sxy;
    moments[3] = syy;
}

// The coherence of a window of `area` pixels of which n lie under the mask with energies summing
// to sum; momentsAt(t, moments) gives the moment sums above the energy threshold t.
template <typename MomentsAt>
void coherenceOf(uint32_t area, uint32_t n, uint64_t sum, uint32_t mode, MomentsAt momentsAt, int32_t* score,
                 int32_t* valid)
{
    *score = 0;
    *valid = 0;
    if (n < area / 2) return;
    int64_t threshold = 25;
    if (mode == 0) threshold = std::max<int64_t>(25, static_cast<int64_t>((sum + n / 2) / n));
    // No energy reaches a threshold beyond 32 bits.
    uint32_t mo[4] = {};
    if (threshold <= INT32_MAX) momentsAt(static_cast<int32_t>(threshold), mo);
    *valid = 1;
    const uint32_t m = mo[0], sxx = mo[1], sxy = mo[2], syy = mo[3];
    if (m < area / 6) return;

    const int32_t mi = static_cast<int32_t>(m);
    const int32_t a = static_cast<int32_t>(sxx + m / 2) / mi;
    const int32_t b = static_cast<int32_t>(syy + m / 2) / mi;
    const int32_t c = static_cast<int32_t>(sxy + m / 2) / mi;
    const int64_t avg = (static_cast<int64_t>(a) + b) / 2;
    const int64_t r = (static_cast<int64_t>(a) * b - static_cast<int64_t>(c) * c) * 65536 / (avg * avg + 1);
    *score = static_cast<int32_t>(std::max<int64_t>(0, 65536 - std::max<int64_t>(r, 0)));
}

} // namespace

namespace {

// xx, xy, yy := the products of the gradients of n pixels (wrapping at 32 bits).
DIRO_VECTOR_CLONES
void gradientProducts(const int32_t* __restrict dx, const int32_t* __restrict dy, size_t n,
                      uint32_t* __restrict xx, uint32_t* __restrict xy, uint32_t* __restrict yy)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t gx = static_cast<uint32_t>(dx[i]), gy = static_cast<uint32_t>(dy[i]);
        xx[i] = gx * gx;
        xy[i] = gx * gy;
        yy[i] = gy * gy;
    }
}

// A row of the integral images of the mask count and the masked energy: each entry is the one
// above plus the row's running sum (wrapping at 32 bits).
void maskedIntegralRow(const uint8_t* __restrict m, const int32_t* __restrict energy, uint32_t cols,
                       const uint32_t* __restrict countAbove, const uint32_t* __restrict energyAbove,
                       uint32_t* __restrict count, uint32_t* __restrict energySum)
{
    uint32_t c = 0, e = 0;
    for (size_t x = 0; x < cols; ++x) {
        const uint32_t in = m[x] != 0;
        c += in;
        e += static_cast<uint32_t>(energy[x]) & (0u - in);
        count[x] = countAbove[x] + c;
        energySum[x] = energyAbove[x] + e;
    }
}

} // namespace

void blockCoherence(const int32_t* dx, const int32_t* dy, const int32_t* energy, const uint8_t* mask,
                    uint32_t cols, uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                    uint32_t mode, int32_t* score, int32_t* valid)
{
    if (score == nullptr || valid == nullptr) return;
    *score = 0;
    *valid = 0;
    if (dx == nullptr || dy == nullptr || energy == nullptr || mask == nullptr) return;
    uint32_t n = 0;
    uint64_t sum = 0;
    for (uint32_t y = top; y < top + height; ++y) {
        const size_t o = static_cast<size_t>(y) * cols + left;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t in = mask[o + x] != 0;
            n += in;
            sum += in ? static_cast<uint32_t>(energy[o + x]) : 0;
        }
    }
    auto products = [&](size_t i, uint32_t* xx, uint32_t* xy, uint32_t* yy) {
        const uint32_t gx = static_cast<uint32_t>(dx[i]), gy = static_cast<uint32_t>(dy[i]);
        *xx = gx * gx;
        *xy = gx * gy;
        *yy = gy * gy;
    };
    auto momentsAt = [&](int32_t t, uint32_t* mo) {
        thresholdedMoments<0>(energy, cols, left, top, width, height, t, products, mo);
    };
    coherenceOf(width * height, n, sum, mode, momentsAt, score, valid);
}

int32_t blockQuality(const AlgImage* image, AlgImage* mask, uint32_t markBlocks, uint32_t mode)
{
    if (!usable8(image) || !maskFits(mask, image)) return 0;
    const int32_t cols = static_cast<int32_t>(image->cols), rows = static_cast<int32_t>(image->rows);
    const size_t n = pixelsOf(image);
    AlgScratch<int32_t> dx(n, kAlgUninitialised), dy(n, kAlgUninitialised), energy(n, kAlgUninitialised);
    // The gradient products once for all the overlapping blocks, and integral images of the mask
    // count and of the masked energy for their first pass. The integrals wrap at 32 bits: a
    // block's sums (at most 625 pixels of energies up to 2 x 255^2) fit, so their differences
    // are exact.
    AlgScratch<uint32_t> xx(n, kAlgUninitialised), xy(n, kAlgUninitialised), yy(n, kAlgUninitialised);
    const size_t W = static_cast<size_t>(cols) + 1;
    AlgScratch<uint32_t> countI(W * (rows + 1), kAlgUninitialised),
        energyI(W * (rows + 1), kAlgUninitialised);
    if (!dx || !dy || !energy || !xx || !xy || !yy || !countI || !energyI) return 0;
    gradientPlanes(image, mask, dx.get(), dy.get(), energy.get());
    uint8_t* m = mask->data;
    gradientProducts(dx.get(), dy.get(), n, xx.get(), xy.get(), yy.get());
    std::fill(countI.get(), countI.get() + W, 0u);
    std::fill(energyI.get(), energyI.get() + W, 0u);
    for (int32_t y = 0; y < rows; ++y) {
        const size_t at = (y + 1) * W;
        countI[at] = 0;
        energyI[at] = 0;
        maskedIntegralRow(m + static_cast<size_t>(y) * cols, energy.get() + static_cast<size_t>(y) * cols,
                          static_cast<uint32_t>(cols), countI.get() + at - W + 1, energyI.get() + at - W + 1,
                          countI.get() + at + 1, energyI.get() + at + 1);
    }
    auto products = [&](size_t i, uint32_t* pxx, uint32_t* pxy, uint32_t* pyy) {
        *pxx = xx[i];
        *pxy = xy[i];
        *pyy = yy[i];
    };

    struct Block {
        int32_t x, y, entry;
    };
    std::vector<Block> blocks;
    uint32_t hist[101] = {};
    int64_t sum = 0;
    int32_t count = 0;
    for (int32_t y = 12; y < rows - 12; y += 8)
        for (int32_t x = 12; x < cols - 12; x += 8) {
            if (m[y * cols + x] == 0) continue;
            const uint32_t left = static_cast<uint32_t>(x - 12), top = static_cast<uint32_t>(y - 12);
            const size_t a = top * W + left, b = a + 25, c = a + 25 * W, d = c + 25;
            const uint32_t inMask = countI[d] - countI[b] - countI[c] + countI[a];
            const uint64_t masked = energyI[d] - energyI[b] - energyI[c] + energyI[a];
            auto momentsAt = [&](int32_t t, uint32_t* mo) {
                thresholdedMoments<25>(energy.get(), image->cols, left, top, 25, 25, t, products, mo);
            };
            int32_t score = 0, valid = 0;
            coherenceOf(25 * 25, inMask, masked, mode, momentsAt, &score, &valid);
            int32_t entry = -1;
            if (valid != 0) {
                entry = static_cast<int32_t>((static_cast<int64_t>(score) * 100) >> 16);
                sum += score;
                ++hist[entry];
                ++count;
            }
            blocks.push_back({x, y, entry});
        }

    int32_t quality = 0;
    if (count > 0) quality = static_cast<int32_t>((((sum + count / 2) / count) * 100) >> 16);
    if (mode == 0) quality += 5;

    if (markBlocks != 0) {
        constexpr uint8_t kMarker = 32;
        int32_t median = 0;
        uint32_t run = 0;
        for (int32_t b = 0; b <= 100; ++b) {
            run += hist[b];
            if (run >= static_cast<uint32_t>(count / 2)) {
                median = b;
                break;
            }
        }
        for (const Block& blk : blocks) {
            if (blk.entry < 0 || blk.entry > median) continue;
            for (int32_t y = blk.y - 12; y <= blk.y + 11; ++y)
                for (int32_t x = blk.x - 12; x <= blk.x + 11; ++x)
                    if (m[y * cols + x] != 0) m[y * cols + x] = kMarker;
        }
        for (size_t i = 0; i < n; ++i)
            m[i] = m[i] == kMarker ? 255 : 0;
    }
    return quality;
}

namespace {

// work := 255 where the pixel is below 255, else 0; the count of saturated pixels.
DIRO_VECTOR_CLONES
uint32_t unsaturatedPixels(const uint8_t* __restrict p, uint32_t n, uint8_t* __restrict work)
{
    uint32_t saturated = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t sat = p[i] == 255;
        work[i] = static_cast<uint8_t>(sat - 1);
        saturated += sat;
    }
    return saturated;
}

} // namespace

uint32_t unsaturatedFraction(const AlgImage* image, AlgImage* out)
{
    if (!usable8(image) || out == nullptr || !maskFits(out, image)) return 0;
    const uint32_t n = pixelsOf(image);
    AlgScratch<uint8_t> work(n, kAlgUninitialised);
    if (!work) return 0;
    const uint32_t saturated = unsaturatedPixels(image->data, n, work.get());
    if (saturated == 0) {
        std::memset(out->data, 255, out->size);
        return 65536;
    }
    dilateCross(work.get(), out->data, image->rows, static_cast<int32_t>(image->cols));
    return static_cast<uint32_t>((static_cast<uint64_t>(n - saturated) << 16) / n);
}

namespace {

// Per 8-bit neighbour pattern (bit k: neighbour k brighter), the count of brighter neighbours
// when the pattern is uniform (fewer than three changes around the circle), else kNotUniform.
constexpr uint8_t kNotUniform = 0xFF;
constexpr struct UniformPatterns {
    uint8_t v[256];
    constexpr UniformPatterns() : v()
    {
        for (uint32_t pat = 0; pat < 256; ++pat) {
            uint32_t ones = 0, changes = 0;
            for (uint32_t k = 0; k < 8; ++k) {
                ones += (pat >> k) & 1;
                changes += ((pat >> k) & 1) != ((pat >> ((k + 1) % 8)) & 1);
            }
            v[pat] = changes < 3 ? static_cast<uint8_t>(ones) : kNotUniform;
        }
    }
} kUniformPatterns;

// The neighbour pattern of pixel x of a row (bit k: neighbour k brighter by more than 4),
// neighbours in circular order NW, N, NE, E, SE, S, SW, W, and in *ones the count of brighter
// neighbours. In 16 bits, which hold every difference of two bytes, so that vector units take
// many pixels at once.
inline uint8_t patternAt(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                         const uint8_t* __restrict down, uint32_t x, uint8_t* ones)
{
    const int16_t c = mid[x];
    const int16_t v[8] = {up[x - 1],   up[x],   up[x + 1],   mid[x + 1],
                          down[x + 1], down[x], down[x - 1], mid[x - 1]};
    uint8_t pattern = 0, count = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        const auto brighter = static_cast<uint8_t>(static_cast<int16_t>(v[k] - c) > 4);
        pattern = static_cast<uint8_t>(pattern | brighter << k);
        count = static_cast<uint8_t>(count + brighter);
    }
    *ones = count;
    return pattern;
}

// The neighbour patterns of pixels 1 .. cols - 2 of a row.
DIRO_VECTOR_CLONES
void rowPatterns(const uint8_t* __restrict up, const uint8_t* __restrict mid, const uint8_t* __restrict down,
                 uint32_t cols, uint8_t* __restrict patterns)
{
    for (uint32_t x = 1; x + 1 < cols; ++x) {
        uint8_t ones;
        patterns[x] = patternAt(up, mid, down, x, &ones);
    }
}

// Over pixels 1 .. cols - 2 of a row under the mask: *uniform gains the pixels whose pattern is
// uniform, *flank those whose pattern is uniform with four brighter neighbours. A pattern is
// uniform when it changes at most twice around the circle, that is when the pattern XOR its
// rotation by one has at most two bits set.
DIRO_VECTOR_CLONES
void rowPatternCounts(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                      const uint8_t* __restrict down, const uint8_t* __restrict mask, uint32_t cols,
                      uint32_t* uniform, uint32_t* flank)
{
    uint32_t u = 0, f = 0;
    for (uint32_t x = 1; x + 1 < cols; ++x) {
        uint8_t ones;
        const uint8_t p = patternAt(up, mid, down, x, &ones);
        const auto changes = static_cast<uint8_t>(p ^ static_cast<uint8_t>(p >> 1 | p << 7));
        const auto once = static_cast<uint8_t>(changes & (changes - 1)); // one change cleared
        const uint32_t isUniform = static_cast<uint8_t>(once & (once - 1)) == 0;
        const uint32_t isFlank = isUniform & (ones == 4);
        const uint32_t in = mask[x] != 0;
        u += in & isUniform;
        f += in & isFlank;
    }
    *uniform += u;
    *flank += f;
}

} // namespace

void uniformPatternMap(const AlgImage* image, const AlgImage* mask, uint8_t* map)
{
    if (!usable8(image) || !maskFits(mask, image) || map == nullptr) return;
    const int32_t cols = static_cast<int32_t>(image->cols), rows = static_cast<int32_t>(image->rows);
    if (cols < 3) return;
    const uint8_t* p = image->data;
    AlgScratch<uint8_t> patterns(static_cast<size_t>(cols), kAlgUninitialised);
    if (!patterns) return;
    for (int32_t y = 1; y <= rows - 2; ++y) {
        // The patterns of the row, every pixel alike; only the pixels under the mask are written.
        rowPatterns(p + (y - 1) * cols, p + y * cols, p + (y + 1) * cols, static_cast<uint32_t>(cols),
                    patterns.get());
        const uint8_t* m = mask->data + y * cols;
        uint8_t* out = map + y * cols;
        for (int32_t x = 1; x <= cols - 2; ++x) {
            const uint8_t v = kUniformPatterns.v[patterns[x]];
            // Selected by a bit mask: compilers turn a conditional expression back into a branch.
            const auto keep = static_cast<uint8_t>(-static_cast<int32_t>((m[x] == 0) | (v == kNotUniform)));
            out[x] = static_cast<uint8_t>((out[x] & keep) | (v & ~keep));
        }
    }
}

uint32_t edgePatternPercent(const AlgImage* image, const AlgImage* mask, uint32_t* percent)
{
    if (!usable8(image) || !maskFits(mask, image) || percent == nullptr) return ALG_E_UNSUPPORTED;
    const uint32_t cols = image->cols, rows = image->rows;
    // The uniform patterns counted row by row: the share of those with four brighter neighbours
    // (count 4 in the pattern map) among all of them (counts 0 .. 8).
    uint32_t uniform = 0, flank = 0;
    const uint8_t* p = image->data;
    for (uint32_t y = 1; cols >= 3 && y + 1 < rows; ++y)
        rowPatternCounts(p + (y - 1) * cols, p + y * cols, p + (y + 1) * cols, mask->data + y * cols, cols,
                         &uniform, &flank);
    *percent = uniform == 0 ? 0 : flank * 100 / uniform;
    return ALG_OK;
}

// q scaled twice by the Q8 ratio r.
static int32_t scaleTwice(int32_t q, int32_t r)
{
    return (((q * r) >> 8) * r) >> 8;
}

uint32_t computeQualityCoverage(const AlgImage* image, uint32_t sensorConfig, uint32_t* quality,
                                uint32_t* coverage)
{
    return computeQualityCoverageOf(image, nullptr, sensorConfig, quality, coverage);
}

uint32_t computeQualityCoverageOf(const AlgImage* image, const uint16_t* energy, uint32_t sensorConfig,
                                  uint32_t* quality, uint32_t* coverage)
{
    if (!usable8(image) || quality == nullptr || coverage == nullptr) return ALG_E_UNSUPPORTED;
    const uint32_t cols = image->cols, rows = image->rows, n = pixelsOf(image);
    // Every plane is written whole before it is read.
    AlgScratch<uint8_t> maskPixels(n, kAlgUninitialised), smooth8Pixels(n, kAlgUninitialised);
    AlgScratch<uint16_t> smooth16(n, kAlgUninitialised),
        ownEnergy(energy == nullptr ? n : 1, kAlgUninitialised);
    if (!maskPixels || !smooth8Pixels || !smooth16 || !ownEnergy) return ALG_E_NO_MEMORY;
    AlgImage mask{cols, rows, cols, n, kAlgType8, maskPixels.get()};
    const AlgImage smooth8{cols, rows, cols, n, kAlgType8, smooth8Pixels.get()};

    if (energy == nullptr) {
        if (!gradientEnergyPlane(image, ownEnergy.get())) return ALG_E_NO_MEMORY;
        energy = ownEnergy.get();
    }
    const int32_t c = static_cast<int32_t>(gradientEnergyThreshold(energy, n, &mask, 1, 120, 255));
    const int32_t u = static_cast<int32_t>(unsaturatedFraction(image, &mask));
    const SensorTraits& traits = SensorTraitsOf((sensorConfig >> 3) & 0x3F);
    const bool coated = (sensorConfig & 4) != 0 || (traits.coatedWhenFloating && (sensorConfig & 1) != 0);

    int32_t q;
    uint32_t p = 0;
    bool penalty;
    if (coated) {
        q = blockQuality(image, &mask, 0, 0);
        for (uint32_t i = 0; i < n; ++i)
            smooth16[i] = static_cast<uint16_t>(image->data[i] << 8);
        // Out of memory leaves the plane unsmoothed.
        gaussianBlurPlane16(smooth16.get(), smooth16.get(), cols, rows, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 6,
                            0, 0);
        for (uint32_t i = 0; i < n; ++i)
            smooth8Pixels[i] = static_cast<uint8_t>(smooth16[i] >> 8);
        edgePatternPercent(&smooth8, &mask, &p);
        penalty = p < 45 && q < 90;
    } else {
        q = blockQuality(image, &mask, 1, 1);
        edgePatternPercent(image, &mask, &p);
        penalty = p < 45 && q < 70;
    }
    if (penalty) q = scaleTwice(q, static_cast<int32_t>((p << 8) / 45));
    if (u - c > kCoverageGap) q = (((c * q) / u) * c) / u;

    q += traits.qualityBias;
    *quality = static_cast<uint32_t>(std::clamp(q, 1, 100));
    *coverage = static_cast<uint32_t>((c * 100) >> 16);
    return ALG_OK;
}

uint32_t computeQualityEx(const AlgImage* image, const AlgImage* mask, const QualityParams* params,
                          uint32_t* quality, uint32_t* coverage)
{
    if (!usable8(image) || !maskFits(mask, image) || params == nullptr) return ALG_E_UNSUPPORTED;
    const uint32_t n = pixelsOf(image);
    AlgScratch<uint8_t> copyPixels(n, kAlgUninitialised);
    if (!copyPixels) return ALG_E_NO_MEMORY;
    std::memcpy(copyPixels.get(), mask->data, n);
    AlgImage copyView{image->cols, image->rows, image->cols, n, kAlgType8, copyPixels.get()};
    AlgImage* const copy = &copyView;
    uint32_t set = 0;
    for (uint32_t i = 0; i < n; ++i)
        set += mask->data[i] != 0;
    int32_t coverage0 = static_cast<int32_t>((static_cast<uint64_t>(set) << 16) / n);

    const bool pattern = params->usePatternRule != 0;
    int32_t q = blockQuality(image, copy, pattern && params->markBlocks != 0 ? 1 : 0, 1);
    if (pattern && static_cast<int64_t>(q) < params->qualityLimit) {
        uint32_t p = 0;
        edgePatternPercent(image, copy, &p);
        if (p < params->patternPenaltyBelow)
            q = scaleTwice(q, static_cast<int32_t>((p << 8) / params->patternPenaltyBelow));
        if (p >= params->patternBonusFrom) q += static_cast<int32_t>(params->patternBonus);
    }
    if (params->useEnergyCoverage != 0) {
        const int32_t c = static_cast<int32_t>(gradientEnergyMap(image, nullptr, 0, 120, 0));
        if (coverage0 - c > kCoverageGap) q = (((c * q) / coverage0) * c) / coverage0;
        coverage0 = c;
    }
    if (quality != nullptr) *quality = static_cast<uint32_t>(q);
    if (coverage != nullptr) *coverage = static_cast<uint32_t>((coverage0 * 100) >> 16);
    return ALG_OK;
}

uint32_t qualityInMask(const AlgImage* image, const AlgImage* mask)
{
    if (!usable8(image)) return 0;
    const QualityParams params = {0, 1, 0, 20, 70, 20, 15};
    uint32_t q = 0;
    if (computeQualityEx(image, mask, &params, &q, nullptr) != ALG_OK) return 0;
    return static_cast<uint32_t>(std::clamp(static_cast<int32_t>(q), 1, 100));
}
