// The in-process algorithm glue twins: the untouched-frame case through the twins end to end, the
// calibration-data size, save and load (with the bounded frame count), the library's refusal
// passed on, and the refusals of lengths that do not fit their buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "platform/endian.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "support/debug_capture.h"

namespace {

using Bytes = std::vector<BYTE>;
// 88 * 108 gives 9504 pixels, hence 19008 bytes for a 16-bit frame and 9504 for the 8-bit output.
constexpr UINT32 kRows = 88, kCols = 108, kPixels = kRows * kCols;
// Written out as a number, so a change in the size the library reports fails the size test instead
// of passing along with it.
constexpr UINT32 kCalidataBytes = 140464;

// An untouched frame of the F sensor: 3000 with a small fixed pattern.
std::vector<UINT16> F0()
{
    // The pattern adds 0 to 6: pixel 0 is 3000, pixel 1 is 3000 + 37 % 7 = 3002 and pixel 4 is
    // 3000 + 148 % 7 = 3001. Repeated calls give equal frames, so a test can compare against a
    // fresh one.
    std::vector<UINT16> f(kPixels);
    for (UINT32 i = 0; i < kPixels; ++i)
        f[i] = static_cast<UINT16>(3000 + (i * 37) % 7);
    return f;
}

// The parameter record of PreprocessorInit for the F sensor.
Bytes InitRecord()
{
    // Only rows and columns are filled in, as little-endian words; the rest of the record stays
    // zero.
    Bytes record(kPreprocessInitRecordLength, 0);
    platform::StoreLe32(record.data() + kPreprocessInitRowsOffset, kRows);
    platform::StoreLe32(record.data() + kPreprocessInitColsOffset, kCols);
    return record;
}

// The length counts bytes, 9504 * 2 = 19008, and matches the frame buffer exactly. The refusal
// test raises it by 2 to go past the end.
AlgImageHeader RawHeader()
{
    AlgImageHeader header = {};
    header.cols = kCols;
    header.rows = kRows;
    header.bits = 16;
    header.channels = 1;
    header.length = kPixels * 2;
    header.frame_count = 1;
    return header;
}

// Preset 0 with fresh calibration data and no liveness model.
class AlgTwinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable has to be gone before the reload, which would otherwise see a model
        // configured in the environment of the test run.
        unsetenv(kLivenessModelEnv);
        preprocess_liveness_model_reload();
        ASSERT_EQ(PppParamInit(0), 0u);
        // The library's state outlives a test, so a base set by an earlier one is dropped here.
        // The library error test depends on starting without one.
        PreprocessorExit();
        ASSERT_EQ(PreprocessInitCalidata(), 0u);
        // The gain state and the defect ring are cleared on their own, so that frames handled by
        // an earlier test cannot influence this one.
        preprocess_gain_state_clear();
        std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
    }
    void TearDown() override { PreprocessorExit(); }

    // Runs the twin on the frame with fresh output buffers.
    INT32 Preprocess(const AlgImageHeader& header, std::vector<UINT16>& frame, UINT32 outputLength)
    {
        // The mask and the output start with recognisable values, 0x55 and 7, so a test can tell
        // bytes that were written from bytes left alone.
        std::memset(mask.get(), 0x55, sizeof(*mask));
        output.assign(kPixels, 7);
        // The frame length is in bytes, two per pixel, while the output length is one byte per
        // pixel. Only the header, the frame and the output length vary between callers.
        return PreProcessorUnify(&header, sizeof(header), frame.data(), kPixels * 2, &enrol, mask.get(),
                                 kPreprocessMaskBytes, &liveness, sizeof(liveness), output.data(),
                                 outputLength, &quality, 1, 0);
    }

    // The structure is larger than the part handed back, which lets a test look at the byte just
    // behind that part.
    std::unique_ptr<DefectMask> mask = std::make_unique<DefectMask>();
    Bytes output;
    // The values are non-zero so that a written 0 can be seen. 0xABCD marks the word that must
    // pass through unchanged, and the 1 is the enable flag.
    LivenessInfo liveness{9, 9, 0xABCD, 9, 9, 1, 9};
    QualityResult quality{77, 77};
    const UINT32 enrol = 0;
};

