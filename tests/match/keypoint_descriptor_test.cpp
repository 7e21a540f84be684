/*
 * Holds the descriptor code against slower or simpler computations of the same result, on made-up
 * data. Hadamard bits are compared with direct row sums, and the windowed histogram with
 * plainDescriptor, which walks the window pixel by pixel. The scramble tests rearrange records and
 * compare distances and half-turned codes before and after. The matrix from hadamard() has to be
 * built first, since the coding functions take it as input. Random generators have fixed seeds, so
 * a failure repeats.
 */
#include "algorithm/match/keypoint_descriptor.h"

#include "algorithm/preprocess/fixed_math.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<int16_t> hadamard()
{
    std::vector<int16_t> h(kHadamardOrder * kHadamardOrder);
    buildHadamardMatrix(h.data());
    return h;
}

ExtractParams setAParams()
{
    return {0, 150, 300, 40, 0, 110078, 32, 4, 32, 1};
}

// A full set-A record coded from the 128 values q (bytes 16-47), as the descriptor code leaves it.
KeypointRecord codeOf(const std::vector<uint16_t>& q, const int16_t* H)
{
    KeypointRecord r{};
    hadamardCode128(q.data(), H, &r);
    medianCode(kpBytes(&r) + kKpMedian, q.data(), 128, 32, 4);
    // The four middle cells of the 4 x 4 grid in row-major order: rows 1 and 2, columns 1 and 2.
    // Each holds 8 bins of 2 bytes, hence the copies of 16 bytes.
    static constexpr int kCentral[4] = {5, 6, 9, 10};
    uint16_t c[32];
    for (int i = 0; i < 4; ++i)
        std::memcpy(c + 8 * i, q.data() + 8 * kCentral[i], 16);
    hadamardCode32(c, H, &r);
    medianCode(kpBytes(&r) + kKpMedianCentral, c, 32, 32, 1);
    return r;
}

// Bits are numbered from the low end of each byte: with offset 16, j = 10 reads bit 2 of byte 17.
bool bit(const KeypointRecord& r, uint32_t offset, uint32_t j)
{
    return (kpBytes(&r)[offset + j / 8] >> (j % 8)) & 1;
}

TEST(Hadamard, SylvesterMatrixAndCodesMatchTheDirectProduct)
{
    // Entry (i, j) is -1 when i and j share an odd number of set bits: (3, 1) share one and give
    // -1, (3, 3) share two and give 1.
    const auto H = hadamard();
    for (uint32_t i = 0; i < kHadamardOrder; ++i)
        for (uint32_t j = 0; j < kHadamardOrder; ++j)
            ASSERT_EQ(H[i * kHadamardOrder + j], __builtin_popcount(i & j) % 2 ? -1 : 1) << i << "," << j;

    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint16_t> q(128);
        for (auto& v : q)
            v = static_cast<uint16_t>(rng() % 200);
        KeypointRecord r{};
        hadamardCode128(q.data(), H.data(), &r);
        for (uint32_t row = 0; row < 128; ++row) {
            int64_t s = 0;
            for (uint32_t i = 0; i < 128; ++i)
                s += H[row * kHadamardOrder + i] * q[i];
            ASSERT_EQ(bit(r, 16, row), s > 0) << row;
        }
    }
}

TEST(DescriptorCodes, ZeroHistogramGivesNoBits)
{
    const auto H = hadamard();
    const ExtractParams p = setAParams();
    KeypointRecord r;
    // The non-zero fill makes the zeros below prove that the two calls write these 40 bytes even
    // when there is nothing to normalise.
    std::memset(&r, 0xAB, sizeof(r));
    std::vector<uint32_t> v(128, 0);
    normalizeDescriptor(v.data(), 128, 0, &p, H.data(), &r);
    normalizeDescriptor(v.data(), 32, 1, &p, H.data(), &r);
    for (uint32_t b = 16; b < 56; ++b)
        EXPECT_EQ(kpBytes(&r)[b], 0) << b;
}

