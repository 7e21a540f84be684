// HV-series image, finger-detect and manual-base commands against the simulated HV sensors: the
// bytes each sends, the refusals that send nothing, and the DAC adjustment that follows an image.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "chip/chip_hv_fixture.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/TarselHVSerUnify.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvDacAdj.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::test::AsWords;
using diro::test::Bytes;
using diro::test::DebugCapture;
using Words = std::vector<UINT16>;

// Sends image, finger-detect and manual-base commands through the model's operations to a
// simulated sensor and compares the payloads byte for byte. An image is three transfers: a
// register set-up, the image command and a restore; when asked, the adjustment then rewrites the
// caller's DAC words from the received frame. HuHv puts four DAC words into its commands, while
// FnHv sends one for an image and none for finger detect. The adjustment state, the TEE parameters
// and gEnclaveId are global, so tests that touch them must put them back. This set-up payload and
// the next differ in their fourth byte alone, the restore in its last.
const Bytes kSetUp = {0x00, 0x2C, 0x02, 0x0A, 0x03};
const Bytes kSetUpAdjusting = {0x00, 0x2C, 0x02, 0x05, 0x03};
const Bytes kRestore = {0x00, 0x2C, 0x02, 0x0A, 0x02};

class HvMcuTest : public diro::test::HvChipTest {
protected:
    // The globals go first, then the fixture's own teardown. Without this a later test would find
    // an adjustment already set up and would not see the refusal it expects.
    void TearDown() override
    {
        g_dynamic_dac_adjust_arg = {};
        g_tx_positive_adjust = {};
        ReleaseTEEParam();
        HvChipTest::TearDown();
    }
    // The payloads in the order they were sent, without their command codes; CommandsSince
    // supplies those where a test needs them.
    std::vector<Bytes> PayloadsSince() const
    {
        std::vector<Bytes> payloads;
        for (const auto& c : Since())
            payloads.push_back(c.payload);
        return payloads;
    }
};

