/*
 * Runs the preprocessing steps one by one on small synthetic frames, then the whole frame call on
 * a first frame and on wrong byte counts. Expected values come from hand calculation or from a
 * copy of the input taken before the step ran. Outputs are preset to values such as 77 or 100
 * where a test has to tell a written result from an untouched variable. The first-frame test
 * clears the gain state before each case so that no case depends on the previous one.
 */
#include "algorithm/preprocess/preprocess_pipeline.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/base_calibration.h"

namespace {

// Flags take bits 0-2, the type starts at bit 3, rows at bit 14 and columns at bit 23. Nothing is
// masked, so a value too large for its field would spill into the next one.
constexpr uint32_t config(uint32_t flags, uint32_t type, uint32_t rows, uint32_t cols)
{
    return flags | type << 3 | rows << 14 | cols << 23;
}

TEST(PreprocessPipeline, ClampRepairPerType)
{
    const uint32_t rows = 6, cols = 10, n = rows * cols;
    // Types 0 and 2 must repair the border rows and columns, while 62 and 63 must leave them
    // alone.
    for (const uint32_t type : {0u, 2u, 62u, 63u}) {
        SensorGeometry g{cols, rows, n, 1, 0, 0, type, 0};
        std::vector<uint16_t> f(n);
        for (uint32_t i = 0; i < n; ++i)
            f[i] = static_cast<uint16_t>(1000 + i);
        f[1 * cols + 4] = 4095; // saturated in row 1
        f[3 * cols + 1] = 0;    // dead in column 1
        f[2 * cols + 7] = 5000; // above the 12-bit range
        // With 6 x 10 pixels this is 5 * 10 / 2 - 1 = 24, which is row 2, column 4, directly below
        // the saturated pixel at index 14.
        const size_t fixed = (rows - 1) * cols / 2 - 1;
        // Copied before the call because the repair works in place and the expectations need the
        // captured neighbours.
        std::vector<uint16_t> in = f;
        preprocess_clamp_repair(&g, f.data());
        EXPECT_EQ(f[2 * cols + 7], 4095) << type;
        if (type >= 62) {
            // Only the one fixed pixel is repaired; borders stay as captured.
            const uint32_t mean = (in[fixed - cols] + in[fixed + cols] + in[fixed - 1] + in[fixed + 1]) >> 2;
            // The saturated neighbour takes part in the mean: (4095 + 1034 + 1023 + 1025) >> 2 =
            // 1794.
            EXPECT_EQ(f[fixed], mean);
            EXPECT_EQ(f[0], in[0]);
            EXPECT_EQ(f[1 * cols + 4], 4095);
            EXPECT_EQ(f[3 * cols + 1], 0);
        } else {
            // Repair runs from the inside outwards: row 1 takes the value of row 2 (1024 here),
            // and row 0 then copies the repaired row 1. Columns work the same way, so neither
            // border may keep the 4095 or the 0.
            EXPECT_EQ(f[1 * cols + 4], in[2 * cols + 4]);
            EXPECT_EQ(f[0 * cols + 4], f[1 * cols + 4]);
            EXPECT_EQ(f[3 * cols + 1], in[3 * cols + 2]);
            EXPECT_EQ(f[3 * cols + 0], f[3 * cols + 1]);
            EXPECT_EQ(f[(rows - 1) * cols + cols - 1], f[(rows - 2) * cols + cols - 2]);
        }
    }
}

TEST(PreprocessPipeline, HistogramTestRules)
{
    struct Case {
        const char* what;
        uint32_t flag;
        std::vector<std::pair<uint32_t, uint32_t>> bins; // bin, count
        uint32_t pixels, result, low, high;
    };
    // Low and high are the outermost filled bins. The last bin has to hold more than a quarter of
    // the pixels to count: 300 of 1000 gives 1, exactly 250 gives 0. With no filled bin the two
    // ends cross, low at 199 and high at 0, and the result must still be 0.
    const Case cases[] = {
        {"flag clear", 0, {{5, 100}}, 1000, 0, 100, 100},
        {"low contrast", 1, {{10, 100}, {100, 100}}, 1000, 1, 10, 100},
        {"high far above low", 1, {{30, 40}, {150, 60}}, 1000, 1, 30, 150},
        {"plain", 1, {{50, 50}, {60, 50}}, 1000, 0, 50, 60},
        {"saturated bin 199", 1, {{50, 200}, {199, 300}}, 1000, 1, 50, 199},
        {"bin 199 at a quarter", 1, {{50, 200}, {199, 250}}, 1000, 0, 50, 199},
        {"empty histogram", 1, {}, 1000, 0, 199, 0},
    };
    for (const auto& c : cases) {
        auto R = std::make_unique<ContrastRecord>();
        std::memset(R.get(), 0, sizeof(ContrastRecord));
        R->flag = c.flag;
        R->pixels = c.pixels;
        // The preset 100 shows whether the bins were written: with the flag clear both must stay
        // at 100 although bin 5 is filled.
        R->lowBin = R->highBin = 100;
        for (const auto& [b, k] : c.bins)
            R->histogram[b] = k;
        EXPECT_EQ(preprocess_histogram_test(R.get()), c.result) << c.what;
        EXPECT_EQ(R->lowBin, c.low) << c.what;
        EXPECT_EQ(R->highBin, c.high) << c.what;
    }
}

TEST(PreprocessPipeline, BandingOfStripes)
{
    const uint32_t rows = 10, cols = 10, n = rows * cols;
    std::vector<uint8_t> p(n), mask(n, 255);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c)
            p[r * cols + c] = static_cast<uint8_t>(r % 2 ? 200 : 100);
    // Rows alternate by 100: row banding = 9 steps x 25600 (Q8) x 9 / 9 >> 8 = 900.
    EXPECT_EQ(preprocess_row_banding(p.data(), cols, rows, mask.data()), 900u);
    EXPECT_EQ(preprocess_column_banding(p.data(), cols, rows, mask.data()), 0u);
    std::vector<uint8_t> none(n, 0);
    // With no pixel selected by the mask the result has to be 0, not a division by an empty count.
    EXPECT_EQ(preprocess_row_banding(p.data(), cols, rows, none.data()), 0u);
    // Identical renderings correlate fully; the inverted one fully negatively.
    std::vector<uint8_t> inv(n);
    for (uint32_t i = 0; i < n; ++i)
        inv[i] = static_cast<uint8_t>(255 - p[i]);
    EXPECT_EQ(preprocess_masked_similarity(p.data(), p.data(), mask.data(), rows, cols), 256);
    EXPECT_EQ(preprocess_masked_similarity(p.data(), inv.data(), mask.data(), rows, cols), -256);
    EXPECT_EQ(preprocess_masked_similarity(p.data(), inv.data(), none.data(), rows, cols), 0);
}

