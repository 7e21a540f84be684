// The Realtek key step and key items against the simulated MCU: a fresh MCU gets a key at the
// first start-up and a second start-up finds it valid; an MCU that refuses the key has its
// application erased; a failure on this side never erases it. The bus is the harness of
// mcu_sim_test.cpp: bulk-out writes go to the simulator, a reader thread hands its answers to the
// receive path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/LoaderTable.h"
#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/registry.h"
#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "sim/sim_key_store.h"
#include "sim/sim_mcu.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::sim::SimKeyStore;
using diro::sim::SimMcu;
using diro::sim::SimMcuConfig;
using diro::test::DebugCapture;
using Bytes = std::vector<BYTE>;

class KeysOverSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
        CleanPskCache();
    }
    void TearDown() override
    {
        Stop();
        gMcuUsbPipeWrite = UsbWriteRaw;
        platform::RegistryForgetForTest();
        platform::ClockSetScale(1);
        gLogContext = savedLog_;
    }

    // Powers the simulated MCU up with the store as its flash and creates the running MCU context.
    void Start(SimMcuConfig config = {})
    {
        config.keyStore = store;
        sim = std::make_unique<SimMcu>(std::move(config));
        diro::test::gSim = sim.get();
        gMcuUsbPipeWrite = diro::test::SimPipeWrite;
        McuCreateParam param{nullptr, diro::test::FakeTarget(), nullptr, &RealtekMcuDescriptor};
        context = RealtekMcuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        DevLoaderContext.mcuContext = context;
        reader = std::thread([this] {
            std::vector<BYTE> buffer(32768);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim->BulkIn(SimMcu::kBulkInEndpoint, buffer, &read))) return;
                RealtekMcuInterf.RecvPackage(context, buffer.data(), read);
            }
        });
    }
    // The device and the driver process end: nothing stays cached.
    void Stop()
    {
        if (sim) sim->CancelBulkIn(SimMcu::kBulkInEndpoint);
        if (reader.joinable()) reader.join();
        if (context != nullptr) RealtekMcuDescriptor.FreeContext(context);
        context = nullptr;
        DevLoaderContext.mcuContext = nullptr;
        diro::test::gSim = nullptr;
        sim.reset();
        CleanPskCache();
    }

    std::vector<BYTE> Commands() const
    {
        std::vector<BYTE> commands;
        for (const auto& c : sim->ReceivedCommands())
            commands.push_back(c.command);
        return commands;
    }
    Bytes HeldKey() const { return Bytes(context->presetKey, context->presetKey + context->presetKeyLength); }
    static void DeleteSetting(const char16_t* name)
    {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP\\Secrets", 0, KEY_ALL_ACCESS, &key), 0);
        ASSERT_EQ(RegDeleteValueW(key, name), 0);
        RegCloseKey(key);
    }

    diro::test::TempRoot root_;
    std::shared_ptr<SimKeyStore> store = std::make_shared<SimKeyStore>();
    std::unique_ptr<SimMcu> sim;
    McuContext* context = nullptr;
    std::thread reader;
    DebugCapture log;
    LogContext* savedLog_ = nullptr;
};

TEST_F(KeysOverSim, FirstStartUpProvisionsAndTheNextFindsTheKeyValid)
{
    Start();
    ASSERT_TRUE(RealtekMcuInterf.ProcessPsk(context));
    ASSERT_TRUE(store->HasKey());
    EXPECT_EQ(HeldKey(), store->Key());
    // The version, three checks that find nothing, one write and the check after it.
    const std::vector<BYTE> first = Commands();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), 0xA8);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0xE0), 1);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0xA4), 0);
    EXPECT_FALSE(sim->AppEraseRequested());
    // The key bytes never reach the log.
    EXPECT_FALSE(log.Contains(sectest::Hex(store->Key())));
    // The secure channel runs on the provisioned key, on both sides.
    EXPECT_TRUE(McuStartTls(context));
    EXPECT_TRUE(McuStopTls(context));

    // A power cycle of the device and a new driver process: the MCU still holds the key.
    const Bytes key = store->Key();
    Stop();
    Start();
    ASSERT_TRUE(RealtekMcuInterf.ProcessPsk(context));
    EXPECT_EQ(HeldKey(), key);
    for (BYTE command : Commands())
        EXPECT_TRUE(command == 0xA8 || command == 0xE4) << std::hex << int(command);
    EXPECT_EQ(Commands().front(), 0xA8);
}

struct RefusalCase {
    const char* name;
    const char* version;
    bool erased;
};

