// The simulated HV sensors: which model the MCU plays, their factory OTP, the request forms they
// take, and frames whose level follows the high DAC.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "sim/sim_crc.h"
#include "sim/sim_image.h"
#include "sim/sim_mcu.h"
#include "sim/sim_sensor_hv.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the lookup directly, so the id must be one the HV table knows. Later code compares
// the address of the result, which needs the lookup to return the same object on each call.
const SimChipModel& FnHv()
{
    return *SimHvChipModelFind(0x220C);
}
const SimChipModel& HuHv()
{
    return *SimHvChipModelFind(0x220F);
}

TEST(SimSensorHv, TheMcuPlaysTheHvModelWhenAsked)
{
    // The chip id alone does not pick the model: 0x220C gives NV7480 with the HV flag and NV7450
    // without it, both with 32 OTP bytes.
    const struct {
        std::uint16_t chipId;
        bool hv;
        const char* name;
        std::size_t otp;
    } cases[] = {{0x220C, true, "NV7480", 32},
                 {0x220F, true, "NV7490", 64},
                 {0x220C, false, "NV7450", 32},
                 {0x220F, false, "NV7440 K2", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimMcuConfig config;
        config.chipId = c.chipId;
        config.hvSeries = c.hv;
        SimMcu mcu(config);
        EXPECT_TRUE(mcu.ConfigOk());
        EXPECT_STREQ(mcu.ChipModel().name, c.name);
        EXPECT_EQ(mcu.HvSensor() != nullptr, c.hv);
        EXPECT_EQ(mcu.ChipOtp().size(), c.otp);
        if (c.hv) {
            EXPECT_EQ(mcu.ChipOtp(), SimHvOtp(mcu.ChipModel()));
        }
    }
    SimMcuConfig unknown;
    unknown.chipId = 0x2202; // an F model without an HV twin
    unknown.hvSeries = true;
    SimMcu mcu(unknown);
    // The F model exists, but asking for its HV form is reported as a bad configuration and leaves
    // no HV sensor behind.
    EXPECT_FALSE(mcu.ConfigOk());
    EXPECT_EQ(mcu.HvSensor(), nullptr);
}

// One CRC-8 over every byte but the check byte: 25 of FnHv's 32, 30 of HuHv's 64.
TEST(SimSensorHv, FactoryOtpCarriesItsCrc)
{
    for (const SimChipModel* model : {&FnHv(), &HuHv()}) {
        SCOPED_TRACE(model->name);
        const Bytes otp = SimHvOtp(*model);
        const std::size_t check = model == &FnHv() ? 25 : 30;
        // Joins the bytes before and after the check byte, 31 of 32 for FnHv and 63 of 64 for
        // HuHv, because the CRC runs over them as one sequence.
        Bytes covered(otp.begin(), otp.begin() + static_cast<std::ptrdiff_t>(check));
        covered.insert(covered.end(), otp.begin() + static_cast<std::ptrdiff_t>(check) + 1, otp.end());
        EXPECT_EQ(SimCrc8(covered), otp[check]);
        const Bytes damaged = SimHvOtp(*model, true);
        EXPECT_NE(damaged, otp);
        EXPECT_EQ(damaged[check], otp[check]) << "a covered byte is spoiled, not the check";
    }
    const Bytes fn = SimHvOtp(FnHv());
    // Fixed bytes at positions that differ by model: 0xA0 is at 22 in one and at 26 in the other.
    EXPECT_EQ((Bytes{fn[17], fn[22], fn[23], fn[31]}), (Bytes{0x0A, 0xA0, 99, 0xC0}));
    const Bytes hu = SimHvOtp(HuHv());
    EXPECT_EQ((Bytes{hu[23], hu[26], hu[27], hu[33], hu[40]}), (Bytes{0x8A, 0xA0, 50, 0xC0, 0x80}));
}

TEST(SimSensorHv, RequestFormsOfEachModel)
{
    // Four words, low byte first: 1, 2, 3, 4. They differ so that the readback at the end also
    // proves their order.
    const Bytes hdr = {1, 0, 2, 0, 3, 0, 4, 0};
    // Takes the head by value, so the caller's bytes stay as they are, then appends the tail and
    // the given number of zeros.
    const auto with = [](Bytes head, const Bytes& tail, std::size_t zeros = 0) {
        head.insert(head.end(), tail.begin(), tail.end());
        head.resize(head.size() + zeros, 0);
        return head;
    };
    // The rows pair each accepted form with near misses. A finger-detect request with a base has
    // 26 bytes on both models: 2 + 24 on FnHv, 2 + 8 + 16 on HuHv, where the header takes up part
    // of the space.
    const struct {
        const char* what;
        bool hu;
        int kind; // 0 image, 1 finger-detect down, 2 up, 3 manual base
        Bytes payload;
        bool taken;
    } cases[] = {
        {"FnHv image: one DAC word", false, 0, {0x01, 0x06, 0xA0, 0x00}, true},
        {"FnHv image with bit 6, second row select", false, 0, {0xC1, 0x10, 0xA0, 0x00}, true},
        {"FnHv image with four DAC words", false, 0, with({0x01, 0x06}, hdr), false},
        {"FnHv image with a HuHv row select", false, 0, {0x01, 0x03, 0xA0, 0x00}, false},
        {"HuHv image: four DAC words", true, 0, with({0x81, 0x01}, hdr), true},
        {"HuHv image with an unknown mode", true, 0, with({0x02, 0x01}, hdr), false},
        {"FnHv down: the F-family code", false, 1, {0x0C, 0x00}, true},
        {"FnHv up with a base", false, 2, with({0x0E, 0x01}, {}, 24), true},
        {"FnHv down with the HV code", false, 1, {0x8C, 0x00}, false},
        {"HuHv down: code and header", true, 1, with({0x8C, 0x00}, hdr), true},
        {"HuHv up with a base", true, 2, with(with({0x8E, 0x01}, hdr), {}, 16), true},
        {"HuHv down without its header", true, 1, {0x8C, 0x00}, false},
        {"HuHv manual base", true, 3, with(with({0x8D, 0x01}, hdr), {}, 16), true},
        {"HuHv manual base without a base", true, 3, with({0x0D, 0x01}, hdr), true},
        {"FnHv manual base", false, 3, with({0x8D, 0x01}, {}, 24), true},
        {"manual base with flag 0", false, 3, with({0x8D, 0x00}, {}, 24), false},
        {"manual base of a wrong size", false, 3, with({0x8D, 0x01}, {}, 12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sensor for each row, so the values read back below cannot come from an earlier
        // request.
        SimSensorHv sensor(c.hu ? HuHv() : FnHv());
        bool taken = false;
        switch (c.kind) {
        case 0:
            taken = sensor.TakeImageRequest(c.payload);
            break;
        case 1:
        case 2:
            taken = sensor.TakeFdtRequest(c.kind == 1 ? 0x32 : 0x34, c.payload);
            break;
        default:
            taken = sensor.TakeManualBase(c.payload);
            break;
        }
        EXPECT_EQ(taken, c.taken);
        if (taken && c.kind == 0) {
            EXPECT_EQ(sensor.LastImageRequest().mode, c.payload[0]);
            EXPECT_EQ(sensor.LastImageRequest().select, c.payload[1]);
        }
        // Only the HuHv finger-detect forms carry the four DAC words; image requests are checked
        // by mode and row select instead.
        if (taken && c.hu && c.kind != 0) {
            EXPECT_EQ(sensor.LastHeaderDacs(), (std::array<std::uint16_t, 4>{1, 2, 3, 4}));
        }
    }
}

double Mean(const std::vector<std::uint16_t>& pixels)
{
    // The 0.0 makes the sum run in double. The list must not be empty, as its size is the divisor.
    return std::accumulate(pixels.begin(), pixels.end(), 0.0) / static_cast<double>(pixels.size());
}

// Each DAC unit moves the level by the chip's factor: 0.326 x tcode 100 on HuHv, 0.283 x 100 on
// FnHv; the level at the OTP DAC is 3200.
TEST(SimSensorHv, FrameLevelFollowsTheDac)
{
    const struct {
        const SimChipModel* model;
        Bytes request; // image request at DAC 0xA9
        double perDac;
    } cases[] = {
        {&FnHv(), {0x01, 0x06, 0xA9, 0x00}, 28.3},
        {&HuHv(), {0x01, 0x03, 0xAB, 0x00, 0xA9, 0x00, 0xAD, 0x00, 0xAF, 0x00}, 32.6}, // the smallest word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model->name);
        SimSensorHv sensor(*c.model);
        const SimGreyImage none;
        // Before a request the sensor uses the OTP DAC, which makes the first mean the reference
        // for the drop measured below.
        EXPECT_EQ(sensor.ImageDac(), kSimHvOtpDacH) << "before any request";
        const double atOtp = Mean(sensor.Pixels(none, false, 0));
        EXPECT_NEAR(atOtp, kSimHvLevelAtOtpDac, 8);
        ASSERT_TRUE(sensor.TakeImageRequest(c.request));
        EXPECT_EQ(sensor.ImageDac(), 0xA9);
        // The request is 9 DAC units above the OTP value, so the mean falls by 9 x 28.3 = 254.7 on
        // FnHv and 9 x 32.6 = 293.4 on HuHv. The tolerance of 2 leaves room for rounding.
        EXPECT_NEAR(atOtp - Mean(sensor.Pixels(none, false, 0)), 9 * c.perDac, 2);
        // Both ends lie far outside the range: on FnHv, DAC 0 would give 3200 + 160 x 28.3 = 7728
        // and 0x1FF would give a negative level.
        EXPECT_EQ(sensor.LevelAt(0), 4095) << "held in 12 bits";
        EXPECT_EQ(sensor.LevelAt(0x1FF), 0);

        // Broken pixels keep their level whatever the DAC.
        sensor.SetBrokenPixels(5);
        const auto pixels = sensor.Pixels(none, false, 0);
        const std::size_t w = c.model->width;
        // The broken pixels lie side by side in the second row from its second column, index w + 1
        // to w + 5. The one after them must follow the DAC again, near 2945 on FnHv, well away
        // from 2000.
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(pixels[w + 1 + i], 2000);
        EXPECT_NE(pixels[w + 6], 2000);

        // A finger darkens the frame; the frame packs the pixels in the model's layout.
        SimChip chip(*c.model, 1);
        const SimGreyImage finger = SimImageSynthetic(c.model->width, c.model->height);
        // Both means are taken at the same DAC and with the same broken pixels, so the finger is
        // the one difference between them.
        EXPECT_LT(Mean(sensor.Pixels(finger, true, 0)), Mean(pixels));
        const Bytes frame = sensor.Frame(chip, finger, true, 0);
        EXPECT_EQ(frame.size(), SimFrameSampleSize(*c.model));
        // This equality relies on Pixels giving the same samples again for the same arguments and
        // sensor state.
        EXPECT_EQ(frame, chip.PackFrame(sensor.Pixels(finger, true, 0)));
    }
}

} // namespace
} // namespace diro::sim
