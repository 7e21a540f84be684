#include "driver/Common/DynamicConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/Galloc.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "support/temp_root.h"
#include "support/debug_capture.h"

namespace {

constexpr std::u16string_view kFP = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP";
constexpr std::u16string_view kDD = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\DataDump";
constexpr std::u16string_view kLO = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\LogOutput";

std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool terminator)
{
    std::vector<BYTE> bytes((text.size() + (terminator ? 1 : 0)) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

using LogCapture = diro::test::DebugCapture;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DynamicConfigTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override
    {
        DynamicConfigResetForTest();
        root.reset();
        platform::RegistryForgetForTest();
    }
    // An empty registry (a new root and hive) and the built-in defaults.
    void Fresh()
    {
        root.reset();
        root.emplace();
        platform::RegistryForgetForTest();
        DynamicConfigResetForTest();
    }
    std::optional<diro::test::TempRoot> root;
};

TEST_F(DynamicConfigTest, DefaultsWithoutRegistry)
{
    DynamicConfigWithFlags* copy = CopyDynamicConfig(1);
    const DynamicConfig& c = copy->config;
    struct Field {
        const char* name;
        UINT32 value;
        UINT32 expected;
    } fields[] = {
        {"DumpSwitch", c.DumpSwitch, 0},
        {"LogLevel", c.LogLevel, 10},
        {"LogTarget", c.LogTarget, 1},
        {"SamplesNumPerTemplate", c.SamplesNumPerTemplate, 12},
        {"MinImageQuality", c.MinImageQuality, 25},
        {"MinImageCoverage", c.MinImageCoverage, 65},
        {"MaxOverlayRatio", c.MaxOverlayRatio, 100},
        {"MaxPreoverlayRatio", c.MaxPreoverlayRatio, 100},
        {"LivenessSwitch", c.LivenessSwitch, 1},
        {"SensorBrokenCheckSwitch", c.SensorBrokenCheckSwitch, 0},
        {"HVDacAdjustSwitch", c.HVDacAdjustSwitch, 0},
        {"HVvalue", c.HVvalue, 6},
        {"RetrySwitch", c.RetrySwitch, 0},
        {"IdentifyRetryNumber", c.IdentifyRetryNumber, 0},
        {"RejectDetailForQuality", c.RejectDetailForQuality, 7},
        {"RejectDetailForCoverage", c.RejectDetailForCoverage, 8},
        {"securityReviewSwitch", c.securityReviewSwitch, 0},
        {"DebugMe", c.DebugMe, 0},
        {"ForceFirmwareUpdate", c.ForceFirmwareUpdate, 0},
        {"EnableS0Idle", c.EnableS0Idle, 1},
        {"S0IdleTimeout", c.S0IdleTimeout, 5},
        {"EnableRemoteWakeup", c.EnableRemoteWakeup, 0},
        {"DumpPreprocImage", c.DumpPreprocImage, 0},
        {"MSOnePressTimeOut", c.MSOnePressTimeOut, 8},
        {"S3OnePressTimeOut", c.S3OnePressTimeOut, 15},
        {"EnableLocalTest", c.EnableLocalTest, 0},
        {"UsbErrorSwitch", c.UsbErrorSwitch, 1},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(std::u16string(c.DumpPath), u"C:\\ProgramData\\Narvex");
    EXPECT_EQ(std::u16string(c.LogPath), u"C:\\ProgramData\\Narvex");
    EXPECT_EQ(std::u16string(c.PreprocImagePath), u"c:\\ProgramData\\Narvex\\PreprocImage");
    EXPECT_FLOAT_EQ(c.Threshold, 0.2f);
    for (UINT32 i = 0; i < DYNAMIC_CONFIG_FLAG_COUNT; ++i)
        EXPECT_EQ(copy->flags[i], 0) << "flag " << i;

    LogCapture log;
    output_config_log();
    std::string text = log.Text();
    EXPECT_EQ(Count(text, "CONFIG DATA: "), 30u);
    EXPECT_EQ(Count(text, "CONFIG DATA: LogLevel 10\n"), 1u);
    EXPECT_EQ(Count(text, "CONFIG DATA: LogPath C:\\ProgramData\\Narvex\n"), 1u);
    EXPECT_EQ(Count(text, "CONFIG DATA: Retry value 0\n"), 1u);
    EXPECT_EQ(Count(text, "CONFIG DATA: Threshold 0.2"), 1u);
    EXPECT_EQ(Count(text, "EnableLocalTest"), 0u);
}

// Values are taken raw, whatever their registry type.
TEST_F(DynamicConfigTest, RawValues)
{
    const std::u16string longText(300, u'x');
    struct Case {
        const char* what;
        std::u16string_view key;
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
        std::function<UINT64(const DynamicConfig&)> field;
        UINT64 expected;
        UINT32 flag;
    } cases[] = {
        {"REG_DWORD 300 in a byte",
         kFP,
         u"MinImageQuality",
         REG_DWORD,
         {0x2C, 0x01, 0, 0},
         [](const DynamicConfig& c) { return c.MinImageQuality; },
         44,
         DCF_MinImageQuality},
        {"REG_SZ \"1\" in a byte", kFP, u"LivenessSwitch", REG_SZ, Utf16Bytes(u"1", true),
         [](const DynamicConfig& c) { return c.LivenessSwitch; }, 49, DCF_LivenessSwitch},
        {"REG_SZ \"5\" in a u32", kFP, u"S0IdleTimeout", REG_SZ, Utf16Bytes(u"5", true),
         [](const DynamicConfig& c) { return c.S0IdleTimeout; }, 53, DCF_S0IdleTimeout},
        {"REG_DWORD in a u16",
         kLO,
         u"LogTarget",
         REG_DWORD,
         {0x45, 0x23, 0x01, 0},
         [](const DynamicConfig& c) { return c.LogTarget; },
         0x2345,
         DCF_LogTarget},
        {"one byte in a u32",
         kFP,
         u"DebugMe",
         REG_BINARY,
         {7},
         [](const DynamicConfig& c) { return c.DebugMe; },
         7,
         DCF_DebugMe},
        {"zero set differs from absent",
         kFP,
         u"SensorBrokenCheckSwitch",
         REG_DWORD,
         {0, 0, 0, 0},
         [](const DynamicConfig& c) { return c.SensorBrokenCheckSwitch; },
         0,
         DCF_SensorBrokenCheckSwitch},
        {"DataDump key",
         kDD,
         u"DumpSwitch",
         REG_DWORD,
         {3, 0, 0, 0},
         [](const DynamicConfig& c) { return c.DumpSwitch; },
         3,
         DCF_DumpSwitch},
        {"flag 28 is UsbErrorSwitch",
         kFP,
         u"UsbErrorSwitch",
         REG_DWORD,
         {0, 0, 0, 0},
         [](const DynamicConfig& c) { return c.UsbErrorSwitch; },
         0,
         DCF_UsbErrorSwitch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ASSERT_TRUE(platform::RegistrySetForTest(c.key, c.name, c.type, c.data));
        DynamicConfigWithFlags* copy = CopyDynamicConfig(1);
        EXPECT_EQ(c.field(copy->config), c.expected);
        for (UINT32 i = 0; i < DYNAMIC_CONFIG_FLAG_COUNT; ++i)
            EXPECT_EQ(copy->flags[i], i == c.flag ? 1 : 0) << "flag " << i;
        EXPECT_EQ(c.field(*GetDynamicConfig(0)), c.expected);
    }
}

TEST_F(DynamicConfigTest, TextValuesStayInsideTheirField)
{
    struct Case {
        const char* what;
        std::vector<BYTE> data;
        std::u16string expected;
    } cases[] = {
        {"plain", Utf16Bytes(u"D:\\Logs", true), u"D:\\Logs"},
        {"no terminator", Utf16Bytes(u"D:\\X", false), u"D:\\X"},
        {"odd byte count", {'A', 0, 'B'}, u"A"},
        {"longer than 258", Utf16Bytes(std::u16string(300, u'x'), true), std::u16string(258, u'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ASSERT_TRUE(platform::RegistrySetForTest(kLO, u"LogPath", REG_SZ, c.data));
        const DynamicConfig* config = GetDynamicConfig(1);
        EXPECT_EQ(std::u16string(config->LogPath), c.expected);
    }
    Fresh();
    ASSERT_TRUE(platform::RegistrySetForTest(kLO, u"LogPath", REG_SZ, {}));
    EXPECT_EQ(std::u16string(GetDynamicConfig(1)->LogPath), u"C:\\ProgramData\\Narvex")
        << "empty data is absent";
    EXPECT_EQ(CopyDynamicConfig(0)->flags[DCF_LogPath], 0);
}

TEST_F(DynamicConfigTest, ReloadKeepsValuesThatWereDeleted)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFP, u"MinImageQuality", 30));
    EXPECT_EQ(CopyDynamicConfig(1)->config.MinImageQuality, 30);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP", 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"MinImageQuality"), ERROR_SUCCESS);
    RegCloseKey(key);

    EXPECT_EQ(GetDynamicConfig(1)->MinImageQuality, 30) << "the block is not reset before a load";
    EXPECT_EQ(CopyDynamicConfig(0)->flags[DCF_MinImageQuality], 1)
        << "flags clear only with CopyDynamicConfig(1)";
    DynamicConfigWithFlags* copy = CopyDynamicConfig(1);
    EXPECT_EQ(copy->config.MinImageQuality, 30);
    EXPECT_EQ(copy->flags[DCF_MinImageQuality], 0);
}

TEST_F(DynamicConfigTest, SessionDetectionSwitch)
{
    EXPECT_EQ(GetSessionDetectionSwitch(), 0u);
    ASSERT_TRUE(platform::RegistrySetDwordForTest(
        u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\SessionDetection", u"SessionDetection", 1));
    EXPECT_EQ(GetSessionDetectionSwitch(), 1u);
}

TEST_F(DynamicConfigTest, RegReadKeyValueRoots)
{
    ASSERT_TRUE(
        platform::RegistrySetDwordForTest(u"HKEY_CURRENT_USER\\Software\\Narvex", u"Value", 0x01020304));
    ASSERT_TRUE(platform::RegistrySetDwordForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex", u"Value", 5));
    PVOID buffer = nullptr;
    DWORD type = 0, size = 0;
    ASSERT_NE(RegReadKeyValue(HKEY_CURRENT_USER, u"Software\\Narvex", u"Value", &type, &buffer, &size),
              nullptr);
    UINT32 value = 0;
    std::memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    gfree(buffer);

    buffer = nullptr;
    EXPECT_EQ(RegReadKeyValue(HKEY_USERS, u"Software\\Narvex", u"Value", nullptr, &buffer, nullptr), nullptr);
    EXPECT_EQ(RegReadKeyValue(HKEY_LOCAL_MACHINE, u"Software\\Narvex", u"Missing", nullptr, &buffer, nullptr),
              nullptr);
    EXPECT_EQ(RegReadKeyValue(HKEY_LOCAL_MACHINE, nullptr, u"Value", nullptr, &buffer, nullptr), nullptr);
    EXPECT_EQ(buffer, nullptr);
}

} // namespace
