// The FnHv and HuHv model drivers: their descriptors, the configuration each builds from its OTP,
// the operations they do not offer, and the DAC sets they hand out by purpose.
#include <gtest/gtest.h>

#include <cstring>

#include "chip/chip_hv_fixture.h"
#include "driver/Common/DynamicConfig.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselH.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::test::Bytes;
using diro::test::DebugCapture;
using Words = std::vector<UINT16>;

// Config runs the model's builder through its operation table and hands back a plain copy of the
// bytes, and Value looks a register up in that copy by section. The builder's results are also
// checked in the context, so tests call Config after OpenHv and before they compare fields such as
// tcode or dacL.
class HvModelTest : public diro::test::HvChipTest {
protected:
    // The configuration the model builds from `otp` (the sensor's factory OTP when empty).
    Bytes Config(Bytes otp = {})
    {
        // An empty argument stands for the sensor's own OTP, so this helper cannot test an empty
        // one. A test that wants blank data passes a vector of zeros with the full length.
        if (otp.empty()) otp = Hv().Otp();
        ChipConfig* config = nullptr;
        UINT32 size = 0;
        EXPECT_TRUE(Ops().FpGetChipConfig(chip, otp.data(), static_cast<UINT32>(otp.size()), &config, &size));
        EXPECT_EQ(size, CHIP_CONFIG_SIZE);
        // EXPECT does not leave the function, so a failed build arrives here with config still
        // null and must not be dereferenced.
        if (config == nullptr) return {};
        Bytes bytes(config->bytes, config->bytes + CHIP_CONFIG_SIZE);
        // The builder allocates the configuration and the caller releases it with gfree, which is
        // why the bytes are copied first.
        gfree(config);
        return bytes;
    }
    static UINT16 Value(const Bytes& blob, UINT32 section, UINT16 reg)
    {
        UINT8 start = 0, end = 0;
        // If the register is not in the section this marker is returned, so the caller's
        // comparison fails as well as the lookup.
        UINT16 value = 0xDEAD;
        EXPECT_TRUE(ChipConfigGetSection(blob.data(), section, &start, &end));
        EXPECT_TRUE(ChipConfigFindValue(blob.data(), start, end, reg, &value)) << std::hex << reg;
        return value;
    }
};

TEST_F(HvModelTest, DescriptorsAndTheirPlaceInTheLookup)
{
    const struct {
        const FingerPrint* hv;
        const FingerPrint* fSeries;
        UINT32 typeIndex;
        const char* name;
        UINT32 chipId;
        UINT8 width, height, navWidth, navHeight;
        // The sample size is width x height x 12 bits plus 4 trailing bytes: 108 x 88 x 1.5 + 4 =
        // 14260 and 80 x 64 x 1.5 + 4 = 7684.
        UINT32 fdtBase, otp, sample;
    } cases[] = {
        {&gTarselFnHv, &gTarselFn, 9, "NV7480", 0x220C, 108, 88, 108, 24, 24, 32, 14260},
        {&gTarselHuHv, &gTarselH, 14, "NV7490", 0x220F, 80, 64, 25, 64, 16, 64, 7684},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Property& p = *c.hv->property;
        EXPECT_EQ(p.typeIndex, c.typeIndex);
        EXPECT_EQ(p.series, 2u);
        EXPECT_EQ(p.logicType, 2u);
        EXPECT_STREQ(p.name, c.name);
        EXPECT_EQ(p.chipId, c.chipId);
        EXPECT_EQ((std::vector<UINT8>{p.width, p.height, p.navWidth, p.navHeight}),
                  (std::vector<UINT8>{c.width, c.height, c.navWidth, c.navHeight}));
        EXPECT_EQ(p.fdtBaseSize, c.fdtBase);
        EXPECT_EQ(p.otpSize, c.otp);
        EXPECT_TRUE(CheckFields(c.hv));
        // The F-series row of the same id stands earlier and wins; a list that puts the HV row
        // first chooses it.
        EXPECT_EQ(GetFingerPrintFromChipid(c.chipId), c.fSeries);
        // The list ends with a null entry. Both rows carry the same chip id, so only their order
        // decides which one is found.
        const FingerPrint* const hvFirst[] = {c.hv, c.fSeries, nullptr};
        EXPECT_EQ(GetFingerPrintFromList(hvFirst, c.chipId), c.hv);

        // The flag picks HuHv when true and FnHv when false. Opening per row makes Ops() and chip
        // belong to the model whose sample size is asked for.
        OpenHv(c.typeIndex == 14);
        UINT32 sample = 0;
        ASSERT_TRUE(Ops().FpGetImageSampleSize(chip, &sample));
        EXPECT_EQ(sample, c.sample);
    }
}

