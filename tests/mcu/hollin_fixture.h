// Helpers of the Hollin back end's tests: a Hollin MCU context over the simulated Hollin MCU, on
// USB (a pipe write into the simulator and a reader thread that hands its packages to
// RecvPackage, as the USB continuous reader does) or on SPI (the framework host with the
// simulator as the SPB device behind the SPB and GPIO targets, and its interrupt calling
// InterruptIsr). The running MCU context of the device loader is the test's.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/Mcu/Hollin/Hollin.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/registry.h"
#include "sim/sim_hollin.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/mini_driver.h"
#include "support/temp_root.h"

namespace diro::test {

inline sim::SimHollin* gHollinSim = nullptr;
// A package whose type nibble and command byte make this return true is not written (its first
// block fails); the hub then sees a failed transfer.
inline std::function<bool(BYTE type, BYTE cmd)> gHollinFailPackage;
inline UINT32 gHollinBlocksLeft = 0; // blocks of the package being written

// The bulk-out pipe of McuWriteRaw, going into the simulated MCU one 64-byte block at a time.
inline BOOL HollinPipeWrite(PVOID, WDFIOTARGET, const BYTE* block, UINT32 length)
{
    if (gHollinSim == nullptr) return FALSE;
    if (gHollinBlocksLeft == 0) {
        const UINT32 total = MCU_PACKAGE_HEADER_SIZE + platform::LoadLe16(block + 1);
        if (gHollinFailPackage && gHollinFailPackage(static_cast<BYTE>(block[0] >> 4), block[4]))
            return FALSE;
        gHollinBlocksLeft = (total + length - 1) / length;
    }
    --gHollinBlocksLeft;
    ULONG written = 0;
    return NT_SUCCESS(gHollinSim->Usb().BulkOut(sim::SimMcu::kBulkOutEndpoint,
                                                std::span<const BYTE>(block, length), &written));
}

// The connection ids of platform::host::SpiDeviceDescription.
inline constexpr UINT32 kHollinGpioId = 1;
inline constexpr UINT32 kHollinSpiId = 2;

// Starts a framework host with the one SPI MCU `mcu` at D0 and opens its SPI and GPIO targets.
inline void StartSpiHost(std::unique_ptr<platform::host::Framework>* framework,
                         const std::u16string& hardwareId, platform::VirtualSpbDevice* mcu, WDFIOTARGET* spb,
                         WDFIOTARGET* gpio)
{
    *framework = std::make_unique<platform::host::Framework>();
    platform::host::Framework& host = **framework;
    ASSERT_EQ(host.AttachInProcess(MiniDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host.AddDevice(platform::host::SpiDeviceDescription(hardwareId, mcu)), STATUS_SUCCESS);
    ASSERT_EQ(host.PrepareHardware(), STATUS_SUCCESS);
    ASSERT_EQ(host.EnterD0(PowerActionNone), STATUS_SUCCESS);
    ASSERT_EQ(SpbPeripheralOpen(host.Device(), kHollinSpiId, 0, SPB_PERIPHERAL_ACCESS, spb), STATUS_SUCCESS);
    ASSERT_EQ(SpbPeripheralOpen(host.Device(), kHollinGpioId, 0, SPB_PERIPHERAL_ACCESS, gpio),
              STATUS_SUCCESS);
}

// Creates the context of an MCU of `descriptor` on these targets (a null device for USB), with
// the fake chip (its FDT base size the simulated chip's) and the event recorder behind it.
inline void CreateMcuForTest(const McuDescriptor& descriptor, platform::host::Framework* framework,
                             WDFIOTARGET target, WDFIOTARGET gpio, sim::SimMcu& core, FakeChip* chip,
                             EventRecorder* events, McuContext** context)
{
    WDFDEVICE device = framework ? framework->Device() : nullptr;
    McuCreateParam param{device, target, gpio, &descriptor};
    *context = descriptor.CreateContext(&param);
    ASSERT_NE(*context, nullptr);
    DevLoaderContext.mcuContext = *context;
    chip->property.fdtBaseSize = core.ChipModel().fdtBaseSize;
    chip->intFlags = FDT_FLAG_INTERRUPT;
    ASSERT_TRUE(McuSetFp(*context, &chip->fingerPrint, chip->context()));
    ASSERT_TRUE(McuSetEventCallbacks(*context, &kRecorderEvents, events->context()));
}

class HollinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        savedEnviroment_ = gEnviroment;
        gEnviroment.powerManaged = 1; // the hub does not wake the device between transfers
        platform::RegistryForgetForTest();
        ASSERT_EQ(sim::SimWriteTestSettings(), sim::SimSettingsWrite::Written);
        ASSERT_TRUE(sim::SimHollinWriteTestGuard());
        CleanPskCache();
    }
    void TearDown() override
    {
        Stop();
        gEnviroment = savedEnviroment_;
        platform::RegistryForgetForTest();
        platform::ClockSetScale(1);
        gLogContext = savedLog_;
    }

