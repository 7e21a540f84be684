// F-series OTP checks: every layout the 32-byte check accepts or refuses, through each model's
// check operation and the OTP the simulated sensor serves; and the three blocks of the 64-byte
// check.
#include <gtest/gtest.h>

#include "chip/chip_fser_fixture.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "sim/sim_sensor_f.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimOtpKind;
using diro::sim::SimOtpRecipe;
using diro::test::Bytes;
using diro::test::DebugCapture;

class FSerOtpTest : public diro::test::FSerChipTest {
protected:
    // The OTP as the host reads it from a sensor that serves `otp`.
    Bytes Served(const Bytes& otp)
    {
        link->mcu.Sensor().SetOtp(otp);
        Bytes read(otp.size(), 0xEE);
        EXPECT_TRUE(Ops().FpGetOtp(chip, read.data(), static_cast<UINT32>(read.size())));
        EXPECT_EQ(read, otp);
        return read;
    }
};

// Bytes 8..17 and 30 zero: passes whatever the rest holds. Byte 30 the plain sum of 0..19, 29, 31.
Bytes BlankByHand()
{
    Bytes otp(32, 0xFF);
    for (int i = 8; i <= 17; ++i)
        otp[static_cast<std::size_t>(i)] = 0;
    otp[30] = 0;
    return otp;
}

Bytes SumByHand()
{
    Bytes otp(32, 1); // bytes 0..19 add up to 20
    otp[26] = 0x11;
    otp[27] = 0x22;
    otp[28] = 0x33;
    otp[29] = 5;
    otp[31] = 7;
    otp[30] = 32;
    return otp;
}

TEST_F(FSerOtpTest, FamilyCheckOfEveryThirtyTwoByteModel)
{
    const struct {
        const char* what;
        SimOtpKind kind;
        Bytes (*byHand)(); // a fixture written out here instead of a recipe
        bool passes;
        bool clears; // bytes 26..28 come back 0: a layout that does not cover them
    } cases[] = {
        {"factory", SimOtpKind::Valid, nullptr, true, false},
        {"blank", SimOtpKind::Blank, nullptr, true, true},
        {"blank by hand", SimOtpKind::Blank, BlankByHand, true, true},
        {"sum", SimOtpKind::Sum, nullptr, true, true},
        {"sum by hand", SimOtpKind::Sum, SumByHand, true, true},
        {"old crc", SimOtpKind::OldCrc, nullptr, true, true},
        {"long crc", SimOtpKind::LongCrc, nullptr, true, false},
        {"short crc", SimOtpKind::ShortCrc, nullptr, true, false},
        {"short marker with the long crc", SimOtpKind::ShortMarkerLongCrc, nullptr, false, false},
        {"damaged", SimOtpKind::Damaged, nullptr, false, false},
    };
    for (std::uint16_t chipId : {0x2202, 0x220C, 0x2208, 0x2205}) {
        Open(chipId);
        const bool fn = chipId == 0x220C;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << fp->property->name << ": " << c.what);
            // The Fn model's check reads its offset byte as 0: a fixture by hand has it 0 already.
            if (c.byHand != nullptr && fn) continue;
            const Bytes factory =
                c.byHand != nullptr ? c.byHand() : SimOtpRecipe(link->mcu.ChipModel(), c.kind);
            ASSERT_EQ(factory.size(), 32u);
            Bytes otp = Served(factory);
            DebugCapture log;
            EXPECT_EQ(Ops().FpCheckOtp(chip, otp.data(), 32) != FALSE, c.passes);
            EXPECT_TRUE(log.Contains(c.passes ? "check otp OK" : "check otp failed")) << log.Text();
            Bytes expected = factory;
            if (c.clears) expected[26] = expected[27] = expected[28] = 0;
            EXPECT_EQ(otp, expected); // the Fn offset byte (17) included, pass or fail
            if (fn) {
                EXPECT_EQ(otp[17], 0x26);
            }
        }
    }
}

TEST_F(FSerOtpTest, SizeAndPointerRefusalsReadNothing)
{
    Open(0x220C);
    Bytes otp = SimOtpRecipe(link->mcu.ChipModel(), SimOtpKind::Blank);
    otp.resize(33, 0);
    const Bytes before = otp;
    DebugCapture log;
    EXPECT_FALSE(Ops().FpCheckOtp(chip, otp.data(), 31));
    EXPECT_TRUE(log.Contains("invalid param, otp size: 31"));
    EXPECT_FALSE(Ops().FpCheckOtp(chip, otp.data(), 33));
    EXPECT_TRUE(log.Contains("invalid param, otp size: 33"));
    EXPECT_FALSE(TarselFSerCheckSensorOtp(otp.data(), 31));
    EXPECT_EQ(otp, before); // a blank OTP of the wrong size keeps bytes 26..28 and byte 17
    log.Clear();
    EXPECT_FALSE(Ops().FpCheckOtp(chip, otp.data(), 0));
    EXPECT_TRUE(log.Contains("invalid param"));
    EXPECT_FALSE(Ops().FpCheckOtp(chip, nullptr, 32));
    EXPECT_FALSE(Ops().FpCheckOtp(nullptr, otp.data(), 32));
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_FALSE(TarselFSerCheckSensorOtp(nullptr, 32));
}

TEST_F(FSerOtpTest, SixtyFourByteCheckStopsAtTheFirstBadBlock)
{
    const struct {
        const char* what;
        SimOtpKind kind;
        const char* line;    // the last line
        const char* notSeen; // a block checked after it
    } cases[] = {
        {"factory", SimOtpKind::Valid, "Check otp OK", "is failed"},
        {"mt block", SimOtpKind::DamagedMt, "mt crc check is failed!", "ft crc check"},
        {"ft block", SimOtpKind::DamagedFt, "ft crc check is failed!", "cp crc check"},
        {"cp block", SimOtpKind::DamagedCp, "cp crc check is failed!", "Check otp OK"},
        {"factory byte", SimOtpKind::Damaged, "cp crc check is failed!", "Check otp OK"},
    };
    Open(0x220F);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes factory = SimOtpRecipe(link->mcu.ChipModel(), c.kind);
        ASSERT_EQ(factory.size(), 64u);
        const Bytes otp = Served(factory);
        DebugCapture log;
        const bool passes = c.kind == SimOtpKind::Valid;
        EXPECT_EQ(TarselHUCheckSensorOTP(otp.data(), 64) != FALSE, passes);
        EXPECT_EQ(TarselHU_OTPCRCCheck(otp.data()) != FALSE, passes);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_FALSE(log.Contains(c.notSeen));
        EXPECT_TRUE(log.Contains("temp_data[22]=0x"));
        EXPECT_EQ(log.Contains("Check otp failed"), !passes);
        EXPECT_EQ(otp, factory);
    }
    const Bytes otp = SimOtpRecipe(link->mcu.ChipModel(), SimOtpKind::Valid);
    DebugCapture log;
    EXPECT_FALSE(TarselHUCheckSensorOTP(otp.data(), 63));
    EXPECT_TRUE(log.Contains("invalid param, otp size: 63"));
    EXPECT_FALSE(TarselHUCheckSensorOTP(otp.data(), 32));
    EXPECT_FALSE(TarselHUCheckSensorOTP(nullptr, 64));
    EXPECT_FALSE(log.Contains("mt check CRC")); // no block was read
}

} // namespace
