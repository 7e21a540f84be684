// The DACs of the H, HS and J models against the simulated sensor: which OTP copy they come from
// (the H and HS votes, the J byte kept twice), the tcode codes of the 64-byte OTP, and how a DAC
// change reaches the chip: in the H model's next command, through the HS and J registers with the
// command header following them.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "chip/chip_fser_fixture.h"
#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselH.h"
#include "sim/sim_sensor_f.h"
#include "support/debug_capture.h"

namespace {

using diro::test::Bytes;
using diro::test::DebugCapture;
using Dacs = std::array<UINT16, 4>;

constexpr std::uint16_t kH = 0x220F, kHS = 0x2504, kJ = 0x220E;
// The simulated sensor's DAC copies (bytes 46..49 and 50..53 of its 64-byte OTP).
constexpr Dacs kOtpDacs = {0x40, 0x41, 0x42, 0x43};

Bytes WritePayload(UINT16 reg, UINT16 value)
{
    return {0x00, static_cast<BYTE>(reg), static_cast<BYTE>(reg >> 8), static_cast<BYTE>(value),
            static_cast<BYTE>(value >> 8)};
}

Bytes ImageHeader(const Dacs& dacs)
{
    Bytes payload = {0x01, 0x00};
    for (UINT16 d : dacs) {
        payload.push_back(static_cast<BYTE>(d));
        payload.push_back(static_cast<BYTE>(d >> 8));
    }
    return payload;
}

class ModelDacTest : public diro::test::FSerChipTest {
protected:
    Bytes Otp() { return diro::sim::SimOtpRecipe(link->mcu.ChipModel(), diro::sim::SimOtpKind::Valid); }
    // The configuration built from `otp`, for the context fields it leaves.
    bool BuildConfig(const Bytes& otp)
    {
        ChipConfig* blob = nullptr;
        UINT32 size = 0;
        const BOOL ok =
            Ops().FpGetChipConfig(chip, otp.data(), static_cast<UINT32>(otp.size()), &blob, &size);
        gfree(blob);
        return ok != FALSE;
    }
    Dacs Default() const { return std::to_array(chip->defaultDac); }
    Dacs Current() const { return std::to_array(chip->currentDac); }
    // One image at the model's own command; the DAC words it carried.
    Bytes ImageCommand()
    {
        Mark();
        Bytes buffer(16384);
        EXPECT_TRUE(Ops().FpGetImage(chip, nullptr, buffer.data(), static_cast<UINT32>(buffer.size())));
        return Since().empty() ? Bytes{} : Since().back().payload;
    }
};

// Each check of the DAC rule fails for its own reason; `r` is the copy taken (1 "ft", 2 "mt", 3
// the vote, 0 none).
TEST_F(ModelDacTest, HCopyChoiceAndVoteRepair)
{
    const struct {
        const char* what;
        std::function<void(Bytes&)> spoil;
        UINT32 r;
        Dacs dacs;         // both DAC sets afterwards (unchanged, 0, when r is 0)
        BYTE repaired[2];  // bytes 48 and 52 afterwards
        const char* lines; // lines of the checks that ran, in order
    } cases[] = {
        {"factory", [](Bytes&) {}, 1, kOtpDacs, {0x42, 0x42}, "FT CRC8 check success"},
        {"ft block spoiled, its DAC CRC good",
         [](Bytes& o) { o[55] ^= 0x01; },
         1,
         kOtpDacs,
         {0x42, 0x42},
         "FT_DAC CRC8 check success"},
        {"ft DACs spoiled, mt block good",
         [](Bytes& o) { o[52] = 0x99; },
         2,
         kOtpDacs,
         {0x42, 0x99},
         "MT CRC8 check success"},
        {"a zero ft DAC, mt block good",
         [](Bytes& o) { o[50] = 0; },
         2,
         kOtpDacs,
         {0x42, 0x42},
         "bad parameter!!!!!"},
        // Every check fails; the copies differ in DAC 2 only: both become (0x40 + 0x41 + 0x43) / 3.
        {"one DAC differs",
         [](Bytes& o) {
             o[52] = 0x99;
             o[22] ^= 0x01;
         },
         3,
         {0x40, 0x41, 0x41, 0x43},
         {0x41, 0x41},
         "MT_DAC CRC8 check failed"},
        {"the copies agree",
         [](Bytes& o) {
             o[61] ^= 0x01;
             o[62] ^= 0x01;
             o[22] ^= 0x01;
         },
         3,
         kOtpDacs,
         {0x42, 0x42},
         "MT_DAC CRC8 check failed"},
        {"two DACs differ",
         [](Bytes& o) {
             o[52] = 0x99;
             o[53] = 0x98;
             o[22] ^= 0x01;
         },
         0,
         {},
         {0x42, 0x99},
         "MT_DAC CRC8 check failed"},
    };
    Open(kH);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes otp = Otp();
        c.spoil(otp);
        Bytes copy = otp;
        DebugCapture log;
        EXPECT_EQ(tarsel_hu_series_dac_check(copy.data()), c.r);
        EXPECT_EQ(copy[48], c.repaired[0]);
        EXPECT_EQ(copy[52], c.repaired[1]);
        EXPECT_TRUE(log.Contains(c.lines)) << log.Text();

        std::fill(chip->defaultDac, chip->defaultDac + 4, 0);
        std::fill(chip->currentDac, chip->currentDac + 4, 0);
        log.Clear();
        EXPECT_EQ(tarsel_hu_series_update_dac_register_from_otp(otp.data(), chip) != FALSE, c.r != 0);
        EXPECT_TRUE(log.Contains("right_info:" + std::to_string(c.r)));
        EXPECT_EQ(Default(), c.dacs);
        EXPECT_EQ(Current(), c.dacs);
    }
    DebugCapture log;
    EXPECT_EQ(tarsel_hu_series_dac_check(nullptr), 0u);
    EXPECT_FALSE(tarsel_hu_series_update_dac_register_from_otp(nullptr, chip));
    EXPECT_FALSE(tarsel_hu_check_mt_info(nullptr));
    EXPECT_TRUE(log.Contains("[tarsel_hu_check_mt_info] bad parameter"));
    Bytes otp = Otp();
    otp[47] = 0;
    EXPECT_FALSE(tarsel_hu_mt_dac_crc_check(otp.data()));
    EXPECT_TRUE(log.Contains("bad parameter!!!"));
}

