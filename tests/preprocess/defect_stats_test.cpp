/*
 * Checks the defect statistics routines against hand-worked planes and against rules restated in
 * the tests. The cases run from the Otsu thresholds through component labelling, touch-mask
 * filling and erosion, directional counts and region growing to the window statistics. Planes are
 * row-major, so pixel (x, y) sits at y * cols + x. touchRecord and Planes supply the touch mask
 * and scratch planes for the finger-area cases, while the other tests build their own buffers.
 * Random masks come from a fixed seed, so a failure repeats.
 */
#include "algorithm/preprocess/defect_stats.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// With all 500 counts in bin 40, no cut can put pixels in both classes. The result is then the
// last bin, 255, and the variance output becomes 0xFFFFFFFF, so a caller must not take that value
// for a very good split.
TEST(OtsuThreshold, SingleBinGivesNoSplit)
{
    int32_t h[256] = {};
    h[40] = 500;
    int32_t flag = 0;
    uint32_t variance = 0;
    EXPECT_EQ(otsuThreshold(h, 256, 500, &flag, &variance, 0), 255);
    EXPECT_EQ(variance, 0xFFFFFFFFu);
}

TEST(OtsuThreshold, TwoClustersByRejectAndWeight)
{
    // Triangular clusters around bins 40 and 200 with weights 1, 2, 4, 2, 1 times w. Every split
    // between them has the same variance, so the first one (bin 42, the low cluster's last bin)
    // wins; the upper class then holds the high cluster and bin 42.
    const struct {
        // low and high multiply cluster weights that add up to 10, so {20, 100} gives 200 counts
        // below and 1000 above. With bin 42 in the upper class that is 1020 of 1200, past the
        // two-thirds limit of 800, and reject turns the threshold into 255. For {100, 100} the
        // upper class holds 1100 of 2000, under the limit of about 1333, so reject changes
        // nothing.
        int32_t low, high, reject;
        int32_t threshold, flag;
    } cases[] = {
        {100, 100, 0, 42, 1}, {100, 100, 1, 42, 1}, {100, 20, 0, 42, 0}, // a light upper class raises no flag
        {20, 100, 0, 42, 1},                                             // the right peak is found as well
        {20, 100, 1, 255, 1}, // more than 2/3 above the split with reject: no threshold
    };
    const int32_t shape[5] = {1, 2, 4, 2, 1};
    for (const auto& c : cases) {
        int32_t h[256] = {};
        int32_t total = 0;
        for (int k = 0; k < 5; ++k) {
            h[38 + k] = c.low * shape[k];
            h[198 + k] = c.high * shape[k];
            total += h[38 + k] + h[198 + k];
        }
        int32_t flag = 0;
        uint32_t variance = 0;
        EXPECT_EQ(otsuThreshold(h, 256, total, &flag, &variance, c.reject), c.threshold)
            << c.low << "/" << c.high << " reject " << c.reject;
        // The rejected case still reports flag 1 although its threshold is 255, so the two outputs
        // have to be read separately.
        EXPECT_EQ(flag, c.flag) << c.low << "/" << c.high;
        EXPECT_GT(variance, 0u);
    }
}

// The threshold is written even when the call is refused. An all-zero mask selects no pixel and
// gives 1, one above a maximum of 0; a full mask over the flat plane gives 701, one above 700.
TEST(OtsuDiffThreshold, EmptyRangeIsRefusedWithAThresholdAboveTheMaximum)
{
    const int32_t rows = 20, cols = 20;
    std::vector<uint16_t> plane(rows * cols, 700);
    std::vector<uint8_t> mask(rows * cols, 0);
    uint32_t threshold = 0;
    int32_t flag = 0;
    uint32_t variance = 0;
    EXPECT_EQ(otsuDiffThreshold(plane.data(), mask.data(), rows, cols, 2, &threshold, &flag, &variance, 0),
              ALG_E_UNSUPPORTED);
    EXPECT_EQ(threshold, 1u);
    std::fill(mask.begin(), mask.end(), 255);
    EXPECT_EQ(otsuDiffThreshold(plane.data(), mask.data(), rows, cols, 2, &threshold, &flag, &variance, 0),
              ALG_E_UNSUPPORTED);
    EXPECT_EQ(threshold, 701u);
}

