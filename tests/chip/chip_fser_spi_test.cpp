// The direct-SPI F-series driver against the simulated sensor on the SPI stand-in: the bytes of its
// register frames, the interrupt handler's mapping of the chip's status to events, the image
// capture's wait, the OTP read and the offset a finger-detect switch writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerSpi.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "sim/sim_spi_sensor.h"
#include "support/debug_capture.h"
#include "support/mini_driver.h"

namespace {

using diro::test::DebugCapture;

constexpr UINT32 kGpioId = 1; // the ids of SpiDeviceDescription
constexpr UINT32 kSpiId = 2;
constexpr std::uint16_t kModelF = 0x2202;
constexpr std::uint16_t kModelFn = 0x220C;
constexpr std::uint16_t kModelH = 0x220F;

// What the chip handed its event callbacks.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<FdtEvent> fdt;
    std::optional<McuNotice> notice;
};
Seen* gSeen = nullptr;

void OnFdt(LogicContext*, FdtEvent* event)
{
    std::lock_guard guard(gSeen->lock);
    gSeen->fdt = *event;
    gSeen->changed.notify_all();
}

void OnNotice(LogicContext*, McuNotice* notice)
{
    std::lock_guard guard(gSeen->lock);
    gSeen->notice = *notice;
    gSeen->changed.notify_all();
}

class FSerSpiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        savedEnviroment_ = gEnviroment;
        gEnviroment.mcuMode = 0; // the chip's own hub, pool and events
        gEnviroment.spiBus = 1;
        gEnviroment.powerManaged = 1; // the hub does not wake the device between transfers
        seen_.fdt.reset();
        seen_.notice.reset();
        gSeen = &seen_;
    }
    void TearDown() override
    {
        if (sim_) sim_->SetInterruptHandler({});
        if (context_ != nullptr) fingerPrint_->FreeContext(context_);
        context_ = nullptr;
        ReleaseTEEParam();
        framework_.reset();
        sim_.reset();
        gSeen = nullptr;
        gEnviroment = savedEnviroment_;
        platform::ClockSetScale(1);
        gLogContext = savedLog_;
    }

    void Start(std::uint16_t chipId)
    {
        diro::sim::SimSpiSensorConfig config;
        config.chipId = chipId;
        sim_ = std::make_unique<diro::sim::SimSpiSensor>(config);
        framework_ = std::make_unique<platform::host::Framework>();
        ASSERT_EQ(framework_->AttachInProcess(diro::test::MiniDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_->AddDevice(platform::host::SpiDeviceDescription(u"ACPI\\NVX0001", sim_.get())),
                  STATUS_SUCCESS);
        ASSERT_EQ(framework_->PrepareHardware(), STATUS_SUCCESS);
        ASSERT_EQ(framework_->EnterD0(PowerActionNone), STATUS_SUCCESS);
        ASSERT_EQ(SpbPeripheralOpen(framework_->Device(), kSpiId, 0, SPB_PERIPHERAL_ACCESS, &spb_),
                  STATUS_SUCCESS);
        ASSERT_EQ(SpbPeripheralOpen(framework_->Device(), kGpioId, 0, SPB_PERIPHERAL_ACCESS, &gpio_),
                  STATUS_SUCCESS);
        fingerPrint_ = GetFingerPrintFromChipidSpi(chipId);
        ASSERT_NE(fingerPrint_, nullptr);
        FpCreateParam param = {fingerPrint_, nullptr, spb_, gpio_};
        context_ = fingerPrint_->CreateContext(&param);
        ASSERT_NE(context_, nullptr);
        events_.EvtFdt = OnFdt;
        events_.EvtNotice = OnNotice;
        ASSERT_TRUE(fingerPrint_->SetEventCallbacks(context_, &events_, nullptr));
        // The image road's trusted side knows the chip, as the logic's start-up tells it.
        ASSERT_EQ(InitTEEParam(fingerPrint_->property, kTeePropertyLength), 0);
    }
    const FpInterf& Interf() const { return *fingerPrint_->fpInterf; }
    // The interrupt line reaches the chip's handler, as the bus layer's routine hands it on.
    void ConnectInterrupt()
    {
        sim_->SetInterruptHandler([this] { Interf().InterruptIsr(context_); });
    }
    // The bytes a read frame returns before the driver's word swap.
    std::vector<BYTE> RawRead(UINT16 address, UINT32 count)
    {
        BYTE select[3] = {0xF0, static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
        BYTE read = 0xF1;
        std::vector<BYTE> bytes(count);
        EXPECT_EQ(SpbPeripheralWrite(spb_, select, 3, 0), STATUS_SUCCESS);
        EXPECT_EQ(SpbPeripheralWriteRead(spb_, &read, 1, bytes.data(), count, 0), STATUS_SUCCESS);
        return bytes;
    }
    bool WaitSeen(const std::function<bool()>& done)
    {
        std::unique_lock guard(seen_.lock);
        return seen_.changed.wait_for(guard, std::chrono::seconds(10), done);
    }

    DebugCapture log_;
    Seen seen_;
    McuEvents events_{};
    std::unique_ptr<diro::sim::SimSpiSensor> sim_;
    std::unique_ptr<platform::host::Framework> framework_;
    WDFIOTARGET spb_ = nullptr;
    WDFIOTARGET gpio_ = nullptr;
    const FingerPrint* fingerPrint_ = nullptr;
    FpContext* context_ = nullptr;
    LogContext* savedLog_ = nullptr;
    Enviroment savedEnviroment_{};
};

TEST_F(FSerSpiTest, RegisterFramesOnTheBus)
{
    Start(kModelFn);
    // A read: the address frame, then F1 with the bytes read; each word swapped into host order.
    BYTE id[4] = {};
    const size_t before = sim_->SpiSequences().size();
    ASSERT_TRUE(Interf().FpReadReg(context_, 0x0000, id, 4));
    auto sequences = sim_->SpiSequences();
    ASSERT_EQ(sequences.size(), before + 2);
    EXPECT_EQ(sequences[before].written, (std::vector<BYTE>{0xF0, 0x00, 0x00}));
    EXPECT_EQ(sequences[before + 1].written, (std::vector<BYTE>{0xF1}));
    EXPECT_EQ(sequences[before + 1].readLength, 4u);
    const std::vector<BYTE> raw = RawRead(0x0000, 4);
    EXPECT_EQ((std::vector<BYTE>(id, id + 4)), (std::vector<BYTE>{raw[1], raw[0], raw[3], raw[2]}));
    EXPECT_EQ(platform::LoadLe32(id), 0x220C01u);

    // The image data at 0xAAAA stay as the chip sent them.
    BYTE trigger[2];
    platform::StoreLe16(trigger, 0x0110);
    BYTE image = 0xC2;
    ASSERT_EQ(SpbPeripheralWrite(spb_, &image, 1, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Interf().FpWriteReg(context_, 0x0054, trigger, 2));
    BYTE frame[16] = {};
    ASSERT_TRUE(Interf().FpReadReg(context_, 0xAAAA, frame, sizeof(frame)));
    EXPECT_EQ((std::vector<BYTE>(frame, frame + sizeof(frame))), RawRead(0xAAAA, sizeof(frame)));

    // A write: one frame F0, address, 00 01, value high byte first.
    const BYTE value[2] = {0x34, 0x12};
    ASSERT_TRUE(Interf().FpWriteReg(context_, 0x0124, value, 2));
    sequences = sim_->SpiSequences();
    EXPECT_EQ(sequences.back().written, (std::vector<BYTE>{0xF0, 0x01, 0x24, 0x00, 0x01, 0x12, 0x34}));
    // Only 2-byte writes exist.
    const BYTE four[4] = {1, 2, 3, 4};
    EXPECT_FALSE(Interf().FpWriteReg(context_, 0x0124, four, 4));
    EXPECT_TRUE(log_.Contains("invalid param, BufferLength:4"));
    EXPECT_EQ(sim_->SpiSequences().size(), sequences.size());
}

TEST_F(FSerSpiTest, InterruptStatusBecomesTheEvent)
{
    struct Case {
        const char* name;
        std::uint16_t chipId;
        std::uint16_t status;
        UINT32 direction; // the last finger-detect switch: 0 down, 1 up
        UINT32 fdtFlags;  // 0: no finger-detect event
        UINT32 baseLength;
        UINT32 noticeFlags; // 0: no notice
    } const cases[] = {
        {"F touch after a down switch", kModelF, 2, 0, 0x08, 24, 0},
        {"F touch after an up switch", kModelF, 2, 1, 0x10, 24, 0},
        {"F chip reset: an event without base", kModelF, 512, 0, 0x200, 0, 0},
        {"Fn finger up", kModelFn, 512, 0, 0x10, 24, 0},
        {"Fn reverse", kModelFn, 128, 0, 0x40, 24, 0},
        {"Fn electrostatic discharge", kModelFn, 16, 0, 0, 0, 0x100},
        {"F status with no flag", kModelF, 32, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Start(c.chipId);
        context_->fdtDirection = c.direction;
        context_->diff = 0x21; // the finger-down base conversion needs it
        ConnectInterrupt();
        sim_->RaiseInterrupt(c.status);
        if (c.fdtFlags != 0) {
            ASSERT_TRUE(WaitSeen([&] { return seen_.fdt.has_value(); }));
            EXPECT_EQ(seen_.fdt->flags, c.fdtFlags);
            EXPECT_EQ(seen_.fdt->baseLength, c.baseLength);
            EXPECT_EQ(seen_.fdt->base != nullptr, c.baseLength != 0);
        } else if (c.noticeFlags != 0) {
            ASSERT_TRUE(WaitSeen([&] { return seen_.notice.has_value(); }));
            EXPECT_EQ(seen_.notice->flags, 1u);
            EXPECT_EQ(seen_.notice->intFlags, c.noticeFlags);
        } else {
            EXPECT_TRUE(log_.WaitFor("unknown irq:0x0"));
        }
        // The handler cleared what it read.
        EXPECT_EQ(sim_->ChipRegister(diro::sim::kSimSpiRegIrqStatus), 0u);
    }
}

TEST_F(FSerSpiTest, ImageCaptureWaitsForTheChipsInterrupt)
{
    struct Case {
        const char* name;
        bool silent;      // the chip takes the frame but never reports it
        bool shortBuffer; // a buffer one byte short of the image
        BOOL result;
        const char* line;
    } const cases[] = {
        {"the image arrives", false, false, TRUE, ""},
        {"no image within the wait", true, false, FALSE, "time out"},
        {"a buffer too small", false, true, FALSE, " -->failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Start(kModelFn);
        ConnectInterrupt();
        sim_->SilenceFrames(c.silent);
        std::vector<BYTE> image(context_->imageSize - (c.shortBuffer ? 1 : 0), 0);
        const size_t frames = sim_->Frames();
        EXPECT_EQ(Interf().FpGetImage(context_, nullptr, image.data(), static_cast<UINT32>(image.size())),
                  c.result);
        if (*c.line != '\0') {
            EXPECT_TRUE(log_.Contains(c.line));
        }
        EXPECT_EQ(sim_->Frames(), frames + (c.shortBuffer ? 0 : 1));
        if (c.result) {
            EXPECT_NE(image, std::vector<BYTE>(image.size(), 0));
        }
        // Whatever happened, the other mode switches need not wait.
        EXPECT_EQ(WaitForSingleObject(context_->readyEvent, 0), WAIT_OBJECT_0);
    }
}

TEST_F(FSerSpiTest, OtpIsReadOneByteAtATime)
{
    for (std::uint16_t chipId : {kModelFn, kModelH}) {
        SCOPED_TRACE(chipId);
        TearDown();
        SetUp();
        Start(chipId);
        const diro::sim::SimChipModel& model = sim_->ChipModel();
        std::vector<BYTE> otp(model.otpSize + 1, 0);
        const size_t before = sim_->SpiSequences().size();
        EXPECT_FALSE(Interf().FpGetOtp(context_, otp.data(), model.otpSize - 1));
        EXPECT_TRUE(log_.Contains("invalid param, BufferSize:" + std::to_string(model.otpSize - 1)));
        EXPECT_EQ(sim_->SpiSequences().size(), before);
        ASSERT_TRUE(Interf().FpGetOtp(context_, otp.data(), model.otpSize));
        EXPECT_EQ(std::vector<BYTE>(otp.begin(), otp.begin() + model.otpSize),
                  diro::sim::SimOtpRecipe(model, diro::sim::SimOtpKind::Valid));
    }
}

TEST_F(FSerSpiTest, FingerDetectSwitchWritesTheModelsOffset)
{
    struct Case {
        std::uint16_t chipId;
        UINT16 offsetRegister; // 0x56 after the switch, the FdtDown list holding 0x20xx
    } const cases[] = {
        {kModelFn, 0x2000 + 2 + 8},
        {kModelH, 0x2000 + 2 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chipId);
        TearDown();
        SetUp();
        Start(c.chipId);
        context_->fdtOffset = 2;
        context_->diff = 0x21;
        const UINT32 size = fingerPrint_->property->fdtBaseSize;
        std::vector<BYTE> base(size, 0);
        for (UINT32 i = 0; i < size; i += 2)
            platform::StoreLe16(base.data() + i, 0x3000);
        context_->fdtDirection = 1;
        ASSERT_TRUE(Interf().FpSwitchToFdtDown(context_, base.data(), size));
        EXPECT_EQ(sim_->ChipRegister(0x0056), c.offsetRegister);
        EXPECT_EQ(sim_->ChipRegister(0x0082) >> 8, 0x21u);
        EXPECT_EQ(sim_->ChipRegister(0x0084), 0x3080u);
        EXPECT_EQ(context_->fdtDirection, 0u);
        EXPECT_EQ(sim_->ArmedFingerDetect(), 1);
        // Up: the delta two below, armed for the finger to leave.
        ASSERT_TRUE(Interf().FpSwitchToFdtUp(context_, base.data(), size));
        EXPECT_EQ(sim_->ChipRegister(0x0082) >> 8, 0x1Fu);
        EXPECT_EQ(context_->fdtDirection, 1u);
    }
}

// The H model's configuration download ends with its four DAC registers: a refused write fails it,
// whichever of the four it is.
TEST_F(FSerSpiTest, ConfigurationDownloadFailsOnARefusedDacWrite)
{
    Start(kModelH);
    ASSERT_TRUE(Interf().FpDownloadChipConfig(context_, nullptr, 0, CONFIG_TYPE_NORMAL));
    sim_->RefuseWritesTo(0x0236); // the second DAC
    EXPECT_FALSE(Interf().FpDownloadChipConfig(context_, nullptr, 0, CONFIG_TYPE_NORMAL));
    EXPECT_TRUE(log_.Contains(" -->failed"));
}

} // namespace
