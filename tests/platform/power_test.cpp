// The active power scheme as the hive holds it.
#include "platform/power.h"

#include <gtest/gtest.h>

#include <iterator>

#include "platform/crypt.h"
#include "platform/registry.h"
#include "support/temp_root.h"

namespace {

constexpr char16_t kSchemes[] =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

class ActivePowerSchemeTest : public ::testing::Test {
protected:
    // Drops the hive held in memory, so that values of an earlier test do not show up here. root_
    // is constructed before SetUp and destroyed after TearDown, so it is in place for both calls.
    void SetUp() override { platform::RegistryForgetForTest(); }
    void TearDown() override { platform::RegistryForgetForTest(); }
    diro::test::TempRoot root_;
};

TEST_F(ActivePowerSchemeTest, ReadsTheSchemeGuidFromTheHive)
{
    // The first three groups of the text are numbers, the last two are bytes in reading order:
    // 9685-ff5bb260df2e becomes 0x96, 0x85, 0xFF and so on.
    const GUID balanced = {0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
    for (const char16_t* text :
         {u"381b4222-f694-41f0-9685-ff5bb260df2e", u"{381B4222-F694-41F0-9685-FF5BB260DF2E}"}) {
        ASSERT_TRUE(platform::RegistrySetStringForTest(kSchemes, u"ActivePowerScheme", text));
        GUID* scheme = nullptr;
        ASSERT_EQ(PowerGetActiveScheme(nullptr, &scheme), ERROR_SUCCESS);
        ASSERT_NE(scheme, nullptr);
        EXPECT_TRUE(*scheme == balanced);
        // The call hands over an allocated GUID, which the caller has to free.
        LocalFree(scheme);
    }
}

TEST_F(ActivePowerSchemeTest, RefusesWhatIsNoSchemeGuid)
{
    // A non-null marker that is not dereferenced: a failing call has to reset it to null. No
    // scheme is stored yet, hence the file-not-found result.
    GUID* scheme = reinterpret_cast<GUID*>(1);
    EXPECT_EQ(PowerGetActiveScheme(nullptr, &scheme), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(scheme, nullptr);
    EXPECT_EQ(PowerGetActiveScheme(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const char16_t* const malformed[] = {
        u"",
        u"381b4222-f694-41f0-9685-ff5bb260df2",   // a digit short
        u"381b4222-f694-41f0-9685-ff5bb260df2e0", // a digit over
        u"381b4222+f694-41f0-9685-ff5bb260df2e",  // no dash
        u"381b4222-f694-41f0-9685-ff5bb260dg2e",  // no hex digit
        u"{381b4222-f694-41f0-9685-ff5bb260df2e", // one brace
    };
    for (size_t i = 0; i < std::size(malformed); ++i) {
        SCOPED_TRACE(testing::Message() << "malformed text " << i);
        const char16_t* text = malformed[i];
        ASSERT_TRUE(platform::RegistrySetStringForTest(kSchemes, u"ActivePowerScheme", text));
        // Set again in each pass, since the failure before left null here.
        scheme = reinterpret_cast<GUID*>(1);
        EXPECT_EQ(PowerGetActiveScheme(nullptr, &scheme), static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(scheme, nullptr);
    }
    // A number where the text should be.
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kSchemes, u"ActivePowerScheme", 1));
    // The number replaced the text under the same name, so it is the type of the value that is
    // refused here.
    EXPECT_EQ(PowerGetActiveScheme(nullptr, &scheme), static_cast<DWORD>(ERROR_INVALID_DATA));
}

} // namespace
