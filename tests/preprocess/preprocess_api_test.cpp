/*
 * Checks, through the public calls, how a captured 16-bit frame becomes an 8-bit image once a base
 * frame has been taken. The fixture resets the library state that outlives a test, then the
 * helpers wrap local vectors in the library's records. A test first passes a base record to
 * preprocessor_init and then gives a frame to preprocessor, which fills the image, quality, mask
 * and liveness results. Buffers start with marker values, so an expected result also shows whether
 * a call wrote there. The refusal tests check the return code together with what was left
 * untouched.
 */
#include "algorithm/preprocess/preprocess_api.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/preprocess_state.h"

namespace {

// 88 * 108 gives 9504 pixels, so a 16-bit frame takes 19008 bytes and an 8-bit image 9504.
constexpr uint32_t kRows = 88, kCols = 108, kPixels = kRows * kCols;

// Preset 0 (88 x 108, type 0, coated) with fresh calibration data and no liveness model.
struct ApiFixture : ::testing::Test {
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs on a half-prepared
    // library.
    void SetUp() override
    {
        // The variable has to be gone before the reload call, otherwise a setting from the
        // caller's environment would still be present when it runs.
        unsetenv(kLivenessModelEnv);
        preprocess_liveness_model_reload();
        ASSERT_EQ(ppp_param_init(0), 0u);
        preprocessor_exit();
        ASSERT_EQ(preprocess_init_calidata(), 0u);
        preprocess_gain_state_clear();
        // The ring is reached through an accessor and outlives a test, so it is zeroed to keep
        // earlier frames from influencing this one.
        std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
    }
    void TearDown() override { preprocessor_exit(); }

