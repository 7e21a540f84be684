// The MCU loader with the Holtek and the STM32 back ends against their simulated MCUs on USB: the
// MCU is chosen through the loader's descriptor and checks out by its platform; a Holtek MCU has
// no key and no firmware step, an outdated STM32 application is replaced within the load without
// a re-enumeration; then the stack is built on the sensor behind it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Mcu/Holtek/Holtek.h"
#include "driver/DIRO/Mcu/Stm32/Stm32.h"
#include "loader/loader_start_fixture.h"
#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "sim/sim_holtek.h"
#include "sim/sim_stm32.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimHoltek;
using diro::sim::SimStm32;

// The simulated MCU's USB device.
platform::VirtualUsbDevice& UsbOf(SimHoltek& sim)
{
    return sim;
}
// The STM32 simulator holds its USB device as a separate object, while the Holtek one is itself
// the device. These two overloads hide that difference, so the fixture below needs no code per
// MCU.
platform::VirtualUsbDevice& UsbOf(SimStm32& sim)
{
    return sim.Usb();
}

// Not owned. Attach points it into sim_, and both the pipe write and the reader thread go through
// it. The reader uses it without a null check, so it may be cleared only after that thread is
// joined.
platform::VirtualUsbDevice* gDevice = nullptr;

// Takes the place of UsbWriteRaw in gMcuUsbPipeWrite. The context and target are ignored and the
// block goes to gDevice. It yields FALSE when no device is attached or the bulk-out fails.
BOOL DevicePipeWrite(PVOID, WDFIOTARGET, const BYTE* block, UINT32 length)
{
    ULONG written = 0;
    return gDevice != nullptr && NT_SUCCESS(gDevice->BulkOut(diro::sim::SimMcu::kBulkOutEndpoint,
                                                             std::span(block, length), &written));
}

template <typename Sim> class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved whole before three fields are overwritten, so that TearDown can put back the
        // process-wide settings for later tests.
        saved_ = gEnviroment;
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        // This global outlives a test, so a value left by an earlier load would otherwise carry
        // over into this one.
        gStm32ForcedUpdateDone = 0;
        // At scale 20 a wait of 1,000 ms takes 50 ms of real time. TearDown sets the scale back to
        // 1.
        platform::ClockSetScale(20); // the update's pauses
        gDevLoaderGetLogic = diro::test::GetEmptyLogic;
        env_.commandTarget = diro::test::FakeTarget();
        env_.primaryTarget = diro::test::FakeTarget();
    }
    void TearDown() override
    {
        // The order matters. The stack is unloaded while the simulator and reader still live, the
        // cancelled read then makes the reader return, and the simulator is destroyed only after
        // the join.
        gMcuDevLoader.Unload();
        if (sim_) UsbOf(*sim_).CancelBulkIn(diro::sim::SimMcu::kBulkInEndpoint);
        // Not joinable when Attach was never called. Destroying a std::thread that is still
        // joinable would end the process.
        if (reader_.joinable()) reader_.join();
        gMcuUsbPipeWrite = UsbWriteRaw;
        gDevice = nullptr;
        sim_.reset();
        gMcuDescriptor = &RealtekMcuDescriptor;
        gDevLoaderGetLogic = GetLogic;
        gEnviroment = saved_;
        platform::ClockSetScale(1);
    }
    // Must run before Load, which uses the descriptor and the pipe write set here. The thread
    // starts last because its loop reads gDevice at once.
    template <typename Config> void Attach(const McuDescriptor* descriptor, Config config)
    {
        gMcuDescriptor = descriptor;
        sim_ = std::make_unique<Sim>(std::move(config));
        gDevice = &UsbOf(*sim_);
        gMcuUsbPipeWrite = DevicePipeWrite;
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(70000);
            for (;;) {
                ULONG read = 0;
                // A failed read is the loop's single exit, and CancelBulkIn in TearDown brings it
                // about.
                if (!NT_SUCCESS(gDevice->BulkIn(diro::sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
                BOOL handled = FALSE;
                // Passes on the bytes read, not the buffer's size. The result is ignored because a
                // package that finds no MCU loaded is simply refused.
                DevLoaderRecvPackage(buffer.data(), read, &handled);
            }
        });
    }
    DevLoaderStatus Load() { return diro::test::LoadToLastStatus(&env_); }
    // The load built the whole stack on the simulated sensor.
    void ExpectStack(const McuDescriptor* descriptor, const DevLoaderStatus& status, UINT16 chipId)
    {
        EXPECT_EQ(status.reenum, 0u);
        EXPECT_EQ(status.done, 1u);
        EXPECT_EQ(status.status, 0u);
        EXPECT_EQ(DevLoaderContext.mcuDescriptor, descriptor);
        EXPECT_EQ(DevLoaderContext.fingerPrint, GetFingerPrintFromChipid(chipId));
        EXPECT_NE(DevLoaderContext.logicContext, nullptr);
    }
    // The null MCU context shows that a failed load leaves no MCU object behind.
    void ExpectFailed(const DevLoaderStatus& status)
    {
        EXPECT_EQ(status.done, 1u);
        EXPECT_EQ(status.status, DEV_LOADER_LOAD_FAILED);
        EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
    }

    diro::test::TempRoot root_;
    std::unique_ptr<Sim> sim_;
    std::thread reader_;
    DevLoaderEnv env_{};
    Enviroment saved_{};
};

