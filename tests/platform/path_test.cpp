/*
 * Checks how Windows paths become host paths below a root, where that root comes from, and how the
 * system directory is reported and replaced. The mapping table runs under one TempRoot and
 * compares each accepted path with the root plus a lower-cased suffix. The environment tests
 * change variables of the whole process, so their fixture records them first and puts them back.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/utf.h"
#include "support/temp_root.h"

namespace {

struct MapCase {
    const char16_t* windows;
    const char* expected; // below the root; nullptr: refused
    DWORD error;
};

TEST(PathMap, MapsWindowsPathsUnderTheRoot)
{
    diro::test::TempRoot root;
    // A double dot may climb back to its starting level but not past it. C:\a\.\b\..\c drops the
    // dot, cancels b and gives /c/a/c; a\.. ends at the root itself. C:\..\x is refused because it
    // would leave the drive folder, even though the result would still lie below the root.
    const MapCase cases[] = {
        {u"C:\\ProgramData\\Narvex\\narvex.dat", "/c/programdata/narvex/narvex.dat", 0},
        {u"c:\\programdata\\NARVEX\\Narvex.DAT", "/c/programdata/narvex/narvex.dat", 0},
        {u"D:/mixed\\Separators//Twice\\\\", "/d/mixed/separators/twice", 0},
        {u"C:\\a\\.\\b\\..\\c", "/c/a/c", 0},
        {u"C:\\", "/c", 0},
        {u"e:", "/e", 0},
        {u"\\Windows\\System32", "/c/windows/system32", 0},
        {u"Relative\\File.TXT", "/relative/file.txt", 0},
        {u"a\\..", "", 0},
        {u"C:\\..\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {u"C:\\a\\..\\..\\..\\etc", nullptr, ERROR_PATH_NOT_FOUND},
        {u"..\\outside", nullptr, ERROR_PATH_NOT_FOUND},
        {u"a/../../outside", nullptr, ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\C:\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {u"", nullptr, ERROR_PATH_NOT_FOUND},
        {u"C:\\a:stream", nullptr, ERROR_INVALID_NAME},
        {u"C:\\what?", nullptr, ERROR_INVALID_NAME},
        {u"1:\\x", nullptr, ERROR_INVALID_NAME},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.windows));
        // Refused rows expect a nonzero code, so a refusal that sets no error fails the
        // comparison.
        DWORD error = 0;
        std::optional<std::string> mapped = platform::MapPath(c.windows, &error);
        if (c.expected == nullptr) {
            EXPECT_FALSE(mapped.has_value());
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(mapped.has_value());
            EXPECT_EQ(*mapped, root.path() + c.expected);
        }
    }
}

TEST(PathMap, CreatesTheDriveFolderSoFirstLevelFoldersCanBeMade)
{
    diro::test::TempRoot root;
    // Nothing else in this test touches the disk: the folder z has to appear as a side effect of
    // the mapping.
    ASSERT_TRUE(platform::MapPath(u"Z:\\Folder").has_value());
    EXPECT_EQ(::access((root.path() + "/z").c_str(), F_OK), 0);
}

// Saves and restores the variables DiroRoot reads.
class PathEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A variable that is not set gets no entry, which is how TearDown knows to unset it. The
        // text is copied because the pointer from getenv may not outlive a later setenv.
        for (const char* name : kNames)
            if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    void TearDown() override
    {
        for (const char* name : kNames) {
            auto it = saved_.find(name);
            if (it == saved_.end())
                ::unsetenv(name);
            else
                ::setenv(name, it->second.c_str(), 1);
        }
    }
    static constexpr const char* kNames[] = {"DIRO_ROOT", "XDG_STATE_HOME", "HOME"};
    std::map<std::string, std::string> saved_;
};

TEST_F(PathEnvironment, RootIsReadAtEveryCallWithItsDefaults)
{
    ::setenv("DIRO_ROOT", "/tmp/one/", 1);
    // The trailing slash is dropped, so that appending "/c" does not double it.
    EXPECT_EQ(platform::DiroRoot(), "/tmp/one");
    ::setenv("DIRO_ROOT", "/tmp/two", 1);
    EXPECT_EQ(platform::DiroRoot(), "/tmp/two");
    ::setenv("DIRO_ROOT", "", 1);
    ::setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(platform::DiroRoot(), "/state/diro");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::DiroRoot(), "/home/someone/.local/state/diro");
}

TEST(PathSystemDirectory, FollowsTheSizeRules)
{
    const std::u16string expected = u"C:\\Windows\\System32";
    WCHAR buffer[MAX_PATH];
    // On success the count leaves out the terminator, on a short buffer it includes it. The path
    // has 19 characters, so a buffer of 19 is too small and yields 20, while a buffer of 20 fits
    // and yields 19.
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), expected.size());
    EXPECT_EQ(std::u16string(buffer), expected);
    EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), expected.size() + 1);
    buffer[0] = u'#';
    EXPECT_EQ(GetSystemDirectoryW(buffer, static_cast<UINT>(expected.size())), expected.size() + 1);
    EXPECT_EQ(buffer[0], u'#'); // too small: nothing copied
    EXPECT_EQ(GetSystemDirectoryW(buffer, static_cast<UINT>(expected.size() + 1)), expected.size());

    platform::SystemDirectorySetForTest(u"D:\\Windows\\System32");
    GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(buffer[0], u'D');
    diro::test::TempRoot root;
    EXPECT_EQ(*platform::MapPath(u"\\x"), root.path() + "/d/x"); // a rooted path lives on the system drive
    // The replaced directory outlives this test, so the default has to be back before the end; the
    // last check confirms it.
    platform::SystemDirectorySetForTest(u"");
    GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(std::u16string(buffer), expected);
}

} // namespace
