// The broken-pixel count twins of both series and the HV-series twins: DAC set-up by the chip the
// trusted side keeps, one DAC step and the image-base test on copies of the caller's images.
#include <gtest/gtest.h>

#include <vector>

#include "algorithm/preprocess/preprocess_api.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/TarselHVSerUnify.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselF.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvDacAdj.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "fake_sgx/fake_enclave.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using Words = std::vector<UINT16>;
using diro::test::DebugCapture;

// Two frames whose difference is `d` everywhere but at the given pixels.
struct FramePair {
    // `second` runs through 1500 to 1506, so neither frame is flat, and `first` lies `d` away from
    // it. With the offsets used here, -1250 to 1250, `first` stays between 250 and 2756, so the
    // cast to 16 bits does not wrap.
    FramePair(UINT16 rows, UINT16 cols, INT32 d) : first(rows * cols), second(rows * cols)
    {
        for (size_t i = 0; i < first.size(); ++i) {
            second[i] = static_cast<UINT16>(1500 + i % 7);
            first[i] = static_cast<UINT16>(second[i] + d);
        }
    }
    // Rewrites the pixel in `first` alone, measured from `second`: `d` replaces the frame-wide
    // difference and is not added to it.
    void Set(size_t at, INT32 d) { first[at] = static_cast<UINT16>(second[at] + d); }
    Words first, second;
};

// The record goes in with the geometry and comes back with the count, while the return value tells
// just success or refusal. The frame length is in bytes, two for a pixel, so the 10 x 12 frames
// pass 240.
INT32 CountHv(BrokenCheckRecordHv* record, const FramePair& pair)
{
    return TarselHVSerGetBrokenPixelNum(record, sizeof(*record), pair.first.data(), pair.second.data(),
                                        static_cast<UINT32>(pair.first.size() * 2));
}

TEST(HvBrokenCount, PixelsOffTheMeanInRangeDifference)
{
    constexpr UINT16 kRows = 10, kCols = 12; // window inside a border of 1: 8 x 10
    // The mean is taken from differences between 800 and 1200, both limits excluded, and a pixel
    // counts when it lies further than the tolerance from that mean. One pixel at 700 stays out of
    // the mean, which remains 1000; the thresholds are then 800 and 1200, and 700 falls below.
    // With tolerance 1500 the lower threshold is 1000 - 1500 in unsigned arithmetic, a huge
    // number, so the 80 pixels of the window lie under it.
    const struct {
        const char* what;
        INT32 d;                                   // the difference of every pixel
        std::vector<std::pair<size_t, INT32>> set; // pixels with another one
        UINT16 border, tolerance;
        UINT32 count;
    } cases[] = {
        {"uniform 1000", 1000, {}, 1, 200, 0},
        {"one pixel at 700", 1000, {{5 * kCols + 5, 700}}, 1, 200, 1},
        {"one pixel at 1250", 1000, {{5 * kCols + 5, 1250}}, 1, 200, 1},
        {"first below second counts by its size", -1000, {{5 * kCols + 5, -1250}}, 1, 200, 1},
        {"an off pixel in the border is not seen", 1000, {{0, 700}, {kCols - 1, 1250}}, 1, 200, 0},
        {"border 0 sees the whole frame", 1000, {{0, 700}, {kCols - 1, 1250}}, 0, 200, 2},
        {"every difference exactly 800: none in range, the window counts", 800, {}, 1, 200, 80},
        {"every difference exactly 1200", 1200, {}, 1, 200, 80},
        {"border 0 and nothing in range: the whole frame", 1200, {}, 0, 200, 120},
        {"a tolerance above the mean wraps the lower threshold: all count", 1000, {}, 1, 1500, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramePair pair(kRows, kCols, c.d);
        // `at` is a row-major index: 5 * 12 + 5 = 65 is row 5, column 5, inside the window, while
        // 0 and 11 are the two ends of the top row and are seen with border 0 alone.
        for (auto [at, d] : c.set)
            pair.Set(at, d);
        // The count starts at 0xEEEE, so a case that expects 0 passes just when the count was
        // really written.
        BrokenCheckRecordHv record = {c.border, kRows, kCols, c.tolerance, 0xEEEE, {}};
        ASSERT_EQ(CountHv(&record, pair), 0);
        EXPECT_EQ(record.count, c.count);
    }
    // The capture starts after the table's runs, so the lines looked for come from the one call
    // below. The 80 pixels in range are the 8 x 10 window, and the thresholds are the mean 1000
    // less and plus 200.
    DebugCapture log;
    FramePair pair(kRows, kCols, 1000);
    BrokenCheckRecordHv record = {1, kRows, kCols, 200, 0, {}};
    CountHv(&record, pair);
    EXPECT_TRUE(log.Contains("In [800, 1200], pixel count = 80"));
    EXPECT_TRUE(log.Contains("thresholdDown = 800, thresholdUp = 1200")) << log.Text();
}

// The count through the enclave call answers as the twin does, with the record laid out as the
// enclave reads it.
TEST(HvBrokenCount, EnclaveCallAnswersAsTheTwin)
{
    constexpr UINT16 kRows = 10, kCols = 12;
    FramePair pair(kRows, kCols, 1000);
    // Two pixels inside the window, one under the lower threshold of 800 and one over the upper
    // one of 1200, give the count of 2 on both branches.
    pair.Set(5 * kCols + 5, 700);
    pair.Set(6 * kCols + 6, 1250);
    diro::test::TempRoot root;
    for (bool enclave : {false, true}) {
        SCOPED_TRACE(enclave ? "enclave" : "twin");
        // Held to the end of the loop body, since both the selection below and the reading of the
        // recorded calls depend on the branch it sets.
        const auto scoped = fake_enclave::ForBranch(enclave, root.path());
        BrokenCheckRecordHv record = {1, kRows, kCols, 200, 0xEEEE, {}};
        const auto frameBytes = static_cast<UINT32>(pair.first.size() * 2);
        // Both lambdas fill the same record from the same frames, so the checks after the
        // selection hold for either branch. The enclave lambda delivers the function's own result
        // through `out`, apart from the status of the call.
        const UINT32 result = SGX_SELECT_TWIN(
            "TarselHVSerGetBrokenPixelNum", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallTarselHVSerGetBrokenPixelNum(id, out, &record, sizeof(record), pair.first.data(),
                                                         pair.second.data(), frameBytes);
            },
            [&] { return CountHv(&record, pair); });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(record.count, 2u);
        if (enclave) {
            const auto calls = fake_enclave::Calls();
            // Exactly one enclave call may be recorded: a run that used the twin after all would
            // still give the right count but leave this list empty.
            EXPECT_EQ(fake_enclave::Indices(calls), std::vector<uint32_t>{kEcallTarselHVSerGetBrokenPixelNum});
            EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
        }
    }
}