    void StartUsb(sim::SimHollinConfig config = {})
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        sim = std::make_unique<sim::SimHollin>(std::move(config));
        gHollinSim = sim.get();
        gHollinBlocksLeft = 0;
        gMcuUsbPipeWrite = HollinPipeWrite;
        Create(FakeTarget(), nullptr);
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(70000);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim->Usb().BulkIn(sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
                std::vector<BYTE> package(buffer.begin(), buffer.begin() + read);
                if (transform) transform(&package);
                HollinMcuInterf.RecvPackage(context, package.data(), static_cast<UINT32>(package.size()));
            }
        });
    }

    void StartSpi(sim::SimHollinConfig config = {}, bool interrupts = true)
    {
        gEnviroment.usbBus = 0;
        gEnviroment.spiBus = 1;
        sim = std::make_unique<sim::SimHollin>(std::move(config));
        gHollinSim = sim.get();
        ASSERT_NO_FATAL_FAILURE(
            StartSpiHost(&framework_, u"ACPI\\QP540", sim.get(), &spbTarget, &gpioTarget));
        Create(spbTarget, gpioTarget);
        if (interrupts) EnableInterrupts();
    }
    void EnableInterrupts()
    {
        sim->SetInterruptHandler([this] { HollinMcuInterf.InterruptIsr(context); });
    }

    void Stop()
    {
        if (sim) {
            sim->SetInterruptHandler({});
            sim->Usb().CancelBulkIn(sim::SimMcu::kBulkInEndpoint);
        }
        if (reader_.joinable()) reader_.join();
        if (context != nullptr) HollinMcuDescriptor.FreeContext(context);
        context = nullptr;
        DevLoaderContext.mcuContext = nullptr;
        framework_.reset();
        gMcuUsbPipeWrite = UsbWriteRaw;
        gHollinFailPackage = nullptr;
        gHollinSim = nullptr;
        sim.reset();
        CleanPskCache();
    }

    IoHub* Hub() { return McuGetIoHub(context); }
    // The commands the MCU received, in order.
    std::vector<BYTE> Commands() const
    {
        std::vector<BYTE> commands;
        for (const auto& c : sim->Usb().ReceivedCommands())
            commands.push_back(c.command);
        return commands;
    }
    std::vector<std::vector<BYTE>> Payloads(BYTE command) const
    {
        std::vector<std::vector<BYTE>> payloads;
        for (const auto& c : sim->Usb().ReceivedCommands())
            if (c.command == command) payloads.push_back(c.payload);
        return payloads;
    }

    TempRoot root_;
    DebugCapture log;
    std::unique_ptr<sim::SimHollin> sim;
    FakeChip chip;
    EventRecorder events;
    McuContext* context = nullptr;
    WDFIOTARGET spbTarget = nullptr;
    WDFIOTARGET gpioTarget = nullptr;
    // Applied to every package the USB reader receives before RecvPackage sees it.
    std::function<void(std::vector<BYTE>*)> transform;

private:
    void Create(WDFIOTARGET target, WDFIOTARGET gpio)
    {
        CreateMcuForTest(HollinMcuDescriptor, framework_.get(), target, gpio, sim->Usb(), &chip, &events,
                         &context);
    }

    std::unique_ptr<platform::host::Framework> framework_;
    std::thread reader_;
    LogContext* savedLog_ = nullptr;
    Enviroment savedEnviroment_{};
};

} // namespace diro::test