TEST_F(HvModelTest, FnHvConfigurationFromItsOtp)
{
    OpenHv(false);
    const Bytes blob = Config();
    EXPECT_EQ(chip->tcode, 100);
    EXPECT_EQ(chip->diff, 10);
    EXPECT_EQ(chip->touchDiff, 6);
    // FnHv fills one high and one low DAC and leaves the other three slots at zero, whereas HuHv
    // fills all four.
    EXPECT_EQ(Words(chip->dacH, chip->dacH + 4), (Words{0xA0, 0, 0, 0}));
    EXPECT_EQ(Words(chip->dacL, chip->dacL + 4), (Words{0xC0, 0, 0, 0}));
    EXPECT_EQ((Words{chip->deltaDown, chip->deltaUp, chip->deltaImg, chip->deltaNav}),
              (Words{10, 8, 200, 40}));
    // The high-voltage value is compared with the dynamic configuration, not with a byte of the
    // OTP.
    EXPECT_EQ(chip->hvValue, GetDynamicConfig(0)->HVvalue);

    // After the first byte come eight pairs of start and length. Sections follow one another
    // without gaps: 17 + 108 = 125, 125 + 40 = 165, and so on up to 233 + 16 = 249, where the
    // three empty sections stand.
    EXPECT_EQ(blob[0], 0x40);
    EXPECT_EQ(Bytes(blob.begin() + 1, blob.begin() + 17),
              (Bytes{17, 108, 125, 40, 165, 40, 205, 28, 233, 16, 249, 0, 249, 0, 249, 0}));
    EXPECT_EQ(ChipConfigChecksum(blob.data(), CHIP_CONFIG_WORDS), 0) << "0xA5A5 and all words add up to 0";
    for (UINT32 section : {CHIP_CONFIG_SECTION_IMAGE, CHIP_CONFIG_SECTION_NAV, CHIP_CONFIG_SECTION_FDT})
        EXPECT_EQ(Value(blob, section, 0x05C), 100) << section;
    EXPECT_EQ(Value(blob, 2, 0x05C), 0x0100) << "the second section keeps its own";
    // The delta sits in the high byte above a fixed 0x80: delta 10 is 0x0A, which gives 0x0A80.
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_FDT, 0x082), 0x0A80);
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_FDT, 0x220), 0xC08) << "low DAC x 16 + 8";
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_NAV, 0x220), 0xC08);
    // This is the stored value of the DAC register. Section 2 keeps it because the low DAC is
    // written to the finger-detect and navigation sections, not here.
    EXPECT_EQ(Value(blob, 2, 0x220), 0x0D88);
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_COMMON, 0x22C), 0x030A);
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_COMMON, 0x084), 0xB2BE);

    // An OTP without its own DACs leaves the DAC registers as stored.
    Bytes noDacs = Hv().Otp();
    // Clearing this one byte is enough for the builder to skip the DAC patch. The build still
    // succeeds, since Config expects success.
    noDacs[22] = 0;
    const Bytes stored = Config(noDacs);
    EXPECT_EQ(Value(stored, CHIP_CONFIG_SECTION_FDT, 0x220), 0x0D88);
    EXPECT_EQ(Value(stored, CHIP_CONFIG_SECTION_NAV, 0x220), 0x0D88);

    // The sensor takes the configuration.
    Mark();
    ChipConfig config;
    // Config returned a vector, so the bytes go back into the structure that the download
    // operation takes.
    std::memcpy(config.bytes, blob.data(), CHIP_CONFIG_SIZE);
    EXPECT_TRUE(Ops().FpDownloadChipConfig(chip, &config, CHIP_CONFIG_SIZE, CONFIG_TYPE_NORMAL));
    EXPECT_EQ(link->mcu.ChipConfig(), blob);
}

