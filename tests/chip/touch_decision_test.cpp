// The finger-touch decision: the block grids of every supported geometry, the thresholds, the
// verdicts on prepared frames (image and navigation), and the merge of two results into the
// base-update flag.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "support/debug_capture.h"

namespace {

using Frame = std::vector<UINT16>;

// The F model's record: 7 areas, divisor 256, 88 x 108, navigation multiplier 128, 14 rows.
constexpr FdtInitParam kFParam = {7, 0, 256, 88, 108, 128, {12, 4}, 14, 0};
constexpr UINT32 kRows = 88, kCols = 108, kNavRows = 14;

TEST(TouchDecision, EveryGeometryRowGivesItsBlockGrid)
{
    struct Row {
        UINT16 rows, cols;
        UINT8 imageGrid[2];
        std::vector<UINT8> imageRowStarts, imageColStarts;
        UINT8 navGrid[2];
        std::vector<UINT8> navRowStarts, navColStarts; // 16 navigation rows
        UINT8 navRowLength;
    };
    const Row table[] = {
        {42, 200, {2, 5}, {4, 30}, {12, 44, 76, 108, 140}, {5, 2}, {0, 4, 8, 12, 14}, {4, 30}, 200},
        {54, 176, {2, 5}, {8, 38}, {12, 48, 84, 120, 156}, {5, 2}, {0, 4, 8, 12, 14}, {8, 38}, 54},
        {64, 176, {2, 5}, {8, 48}, {12, 48, 84, 120, 156}, {5, 2}, {0, 4, 8, 12, 14}, {8, 48}, 64},
        {64, 120, {2, 5}, {12, 44}, {8, 32, 56, 80, 104}, {5, 2}, {0, 4, 8, 12, 14}, {12, 44}, 64},
        {64, 80, {2, 3}, {12, 44}, {4, 36, 68}, {3, 2}, {0, 8, 14}, {12, 44}, 64},
        {64, 64, {2, 2}, {16, 40}, {16, 40}, {2, 2}, {0, 14}, {16, 40}, 64},
        {80, 100, {3, 3}, {4, 36, 68}, {4, 36, 68}, {3, 3}, {0, 8, 14}, {4, 36, 68}, 100},
        {88, 108, {3, 4}, {8, 40, 72}, {8, 36, 64, 92}, {3, 4}, {0, 8, 14}, {8, 36, 64, 92}, 108},
        {112, 132, {3, 4}, {8, 52, 96}, {8, 44, 80, 116}, {3, 4}, {0, 8, 14}, {8, 44, 80, 116}, 132},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << row.rows << " x " << row.cols);
        FdtDecisionState& s = gFdtDecisionState;
        s = {};
        FdtInitParam param = kFParam;
        param.rows = row.rows;
        param.cols = row.cols;
        param.navRows = 16;
        FdtInit(&param, 0, 0);
        EXPECT_EQ(s.imageBlockRows, row.imageGrid[0]);
        EXPECT_EQ(s.imageBlockCols, row.imageGrid[1]);
        EXPECT_EQ(std::vector<UINT8>(s.imageRowStarts, s.imageRowStarts + s.imageBlockRows),
                  row.imageRowStarts);
        EXPECT_EQ(std::vector<UINT8>(s.imageColStarts, s.imageColStarts + s.imageBlockCols),
                  row.imageColStarts);
        EXPECT_EQ(s.navBlockRows, row.navGrid[0]);
        EXPECT_EQ(s.navBlockCols, row.navGrid[1]);
        EXPECT_EQ(std::vector<UINT8>(s.navRowStarts, s.navRowStarts + s.navBlockRows), row.navRowStarts);
        EXPECT_EQ(std::vector<UINT8>(s.navColStarts, s.navColStarts + s.navBlockCols), row.navColStarts);
        EXPECT_EQ(s.navRowLength, row.navRowLength);
        // Both grids of one geometry have as many blocks.
        EXPECT_EQ(s.imageBlockRows * s.imageBlockCols, s.navBlockRows * s.navBlockCols);
    }

    // 64 rows with another column count is no known geometry: the grid stays, the rest is set.
    FdtInitParam other = kFParam;
    other.rows = 64;
    other.cols = 100;
    other.areaCount = 3;
    FdtInit(&other, 0, 0);
    EXPECT_EQ(gFdtDecisionState.imageBlockRows, 3);
    EXPECT_EQ(gFdtDecisionState.imageColStarts[3], 116);
    EXPECT_EQ(gFdtDecisionState.navRowLength, 132);
    EXPECT_EQ(gFdtDecisionState.rows, 64);
    EXPECT_EQ(gFdtDecisionState.cols, 100);
    EXPECT_EQ(gFdtDecisionState.areaCount, 3);
}

