/*
 * Drives Windows-style file calls through drive-letter paths: streams, folders, copy, move, delete
 * and handles. The fixture's Put and Get write and read back whole files through the stream calls,
 * so the effect of a handle or path call is checked by another route. Failures arrive in two
 * channels: the underscore functions return null or -1 and set errno, while the others return
 * FALSE or INVALID_HANDLE_VALUE and set the last error, which must be read before another call
 * replaces it.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/path.h"
#include "support/temp_root.h"

namespace {

// GoogleTest builds a fresh fixture for each test, so root_ lives exactly as long as one test.
class FileTest : public ::testing::Test {
protected:
    // Writes a whole file through the stream calls.
    static void Put(const WCHAR* path, const std::string& content)
    {
        FILE* f = _wfsopen(path, u"wb", _SH_DENYWR);
        // ASSERT_* needs a void function and returns from Put alone, so after a failure here the
        // calling test still runs on.
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    static std::string Get(const WCHAR* path)
    {
        FILE* f = _wfsopen(path, u"rb", _SH_DENYNO);
        // Any failed open gives this marker, which keeps an absent file distinct from an empty
        // one.
        if (f == nullptr) return "(missing)";
        std::string out;
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
        return out;
    }
    diro::test::TempRoot root_;
};

TEST_F(FileTest, StreamsReachOneFileWhateverTheCaseOfItsName)
{
    ASSERT_EQ(_wmkdir(u"C:\\ProgramData"), 0);
    ASSERT_EQ(_wmkdir(u"c:\\programdata\\Narvex"), 0);
    Put(u"C:\\ProgramData\\Narvex\\Data.bin", "hello");
    EXPECT_EQ(Get(u"c:\\programdata\\narvex\\DATA.BIN"), "hello");

    FILE* f = _wfsopen(u"C:/PROGRAMDATA/narvex/data.bin", u"a+b", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    // Where an append stream starts is up to the C library, so the test seeks before it asks for
    // the position.
    ASSERT_EQ(_fseeki64(f, 0, SEEK_END), 0);
    EXPECT_EQ(_ftelli64(f), 5);
    ASSERT_EQ(std::fwrite(" world", 1, 6, f), 6u);
    // An update stream needs a flush or a seek between writing and reading. The zeroed 16-byte
    // buffer then leaves the 11 bytes terminated for the string comparison.
    ASSERT_EQ(std::fflush(f), 0);
    ASSERT_EQ(_fseeki64(f, 0, SEEK_SET), 0);
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 11u);
    EXPECT_STREQ(buffer, "hello world");
    std::fclose(f);
}

TEST_F(FileTest, SeekAndTellAreSixtyFourBit)
{
    Put(u"C:\\big.bin", "x");
    FILE* f = _wfsopen(u"C:\\big.bin", u"r+b", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    // The offset is 5368709123; cut to 32 bits it would be 1073741827, so a narrow seek or tell
    // gives a wrong answer below.
    const LONGLONG far = 5LL * 1024 * 1024 * 1024 + 3; // past 4 GiB: a sparse file
    ASSERT_EQ(_fseeki64(f, far, SEEK_SET), 0);
    ASSERT_EQ(std::fputc('y', f), 'y');
    ASSERT_EQ(_fseeki64(f, 0, SEEK_END), 0);
    EXPECT_EQ(_ftelli64(f), far + 1);
    std::fclose(f);
}

TEST_F(FileTest, OpenModesAndFailures)
{
    // A mode begins with r, w or a. The refused rows cover an empty mode, an unknown or misplaced
    // letter, a repeated plus, b together with t, x without w, and a ccs suffix.
    struct Case {
        const char16_t* mode;
        bool valid;
    } cases[] = {
        {u"rb", true},   {u"r", true},    {u"wb", true},  {u"w", true},
        {u"ab", true},   {u"a+b", true},  {u"r+b", true}, {u"wbx", true},
        {u"rbN", true},  {u"", false},    {u"q", false},  {u"br", false},
        {u"r++", false}, {u"rbt", false}, {u"rx", false}, {u"r, ccs=UTF-8", false},
    };
    Put(u"C:\\modes.bin", "m");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode, c.mode + std::char_traits<char16_t>::length(c.mode)));
        errno = 0;
        // x demands a file that does not exist yet, so those modes use their own name. By the time
        // rx runs, wbx has created the file, and EINVAL can come from the mode alone.
        const bool exclusive = std::u16string_view(c.mode).find(u'x') != std::u16string_view::npos;
        FILE* f = _wfsopen(exclusive ? u"C:\\new.bin" : u"C:\\modes.bin", c.mode, _SH_DENYNO);
        EXPECT_EQ(f != nullptr, c.valid);
        if (f != nullptr) std::fclose(f);
        if (!c.valid) {
            EXPECT_EQ(errno, EINVAL);
        }
    }

    errno = 0;
    EXPECT_EQ(_wfsopen(u"C:\\missing.bin", u"rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // errno has ENOENT for a missing file and a missing folder alike; CreateFileW tells the two
    // apart.
    EXPECT_EQ(_wfsopen(u"C:\\no\\such\\folder\\f.bin", u"wb", _SH_DENYWR), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(_wmkdir(u"C:\\folder"), 0);
    errno = 0;
    EXPECT_EQ(_wfsopen(u"C:\\folder", u"rb", _SH_DENYNO), nullptr); // a folder is not a file
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    // Stepping above the drive root fails, though wb could create the file if the path were
    // clamped to C:\escape.bin.
    EXPECT_EQ(_wfsopen(u"C:\\..\\..\\escape.bin", u"wb", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, FoldersAndTheirErrors)
{
    ASSERT_EQ(_wmkdir(u"C:\\Dir"), 0);
    errno = 0;
    EXPECT_EQ(_wmkdir(u"c:\\dir"), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(_wmkdir(u"C:\\missing\\child"), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_FALSE(CreateDirectoryW(u"C:\\DIR", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\missing\\child", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(CreateDirectoryW(u"C:\\dir\\sub", nullptr));

    EXPECT_EQ(_waccess(u"C:\\Dir\\Sub", 0), 0);
    EXPECT_EQ(_waccess(u"C:\\dir\\nothing", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The folder exists, so the refusal is about the mode: _waccess knows 0, 2, 4 and 6, not 1.
    EXPECT_EQ(_waccess(u"C:\\dir", 1), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_FALSE(DeleteFileW(u"C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"C:\\dir\\gone.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(u"C:\\nowhere\\gone.txt"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, CopyReplacesOnlyWhenAsked)
{
    Put(u"C:\\a.log", "new content");
    Put(u"C:\\a.log.bak", "old");

    EXPECT_FALSE(CopyFileW(u"C:\\a.log", u"C:\\A.LOG.BAK", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get(u"C:\\a.log.bak"), "old");

    EXPECT_TRUE(CopyFileW(u"C:\\a.log", u"C:\\a.log.bak", FALSE));
    EXPECT_EQ(Get(u"C:\\a.log.bak"), "new content");
    EXPECT_TRUE(CopyFileW(u"C:\\a.log", u"C:\\fresh.bak", TRUE));
    EXPECT_EQ(Get(u"C:\\fresh.bak"), "new content");

    EXPECT_FALSE(CopyFileW(u"C:\\missing.log", u"C:\\x.bak", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Opening the target for writing first would empty the source, since both names reach one
    // file.
    EXPECT_FALSE(CopyFileW(u"C:\\a.log", u"c:\\A.log", FALSE)); // onto itself: nothing is lost
    EXPECT_EQ(Get(u"C:\\a.log"), "new content");

    EXPECT_TRUE(DeleteFileW(u"C:\\a.log"));
    EXPECT_EQ(_waccess(u"C:\\a.log", 0), -1);
    EXPECT_EQ(_wremove(u"C:\\fresh.bak"), 0);
    EXPECT_EQ(_wremove(u"C:\\fresh.bak"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, CreateFileDispositions)
{
    // Five dispositions, each with the file absent and present. CREATE_ALWAYS and OPEN_ALWAYS
    // succeed on a present file and still set ERROR_ALREADY_EXISTS, which is how a caller learns
    // the file was there; the content then tells emptied from kept.
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD lastError;
        const char* contentAfter; // nullptr: no file
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        // Clears what the previous row left. On the first row it fails with a last error of its
        // own, so the ERROR_SUCCESS expected there shows that CreateFileW resets the value.
        DeleteFileW(u"C:\\f.dat");
        if (c.exists) Put(u"C:\\F.dat", "old");
        HANDLE h = CreateFileW(u"C:\\f.DAT", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.lastError);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(Get(u"C:\\f.dat"), c.contentAfter ? c.contentAfter : "(missing)");
    }

    EXPECT_EQ(CreateFileW(u"C:\\no\\such\\f.dat", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(_wmkdir(u"C:\\adir"), 0);
    EXPECT_EQ(CreateFileW(u"C:\\adir", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, HandleReadAndWrite)
{
    HANDLE h = CreateFileW(u"C:\\h.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    EXPECT_EQ(written, 10u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr)); // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE readOnly =
        CreateFileW(u"C:\\h.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    // Ten bytes through an eight-byte buffer come as 8, 2 and 0. After the second read the buffer
    // holds 89234567, so the byte count must bound the string.
    char buffer[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(readOnly, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "01234567");
    ASSERT_TRUE(ReadFile(readOnly, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "89");
    ASSERT_TRUE(ReadFile(readOnly, buffer, sizeof buffer, &read, nullptr)); // at the end: nothing read
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
}

TEST_F(FileTest, MoveReplacesOnlyWhenAsked)
{
    Put(u"C:\\one", "1");
    Put(u"C:\\two", "2");
    EXPECT_FALSE(MoveFileExW(u"C:\\one", u"C:\\two", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Needs C:\one intact, so it also shows that the refused move left the source in place.
    EXPECT_TRUE(MoveFileExW(u"C:\\one", u"C:\\two", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Get(u"C:\\two"), "1");
    EXPECT_EQ(Get(u"C:\\one"), "(missing)");
}

} // namespace