TEST(DescriptorCodes, MedianCodeReadsOnlyItsStride)
{
    struct Case {
        const char* name;
        uint16_t onStride, offStride; // values at bins 1 and 5 of every cell, and elsewhere
        uint32_t expected;
    };
    // The first row has 32 values of 100 among 128, so the median of the whole block is 0 and the
    // 32 sampled bins exceed it. Equal values exceed nothing, which is why the last row gives no
    // bits.
    const Case cases[] = {
        {"stride bins high", 100, 0, 0xFFFFFFFFu},
        {"only other bins high", 0, 100, 0},
        {"all equal", 9, 9, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> q(128);
        for (uint32_t i = 0; i < 128; ++i)
            q[i] = i % 4 == 1 ? c.onStride : c.offStride;
        uint8_t out[4] = {};
        medianCode(out, q.data(), 128, 32, 4);
        uint32_t w;
        std::memcpy(&w, out, 4);
        EXPECT_EQ(w, c.expected) << c.name;
    }
    uint8_t out[4] = {};
    uint16_t few[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    medianCode(out, few, 8, 32, 4); // n below m x d: nothing
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
}

TEST(DescriptorCodes, HammingDistance)
{
    // The first words differ in all 32 bits and the second in one (1 against 3), hence 33. The
    // last argument counts 32-bit words.
    const uint32_t a[2] = {0xFFFF0000u, 0x1};
    const uint32_t b[2] = {0x0000FFFFu, 0x3};
    EXPECT_EQ(hammingDistance(a, b, 2), 33u);
    EXPECT_EQ(hammingDistance(a, b, 0), 0u);
    EXPECT_EQ(hammingDistance(a, a, 2), 0u);
}

TEST(DescriptorCodes, WalshTransformOfUnitAndConstantVectors)
{
    int16_t v[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    walshHadamardTransform(v, 8);
    for (int16_t x : v)
        EXPECT_EQ(x, 1);
    int16_t c[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    walshHadamardTransform(c, 8);
    EXPECT_EQ(c[0], 24);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(c[i], 0);
}

TEST(GaussianWeights, FollowTheExponential)
{
    std::vector<int32_t> W(10 * 10);
    // With k = 2000 the close range t < 65536 covers i * i + j * j up to 32. At i = 5, j = 2 the
    // exponent is 58000 / 65536 and the expected weight about 211.
    const uint64_t k = 2000;
    gaussianWeightTable(W.data(), 10, k);
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 10; ++j) {
            // The series is close for small exponents and falls short of the exponential later.
            const double t = (i * i + j * j) * double(k);
            const double want = 512 * std::exp(-t / 65536);
            if (t < 65536) {
                EXPECT_NEAR(W[i * 10 + j], want, 0.02 * want + 1.5) << i << "," << j;
            }
            if (t >= 454262) {
                EXPECT_EQ(W[i * 10 + j], 0) << i << "," << j;
            }
            EXPECT_EQ(W[i * 10 + j], W[j * 10 + i]);
            if (j > 0) {
                EXPECT_LE(W[i * 10 + j], W[i * 10 + j - 1]);
            }
        }
    }
    EXPECT_EQ(W[0], 512);
}

TEST(DescriptorSamples, WindowEdgeSpillsIntoTheBorder)
{
    // X = u + 768: u = -1279 lies in border cell -1 for most of its weight, cell 0 for a little.
    uint32_t grid[6 * 6 * 8] = {};
    // X is -511 here, one step inside the window's open edge. The energy is large so that the
    // small share of cell 0 survives integer rounding.
    addDescriptorSample(grid, -1279 + 768, 256 + 768, 0, 1 << 28);
    uint32_t inner = 0, border = 0;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            for (int b = 0; b < 8; ++b)
                (r == 0 || r == 5 || c == 0 || c == 5 ? border : inner) += grid[(r * 6 + c) * 8 + b];
    EXPECT_GT(border, 0u);
    EXPECT_GT(inner, 0u);
    EXPECT_GT(border, inner);
}

// The descriptor histogram by its definition: every pixel of the window tested on its own.
void plainDescriptor(uint32_t* out, int32_t x, int32_t y, uint32_t sigma, int32_t a, const AlgImage& O,
                     const AlgImage& M)
{
    std::memset(out, 0, 128 * sizeof(uint32_t));
    const uint64_t w = 3ull * sigma;
    // 231702 / 65536 is 2.5 times the square root of 2, the reach to the corner of a turned square
    // of half side 2.5 w. The added half rounds to nearest: sigma = 65536 gives w = 196608 and R =
    // 11, while sigma = 300000 would give 49 and is capped at 32.
    const uint64_t rq = (w * 231702 + (1ull << 31)) >> 32;
    const int32_t R = rq > 32 ? 32 : static_cast<int32_t>(rq);
    // The weight depends only on |dx| and |dy|, so one quarter of the window is enough. The factor
    // k falls with the square of w: 910 for sigma = 65536.
    std::vector<int32_t> W((R + 1) * (R + 1));
    gaussianWeightTable(W.data(), static_cast<uint32_t>(R + 1), (1ull << 45) / (w * w));
    int32_t sine, cosine;
    cordicSinCos(a, &sine, &cosine);
    const int64_t inv = static_cast<int64_t>((1ull << 36) / w);
    const int64_t cs = (cosine * inv) >> 25, sn = (sine * inv) >> 25;
    const int32_t cols = static_cast<int32_t>(M.cols), rows = static_cast<int32_t>(M.rows);
    const auto* mag = reinterpret_cast<const uint32_t*>(M.data);
    const auto* ang = reinterpret_cast<const int16_t*>(O.data);
    uint32_t grid[6 * 6 * 8] = {};
    for (int32_t dy = -R; dy <= R; ++dy) {
        for (int32_t dx = -R; dx <= R; ++dx) {
            if (y + dy < 1 || y + dy > rows - 2 || x + dx < 1 || x + dx > cols - 2) continue;
            const int64_t u = dx * cs - dy * sn, v = dx * sn + dy * cs;
            // Both ends are open, so u + 768 stays within -511 to 2047, the span of the six grid
            // columns.
            if (u <= -1280 || u >= 1280 || v <= -1280 || v >= 1280) continue;
            const int32_t i = (y + dy) * cols + x + dx;
            // The angle is mirrored and taken relative to a. The C++ remainder keeps the
            // dividend's sign, so a negative t is lifted by one turn into 0 to kQ12TwoPi - 1.
            int32_t t = (kQ12Pi - ang[i] - a) % kQ12TwoPi;
            if (t < 0) t += kQ12TwoPi;
            // 83443 / 65536 is 4 / pi, which turns a Q12 angle into a bin position with 4096 steps
            // to a bin: t = 12868, half a turn, gives 16384, the start of bin 4.
            const int32_t p = static_cast<int32_t>((static_cast<int64_t>(t) * 83443) >> 16);
            // Magnitudes under 2^18 times weights up to 512 stay under 2^27, so the 32-bit product
            // cannot overflow with this test's maps.
            const int32_t e = static_cast<int32_t>(mag[i]) * W[std::abs(dy) * (R + 1) + std::abs(dx)];
            addDescriptorSample(grid, static_cast<int32_t>(u) + 768, static_cast<int32_t>(v) + 768, p, e);
        }
    }
    for (int32_t row = 0; row < 4; ++row)
        for (int32_t col = 0; col < 4; ++col)
            std::memcpy(out + (row * 4 + col) * 8, grid + ((row + 1) * 6 + col + 1) * 8,
                        8 * sizeof(uint32_t));
}

TEST(DescriptorSamples, AccumulationEqualsThePixelByPixelDefinition)
{
    // Random gradient maps; keypoints in the middle and against every edge, at scales whose
    // windows are a few pixels up to the largest, at orientations all round and beyond a turn.
    constexpr int32_t kCols = 72, kRows = 64;
    std::mt19937 rng(23);
    std::vector<uint32_t> mag(kCols * kRows);
    std::vector<int16_t> ang(kCols * kRows);
    for (auto& m : mag)
        m = rng() % 262144;
    for (auto& o : ang)
        o = static_cast<int16_t>(rng());
    const AlgImage M{kCols, kRows, kCols * 4, kCols * kRows * 4, 4, reinterpret_cast<uint8_t*>(mag.data())};
    const AlgImage O{kCols, kRows, kCols * 2, kCols * kRows * 2, 2, reinterpret_cast<uint8_t*>(ang.data())};
    const std::pair<int32_t, int32_t> places[] = {{36, 32}, {1, 1},   {70, 62}, {2, 40},
                                                  {50, 1},  {69, 30}, {20, 61}};
    const uint32_t sigmas[] = {30000, 65536, 131072, 300000, 700000, 2000000};
    const int32_t angles[] = {0, 1, 3217, 6434, -6434, 12868, 25735, 40000, -40000, 32767, -32768};
    for (const auto& [x, y] : places) {
        for (uint32_t sigma : sigmas) {
            for (int32_t a : angles) {
                uint32_t got[128], want[128];
                accumulateDescriptor(got, x, y, sigma, a, &O, &M);
                plainDescriptor(want, x, y, sigma, a, O, M);
                // Compared byte for byte with no tolerance, so both implementations have to round
                // and truncate at the same steps; a changed shift in one shows here.
                EXPECT_EQ(std::memcmp(got, want, sizeof(got)), 0)
                    << x << "," << y << " " << sigma << " " << a;
            }
        }
        for (int k = 0; k < 40; ++k) {
            const uint32_t sigma = 20000 + rng() % 1500000;
            const int32_t a = static_cast<int32_t>(rng() % 80000) - 40000;
            uint32_t got[128], want[128];
            accumulateDescriptor(got, x, y, sigma, a, &O, &M);
            plainDescriptor(want, x, y, sigma, a, O, M);
            EXPECT_EQ(std::memcmp(got, want, sizeof(got)), 0) << x << "," << y << " " << sigma << " " << a;
        }
    }
}

TEST(Scramble, KeepsDistancesAndPackUndoesIt)
{
    std::mt19937 rng(11);
    auto randomRecord = [&rng] {
        KeypointRecord r{};
        for (uint32_t b = 16; b < 48; ++b)
            kpBytes(&r)[b] = static_cast<uint8_t>(rng());
        kpSetWord(&r, kKpMedianVariant, 0);
        return r;
    };
    for (int trial = 0; trial < 50; ++trial) {
        KeypointRecord a = randomRecord(), b = randomRecord();
        uint32_t wa[4], wb[4];
        std::memcpy(wa, kpBytes(&a) + 16, 16);
        std::memcpy(wb, kpBytes(&b) + 16, 16);
        // Bytes 16-31 read as four words, the 128-bit Hadamard code. Its distances must survive
        // scrambling, or matching scrambled records would give other results.
        const uint32_t before = hammingDistance(wa, wb, 4);
        KeypointRecord sa = a, sb = b;
        scrambleDescriptor(&sa, kExtractIdentify);
        scrambleDescriptor(&sb, kExtractIdentify);
        std::memcpy(wa, kpBytes(&sa) + 16, 16);
        std::memcpy(wb, kpBytes(&sb) + 16, 16);
        EXPECT_EQ(hammingDistance(wa, wb, 4), before);
        EXPECT_EQ(hammingDistance(wa, wa, 4), 0u);
        const uint32_t va = kpWord(&sa, kKpCentralVariant), vb = kpWord(&sb, kKpCentralVariant);
        EXPECT_EQ(__builtin_popcount(va ^ vb),
                  __builtin_popcount(kpWord(&a, kKpHadamard32) ^ kpWord(&b, kKpHadamard32)));

        // Packing must restore the 16 code bytes and the 4 after them, and leave the median
        // variant zeroed.
        scrambleDescriptorForPack(&sa);
        EXPECT_EQ(std::memcmp(kpBytes(&sa) + 16, kpBytes(&a) + 16, 20), 0);
        EXPECT_EQ(kpWord(&sa, kKpMedianVariant), 0u);
    }
}

TEST(Scramble, EnrolModeClearsTheVariantFields)
{
    KeypointRecord r;
    std::memset(&r, 0x5A, sizeof(r));
    scrambleDescriptor(&r, kExtractEnrol);
    EXPECT_EQ(kpWord(&r, kKpMedianVariant), 0u);
    EXPECT_EQ(kpWord(&r, kKpCentralVariant), 0u);
    EXPECT_EQ(kpWord(&r, kKpCentralVariant + 4), 0u);
    EXPECT_EQ(kpWord(&r, kKpMedian), 0x5A5A5A5Au); // the median code stays
}

// The point of the rearrangement: for the half-turned descriptor (cells reversed, bins moved by
// four), bytes 16-23 are unchanged, bytes 24-31 invert, and the identify-mode variants equal the
// codes of the turned descriptor.
TEST(Scramble, SplitsTheCodeByHalfTurnBehaviour)
{
    const auto H = hadamard();
    std::mt19937 rng(3);
    int checked = 0;
    for (int trial = 0; trial < 30; ++trial) {
        std::vector<uint16_t> q(128), turned(128);
        for (auto& v : q)
            v = static_cast<uint16_t>(1 + rng() % 97);
        // 124 is 1111100 in binary: flipping bits 3-6 reverses the 16 cells and flipping bit 2
        // moves the bin by four. Element 9, cell 1 bin 1, takes its value from 117, cell 14 bin 5.
        for (uint32_t e = 0; e < 128; ++e)
            turned[e] = q[e ^ 124];
        KeypointRecord a = codeOf(q, H.data()), b = codeOf(turned, H.data());
        // Projections that are exactly 0 read as 0 both ways; skip such draws.
        bool zero = false;
        for (uint32_t row = 0; row < 128 && !zero; ++row) {
            int64_t s = 0;
            for (uint32_t i = 0; i < 128; ++i)
                s += H[row * kHadamardOrder + i] * q[i];
            zero = s == 0;
        }
        for (uint32_t row = 0; row < 32 && !zero; ++row) {
            static constexpr int kCentral[4] = {5, 6, 9, 10};
            int64_t s = 0;
            for (uint32_t i = 0; i < 32; ++i)
                s += H[row * kHadamardOrder + i] * q[8 * kCentral[i / 8] + i % 8];
            zero = s == 0;
        }
        if (zero) continue;
        ++checked;
        KeypointRecord sa = a, sb = b;
        scrambleDescriptor(&sa, kExtractIdentify);
        scrambleDescriptor(&sb, kExtractIdentify);
        // The turn multiplies a row's sum by -1 when row & 124 has an odd number of set bits and
        // leaves it alone otherwise. That splits the 128 rows into 64 that keep their bit and 64
        // that invert it, 8 bytes each.
        for (uint32_t i = 16; i < 24; ++i)
            EXPECT_EQ(kpBytes(&sa)[i], kpBytes(&sb)[i]) << i;
        for (uint32_t i = 24; i < 32; ++i)
            EXPECT_EQ(kpBytes(&sa)[i], static_cast<uint8_t>(~kpBytes(&sb)[i])) << i;
        EXPECT_EQ(kpWord(&sa, kKpMedianVariant), kpWord(&b, kKpMedian));
        EXPECT_EQ(kpWord(&sa, kKpCentralVariant), kpWord(&b, kKpHadamard32));
        EXPECT_EQ(kpWord(&sa, kKpCentralVariant + 4), kpWord(&b, kKpMedianCentral));
    }
    // Skipped draws do not count, so this keeps the test from passing with hardly a comparison
    // made.
    EXPECT_GT(checked, 10);
}

} // namespace
