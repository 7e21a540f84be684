/*
 * Checks two pair sorts, an unsigned quicksort, sliding minimum and maximum filters and
 * cross-shaped dilation and erosion against answers worked out by hand or by simpler code. In the
 * random tests the same input goes to the library function and to a reference (std::sort,
 * naiveMinMax or naiveCross), and both outputs must be equal. Mask holds the small images of the
 * hand-made morphology cases. The generators have fixed seeds and their raw values are reduced
 * with %, so a failing case comes back unchanged on the next run.
 */
#include "algorithm/preprocess/sort_extrema.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SortPairs, ByKeyThenSecondValue)
{
    for (bool insertion : {true, false}) {
        std::vector<uint64_t> p{makePair(3, 1), makePair(1, 7), makePair(3, 0)};
        if (insertion)
            insertionSortPairs(p.data(), 3);
        else
            sortPairs(p.data(), 3);
        EXPECT_EQ(p, (std::vector<uint64_t>{makePair(1, 7), makePair(3, 0), makePair(3, 1)}));
    }
}

TEST(SortPairs, MatchReferenceOnRandomSignedPairs)
{
    std::mt19937 rng(5);
    // Length 0 is an empty range, and 300 pairs drawn from only 21 * 7 = 147 possible ones must
    // contain duplicates.
    for (int n : {0, 1, 2, 17, 300}) {
        std::vector<uint64_t> p(n);
        // Keys run from -10 to 10 and second values from -3 to 3. Comparing either half as
        // unsigned would put -1 after the positive values and fail.
        for (auto& e : p)
            e = makePair(static_cast<int32_t>(rng() % 21) - 10, static_cast<int32_t>(rng() % 7) - 3);
        std::vector<uint64_t> want = p;
        // The order is spelled out on the decoded halves, so it does not depend on how makePair
        // lays out the 64 bits.
        std::sort(want.begin(), want.end(), [](uint64_t a, uint64_t b) {
            return pairKey(a) != pairKey(b) ? pairKey(a) < pairKey(b) : pairSecond(a) < pairSecond(b);
        });
        std::vector<uint64_t> a = p, b = p;
        insertionSortPairs(a.data(), n);
        sortPairs(b.data(), static_cast<uint32_t>(n));
        EXPECT_EQ(a, want);
        EXPECT_EQ(b, want);
    }
    // insertionSortPairs accepts a negative count and must then leave the data alone: key 2 stays
    // ahead of key 1.
    std::vector<uint64_t> p{makePair(2, 0), makePair(1, 0)};
    insertionSortPairs(p.data(), -1);
    EXPECT_EQ(pairKey(p[0]), 2);
}