TEST_F(ModelDacTest, HTcodeFromItsTwoCopies)
{
    const struct {
        BYTE a, c, b; // bytes 42, 43, 45
        bool found;
        UINT16 tcode, diff;
    } cases[] = {
        {0x00, 0xED, 0x12, true, 32, 66}, // the copy, checked by the complement
        {0x12, 0x00, 0x12, true, 32, 66}, // the two copies agree, the complement does not
        {0x0F, 0xF0, 0x00, true, 16, 54}, // a diff of 566 keeps its low 8 bits
        {0x35, 0xCA, 0x77, true, 64, 58}, // the first copy, checked, whatever the second
        {0x12, 0x00, 0x13, false, 0, 0},  // no rule holds
        {0x00, 0xFF, 0x00, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.a) << " " << int(c.c) << " " << int(c.b));
        Bytes otp(64, 0x5A);
        otp[42] = c.a;
        otp[43] = c.c;
        otp[45] = c.b;
        UINT16 tcode = 0xEEEE, diff = 0xEEEE;
        DebugCapture log;
        EXPECT_EQ(_TarselHUSerGetTcodeAndDiffFromOtp(otp.data(), 64, &tcode, &diff) != FALSE, c.found);
        EXPECT_EQ(tcode, c.tcode);
        EXPECT_EQ(diff, c.diff);
        EXPECT_EQ(log.Contains("no tcode and diff"), !c.found);
    }
    // The code lies in bytes 42 to 45: a buffer that ends before byte 45 is refused.
    Bytes otp(45, 0x12);
    UINT16 tcode = 0xEEEE, diff = 0xEEEE;
    DebugCapture log;
    EXPECT_FALSE(_TarselHUSerGetTcodeAndDiffFromOtp(otp.data(), 45, &tcode, &diff));
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_EQ(tcode, 0);
}

