// An SPI device whose sensor sits straight on the bus, end to end: the framework host runs the
// driver in chip mode against the simulated sensor on the SPI stand-in; the start-up thread reads
// the chip id from the chip, picks the direct-SPI descriptor and starts the F-series logic, which
// arms finger detection through the chip's own registers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselG.h"
#include "loader/capture_stack.h"
#include "platform/endian.h"
#include "platform/registry.h"
#include "sim/sim_test_settings.h"
#include "spi_stack.h"

namespace {

constexpr DWORD kWaitMs = 20000;
constexpr size_t kCaptureAnswer = 110448;

bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class SpiStackTest : public ::testing::TestWithParam<std::uint16_t> {
protected:
    void SetUp() override
    {
        platform::RegistryForgetForTest();
        ASSERT_NE(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Failed);
    }
    void TearDown() override { platform::RegistryForgetForTest(); }
};

TEST_P(SpiStackTest, ComesUpReadingTheChipOverSpi)
{
    diro::sim::SimSpiSensorConfig config;
    config.chipId = GetParam();
    host::SpiStack stack(config, true);
    std::string why;
    ASSERT_TRUE(stack.Up(&why, kWaitMs)) << why;
    EXPECT_EQ(stack.ChipIdRead(), static_cast<UINT32>(config.chipId) << 8 | config.chipRevision);
    ASSERT_NE(DevLoaderContext.fingerPrint, nullptr);
    EXPECT_EQ(DevLoaderContext.fingerPrint->property->chipId, config.chipId);
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
    EXPECT_GE(stack.Sim().Resets(), 1u); // the reset line was pulsed

    platform::host::PendingIo io =
        stack.Host().DeviceIoControl(kIoctlGetAttributes, {}, kAttributesRecordSize);
    ASSERT_TRUE(io.Wait(kWaitMs));
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_EQ(io.Information(), kAttributesRecordSize);

    // A capture arms finger-down detection on the chip itself; the finger's interrupt brings the
    // image over SPI and completes the request.
    platform::host::PendingIo capture =
        stack.Host().DeviceIoControl(kIoctlCaptureData, diro::test::CaptureParameters(2), kCaptureAnswer);
    ASSERT_TRUE(WaitFor([&] { return stack.Sim().ArmedFingerDetect() == 1; }));
    const std::size_t frames = stack.Sim().Frames();
    stack.Sim().FingerDown();
    ASSERT_TRUE(capture.Wait(kWaitMs));
    EXPECT_EQ(capture.Status(), STATUS_SUCCESS);
    EXPECT_GT(stack.Sim().Frames(), frames);
    const std::vector<BYTE> answer = capture.Output();
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(platform::LoadLe32(answer.data() + 4), 0u) << "WinBioHresult";
    EXPECT_EQ(platform::LoadLe32(answer.data() + 8), 1u) << "sensor status: accept";
    stack.Down();
    EXPECT_TRUE(stack.Host().Faults().empty());
}

// The loader's first guess (Fn) and a chip it must look up again (G).
INSTANTIATE_TEST_SUITE_P(Chips, SpiStackTest,
                         ::testing::Values(std::uint16_t{0x220C}, std::uint16_t{0x2208}));

} // namespace
