// A chip context of an HV-series model on the simulated MCU playing that model, and the images of
// its captures as the MCU layer hands them on (parsed into 16-bit pixels) when asked.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chip/chip_fser_fixture.h"
#include "driver/Common/Galloc.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"
#include "sim/sim_sensor_hv.h"

namespace diro::test {

inline constexpr std::uint16_t kFnHvChipId = 0x220C;
inline constexpr std::uint16_t kHuHvChipId = 0x220F;

class HvChipTest : public FSerChipTest {
protected:
    void OpenHv(bool hu) { Open(hu ? kHuHvChipId : kFnHvChipId, hu ? &gTarselHuHv : &gTarselFnHv, true); }
    sim::SimSensorHv& Hv() { return *link->mcu.HvSensor(); }
    UINT32 ImageBytes() const { return FpGetImageSize(fp->property); }
    // Each image reaches the waiting command as the parse of the capture road makes it.
    void ParseImages()
    {
        link->imageFilter = [this](const Bytes& sample) {
            Bytes image(ImageBytes(), 0);
            EXPECT_TRUE(FpConvertImageSample(chip, sample.data(), static_cast<UINT32>(sample.size()),
                                             reinterpret_cast<UINT16*>(image.data()), ImageBytes()));
            return image;
        };
    }
    // The chip's OTP values, read from the sensor's factory OTP by the model's configuration.
    void LoadOtpValues()
    {
        Bytes otp = Hv().Otp();
        ChipConfig* config = nullptr;
        UINT32 size = 0;
        ASSERT_TRUE(Ops().FpGetChipConfig(chip, otp.data(), static_cast<UINT32>(otp.size()), &config, &size));
        gfree(config);
    }
};

inline std::vector<UINT16> AsWords(const Bytes& bytes)
{
    std::vector<UINT16> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), words.size() * 2);
    return words;
}

} // namespace diro::test