TEST_F(ModelDacTest, HuSetDacMovesTheCommandDacsAwayFromTheOtpsAndBack)
{
    const struct {
        const char* what;
        INT32 index;
        UINT32 type;
        UINT16 step;
        Dacs expected; // defaultDac afterwards, from the OTP's kOtpDacs
        const char* line;
    } cases[] = {
        {"raise: DAC 0 by 16 steps of 36", 4, 1, 0, {0x40 + 576, 0x41 + 36, 0x42 + 36, 0x43 + 36}, nullptr},
        {"any index is all four",
         1,
         1,
         0,
         {0x40 + 576, 0x41 + 36, 0x42 + 36, 0x43 + 36},
         "DacIndex: 1 not support otherwise INDEX_ALL!"},
        {"the request's step", 4, 1, 10, {0x40 + 160, 0x41 + 10, 0x42 + 10, 0x43 + 10}, nullptr},
        {"lower: all four by one step", 4, 2, 0, {0x40 - 36, 0x41 - 36, 0x42 - 36, 0x43 - 36}, nullptr},
        {"lower below 0 holds at 0", 4, 2, 0x42, {0, 0, 0, 1}, "clamped to 0x0"},
        {"restore", 4, 3, 0, kOtpDacs, nullptr},
        {"set moves nothing", 4, 0, 0, {0x1111, 0x2222, 0x3333, 0x4444}, nullptr},
    };
    Open(kH);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        chip->tcode = 128; // a step of 36
        std::copy(kOtpDacs.begin(), kOtpDacs.end(), chip->currentDac);
        const Dacs before = {0x1111, 0x2222, 0x3333, 0x4444};
        std::copy(before.begin(), before.end(), chip->defaultDac);
        Mark();
        DacRequest request{c.type, {9, 9, 9, 9}, c.step}; // the request's DACs are not read
        DebugCapture log;
        ASSERT_TRUE(Ops().FpSetRegDac(chip, c.index, &request));
        EXPECT_EQ(Default(), c.expected);
        EXPECT_EQ(Current(), kOtpDacs);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
        EXPECT_TRUE(Since().empty()); // the chip takes them with its next command
        EXPECT_EQ(ImageCommand(), ImageHeader(c.expected));
    }

    DebugCapture log;
    DacRequest bad{7, {}, 0};
    EXPECT_FALSE(HuSetDac(chip, 4, &bad));
    EXPECT_TRUE(log.Contains("invalid param: 07"));
    // Without a tcode there is no step unless the request brings one.
    chip->tcode = 0;
    std::copy(kOtpDacs.begin(), kOtpDacs.end(), chip->defaultDac);
    DacRequest raise{DAC_REQUEST_RAISE, {}, 0};
    EXPECT_FALSE(HuSetDac(chip, 4, &raise));
    EXPECT_TRUE(log.Contains("no tcode: dac step unknown"));
    EXPECT_EQ(Default(), kOtpDacs);
    raise.step = 2;
    EXPECT_TRUE(HuSetDac(chip, 4, &raise));
    EXPECT_EQ(Default(), (Dacs{0x40 + 32, 0x43, 0x44, 0x45}));
    EXPECT_FALSE(HuSetDac(nullptr, 4, &raise));
    EXPECT_FALSE(HuSetDac(chip, 4, nullptr));
}

