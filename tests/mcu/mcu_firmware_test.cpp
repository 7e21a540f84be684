// The Realtek firmware update against the simulated MCU's flash and loader: the chunk stream and
// check record of an application write, the decision by the MCU's mode, a failed key step, and an
// update cut by a power loss and completed at the next start-up.
//
// The check record's HMAC is keyed with the firmware-check key that the key provisioning derives
// from the preset key (HMAC-SHA-256 under the PMK of the "FirmwareKeyMessage" setting). The tests
// work it out here, from the key and the message they set on both sides; the tests that need it
// say so in their names (WithKey).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Contract/LoaderTable.h"
#include "mbedtls/md.h"
#include "mbedtls/sha256.h"
#include "mcu/mcu_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/registry.h"
#include "sim/sim_firmware.h"
#include "sim/sim_mcu.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimFirmware;
using diro::sim::SimMcuConfig;
using diro::sim::SimMcuRun;
using diro::test::DebugCapture;
using Bytes = std::vector<std::uint8_t>;

constexpr char kApp[] = "TARSEL_RTSEC_APP_10042";
constexpr char kLoader[] = "TARSEL_RTSEC_IAP_10027";

// Test values shared by this side and the simulated MCU; not the keys of any device.
const std::array<std::uint8_t, 32> kKey = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x6B, 0xF4, 0x18, 0xD9, 0x40, 0x2E,
                                           0x83, 0x77, 0xC5, 0x1A, 0x6F, 0x08, 0xB3, 0x5D, 0xE6, 0x92, 0x24,
                                           0xCB, 0x71, 0x3F, 0xA8, 0x50, 0x0D, 0xEE, 0x65, 0x19, 0xB7};
std::array<std::uint8_t, 64> Message()
{
    std::array<std::uint8_t, 64> m{};
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29));
    return m;
}

// CRC-32/MPEG-2, bit by bit.
std::uint32_t Crc32Mpeg2(std::span<const std::uint8_t> data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : data) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::array<std::uint8_t, 32> Hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data)
{
    std::array<std::uint8_t, 32> mac{};
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), data.data(),
                    data.size(), mac.data());
    return mac;
}

// The firmware-check key: the PMK is the SHA-256 of 00 20, 32 zero bytes, 00 20, the key; the
// check key is the HMAC-SHA-256 of the message under the PMK.
std::array<std::uint8_t, 32> CheckKey()
{
    Bytes premaster(68, 0);
    premaster[1] = 32;
    premaster[35] = 32;
    std::memcpy(premaster.data() + 36, kKey.data(), kKey.size());
    std::uint8_t pmk[32];
    mbedtls_sha256(premaster.data(), premaster.size(), pmk, 0);
    const auto message = Message();
    return Hmac(pmk, message);
}

// The first 57,328 bytes of the application body the driver carries.
std::span<const std::uint8_t> AppBody()
{
    const BYTE* image = gRealtekFirmware.app;
    return {image + 1 + image[0], 0xDFF0};
}

// The commands after the first, as runs: "A8 F0*224 F4 A2".
std::string Runs(const std::vector<diro::sim::SimReceivedCommand>& commands)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < commands.size();) {
        std::size_t j = i;
        while (j < commands.size() && commands[j].command == commands[i].command)
            ++j;
        char text[16];
        std::snprintf(text, sizeof text, "%s%02X", i == 0 ? "" : " ", commands[i].command);
        out << text;
        if (j - i > 1) out << '*' << (j - i);
        i = j;
    }
    return out.str();
}

class FirmwareOverSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::ClockSetScale(20); // refused commands wait out their time-outs
        const auto message = Message();
        ASSERT_TRUE(platform::RegistrySetForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\Secrets",
                                                 u"FirmwareKeyMessage", REG_BINARY, message));
        savedConfig = *GetDynamicConfig(0);
        gRealtekForcedUpdateDone = 0;
    }
    void TearDown() override
    {
        bus.Stop();
        DevLoaderContext.mcuContext = nullptr;
        *GetDynamicConfig(0) = savedConfig;
        platform::ClockSetScale(1);
    }
    // An MCU whose version text is `version`, holding the test key; the driver's side holds it too
    // unless `withKey` is false.
    void Start(const std::string& version, bool withKey = true,
               std::shared_ptr<SimFirmware> firmware = nullptr, std::string loader = kLoader)
    {
        SimMcuConfig config;
        config.firmwareVersion = version;
        config.iapVersion = loader;
        config.firmware = std::move(firmware);
        const auto message = Message();
        config.firmwareCheckKey = [message] { return diro::sim::SimFirmwareCheckKey(kKey, message); };
        bus.Start(std::move(config));
        DevLoaderContext.mcuContext = bus.context;
        if (withKey) {
            ASSERT_EQ(PresetPskPskSet(kKey.data(), kKey.size()), 0);
        }
    }
    BOOL Update(UINT32* reenum) { return RealtekMcuInterf.UpdateFirmware(bus.context, reenum); }

    diro::test::SimBus bus;
    DynamicConfig savedConfig{};
};

TEST_F(FirmwareOverSim, WithKeyTheApplicationGoesInChunksAndIsCheckedAndStarted)
{
    Start(kLoader);
    DebugCapture log;
    UINT32 reenum = 0;
    ASSERT_TRUE(Update(&reenum)) << log.Text();
    EXPECT_EQ(reenum, 1u);
    EXPECT_TRUE(log.Contains("truncate firmware length to 0xdff0"));

    const auto commands = bus.sim->ReceivedCommands();
    EXPECT_EQ(Runs(commands), "A8 F0*224 F4 A2");
    const auto body = AppBody();
    std::uint32_t offset = 0;
    for (const auto& c : commands) {
        if (c.command != 0xF0) continue;
        const std::uint32_t length = offset + 256 <= body.size() ? 256 : 240;
        ASSERT_EQ(c.payload.size(), 8 + length) << "chunk at " << offset;
        EXPECT_EQ(platform::LoadLe32(c.payload.data()), offset);
        EXPECT_EQ(platform::LoadLe32(c.payload.data() + 4), length);
        EXPECT_TRUE(std::equal(c.payload.begin() + 8, c.payload.end(), body.begin() + offset)) << offset;
        offset += length;
    }
    EXPECT_EQ(offset, 0xDFF0u);

    Bytes record = {0, 0, 0, 0, 0xF0, 0xDF, 0, 0};
    const std::uint32_t crc = Crc32Mpeg2(body);
    for (int i = 0; i < 4; ++i)
        record.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    const auto key = CheckKey();
    const auto mac = Hmac(key, body);
    record.insert(record.end(), mac.begin(), mac.end());
    ASSERT_EQ(record.size(), 44u);
    EXPECT_EQ(commands[commands.size() - 2].payload, record);
    EXPECT_EQ(commands.back().payload, (Bytes{0x02, 0x64}));

    EXPECT_TRUE(bus.sim->Firmware().AppAccepted());
    EXPECT_EQ(bus.sim->Firmware().Run(), SimMcuRun::App);
    EXPECT_EQ(bus.sim->Firmware().VersionText(), kApp);
    const auto area = bus.sim->Firmware().AppArea();
    EXPECT_TRUE(std::equal(body.begin(), body.end(), area.begin()));
}

