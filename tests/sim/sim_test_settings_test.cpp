// The test set of key settings goes into a registry that holds none, and never over a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "sim/sim_test_settings.h"
#include "support/temp_root.h"

namespace {

using diro::sim::kSimSecretsKey;
using diro::sim::SimSettingsWrite;
using diro::sim::SimTestSettings;
using diro::sim::SimWriteTestSettings;

// The value as the registry holds it; empty when it does not exist.
std::vector<BYTE> Query(const std::u16string& name, DWORD* type = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP\\Secrets", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return {};
    std::vector<BYTE> data(256);
    DWORD size = static_cast<DWORD>(data.size());
    DWORD found = 0;
    const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &found, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return {};
    if (type != nullptr) *type = found;
    data.resize(size);
    return data;
}

class SimTestSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::RegistryForgetForTest(); }
    void TearDown() override { platform::RegistryForgetForTest(); }
    diro::test::TempRoot root_;
};

TEST_F(SimTestSettingsTest, FreshRegistryGetsTheWholeSet)
{
    ASSERT_EQ(SimWriteTestSettings(), SimSettingsWrite::Written);
    for (const auto& setting : SimTestSettings()) {
        DWORD type = 0;
        EXPECT_EQ(Query(setting.name, &type), setting.data);
        EXPECT_EQ(type, setting.type);
    }
    // A new process finds them in the hive file.
    platform::RegistryForgetForTest();
    EXPECT_EQ(SimWriteTestSettings(), SimSettingsWrite::AlreadySet);
}

TEST_F(SimTestSettingsTest, UserValuesAreNeverReplaced)
{
    const std::vector<BYTE> mine(64, 0x11);
    ASSERT_TRUE(platform::RegistrySetForTest(kSimSecretsKey, u"PmkHmacMessage", REG_BINARY, mine));
    std::vector<std::u16string> missing;
    EXPECT_EQ(SimWriteTestSettings(&missing), SimSettingsWrite::PartlySet);
    EXPECT_EQ(missing.size(), SimTestSettings().size() - 1);
    EXPECT_EQ(Query(u"PmkHmacMessage"), mine);
    EXPECT_TRUE(Query(u"WhiteSalt").empty());
}

} // namespace