// Reading the H registers (as the factory test does before a DAC change) leaves the DACs its
// commands carry: register 0x220 holds DAC 0 sixteen times over.
TEST_F(ModelDacTest, HRegisterReadKeepsTheCommandDacs)
{
    Open(kH);
    Bytes otp = Otp();
    ASSERT_TRUE(Ops().FpCheckOtp(chip, otp.data(), 64));
    ASSERT_TRUE(BuildConfig(otp));
    const BYTE dac0[2] = {0x08, 0x04}; // 0x408: DAC 0x40
    ASSERT_TRUE(FpMcuWriteReg(chip, 0x0220, dac0, 2));
    UINT16 out[4] = {};
    ASSERT_TRUE(Ops().FpGetRegDac(chip, 4, out));
    EXPECT_EQ(out[0], 0x0408);
    EXPECT_EQ(Default(), kOtpDacs);

    // The factory test's cycle: read, raise, restore; the commands carry the OTP's DACs again.
    DacRequest raise{DAC_REQUEST_RAISE, {out[0], out[1], out[2], out[3]}, 0};
    ASSERT_TRUE(Ops().FpSetRegDac(chip, 4, &raise));
    EXPECT_EQ(Default()[0], 0x40 + 16 * (4608 / 32));
    DacRequest restore{DAC_REQUEST_RESTORE, {}, 0};
    ASSERT_TRUE(Ops().FpSetRegDac(chip, 4, &restore));
    EXPECT_EQ(ImageCommand(), ImageHeader(kOtpDacs));
}

TEST_F(ModelDacTest, HsDacsFromTheOtp)
{
    const struct {
        const char* what;
        std::function<void(Bytes&)> spoil;
        bool found;
        Dacs dacs;
    } cases[] = {
        {"factory", [](Bytes&) {}, true, kOtpDacs},
        {"ft block spoiled, its DAC CRC good", [](Bytes& o) { o[61] ^= 0x01; }, true, kOtpDacs},
        {"ft DACs spoiled, mt block good",
         [](Bytes& o) {
             o[50] = 0x10;
             o[51] = 0x11;
         },
         true, kOtpDacs},
        {"one DAC differs, every check fails",
         [](Bytes& o) {
             o[52] = 0x99;
             o[22] ^= 0x01;
         },
         true,
         {0x40, 0x41, 0x41, 0x43}},
        {"two DACs differ",
         [](Bytes& o) {
             o[52] = 0x99;
             o[53] = 0x98;
             o[22] ^= 0x01;
         },
         false,
         {0x77, 0x77, 0x77, 0x77}},
    };
    Open(kHS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes otp = Otp();
        c.spoil(otp);
        const Bytes given = otp;
        std::fill(chip->defaultDac, chip->defaultDac + 4, 0x77);
        std::fill(chip->currentDac, chip->currentDac + 4, 0x77);
        DebugCapture log;
        ASSERT_TRUE(BuildConfig(otp)); // the configuration is built either way
        EXPECT_EQ(Default(), c.dacs);
        EXPECT_EQ(Current(), c.dacs);
        EXPECT_EQ(log.Contains("no dac"), !c.found);
        EXPECT_EQ(otp, given); // nothing is repaired in the caller's buffer
    }
}

