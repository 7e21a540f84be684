// The SPI bus layer against the framework host: the resources it needs and takes, the targets and
// the interrupt it sets up, and where its interrupt routine hands an interrupt and a failed read.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/_DeviceSpi.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/host/framework.h"
#include "platform/virtual_bus.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

// Takes every write, and keeps the interrupt handler the framework registers.
class LineSpb : public platform::VirtualSpbDevice {
public:
    // Reports success without filling read buffers, which is enough here because the tests only
    // write through it.
    NTSTATUS ExecuteSequence(std::span<platform::SpbTransfer>) override { return STATUS_SUCCESS; }
    NTSTATUS GpioRead(ULONG* pins) override
    {
        *pins = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GpioWrite(ULONG, ULONG) override { return STATUS_SUCCESS; }
    // The parameter hides the field of the same name, hence the explicit this. The lock guards
    // against a Raise from another thread during the exchange.
    void SetInterruptHandler(std::function<void()> handler) override
    {
        std::lock_guard guard(lock);
        this->handler = std::move(handler);
    }
    // Plays the device pulling its interrupt line. The handler is copied under the lock and called
    // after its release: std::mutex is not recursive, so a handler that led back to
    // SetInterruptHandler would otherwise deadlock.
    void Raise()
    {
        std::function<void()> copy;
        {
            std::lock_guard guard(lock);
            copy = handler;
        }
        // Calling an empty std::function throws, so an interrupt with no handler registered is
        // simply lost.
        if (copy) copy();
    }
    std::mutex lock;
    std::function<void()> handler;
};

// A driver whose prepare and release are the SPI bus layer's own.
NTSTATUS SpiDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    // The callbacks must be set on init before WdfDeviceCreate, which consumes it. The new handle
    // is not kept, as the framework passes the device to the callbacks itself.
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = SpiDevicePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = SpiDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS SpiDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, SpiDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// Only the type is set; the rest stays zero, since these tests turn on whether an interrupt
// resource is present.
CM_PARTIAL_RESOURCE_DESCRIPTOR Interrupt()
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    return d;
}

// The id goes into the low half and the high half stays 0, so Spi(2) names connection 0:2.
CM_PARTIAL_RESOURCE_DESCRIPTOR Connection(UCHAR connectionClass, UCHAR type, ULONG id)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeConnection;
    d.u.Connection.Class = connectionClass;
    d.u.Connection.Type = type;
    d.u.Connection.IdLowPart = id;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Gpio(ULONG id)
{
    return Connection(CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_GPIO_IO, id);
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Spi(ULONG id)
{
    return Connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI, id);
}

// Runs the bus layer's prepare and release on resource lists chosen by the test. The layer keeps
// its state in globals, so SetUp clears or saves them and TearDown puts them back. framework_ is
// declared after spb_ and is therefore destroyed before the device it points to.
class SpiBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        savedEnviroment_ = gEnviroment;
        gDevLoaderEnv = {};
        DevLoaderContext = {};
        ASSERT_EQ(framework_.AttachInProcess(SpiDriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Unloading comes before the check and the resets: faults reported during the unload are
        // counted, and the bus layer still finds its globals while it goes down.
        framework_.UnloadDriver();
        EXPECT_TRUE(framework_.Faults().empty());
        // The interrupt read test leaves pointers to its own local variables in here, which must
        // not outlive it.
        DevLoaderContext = {};
        gDevLoaderEnv = {};
        gEnviroment = savedEnviroment_;
        gLogContext = savedLog_;
    }
    // Replaces the resources of the stock SPI device with the given ones and returns the status of
    // the prepare step. The raw list is copied before the argument is moved into the translated
    // one; the other order would leave the raw list empty.
    NTSTATUS Prepare(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources)
    {
        platform::host::DeviceDescription description =
            platform::host::SpiDeviceDescription(u"ACPI\\NVX0001", &spb_);
        description.RawResources = resources;
        description.TranslatedResources = std::move(resources);
        EXPECT_EQ(framework_.AddDevice(description), STATUS_SUCCESS);
        return framework_.PrepareHardware();
    }

    DebugCapture log_;
    LineSpb spb_;
    platform::host::Framework framework_;
    LogContext* savedLog_ = nullptr;
    Enviroment savedEnviroment_{};
};

TEST_F(SpiBusTest, RefusesADeviceWithoutInterruptOrSpiConnection)
{
    struct Case {
        const char* name;
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
        const char* line;
    } const cases[] = {
        {"no interrupt", {Gpio(1), Spi(2)}, "interrupt resource not found"},
        {"no SPI connection", {Interrupt(), Gpio(1)}, "spi resource not found"},
    };
    // The log is not cleared between cases, which works because the two expected lines differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xC0000225 is STATUS_NOT_FOUND. The cast is needed because the literal is unsigned and
        // NTSTATUS is signed.
        EXPECT_EQ(Prepare(c.resources), static_cast<NTSTATUS>(0xC0000225));
        EXPECT_TRUE(log_.Contains(c.line));
        // Nothing was created: no interrupt, no target.
        EXPECT_EQ(gDevLoaderEnv.interrupt, nullptr);
        EXPECT_EQ(gDevLoaderEnv.primaryTarget, nullptr);
        EXPECT_EQ(gDevLoaderEnv.commandTarget, nullptr);
        EXPECT_EQ(gDevLoaderEnv.gpioTarget, nullptr);
        // Lets the device go after its failed prepare, before the next case adds another.
        framework_.ReleaseDevice();
    }
}

