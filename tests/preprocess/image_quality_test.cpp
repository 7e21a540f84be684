#include "algorithm/preprocess/image_quality.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ImageDeleter {
    void operator()(AlgImage* img) const { destroyImage(&img); }
};
using Image = std::unique_ptr<AlgImage, ImageDeleter>;

Image make8(uint32_t cols, uint32_t rows, uint8_t value)
{
    Image img(createImage(cols, rows, kAlgType8));
    std::memset(img->data, value, img->size);
    return img;
}

// Vertical ridges of period 8 (no vertical change, no saturation), strong enough for the
// whole frame to count as foreground.
constexpr uint8_t kRidge[8] = {127, 217, 254, 217, 127, 37, 0, 37};

Image ridges(uint32_t cols, uint32_t rows, uint32_t ridgeCols)
{
    Image img = make8(cols, rows, 125);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < ridgeCols; ++x)
            img->data[y * cols + x] = kRidge[x % 8];
    return img;
}

uint32_t config(uint32_t type, bool floating, bool coating, uint32_t rows = 88, uint32_t cols = 108)
{
    return (cols << 23) | (rows << 14) | (type << 3) | (coating ? 4u : 0u) | (floating ? 1u : 0u);
}

struct Measure {
    uint32_t quality = 0xDEAD, coverage = 0xDEAD;
};

Measure measure(const AlgImage* img, uint32_t cfg)
{
    Measure m;
    EXPECT_EQ(computeQualityCoverage(img, cfg, &m.quality, &m.coverage), ALG_OK);
    return m;
}

TEST(ImageQuality, FlatAndSaturatedImagesHaveNoQuality)
{
    for (const uint8_t value : {128, 255}) {
        const Image img = make8(108, 88, value);
        for (const bool coating : {false, true}) {
            const Measure m = measure(img.get(), config(0, true, coating));
            EXPECT_EQ(m.quality, 1u) << int(value) << coating;
            EXPECT_EQ(m.coverage, 0u) << int(value) << coating;
        }
    }
}

TEST(ImageQuality, FullRidgePatternByBranchAndType)
{
    // Straight ridges are perfectly coherent (score 1.0 in every block) and the whole frame is
    // foreground, so only the branch's +5 and the per-type offset change the result.
    const Image img = ridges(108, 88, 108);
    const struct {
        uint32_t type;
        bool floating, coating;
        uint32_t quality;
    } cases[] = {
        {0, true, false, 99},   {0, true, true, 100},  {6, true, false, 100}, {7, true, false, 98},
        {8, true, false, 100},  {1, true, false, 100}, {63, true, false, 97}, // coated branch: 105 - 8
        {63, false, false, 92},                                               // plain branch: 100 - 8
    };
    for (const auto& c : cases) {
        const Measure m = measure(img.get(), config(c.type, c.floating, c.coating));
        EXPECT_EQ(m.quality, c.quality) << c.type << c.floating << c.coating;
        EXPECT_EQ(m.coverage, 100u) << c.type;
    }
}

TEST(ImageQuality, HalfCoveredFrame)
{
    const Image half = ridges(108, 88, 54);
    const Measure m = measure(half.get(), config(0, true, false));
    // Half the columns, less what the energy filter loses at the ridge border.
    EXPECT_GE(m.coverage, 40u);
    EXPECT_LE(m.coverage, 60u);
    // The flat blocks score 0 and are the weak half; they show no ridge flank at all, so the
    // pattern penalty takes the quality to 0 and the limit to 1.
    EXPECT_EQ(m.quality, 1u);

    // Without the pattern rule, only the coverage correction reduces the block quality:
    // q x (coverage / mask share)^2 with the mask share 1.0.
    const Image mask = make8(108, 88, 255);
    Image copy = make8(108, 88, 255);
    // Block columns centred at x = 12 .. 60 reach ridge columns in enough pixels to score 1.0,
    // the four from x = 68 on see none: 7 of 11 columns, 63 %.
    const int32_t block = blockQuality(half.get(), copy.get(), 0, 1);
    EXPECT_EQ(block, 63);
    const QualityParams energyOnly = {1, 0, 0, 20, 70, 20, 15};
    uint32_t q = 0, c = 0;
    EXPECT_EQ(computeQualityEx(half.get(), mask.get(), &energyOnly, &q, &c), ALG_OK);
    EXPECT_EQ(c, m.coverage);
    EXPECT_LT(q, static_cast<uint32_t>(block) * (c + 1) * (c + 1) / 10000 + 1);
    EXPECT_GT(q, static_cast<uint32_t>(block) * (c - 1) * (c - 1) / 10000 - 1);
}