TEST(HvBrokenCount, Refusals)
{
    FramePair pair(10, 12, 1000);
    // A border is taken off both sides: 10 rows less 2 * 5 leave none, and 12 columns less 2 * 6
    // leave none. A frame of 238 bytes is one pixel short of 10 x 12 x 2 = 240.
    const struct {
        const char* what;
        BrokenCheckRecordHv record;
        UINT32 recordLength, frameLength;
    } cases[] = {
        {"a border that leaves no row", {5, 10, 12, 200, 0, {}}, 28, 240},
        {"a border that leaves no column", {6, 10, 12, 200, 0, {}}, 28, 240},
        {"no rows", {0, 0, 12, 200, 0, {}}, 28, 240},
        {"frames shorter than the geometry", {1, 10, 12, 200, 0, {}}, 28, 238},
        {"a record shorter than its fields", {1, 10, 12, 200, 0, {}}, 11, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The twin takes the record as input and output, so it gets a copy and the table stays
        // constant.
        BrokenCheckRecordHv record = c.record;
        DebugCapture log;
        EXPECT_EQ(TarselHVSerGetBrokenPixelNum(&record, c.recordLength, pair.first.data(), pair.second.data(),
                                               c.frameLength),
                  SEC_ERR_INVALID_PARAM);
        EXPECT_TRUE(log.Contains("invalid param"));
    }
    BrokenCheckRecordHv record = {1, 10, 12, 200, 0, {}};
    EXPECT_EQ(TarselHVSerGetBrokenPixelNum(&record, 28, nullptr, pair.second.data(), 240),
              SEC_ERR_INVALID_PARAM);
}

// The geometry is fixed at 88 x 108 with 16 bits, which is 19008 bytes, and `length` alone varies.
// That lets a test claim more or fewer bytes than the geometry needs. `result` starts at 0.
AlgImageHeader FHeader(UINT32 length)
{
    AlgImageHeader header = {};
    header.cols = 108;
    header.rows = 88;
    header.bits = 16;
    header.channels = 1;
    header.length = length;
    header.frame_count = 1;
    return header;
}

// The F-series count is the library's sensor check of the preset in use (88 x 108 for preset 0).
TEST(FBrokenCount, SensorCheckOfThePreset)
{
    // The count relies on the preset chosen here, so this has to come before the first count.
    ASSERT_EQ(PppParamInit(0), 0u);
    constexpr UINT32 kPixels = 88 * 108;
    Words base(kPixels, 3000), raw(kPixels, 2000);
    // Elsewhere the base lies 1000 above the raw frame; at these two it lies just 10 above.
    raw[40 * 108 + 50] = 2990; // two pixels that hardly follow the shift
    raw[41 * 108 + 50] = 2990;
    AlgImageHeader header = FHeader(kPixels * 2);
    DebugCapture log;
    ASSERT_EQ(TarselFSerGetBrokenPixelNum(&header, sizeof(header), raw.data(), base.data(), kPixels * 2), 0);
    EXPECT_EQ(header.result, 2u);
    EXPECT_TRUE(log.Contains("The broken pixel num is : 2"));

    // Frames that do not follow at all: every pixel inside the check's margin.
    ASSERT_EQ(TarselFSerGetBrokenPixelNum(&header, sizeof(header), base.data(), base.data(), kPixels * 2), 0);
    // The difference is 0 everywhere, yet the outermost pixel on each side is not counted: (88 -
    // 2) * (108 - 2) = 9116.
    EXPECT_EQ(header.result, 86u * 106u);

    // Frames longer than the preset's: the check reads and maps only the preset's pixels.
    Words longBase(2 * kPixels, 3000), longRaw(2 * kPixels, 2000);
    // A new header also clears the 9116 left in `result`, so the 0 expected below comes from this
    // call's own start. The length is 38016 bytes, twice the preset's.
    header = FHeader(4 * kPixels);
    ASSERT_EQ(
        TarselFSerGetBrokenPixelNum(&header, sizeof(header), longRaw.data(), longBase.data(), 4 * kPixels),
        0);
    EXPECT_EQ(header.result, 0u);

    // Frames shorter than the preset's are the library's refusal.
    header = FHeader(kPixels);
    // The header claims 9504 bytes, half of what the preset needs. The caller gets the general
    // algorithm error, and the library's own code 0x81 appears in the log alone.
    EXPECT_EQ(TarselFSerGetBrokenPixelNum(&header, sizeof(header), raw.data(), base.data(), kPixels * 2),
              kTeeAlgorithmFailed);
    EXPECT_TRUE(log.Contains("Algorithm error, error code : 0x81"));
    // A header that claims more than the frames hold is refused before anything is copied.
    header = FHeader(kPixels * 2 + 2);
    EXPECT_EQ(TarselFSerGetBrokenPixelNum(&header, sizeof(header), raw.data(), base.data(), kPixels * 2),
              SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(TarselFSerGetBrokenPixelNum(&header, 27, raw.data(), base.data(), kPixels * 2),
              SEC_ERR_INVALID_PARAM);
}

// The DAC state lives in globals that outlast a test, so it is cleared before and after each one,
// and the kept chip is released at the end.
class HvTwinsTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override
    {
        Reset();
        ReleaseTEEParam();
    }
    static void Reset()
    {
        g_dynamic_dac_adjust_arg = {};
        g_tx_positive_adjust = {};
    }
    // A failed assertion here returns from this helper alone; the test that called it runs on with
    // the failure recorded.
    static void Keep(const FingerPrint& chip)
    {
        ASSERT_EQ(InitTEEParam(chip.property, kTeePropertyLength), 0);
    }
};

TEST_F(HvTwinsTest, DacSetUpByTheKeptChip)
{
    const struct {
        const char* what;
        const FingerPrint* chip;
        UINT32 chipType;
        UINT16 rows, cols;
    } cases[] = {{"FnHv", &gTarselFnHv, 24, 88, 108}, {"HuHv", &gTarselHuHv, 29, 64, 80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Keep(*c.chip);
        // The call passes a DAC and a tcode and no chip, so the type and the size checked below
        // can come just from the chip kept before it.
        ASSERT_EQ(HVDacDynamicAdjustInitUnify(0x0A0, 100), 0);
        const DacDynamicAdjustArg& arg = g_dynamic_dac_adjust_arg;
        EXPECT_EQ(arg.chip_type, c.chipType);
        EXPECT_EQ(arg.row, c.rows);
        EXPECT_EQ(arg.col, c.cols);
        EXPECT_EQ(arg.hv_tcode_data_otp, 100);
        EXPECT_EQ(arg.hv_dac_data_h_otp, 0x0A0);
        EXPECT_EQ(arg.dac_adjust_type, DAC_ADJUST_TYPE_POSITIVE);
    }
    // Another chip: refused, the state as it was.
    const DacDynamicAdjustArg before = g_dynamic_dac_adjust_arg;
    Keep(gTarselF);
    DebugCapture log;
    EXPECT_EQ(HVDacDynamicAdjustInitUnify(0x0B0, 50), kHvDacSensorNotSupported);
    EXPECT_TRUE(log.Contains("sensor not support!"));
    EXPECT_EQ(g_dynamic_dac_adjust_arg.hv_dac_data_h_otp, before.hv_dac_data_h_otp);
    EXPECT_EQ(g_dynamic_dac_adjust_arg.chip_type, before.chip_type);
    // A tcode of 0 is taken as the set-up's refusal: 0, and no adjustment set up.
    Reset();
    Keep(gTarselHuHv);
    EXPECT_EQ(HVDacDynamicAdjustInitUnify(0x0A0, 0), 0);
    // The return value of 0 does not tell this case from a finished set-up; the ready test does.
    EXPECT_FALSE(HVDacDynamicAdjustReady());
}

TEST_F(HvTwinsTest, DacStepContinuesFromTheStateOnCopies)
{
    Keep(gTarselHuHv);
    ASSERT_EQ(HVDacDynamicAdjustInitUnify(151, 100), 0);
    const UINT32 bytes = 64 * 80 * 2;
    const Words frame(64 * 80, 3200);
    Words image = frame, base = frame;
    UINT16 dac = 0;
    // The three calls get identical images and still answer 151, 151 and 160, so the progress
    // comes from the state kept between calls. Another call or a reset in between would change the
    // sequence.
    for (UINT16 expected : {151, 151, 160}) {
        dac = 0x0777; // not read: the step goes on from the state's DAC
        ASSERT_EQ(HVDacDynamicAdjustUnify(image.data(), base.data(), bytes, 64, 80, &dac, 0, kHvDefaultDacH),
                  0);
        EXPECT_EQ(dac, expected);
    }
    EXPECT_EQ(image, frame);
    EXPECT_EQ(base, frame);
    // One pixel too few and a missing base are both refused, and the output keeps its marker
    // value.
    dac = 0x0777;
    EXPECT_EQ(HVDacDynamicAdjustUnify(image.data(), base.data(), bytes - 2, 64, 80, &dac, 0, kHvDefaultDacH),
              SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(HVDacDynamicAdjustUnify(image.data(), nullptr, bytes, 64, 80, &dac, 0, kHvDefaultDacH),
              SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(dac, 0x0777);
}

TEST_F(HvTwinsTest, ImageBaseTestOnTheKeptImageSize)
{
    Keep(gTarselHuHv);
    Words a(64 * 80, 1000), b(64 * 80, 1003);
    // The frames differ by 3 everywhere. The limit is exclusive: 3 is under 4 and passes, while 3
    // against a limit of 3 does not.
    EXPECT_EQ(HvIsImageBaseVaild(64, 80, a.data(), b.data(), 0, 4), 1);
    EXPECT_EQ(HvIsImageBaseVaild(64, 80, a.data(), b.data(), 0, 3), 0);
    EXPECT_EQ(a, Words(64 * 80, 1000));
    DebugCapture log;
    // The window needs 5184 pixels where the kept image and these buffers have 5120, so the size
    // must be refused before a pixel is read. The answer 0 is also that of a failed comparison,
    // and the log tells the two apart.
    EXPECT_EQ(HvIsImageBaseVaild(64, 81, a.data(), b.data(), 0, 4), 0) << "a window past the kept image";
    EXPECT_EQ(HvIsImageBaseVaild(64, 80, nullptr, b.data(), 0, 4), 0);
    EXPECT_TRUE(log.Contains("invalid param"));
}

} // namespace
