/*
 * Checks the path builders, folder creation, whole-file reads and writes, and the bitmap writer.
 * Files are written through the driver's functions and mostly read back through host streams, so
 * the two sides check each other. The drive letter of the built paths comes from a system
 * directory that tests can override and that TearDown resets. Saving does not create folders, so
 * tests that write a file first create its folder, with a trailing backslash to mark the last part
 * as a folder.
 */
#include "driver/Common/File.h"
#include "driver/Common/GetSysinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/utf.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;

std::string HostPath(const WCHAR* path)
{
    return platform::MapPath(path).value_or("");
}

// Returns an empty vector for a file that cannot be opened; size checks in the tests must come
// before any indexing.
Bytes ReadHostFile(const WCHAR* path)
{
    std::ifstream in(HostPath(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

UINT32 U32At(const Bytes& b, size_t at)
{
    UINT32 v = 0;
    // Copied instead of read through a cast pointer, since bitmap fields such as those at offsets
    // 2 and 10 are not aligned to 4. The caller makes sure that at + 4 lies within the bytes.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class SysFileTest : public ::testing::Test {
protected:
    // The override is kept outside the fixture and would otherwise carry over into later tests.
    void TearDown() override { platform::SystemDirectorySetForTest(u""); }
    diro::test::TempRoot root;
};

TEST_F(SysFileTest, PathBuilders)
{
    WCHAR buffer[MAX_PATH];
    // With a null name the builders return the folder alone, but not in the same form: the first
    // two keep the trailing backslash and GetWbioPlugPath has none. For user files only the drive
    // is taken from the system directory, so D:\Windows\System32 leads to D:\ProgramData.
    struct Case {
        const char16_t* systemDir;
        LPWSTR (*build)(LPWSTR, LPCWSTR);
        const char16_t* name;
        std::u16string expected;
    } cases[] = {
        {u"C:\\Windows\\System32", GetUserFilePath, u"Narvex\\narvex.dat",
         u"C:\\ProgramData\\Narvex\\narvex.dat"},
        {u"D:\\Windows\\System32", GetUserFilePath, u"Narvex\\narvex.dat",
         u"D:\\ProgramData\\Narvex\\narvex.dat"},
        {u"D:\\Windows\\System32", GetUserFilePath, nullptr, u"D:\\ProgramData\\"},
        {u"C:\\Windows\\System32", GetSystem32Path, u"sgx_urts.dll", u"C:\\Windows\\System32\\sgx_urts.dll"},
        {u"C:\\Windows\\System32", GetSystem32Path, nullptr, u"C:\\Windows\\System32\\"},
        {u"C:\\Windows\\System32", GetWbioPlugPath, u"a.dll", u"C:\\Windows\\System32\\WinBioPlugIns\\a.dll"},
        {u"C:\\Windows\\System32", GetWbioPlugPath, nullptr, u"C:\\Windows\\System32\\WinBioPlugIns"},
    };
    for (const auto& c : cases) {
        platform::SystemDirectorySetForTest(c.systemDir);
        // The builders return the caller's buffer, so a call can be used directly as an argument.
        EXPECT_EQ(c.build(buffer, c.name), buffer);
        EXPECT_EQ(std::u16string(buffer), c.expected);
    }
    platform::SystemDirectorySetForTest(u"E:\\Windows\\System32");
    EXPECT_EQ(GetSysDir(), u'E');

    // A result longer than the buffer is cut at 259 characters.
    std::u16string longName(400, u'n');
    // The prefix "E:\ProgramData\" takes 15 characters, so 244 of the 400 remain: 15 + 244 = 259,
    // plus the terminator for MAX_PATH.
    GetUserFilePath(buffer, longName.c_str());
    EXPECT_EQ(std::u16string(buffer).size(), 259u);
}

TEST_F(SysFileTest, CreateMultiDirectory)
{
    namespace fs = std::filesystem;
    // Whatever follows the last separator counts as a file name and is left out.
    EXPECT_TRUE(CreateMultiDirectoryW(u"C:\\ProgramData\\Narvex\\diro-new.log"));
    EXPECT_TRUE(fs::is_directory(HostPath(u"C:\\ProgramData\\Narvex")));
    EXPECT_FALSE(fs::exists(HostPath(u"C:\\ProgramData\\Narvex\\diro-new.log")))
        << "the file name is not created";
    EXPECT_TRUE(CreateMultiDirectoryW(u"c:\\programdata\\narvex\\other.log"))
        << "existing folders are no error";
    // Both kinds of slash separate folders, even mixed, and the closing one makes c a folder too.
    EXPECT_TRUE(CreateMultiDirectoryW(u"C:/a/b\\c/"));
    EXPECT_TRUE(fs::is_directory(HostPath(u"C:\\a\\b\\c")));
    EXPECT_TRUE(CreateMultiDirectoryA("C:\\narrow\\d\\f.txt"));
    EXPECT_TRUE(fs::is_directory(HostPath(u"C:\\narrow\\d")));

    // Each of these lacks a drive followed by a separator, and is refused before any folder is
    // made.
    for (const char16_t* bad : {u"", u"relative\\x\\y", u"C"}) {
        EXPECT_FALSE(CreateMultiDirectoryW(bad)) << platform::ToUtf8(bad);
    }
    EXPECT_FALSE(CreateMultiDirectoryW(nullptr));
    EXPECT_FALSE(fs::exists(HostPath(u"relative")));
}

TEST_F(SysFileTest, WholeFileReadWriteAndSize)
{
    ASSERT_TRUE(CreateMultiDirectoryW(u"C:\\data\\"));
    const WCHAR* path = u"C:\\data\\f.bin";
    const Bytes data{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(FileExistsW(path));
    ASSERT_TRUE(SaveToFileW2(path, data.data(), 6));
    EXPECT_TRUE(FileExistsW(path));

    Bytes buffer(6);
    EXPECT_TRUE(ReadFromFileW(path, buffer.data(), 6));
    EXPECT_EQ(buffer, data);
    Bytes longer(7);
    EXPECT_FALSE(ReadFromFileW(path, longer.data(), 7)) << "fewer bytes than asked for";
    EXPECT_FALSE(ReadFromFileW(u"C:\\data\\missing", buffer.data(), 1));

    // Starts at 99 so that the later 0 shows the high half was really written.
    UINT32 low = 0, high = 99;
    ASSERT_TRUE(_GetFileSizeW(path, &low, &high));
    EXPECT_EQ(low, 6u);
    EXPECT_EQ(high, 0u);
    EXPECT_FALSE(_GetFileSizeW(path, nullptr, nullptr));

    const BYTE shorter[2] = {9, 9};
    // Two bytes over six: were the old file not truncated, four old bytes would follow.
    ASSERT_TRUE(SaveToFileW2(path, shorter, 2));
    EXPECT_EQ(ReadHostFile(path), (Bytes{9, 9})) << "the file is truncated";
    EXPECT_FALSE(SaveToFileW2(path, shorter, 0)) << "a size of 0 counts as a failed write";
    EXPECT_FALSE(SaveToFileW2(nullptr, shorter, 2));
}

// Runs ImageMagick's identify on a file: "<width> <height>" or "" when it refuses the file.
std::string Identify(const std::string& file)
{
    // With -regard-warnings, identify also fails on files it can read but complains about, so an
    // odd header does not pass unnoticed.
    std::string command = "identify -regard-warnings -format '%w %h' '" + file + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    char out[128] = {};
    size_t n = fread(out, 1, sizeof(out) - 1, pipe);
    // The exit status is known only once the pipe is closed, so the output is judged after it has
    // been read.
    int status = pclose(pipe);
    return status == 0 ? std::string(out, n) : "";
}

TEST_F(SysFileTest, BitmapLayout)
{
    ASSERT_TRUE(CreateMultiDirectoryW(u"C:\\img\\"));
    // The pixel data starts after 14 + 40 header bytes, and for 8 bits also after a palette of 256
    // entries of 4 bytes: 54 + 1024 = 1078.
    struct Case {
        UINT32 width, height;
        UINT16 bpp;
        UINT32 offset;
        UINT32 stride; // bytes per stored row
    } cases[] = {
        {4, 2, 8, 1078, 4},                    // rows already a multiple of 4
        {2, 2, 8, 1078, 4},                    // 2-byte rows padded to 4
        {3, 3, 8, 1078, 4}, {2, 2, 24, 54, 8}, // 6-byte rows padded to 8, no palette
        {4, 1, 32, 54, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.bpp));
        // Exact because each depth used is a multiple of 8: 2 pixels of 24 bits give 6 bytes,
        // stored in a row of 8.
        const UINT32 rowBytes = c.width * c.bpp / 8;
        Bytes pixels(rowBytes * c.height);
        // Counts from 1, and the largest case has 16 bytes, so the values are distinct and
        // nonzero. Swapped rows or padding taken for pixels would show up.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<BYTE>(i + 1);
        const WCHAR* path = u"C:\\img\\dump.bmp";
        ASSERT_TRUE(
            SaveAsBitmap(path, c.width, c.height, c.bpp, pixels.data(), static_cast<UINT32>(pixels.size())));
        Bytes file = ReadHostFile(path);
        ASSERT_EQ(file.size(), c.offset + c.stride * c.height);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        EXPECT_EQ(U32At(file, 2), file.size());
        EXPECT_EQ(U32At(file, 10), c.offset);
        EXPECT_EQ(U32At(file, 14), 40u);
        EXPECT_EQ(U32At(file, 18), c.width);
        // A positive height means bottom-up rows in this format. As the rows are stored in the
        // caller's order, viewers show the caller's first row at the bottom.
        EXPECT_EQ(U32At(file, 22), c.height);
        // Only the low byte of each 16-bit field is compared, which is enough for 1 plane and
        // depths up to 32.
        EXPECT_EQ(file[26], 1);
        EXPECT_EQ(file[28], c.bpp);
        if (c.bpp == 8) {
            // Entry 200 is 0xC8 in blue, green and red, with the fourth byte 0.
            EXPECT_EQ(U32At(file, 54 + 4 * 200), 0x00C8C8C8u) << "grey ramp palette";
        }
        for (UINT32 row = 0; row < c.height; ++row)
            EXPECT_EQ(std::memcmp(file.data() + c.offset + row * c.stride, pixels.data() + row * rowBytes,
                                  rowBytes),
                      0)
                << "row " << row << " unchanged, in the caller's order";

        // Without the tool only this last check is left out; the layout checks above still run for
        // each case.
        if (std::system("command -v identify >/dev/null 2>&1") != 0) continue;
        EXPECT_EQ(Identify(HostPath(path)), std::to_string(c.width) + " " + std::to_string(c.height));
    }
    // Placed after the loop so that the test is marked as skipped only once the layout checks are
    // done.
    if (std::system("command -v identify >/dev/null 2>&1") != 0)
        GTEST_SKIP()
            << "ImageMagick's identify is not installed: the bitmaps were not opened in an image tool";
}

TEST_F(SysFileTest, BitmapReplacesAnExistingFile)
{
    ASSERT_TRUE(CreateMultiDirectoryW(u"C:\\img\\"));
    const WCHAR* path = u"C:\\img\\dump.bmp";
    Bytes big(64 * 64, 7), small(4 * 4, 1);
    ASSERT_TRUE(SaveAsBitmap(path, 64, 64, 8, big.data(), static_cast<UINT32>(big.size())));
    ASSERT_TRUE(SaveAsBitmap(path, 4, 4, 8, small.data(), static_cast<UINT32>(small.size())));
    // The first image took 1078 + 4096 bytes; a plain overwrite would have kept that size.
    EXPECT_EQ(ReadHostFile(path).size(), 1078u + 16u);
    EXPECT_FALSE(SaveAsBitmap(u"C:\\no\\such\\folder\\x.bmp", 4, 4, 8, small.data(), 16));
    EXPECT_FALSE(SaveAsBitmap(nullptr, 4, 4, 8, small.data(), 16));
}

} // namespace