TEST(PreprocessPipeline, UncalibratedFrameBecomesTheBase)
{
    const uint32_t rows = 20, cols = 40, n = rows * cols;
    // Type 63 still accepts a frame with 4 noisy rows as the base but turns down one with 5.
    const struct {
        uint32_t type, noisyRows, calibrated;
    } cases[] = {{0, 0, 1}, {63, 4, 1}, {63, 5, 0}};
    for (const auto& c : cases) {
        preprocess_gain_state_clear();
        auto calib = std::make_unique<CalibParam>();
        std::vector<uint16_t> f(n, 2000);
        // The noise alternates 80 above and below 2000, so a noisy row keeps the mean of a quiet
        // one and differs in its spread alone.
        for (uint32_t r = 0; r < c.noisyRows; ++r)
            for (uint32_t k = 0; k < cols; ++k)
                f[(r + 5) * cols + k] = static_cast<uint16_t>(k % 2 ? 2080 : 1920);
        AlgImage* img = nullptr;
        uint32_t flag = 0, q = 77, cov = 77;
        // The call returns 0 even when the frame is turned down as a base, so the flag is what
        // tells the two outcomes apart.
        EXPECT_EQ(preprocess_frame(&img, f.data(), static_cast<int32_t>(n * 2), calib.get(),
                                   config(1, c.type, rows, cols), &flag, 800, &q, &cov, nullptr, nullptr,
                                   nullptr, nullptr),
                  0u);
        EXPECT_EQ(flag, c.calibrated) << c.type;
        EXPECT_EQ(q, 0u);
        EXPECT_EQ(cov, 0u);
        EXPECT_EQ(img, nullptr);
        // The last pixel lies outside the noisy rows, so it reads exactly 2000 once the frame is
        // stored, and keeps the zero from make_unique otherwise.
        EXPECT_EQ(calib->b[n - 1], c.calibrated ? 2000 : 0);
    }
}

TEST(PreprocessPipeline, FrameOfTheWrongSizeIsRefused)
{
    const uint32_t rows = 20, cols = 40, n = rows * cols;
    auto calib = std::make_unique<CalibParam>();
    std::vector<uint16_t> f(n, 2000);
    AlgImage* img = nullptr;
    uint32_t flag = 0, q = 77, cov = 77;
    // The buffer really holds 1600 bytes; the stated size is zero, one pixel short, one pixel long
    // or negative.
    for (const int32_t bytes : {0, static_cast<int32_t>(n * 2 - 2), static_cast<int32_t>(n * 2 + 2), -1}) {
        EXPECT_EQ(preprocess_frame(&img, f.data(), bytes, calib.get(), config(1, 0, rows, cols), &flag, 800,
                                   &q, &cov, nullptr, nullptr, nullptr, nullptr),
                  kPplibBadParam);
        EXPECT_EQ(flag, 0u);
        // A refusal leaves the outputs alone, unlike an accepted first frame, which sets them to
        // 0.
        EXPECT_EQ(q, 77u);
    }
}

} // namespace