TEST(OtsuDiffThreshold, SplitsTwoLevels)
{
    // Left half 1000, right half 3000 (with a spread so that the 1 % tails stay inside).
    const int32_t rows = 30, cols = 40;
    std::vector<uint16_t> plane(rows * cols);
    // The added term runs from 0 to 60, giving 1000..1060 on the left and 3000..3060 on the right.
    // A 1 % tail is 12 of the 1200 pixels, while each of the 14 levels holds about 86, so cutting
    // the tails cannot remove a whole level.
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            plane[y * cols + x] = static_cast<uint16_t>((x < cols / 2 ? 1000 : 3000) + (x + y) % 7 * 10);
    std::vector<uint8_t> mask(rows * cols, 255);
    uint32_t threshold = 0;
    int32_t flag = 0;
    uint32_t variance = 0;
    EXPECT_EQ(otsuDiffThreshold(plane.data(), mask.data(), rows, cols, 0, &threshold, &flag, &variance, 0),
              ALG_OK);
    EXPECT_GT(threshold, 1060u);
    EXPECT_LT(threshold, 3000u);
    EXPECT_EQ(flag, 1);
}

TEST(Labelling, ConnectivityAndArguments)
{
    // Two diagonal neighbours and one separate pixel.
    const uint8_t mask[4 * 5] = {
        1, 0, 0, 0, 0, //
        0, 1, 0, 0, 1, //
        0, 0, 0, 0, 0, //
        0, 0, 0, 0, 0,
    };
    uint32_t labels[20];
    EXPECT_EQ(preprocess_label_components(mask, 4, 5, labels, 4), 3);
    // This call overwrites labels, so the checks below describe the 8-connected result, where
    // indices 0 and 6 touch at a corner and share label 1. With 4-connectivity they are separate,
    // hence the 3 above.
    EXPECT_EQ(preprocess_label_components(mask, 4, 5, labels, 8), 2);
    EXPECT_EQ(labels[0], 1u);
    EXPECT_EQ(labels[6], 1u);
    EXPECT_EQ(labels[9], 2u);
    EXPECT_EQ(labels[1], 0u);
    // Refused arguments give a negative result, which cannot be mistaken for a component count.
    EXPECT_EQ(preprocess_label_components(mask, 4, 5, labels, 6), -1);
    EXPECT_EQ(preprocess_label_components(nullptr, 4, 5, labels, 8), -1);
    EXPECT_EQ(preprocess_label_components(mask, 4, 5, nullptr, 8), -1);
}

TEST(Labelling, StopsAfter71Components)
{
    const int32_t rows = 20, cols = 16;
    std::vector<uint8_t> mask(rows * cols, 0);
    std::vector<int32_t> at;
    for (int32_t i = 0; i < 80; ++i) {
        // Pixels lie on even rows and even columns, eight to a row, so no two touch even at a
        // corner. For example i = 9 is row 2, column 2, index 2 * 16 + 2 = 34.
        const int32_t p = (i / 8) * 2 * cols + (i % 8) * 2;
        mask[p] = 255;
        at.push_back(p);
    }
    std::vector<uint32_t> labels(rows * cols);
    // A result of 71 means 71 or more. The scan ends there, and what it had not reached keeps
    // kLabelUnvisited: the nine remaining pixels and also the background pixel at the end of the
    // plane.
    EXPECT_EQ(preprocess_label_components(mask.data(), rows, cols, labels.data(), 8), 71);
    EXPECT_EQ(labels[at[70]], 71u);
    for (int32_t i = 71; i < 80; ++i)
        EXPECT_EQ(labels[at[i]], kLabelUnvisited) << i;
    EXPECT_EQ(labels.back(), kLabelUnvisited);
    EXPECT_EQ(countComponents(mask.data(), rows, cols, 255), 71);
}

