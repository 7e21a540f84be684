// The MCU loader with the Hollin back end against the simulated Hollin MCU on USB: a fresh MCU
// gets its key and its application at the first start, which ends in a re-enumeration; the next
// start finds both current and builds the stack on the sensor behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Mcu/Hollin/UpdateFirmware.h"
#include "loader/loader_start_fixture.h"
#include "mcu/hollin_fixture.h"
#include "sim/sim_crc.h"

namespace {

using diro::sim::SimHollin;
using diro::sim::SimHollinConfig;
using Bytes = std::vector<BYTE>;

// The application image of the test: its body names it, as the simulator takes bodies.
Bytes AppImage(const std::string& name)
{
    // Builds length byte, name, 2000-byte body and CRC. For a 25-character name that is 1 + 25 +
    // 2000 + 4 = 2030 bytes.
    Bytes image{static_cast<BYTE>(name.size())};
    image.insert(image.end(), name.begin(), name.end());
    Bytes body(2000, 0x5A);
    std::copy(name.begin(), name.end(), body.begin());
    // The name in the body is padded with zeros up to byte 64, so a name must not be longer than
    // that.
    std::fill(body.begin() + static_cast<std::ptrdiff_t>(name.size()), body.begin() + 64, 0);
    image.insert(image.end(), body.begin(), body.end());
    // Taken before the CRC itself is appended, so it covers the length byte, the name and the
    // body; it is stored low byte first.
    const UINT32 crc = diro::sim::SimCrc32(image);
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<BYTE>(crc >> (8 * i)));
    return image;
}

// Runs the real loader and Hollin back end against a simulator, with a thread of its own carrying
// the device's replies back to the loader. The logic is an empty one, as only the MCU start-up is
// tested. The simulator lives across several loads in a test, so its key and application persist
// as on a real device.
class HollinStartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gEnviroment;
        savedFirmware_ = gHollinFirmware;
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
        ASSERT_TRUE(diro::sim::SimHollinWriteTestGuard());
        platform::ClockSetScale(20); // the pause after the switch to IAP
        appImage_ = AppImage("TARSEL_QP540SEC_APP_10050");
        // Points into appImage_, which must therefore keep its buffer until TearDown has put the
        // saved firmware table back.
        app_ = {appImage_.data(), static_cast<UINT32>(appImage_.size()), 0};
        gHollinFirmware.app = &app_;
        gMcuDescriptor = &HollinMcuDescriptor;
        gDevLoaderGetLogic = diro::test::GetEmptyLogic;
        env_.commandTarget = diro::test::FakeTarget();
        env_.primaryTarget = diro::test::FakeTarget();
    }
    void TearDown() override
    {
        // The unload comes first, while the simulator and the reader can still answer the loader.
        gMcuDevLoader.Unload();
        // The reader blocks in its bulk read; the cancel makes that read fail and so ends the
        // thread. Joining without it would hang. A test that never called Attach has no simulator
        // and no thread.
        if (sim_) sim_->Usb().CancelBulkIn(diro::sim::SimMcu::kBulkInEndpoint);
        if (reader_.joinable()) reader_.join();
        gMcuUsbPipeWrite = UsbWriteRaw;
        // The global pointer is cleared before the simulator it names is destroyed.
        diro::test::gHollinSim = nullptr;
        sim_.reset();
        gMcuDescriptor = &RealtekMcuDescriptor;
        gDevLoaderGetLogic = GetLogic;
        gHollinFirmware = savedFirmware_;
        gEnviroment = saved_;
        platform::RegistryForgetForTest();
        platform::ClockSetScale(1);
    }
    void Attach(SimHollinConfig config)
    {
        sim_ = std::make_unique<SimHollin>(std::move(config));
        // The simulator pointer is set before the pipe write is redirected, and both before the
        // reader starts, so no transfer meets a half-made set-up.
        diro::test::gHollinSim = sim_.get();
        diro::test::gHollinBlocksLeft = 0;
        gMcuUsbPipeWrite = diro::test::HollinPipeWrite;
        // Stands in for the driver's USB reader: each bulk package goes straight to the loader's
        // receive function, on this thread, while Load waits on the test's.
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(70000);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim_->Usb().BulkIn(diro::sim::SimMcu::kBulkInEndpoint, buffer, &read)))
                    return;
                BOOL handled = FALSE;
                DevLoaderRecvPackage(buffer.data(), read, &handled);
            }
        });
    }
    DevLoaderStatus Load() { return diro::test::LoadToLastStatus(&env_); }

    diro::test::TempRoot root_;
    std::unique_ptr<SimHollin> sim_;
    std::thread reader_;
    DevLoaderEnv env_{};
    Bytes appImage_;
    HollinAppFirmware app_{};
    HollinFirmwareImages savedFirmware_{};
    Enviroment saved_{};
};