TEST(ImageQuality, RefusesImagesThatAreNot8Bit)
{
    Image img(createImage(30, 30, kAlgType16));
    uint32_t q = 7, c = 9;
    EXPECT_EQ(computeQualityCoverage(img.get(), config(0, true, false), &q, &c), ALG_E_UNSUPPORTED);
    EXPECT_EQ(q, 7u);
    EXPECT_EQ(c, 9u);
    const Image mask = make8(30, 30, 255);
    EXPECT_EQ(qualityInMask(img.get(), mask.get()), 0u);
    uint32_t p = 5;
    EXPECT_EQ(edgePatternPercent(img.get(), mask.get(), &p), ALG_E_UNSUPPORTED);
    EXPECT_EQ(p, 5u);
}

TEST(ImageQuality, SmallImagesHaveNoBlocks)
{
    const Image img = ridges(24, 24, 24);
    Image mask = make8(24, 24, 255);
    EXPECT_EQ(blockQuality(img.get(), mask.get(), 0, 1), 0);
    EXPECT_EQ(blockQuality(img.get(), mask.get(), 0, 0), 5);
}

TEST(ImageQuality, OneValidBlockIsTheMedianAndIsMarkedOnlyWithScoreZero)
{
    // 25 x 25: exactly one block, centred at (12, 12).
    for (const bool flat : {true, false}) {
        const Image img = flat ? make8(25, 25, 90) : ridges(25, 25, 25);
        Image mask = make8(25, 25, 255);
        const int32_t q = blockQuality(img.get(), mask.get(), 1, 1);
        EXPECT_EQ(q, flat ? 0 : 100);
        for (uint32_t y = 0; y < 25; ++y)
            for (uint32_t x = 0; x < 25; ++x) {
                const uint8_t expected = flat && x < 24 && y < 24 ? 255 : 0;
                ASSERT_EQ(mask->data[y * 25 + x], expected) << flat << " " << x << "," << y;
            }
    }
}