TEST_F(ModelDacTest, HsTcodeFromItsTwoCopies)
{
    const struct {
        BYTE a, c, b; // bytes 42, 43, 45
        UINT16 tcode, diff;
        const char* line;
    } cases[] = {
        {0x35, 0xCA, 0x36, 64, 58, "tcode: 0x40, diff: 0x3a"},
        {0x00, 0xCA, 0x35, 64, 58, "tcode: 0x40, diff: 0x3a"},
        {0x00, 0x00, 0x00, 128, 21, " -->failed"},
        {0x35, 0x00, 0x36, 128, 21, "no tcode and diff"},
    };
    Open(kHS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes otp = Otp();
        otp[42] = c.a;
        otp[43] = c.c;
        otp[45] = c.b;
        DebugCapture log;
        ASSERT_TRUE(BuildConfig(otp));
        EXPECT_EQ(chip->tcode, c.tcode);
        EXPECT_EQ(chip->diff, c.diff);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
}

// The HS and J writer: the registers it writes, then the DAC header of the next image and
// finger-detect commands, which follows what the registers now hold.
TEST_F(ModelDacTest, HsAndJDacWriterAndTheHeaderThatFollowsIt)
{
    const struct {
        const char* what;
        INT32 index;
        UINT32 type;
        Dacs request;
        std::vector<std::pair<UINT16, UINT16>> writes; // register, value, in this order
        Dacs current;                                  // afterwards, from kOtpDacs
    } cases[] = {
        {"raise all four",
         4,
         1,
         {},
         {{0x0220, (0x5A << 4) | 8}, {0x0236, 0x5B}, {0x0238, 0x5C}, {0x023A, 0x5D}},
         {0x5A, 0x5B, 0x5C, 0x5D}},
        {"lower DAC 0", 0, 2, {}, {{0x0220, (0x26 << 4) | 8}}, {0x26, 0x41, 0x42, 0x43}},
        {"set DAC 2", 2, 0, {1, 2, 0x77, 4}, {{0x0238, 0x77}}, {0x40, 0x41, 0x77, 0x43}},
        {"set all four",
         4,
         0,
         {1, 2, 3, 4},
         {{0x0220, 0x18}, {0x0236, 2}, {0x0238, 3}, {0x023A, 4}},
         {1, 2, 3, 4}},
    };
    for (std::uint16_t model : {kHS, kJ}) {
        for (const auto& c : cases) {
            Open(model);
            SCOPED_TRACE(testing::Message() << fp->property->name << ": " << c.what);
            // J's sensor keeps one DAC byte for all four: give it the HS DACs to compare alike.
            std::copy(kOtpDacs.begin(), kOtpDacs.end(), chip->defaultDac);
            std::copy(kOtpDacs.begin(), kOtpDacs.end(), chip->currentDac);
            chip->tcode = 128;
            Mark();
            DacRequest request{c.type, {c.request[0], c.request[1], c.request[2], c.request[3]}, 0};
            DebugCapture log;
            ASSERT_TRUE(Ops().FpSetRegDac(chip, c.index, &request));
            EXPECT_TRUE(log.Contains("dac delta: 0x1a, imageTcode: 0x80"));
            const auto sent = Since();
            ASSERT_EQ(sent.size(), 1 + c.writes.size());
            EXPECT_EQ(sent[0].command, FP_MCU_CMD_IDLE);
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                EXPECT_EQ(sent[1 + i].command, FP_MCU_CMD_WRITE_REG);
                EXPECT_EQ(sent[1 + i].payload, WritePayload(c.writes[i].first, c.writes[i].second));
                EXPECT_EQ(link->mcu.ChipRegister(c.writes[i].first), c.writes[i].second);
            }
            EXPECT_EQ(Current(), c.current);
            EXPECT_EQ(Default(), kOtpDacs); // the OTP's, for a restore
            EXPECT_EQ(ImageCommand(), ImageHeader(c.current));
            ASSERT_TRUE(Ops().FpSwitchToFdtDown(chip, nullptr, 0));
            EXPECT_EQ(Dacs(link->mcu.Sensor().FdtDacs()), c.current);

            // Restore: the registers and the header are the OTP's again.
            DacRequest restore{DAC_REQUEST_RESTORE, {}, 0};
            ASSERT_TRUE(Ops().FpSetRegDac(chip, 4, &restore));
            EXPECT_EQ(link->mcu.ChipRegister(0x0220), (0x40 << 4) | 8);
            EXPECT_EQ(link->mcu.ChipRegister(0x023A), 0x43);
            EXPECT_EQ(Current(), kOtpDacs);
        }
    }
}