TEST(Labelling, ARegionLargerThanTheQueueIsOneComponent)
{
    const int32_t rows = 100, cols = 120;
    std::vector<uint8_t> mask(rows * cols, 255);
    // A hole splits nothing; a full column of background splits the plane in two.
    mask[50 * cols + 60] = 0;
    EXPECT_EQ(countComponents(mask.data(), rows, cols, 255), 1);
    // Clearing column 30 leaves 30 columns on one side and 89 on the other; the hole lies inside
    // the larger part.
    for (int32_t y = 0; y < rows; ++y)
        mask[y * cols + 30] = 0;
    EXPECT_EQ(countComponents(mask.data(), rows, cols, 255), 2);
    // Counting value 0 also gives 2: the cleared column and the single hole at column 60, which do
    // not touch.
    EXPECT_EQ(countComponents(mask.data(), rows, cols, 0), 2);
}

// The mask starts at zero, so a test sets just the touched pixels. touchedPercent is stored as
// given and not derived from the mask, so it can differ from the real share.
std::unique_ptr<TouchMaskRecord> touchRecord(uint32_t rows, uint32_t cols, uint16_t percent)
{
    auto t = std::make_unique<TouchMaskRecord>();
    std::memset(t.get(), 0, sizeof(*t));
    t->rows = rows;
    t->cols = cols;
    t->touchedPercent = percent;
    return t;
}

struct Planes {
    // l has to come first: the other planes copy it in their initialisers, and members are
    // initialised in declaration order.
    std::vector<uint8_t> l = std::vector<uint8_t>(kAlgMaxPixels), r = l, t = l, b = l, out = l;
};

TEST(FingerArea, HolesAreFilledOnlyBetweenTouchedPixels)
{
    auto touch = touchRecord(40, 40, 25);
    for (int y = 10; y < 30; ++y)
        for (int x = 10; x < 30; ++x)
            touch->mask[y * 40 + x] = 255;
    // The hole has 10 touched pixels on its left and 9 on its right, more than the five needed. A
    // pixel outside the square lacks touched pixels on at least one side of both its row and its
    // column, so the square does not grow.
    touch->mask[20 * 40 + 20] = 0;
    Planes p;
    fillMaskHoles(touch.get(), p.l.data(), p.r.data(), p.t.data(), p.b.data(), p.out.data());
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool inside = y >= 10 && y < 30 && x >= 10 && x < 30;
            ASSERT_EQ(p.out[y * 40 + x], inside ? 255 : 0) << x << "," << y;
        }
}

// Random masks against the rule written with the directional counts: a pixel is filled when it
// is touched or has more than five touched pixels on both sides of its row or of its column,
// twice over. The sizes reach past 256 pixels a line, where the 8-bit counts wrap.
TEST(FingerArea, HoleFillingEqualsTheCountRule)
{
    std::mt19937 rng(17);
    const std::pair<uint32_t, uint32_t> sizes[] = {{88, 108}, {64, 80}, {3, 7},   {256, 60},
                                                   {40, 256}, {1, 300}, {70, 270}};
    for (auto [rows, cols] : sizes)
        for (const uint32_t density : {3u, 30u, 70u}) {
            auto touch = touchRecord(rows, cols, 50);
            const uint32_t n = rows * cols;
            for (uint32_t i = 0; i < n; ++i)
                touch->mask[i] = rng() % 100 < density ? 255 : 0;
            std::vector<uint8_t> want(touch->mask, touch->mask + n), l(n), r(n), t(n), b(n);
            for (int pass = 0; pass < 2; ++pass) {
                // directionalCounts adds up pixel values, so 255 must become 1 before each pass;
                // otherwise a single touched neighbour would already add 255.
                for (auto& v : want)
                    v = static_cast<uint8_t>(v >> 7);
                directionalCounts(l.data(), r.data(), t.data(), b.data(), want.data(),
                                  static_cast<int32_t>(rows), static_cast<int32_t>(cols));
                // The counts were taken before this loop, so a pixel filled here helps its
                // neighbours only in the next pass. Wrapped counts are compared as they are: 256
                // touched pixels on one side read as 0 and do not fill.
                for (uint32_t i = 0; i < n; ++i)
                    want[i] = want[i] != 0 || (l[i] > 5 && r[i] > 5) || (t[i] > 5 && b[i] > 5) ? 255 : 0;
            }
            Planes p;
            fillMaskHoles(touch.get(), p.l.data(), p.r.data(), p.t.data(), p.b.data(), p.out.data());
            EXPECT_EQ(std::vector<uint8_t>(p.out.begin(), p.out.begin() + n), want)
                << rows << "x" << cols << " density " << density;
        }
}

