// The Hollin key check at start-up against the simulated Hollin MCU on USB: a valid key is left
// alone, an MCU without a key this machine opens is switched to its IAP and gets a fresh key, a
// failure that is not the MCU's answer never erases its application, and the switches are
// bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mcu/hollin_fixture.h"
#include "sim/sim_key_store.h"

namespace {

using diro::sim::SimHollinConfig;
using diro::sim::SimKeyStore;
using diro::test::HollinTest;
using Bytes = std::vector<BYTE>;

// Runs HollinMcuInterf.ProcessPsk against a simulated MCU and judges it from outside: by its
// result, the key left in the context, the commands and erases the simulator counted, and the log.
// A test starts the MCU in its IAP or in its application through Config, arranges a failure where
// it needs one, then runs the check. The key store belongs to the test and is shared with the
// simulator, so a key outlasts Stop() and a second StartUsb acts as the next start of the same
// MCU.
class HollinKeyCheck : public HollinTest {
protected:
    void SetUp() override
    {
        HollinTest::SetUp();
        // Set after the base SetUp; the fixture's TearDown puts the scale back to 1, so no
        // override is needed here.
        platform::ClockSetScale(20); // the 1,000 ms pause after the switch to IAP
    }
    SimHollinConfig Config(bool inIap)
    {
        SimHollinConfig config;
        config.inIap = inIap;
        config.mcu.keyStore = store;
        return config;
    }
    // Counts for the current simulator only: StartUsb makes a new one, so the count starts again
    // at zero. It reads through sim and must not be called after Stop().
    size_t Count(BYTE command) const
    {
        const std::vector<BYTE> commands = Commands();
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
    }
    Bytes HeldKey() const { return Bytes(context->presetKey, context->presetKey + context->presetKeyLength); }

    std::shared_ptr<SimKeyStore> store = std::make_shared<SimKeyStore>();
};

TEST_F(HollinKeyCheck, McuInItsIapGetsAKeyAndTheNextStartFindsItValid)
{
    StartUsb(Config(true));
    ASSERT_TRUE(HollinMcuInterf.ProcessPsk(context));
    ASSERT_TRUE(store->HasKey());
    EXPECT_EQ(HeldKey(), store->Key());
    EXPECT_EQ(sim->Erases(), 0u);
    EXPECT_TRUE(log.Contains("3.write psk to mcu(times:1)(total times:3)"));
    EXPECT_TRUE(log.Contains("4.write psk successfully ,check again"));
    // Copied, so that the second start is compared with the first key even if the store were given
    // another one.
    const Bytes key = store->Key();

    // The next start, with the application running: nothing but the version and the item reads.
    Stop();
    StartUsb(Config(false));
    // Without this the "check times:" line of the first start would be counted below.
    log.Clear();
    ASSERT_TRUE(HollinMcuInterf.ProcessPsk(context));
    EXPECT_EQ(HeldKey(), key);
    EXPECT_EQ(Commands().front(), 0xA8);
    // An erase (0xA4) or an item write (0xE0) sent to an MCU whose key is valid fails here.
    for (BYTE command : Commands())
        EXPECT_TRUE(command == 0xA8 || command == 0xE4) << std::hex << int(command);
    EXPECT_EQ(log.Matching("check times:").size(), 1u);
    EXPECT_TRUE(log.Contains("psk is valid!"));
}

struct ApplicationCase {
    // Runs between StartUsb and ProcessPsk. It is a plain function pointer, so the lambdas cannot
    // capture and get the simulator and the store as arguments.
    const char* what;
    bool provisionFirst; // the MCU got a key of this machine before
    void (*prepare)(diro::sim::SimHollin& sim, SimKeyStore& store);
};

TEST_F(HollinKeyCheck, ApplicationWithoutAUsableKeyIsSentToItsIapAndProvisioned)
{
    const ApplicationCase cases[] = {
        {"no key", false, [](diro::sim::SimHollin&, SimKeyStore&) {}},
        {"a key sealed on another machine", false,
         [](diro::sim::SimHollin& sim, SimKeyStore&) {
             sim.PutItem(SimKeyStore::kPskSgx, Bytes(200, 0x5C));
             sim.PutItem(SimKeyStore::kPskHash, Bytes(32, 0x11));
         }},
        {"a hash that does not match", true,
         [](diro::sim::SimHollin&, SimKeyStore& store) { store.DamageItem(SimKeyStore::kPskHash); }},
    };
    for (const ApplicationCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The hash can only mismatch if a whole key is there first: it is written in the IAP,
        // stays in the store over Stop(), and prepare then damages its hash alone.
        if (c.provisionFirst) {
            StartUsb(Config(true));
            ASSERT_TRUE(HollinMcuInterf.ProcessPsk(context));
            Stop();
        }
        StartUsb(Config(false));
        c.prepare(*sim, *store);
        log.Clear();
        ASSERT_TRUE(HollinMcuInterf.ProcessPsk(context));
        EXPECT_EQ(sim->Erases(), 1u);
        ASSERT_FALSE(Payloads(0xA4).empty());
        EXPECT_EQ(Payloads(0xA4)[0], (Bytes{0x00, 50}));
        EXPECT_TRUE(log.Contains("Not in IAP/TESTIAP mode, call set iap API"));
        EXPECT_TRUE(log.Contains("Send IAP mode command successfully, sleep 1000ms"));
        EXPECT_TRUE(sim->InIap());
        // One version read before the erase and one after the switch, when the check begins again
        // in the IAP.
        EXPECT_EQ(Count(0xA8), 2u) << "the check started over once";
        ASSERT_TRUE(store->HasKey());
        EXPECT_EQ(HeldKey(), store->Key());
        Stop();
        // Otherwise the key just written would still be there for the next case.
        store->Clear();
    }
}

TEST_F(HollinKeyCheck, FailureThatIsNotTheMcusAnswerKeepsTheApplication)
{
    StartUsb(Config(false));
    // The read requests fail in the pipe and never reach the simulator, so the MCU has said
    // nothing about its key.
    diro::test::gHollinFailPackage = [](BYTE, BYTE cmd) { return cmd == 0xE4; };
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(context));
    EXPECT_EQ(sim->Erases(), 0u);
    EXPECT_FALSE(sim->InIap());
    EXPECT_EQ(log.Matching("check times:").size(), 3u);
    EXPECT_TRUE(log.Contains("no valid key, the failure was not the MCU's: its application is kept"));
    EXPECT_EQ(context->presetKeyLength, 0u);
}