TEST_F(AlgTwinsTest, UntouchedFrameThroughTheTwins)
{
    diro::test::DebugCapture log;
    // SetUp has already made this call, but before the log was captured; it is repeated to see its
    // messages. The calibration data is then set up again, in the same order as in SetUp.
    ASSERT_EQ(PppParamInit(0), 0u);
    EXPECT_TRUE(log.Contains("algorithm version:Tarsel_v_3.00.21.01"));
    EXPECT_TRUE(log.Contains("sensor type = 0"));
    ASSERT_EQ(PreprocessInitCalidata(), 0u);
    std::vector<UINT16> f0 = F0();
    const Bytes record = InitRecord();
    // The same frame serves as the base and as the input below, so the two do not differ at all.
    // That is why the output is all 255 and the quality, coverage and mask are all zero.
    ASSERT_EQ(PreprocessorInit(record.data(), static_cast<UINT32>(record.size()), f0.data(), kPixels * 2),
              0u);

    ASSERT_EQ(Preprocess(RawHeader(), f0, kPixels), 0);
    EXPECT_EQ(output, Bytes(kPixels, 255));
    EXPECT_EQ(quality.quality, 0u);
    EXPECT_EQ(quality.coverage, 0u);
    EXPECT_EQ(Bytes(mask->bytes, mask->bytes + kPreprocessMaskBytes), Bytes(kPreprocessMaskBytes, 0));
    EXPECT_EQ(mask->bytes[kPreprocessMaskBytes], 0x55) << "only 19,600 bytes are handed back";
    EXPECT_EQ(liveness.deviationScore, 0u);
    EXPECT_EQ(liveness.windowScore, 0u);
    EXPECT_EQ(liveness.unused, 0xABCDu);
    EXPECT_EQ(liveness.percentScore, 0u);
    EXPECT_EQ(liveness.modeWord, 0u);
    EXPECT_EQ(liveness.enable, 1u);
    // The decision is live although all the scores are zero.
    EXPECT_EQ(liveness.decision, kLivenessLive);
    EXPECT_TRUE(log.Contains("quality = 0, coverage = 0"));
    EXPECT_EQ(f0, F0()) << "the caller's frame is not written";
}

TEST_F(AlgTwinsTest, ALibraryErrorLeavesTheImageButHandsBackTheMask)
{
    // Not initialised from a base: the library refuses the frame with 128.
    std::vector<UINT16> f0 = F0();
    diro::test::DebugCapture log;
    // The library's own code, 128, appears only in the log as 0x80; the caller gets
    // kTeeAlgorithmFailed instead.
    EXPECT_EQ(Preprocess(RawHeader(), f0, kPixels), kTeeAlgorithmFailed);
    EXPECT_TRUE(log.Contains("preprocessor error, ret = 0x80"));
    EXPECT_EQ(output, Bytes(kPixels, 7));
    // The mask is zeroed even on this path, so the 0x55 from the helper is gone while the output
    // still holds its 7s.
    EXPECT_EQ(Bytes(mask->bytes, mask->bytes + kPreprocessMaskBytes), Bytes(kPreprocessMaskBytes, 0));
}