TEST_F(HvModelTest, HuHvConfigurationFromItsOtp)
{
    OpenHv(true);
    const Bytes blob = Config();
    EXPECT_EQ(chip->tcode, 100);
    EXPECT_EQ(chip->diff, 2);
    // HuHv keeps a second tcode for finger detection, 0x40 here, beside the image tcode of 100.
    // FnHv puts its single tcode into the image, navigation and finger-detect sections alike.
    EXPECT_EQ(chip->fdtTcode, 0x40);
    EXPECT_EQ(chip->hvOtpFlag, 1u);
    EXPECT_EQ(Words(chip->dacH, chip->dacH + 4), (Words{0xA0, 0xA2, 0xA4, 0xA6}));
    EXPECT_EQ(Words(chip->dacL, chip->dacL + 4), (Words{0xC0, 0xC2, 0xC4, 0xC6}));
    // The cast is valid because OpenHv(true) created a HuHv context, and it must not be used on a
    // chip opened as FnHv. The first high DAC is held in this field as well as in dacH[0].
    EXPECT_EQ(reinterpret_cast<TarselHuHvContext*>(chip)->dacH0, 0xA0);
    FpOtpDetails details = {};
    ASSERT_TRUE(Ops().FpGetOtpDetails(chip, &details));
    EXPECT_EQ(platform::LoadLe16(details.seriesData + 8), 0xA0) << "the first high DAC of the details";

    // The sections are again contiguous, but two empty ones at 253 precede a last one of 3 bytes,
    // whose first byte is the 0x20 checked below.
    EXPECT_EQ(blob[0], 0x70);
    EXPECT_EQ(Bytes(blob.begin() + 1, blob.begin() + 17),
              (Bytes{17, 96, 113, 44, 157, 44, 201, 28, 229, 24, 253, 0, 253, 0, 253, 3}));
    EXPECT_EQ(blob[253], 0x20);
    EXPECT_EQ(ChipConfigChecksum(blob.data(), CHIP_CONFIG_WORDS), 0);
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_IMAGE, 0x05C), 100);
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_FDT, 0x05C), 0x40) << "the finger-detect tcode";
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_NAV, 0x05C), 0x0101) << "not patched on HuHv";
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_FDT, 0x082), 0x0280);
    EXPECT_EQ(Value(blob, CHIP_CONFIG_SECTION_FDT, 0x056), 0x1408) << "OTP byte 40 = 0x80: offset 2";

    // Without a tcode, finger-detect tcode, delta or offset the stored values stay.
    Bytes bare(64, 0);
    // The vector is blank but not empty, so Config passes it on instead of taking the sensor's
    // OTP.
    const Bytes stored = Config(bare);
    EXPECT_EQ(Value(stored, CHIP_CONFIG_SECTION_IMAGE, 0x05C), 0x00FB);
    EXPECT_EQ(Value(stored, CHIP_CONFIG_SECTION_FDT, 0x05C), 0x0100);
    // The default is encoded like a delta from the OTP: 13 is 0x0D, so the register becomes
    // 0x0D80.
    EXPECT_EQ(Value(stored, CHIP_CONFIG_SECTION_FDT, 0x082), 0x0D80) << "the default delta 13";
    // This is the base for the offset: the earlier OTP gave offset 2, and 0x1406 + 2 = 0x1408.
    EXPECT_EQ(Value(stored, CHIP_CONFIG_SECTION_FDT, 0x056), 0x1406);

    Mark();
    ChipConfig config;
    std::memcpy(config.bytes, blob.data(), CHIP_CONFIG_SIZE);
    EXPECT_TRUE(Ops().FpDownloadChipConfig(chip, &config, CHIP_CONFIG_SIZE, CONFIG_TYPE_NORMAL));
}