TEST(TouchDecision, ThresholdsFollowDiffTcodeAndDivisor)
{
    const struct {
        UINT16 divisor, diff, tcode;
        UINT32 image, nav;
    } cases[] = {
        {256, 0, 0, 168, 168},      // both 0: 21 and 128
        {256, 0x137, 48, 165, 440}, // only the low 8 bits of diff count: 55
        {128, 21, 128, 336, 336},   // the H model's divisor
        {256, 0, 100, 0, 0},        // a diff of 0 with a tcode is taken as it is
    };
    for (const auto& c : cases) {
        FdtInitParam param = kFParam;
        param.thresholdDivisor = c.divisor;
        FdtInit(&param, c.diff, c.tcode);
        EXPECT_EQ(gFdtDecisionState.imageVarThreshold, c.image) << c.diff;
        EXPECT_EQ(gFdtDecisionState.imageDiffThreshold, c.image);
        EXPECT_EQ(gFdtDecisionState.navVarThreshold, c.nav);
        EXPECT_EQ(gFdtDecisionState.navDiffThreshold, c.nav);
    }
}

// A base with a gentle pattern between the threshold and full scale.
Frame Base(UINT32 rows, UINT32 cols)
{
    Frame f(rows * cols);
    for (UINT32 r = 0; r < rows; ++r)
        for (UINT32 c = 0; c < cols; ++c)
            f[r * cols + c] = static_cast<UINT16>(1000 + (r * 7 + c * 3) % 50);
    return f;
}

// The frame from the base with `change` applied to every pixel (row, column, base value).
Frame From(const Frame& base, UINT32 cols, const std::function<INT32(UINT32, UINT32, INT32)>& change)
{
    Frame f(base.size());
    for (size_t i = 0; i < base.size(); ++i)
        f[i] = static_cast<UINT16>(
            change(static_cast<UINT32>(i / cols), static_cast<UINT32>(i % cols), base[i]));
    return f;
}