TEST_F(ModelDacTest, HsAndJDacWriterRefusals)
{
    for (std::uint16_t model : {kHS, kJ}) {
        Open(model);
        SCOPED_TRACE(fp->property->name);
        std::copy(kOtpDacs.begin(), kOtpDacs.end(), chip->currentDac);
        DebugCapture log;
        DacRequest raise{DAC_REQUEST_RAISE, {}, 0};
        EXPECT_FALSE(Ops().FpSetRegDac(chip, 5, &raise));
        EXPECT_TRUE(log.Contains("invalid param, DacIndex: 5"));
        DacRequest bad{9, {}, 0};
        EXPECT_FALSE(Ops().FpSetRegDac(chip, 4, &bad));
        EXPECT_TRUE(log.Contains("invalid param: 09"));
        EXPECT_FALSE(Ops().FpSetRegDac(chip, 4, nullptr));
        EXPECT_TRUE(Since().empty());
        EXPECT_EQ(Current(), kOtpDacs);

        // A write that fails leaves the header at what the chip last took.
        link->mcu.SetRemoved(true);
        EXPECT_FALSE(Ops().FpSetRegDac(chip, 4, &raise));
        EXPECT_TRUE(log.Contains(" -->failed"));
        EXPECT_EQ(Current(), kOtpDacs);
    }
}

TEST_F(ModelDacTest, JDacByteKeptTwice)
{
    const struct {
        BYTE dac, copy, check; // bytes 31, 26, 27
        bool found;
        UINT16 value;
    } cases[] = {
        {0x40, 0x11, 0xBF, true, 0x40}, // checked, whatever the copy holds
        {0x00, 0x40, 0xBF, true, 0x40}, // the copy, checked
        {0x40, 0x40, 0x00, true, 0x40}, // the two agree, the check does not
        {0x41, 0x40, 0x00, false, 0},   {0x00, 0x00, 0xFF, false, 0},
    };
    Open(kJ);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.dac) << " " << int(c.copy) << " " << int(c.check));
        Bytes otp = Otp();
        otp[31] = c.dac;
        otp[26] = c.copy;
        otp[27] = c.check;
        std::fill(chip->defaultDac, chip->defaultDac + 4, 0x77);
        std::fill(chip->currentDac, chip->currentDac + 4, 0x77);
        DebugCapture log;
        ASSERT_TRUE(BuildConfig(otp));
        const Dacs expected =
            c.found ? Dacs{c.value, c.value, c.value, c.value} : Dacs{0x77, 0x77, 0x77, 0x77};
        EXPECT_EQ(Default(), expected);
        EXPECT_EQ(Current(), expected);
        EXPECT_EQ(log.Contains("no valid dac"), !c.found);
    }
}

// The J factory-test image is the plain command; the sensor takes it at the DACs its registers
// hold, which the writer moved.
TEST_F(ModelDacTest, JFactoryImageUsesTheRegisters)
{
    Open(kJ);
    ASSERT_TRUE(BuildConfig(Otp())); // DAC 0x48 for all four
    ASSERT_EQ(Current(), (Dacs{0x48, 0x48, 0x48, 0x48}));
    DacRequest raise{DAC_REQUEST_RAISE, {}, 0};
    ASSERT_TRUE(Ops().FpSetRegDac(chip, 4, &raise));
    const Dacs raised = {0x48 + 26, 0x48 + 26, 0x48 + 26, 0x48 + 26};
    Mark();
    Bytes buffer(16384);
    ASSERT_TRUE(Ops().FpGetImageForMP(chip, 0, nullptr, buffer.data(), static_cast<UINT32>(buffer.size())));
    EXPECT_EQ(Since().back().payload, (Bytes{0x01, 0x00}));
    EXPECT_FALSE(link->mcu.Sensor().ImageDacsFromHeader());
    EXPECT_EQ(Dacs(link->mcu.Sensor().ImageDacs()), raised);
    EXPECT_EQ(ImageCommand(), ImageHeader(raised));
    EXPECT_TRUE(link->mcu.Sensor().ImageDacsFromHeader());
}

} // namespace