using HoltekStartUp = StartUp<SimHoltek>;
using Stm32StartUp = StartUp<SimStm32>;

TEST_F(HoltekStartUp, StackIsBuiltOnTheSensorBehindTheReports)
{
    Attach(&HoltekMcuDescriptor, diro::sim::SimHoltekConfig{});
    // Load runs while the arguments are evaluated, so the loader's record is filled before
    // ExpectStack looks at it. The expected chip id comes from the simulator's own model, not from
    // a literal.
    ExpectStack(&HoltekMcuDescriptor, Load(), sim_->Core().ChipModel().chipId);
    // No key, no channel and no firmware on this MCU.
    for (const auto& c : sim_->Core().ReceivedCommands()) {
        const BYTE cmd = c.command;
        // The cast to int in the message prints a number; a BYTE would be streamed as a character.
        EXPECT_TRUE(cmd != 0xE0 && cmd != 0xE4 && cmd != 0xD0 && cmd != 0xF0 && cmd != 0xA4)
            << std::hex << int(cmd);
    }
    EXPECT_EQ(sim_->Counters().refusedChecksum, 0u);
}

TEST_F(HoltekStartUp, McuOfAnotherPlatformFailsTheLoad)
{
    diro::sim::SimHoltekConfig config;
    // The version names another platform than the attached descriptor expects, which is enough to
    // end the load in failure.
    config.version = "TARSEL_RTSEC_APP_10042";
    Attach(&HoltekMcuDescriptor, config);
    ExpectFailed(Load());
}

TEST_F(Stm32StartUp, OutdatedApplicationIsReplacedThenTheStackIsBuilt)
{
    diro::sim::SimStm32Config config;
    // Ends in 10010, while the load is expected to leave 10020 on the MCU, so exactly one erase
    // follows.
    config.appVersion = "NV7420_ST411SEC_APP_10010";
    Attach(&Stm32McuDescriptor, config);
    ExpectStack(&Stm32McuDescriptor, Load(), sim_->Usb().ChipModel().chipId);
    EXPECT_EQ(sim_->Version(), "NV7420_ST411SEC_APP_10020");
    EXPECT_EQ(sim_->Erases(), 1u);

    // The next load finds it current.
    gMcuDevLoader.Unload();
    // Runs against the same simulator with the same reader thread, so the application written by
    // the first load is still there.
    ExpectStack(&Stm32McuDescriptor, Load(), sim_->Usb().ChipModel().chipId);
    // The counter runs over both loads; a total still at 1 means the second load erased nothing.
    EXPECT_EQ(sim_->Erases(), 1u);
    EXPECT_EQ(sim_->Pieces().size(), 77u);
}

TEST_F(Stm32StartUp, McuOfAnotherPlatformFailsTheLoad)
{
    diro::sim::SimStm32Config config;
    config.appVersion = "TARSEL_RTSEC_APP_10042";
    Attach(&Stm32McuDescriptor, config);
    ExpectFailed(Load());
    // The wrong platform is refused before the application is erased.
    EXPECT_EQ(sim_->Erases(), 0u);
}

} // namespace