TEST_F(HvMcuTest, ImageCommandBytes)
{
    // plainMode, selectFirst and modeBit6 of the request; the request's four DAC words.
    const struct {
        const char* what;
        bool hu;
        UINT32 plain, first, bit6;
        Words dacs;
        Bytes image;
    } cases[] = {
        {"HuHv, plain, first row select",
         true,
         1,
         1,
         0,
         {0x0100, 0x0102, 0x00FF, 0x0101},
         {0x01, 0x03, 0x00, 0x01, 0x02, 0x01, 0xFF, 0x00, 0x01, 0x01}},
        {"FnHv, reverse with bit 6, second row select: one DAC word",
         false,
         0,
         0,
         1,
         {0x01A5, 0xBAD, 0xBAD, 0xBAD},
         {0xC1, 0x10, 0xA5, 0x01}},
        {"HuHv, reverse, second row select",
         true,
         0,
         0,
         0,
         {1, 2, 3, 4},
         {0x81, 0x01, 1, 0, 2, 0, 3, 0, 4, 0}},
        {"FnHv, plain, first row select", false, 1, 1, 0, {0xA0, 0, 0, 0}, {0x01, 0x06, 0xA0, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenHv(c.hu);
        Words dacs = c.dacs;
        // The zeros after the bit 6 value are filled in by the command: both row selects,
        // whichever one is sent, and the number of DAC words.
        HvImageRequest request = {c.plain, c.first, 0, c.bit6, 0, 0, 0, dacs.data(), nullptr};
        Bytes buffer(ImageBytes(), 0xEE);
        DebugCapture log;
        ASSERT_TRUE(Ops().FpGetImage(chip, &request, buffer.data(), ImageBytes()));
        EXPECT_EQ(CommandsSince(), (std::vector<std::uint8_t>{0x80, FP_MCU_CMD_IMAGE, 0x80}));
        EXPECT_EQ(PayloadsSince(), (std::vector<Bytes>{kSetUp, c.image, kRestore}));
        EXPECT_EQ(request.selectA, c.hu ? 3 : 6);
        EXPECT_EQ(request.selectB, c.hu ? 1 : 16);
        EXPECT_EQ(request.dacCount, c.hu ? 4 : 1);
        // Comparing bytes shows what was sent; this count shows that the simulated sensor also
        // accepted it.
        EXPECT_EQ(link->mcu.Counters().badCommands, 0u) << "the sensor takes the form of its model";
        EXPECT_EQ(Hv().LastImageRequest().mode, c.image[0]);
        char line[32];
        std::snprintf(line, sizeof(line), "image set dac[0]: 0x%x", c.dacs[0]);
        EXPECT_TRUE(log.Contains(line));
        EXPECT_EQ(dacs, c.dacs) << "no adjustment asked: the words stay";
    }
}

// The register set-up tells the chip an adjustment runs only when the OTP says the chip takes it.
TEST_F(HvMcuTest, SetUpValueFollowsTheAdjustmentAndTheOtpFlag)
{
    OpenHv(true);
    Bytes base(ImageBytes(), 0);
    Words dacs = {0xA0, 0xA2, 0xA4, 0xA6};
    // Only the pair of a requested adjustment and a set OTP flag changes the set-up byte from 0x0A
    // to 0x05. The restore is the same in all three cases.
    for (auto [adjust, flag, setUp] :
         {std::tuple{1u, 1u, kSetUpAdjusting}, std::tuple{1u, 0u, kSetUp}, std::tuple{0u, 1u, kSetUp}}) {
        chip->hvOtpFlag = flag;
        HvImageRequest request = {1, 1, adjust, 0, 0, 0, 0, dacs.data(), base.data()};
        Bytes buffer(ImageBytes());
        // One context serves all cases, so the mark keeps the previous case's payloads out of
        // front() and back().
        Mark();
        // No adjustment state was set up in this test. The image still succeeds, because a refused
        // adjustment does not fail the capture.
        ASSERT_TRUE(Ops().FpGetImage(chip, &request, buffer.data(), ImageBytes()));
        EXPECT_EQ(PayloadsSince().front(), setUp);
        EXPECT_EQ(PayloadsSince().back(), kRestore);
    }
}

TEST_F(HvMcuTest, ImageRefusals)
{
    OpenHv(true);
    Words dacs(4, 0xA0);
    HvImageRequest request = {1, 1, 0, 0, 0, 0, 0, dacs.data(), nullptr};
    Bytes buffer(ImageBytes());
    DebugCapture log;
    // One byte short is enough to be refused. This and the two null arguments are caught before
    // the first transfer, which the empty record below confirms.
    EXPECT_FALSE(Ops().FpGetImage(chip, &request, buffer.data(), ImageBytes() - 1));
    EXPECT_TRUE(log.Contains("buffer too small"));
    EXPECT_FALSE(Ops().FpGetImage(chip, nullptr, buffer.data(), ImageBytes()));
    EXPECT_FALSE(Ops().FpGetImage(chip, &request, nullptr, ImageBytes()));
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_TRUE(Since().empty());

    // Without DAC words the image is refused after the set-up, which stays as it was written.
    request.dacWords = nullptr;
    EXPECT_FALSE(Ops().FpGetImage(chip, &request, buffer.data(), ImageBytes()));
    EXPECT_EQ(PayloadsSince(), std::vector<Bytes>{kSetUp});

    // A context without a hub.
    FpContext bare = *chip;
    // A copy is changed so that the open chip keeps its hub for the last case. The function is
    // called directly with that copy.
    bare.header.ioHub = nullptr;
    EXPECT_FALSE(TarselHvSerMcuGetImage(&bare, &request, buffer.data(), ImageBytes()));
    EXPECT_TRUE(log.Contains("GetIoHub return NULL"));

    // The DAC words are put back first, so that the removed device is the one remaining reason for
    // the failure.
    request.dacWords = dacs.data();
    link->mcu.SetRemoved(true);
    EXPECT_FALSE(Ops().FpGetImage(chip, &request, buffer.data(), ImageBytes()));
    EXPECT_TRUE(log.Contains(" -->failed"));
}

TEST_F(HvMcuTest, FactoryImageTakesTheDacSetOfItsPurpose)
{
    // Purposes 1 and 2 log an open/short image and use the first row select; 3 and 0 log a flat
    // image and use the second. HuHv takes defaultDac for open/short and dacL for flat, while both
    // FnHv cases send dacL[0]. The mode byte is 0x01 throughout.
    const struct {
        const char* what;
        bool hu;
        INT32 purpose;
        Bytes image;
    } cases[] = {
        {"HuHv open/short: the set in use, first row select",
         true,
         1,
         {0x01, 0x03, 0x11, 0, 0x12, 0, 0x13, 0, 0x14, 0}},
        {"HuHv flat: the low DACs, second row select",
         true,
         3,
         {0x01, 0x01, 0xC0, 0, 0xC2, 0, 0xC4, 0, 0xC6, 0}},
        {"FnHv open/short: the first low DAC", false, 2, {0x01, 0x06, 0xC0, 0}},
        {"FnHv flat: the first low DAC", false, 0, {0x01, 0x10, 0xC0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenHv(c.hu);
        // The two sets share no value, so the words in the payload tell which set was read.
        const UINT16 low[4] = {0xC0, 0xC2, 0xC4, 0xC6}, inUse[4] = {0x11, 0x12, 0x13, 0x14};
        std::memcpy(chip->dacL, low, sizeof(low));
        std::memcpy(chip->defaultDac, inUse, sizeof(inUse));
        Bytes buffer(ImageBytes());
        DebugCapture log;
        ASSERT_TRUE(Ops().FpGetImageForMP(chip, c.purpose, nullptr, buffer.data(), ImageBytes()));
        EXPECT_EQ(PayloadsSince(), (std::vector<Bytes>{kSetUp, c.image, kRestore}));
        EXPECT_TRUE(
            log.Contains(c.purpose == 1 || c.purpose == 2 ? "openshort get image" : "flatend get image"));
    }
    DebugCapture log;
    EXPECT_FALSE(TarselHvSerMcuGetImageForMP(nullptr, 1, nullptr, nullptr, 0));
    EXPECT_TRUE(log.Contains("invalid param"));
}

TEST_F(HvMcuTest, FingerDetectCommands)
{
    OpenHv(true);
    // The second word has bit 8 set, so that its high byte is not zero: 0x1C2 must arrive as C2
    // 01. A header that dropped the high bytes or swapped the order would fail here.
    const UINT16 low[4] = {0x0C0, 0x1C2, 0x0C4, 0x0C6};
    std::memcpy(chip->dacL, low, sizeof(low));
    const Bytes header = {0xC0, 0x00, 0xC2, 0x01, 0xC4, 0x00, 0xC6, 0x00};
    Bytes base(16);
    for (UINT32 i = 0; i < 16; ++i)
        base[i] = static_cast<BYTE>(0x30 + i);

    // The second payload byte tells whether a base follows. Down is sent without one, so it is
    // 0x00 and the message ends after 2 + 8 bytes; up has a 16-byte base, so it is 0x01 and the
    // length is 2 + 8 + 16 = 26.
    ASSERT_TRUE(Ops().FpSwitchToFdtDown(chip, nullptr, 0));
    ASSERT_TRUE(Ops().FpSwitchToFdtUp(chip, base.data(), 16));
    EXPECT_EQ(CommandsSince(), (std::vector<std::uint8_t>{0x32, 0x34}));
    Bytes down = {0x8C, 0x00};
    down.insert(down.end(), header.begin(), header.end());
    Bytes up = {0x8E, 0x01};
    up.insert(up.end(), header.begin(), header.end());
    up.insert(up.end(), base.begin(), base.end());
    EXPECT_EQ(PayloadsSince(), (std::vector<Bytes>{down, up}));
    EXPECT_EQ(down.size(), 10u);
    // The sensor's own reading of the header gives back the four words in the order of dacL.
    EXPECT_EQ(Hv().LastHeaderDacs(), (std::array<std::uint16_t, 4>{0x0C0, 0x1C2, 0x0C4, 0x0C6}));
    EXPECT_EQ(link->mcu.Counters().badCommands, 0u);

    // FnHv has the F family's commands: codes 0C and 0E, no header.
    OpenHv(false);
    Bytes fnBase(24, 0x44);
    ASSERT_TRUE(Ops().FpSwitchToFdtDown(chip, fnBase.data(), 24));
    Bytes fnDown = {0x0C, 0x01};
    fnDown.insert(fnDown.end(), fnBase.begin(), fnBase.end());
    EXPECT_EQ(PayloadsSince(), std::vector<Bytes>{fnDown});
    EXPECT_EQ(link->mcu.Counters().badCommands, 0u);

    DebugCapture log;
    EXPECT_FALSE(HuHvSwitchToFdtDown(nullptr, nullptr, 0));
    EXPECT_TRUE(log.Contains("invalid param"));
}

TEST_F(HvMcuTest, ManualBaseCommands)
{
    // A plainCode of 0 sends 0x8D, which is 0x0D with bit 7 set, and 1 sends 0x0D. Unlike finger
    // detect, the second byte stays 0x01 even when no base is given.
    const struct {
        const char* what;
        bool hu;
        bool withBase;
        UINT32 plainCode;
        BYTE code;
    } cases[] = {
        {"HuHv, the bit-7 code with the low DACs", true, true, 0, 0x8D},
        {"HuHv, the plain code, no base", true, false, 1, 0x0D},
        {"FnHv, no header", false, true, 0, 0x8D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenHv(c.hu);
        // The base size comes from the model's property, so the same loop serves the 16-byte and
        // 24-byte models.
        const UINT32 size = fp->property->fdtBaseSize;
        const UINT16 low[4] = {0xC0, 0xC2, 0xC4, 0xC6};
        std::memcpy(chip->dacL, low, sizeof(low));
        Bytes base(size);
        for (UINT32 i = 0; i < size; ++i)
            base[i] = static_cast<BYTE>(0x50 + i);
        // The finger must be down before the command, since the reply is compared with the
        // simulated chip's touched base.
        link->mcu.FingerDown();
        Bytes out(size, 0xEE);
        ASSERT_TRUE(Ops().FpGetFdtManualBase(chip, c.withBase ? base.data() : nullptr, c.withBase ? size : 0,
                                             out.data(), size, nullptr, c.plainCode));
        Bytes expected = {c.code, 0x01};
        if (c.hu)
            for (UINT16 dac : low) {
                expected.push_back(static_cast<BYTE>(dac));
                expected.push_back(static_cast<BYTE>(dac >> 8));
            }
        if (c.withBase) expected.insert(expected.end(), base.begin(), base.end()); // as given
        EXPECT_EQ(CommandsSince(), std::vector<std::uint8_t>{0x36});
        EXPECT_EQ(PayloadsSince(), std::vector<Bytes>{expected});
        // The expected reply comes from a second simulated chip of the same model, so the whole
        // output is compared and a byte left at 0xEE would show.
        EXPECT_EQ(out, diro::sim::SimChip(link->mcu.ChipModel(), 1).FdtBase(true));
        EXPECT_EQ(link->mcu.Counters().badCommands, 0u);
    }
}

TEST_F(HvMcuTest, ManualBaseRefusals)
{
    OpenHv(true); // 16-byte bases
    // Both buffers are larger than the 16 bytes needed. The sizes passed, not the real buffers,
    // decide the refusals.
    Bytes base(24, 0x11), out(24, 0xEE);
    // A base above the model's 16 bytes is refused as not supported, a smaller one of the wrong
    // size as an invalid parameter. An output size of 15 misses by one byte, and plainCode accepts
    // just 0 and 1.
    const struct {
        const char* what;
        UINT32 size, outSize, plainCode;
        const char* line;
    } cases[] = {
        {"larger than the model's base", 18, 16, 0, "not supported"},
        {"not the model's size", 12, 16, 0, "invalid param, baseSize: 12"},
        {"an output that cannot hold the base", 16, 15, 0, "buffer too small"},
        {"a plain code of 2", 16, 16, 2, "invalid param, OutBufferSize2: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugCapture log;
        EXPECT_FALSE(
            Ops().FpGetFdtManualBase(chip, base.data(), c.size, out.data(), c.outSize, nullptr, c.plainCode));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_TRUE(Since().empty()) << "refused before any transfer";
    }
    // An answer shorter than the base leaves the output as it was.
    DebugCapture log;
    // The request itself is valid here and is sent; the failure comes from the reply's length. The
    // output is untouched because the length is checked before the copy.
    link->truncateNextReply = 10;
    EXPECT_FALSE(Ops().FpGetFdtManualBase(chip, base.data(), 16, out.data(), 16, nullptr, 0));
    EXPECT_TRUE(log.Contains("bad reply length: 10 <=> 16"));
    EXPECT_EQ(out, Bytes(24, 0xEE));
    EXPECT_TRUE(Ops().FpGetFdtManualBase(chip, nullptr, 0, nullptr, 0, nullptr, 0)) << "a measurement only";
}

// After each image the adjustment moves the high DAC words; the simulated sensor's frames follow
// the DAC, so that the level comes back inside the window and the words settle.
TEST_F(HvMcuTest, AdjustmentConvergesAgainstTheSensor)
{
    // The first two images only raise the count, and the third moves the DAC. HuHv then climbs by
    // 9, 6 and 1, from 0xA0 to 0xB0, the steps shrinking as the level nears the target; FnHv
    // climbs by 10, 7 and 1. The repeated last value shows that the adjustment has ended and does
    // not swing back.
    const struct {
        const char* what;
        bool hu;
        Words dacAfterEach; // the first word after each image
    } cases[] = {
        {"HuHv: the four words shift together", true, {0xA0, 0xA0, 0xA9, 0xAF, 0xB0, 0xB0, 0xB0}},
        {"FnHv: one word", false, {0xA0, 0xA0, 0xAA, 0xB1, 0xB2, 0xB2, 0xB2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenHv(c.hu);
        // The adjustment works on 16-bit pixels, so the sensor's samples have to be parsed before
        // they reach the command.
        ParseImages();
        // This must come before the adjustment's set-up, which takes dacH[0] and tcode from the
        // chip.
        LoadOtpValues();
        ASSERT_EQ(InitTEEParam(fp->property, kTeePropertyLength), 0);
        g_tx_positive_adjust = {};
        ASSERT_EQ(HVDacDynamicAdjustInitUnify(chip->dacH[0], chip->tcode), 0);

        // The loop works on a copy. Each image is taken with the words the previous one left,
        // which closes the loop between adjustment and sensor.
        Words dacs(chip->dacH, chip->dacH + 4);
        const Words start = dacs;
        Bytes base(ImageBytes(), 0);
        Words seen;
        for (size_t frame = 0; frame < c.dacAfterEach.size(); ++frame) {
            HvImageRequest request = {1, 1, 1, 1, 0, 0, 0, dacs.data(), base.data()};
            Bytes image(ImageBytes());
            ASSERT_TRUE(Ops().FpGetImage(chip, &request, image.data(), ImageBytes()));
            seen.push_back(dacs[0]);
        }
        EXPECT_EQ(seen, c.dacAfterEach);
        if (c.hu) {
            // The adjustment computes one DAC from the frame, and the other words must move by the
            // same amount. The values here stay below 0x1FF, so plain differences can be compared
            // without wrapping.
            for (size_t i = 1; i < 4; ++i)
                EXPECT_EQ(dacs[i] - dacs[0], start[i] - start[0]) << "the words keep their spacing";
        }
        // The level belongs to the DAC of the last image sent. It has to lie between the two
        // target lines, 1100 and 2700, inside which the adjustment makes no further move.
        const UINT16 level = Hv().LevelAt(Hv().ImageDac());
        EXPECT_GE(level, 1100);
        EXPECT_LE(level, 2700);
        ReleaseTEEParam();
    }
}

TEST_F(HvMcuTest, FailedAdjustmentLeavesTheWords)
{
    OpenHv(true);
    ParseImages();
    Bytes base(ImageBytes(), 0), image(ImageBytes());
    Words dacs = {0x1F0, 0x1F8, 0x1F4, 0x1FF};
    // Never set up: the image stands and the words stay (no DAC 0 reaches them).
    HvImageRequest request = {1, 1, 1, 0, 0, 0, 0, dacs.data(), base.data()};
    DebugCapture log;
    ASSERT_TRUE(Ops().FpGetImage(chip, &request, image.data(), ImageBytes()));
    EXPECT_TRUE(log.Contains("dac adjust not initialised"));
    EXPECT_EQ(dacs, (Words{0x1F0, 0x1F8, 0x1F4, 0x1FF}));

    // An enclave that cannot be entered.
    const DacDynamicAdjustInitParam param = {29, 64, 80, 100, 0x1F8, 1};
    HVDacDynamicAdjustArgInit(&param);
    // No enclave was created with this id, so the call into it fails with SGX status 0x2002, an
    // invalid enclave id. The id goes back to 0 at once, because the next adjustment has to run in
    // process.
    gEnclaveId = 7;
    const BOOL ok = TarselHvSerDynamicAdjustDac(chip, image.data(), base.data(), dacs.data(), ImageBytes());
    gEnclaveId = 0;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("HVDacDynamicAdjustUnify failed, sgx status: 0x2002"));
    EXPECT_EQ(dacs, (Words{0x1F0, 0x1F8, 0x1F4, 0x1FF}));

    // In process, a frame inside the window keeps the state's DAC 0x1F8: the smallest word
    // becomes it, the others keep their distance in 9 bits.
    const Words inside(64 * 80, 1900);
    ASSERT_TRUE(TarselHvSerDynamicAdjustDac(chip, reinterpret_cast<const BYTE*>(inside.data()),
                                            reinterpret_cast<const BYTE*>(inside.data()), dacs.data(),
                                            ImageBytes()));
    EXPECT_EQ(dacs, (Words{0x1F8, 0x000, 0x1FC, 0x007}));
    // 0x1f8 is the state's DAC and 0x97 the chip's default. The words follow the first of the two.
    EXPECT_TRUE(log.Contains("calibrated dac_h:0x1f8 default_dac_h:0x97"));
    // A missing base is refused, even though the state is set up and the previous call succeeded.
    EXPECT_FALSE(TarselHvSerDynamicAdjustDac(chip, image.data(), nullptr, dacs.data(), ImageBytes()));
}

} // namespace