TEST(QuickSortU32, UnsignedOrderAndLongOrderedInput)
{
    // Read as signed, 0x80000000 and 0xFFFFFFFF would be negative and sort before 0.
    std::vector<uint32_t> v{0x80000000u, 5, 0xFFFFFFFFu, 0, 5};
    quickSortU32(v.data(), 5);
    EXPECT_EQ(v, (std::vector<uint32_t>{0, 5, 5, 0x80000000u, 0xFFFFFFFFu}));
    // Ascending input is the worst case for a quicksort that pivots on an end element: up to
    // 200000 levels deep and about 2 * 10^10 comparisons.
    std::vector<uint32_t> big(200000);
    for (uint32_t i = 0; i < big.size(); ++i)
        big[i] = i;
    quickSortU32(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
}

// Computes each output by scanning its whole window, five elements to either side, with nothing
// carried over from the neighbouring position. alongRows moves the window over the columns of one
// row; otherwise it moves over the rows of one column.
static void naiveMinMax(const std::vector<uint16_t>& s, uint32_t rows, uint32_t cols, bool alongRows,
                        std::vector<uint16_t>& mn, std::vector<uint16_t>& mx)
{
    mn.assign(s.size(), 0);
    mx.assign(s.size(), 0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            uint16_t lo = 0xFFFF, hi = 0;
            for (int64_t k = -5; k <= 5; ++k) {
                const int64_t rr = alongRows ? r : r + k, cc = alongRows ? c + k : c;
                // The window is cut at the border rather than padded. Signed 64-bit indices let r
                // + k go below 0 here instead of wrapping.
                if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                lo = std::min(lo, s[rr * cols + cc]);
                hi = std::max(hi, s[rr * cols + cc]);
            }
            mn[r * cols + c] = lo;
            mx[r * cols + c] = hi;
        }
}

TEST(MinMaxFilter, EqualsThePlainDefinitionOnRandomPlanes)
{
    std::mt19937 rng(9);
    // A plane may be shorter than the window: with 3 rows, each column window covers all three,
    // and at 1x1 the minimum and maximum are the element itself.
    const std::pair<uint32_t, uint32_t> sizes[] = {{11, 11}, {12, 13}, {56, 176}, {3, 40},
                                                   {40, 5},  {1, 1},   {112, 132}};
    for (auto [rows, cols] : sizes) {
        for (uint32_t spread : {4u, 65536u}) { // few distinct values exercise the recompute paths
            std::vector<uint16_t> s(rows * cols);
            for (auto& e : s)
                e = static_cast<uint16_t>(rng() % spread);
            for (bool alongRows : {true, false}) {
                std::vector<uint16_t> mn(s.size()), mx(s.size()), wmn, wmx;
                if (alongRows)
                    minMaxFilterRows(s.data(), rows, cols, mn.data(), mx.data());
                else
                    minMaxFilterCols(s.data(), rows, cols, mn.data(), mx.data());
                naiveMinMax(s, rows, cols, alongRows, wmn, wmx);
                EXPECT_EQ(mn, wmn) << rows << "x" << cols << " rows=" << alongRows;
                EXPECT_EQ(mx, wmx) << rows << "x" << cols << " rows=" << alongRows;
            }
            // The cross: the row and the column window together.
            std::vector<uint16_t> rmn, rmx, cmn, cmx, mn(s.size()), mx(s.size());
            naiveMinMax(s, rows, cols, true, rmn, rmx);
            naiveMinMax(s, rows, cols, false, cmn, cmx);
            minMaxFilterCross(s.data(), rows, cols, mn.data(), mx.data());
            for (size_t i = 0; i < s.size(); ++i) {
                ASSERT_EQ(mn[i], std::min(rmn[i], cmn[i])) << rows << "x" << cols << " at " << i;
                ASSERT_EQ(mx[i], std::max(rmx[i], cmx[i])) << rows << "x" << cols << " at " << i;
            }
        }
    }
}

TEST(MinMaxFilter, LineOfElevenWindows)
{
    // 60000 is above 32767, so a signed 16-bit comparison would take it for -5536, a minimum. It
    // sits at index 5, which all eleven windows contain.
    std::vector<uint16_t> s{7, 3, 9, 1, 8, 60000, 2, 4, 0, 5, 6};
    std::vector<uint16_t> mn(11), mx(11);
    minMaxFilterRows(s.data(), 1, 11, mn.data(), mx.data());
    EXPECT_EQ(mn[0], 1); // elements 0..5
    EXPECT_EQ(mx[0], 60000);
    EXPECT_EQ(mn[5], 0);  // all eleven
    EXPECT_EQ(mn[10], 0); // elements 5..10
    EXPECT_EQ(mx[10], 60000);
    EXPECT_EQ(mn[4], 0); // elements 0..9
}

// Row-major image whose at() takes the column first. Nothing checks the coordinates, so x must
// stay below cols and y below rows.
struct Mask {
    uint32_t rows;
    int32_t cols;
    std::vector<uint8_t> px;
    Mask(uint32_t r, int32_t c, uint8_t v = 0) : rows(r), cols(c), px(r * c, v) {}
    uint8_t& at(int x, int y) { return px[y * cols + x]; }
    int count() const { return static_cast<int>(std::count(px.begin(), px.end(), 255)); }
};

TEST(CrossMorphology, PlusGrowsAndShrinks)
{
    Mask one(9, 9), plus(9, 9), back(9, 9);
    one.at(4, 4) = 1; // any non-zero value is set
    dilateCross(one.px.data(), plus.px.data(), 9, 9);
    // Centre plus four arms of two makes 9. With the total fixed, the loop over the arms also
    // shows that no other pixel is set.
    EXPECT_EQ(plus.count(), 9);
    for (int k = -2; k <= 2; ++k) {
        EXPECT_EQ(plus.at(4 + k, 4), 255);
        EXPECT_EQ(plus.at(4, 4 + k), 255);
    }
    // Only the centre has its whole cross inside the plus; (5, 4), for instance, needs (7, 4),
    // which is clear.
    erodeCross(plus.px.data(), back.px.data(), 9, 9);
    EXPECT_EQ(back.count(), 1);
    EXPECT_EQ(back.at(4, 4), 255);

    Mask block(11, 11), eroded(11, 11);
    for (int y = 3; y < 8; ++y)
        for (int x = 3; x < 8; ++x)
            block.at(x, y) = 255;
    erodeCross(block.px.data(), eroded.px.data(), 11, 11);
    EXPECT_EQ(eroded.count(), 1);
    EXPECT_EQ(eroded.at(5, 5), 255);
}

TEST(CrossMorphology, PointsOutsideTheImageAreIgnored)
{
    Mask full(6, 7, 255), out(6, 7);
    erodeCross(full.px.data(), out.px.data(), 6, 7);
    EXPECT_EQ(out.count(), 42);
    // out2 starts at 9, so the count of zeros further down proves that clear pixels are written
    // and not just left alone.
    Mask empty(6, 7), out2(6, 7, 9);
    dilateCross(empty.px.data(), out2.px.data(), 6, 7);
    EXPECT_EQ(out2.count(), 0);
    EXPECT_EQ(std::count(out2.px.begin(), out2.px.end(), 0), 42);
    Mask corner(6, 7), grown(6, 7);
    corner.at(0, 0) = 255;
    dilateCross(corner.px.data(), grown.px.data(), 6, 7);
    EXPECT_EQ(grown.count(), 5);
}

// The plain definition: every cross point inside the image must be set (erosion) or clear
// (dilation, which then writes 0).
static std::vector<uint8_t> naiveCross(const std::vector<uint8_t>& s, int64_t rows, int64_t cols, bool erode)
{
    static const int kDx[9] = {0, -1, 1, -2, 2, 0, 0, 0, 0}, kDy[9] = {0, 0, 0, 0, 0, -1, 1, -2, 2};
    std::vector<uint8_t> out(s.size());
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < cols; ++x) {
            bool all = true;
            for (int k = 0; k < 9; ++k) {
                const int64_t xx = x + kDx[k], yy = y + kDy[k];
                if (xx < 0 || xx >= cols || yy < 0 || yy >= rows) continue;
                // With erode true a clear point turns all false; with erode false a set point
                // does. The centre, k = 0, is inside the image for every pixel, so at least one
                // point is tested.
                all = all && (s[yy * cols + xx] != 0) == erode;
            }
            out[y * cols + x] = erode ? (all ? 255 : 0) : (all ? 0 : 255);
        }
    return out;
}