struct ModeCase {
    const char* name;
    const char* version;
    const char* loader; // the loader's flag block name in the MCU
    UINT32 force;
    BOOL result;
    UINT32 reenum;
    const char* commands;
    SimMcuRun run; // what the MCU runs afterwards
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateByMode : public FirmwareOverSim, public ::testing::WithParamInterface<ModeCase> {};

// The loader rows write the application and need the firmware-check key.
TEST_P(UpdateByMode, DecidesByTheMcusMode)
{
    const ModeCase& c = GetParam();
    GetDynamicConfig(0)->ForceFirmwareUpdate = c.force;
    Start(c.version, true, nullptr, c.loader);
    DebugCapture log;
    UINT32 reenum = 7;
    EXPECT_EQ(Update(&reenum), c.result) << log.Text();
    EXPECT_EQ(reenum, c.reenum);
    EXPECT_EQ(Runs(bus.sim->ReceivedCommands()), c.commands);
    EXPECT_EQ(bus.sim->Firmware().Run(), c.run);
}

INSTANTIATE_TEST_SUITE_P(
    Realtek, UpdateByMode,
    ::testing::Values(
        ModeCase{"CurrentAppAndLoader", kApp, kLoader, 0, TRUE, 0, "A8 F6", SimMcuRun::App},
        ModeCase{"CurrentAppOtherLoader", kApp, "TARSEL_RTSEC_IAP_10026", 0, TRUE, 1, "A8 F6 F8",
                 SimMcuRun::Download},
        ModeCase{"CurrentAppLowerCase", "tarsel_rtsec_app_10042", kLoader, 0, TRUE, 0, "A8 F6",
                 SimMcuRun::App},
        ModeCase{"CurrentAppForced", kApp, kLoader, 1, TRUE, 1, "A8 A4", SimMcuRun::Loader},
        ModeCase{"OtherApp", "TARSEL_RTSEC_APP_1004", kLoader, 0, TRUE, 1, "A8 A4", SimMcuRun::Loader},
        ModeCase{"TestApp", "TARSEL_RTSEC_TESTAPP_10042", kLoader, 0, TRUE, 1, "A8 A4", SimMcuRun::Loader},
        ModeCase{"FarFrrApp", "TARSEL_RTSEC_FARFRRAPP_10042", kLoader, 0, TRUE, 1, "A8 A4",
                 SimMcuRun::Loader},
        ModeCase{"OtherModeLeftAlone", "TARSEL_RTSEC_DEMO_10042", kLoader, 0, TRUE, 0, "A8", SimMcuRun::App},
        ModeCase{"BadVersionText", "TARSEL_RTSEC", kLoader, 0, FALSE, 0, "A8", SimMcuRun::App},
        ModeCase{"WithKeyLoader", kLoader, kLoader, 0, TRUE, 1, "A8 F0*224 F4 A2", SimMcuRun::App},
        ModeCase{"WithKeyTestLoader", "TARSEL_RTSEC_TESTIAP_10027", kLoader, 0, TRUE, 1, "A8 F0*224 F4 A2",
                 SimMcuRun::App}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareOverSim, ForcedUpdateIsForcedOncePerProcess)
{
    GetDynamicConfig(0)->ForceFirmwareUpdate = 1;
    Start(kApp);
    UINT32 reenum = 0;
    ASSERT_TRUE(Update(&reenum));
    EXPECT_EQ(reenum, 1u);
    bus.Stop();
    // The next start-up finds the same version: no second erase, the loader check runs.
    Start(kApp);
    ASSERT_TRUE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(Runs(bus.sim->ReceivedCommands()), "A8 F6");
}

TEST_F(FirmwareOverSim, WithoutTheKeyTheMcuIsNotAskedToCheckAndStaysInItsLoader)
{
    Start(kLoader, false);
    DebugCapture log;
    UINT32 reenum = 7;
    EXPECT_FALSE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(log.Matching("production_get_pmk_hmac filaed with error").size(), 5u);
    EXPECT_TRUE(log.Contains("updateAPP failed, retryCount:4"));
    EXPECT_FALSE(log.Contains("update APP done"));
    EXPECT_EQ(bus.sim->CommandCount(0xF4), 0u);
    EXPECT_EQ(bus.sim->CommandCount(0xA2), 0u);
    EXPECT_EQ(bus.sim->Firmware().Run(), SimMcuRun::Loader);
    EXPECT_FALSE(bus.sim->Firmware().AppAccepted());
}

TEST_F(FirmwareOverSim, WithKeyARefusedCheckLeavesTheMcuInItsLoader)
{
    Start(kLoader);
    bus.sim->Firmware().SetCheckKey([] { return Bytes(32, 0x11); }); // not the key this side holds
    DebugCapture log;
    UINT32 reenum = 7;
    EXPECT_FALSE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(log.Matching("check firmware failed").size(), 5u);
    EXPECT_EQ(bus.sim->CommandCount(0xF4), 5u);
    EXPECT_EQ(bus.sim->CommandCount(0xA2), 0u);
    EXPECT_EQ(bus.sim->Firmware().Run(), SimMcuRun::Loader);
}

TEST_F(FirmwareOverSim, WithKeyAnUpdateCutByAPowerLossCompletesAtTheNextStartUp)
{
    auto firmware = std::make_shared<SimFirmware>(kLoader, kLoader);
    Start(kLoader, true, firmware);
    bus.sim->LosePowerAfterChunks(100);
    UINT32 reenum = 7;
    EXPECT_FALSE(Update(&reenum));
    EXPECT_EQ(reenum, 0u);
    EXPECT_EQ(firmware->ChunksWritten(), 100u);
    EXPECT_FALSE(firmware->AppAccepted());
    bus.Stop();

    // Power back: the half-written application does not run, the loader does, and the update
    // starts again from the first chunk.
    Start(kApp, true, firmware);
    EXPECT_EQ(firmware->Run(), SimMcuRun::Loader);
    DebugCapture log;
    ASSERT_TRUE(Update(&reenum)) << log.Text();
    EXPECT_EQ(reenum, 1u);
    EXPECT_EQ(firmware->ChunksWritten(), 224u);
    EXPECT_TRUE(firmware->AppAccepted());
    EXPECT_EQ(firmware->VersionText(), kApp);
    const auto area = firmware->AppArea();
    const auto body = AppBody();
    EXPECT_TRUE(std::equal(body.begin(), body.end(), area.begin()));
}

TEST(FirmwareImages, BuiltInImagesHaveTheirNamesLayoutAndCrc)
{
    const struct {
        const BYTE* image;
        UINT32 size;
        const char* name;
        UINT32 body;
        std::vector<UINT32> erased; // body bytes that must be 0xFF
    } images[] = {
        {gRealtekFirmware.app, gRealtekFirmware.appSize, kApp, 0xE000, {0xDFF0, 0xDFFF}},
        {gRealtekFirmware.iap, gRealtekFirmware.iapSize, kLoader, 0x7000, {4094, 4095}},
    };
    for (const auto& i : images) {
        SCOPED_TRACE(i.name);
        ASSERT_EQ(i.size, 1 + std::strlen(i.name) + i.body + 4);
        EXPECT_TRUE(CheckFirmware(i.image, i.size));
        char name[MCU_VERSION_NAME_SIZE];
        ASSERT_TRUE(FirmwareImageName(i.image, i.size, name, sizeof(name)));
        EXPECT_STREQ(name, i.name);
        EXPECT_EQ(platform::LoadLe32(i.image + i.size - 4),
                  Crc32Mpeg2(std::span<const std::uint8_t>(i.image, i.size - 4)));
        for (UINT32 at : i.erased)
            EXPECT_EQ(i.image[1 + std::strlen(i.name) + at], 0xFF) << at;
        // A one-bit change anywhere is caught.
        std::vector<BYTE> damaged(i.image, i.image + i.size);
        damaged[i.size / 2] ^= 0x08;
        EXPECT_FALSE(CheckFirmware(damaged.data(), i.size));
    }
    char small[4];
    EXPECT_FALSE(FirmwareImageName(gRealtekFirmware.app, gRealtekFirmware.appSize, small, sizeof(small)));
    const BYTE tooShort[5] = {9, 'A', 'B', 0, 0};
    const BYTE* body = nullptr;
    UINT32 length = 0;
    EXPECT_FALSE(FirmwareImageBody(tooShort, sizeof(tooShort), &body, &length));
}

} // namespace
