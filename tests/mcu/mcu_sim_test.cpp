// The MCU layer against the simulated MCU, on the harness of mcu_fixture.h (SimBus) that stands
// in for the two pipes.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <thread>

#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "sim/sim_mcu.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimMcu;
using diro::sim::SimMcuConfig;
using diro::test::DebugCapture;
using diro::test::EventRecorder;
using diro::test::FakeChip;
using diro::test::kRecorderEvents;

// Start is a plain method and not SetUp, so a test can set the firmware version before the
// simulated MCU exists. Until it has run, sim and context are null, so each test calls it before
// anything else.
class McuOverSim : public ::testing::Test {
protected:
    // A failed ASSERT in here returns from Start alone; the test body that called it keeps
    // running.
    void Start(SimMcuConfig config = {})
    {
        bus.Start(std::move(config));
        // Borrowed: the bus holds the simulator through its smart pointer.
        sim = bus.sim.get();
        context = bus.context;
        // The sim's chip: its base size, and its interrupt words mapped to a finger-detect interrupt.
        chip.property.fdtBaseSize = sim->ChipModel().fdtBaseSize;
        chip.intFlags = 0x80;
        ASSERT_TRUE(McuSetFp(context, &chip.fingerPrint, chip.context()));
        ASSERT_TRUE(McuSetEventCallbacks(context, &kRecorderEvents, events.context()));
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, so events and chip go before bus. Stopping the
        // bus here ends the traffic while the objects registered in Start still exist.
        bus.Stop();
        // The scale outlives the test, so one that raised it to 10 would change the timing of
        // those after it.
        platform::ClockSetScale(1);
    }

    diro::test::SimBus bus;
    SimMcu* sim = nullptr;
    FakeChip chip;
    EventRecorder events;
    McuContext* context = nullptr;
};

TEST_F(McuOverSim, WakeChipIdAndVersion)
{
    Start();
    ASSERT_TRUE(RealtekMcuInterf.WakeUp(context));
    EXPECT_EQ(sim->CommandCount(0x00), 1u);

    UINT32 chipId = 0;
    ASSERT_TRUE(RealtekMcuInterf.GetChipId(context, &chipId));
    // The low byte is shifted out before the comparison: a read value of 0x123456 would compare as
    // 0x1234.
    EXPECT_EQ(chipId >> 8, sim->ChipModel().chipId);

    char version[MCU_VERSION_NAME_SIZE];
    ASSERT_TRUE(RealtekMcuInterf.GetFirmwareVersion(context, version, sizeof(version)));
    EXPECT_STREQ(version, "TARSEL_RTSEC_APP_10042");

    // Starts at a value other than the expected 0, so a call that succeeds without writing the
    // output is caught.
    UINT8 gpio = 0xFF;
    ASSERT_TRUE(RealtekMcuInterf.GetEcGpioStatus(context, &gpio));
    EXPECT_EQ(gpio, 0);
    EXPECT_TRUE(RealtekMcuInterf.ResetFingerPrint(context));
    EXPECT_TRUE(RealtekMcuInterf.SetDrvState(context, 1));
    EXPECT_EQ(sim->DriverState(), 1);
    EXPECT_EQ(sim->Counters().Refused(), 0u);
    EXPECT_EQ(context->refusedPackages, 0u);
}

TEST_F(McuOverSim, VersionTextFillingTheBufferIsTerminated)
{
    SimMcuConfig config;
    // The prefix has 17 characters, so 111 sevens bring the text to 128. The expected length of
    // 127 means the last character gives way to the terminator.
    config.firmwareVersion = "TARSEL_RTSEC_APP_" + std::string(128 - 17, '7');
    Start(config);
    char version[MCU_VERSION_NAME_SIZE];
    ASSERT_TRUE(RealtekMcuInterf.GetFirmwareVersion(context, version, sizeof(version)));
    EXPECT_EQ(std::strlen(version), 127u);
}

// One firmware name and the outcome of SelfCheck for it. A result of TRUE does not mean the
// firmware is kept: the cases that request an erase return TRUE as well, with reenum set to 1.
struct SelfCheckCase {
    const char* version;
    BOOL result;
    UINT32 reenum;
    bool erased;
};

void PrintTo(const SelfCheckCase& c, std::ostream* os)
{
    *os << c.version;
}

class SelfCheckOverSim : public McuOverSim, public ::testing::WithParamInterface<SelfCheckCase> {};

TEST_P(SelfCheckOverSim, ByMode)
{
    const SelfCheckCase& c = GetParam();
    SimMcuConfig config;
    config.firmwareVersion = c.version;
    Start(config);
    UINT32 reenum = 0;
    EXPECT_EQ(RealtekMcuInterf.SelfCheck(context, &reenum), c.result) << c.version;
    EXPECT_EQ(reenum, c.reenum) << c.version;
    EXPECT_EQ(sim->AppEraseRequested(), c.erased) << c.version;
    if (c.erased) {
        const auto commands = sim->ReceivedCommands();
        // Calling back() on an empty list is undefined, so the test stops here if no command was
        // recorded. The erase has to be the last command.
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().command, 0xA4);
        EXPECT_EQ(commands.back().payload, (std::vector<std::uint8_t>{0x00, 50}));
    }
}