TEST_F(HollinStartUp, FreshMcuGetsItsKeyAndApplicationThenTheStackIsBuilt)
{
    SimHollinConfig config;
    // One version behind the image from SetUp, 10049 against 10050, so the first load has an
    // update to make.
    config.appVersion = "TARSEL_QP540SEC_APP_10049";
    Attach(config);

    const DevLoaderStatus first = Load();
    EXPECT_EQ(first.reenum, 1u);
    EXPECT_EQ(first.done, 1u);
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(DevLoaderContext.logicContext, nullptr) << "a re-enumerating load builds no stack";
    EXPECT_TRUE(sim_->KeyStore().HasKey());
    // The key and the new application share a single pass through the IAP: one erase serves both.
    EXPECT_EQ(sim_->Erases(), 1u) << "no key: sent to its IAP for one";
    EXPECT_EQ(sim_->Version(), "TARSEL_QP540SEC_APP_10050");

    // The device came back with the new application.
    gMcuDevLoader.Unload();
    // Marks where the second load's commands begin, so that the check below leaves out those of
    // the first.
    const size_t before = sim_->Usb().ReceivedCommands().size();
    const DevLoaderStatus second = Load();
    EXPECT_EQ(second.reenum, 0u);
    EXPECT_EQ(second.done, 1u);
    EXPECT_EQ(second.status, 0u);
    EXPECT_EQ(DevLoaderContext.mcuDescriptor, &HollinMcuDescriptor);
    EXPECT_EQ(DevLoaderContext.fingerPrint, GetFingerPrintFromChipid(sim_->Usb().ChipModel().chipId));
    ASSERT_NE(DevLoaderContext.logicContext, nullptr);
    // Still the one erase from the first load: an MCU with a key and the current version is not
    // sent to its IAP again.
    EXPECT_EQ(sim_->Erases(), 1u);
    for (size_t i = before; i < sim_->Usb().ReceivedCommands().size(); ++i) {
        const BYTE cmd = sim_->Usb().ReceivedCommands()[i].command;
        // The second start must send none of these three commands, since key and application are
        // already in place.
        EXPECT_TRUE(cmd != 0xE0 && cmd != 0xF0 && cmd != 0xA4) << std::hex << int(cmd);
    }
    EXPECT_EQ(gHollinChipLookup, GetFingerPrintFromChipid) << "the loader names the sensor for the update";
}

TEST_F(HollinStartUp, McuOfAnotherPlatformFailsTheLoad)
{
    SimHollinConfig config;
    // The name says RTSEC where the image says QP540SEC. The load must refuse on that alone,
    // before any erase or key write, so the simulator stays as it was.
    config.appVersion = "TARSEL_RTSEC_APP_10042";
    Attach(config);
    const DevLoaderStatus status = Load();
    // A refused load still counts as done; the failure shows only in the status.
    EXPECT_EQ(status.done, 1u);
    EXPECT_EQ(status.status, DEV_LOADER_LOAD_FAILED);
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
    EXPECT_EQ(sim_->Erases(), 0u);
    EXPECT_FALSE(sim_->KeyStore().HasKey());
}

} // namespace