TEST(TouchDecision, ImageVerdicts)
{
    const Frame base = Base(kRows, kCols);
    FdtInitParam oneArea = kFParam;
    oneArea.areaCount = 1;
    FdtInitParam noArea = kFParam;
    noArea.areaCount = 0;
    const struct {
        const char* what;
        FdtInitParam param;
        UINT16 diff, tcode;
        std::function<INT32(UINT32, UINT32, INT32)> image;
        UINT32 expected;
    } cases[] = {
        {"equal to its base", kFParam, 0, 0, [](UINT32, UINT32, INT32 b) { return b; }, FDT_RESULT_VOID},
        {"inner pixels saturated", kFParam, 0, 0,
         [](UINT32 r, UINT32 c, INT32 b) {
             return r > 0 && r < kRows - 1 && c > 0 && c < kCols - 1 ? 4095 : b;
         },
         FDT_RESULT_BAD},
        {"image below the threshold", kFParam, 0, 0, [](UINT32, UINT32, INT32) { return 100; },
         FDT_RESULT_BAD},
        {"uniform drift inside the band", kFParam, 0, 0, [](UINT32, UINT32, INT32 b) { return b + 150; },
         FDT_RESULT_TEMPERATURE},
        {"large uniform rise", kFParam, 0, 0, [](UINT32, UINT32, INT32 b) { return b + 300; },
         FDT_RESULT_FINGER},
        {"large uniform fall", kFParam, 0, 0, [](UINT32, UINT32, INT32 b) { return b - 300; },
         FDT_RESULT_BAD},
        {"ridges above the base", kFParam, 0, 0,
         [](UINT32, UINT32 c, INT32 b) { return c % 2 ? b + 600 : b; }, FDT_RESULT_FINGER},
        {"ridges below the base", kFParam, 0, 0,
         [](UINT32, UINT32 c, INT32 b) { return c % 2 ? b - 600 : b; }, FDT_RESULT_BAD},
        // 400 raised pixels (4 % of the frame) where no block looks.
        {"small object beside the blocks", kFParam, 0, 0,
         [](UINT32 r, UINT32 c, INT32 b) { return r >= 16 && r < 36 && c >= 1 && c <= 20 ? b + 500 : b; },
         FDT_RESULT_FOREIGN},
        // Threshold 165: 165 x 1.4 is 230 in double precision, so a rise of 231 is a large one
        // (single precision would make it 231, and the frame void).
        {"rise just above 1.4 x 165", kFParam, 55, 48, [](UINT32, UINT32, INT32 b) { return b + 231; },
         FDT_RESULT_FINGER},
        {"one area: straight to the variance rule", oneArea, 0, 0, [](UINT32, UINT32, INT32 b) { return b; },
         FDT_RESULT_FINGER},
        {"no area: straight to the variance rule", noArea, 0, 0, [](UINT32, UINT32, INT32 b) { return b; },
         FDT_RESULT_FINGER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FdtInit(&c.param, c.diff, c.tcode);
        const Frame image = From(base, kCols, c.image);
        EXPECT_EQ(ImageIsTouchedByFinger(image.data(), base.data()), c.expected);
        EXPECT_EQ(gFdtDecisionState.mode, 0u);
    }

    // A base that is itself low or saturated reads as a finger.
    FdtInit(&kFParam, 0, 0);
    const Frame low(kRows * kCols, 100), mid(kRows * kCols, 1000), full(kRows * kCols, 4095);
    EXPECT_EQ(ImageIsTouchedByFinger(mid.data(), low.data()), FDT_RESULT_FINGER);
    EXPECT_EQ(ImageIsTouchedByFinger(mid.data(), full.data()), FDT_RESULT_FINGER);
}

TEST(TouchDecision, NavigationVerdicts)
{
    const UINT32 length = kCols; // 88-row chips: a navigation row is a row of the image
    const Frame base = Base(kNavRows, length);
    const struct {
        const char* what;
        std::function<INT32(UINT32, UINT32, INT32)> frame;
        UINT32 expected;
    } cases[] = {
        {"equal to its base", [](UINT32, UINT32, INT32 b) { return b; }, FDT_RESULT_VOID},
        {"uniform drift inside the band", [](UINT32, UINT32, INT32 b) { return b + 150; },
         FDT_RESULT_TEMPERATURE},
        {"ridges", [](UINT32, UINT32 c, INT32 b) { return c % 2 ? b + 600 : b; }, FDT_RESULT_FINGER},
        {"ridges below the base", [](UINT32, UINT32 c, INT32 b) { return c % 2 ? b - 600 : b; },
         FDT_RESULT_BAD},
        // The saturation rules of the image decision do not apply to navigation frames.
        {"saturated", [](UINT32, UINT32, INT32) { return 4095; }, FDT_RESULT_FINGER},
    };
    FdtInit(&kFParam, 0, 0);
    ASSERT_EQ(FdtNavFrameBytes(), kNavRows * length * 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame frame = From(base, length, c.frame);
        EXPECT_EQ(NavIsTouchedByFinger(frame.data(), base.data()), c.expected);
        EXPECT_EQ(gFdtDecisionState.mode, 1u);
    }
}

TEST(TouchDecision, BaseStatusMergesTwoResults)
{
    const struct {
        UINT32 first, second, merged;
    } cases[] = {
        {1, 4, 1}, {4, 1, 1}, {4, 3, 4}, {3, 0, 3}, {0, 2, 0}, {2, 0, 0}, {2, 2, 2}, {0, 0, 0}, {3, 3, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FDT_BaseStatus(c.first, c.second), c.merged) << c.first << "," << c.second;

    diro::test::DebugCapture log;
    EXPECT_EQ(FDT_BaseStatus(2, 7), FDT_RESULT_FINGER);
    EXPECT_TRUE(log.Contains("unknown baseRet"));
    EXPECT_STREQ(FdtResultName(7), "unknown");
    EXPECT_STREQ(FdtResultName(FDT_RESULT_FOREIGN), "foreign");
}

TEST(TouchDecision, BaseIsRenewedOnAVoidAfterABadVoidOrDrift)
{
    struct Step {
        UINT32 first, second;
        UINT8 flag;
        UINT32 previous;
    };
    const Step steps[] = {
        {2, 2, 0, FDT_RESULT_VOID},        // after a finger a void result is only remembered
        {2, 2, 1, FDT_RESULT_VOID},        // a second void renews the base
        {3, 2, 0, FDT_RESULT_BAD},         // bad is remembered
        {2, 2, 1, FDT_RESULT_BAD},         // a void after bad renews and keeps bad
        {0, 2, 0, FDT_RESULT_TEMPERATURE}, //
        {2, 2, 1, FDT_RESULT_TEMPERATURE}, // a void after a drift renews
        {4, 2, 0, FDT_RESULT_FOREIGN},     //
        {2, 2, 0, FDT_RESULT_VOID},        // not after something foreign
    };
    FDT_SetPreRetFinger();
    diro::test::DebugCapture log;
    for (size_t i = 0; i < std::size(steps); ++i) {
        UINT8 flag = 0xAA;
        FDT_UpdateBaseStatus(&flag, steps[i].first, steps[i].second);
        EXPECT_EQ(flag, steps[i].flag) << "step " << i;
        EXPECT_EQ(gPreRet, steps[i].previous) << "step " << i;
    }
    EXPECT_TRUE(log.Contains("gPreRet: finger...curRet: void"));
    FDT_SetPreRetFinger();
    EXPECT_EQ(gPreRet, FDT_RESULT_FINGER);
}

} // namespace