TEST(ImageQuality, BlockCoherenceOfStraightAndIsotropicWindows)
{
    // 25 x 25 planes with a full mask.
    constexpr uint32_t n = 625;
    int32_t dx[n], dy[n], e[n];
    uint8_t mask[n];
    std::memset(mask, 255, n);
    auto run = [&](uint32_t mode, int32_t* score, int32_t* valid) {
        for (uint32_t i = 0; i < n; ++i)
            e[i] = dx[i] * dx[i] + dy[i] * dy[i];
        blockCoherence(dx, dy, e, mask, 25, 0, 0, 25, 25, mode, score, valid);
    };
    int32_t score = -1, valid = -1;
    for (uint32_t i = 0; i < n; ++i) {
        dx[i] = 30;
        dy[i] = 40;
    }
    run(1, &score, &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(score, 65536);
    // Gradients in all four axis directions: a = b, c = 0, r = a^2 / (a^2 + 1) in Q16.
    for (uint32_t i = 0; i < n; ++i) {
        dx[i] = (i % 2) != 0 ? 20 : 0;
        dy[i] = (i % 2) != 0 ? 0 : 20;
    }
    run(1, &score, &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_LE(score, 2000);
    // Too few pixels above the energy threshold: score 0 but valid.
    for (uint32_t i = 0; i < n; ++i)
        dx[i] = dy[i] = i < 100 ? 10 : 0;
    run(1, &score, &valid);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(valid, 1);
    // Less than half the window under the mask: not valid.
    std::memset(mask, 0, n);
    std::memset(mask, 255, 311);
    run(1, &score, &valid);
    EXPECT_EQ(valid, 0);
}

TEST(ImageQuality, UnsaturatedFractionKeepsOnlyDeepSaturation)
{
    Image img = make8(20, 20, 100);
    for (uint32_t y = 5; y < 10; ++y)
        for (uint32_t x = 5; x < 10; ++x)
            img->data[y * 20 + x] = 255;
    Image out = make8(20, 20, 0);
    EXPECT_EQ(unsaturatedFraction(img.get(), out.get()), (375u << 16) / 400);
    // Only the block's centre has its whole cross saturated.
    for (uint32_t i = 0; i < 400; ++i)
        ASSERT_EQ(out->data[i], i == 7 * 20 + 7 ? 0 : 255) << i;

    const Image clear = make8(20, 20, 254);
    EXPECT_EQ(unsaturatedFraction(clear.get(), out.get()), 65536u);
    for (uint32_t i = 0; i < 400; ++i)
        ASSERT_EQ(out->data[i], 255);
}

TEST(ImageQuality, UniformPatternOfA3x3Patch)
{
    // Neighbours in the order NW, N, NE, E, SE, S, SW, W around a centre of 100.
    const struct {
        uint8_t nb[8];
        uint8_t value;
    } cases[] = {
        {{100, 100, 100, 100, 100, 100, 100, 100}, 0}, {{200, 200, 200, 200, 200, 200, 200, 200}, 8},
        {{100, 100, 200, 200, 200, 100, 100, 100}, 3}, // a vertical flank
        {{100, 200, 200, 200, 200, 100, 100, 100}, 4}, // a diagonal flank
        {{200, 100, 200, 100, 200, 100, 200, 100}, 9}, // not uniform
        {{104, 104, 104, 104, 104, 104, 104, 104}, 0}, // exceeding by 4 is not brighter
        {{105, 100, 100, 100, 100, 100, 100, 105}, 2},
    };
    const uint32_t pos[8] = {0, 1, 2, 5, 8, 7, 6, 3};
    for (const auto& c : cases) {
        Image img = make8(3, 3, 100);
        for (int k = 0; k < 8; ++k)
            img->data[pos[k]] = c.nb[k];
        const Image mask = make8(3, 3, 255);
        uint8_t map[9];
        std::memset(map, 9, sizeof(map));
        uniformPatternMap(img.get(), mask.get(), map);
        EXPECT_EQ(map[4], c.value);
        for (uint32_t i : pos)
            EXPECT_EQ(map[i], 9);
    }
}

TEST(ImageQuality, QualityInMaskOfRidges)
{
    const Image img = ridges(108, 88, 108);
    const Image mask = make8(108, 88, 255);
    EXPECT_EQ(qualityInMask(img.get(), mask.get()), 100u);
    // An empty mask leaves no block: quality 0, limited to 1.
    const Image none = make8(108, 88, 0);
    EXPECT_EQ(qualityInMask(img.get(), none.get()), 1u);

    uint32_t q = 0, c = 0;
    const QualityParams energy = {1, 0, 0, 20, 70, 20, 15};
    EXPECT_EQ(computeQualityEx(img.get(), mask.get(), &energy, &q, &c), ALG_OK);
    EXPECT_EQ(q, 100u);
    EXPECT_EQ(c, 100u);
}

// Central differences where the mask covers the pixel's whole 3 x 3 neighbourhood, on random
// images and masks, against the definition.
TEST(ImageQuality, GradientPlanesOnRandomImages)
{
    std::mt19937 rng(12);
    const std::pair<uint32_t, uint32_t> sizes[] = {{108, 88}, {3, 3}, {2, 7}, {9, 2}, {31, 17}};
    for (auto [cols, rows] : sizes)
        for (const uint32_t holes : {0u, 3u, 40u}) {
            Image img = make8(cols, rows, 0), mask = make8(cols, rows, 0);
            for (uint32_t i = 0; i < cols * rows; ++i) {
                img->data[i] = static_cast<uint8_t>(rng());
                mask->data[i] = rng() % 100 < holes ? 0 : static_cast<uint8_t>(1 + rng() % 255);
            }
            const size_t n = size_t{cols} * rows;
            std::vector<int32_t> dx(n, 7), dy(n, 7), e(n, 7);
            gradientPlanes(img.get(), mask.get(), dx.data(), dy.data(), e.data());
            for (int64_t y = 0; y < rows; ++y)
                for (int64_t x = 0; x < cols; ++x) {
                    const int64_t i = y * cols + x;
                    bool covered = x >= 1 && y >= 1 && x + 1 < cols && y + 1 < rows;
                    for (int64_t j = -1; covered && j <= 1; ++j)
                        for (int64_t k = -1; k <= 1; ++k)
                            covered = covered && mask->data[i + j * cols + k] != 0;
                    const int32_t gx = covered ? img->data[i + 1] - img->data[i - 1] : 0;
                    const int32_t gy = covered ? img->data[i + cols] - img->data[i - cols] : 0;
                    ASSERT_EQ(dx[i], gx) << cols << "x" << rows << " at " << x << "," << y;
                    ASSERT_EQ(dy[i], gy) << cols << "x" << rows << " at " << x << "," << y;
                    ASSERT_EQ(e[i], gx * gx + gy * gy) << cols << "x" << rows << " at " << x << "," << y;
                }
        }
}

} // namespace