TEST_F(SpiBusTest, TakesTheFirstOfTwoSpiConnections)
{
    // The second SPI connection carries the GPIO line's id: had it been taken, the SPB target would
    // be the GPIO controller, which refuses plain writes.
    ASSERT_EQ(Prepare({Interrupt(), Gpio(1), Spi(2), Spi(1)}), STATUS_SUCCESS);
    EXPECT_EQ(log_.Matching("duplicate spi resource found").size(), 1u);
    ASSERT_NE(gDevLoaderEnv.commandTarget, nullptr);
    // Both names stand for one opened handle, not for two opens of the same connection.
    EXPECT_EQ(gDevLoaderEnv.primaryTarget, gDevLoaderEnv.commandTarget);
    EXPECT_NE(gDevLoaderEnv.gpioTarget, nullptr);
    EXPECT_NE(gDevLoaderEnv.interrupt, nullptr);
    BYTE byte = 0xC0;
    EXPECT_EQ(SpbPeripheralWrite(gDevLoaderEnv.commandTarget, &byte, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
    // Release must clear the handles, or a later prepare would meet targets that no longer exist.
    EXPECT_EQ(gDevLoaderEnv.commandTarget, nullptr);
    EXPECT_EQ(gDevLoaderEnv.gpioTarget, nullptr);
}

TEST_F(SpiBusTest, TheInterruptReachesTheRoutineOnlyInD0)
{
    // With MCU mode on and DevLoaderContext empty, the routine can only log that the MCU module is
    // missing. That line serves as the sign that the routine ran.
    gEnviroment.mcuMode = 1;
    ASSERT_EQ(Prepare({Interrupt(), Gpio(1), Spi(2)}), STATUS_SUCCESS);
    // The hardware is prepared but D0 is not entered yet, so this interrupt must go nowhere.
    spb_.Raise();
    EXPECT_FALSE(log_.Contains("mcu module not inited"));
    ASSERT_EQ(framework_.EnterD0(PowerActionNone), STATUS_SUCCESS);
    spb_.Raise();
    EXPECT_EQ(log_.Matching("mcu module not inited").size(), 1u);
    ASSERT_EQ(framework_.ExitD0(PowerActionNone), STATUS_SUCCESS);
    spb_.Raise();
    // The count stays at 1: the interrupt after leaving D0 added no second line.
    EXPECT_EQ(log_.Matching("mcu module not inited").size(), 1u);
    EXPECT_EQ(framework_.ReleaseDevice(), STATUS_SUCCESS);
}

// The stack's parts as the interrupt routine finds them.
BOOL gIsrResult = FALSE;
// Counts McuIsr and ChipIsr together, so a case expects 1 in either mode.
int gIsrCalls = 0;
std::vector<UINT32> gIoFailed;
BOOL McuIsr(McuContext*)
{
    ++gIsrCalls;
    return gIsrResult;
}
BOOL ChipIsr(FpContext*)
{
    ++gIsrCalls;
    return gIsrResult;
}
// Keeps the value and not the pointer, which is only lent for the duration of the call.
void IoFailed(LogicContext*, UINT32* reason)
{
    gIoFailed.push_back(*reason);
}

// Calls the interrupt routine directly, with no device behind it, and varies what it finds in the
// globals. In the case "MCU read failed", mode 1 leads to McuIsr, its FALSE logs " -->failed", and
// IoFailed receives reason 1. Without a logic context the same failure ends in the log.
TEST_F(SpiBusTest, AFailedInterruptReadIsReportedToALogic)
{
    McuInterf mcu{};
    mcu.InterruptIsr = McuIsr;
    FpInterf chip{};
    chip.InterruptIsr = ChipIsr;
    McuEvents events{};
    events.EvtIoFailed = IoFailed;
    const Logic logic = {nullptr, nullptr, nullptr, &events};
    int context = 0; // stands for any context
    struct Case {
        const char* name;
        UINT32 mcuMode;
        bool withStack; // the MCU (or chip) context exists
        BOOL isrResult;
        bool withLogicContext;
        const char* line; // "" for none
        bool ioFailed;
    } const cases[] = {
        {"MCU not loaded", 1, false, FALSE, true, "mcu module not inited", false},
        {"MCU read well", 1, true, TRUE, true, "", false},
        {"MCU read failed", 1, true, FALSE, true, " -->failed", true},
        {"MCU read failed, no logic yet", 1, true, FALSE, false, "logic moudle not inited", false},
        {"chip not loaded", 0, false, FALSE, true, "fp module not inited", false},
        {"chip read failed", 0, true, FALSE, true, " -->failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case, so lines from the case before cannot satisfy this one.
        DebugCapture log;
        gEnviroment.mcuMode = c.mcuMode;
        gIsrResult = c.isrResult;
        gIsrCalls = 0;
        gIoFailed.clear();
        DevLoaderContext = {};
        // Set in every case; whether the logic counts as ready is varied through its context
        // alone.
        DevLoaderContext.logic = &logic;
        if (c.withLogicContext) DevLoaderContext.logicContext = reinterpret_cast<LogicContext*>(&context);
        // The MCU and the chip are both filled in, so mcuMode alone decides which of them is
        // asked.
        if (c.withStack) {
            DevLoaderContext.mcuInterf = &mcu;
            DevLoaderContext.mcuContext = &context;
            DevLoaderContext.fpInterf = &chip;
            DevLoaderContext.fpContext = &context;
        }
        // The routine claims the interrupt even when the read failed or nothing is loaded to do
        // it.
        EXPECT_EQ(EvtInterruptIsr(nullptr, 0), TRUE);
        EXPECT_EQ(gIsrCalls, c.withStack ? 1 : 0);
        if (*c.line != '\0') {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
        // Comparing the whole list checks the number of reports along with the reason: one report
        // with reason 1, or none.
        EXPECT_EQ(gIoFailed, c.ioFailed ? std::vector<UINT32>{1} : std::vector<UINT32>{});
    }
}

} // namespace
