#include "algorithm/match/overlap_score.h"

#include <cstring>

#include <gtest/gtest.h>

#include "print_units.h"

namespace {

TEST(OverlapScore, RuleOfTheCounts)
{
    struct Case {
        uint32_t N, S, k00, k11;
        bool half;
        int32_t want;
    };
    const Case cases[] = {
        {100, 1000, 60, 30, false, 174}, // (50 + 15360) / 101 + 1900 / 500 + 19
        {0, 1000, 0, 0, false, 128},      {100, 1000, 60, 9, false, 128}, // both-1 share 23 is not above 23
        {100, 1000, 60, 10, false, 174},                                  // share 26
        {800, 1000, 700, 60, false, 262}, // N above S / 2: 38 + (400 + 179200) / 800; share 19 with s >= 231
        {800, 1000, 600, 52, false, 128}, // s 230, share 17
        {100, 1000, 60, 30, true, 176},   // offsets {3, 2, 3}
    };
    for (const auto& c : cases) {
        const int32_t o[3] = {c.half ? 3 : 0, c.half ? 2 : 0, c.half ? 3 : 0};
        EXPECT_EQ(overlapScoreRule(c.N, c.S, c.k00, c.k11, o), c.want) << c.N << " " << c.k00 << " " << c.k11;
    }
}

TEST(OverlapScore, StrictRuleNeedsRatioOrPairs)
{
    struct Case {
        uint32_t k11;
        int32_t ratio, pairs;
        int32_t want;
    };
    // N = 100 on 1000 pixels, k00 = 60: s = 174; the both-1 share p = (50 + k11 x 256) / 100.
    const Case cases[] = {
        {10, 0, 0, 174},                 // p 26 > 23
        {8, 63, 0, 174},                 // p 20 > 18 with ratio 63
        {8, 62, 0, 174},                 // p 20 > 19 with ratio 62 > 50
        {7, 62, 0, 128},                 // p 18
        {7, 41, 8, 174},                 // p 18 > 17, ratio 41 and 8 pairs
        {7, 40, 8, 128}, {7, 0, 9, 174}, // 9 pairs suffice
    };
    for (const auto& c : cases) {
        OverlapContext ctx = {};
        ctx.both1Ratio = c.ratio;
        ctx.pairCount = c.pairs;
        EXPECT_EQ(overlapScoreRuleStrict(100, 1000, 60, c.k11, &ctx), c.want) << c.k11 << " " << c.ratio;
        EXPECT_EQ(ctx.lastRawScore, 174);
    }
}

AlgImage* bytes(uint32_t cols, uint32_t rows, std::initializer_list<uint8_t> px)
{
    AlgImage* img = createImage(cols, rows, kAlgType8);
    std::memset(img->data, 0, img->size);
    uint32_t i = 0;
    for (uint8_t v : px)
        img->data[i++] = v;
    return img;
}

TEST(OverlapScore, OpeningRemovesLonePixels)
{
    // A lone pixel and a 3 x 3 block: erosion (pixel, left, up, up-left) keeps the block's
    // lower-right 2 x 2, dilation over the same window grows it right and down to the border;
    // the lone pixel goes.
    AlgImage* img = bytes(6, 5, {255, 0, 0, 0,   0,   0,   //
                                 0,   0, 0, 255, 255, 255, //
                                 0,   0, 0, 255, 255, 255, //
                                 0,   0, 0, 255, 255, 255, //
                                 0,   0, 0, 0,   0,   0});
    erodeBinary(img, 2, 1);
    dilateBinary(img, 2, 1);
    uint32_t n = 0;
    for (uint32_t i = 0; i < img->size; ++i)
        n += img->data[i] != 0;
    EXPECT_EQ(img->data[0], 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(img->data[1 * 6 + 3], 0);
    EXPECT_EQ(img->data[4 * 6 + 5], 255);
    destroyImage(&img);
}

TEST(OverlapScore, ContingencyCountsOnlyMaskedZeroOnePixels)
{
    AlgImage* B = bytes(3, 2, {0, 1, 1, 0, 0, 1});
    AlgImage* A = bytes(3, 2, {0, 1, 0, 255, 1, 1});
    AlgImage* maskB = bytes(3, 2, {1, 1, 1, 1, 1, 0});
    AlgImage* maskA = bytes(3, 2, {1, 1, 1, 1, 1, 1});
    Contingency k;
    uint32_t N = 0, diff = 99;
    bitContingency(B, A, maskB, maskA, 0, 0, &k, &N, &diff);
    EXPECT_EQ(N, 4u); // pixel 3 is outside the source, pixel 5 outside mask B
    EXPECT_EQ(k.k00, 1u);
    EXPECT_EQ(k.k11, 1u);
    EXPECT_EQ(k.k01, 1u);
    EXPECT_EQ(k.k10, 1u);
    EXPECT_EQ(diff, 0u); // two single differing pixels do not survive the opening
    for (AlgImage* i : {A, B, maskA, maskB})
        destroyImage(&i);
}

TEST(OverlapScoreOnPrints, IdenticalShiftedAndUnrelatedUnitsAreOrdered)
{
    GreyImage g, other;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g) &&
                        loadPrintImage("fvc2002_db3_b/105_1.tif", &other));
    PrintTemplate t;
    UnitHolder a(printUnit(t.t, g, 96, 110, 0, kExtractEnrol));
    UnitHolder shifted(printUnit(t.t, g, 100, 113, 0, kExtractEnrol));
    UnitHolder unrelated(printUnit(t.t, other, 96, 110, 0, kExtractEnrol));
    ASSERT_NE(a.u, nullptr);
    ASSERT_NE(shifted.u, nullptr);
    ASSERT_NE(unrelated.u, nullptr);
    const ScoringParams params = {1, 0, 0};
    auto score = [&](const FeatureUnit* p, const FeatureUnit* u, const AffineQ8& T, int32_t* g1) {
        return unitOverlapScore(p, u, &T, &params, nullptr, nullptr, g1, nullptr, 0, nullptr);
    };
    // The shifted window's pixel (x, y) is the first window's (x + 4, y + 3).
    const AffineQ8 shift = {256, 0, 4 * 256, 0, 256, 3 * 256};
    int32_t gSame = 0, gShift = 0, gWrong = 0, gOther = 0;
    const int32_t same = score(a.u, a.u, kIdentityAffineQ8, &gSame);
    const int32_t placed = score(shifted.u, a.u, shift, &gShift);
    const int32_t misplaced = score(shifted.u, a.u, kIdentityAffineQ8, &gWrong);
    const int32_t foreign = score(unrelated.u, a.u, kIdentityAffineQ8, &gOther);
    EXPECT_GT(same, 231);
    EXPECT_GT(placed, 205);
    EXPECT_GE(same, placed);
    EXPECT_GT(placed, misplaced);
    EXPECT_GT(placed, foreign);
    EXPECT_GT(gSame, 240);
    EXPECT_GT(gShift, gWrong);
    EXPECT_GT(gShift, gOther);