TEST(CrossMorphology, EqualsThePlainDefinitionOnRandomMasks)
{
    std::mt19937 rng(3);
    const std::pair<uint32_t, int32_t> sizes[] = {{1, 1}, {1, 5}, {5, 1},    {2, 3},   {3, 4},
                                                  {4, 2}, {7, 6}, {88, 108}, {64, 80}, {140, 140}};
    for (auto [rows, cols] : sizes)
        for (uint32_t density : {2u, 10u, 90u}) { // percent of set pixels
            std::vector<uint8_t> s(rows * cols);
            for (auto& e : s)
                e = rng() % 100 < density ? static_cast<uint8_t>(1 + rng() % 255) : 0;
            for (bool erode : {true, false}) {
                // 0x5A is neither 0 nor 255, so a pixel the function leaves unwritten shows up as
                // a difference.
                std::vector<uint8_t> out(s.size(), 0x5A);
                (erode ? erodeCross : dilateCross)(s.data(), out.data(), rows, cols);
                EXPECT_EQ(out, naiveCross(s, rows, cols, erode))
                    << rows << "x" << cols << " density " << density << " erode=" << erode;
            }
            // Repeated erosion, each pass on the one before.
            std::vector<uint8_t> want = s;
            // want has been eroded exactly "times" times when it is compared, since the erosion
            // comes at the end of the body. At 0 it is still the raw input, hence the mask: zero
            // passes must also turn non-zero values into 255.
            for (uint32_t times = 0; times <= 7; ++times) {
                std::vector<uint8_t> out(s.size(), 0x5A);
                erodeCrossTimes(s.data(), out.data(), rows, cols, times);
                std::vector<uint8_t> mask(want.size());
                for (size_t i = 0; i < want.size(); ++i)
                    mask[i] = want[i] != 0 ? 255 : 0;
                EXPECT_EQ(out, mask) << rows << "x" << cols << " density " << density << " times " << times;
                want = naiveCross(want, rows, cols, true);
            }
        }
}

} // namespace
