#include "algorithm/preprocess/base_calibration.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A coated floating sensor of 88 x 108 (type 0), with fresh gain state and calibration data.
struct GainFixture : ::testing::Test {
    static constexpr uint32_t kRows = 88, kCols = 108, kPixels = kRows * kCols;
    std::unique_ptr<CalibParam> calib = std::make_unique<CalibParam>();
    SensorGeometry geo{kCols, kRows, kPixels, 1, 0, 1, 0, 0};

    void SetUp() override
    {
        preprocess_gain_state_clear();
        std::memset(calib.get(), 0, sizeof(CalibParam));
        std::fill(calib->kr, calib->kr + kPixels, static_cast<uint16_t>(8192));
        std::fill(calib->b, calib->b + kPixels, static_cast<uint16_t>(3000));
    }
    // A frame whose first `covered` pixels carry a touch signal of `signal` (plus a pattern that
    // changes with `seed`, so that consecutive frames are not still).
    std::vector<uint16_t> frame(uint32_t covered, uint32_t signal, uint32_t seed) const
    {
        std::vector<uint16_t> f(kPixels, 3000);
        for (uint32_t i = 0; i < covered; ++i)
            f[i] = static_cast<uint16_t>(3000 - signal - ((i * 7 + seed * 131) % 97) * (seed % 5) * 4);
        return f;
    }
    uint32_t run(const std::vector<uint16_t>& f)
    {
        std::vector<uint16_t> x(kPixels);
        return preprocess_compute_gain(f.data(), calib.get(), 0, preprocess_gain_state(), x.data(), &geo,
                                       nullptr);
    }
};

TEST(BaseCalibration, MeanAndStoredBase)
{
    const struct {
        uint32_t isFloating, pixelCancel;
        uint16_t a, b; // the frame alternates a and b
        uint32_t mean;
        uint16_t stored0;
    } cases[] = {
        {1, 0, 1000, 1001, 1001, 1000}, // (sum + n / 2) / n rounds half up
        {0, 1, 1200, 1000, 1100, static_cast<uint16_t>(100)},
        {1, 1, 1200, 1000, 1100, static_cast<uint16_t>(100 + 4095)},
        {0, 1, 1000, 1200, 1100, static_cast<uint16_t>(1000 - 1100)}, // modulo 65,536
    };
    for (const auto& c : cases) {
        auto calib = std::make_unique<CalibParam>();
        std::vector<uint16_t> f(4 * 10);
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = i % 2 ? c.b : c.a;
        uint32_t mean = 0;
        ASSERT_EQ(
            preprocess_calibrate_base(f.data(), calib.get(), c.isFloating, c.pixelCancel, &mean, 4, 10, 0),
            1u);
        EXPECT_EQ(mean, c.mean);
        EXPECT_EQ(calib->b[0], c.stored0);
    }
}

TEST(BaseCalibration, NoisyRowsRefuseTypes62And63Only)
{
    const uint32_t rows = 20, cols = 40;
    const struct {
        uint32_t type, noisyRows, accepted;
    } cases[] = {{63, 4, 1}, {63, 5, 0}, {62, 5, 0}, {62, 4, 1}, {0, 10, 1}};
    for (const auto& c : cases) {
        std::vector<uint16_t> f(rows * cols, 2000);
        // Alternating +-60 gives a row sigma of 60 (> 50).
        for (uint32_t r = 0; r < c.noisyRows; ++r)
            for (uint32_t k = 0; k < cols; ++k)
                f[r * cols + k] = static_cast<uint16_t>(k % 2 ? 2060 : 1940);
        auto calib = std::make_unique<CalibParam>();
        std::memset(calib->b, 0x5A, sizeof(calib->b));
        uint32_t mean = 0;
        EXPECT_EQ(preprocess_calibrate_base(f.data(), calib.get(), 1, 0, &mean, rows, cols, c.type),
                  c.accepted)
            << c.type << " " << c.noisyRows;
        EXPECT_EQ(calib->b[rows * cols - 1], c.accepted ? 2000 : 0x5A5A);
    }
}