TEST(FingerArea, SevenErosionsOrACopyOfAFullTouch)
{
    auto touch = touchRecord(60, 60, 44);
    for (int y = 10; y < 50; ++y)
        for (int x = 10; x < 50; ++x)
            touch->mask[y * 60 + x] = 255;
    Planes p;
    fingerAreaMask(p.out.data(), touch.get(), p.l.data(), p.r.data(), p.t.data(), p.b.data());
    // Each erosion takes two pixels from every side: 40 - 28 = 12 remain.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            const bool inside = y >= 24 && y < 36 && x >= 24 && x < 36;
            ASSERT_EQ(p.out[y * 60 + x], inside ? 255 : 0) << x << "," << y;
        }
    // The mask is still the 40 x 40 square, so the stored percentage alone selects the copy and no
    // erosion takes place.
    touch->touchedPercent = 100;
    fingerAreaMask(p.out.data(), touch.get(), p.l.data(), p.r.data(), p.t.data(), p.b.data());
    EXPECT_EQ(std::memcmp(p.out.data(), touch->mask, 3600), 0);
}

TEST(DirectionalCounts, SumsOnEachSide)
{
    const uint8_t src[3 * 4] = {1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0};
    uint8_t l[12], r[12], t[12], b[12];
    directionalCounts(l, r, t, b, src, 3, 4);
    // The pixel itself is not counted. In row 0, which is 1 0 1 1, the last pixel has 2 on its
    // left and 0 on its right; in column 1, which is 0 1 1, the top pixel has 2 below it.
    const uint8_t el[12] = {0, 1, 1, 2, 0, 0, 1, 1, 0, 1, 2, 3};
    const uint8_t er[12] = {2, 2, 1, 0, 1, 0, 0, 0, 2, 1, 0, 0};
    const uint8_t et[12] = {0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1};
    const uint8_t eb[12] = {1, 2, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(l, el, 12), 0);
    EXPECT_EQ(std::memcmp(r, er, 12), 0);
    EXPECT_EQ(std::memcmp(t, et, 12), 0);
    EXPECT_EQ(std::memcmp(b, eb, 12), 0);
}