TEST_F(KeysOverSim, McuThatRefusesTheKeyHasItsApplicationErased)
{
    const RefusalCase cases[] = {
        {"application", "TARSEL_RTSEC_APP_10042", true},
        {"loader", "TARSEL_RTSEC_IAP_10027", false},
        {"test loader", "tarsel_rtsec_testiap_10027", false},
    };
    store->RefuseWrites(true);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimMcuConfig config;
        config.firmwareVersion = c.version;
        Start(config);
        EXPECT_FALSE(RealtekMcuInterf.ProcessPsk(context));
        const std::vector<BYTE> commands = Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xE0), 3);
        EXPECT_EQ(sim->AppEraseRequested(), c.erased);
        EXPECT_EQ(context->presetKeyLength, 0u);
        if (c.erased) {
            EXPECT_EQ(commands.back(), 0xA4);
            EXPECT_EQ(sim->ReceivedCommands().back().payload, (Bytes{0x00, 50}));
            EXPECT_TRUE(log.Contains("Send IAP mode command successfully, realtek will reset"));
        }
        Stop();
    }
}

TEST_F(KeysOverSim, FailureOnThisSideKeepsTheApplication)
{
    enum Kind {
        kVersionNotRead,
        kVersionMalformed,
        kNoBufferEncryption,
        kNoValidationMessage,
        kMachineKeyUnusable
    };
    struct Case {
        const char* name;
        Kind kind;
        const char* line;
        int writes; // 0xE0 commands that reach the MCU
    } const cases[] = {
        {"version not read", kVersionNotRead, "get firmware version fail", 0},
        {"version malformed", kVersionMalformed, "bad format", 0},
        {"buffer-encryption setting missing", kNoBufferEncryption, "[FAILED] WhiteBox encryption failed", 0},
        // The MCU takes the key, but it cannot be checked here.
        {"validation message missing", kNoValidationMessage, "setting \"PmkHmacMessage\"", 3},
        {"machine key unusable", kMachineKeyUnusable, "NvSealData failed ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diro::test::TempRoot root;
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
        store->Clear();
        SimMcuConfig config;
        if (c.kind == kVersionMalformed) config.firmwareVersion = "TARSEL_RTSEC";
        Start(config);
        switch (c.kind) {
        case kVersionNotRead:
            platform::ClockSetScale(10); // the answer's time-out costs little
            sim->DamageNextChecksum();
            break;
        case kVersionMalformed:
            break;
        case kNoBufferEncryption:
            DeleteSetting(u"WhiteSalt");
            break;
        case kNoValidationMessage:
            DeleteSetting(u"PmkHmacMessage");
            break;
        case kMachineKeyUnusable: {
            BYTE zeros[32] = {};
            BYTE blob[512];
            UINT32 length = sizeof(blob);
            ASSERT_EQ(NvSealData(zeros, 32, blob, &length), 0); // makes the key file
            ASSERT_EQ(::chmod((root.path() + "/machine.key").c_str(), 0644), 0);
            break;
        }
        }
        log.Clear();
        EXPECT_FALSE(RealtekMcuInterf.ProcessPsk(context));
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        const std::vector<BYTE> commands = Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xE0), c.writes);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xA4), 0);
        EXPECT_FALSE(sim->AppEraseRequested());
        EXPECT_TRUE(log.Contains("its application is kept"));
        Stop();
        platform::ClockSetScale(1);
    }
}

// The item reads and writes on their own, against what the MCU answers.
TEST_F(KeysOverSim, ItemsAreCachedUntilAWrite)
{
    Start();
    ASSERT_TRUE(RealtekMcuInterf.ProcessPsk(context));
    CleanPskCache();
    BYTE head[8] = {};
    platform::StoreLe32(head, PRODUCTION_PSK_HASH);
    BYTE item[64] = {};
    UINT32 length = 0;
    auto reads = [&] { return sim->CommandCount(0xE4); };

    const size_t before = reads();
    ASSERT_EQ(PresetPskReadR(head, 8, item, sizeof(item), &length), 0);
    EXPECT_EQ(Bytes(item, item + length), store->Item(PRODUCTION_PSK_HASH));
    EXPECT_EQ(reads(), before + 1);
    ASSERT_EQ(PresetPskReadR(head, 8, item, sizeof(item), &length), 0); // from the cache
    EXPECT_EQ(reads(), before + 1);

    // A write empties the cache even when the MCU refuses it.
    store->RefuseWrites(true);
    const BYTE items[16] = {1};
    EXPECT_EQ(PresetPskWriteR(items, sizeof(items)), SEC_ERR_MCU_WRITE);
    EXPECT_TRUE(log.Contains("MCU return execution failed:4."));
    ASSERT_EQ(PresetPskReadR(head, 8, item, sizeof(item), &length), 0);
    EXPECT_EQ(reads(), before + 2);

    // Answer sizes: the item (40 bytes) behind its status needs 41 bytes of room; the status of an
    // item the MCU does not hold comes alone.
    CleanPskCache();
    EXPECT_EQ(PresetPskReadR(head, 8, item, 40, &length), -0x900002);
    EXPECT_EQ(PresetPskReadR(head, 8, item, 41, &length), 0);
    EXPECT_EQ(length, 40u);
    platform::StoreLe32(head, 0x12345678);
    EXPECT_EQ(PresetPskReadR(head, 8, item, sizeof(item), &length), -0x900002);
    EXPECT_EQ(length, 0u);
}

} // namespace