TEST_F(HvModelTest, WhatBothModelsDoNotOffer)
{
    for (bool hu : {false, true}) {
        SCOPED_TRACE(hu ? "HuHv" : "FnHv");
        OpenHv(hu);
        DebugCapture log;
        FdtInitParam param;
        EXPECT_FALSE(Ops().FpGetFdtInitParam(chip, &param));
        EXPECT_TRUE(log.Contains("not implemented"));
        // The count is taken before the navigation call so that one more log line, whatever its
        // text, would show.
        const size_t lines = log.Lines().size();
        Bytes nav(8192, 0xEE);
        EXPECT_FALSE(Ops().FpGetNavBase(chip, nav.data(), static_cast<UINT32>(nav.size())));
        EXPECT_EQ(log.Lines().size(), lines) << "silently";
        EXPECT_TRUE(Since().empty());

        Bytes otp = Hv().Otp();
        ChipConfig* config = nullptr;
        UINT32 size = 0;
        // A valid pointer with length 0 is refused as a bad parameter. The missing output pointer
        // below is a separate check with its own message.
        EXPECT_FALSE(Ops().FpGetChipConfig(chip, otp.data(), 0, &config, &size));
        EXPECT_TRUE(log.Contains("invalid param"));
        EXPECT_FALSE(
            Ops().FpGetChipConfig(chip, otp.data(), static_cast<UINT32>(otp.size()), nullptr, &size));
        EXPECT_TRUE(log.Contains("out buffer is NULL"));
    }
}

TEST_F(HvModelTest, OtpReadFromTheSensorPassesItsCheck)
{
    for (bool hu : {false, true}) {
        OpenHv(hu);
        // The filler differs from what a successful read should leave, so a partly filled buffer
        // would not equal the sensor's OTP.
        Bytes otp(fp->property->otpSize, 0xEE);
        ASSERT_TRUE(Ops().FpGetOtp(chip, otp.data(), static_cast<UINT32>(otp.size())));
        EXPECT_EQ(otp, Hv().Otp());
        EXPECT_TRUE(Ops().FpCheckOtp(chip, otp.data(), static_cast<UINT32>(otp.size())));
        // The second argument asks the simulator for an OTP that fails the check. Reading it still
        // succeeds, because FpGetOtp does not judge the contents and leaves that to FpCheckOtp.
        Hv().SetOtp(diro::sim::SimHvOtp(link->mcu.ChipModel(), true));
        ASSERT_TRUE(Ops().FpGetOtp(chip, otp.data(), static_cast<UINT32>(otp.size())));
        EXPECT_FALSE(Ops().FpCheckOtp(chip, otp.data(), static_cast<UINT32>(otp.size())));
    }
}

TEST_F(HvModelTest, DacSetsByPurpose)
{
    OpenHv(true);
    // The three sets share no value, so a result shows which one it was copied from.
    const UINT16 high[4] = {0xA0, 0xA2, 0xA4, 0xA6}, low[4] = {0xC0, 0xC2, 0xC4, 0xC6},
                 inUse[4] = {0x11, 0x12, 0x13, 0x14};
    std::memcpy(chip->dacH, high, sizeof(high));
    std::memcpy(chip->dacL, low, sizeof(low));
    std::memcpy(chip->defaultDac, inUse, sizeof(inUse));
    // Purpose 0 gives the high DACs, 1 the set in use and 2 the low DACs. An unknown purpose still
    // returns TRUE, so a caller cannot tell from the result that its buffer was left as it was.
    const struct {
        UINT32 purpose;
        Words out;
    } cases[] = {
        {0, {0xA0, 0xA2, 0xA4, 0xA6}},
        {1, {0x11, 0x12, 0x13, 0x14}},
        {2, {0xC0, 0xC2, 0xC4, 0xC6}},
        {3, {0xEE, 0xEE, 0xEE, 0xEE}}, // another purpose writes nothing
    };
    for (const auto& c : cases) {
        Words out(4, 0xEE);
        EXPECT_TRUE(Ops().FpGetDacByPurpose(chip, c.purpose, out.data()));
        EXPECT_EQ(out, c.out) << c.purpose;
    }
    EXPECT_FALSE(Ops().FpGetDacByPurpose(chip, 0, nullptr));

    OpenHv(false);
    chip->dacL[0] = 0xC0;
    chip->dacL[1] = 0xC1;
    // FnHv answers these three purposes with its first low DAC and writes a single word. The
    // second low DAC is set to 0xC1 to show that it is not handed out.
    for (UINT32 purpose : {0u, 1u, 2u}) {
        UINT16 out[2] = {0xEEEE, 0xEEEE};
        EXPECT_TRUE(Ops().FpGetDacByPurpose(chip, purpose, out));
        EXPECT_EQ(out[0], 0xC0);
        EXPECT_EQ(out[1], 0xEEEE);
    }
}

