// The MCU loader with the Quenby back end against the simulated Quenby MCU, through a link that
// refuses, spoils, drops and repeats frames: the first start updates the firmware from the file
// and re-enumerates, the next one finds it up to date and builds the stack on the MCU-only
// virtual chip, whose finger events then reach the logic.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/FingerPrint/VirtualFp.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "loader/loader_start_fixture.h"
#include "mcu/quenby_fixture.h"

namespace {

using diro::sim::SimLinkFaults;
using diro::test::QuenbyBus;
using diro::test::RemoveFirmwareFiles;
using diro::test::WriteFirmwareFile;
using Bytes = std::vector<BYTE>;

// Guards gFdtFlags, which the event handler fills while the test waits for it on gFdtChanged.
std::mutex gFdtLock;
std::condition_variable gFdtChanged;
std::vector<UINT32> gFdtFlags;

// Copies the flags out and keeps no pointer to the event, so the test does not rely on the event's
// lifetime.
void LogicFdt(LogicContext*, FdtEvent* event)
{
    std::lock_guard g(gFdtLock);
    gFdtFlags.push_back(event->flags);
    gFdtChanged.notify_all();
}
const McuEvents kLogicEvents = {LogicFdt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const Logic kLogic = {diro::test::EmptyLogicCreate, diro::test::EmptyLogicFree, nullptr, &kLogicEvents};
// Any other type gets null, so a logic context in the loader's record also proves that the chip
// asked for the Quenby logic.
const Logic* GetTestLogic(UINT32 logicType)
{
    return logicType == LOGIC_TYPE_QUENBY ? &kLogic : nullptr;
}

class QuenbyStartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plays the reader's part: the bus passes received bytes to this callback, which hands
        // them to the loader. The result is ignored, as bytes that find no MCU loaded are refused.
        bus = std::make_unique<QuenbyBus>([](const BYTE* bytes, UINT32 length) {
            BOOL handled = FALSE;
            DevLoaderRecvPackage(bytes, length, &handled);
        });
        platform::ClockSetScale(20); // the link's 6,000 ms waits cost 300 ms
        gMcuDescriptor = &QuenbyMcuDescriptor;
        gDevLoaderGetLogic = GetTestLogic;
        env = {};
        env.commandTarget = diro::test::QuenbyTarget();
        env.primaryTarget = diro::test::QuenbyTarget();
        // A file left by an earlier run would give the test without a firmware file something to
        // load. TearDown removes them again.
        RemoveFirmwareFiles();
        gFdtFlags.clear();
    }
    void TearDown() override
    {
        // Unload comes before the bus is destroyed, so the MCU layer still has its link while it
        // shuts down.
        gMcuDevLoader.Unload();
        bus.reset();
        RemoveFirmwareFiles();
        gMcuDescriptor = &RealtekMcuDescriptor;
        gDevLoaderGetLogic = GetLogic;
        platform::ClockSetScale(1);
    }
    DevLoaderStatus Load() { return diro::test::LoadToLastStatus(&env); }
    // Compares the high byte of the command word, so the low byte does not matter: 0xB000 would
    // count as 0xB0. The total runs from the creation of the simulator, over all loads of a test.
    size_t FirmwareCommands()
    {
        size_t n = 0;
        for (const auto& m : bus->sim->ReceivedCommands())
            if ((m.cmd >> 8) == QUENBY_CMD_FIRMWARE) ++n;
        return n;
    }

    std::unique_ptr<QuenbyBus> bus;
    DevLoaderEnv env{};
};

TEST_F(QuenbyStartUp, UpdatesOnceThenBuildsTheStack)
{
    Bytes image(9000);
    // A pattern that wraps at 256: index 19 gives 247, and index 20 gives 260, stored as 4.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<BYTE>(i * 13);
    WriteFirmwareFile(image);
    // Set before the load, so the update itself has to get through the refused, lost, repeated and
    // damaged frames.
    bus->sim->InjectFaults({.nakFrames = 3,
                            .damageAnswers = 0,
                            .dropAcks = 1,
                            .duplicateAcks = 2,
                            .damageFrames = 2,
                            .ignoreAnswers = 0});

    DevLoaderStatus first = Load();
    // Re-enumeration is a success: done is 1 and status is 0, yet no stack exists until the next
    // load.
    EXPECT_EQ(first.reenum, 1u);
    EXPECT_EQ(first.done, 1u);
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(bus->sim->FirmwareUpdates(), 1u);
    EXPECT_EQ(bus->sim->FirmwareImage(), image);
    EXPECT_EQ(DevLoaderContext.logicContext, nullptr) << "a re-enumerating load builds no stack";
    const size_t sent = FirmwareCommands();
    // The total stays at five despite the injected faults, so repeated frames do not show up as
    // further commands.
    EXPECT_EQ(sent, 1u + 3u + 1u); // start, three data frames, end

    // The device came back with the new firmware.
    gMcuDevLoader.Unload();
    // The simulator is the same object, so it now holds the image written by the first load.
    DevLoaderStatus second = Load();
    EXPECT_EQ(second.reenum, 0u);
    EXPECT_EQ(second.done, 1u);
    EXPECT_EQ(second.status, 0u);
    EXPECT_EQ(FirmwareCommands(), sent) << "the firmware is up to date";
    EXPECT_EQ(DevLoaderContext.fingerPrint, &gVirtualFp);
    EXPECT_EQ(DevLoaderContext.mcuDescriptor, &QuenbyMcuDescriptor);
    ASSERT_NE(DevLoaderContext.logicContext, nullptr);

    // Damages one more frame, so the finger event also has to survive a fault on the link.
    bus->sim->InjectFaults({.damageFrames = 1});
    bus->sim->SendMessage(0xB000, {0x01});
    std::unique_lock g(gFdtLock);
    // The predicate is tested before sleeping, so an event that came earlier is not missed. The
    // wait releases the lock, without which LogicFdt could not add its entry.
    ASSERT_TRUE(gFdtChanged.wait_for(g, std::chrono::seconds(10), [] { return !gFdtFlags.empty(); }));
    // Compares the whole vector, so an event delivered twice by then would fail here as well.
    EXPECT_EQ(gFdtFlags, std::vector<UINT32>{FDT_FLAG_DOWN});
}

TEST_F(QuenbyStartUp, WithoutFirmwareFileTheLoadFails)
{
    const DevLoaderStatus status = Load();
    EXPECT_EQ(status.done, 1u);
    EXPECT_EQ(status.status, DEV_LOADER_LOAD_FAILED);
    EXPECT_EQ(DevLoaderContext.mcuContext, nullptr);
    // The load gives up before the start command, so the MCU's firmware is left untouched.
    EXPECT_EQ(FirmwareCommands(), 0u);
}

} // namespace
