// The in-process image and finger-detect twins: the trusted side's buffers, the parse of the
// simulator's raw frames (good and damaged CRC), the navigation-base window, the image pass-through
// and the finger-detect decisions on copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/FdtModuleUnify.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "mcu/tls_twin_pipe.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "sim/sim_chip.h"
#include "sim/sim_image.h"
#include "support/debug_capture.h"

namespace {

using Bytes = std::vector<BYTE>;
using Pixels = std::vector<UINT16>;
using diro::sim::SimChip;
using diro::test::DebugCapture;

constexpr UINT16 kChipF = 0x2202;
constexpr UINT16 kChipHs = 0x2504;

// EXPECT is used because ASSERT cannot return from a function with a result. The id must be one
// the table knows, as the pointer is dereferenced right after. The reference points to the chip's
// own property, not a copy.
const Property& PropertyOf(UINT16 chipId)
{
    const FingerPrint* fp = GetFingerPrintFromChipid(chipId);
    EXPECT_NE(fp, nullptr);
    return *fp->property;
}

// A frame of the simulator with a finger on the sensor, and the pixels it carries.
struct SimFrame {
    // Frame and pixels are built from the same image, finger state and last argument, so the
    // pixels are the expected result of parsing the frame. A change to one call must be made to
    // the other as well.
    explicit SimFrame(UINT16 chipId)
    {
        const diro::sim::SimChipModel* model = diro::sim::SimChipModelFind(chipId);
        EXPECT_NE(model, nullptr);
        const SimChip chip(*model, 1);
        const auto image = diro::sim::SimImageSynthetic(model->width, model->height);
        frame = chip.Frame(image, true, 3);
        pixels = chip.Pixels(image, true, 3);
    }
    Bytes frame;
    Pixels pixels;
};

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. Pixels are
// taken in the host's byte order, and an odd last byte is dropped.
Pixels AsPixels(const Bytes& bytes)
{
    Pixels p(bytes.size() / 2);
    std::memcpy(p.data(), bytes.data(), p.size() * 2);
    return p;
}

// Runs `call` with the next allocation failing; no log line is built meanwhile (a line would take
// the failure).
template <class Call> auto WithFailingAllocation(Call call)
{
    LogContext* saved = gLogContext;
    gLogContext = nullptr;
    // Armed right before the call and cleared right after it, so no allocation of the test itself
    // meets the failure. The log context comes back last.
    GallocInjectFailures(0, 1);
    const auto result = call();
    GallocInjectFailures(0, 0);
    gLogContext = saved;
    return result;
}

// The trusted side's state is global. Releasing it on both ends lets each test start without
// buffers, which the tests of calls before the set-up rely on.
class TeeTwinsTest : public ::testing::Test {
protected:
    void SetUp() override { ReleaseTEEParam(); }
    void TearDown() override { ReleaseTEEParam(); }
    void Init(UINT16 chipId) { ASSERT_EQ(InitTEEParam(&PropertyOf(chipId), kTeePropertyLength), 0); }
};

TEST_F(TeeTwinsTest, ParametersSizeTheBuffersOnce)
{
    const Property& f = PropertyOf(kChipF);
    Init(kChipF);
    // The image takes 108 * 88 * 2 = 19008 bytes and the navigation buffer 14 rows of 108 pixels,
    // 14 * 108 * 2 = 3024.
    EXPECT_EQ(gTeeState.imageBytes, 19008u);
    EXPECT_EQ(gTeeState.navBytes, 3024u);
    EXPECT_EQ(std::memcmp(&gTeeState.property, &f, kTeePropertyLength), 0);
    EXPECT_EQ(gTeeState.property.reserved, 0u);
    ASSERT_NE(gTeeState.image, nullptr);
    ASSERT_NE(gTeeState.nav, nullptr);
    // A new image buffer is zeroed; the refusal test below uses this to show that nothing was
    // converted.
    EXPECT_EQ(Bytes(gTeeState.image, gTeeState.image + 19008), Bytes(19008, 0));

    // A second set-up keeps the buffers; another chip gets buffers of its own sizes.
    BYTE* image = gTeeState.image;
    Init(kChipF);
    EXPECT_EQ(gTeeState.image, image);
    Init(kChipHs);
    EXPECT_EQ(gTeeState.imageBytes, 80u * 64 * 2);
    EXPECT_EQ(gTeeState.navBytes, 80u * 16 * 2);

    EXPECT_EQ(ReleaseTEEParam(), 0);
    EXPECT_EQ(gTeeState.image, nullptr);
    EXPECT_EQ(gTeeState.nav, nullptr);
    // After a release a size does not prove that a buffer exists; the pointers do.
    EXPECT_EQ(gTeeState.imageBytes, 80u * 64 * 2) << "the sizes stay";
    EXPECT_EQ(ReleaseTEEParam(), 0) << "a second release finds nothing to do";

    EXPECT_EQ(InitTEEParam(nullptr, kTeePropertyLength), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(InitTEEParam(&f, kTeePropertyLength - 1), SEC_ERR_INVALID_PARAM);
    // With no buffers held, the set-up has to allocate, so the injected failure is met and comes
    // back as kTeeNoMemory.
    ReleaseTEEParam();
    EXPECT_EQ(WithFailingAllocation([&] { return InitTEEParam(&f, kTeePropertyLength); }), kTeeNoMemory);
}

TEST_F(TeeTwinsTest, ParseConvertsTheSimulatorFrameAndRefusesADamagedOne)
{
    // The second turn sets up another chip without a release, so the image size is read again
    // after each set-up.
    for (UINT16 chipId : {kChipF, kChipHs}) {
        SCOPED_TRACE(chipId);
        Init(chipId);
        const SimFrame sim(chipId);
        const UINT32 imageBytes = gTeeState.imageBytes;
        Bytes output(imageBytes, 0xEE);
        ASSERT_EQ(SgxFpParseImage(sim.frame.data(), static_cast<UINT32>(sim.frame.size()), imageBytes, 0, 0,
                                  output.data(), imageBytes),
                  0);
        EXPECT_EQ(AsPixels(output), sim.pixels);
        // The trusted side keeps its own copy of the pixels, from which the navigation base is cut
        // later.
        EXPECT_EQ(std::memcmp(gTeeState.image, output.data(), imageBytes), 0) << "the parse is kept";

        // One bit flipped in the middle, with the trailer left alone, makes the stored CRC
        // disagree while the length stays right.
        Bytes damaged = sim.frame;
        damaged[damaged.size() / 2] ^= 0x10;
        Bytes untouched(imageBytes, 0x5A);
        DebugCapture log;
        EXPECT_EQ(SgxFpParseImage(damaged.data(), static_cast<UINT32>(damaged.size()), imageBytes, 0, 0,
                                  untouched.data(), imageBytes),
                  kTeeCrcFailed);
        EXPECT_TRUE(log.Contains("crc check failed"));
        // The CRC is settled before anything reaches the caller, so the buffer keeps its fill.
        EXPECT_EQ(untouched, Bytes(imageBytes, 0x5A));
    }
}

// A frame that came through the secure channel is parsed from the record's plaintext, whatever
// the frame argument holds; the plaintext is used once, so the next parse takes its own argument.
class TeeTwinsTlsTest : public diro::test::tls_pipe::TlsTwins {
protected:
    // The channel is set up before the buffers and torn down after them, in mirrored order.
    void SetUp() override
    {
        TlsTwins::SetUp();
        ReleaseTEEParam();
        ASSERT_EQ(InitTEEParam(&PropertyOf(kChipF), kTeePropertyLength), 0);
    }
    void TearDown() override
    {
        ReleaseTEEParam();
        TlsTwins::TearDown();
    }
    // Reads the next record through the read twin, as the MCU receive does.
    void ReadRecord(const std::vector<BYTE>& plain)
    {
        // Makes `plain` the next record. The read buffer is larger than the plaintext to leave
        // room for what the record adds. Its length is passed as 16 bits, so `plain` may have at
        // most 32735 bytes: 2 * 32735 + 64 = 65534 still fits, and one byte more would wrap to 0.
        Record(plain);
        std::vector<BYTE> buffer(plain.size() * 2 + 64);
        UINT32 state = 0;
        ASSERT_EQ(NvTlsReadUnify(buffer.data(), static_cast<UINT16>(buffer.size()), &state),
                  static_cast<INT32>(plain.size()));
    }
};

TEST_F(TeeTwinsTlsTest, FrameFromTheChannelIsParsedOnce)
{
    // The channel has to stand before a record can be read.
    Establish();
    const SimFrame sim(kChipF);
    const UINT32 size = static_cast<UINT32>(sim.frame.size());
    const UINT32 imageBytes = gTeeState.imageBytes;
    std::vector<BYTE> damaged = sim.frame;
    damaged[damaged.size() / 2] ^= 0x10;

    // The good frame goes through the channel and the damaged one is passed as the argument.
    // Success with the right pixels is then possible just if the plaintext was parsed.
    ReadRecord(sim.frame);
    std::vector<BYTE> output(imageBytes, 0xEE);
    ASSERT_EQ(SgxFpParseImage(damaged.data(), size, imageBytes, 0, 0, output.data(), imageBytes), 0);
    EXPECT_EQ(AsPixels(output), sim.pixels);
    // Consumed: the damaged argument is parsed now.
    EXPECT_EQ(SgxFpParseImage(damaged.data(), size, imageBytes, 0, 0, output.data(), imageBytes), kTeeCrcFailed);

    // A plaintext shorter than the frame length is refused and still released.
    ReadRecord(std::vector<BYTE>(sim.frame.begin(), sim.frame.begin() + 100));
    // The argument is a good frame, so the refusal can come just from the 100 bytes of plaintext
    // measured against the full frame length.
    EXPECT_EQ(SgxFpParseImage(sim.frame.data(), size, imageBytes, 0, 0, output.data(), imageBytes),
              SEC_ERR_INVALID_PARAM);
    EXPECT_TRUE(Pending().empty());
    // With the short plaintext gone, the same call parses its argument and succeeds, so one bad
    // record does not block the next capture.
    EXPECT_EQ(SgxFpParseImage(sim.frame.data(), size, imageBytes, 0, 0, output.data(), imageBytes), 0);
}

TEST_F(TeeTwinsTest, ParseRefusals)
{
    const SimFrame sim(kChipF);
    const UINT32 size = static_cast<UINT32>(sim.frame.size());
    Bytes output(19008, 0x5A);
    // Before the set-up there is no image to parse into.
    EXPECT_EQ(SgxFpParseImage(sim.frame.data(), size, 19008, 0, 0, output.data(), 19008),
              SEC_ERR_INVALID_PARAM);
    Init(kChipF);

    // A frame six bytes short of the layout, with a good trailer of its own.
    Bytes shorter(sim.frame.begin(), sim.frame.end() - 10);
    // Ten bytes were cut, the 4 of the trailer and 6 of packed pixels, and 4 are put back. With a
    // CRC that fits, the length is what is left to refuse.
    const UINT32 crc = Crc32(shorter.data(), static_cast<INT32>(shorter.size()));
    // The trailer's own byte order: bits 15-8, 7-0, 31-24, 23-16.
    for (UINT32 shift : {8u, 0u, 24u, 16u})
        shorter.push_back(static_cast<BYTE>(crc >> shift));
    // Three bytes cannot hold the 4-byte trailer. 19010 asks for one pixel more than the image
    // has, and with a buffer of 19006 the output is one pixel short. The first is measured against
    // the trusted image and the second against the caller's buffer.
    const struct {
        const char* what;
        const BYTE* frame;
        UINT32 frameLength, outputLength;
        UINT8 scrambled;
        UINT32 outputBufferLength;
        INT32 result;
    } cases[] = {
        {"no frame", nullptr, size, 19008, 0, 19008, SEC_ERR_INVALID_PARAM},
        {"no room for a trailer", sim.frame.data(), 3, 19008, 0, 19008, SEC_ERR_INVALID_PARAM},
        {"more than the image", sim.frame.data(), size, 19010, 0, 19010, SEC_ERR_BUFFER_TOO_SMALL},
        {"more than the output buffer", sim.frame.data(), size, 19008, 0, 19006, SEC_ERR_BUFFER_TOO_SMALL},
        {"scrambled", sim.frame.data(), size, 19008, 1, 19008, SEC_ERR_INVALID_PARAM},
        {"not the layout's size", shorter.data(), static_cast<UINT32>(shorter.size()), 19008, 0, 19008,
         SEC_ERR_INVALID_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SgxFpParseImage(c.frame, c.frameLength, c.outputLength, c.scrambled, 0, output.data(),
                                  c.outputBufferLength),
                  c.result);
        EXPECT_EQ(output, Bytes(19008, 0x5A));
    }
    // The kept image is still all zero, so the refusals came before any conversion and not just
    // before the copy out.
    EXPECT_EQ(Bytes(gTeeState.image, gTeeState.image + 19008), Bytes(19008, 0)) << "nothing was converted";
}

TEST_F(TeeTwinsTest, NavigationBaseIsCutFromTheLastParse)
{
    // The HS chip: 16 rows of 80 columns from row 8, every third row, of the 80-column image.
    Init(kChipHs);
    const SimFrame sim(kChipHs);
    Bytes parsed(gTeeState.imageBytes);
    // The window is cut from the image kept by this parse, so it has to come first.
    ASSERT_EQ(SgxFpParseImage(sim.frame.data(), static_cast<UINT32>(sim.frame.size()), gTeeState.imageBytes,
                              0, 0, parsed.data(), gTeeState.imageBytes),
              0);
    Bytes nav(2560, 0xEE);
    const Bytes ignored(4, 0); // the image argument is not read
    // The arguments after the output length are rows, columns, first row, first column and row
    // step. The last row read is 8 + 3 * 15 = 53, inside the 64 rows, and 16 * 80 * 2 = 2560 bytes
    // fill the navigation buffer exactly.
    ASSERT_EQ(NavBaseFromImageUnify(ignored.data(), 4, 80, nav.data(), 2560, 16, 80, 8, 0, 3), 0u);
    const Pixels window = AsPixels(nav);
    // Rows are packed in the output: its row 1 is image row 11, its row 2 image row 14.
    for (UINT32 r = 0; r < 16; ++r)
        for (UINT32 c = 0; c < 80; ++c)
            ASSERT_EQ(window[r * 80 + c], sim.pixels[(8 + 3 * r) * 80 + c]) << r << "," << c;

    // From row 20 the last row would be 20 + 3 * 15 = 65, beyond 63. Columns 2 to 80 pass the last
    // one, 79. Seventeen rows need 2720 bytes where the navigation buffer has 2560.
    const struct {
        const char* what;
        UINT32 outputLength, rows, columns, startRow, startColumn, rowStep;
        UINT32 result;
    } refused[] = {
        {"output under the navigation bytes", 2558, 16, 80, 8, 0, 3,
         static_cast<UINT32>(SEC_ERR_BUFFER_TOO_SMALL)},
        {"below the last row", 2560, 16, 80, 20, 0, 3, static_cast<UINT32>(SEC_ERR_INVALID_PARAM)},
        {"past the row end", 2560, 16, 79, 0, 2, 1, static_cast<UINT32>(SEC_ERR_INVALID_PARAM)},
        {"more than the navigation buffer", 2560, 17, 80, 0, 0, 1,
         static_cast<UINT32>(SEC_ERR_INVALID_PARAM)},
        {"an empty window", 2560, 0, 80, 0, 0, 1, static_cast<UINT32>(SEC_ERR_INVALID_PARAM)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Bytes out(2560, 0x5A);
        // The null image is no cause of these refusals, since the argument is not read.
        EXPECT_EQ(NavBaseFromImageUnify(nullptr, 0, 80, out.data(), c.outputLength, c.rows, c.columns,
                                        c.startRow, c.startColumn, c.rowStep),
                  c.result);
        EXPECT_EQ(out, Bytes(2560, 0x5A));
    }
    ReleaseTEEParam();
    EXPECT_EQ(NavBaseFromImageUnify(nullptr, 0, 80, nav.data(), 2560, 16, 80, 8, 0, 3),
              static_cast<UINT32>(SEC_ERR_INVALID_PARAM))
        << "nothing is copied before the set-up";
}

// The chip's capture road reaches the parse through the twin rule: in process without an
// enclave, through the enclave call with one.
TEST_F(TeeTwinsTest, CaptureRoadParsesThroughTheTwinOrTheEnclaveCall)
{
    // The mode is global, so it is saved here and put back at the end for the tests that follow.
    const UINT32 savedMode = gEnviroment.mcuMode;
    gEnviroment.mcuMode = 1;
    const FingerPrint* fp = GetFingerPrintFromChipid(kChipF);
    ASSERT_NE(fp, nullptr);
    FpCreateParam param = {fp, nullptr, nullptr, nullptr};
    FpContext* chip = fp->CreateContext(&param);
    ASSERT_NE(chip, nullptr);
    const SimFrame sim(kChipF);
    const UINT32 size = static_cast<UINT32>(sim.frame.size());

    McuImage image = {0, nullptr, 0};
    // The frame is good; what makes this call fail and the same call succeed later is the set-up
    // in between.
    EXPECT_FALSE(fp->parser->FpParseImage(chip, sim.frame.data(), size, &image))
        << "no trusted-side buffers yet";
    EXPECT_EQ(image.image, nullptr);

    Init(kChipF);
    ASSERT_TRUE(fp->parser->FpParseImage(chip, sim.frame.data(), size, &image));
    ASSERT_EQ(image.size, 19008u);
    EXPECT_EQ(AsPixels(Bytes(image.image, image.image + image.size)), sim.pixels);
    // The parsed image is handed to the caller, who frees it with gfree.
    gfree(image.image);

    // A non-zero id sends the parse to the enclave call. No enclave was created under 7, so the
    // call fails, and the failure is returned without a fall back to the twin.
    gEnclaveId = 7;
    DebugCapture log;
    // Clears the pointer freed above, so the null check after the failed call means something.
    image = {0, nullptr, 0};
    EXPECT_FALSE(fp->parser->FpParseImage(chip, sim.frame.data(), size, &image));
    // Put back at once, so that freeing the context and later tests run in process again.
    gEnclaveId = 0;
    EXPECT_TRUE(log.Contains("SgxFpParseImage failed, sgx status: 0x2002"));
    EXPECT_EQ(image.image, nullptr);

    fp->FreeContext(chip);
    gEnviroment.mcuMode = savedMode;
}

TEST(ImageUnsealEncryptTwin, CopiesTheImageAsItIs)
{
    const Bytes image = {1, 2, 3, 4, 5};
    // One byte longer than the image: the sixth byte stays 0, which shows that the image's length
    // and not the buffer's sets how much is copied.
    Bytes out(6, 0);
    EXPECT_EQ(ImageUnsealEncrypt(image.data(), 5, out.data(), 6), 0u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(ImageUnsealEncrypt(image.data(), 5, out.data(), 4),
              static_cast<UINT32>(SEC_ERR_BUFFER_TOO_SMALL));
    EXPECT_EQ(ImageUnsealEncrypt(nullptr, 5, out.data(), 6), static_cast<UINT32>(SEC_ERR_INVALID_PARAM));
}

// The F model's finger-detect record.
constexpr FdtInitParam kFParam = {7, 0, 256, 88, 108, 128, {12, 4}, 14, 0};

TEST_F(TeeTwinsTest, FingerDetectTwinsDecideOnCopies)
{
    Init(kChipF);
    DebugCapture log;
    // Passing 0 for both values leaves the threshold to its default, 168, which is checked below
    // through the decision's state.
    ASSERT_EQ(FdtInitUnify(&kFParam, sizeof(kFParam), 0, 0), 0);
    EXPECT_TRUE(log.Contains("Diff = 0, Tcode = 0"));
    EXPECT_EQ(gFdtDecisionState.imageDiffThreshold, 168u) << "the defaults are applied by the decision";
    EXPECT_EQ(FdtInitUnify(&kFParam, sizeof(kFParam) - 1, 0, 0), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(FdtInitUnify(nullptr, sizeof(kFParam), 0, 0), SEC_ERR_INVALID_PARAM);

    Pixels base(108 * 88), image(108 * 88);
    // The base runs from 1000 to 1036 and the image lies 150 above it throughout, under the
    // threshold of 168. Such an even shift is answered as temperature, and a frame compared with
    // itself as void.
    for (size_t i = 0; i < base.size(); ++i) {
        base[i] = static_cast<UINT16>(1000 + i % 37);
        image[i] = static_cast<UINT16>(base[i] + 150); // a drift inside the band
    }
    const Pixels baseBefore = base;
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), base.data(), 19008),
              static_cast<INT32>(FDT_RESULT_VOID));
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), image.data(), 19008),
              static_cast<INT32>(FDT_RESULT_TEMPERATURE));
    // The decision leaves the captured image in the trusted buffer and overwrites what was there,
    // while the caller's base is unchanged.
    EXPECT_EQ(std::memcmp(gTeeState.image, image.data(), 19008), 0) << "the captured image stays";
    EXPECT_EQ(base, baseBefore);

    // Navigation frames: 14 rows of 108 pixels.
    EXPECT_EQ(NavisTouchedByFingerUnify(base.data(), base.data(), 3024), static_cast<INT32>(FDT_RESULT_VOID));
    EXPECT_EQ(NavisTouchedByFingerUnify(base.data(), image.data(), 3024),
              static_cast<INT32>(FDT_RESULT_TEMPERATURE));
    // Navigation has its own buffer, filled with the first 3024 bytes of the captured frame.
    EXPECT_EQ(std::memcmp(gTeeState.nav, image.data(), 3024), 0);

    // A shorter buffer than the trusted side copies is refused rather than over-read.
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), image.data(), 19006), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(NavisTouchedByFingerUnify(base.data(), image.data(), 3022), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(ImageisTouchedByFingerUnify(nullptr, image.data(), 19008), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(
        WithFailingAllocation([&] { return ImageisTouchedByFingerUnify(base.data(), image.data(), 19008); }),
        kTeeNoMemory);

    // A geometry larger than the trusted side's buffers is no decision.
    FdtInitParam large = kFParam;
    // 112 * 132 * 2 = 29568 bytes against buffers of 19008. The set-up accepts this geometry, and
    // the refusal comes at the decision, where the buffers are known.
    large.rows = 112;
    large.cols = 132;
    ASSERT_EQ(FdtInitUnify(&large, sizeof(large), 0, 0), 0);
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), image.data(), 19008), SEC_ERR_INVALID_PARAM);

    ReleaseTEEParam();
    // The fitting geometry is put back first, so the missing buffers are the one reason left for
    // the refusal. It also shows that this set-up itself needs no buffers.
    ASSERT_EQ(FdtInitUnify(&kFParam, sizeof(kFParam), 0, 0), 0);
    EXPECT_EQ(ImageisTouchedByFingerUnify(base.data(), image.data(), 19008), SEC_ERR_INVALID_PARAM)
        << "the image twins need the set-up";

    // Puts the remembered result into a known state. The two updates below pass the same arguments
    // and answer 0 and then 1, so the flag depends on the call before.
    FDT_SetPreRetFinger();
    // Neither 0 nor 1, so the first check proves that the flag was written.
    UINT8 flag = 0xAA;
    EXPECT_EQ(FdtUpdateBaseStatusUnify(&flag, FDT_RESULT_VOID, FDT_RESULT_VOID), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(FdtUpdateBaseStatusUnify(&flag, FDT_RESULT_VOID, FDT_RESULT_VOID), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(FdtUpdateBaseStatusUnify(nullptr, 0, 0), SEC_ERR_INVALID_PARAM);
}

} // namespace