TEST_F(GainFixture, FirstFoldLearnsKrAndStillFramesStopAfterTen)
{
    calib->framenum = 0;
    // The first fully covered frame resets kr and folds once: kr then averages the level.
    ASSERT_EQ(run(frame(kPixels, 2000, 1)), 1u);
    EXPECT_EQ(calib->framenum, 1u);
    EXPECT_EQ(preprocess_gain_state()->level, 2000u);
    EXPECT_EQ(preprocess_gain_state()->frameCounter, 1u);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kPixels; ++i)
        sum += calib->kr[i];
    EXPECT_NEAR(static_cast<double>(sum) / kPixels, 2000.0, 2.0);

    // The same frame again: ten still frames are folded, the eleventh is not.
    for (uint32_t k = 2; k <= 11; ++k) {
        run(frame(kPixels, 2000, 1));
        EXPECT_EQ(calib->framenum, k);
    }
    run(frame(kPixels, 2000, 1));
    EXPECT_EQ(calib->framenum, 11u);
    // A frame that differs is folded again.
    run(frame(kPixels, 2400, 3));
    EXPECT_EQ(calib->framenum, 12u);
}

TEST_F(GainFixture, PartialCoverChangesNoGain)
{
    calib->framenum = 0;
    run(frame(kPixels, 2000, 1));
    ASSERT_EQ(calib->framenum, 1u);
    const std::vector<uint16_t> kr(calib->kr, calib->kr + kPixels);
    const GainState before = *preprocess_gain_state();
    // 80 % of the pixels carry a signal: not more than (pixels x 205) >> 8.
    const uint32_t covered = (kPixels * 205) >> 8;
    for (uint32_t seed = 2; seed < 6; ++seed)
        run(frame(covered, 2000, seed));
    EXPECT_EQ(calib->framenum, 1u);
    EXPECT_EQ(std::memcmp(kr.data(), calib->kr, kPixels * 2), 0);
    const GainState* after = preprocess_gain_state();
    EXPECT_EQ(std::memcmp(before.P8, after->P8, kPixels * 2), 0);
    EXPECT_EQ(std::memcmp(before.P48, after->P48, kPixels * 2), 0);
    // One pixel more counts as fully covered.
    run(frame(covered + 1, 2000, 7));
    EXPECT_EQ(calib->framenum, 2u);
}

TEST_F(GainFixture, FramenumStopsAt400)
{
    calib->framenum = 0;
    run(frame(kPixels, 2000, 1));
    calib->framenum = 399;
    run(frame(kPixels, 2000, 2));
    EXPECT_EQ(calib->framenum, 400u);
    run(frame(kPixels, 2000, 3));
    EXPECT_EQ(calib->framenum, 400u);
}

TEST_F(GainFixture, NormalisedPlaneIsTheTouchSignalWhileKrIsUnknown)
{
    // framenum 0 clears kr, so the first frame's normalised plane is D itself (and so is X).
    calib->framenum = 0;
    std::vector<uint16_t> f(kPixels, 3000);
    f[5] = 2900;
    f[6] = 3100; // a rise gives no signal
    std::vector<uint16_t> x(kPixels, 0xFFFF);
    ASSERT_EQ(
        preprocess_compute_gain(f.data(), calib.get(), 0, preprocess_gain_state(), x.data(), &geo, nullptr),
        1u);
    EXPECT_EQ(calib->normalised[5], 100);
    EXPECT_EQ(calib->normalised[6], 0);
    EXPECT_EQ(calib->normalised[7], 0);
    EXPECT_EQ(x[5], 100);
    EXPECT_EQ(calib->framenum, 0u);
}

TEST(BaseCalibration, Median3x3KeepsBordersAndRemovesSpikes)
{
    std::vector<uint16_t> src(5 * 5, 10), dst(25);
    src[12] = 900; // centre spike
    src[0] = 500;  // corner stays
    preprocess_median3x3(src.data(), dst.data(), 5, 5);
    EXPECT_EQ(dst[12], 10);
    EXPECT_EQ(dst[0], 500);
}

} // namespace