TEST_F(HvModelTest, HuHvSetInUseFromItsLowDacs)
{
    OpenHv(true);
    const UINT16 low[4] = {0xC0, 0xC2, 0xC4, 0xC6};
    std::memcpy(chip->dacL, low, sizeof(low));
    // Raise and lower move each low DAC by 26 (0x1A): 0xC0 + 0x1A = 0xDA and 0xC0 - 0x1A = 0xA6.
    // They start from the low DACs, not from the set in use, so repeated raises do not add up. A
    // set request leaves the set in use alone.
    const struct {
        UINT32 type;
        BOOL ok;
        Words inUse;
    } cases[] = {
        {DAC_REQUEST_SET, TRUE, {1, 2, 3, 4}},
        {DAC_REQUEST_RAISE, TRUE, {0xDA, 0xDC, 0xDE, 0xE0}},
        {DAC_REQUEST_LOWER, TRUE, {0xA6, 0xA8, 0xAA, 0xAC}},
        {DAC_REQUEST_RESTORE, TRUE, {0xC0, 0xC2, 0xC4, 0xC6}},
        {7, FALSE, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const UINT16 start[4] = {1, 2, 3, 4};
        // The set is put back to 1 to 4 for each row, so an unchanged result cannot be a leftover
        // of the row before.
        std::memcpy(chip->defaultDac, start, sizeof(start));
        // The values 0x700 appear in no expected set, which shows that HuHv ignores the DACs
        // carried by the request.
        DacRequest request{c.type, {0x700, 0x700, 0x700, 0x700}, 0};
        DebugCapture log;
        EXPECT_EQ(Ops().FpSetRegDac(chip, 4, &request), c.ok);
        EXPECT_EQ(Words(chip->defaultDac, chip->defaultDac + 4), c.inUse);
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("invalid param: 07"));
        }
    }
    EXPECT_TRUE(Since().empty()) << "no register is written";
    DacRequest keep{DAC_REQUEST_SET, {}, 0};
    DebugCapture log;
    // HuHv refuses 0 as the second argument even for a request that changes nothing, while FnHv is
    // called with 0 below and accepts it.
    EXPECT_FALSE(Ops().FpSetRegDac(chip, 0, &keep));
    EXPECT_TRUE(log.Contains("invalid param"));

    // Reading the DACs reloads the set in use from the low DACs; the output gets nothing.
    chip->defaultDac[0] = 0x55;
    UINT16 out[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    ASSERT_TRUE(Ops().FpGetRegDac(chip, 4, out));
    EXPECT_EQ(Words(chip->defaultDac, chip->defaultDac + 4), (Words{0xC0, 0xC2, 0xC4, 0xC6}));
    EXPECT_EQ(out[0], 0xEEEE);
    EXPECT_FALSE(Ops().FpGetRegDac(chip, 0, out));
}

// FnHv's DAC register goes through the family operation, whose step for this model is 26.
TEST_F(HvModelTest, FnHvDacRegisterStep)
{
    OpenHv(false);
    DacRequest raise{DAC_REQUEST_RAISE, {0x0C08, 0, 0, 0}, 0};
    ASSERT_TRUE(Ops().FpSetRegDac(chip, 0, &raise));
    // The step is applied in register units, where a DAC stands four bits up: 26 x 16 = 0x1A0, so
    // 0x0C08 becomes 0x0DA8. Unlike HuHv, this model writes the register at once.
    EXPECT_EQ(link->mcu.ChipRegister(0x0220), 0x0C08 + 26 * 16);
    UINT16 dac = 0;
    ASSERT_TRUE(Ops().FpGetRegDac(chip, 0, &dac));
    EXPECT_EQ(dac, 0x0C08 + 26 * 16);
}

} // namespace