TEST(GrowDefectRegion, GrowsByModeAndStopsNearTheEdges)
{
    const int32_t rows = 40, cols = 40;
    // D: 500 in a diagonal band, 100 elsewhere; the seed lies in the band.
    std::vector<int16_t> d(rows * cols, 100);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            if (std::abs(x - y) <= 3) d[y * cols + x] = 500;
    std::vector<uint8_t> mask(rows * cols, 0);
    mask[20 * cols + 20] = 7;
    // The size goes in as columns then rows, the reverse of the labelling calls. Mode 1 takes in
    // pixels whose D lies above 400, and the seed value 7 ends as 255 like the rest.
    EXPECT_EQ(growDefectRegion(d.data(), 400, mask.data(), cols, rows, 1), 0);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            // Pixels closer than 10 to an edge are taken in but do not spread further.
            auto spreads = [&](int32_t px, int32_t py) {
                return std::abs(px - py) <= 3 && px >= 10 && py >= 10 && px < cols - 10 && py < rows - 10;
            };
            // Growth goes through the four direct neighbours. Pixel (9, 10) is reached from (10,
            // 10), but (9, 9) has no spreading neighbour and stays 0.
            const bool reach =
                std::abs(x - y) <= 3 && (spreads(x, y) || spreads(x + 1, y) || spreads(x - 1, y) ||
                                         spreads(x, y + 1) || spreads(x, y - 1));
            ASSERT_EQ(mask[y * cols + x], reach ? 255 : 0) << x << "," << y;
        }
    // Mode 0 grows into D below the threshold.
    std::fill(mask.begin(), mask.end(), 0);
    // This seed is 10 off the diagonal, where D is 100, and column 10 is the first that may
    // spread. The band is 7 pixels wide and runs from corner to corner, so growth cannot cross it
    // or go round it.
    mask[20 * cols + 10] = 1;
    growDefectRegion(d.data(), 400, mask.data(), cols, rows, 0);
    EXPECT_EQ(mask[20 * cols + 10], 255);
    EXPECT_EQ(mask[25 * cols + 12], 255);
    EXPECT_EQ(mask[20 * cols + 20], 0);
    EXPECT_EQ(mask[12 * cols + 25], 0); // on the far side of the band
}

TEST(DefectStatistics, NoTouchedPixelInsideTheMargin)
{
    const int32_t rows = 30, cols = 30;
    std::vector<uint16_t> d(rows * cols, 100), cmax(rows * cols, 200), cmin(rows * cols, 50),
        contrast(rows * cols, 9);
    std::vector<uint8_t> area(rows * cols, 0);
    // Touched only in the margin.
    for (int32_t x = 0; x < cols; ++x)
        area[x] = 255;
    DefectStats st{};
    st.rows = rows;
    st.cols = cols;
    st.margin = defectMarginForType(0);
    st.contrastLimit = defectContrastLimitForType(0);
    // Row 0 is touched, but a margin of 6 excludes it, so the call returns 1. The contrast plane
    // is cleared even then: its 9 becomes 0.
    EXPECT_EQ(defectStatistics(&st, d.data(), cmax.data(), cmin.data(), area.data(), contrast.data(), 0), 1);
    EXPECT_EQ(contrast[0], 0);

    std::fill(area.begin(), area.end(), 255);
    EXPECT_EQ(defectStatistics(&st, d.data(), cmax.data(), cmin.data(), area.data(), contrast.data(), 0), 0);
    // A margin of 6 on both sides leaves 30 - 12 = 18 rows and columns. The contrast of 150 is the
    // cross maximum 200 minus the cross minimum 50.
    EXPECT_EQ(st.count, 18 * 18);
    EXPECT_EQ(st.meanDiff, 100);
    EXPECT_EQ(st.meanCrossMax, 200);
    EXPECT_EQ(st.meanCrossMin, 50);
    EXPECT_EQ(st.meanContrast, 150);
    EXPECT_EQ(contrast[6 * cols + 6], 150);
    EXPECT_EQ(contrast[5 * cols + 6], 0); // outside the window
    // Flat planes: both threshold runs stop early, one above the value.
    EXPECT_EQ(st.maxThreshold, 201);
    EXPECT_EQ(st.minThreshold, 51);
    EXPECT_EQ(st.maxVariance, 0);
    EXPECT_EQ(st.minVariance, 0);
}

TEST(DefectStatistics, MarginsByType)
{
    const struct {
        // Types 0, 6 and 63 share one setting; type 10 widens just the margin, and type 20 also
        // lowers the contrast limit.
        int32_t type, margin, limit;
    } cases[] = {{0, 6, 50}, {6, 6, 50}, {10, 8, 50}, {20, 10, 30}, {63, 6, 50}};
    for (const auto& c : cases) {
        EXPECT_EQ(defectMarginForType(c.type), c.margin) << c.type;
        EXPECT_EQ(defectContrastLimitForType(c.type), c.limit) << c.type;
    }
}

} // namespace
