// The MCU loader with the Holtek back end against the simulated Holtek MCU on USB: the MCU is
// chosen through the loader's descriptor, checks out as "HT" without a key or a firmware step,
// and the stack is built on the sensor behind it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Mcu/Holtek/Holtek.h"
#include "mcu/mcu_fixture.h"
#include "sim/sim_holtek.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimHoltek;
using diro::sim::SimHoltekConfig;

// Not owned. It lets the plain function below reach the fixture's simulator, and is null between
// tests.
SimHoltek* gHoltek = nullptr;

// Installed as gMcuUsbPipeWrite in place of UsbWriteRaw. The null check comes first, so a write
// without a simulator returns FALSE instead of dereferencing null.
BOOL HoltekPipeWrite(PVOID, WDFIOTARGET, const BYTE* block, UINT32 length)
{
    ULONG written = 0;
    return gHoltek != nullptr && NT_SUCCESS(gHoltek->BulkOut(diro::sim::SimMcu::kBulkOutEndpoint,
                                                             std::span(block, length), &written));
}

// The parameters are ignored. The context is allocated with new and must go back through
// LogicFree, which deletes it.
LogicContext* LogicCreate(LogicCreateParam*)
{
    return new LogicContext{};
}
void LogicFree(LogicContext* context)
{
    delete context;
}
const McuEvents kNoEvents = {};
// The interface slot is null and the event table is all null, so this logic can be created and
// freed but offers no calls and takes no events.
const Logic kLogic = {LogicCreate, LogicFree, nullptr, &kNoEvents};
// Gives the same logic for any type, so these tests do not check which type the loader asks for.
const Logic* GetTestLogic(UINT32)
{
    return &kLogic;
}

// Stores a copy of the status, so the result does not depend on how long the loader's own object
// lives.
void RecordStatus(DevLoaderStatus* status, PVOID context)
{
    static_cast<std::vector<DevLoaderStatus>*>(context)->push_back(*status);
}

class HoltekStartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole record is kept because the next lines change three of its fields for the
        // entire process.
        saved_ = gEnviroment;
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        gMcuDescriptor = &HoltekMcuDescriptor;
        gDevLoaderGetLogic = GetTestLogic;
        env_.commandTarget = diro::test::FakeTarget();
        env_.primaryTarget = diro::test::FakeTarget();
    }
    void TearDown() override
    {
        // Unload comes first, while the simulator can still take writes and the reader can still
        // deliver answers. Cancelling the read then lets the thread end, and sim_ is reset only
        // after the join because the loop dereferences it.
        gMcuDevLoader.Unload();
        if (sim_) sim_->CancelBulkIn(diro::sim::SimMcu::kBulkInEndpoint);
        if (reader_.joinable()) reader_.join();
        gMcuUsbPipeWrite = UsbWriteRaw;
        gHoltek = nullptr;
        sim_.reset();
        gMcuDescriptor = &RealtekMcuDescriptor;
        gDevLoaderGetLogic = GetLogic;
        gEnviroment = saved_;
    }
    // Call it before Load, since the loader's writes need the pipe function set here and its
    // answers need the reader thread.
    void Attach(SimHoltekConfig config)
    {
        sim_ = std::make_unique<SimHoltek>(std::move(config));
        gHoltek = sim_.get();
        gMcuUsbPipeWrite = HoltekPipeWrite;
        reader_ = std::thread([this] {
            std::vector<BYTE> buffer(512);
            for (;;) {
                ULONG read = 0;
                // Blocks until the simulator has data. A failure status, such as the one after
                // CancelBulkIn, ends the thread.
                if (!NT_SUCCESS(sim_->BulkIn(diro::sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
                BOOL handled = FALSE;
                // Only the bytes read are handed on; the loader finds the MCU itself, so the
                // thread needs no pointer to it.
                DevLoaderRecvPackage(buffer.data(), read, &handled);
            }
        });
    }
    // Returns the last status reported: with three notifications, the third. The earlier ones are
    // dropped.
    DevLoaderStatus Load()
    {
        std::vector<DevLoaderStatus> all;
        gMcuDevLoader.Load(&env_, RecordStatus, &all);
        EXPECT_FALSE(all.empty());
        // EXPECT_FALSE does not stop the test, so the empty case needs its own answer; back() on
        // an empty vector is undefined.
        return all.empty() ? DevLoaderStatus{} : all.back();
    }

    diro::test::TempRoot root_;
    std::unique_ptr<SimHoltek> sim_;
    std::thread reader_;
    DevLoaderEnv env_{};
    Enviroment saved_{};
};

TEST_F(HoltekStartUp, StackIsBuiltOnTheSensorBehindTheReports)
{
    Attach({});
    const DevLoaderStatus status = Load();
    EXPECT_EQ(status.reenum, 0u);
    EXPECT_EQ(status.done, 1u);
    EXPECT_EQ(status.status, 0u);
    EXPECT_EQ(DevLoaderContext.mcuDescriptor, &HoltekMcuDescriptor);
    EXPECT_EQ(DevLoaderContext.fingerPrint, GetFingerPrintFromChipid(sim_->Core().ChipModel().chipId));
    // With kLogic's factory in place, a non-null context means the load reached its last step,
    // after the MCU and the chip.
    ASSERT_NE(DevLoaderContext.logicContext, nullptr);
    // No key, no channel and no firmware on this MCU.
    for (const auto& c : sim_->Core().ReceivedCommands()) {
        const BYTE cmd = c.command;
        // BYTE is a character type, so the message casts to int to print the command as
        // hexadecimal.
        EXPECT_TRUE(cmd != 0xE0 && cmd != 0xE4 && cmd != 0xD0 && cmd != 0xF0 && cmd != 0xA4)
            << std::hex << int(cmd);
    }
    EXPECT_EQ(sim_->Counters().refusedChecksum, 0u);
}

TEST_F(HoltekStartUp, McuOfAnotherPlatformFailsTheLoad)
{
    SimHoltekConfig config;
    // A version of another platform, given to the simulator before it starts, so the MCU check has
    // to fail.
    config.version = "TARSEL_RTSEC_APP_10042";
    Attach(config);
    const DevLoaderStatus status = Load();
    EXPECT_EQ(status.done, 1u);
    EXPECT_EQ(status.status, DEV_LOADER_LOAD_FAILED);
    // A failed load must also drop the MCU object it had made.
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
}

} // namespace