    // A placement entirely outside the unit: score 0, difference count 0, other outputs untouched.
    const AffineQ8 away = {256, 0, 500 * 256, 0, 256, 0};
    int32_t g1 = -7, share = -7, diff = -7;
    EXPECT_EQ(unitOverlapScore(a.u, a.u, &away, &params, nullptr, nullptr, &g1, &share, 0, &diff), 0);
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(g1, -7);
    EXPECT_EQ(share, -7);

    // The identical unit differs from itself nowhere; the foreign one in many places.
    int32_t dSame = -1, dOther = -1;
    unitOverlapScore(a.u, a.u, &kIdentityAffineQ8, &params, nullptr, nullptr, nullptr, nullptr, 0, &dSame);
    unitOverlapScore(unrelated.u, a.u, &kIdentityAffineQ8, &params, nullptr, nullptr, nullptr, nullptr, 0,
                     &dOther);
    EXPECT_EQ(dSame, 0);
    EXPECT_GT(dOther, 50);

    // The block masks of a unit and itself overlap completely.
    int32_t mshare = 0, pixels = 0;
    blockMaskOverlap(a.u, a.u, &kIdentityAffineQ8, 1, &mshare, &pixels);
    EXPECT_EQ(mshare, 256);
    EXPECT_GT(pixels, 0);

    // The third image pair of a unit with itself agrees but on the last row and column, where
    // the warp averages the neighbours inside the source.
    UnitMatch m = {};
    ASSERT_EQ(thirdPairContingency(a.u, a.u, &kIdentityAffineQ8, &params, &m), 1);
    EXPECT_GE(m.thirdAgreement, 250);
    UnitMatch f = {};
    ASSERT_EQ(thirdPairContingency(unrelated.u, a.u, &kIdentityAffineQ8, &params, &f), 1);
    EXPECT_LT(f.thirdAgreement, m.thirdAgreement);
}

} // namespace