TEST_F(HollinKeyCheck, IapThatRefusesTheKeyFailsAfterThreeWrites)
{
    // The simulator uses this same store, so the refusal holds from the first write on. The MCU
    // starts in its IAP, which is why no erase is expected.
    store->RefuseWrites(true);
    StartUsb(Config(true));
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(context));
    EXPECT_EQ(log.Matching("3.write psk to mcu(times:").size(), 3u);
    EXPECT_EQ(log.Matching("production_write_key excute failed with ret:0x200004.").size(), 3u);
    EXPECT_EQ(sim->Erases(), 0u);
    EXPECT_EQ(store->WritesRefused(), 3u);
}

TEST_F(HollinKeyCheck, SwitchesToIapAreBounded)
{
    StartUsb(Config(false));
    sim->IgnoreErase(true); // it answers the erase and stays in its application
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(context));
    // The run is version, erase, version, erase, version, then it gives up: two erases and three
    // version reads.
    EXPECT_EQ(sim->Erases(), 2u);
    EXPECT_EQ(Count(0xA8), 3u);
    EXPECT_TRUE(log.Contains("the MCU stays in its application after 2 switches to IAP"));
    // The check began three times but logs its exit once.
    EXPECT_EQ(log.Matching("Exit ret:").size(), 1u);
}

TEST_F(HollinKeyCheck, FailedEraseIsTriedOnceMore)
{
    StartUsb(Config(false));
    diro::test::gHollinFailPackage = [](BYTE, BYTE cmd) { return cmd == 0xA4; };
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(context));
    EXPECT_TRUE(log.Contains("erase app failed, retry..."));
    // The erase never reached the MCU, so the check must not begin again as it does after a
    // switch.
    EXPECT_EQ(Count(0xA8), 1u) << "no fresh start";
    EXPECT_FALSE(sim->InIap());
}

TEST_F(HollinKeyCheck, NothingIsCheckedWithoutAVersion)
{
    StartUsb(Config(false));
    sim->SilenceVersion(1);
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(context));
    EXPECT_TRUE(log.Contains("get firmware version fail"));
    EXPECT_EQ(Count(0xE4), 0u);
    EXPECT_EQ(sim->Erases(), 0u);

    // Set only now, because the first call has to get as far as asking for the version.
    SetEvent(context->exitEvent);
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(context));
    EXPECT_TRUE(log.Contains("module exit"));
    EXPECT_FALSE(HollinMcuInterf.ProcessPsk(nullptr));
}

} // namespace