TEST_F(AlgTwinsTest, LengthsThatDoNotFitTheirBuffersAreRefused)
{
    std::vector<UINT16> f0 = F0();
    const AlgImageHeader header = RawHeader();
    AlgImageHeader longer = header;
    longer.length = kPixels * 2 + 2; // more than the frame holds
    // Each row spoils one argument of an otherwise good call, mostly by a single byte, so the
    // limits are checked right at their edge.
    const struct {
        const char* what;
        const AlgImageHeader* header;
        UINT32 headerLength, maskLength, livenessLength, outputLength;
    } cases[] = {
        {"short header", &header, 27, kPreprocessMaskBytes, 28, kPixels},
        {"frame shorter than the header says", &longer, 28, kPreprocessMaskBytes, 28, kPixels},
        {"short mask", &header, 28, kPreprocessMaskBytes - 1, 28, kPixels},
        {"short liveness record", &header, 28, kPreprocessMaskBytes, 27, kPixels},
        {"output longer than the image", &header, 28, kPreprocessMaskBytes, 28, kPixels + 1},
        {"no header", nullptr, 28, kPreprocessMaskBytes, 28, kPixels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(mask.get(), 0x55, sizeof(*mask));
        // One byte more than the image, so that the row with the longer output describes a buffer
        // that really exists.
        output.assign(kPixels + 1, 7);
        EXPECT_EQ(PreProcessorUnify(c.header, c.headerLength, f0.data(), kPixels * 2, &enrol, mask.get(),
                                    c.maskLength, &liveness, c.livenessLength, output.data(), c.outputLength,
                                    &quality, 1, 0),
                  SEC_ERR_INVALID_PARAM);
        EXPECT_EQ(output, Bytes(kPixels + 1, 7));
        // No base has been set, so a call that reached the library would fail with another code
        // and a zeroed mask. The 0x55 shows that the twin refused first.
        EXPECT_EQ(mask->bytes[0], 0x55);
    }

    const Bytes record = InitRecord();
    // A record of 35 bytes is too short, then the frame is one byte short, then the record is
    // missing. The casts are needed because this function returns its codes unsigned.
    EXPECT_EQ(PreprocessorInit(record.data(), 35, f0.data(), kPixels * 2),
              static_cast<UINT32>(SEC_ERR_INVALID_PARAM));
    EXPECT_EQ(PreprocessorInit(record.data(), 48, f0.data(), kPixels * 2 - 1),
              static_cast<UINT32>(SEC_ERR_INVALID_PARAM));
    EXPECT_EQ(PreprocessorInit(nullptr, 48, f0.data(), kPixels * 2),
              static_cast<UINT32>(SEC_ERR_INVALID_PARAM));
    // None of the refused calls may leave the library marked as calibrated.
    EXPECT_EQ(*preprocess_calibrated_flag(), 0u);
}

TEST_F(AlgTwinsTest, CalibrationDataSizeSaveAndLoad)
{
    UINT32 length = 0;
    ASSERT_EQ(PreprocessGetCalidataLen(&length), 0u);
    EXPECT_EQ(length, kCalidataBytes);
    EXPECT_EQ(PreprocessGetCalidataLen(nullptr), static_cast<UINT32>(SEC_ERR_INVALID_PARAM));

    // The library's refusal of a short buffer is reported, and nothing is written.
    Bytes blob(kCalidataBytes, 0xEE);
    // Save and load answer with the library's own kPplibBadParam, whereas the length query above
    // uses SEC_ERR_INVALID_PARAM.
    EXPECT_EQ(PreprocessSaveCalidata(blob.data(), kCalidataBytes - 1), kPplibBadParam);
    EXPECT_EQ(blob, Bytes(kCalidataBytes, 0xEE));
    EXPECT_EQ(PreprocessSaveCalidata(nullptr, kCalidataBytes), kPplibBadParam);
    // The complete save provides a valid blob; the loop below then changes nothing in it but the
    // frame count.
    ASSERT_EQ(PreprocessSaveCalidata(blob.data(), kCalidataBytes), 0u);

    // The stored frame count is held to the bound of the gain update; a plausible one is kept.
    const struct {
        UINT32 stored, loaded;
    } counts[] = {{17, 17},
                  {kGainMaxFramenum, kGainMaxFramenum},
                  {kGainMaxFramenum + 1, kGainMaxFramenum},
                  {0xFFFFFFFF, kGainMaxFramenum}};
    // A count above the bound is lowered, not refused: the bound plus 1 loads as the bound.
    // 0xFFFFFFFF does too, which a signed comparison would let through as -1.
    for (const auto& c : counts) {
        platform::StoreLe32(blob.data() + calidata::kFramenum, c.stored);
        ASSERT_EQ(PreprocessLoadCalidata(blob.data(), kCalidataBytes), 0u) << c.stored;
        EXPECT_EQ(preprocess_calib_param()->framenum, c.loaded) << c.stored;
    }
    EXPECT_EQ(PreprocessLoadCalidata(blob.data(), kCalidataBytes - 1), kPplibBadParam);
}

TEST(OverlapRateExport, AnswersOneHundredWithoutWriting)
{
    UINT32 rate = 0x1234;
    const BYTE frame[4] = {};
    // The answer is the return value alone. A caller that reads the output variable finds whatever
    // it held before, here 0x1234.
    EXPECT_EQ(GetTptOverlapRate(frame, frame, frame, 0x36160015, 65, &rate), 100u);
    EXPECT_EQ(rate, 0x1234u);
}

} // namespace