// The lower-case name passes, so case does not matter. APP_1004 is a mere prefix of the accepted
// APP_10042 and is erased, so a partial match is not enough. Names that fail the check leave
// reenum at 0 and erase nothing.
INSTANTIATE_TEST_SUITE_P(Modes, SelfCheckOverSim,
                         ::testing::Values(SelfCheckCase{"TARSEL_RTSEC_APP_10042", TRUE, 0, false},
                                           SelfCheckCase{"tarsel_rtsec_app_10042", TRUE, 0, false},
                                           SelfCheckCase{"TARSEL_RTSEC_APP_1004", TRUE, 1, true},
                                           SelfCheckCase{"TARSEL_RTSEC_IAP_10027", TRUE, 0, false},
                                           // The test loader is a loader: no erase, no re-enumeration.
                                           SelfCheckCase{"TARSEL_RTSEC_TESTIAP_10027", TRUE, 0, false},
                                           SelfCheckCase{"TARSEL_RTSEC_TESTAPP_10042", TRUE, 1, true},
                                           SelfCheckCase{"TARSEL_OTHER_APP_1004", FALSE, 0, false},
                                           SelfCheckCase{"TARSEL_RTSEC", FALSE, 0, false}));

TEST_F(McuOverSim, SleepByte)
{
    Start();
    McuSleepParam param{1, 1, 1, nullptr, 0};
    // Setting fdtWake clears bit 2 of the code: 0x6C becomes 0x68 and 0x0C becomes 0x08. Type 11
    // differs from type 3 by the added bits 0x60.
    const struct {
        UINT32 typeIndex;
        UINT32 fdtWake;
        std::uint8_t code;
    } cases[] = {{11, 0, 0x6C}, {11, 1, 0x68}, {3, 0, 0x0C}, {3, 1, 0x08}};
    for (const auto& c : cases) {
        // Changed after the chip was registered, so the sleep code has to follow the property's
        // value at the time of the call.
        chip.property.typeIndex = c.typeIndex;
        param.fdtWake = c.fdtWake;
        ASSERT_TRUE(RealtekMcuInterf.SwitchToSleepMode(context, &param));
        EXPECT_EQ(sim->SleepCode(), c.code);
    }
}

TEST_F(McuOverSim, FingerDownReachesTheLogicOnThePool)
{
    Start();
    const std::uint16_t touch = 0x00FF;
    sim->SendFingerDetect(0x32, sim->ChipModel().downInterrupt, touch);
    ASSERT_TRUE(events.WaitFdt(1));
    // The callback fills the recorder on another thread, so its fields are read under its mutex.
    std::lock_guard g(events.mutex);
    EXPECT_EQ(events.fdt.flags, FDT_FLAG_INTERRUPT | FDT_FLAG_DOWN);
    EXPECT_EQ(events.fdt.touch, touch);
    EXPECT_EQ(events.fdtRaw.size(), sim->ChipModel().fdtBaseSize);
    EXPECT_EQ(chip.upCalls, 1);
    // A callback run on the reader thread would hold up the packages behind it, including the
    // answer to any command it sent itself.
    EXPECT_NE(events.fdtThread, bus.readerId);
    EXPECT_NE(events.fdtThread, std::this_thread::get_id());
}

TEST_F(McuOverSim, DroppedAcknowledgementFailsTheCommand)
{
    Start();
    platform::ClockSetScale(10); // the 1,500 ms acknowledgement wait costs little
    DebugCapture log;
    sim->DropNextAck();
    EXPECT_FALSE(RealtekMcuInterf.SendNop(context));
    EXPECT_TRUE(log.Contains("wait ack timeout, cmd: 0x0"));
    // Shows that the command reached the simulator and that its acknowledgement was held back, so
    // the timeout has the intended cause.
    EXPECT_EQ(sim->Counters().acksDropped, 1u);
    // The next command is answered as usual.
    EXPECT_TRUE(RealtekMcuInterf.SendNop(context));
}

TEST_F(McuOverSim, DamagedReplyIsRefusedAndTheCommandTimesOut)
{
    Start();
    platform::ClockSetScale(10);
    sim->DamageNextChecksum();
    UINT8 gpio = 0;
    EXPECT_FALSE(RealtekMcuInterf.GetEcGpioStatus(context, &gpio));
    // The host counts the damaged package and drops it, so the waiting command learns of it
    // through its timeout. The damage applies once, and the same context then completes the next
    // command without a restart.
    EXPECT_EQ(context->refusedPackages, 1u);
    EXPECT_TRUE(RealtekMcuInterf.GetEcGpioStatus(context, &gpio));
}

} // namespace