    // An untouched frame: 3000 with a small fixed pattern.
    static std::vector<uint16_t> baseFrame()
    {
        // Since 37 % 7 is 2, the values run 3000, 3002, 3004, 3006, 3001, 3003, 3005 and repeat.
        // The frame is therefore nearly flat but identical on each call.
        std::vector<uint16_t> f(kPixels);
        for (uint32_t i = 0; i < kPixels; ++i)
            f[i] = static_cast<uint16_t>(3000 + (i * 37) % 7);
        return f;
    }
    // The base with a finger: slanted ridges inside an ellipse.
    static std::vector<uint16_t> ridgeFrame()
    {
        std::vector<uint16_t> f = baseFrame();
        for (uint32_t r = 0; r < kRows; ++r)
            for (uint32_t c = 0; c < kCols; ++c) {
                // Signed offsets from the centre (44, 54) are needed because the unsigned
                // subtraction would wrap above and to the left of it. The ellipse test is
                // multiplied out to stay in integers: half-axes are 40 rows and 54 columns, and
                // the largest sum, about 10.3 million, fits in int32_t.
                const int32_t dy = static_cast<int32_t>(r) - 44, dx = static_cast<int32_t>(c) - 54;
                if (dy * dy * 54 * 54 + dx * dx * 40 * 40 > 40 * 40 * 54 * 54) continue;
                // Stripes are 4 columns wide and repeat every 8, moving one column left for every
                // two rows. In row 0, columns 56 to 59 would be ridge and 60 to 63 valley.
                const bool ridge = (c + r / 2) / 4 % 2 == 0;
                // Ridges drop to about 1400 and valleys to about 2500. Both differ from the base,
                // so the whole ellipse counts as changed and not just the ridges.
                f[r * kCols + c] = static_cast<uint16_t>(f[r * kCols + c] - (ridge ? 1600 : 500));
            }
        return f;
    }
    // The record only borrows the vector's pixels, so the vector must outlive it and must not be
    // resized meanwhile.
    static PplibFrameRecord baseRecord(const std::vector<uint16_t>& f)
    {
        PplibFrameRecord rec{};
        rec.data = f.data();
        rec.rows = kRows;
        rec.cols = kCols;
        return rec;
    }
    // The length is in bytes, two per pixel, and must match the dimensions exactly for
    // preprocessor to accept the input.
    static AlgImageData input(std::vector<uint16_t>& f)
    {
        AlgImageData d{};
        d.data = reinterpret_cast<uint8_t*>(f.data());
        d.cols = kCols;
        d.rows = kRows;
        d.bits = 16;
        d.channels = 1;
        d.length = kPixels * 2;
        d.frame_count = 1;
        return d;
    }
    // The length follows the buffer while the dimensions stay 88 x 108. This lets a test offer a
    // buffer smaller than the image.
    static AlgImageData output(std::vector<uint8_t>& px)
    {
        AlgImageData d{};
        d.data = px.data();
        d.cols = kCols;
        d.rows = kRows;
        d.bits = 8;
        d.channels = 1;
        d.length = static_cast<uint32_t>(px.size());
        d.frame_count = 1;
        return d;
    }
};

// With no difference from the base there is no finger to show, so the result is an all-white image
// with zero scores and an empty mask.
TEST_F(ApiFixture, UntouchedFrameAgainstItsOwnBase)
{
    std::vector<uint16_t> f0 = baseFrame();
    const PplibFrameRecord rec = baseRecord(f0);
    ASSERT_EQ(preprocessor_init(&rec), 0u);
    EXPECT_EQ(*preprocess_calibrated_flag(), 1u);

    AlgImageData in = input(f0);
    std::vector<uint8_t> px(kPixels, 7);
    AlgImageData out = output(px);
    auto mask = std::make_unique<DefectMask>();
    // Non-zero filler here and in the records below proves that the zeros checked later were
    // written by the call. The third liveness value, 0xABCD, is the exception and must survive.
    std::memset(mask.get(), 0x55, sizeof(DefectMask));
    LivenessInfo live{9, 9, 0xABCD, 9, 9, 1, 9};
    QualityResult q{77, 77};
    const uint32_t enrol = 0;
    ASSERT_EQ(preprocessor(&in, &enrol, mask.get(), &live, &out, &q, 0), 0u);
    EXPECT_EQ(std::count(px.begin(), px.end(), 255), static_cast<ptrdiff_t>(kPixels));
    EXPECT_EQ(q.quality, 0u);
    EXPECT_EQ(q.coverage, 0u);
    EXPECT_EQ(out.quality, 0);
    EXPECT_EQ(out.coverage, 0);
    EXPECT_EQ(std::count(mask->bytes, mask->bytes + kDefectMaskBytes, 0),
              static_cast<ptrdiff_t>(kDefectMaskBytes));
    EXPECT_EQ(live.deviationScore, 0u);
    EXPECT_EQ(live.windowScore, 0u);
    EXPECT_EQ(live.unused, 0xABCDu);
    EXPECT_EQ(live.percentScore, 0u);
    EXPECT_EQ(live.modeWord, 0u);
    EXPECT_EQ(live.enable, 1u);
    EXPECT_EQ(live.decision, kLivenessLive);
}

TEST_F(ApiFixture, RidgeFrameGivesAnImageWithItsRecords)
{
    std::vector<uint16_t> f0 = baseFrame();
    const PplibFrameRecord rec = baseRecord(f0);
    ASSERT_EQ(preprocessor_init(&rec), 0u);

    std::vector<uint16_t> f = ridgeFrame();
    AlgImageData in = input(f);
    std::vector<uint8_t> px(kPixels, 7);
    AlgImageData out = output(px);
    auto mask = std::make_unique<DefectMask>();
    LivenessInfo live{0, 0, 0xABCD, 0, 0, 1, 99};
    QualityResult q{};
    const uint32_t r = preprocessor(&in, nullptr, mask.get(), &live, &out, &q, 0);
    // A warning is accepted as well as success, because the results below must be filled in either
    // case.
    EXPECT_TRUE(r == 0 || r == kPplibWarning) << r;

    // Background white, ridges dark.
    EXPECT_EQ(px[0], 255);
    // Each count must exceed 9504 / 10 = 950 pixels, which rules out an image that is almost
    // entirely white or entirely dark.
    const auto dark = std::count_if(px.begin(), px.end(), [](uint8_t v) { return v < 64; });
    const auto white = std::count(px.begin(), px.end(), 255);
    EXPECT_GT(dark, static_cast<ptrdiff_t>(kPixels / 10));
    EXPECT_GT(white, static_cast<ptrdiff_t>(kPixels / 10));
    EXPECT_GE(q.quality, 1u);
    EXPECT_LE(q.quality, 100u);
    // The ellipse covers about 6786 of 9504 pixels, roughly 71 percent, so 30 is a loose lower
    // bound that still rules out a missed finger.
    EXPECT_GE(q.coverage, 30u);
    EXPECT_LE(q.coverage, 100u);
    EXPECT_EQ(out.quality, q.quality);
    EXPECT_EQ(out.coverage, q.coverage);
    EXPECT_LE(mask->bytes[kDefectMaskLevelByte], 3);
    EXPECT_LE(mask->bytes[kDefectMaskFlagByte], 1);
    EXPECT_LE(live.modeWord, 1u);
    // The parameter is read after the call, so this compares the reported word with the state the
    // call left behind.
    EXPECT_EQ(live.modeWord, preprocess_calib_param()->modeWord);
    EXPECT_LE(live.percentScore, 100u);
    EXPECT_GT(live.windowScore, 0u);
    EXPECT_EQ(live.unused, 0xABCDu);
    EXPECT_EQ(live.enable, 1u);
    // Without a model a finger frame ends as not assessed, whereas the untouched frame above was
    // reported live. The starting value 99 shows that the field was written.
    EXPECT_EQ(live.decision, kLivenessNotAssessed);

    // Liveness off: the record stays as it was.
    LivenessInfo off{1, 2, 3, 4, 5, 0, 7};
    const LivenessInfo before = off;
    EXPECT_TRUE(preprocessor(&in, nullptr, mask.get(), &off, &out, &q, 0) <= kPplibWarning);
    EXPECT_EQ(std::memcmp(&off, &before, sizeof(off)), 0);
}

TEST_F(ApiFixture, PreprocessorRefusals)
{
    std::vector<uint16_t> f0 = baseFrame();
    AlgImageData in = input(f0);
    std::vector<uint8_t> px(kPixels, 7);
    AlgImageData out = output(px);
    QualityResult q{};
    // Before a base frame (even after loading calibration data): 128.
    std::vector<uint8_t> blob(preprocess_get_calidata_len());
    // The variable goes in holding the buffer size, and whatever the save leaves in it is the
    // length handed to the load.
    uint32_t len = static_cast<uint32_t>(blob.size());
    ASSERT_EQ(preprocess_save_calidata(blob.data(), &len), 0u);
    ASSERT_EQ(preprocess_load_calidata(blob.data(), len), 0u);
    EXPECT_EQ(preprocessor(&in, nullptr, nullptr, nullptr, &out, &q, 0), kPplibNotReady);

    const PplibFrameRecord rec = baseRecord(f0);
    ASSERT_EQ(preprocessor_init(&rec), 0u);
    // The lambdas capture nothing, so they convert to plain function pointers and each row can
    // spoil one field.
    struct Case {
        const char* what;
        void (*spoil)(AlgImageData& in, AlgImageData& out);
    };
    const Case cases[] = {
        {"input pixels missing", [](AlgImageData& i, AlgImageData&) { i.data = nullptr; }},
        {"output pixels missing", [](AlgImageData&, AlgImageData& o) { o.data = nullptr; }},
        {"input short", [](AlgImageData& i, AlgImageData&) { i.length -= 2; }},
        {"input long", [](AlgImageData& i, AlgImageData&) { i.length += 2; }},
        {"output longer than the image", [](AlgImageData&, AlgImageData& o) { o.length += 1; }},
    };
    for (const auto& c : cases) {
        // Only the descriptors are copied, so a spoiled case cannot affect the next one. The pixel
        // pointer is still shared, which is why px can show that a refused call wrote nothing.
        AlgImageData i = in, o = out;
        c.spoil(i, o);
        EXPECT_EQ(preprocessor(&i, nullptr, nullptr, nullptr, &o, &q, 0), kPplibBadParam) << c.what;
        EXPECT_EQ(std::count(px.begin(), px.end(), 7), static_cast<ptrdiff_t>(kPixels)) << c.what;
    }
    EXPECT_EQ(preprocessor(nullptr, nullptr, nullptr, nullptr, &out, &q, 0), kPplibBadParam);
    EXPECT_EQ(preprocessor(&in, nullptr, nullptr, nullptr, nullptr, &q, 0), kPplibBadParam);
    // A shorter output takes only its length; no quality record is needed.
    std::vector<uint8_t> small(100, 7);
    // The descriptor still says 88 x 108 but offers 100 bytes. The input equals the base, so those
    // 100 pixels must all be white.
    AlgImageData o = output(small);
    EXPECT_EQ(preprocessor(&in, nullptr, nullptr, nullptr, &o, nullptr, 0), 0u);
    EXPECT_EQ(std::count(small.begin(), small.end(), 255), 100);
}

TEST_F(ApiFixture, PreprocessorInitRefusals)
{
    std::vector<uint16_t> f0 = baseFrame();
    EXPECT_EQ(preprocessor_init(nullptr), kPplibBadParam);

    PplibFrameRecord rec = baseRecord(f0);
    rec.rows = kRows + 1; // more pixels than the frame holds
    *preprocess_calibrated_flag() = 1;
    // The flag was set to 1 by hand, so finding it still 1 shows that this refusal leaves the
    // calibration state alone.
    EXPECT_EQ(preprocessor_init(&rec), kPplibBadParam);
    EXPECT_EQ(*preprocess_calibrated_flag(), 1u);

    rec = baseRecord(f0);
    rec.data = nullptr;
    // Missing pixels are handled differently from bad dimensions: the return value is all ones and
    // the flag is cleared.
    EXPECT_EQ(preprocessor_init(&rec), 0xFFFFFFFFu);
    EXPECT_EQ(*preprocess_calibrated_flag(), 0u);

    // A refused base frame (type 63 with noisy rows) is reported, not taken.
    ASSERT_EQ(ppp_param_init(7), 0u); // 68 x 118, type 63
    // Five rows, 10 to 14, alternate between 1920 and 2080. Their mean stays 2000 like the rest,
    // so only the variation within a row sets them apart.
    std::vector<uint16_t> noisy(68 * 118, 2000);
    for (uint32_t r = 0; r < 5; ++r)
        for (uint32_t c = 0; c < 118; ++c)
            noisy[(r + 10) * 118 + c] = static_cast<uint16_t>(c % 2 ? 2080 : 1920);
    PplibFrameRecord bad{};
    bad.data = noisy.data();
    bad.rows = 68;
    bad.cols = 118;
    EXPECT_EQ(preprocessor_init(&bad), kPplibNotReady);
    EXPECT_EQ(*preprocess_calibrated_flag(), 0u);
    // The record still points into this vector, so flattening row 14 in place is enough for the
    // next call to see rows 10 to 13 as the noisy ones.
    for (uint32_t c = 0; c < 118; ++c)
        noisy[14 * 118 + c] = 2000; // four noisy rows are accepted
    EXPECT_EQ(preprocessor_init(&bad), 0u);
    EXPECT_EQ(*preprocess_calibrated_flag(), 1u);

    // Before ppp_param_init the library is not initialised; the fixture cannot undo a preset,
    // so this is covered by the state test of preprocess_params().
}

} // namespace
