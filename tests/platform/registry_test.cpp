/*
 * Checks a registry that is kept as text in registry.reg below the root. The tests work from both
 * ends: they set values through the interface and inspect the text, or write the file themselves
 * and read it through the Reg calls. RegistryForgetForTest drops the copy in memory, so that the
 * next access has to start from the file, as in a new process. Refusals are observed through a
 * debug sink that a test installs and puts back, and by comparing the file before and after.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug.h"
#include "platform/utf.h"
#include "support/temp_root.h"

namespace {

// The same key in two forms: this one is relative to a predefined root and goes to RegOpenKeyExW,
// the one below names its root in the text and goes to the ForTest setters.
constexpr char16_t kFp[] = u"Software\\Narvex\\FP";
constexpr char16_t kFpPath[] = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP";

struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A value read as the driver reads it: the key opened for query, the size asked first, then the
// bytes. nullopt when the key or the value is missing.
std::optional<Value> Read(HKEY root, const char16_t* subKey, const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    Value value;
    DWORD size = 0;
    // Without a data pointer the call reports the type and the size in bytes, which is what the
    // buffer is then sized by.
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value.data.resize(size);
        // size goes in as the capacity of the buffer and comes out as the number of bytes stored.
        status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
    }
    // Closed before the status is looked at, so that a failed query does not leak the key.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return value;
}

// Text as the bytes of a file: UTF-8, or UTF-16 in either byte order after its byte order mark.
enum class Encoding { Utf8, Utf16Le, Utf16Be };
std::string Encode(std::u16string_view text, Encoding encoding)
{
    // UTF-8 is returned without a byte order mark.
    if (encoding == Encoding::Utf8) return platform::ToUtf8(text);
    const bool little = encoding == Encoding::Utf16Le;
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    // Works on single UTF-16 units and does not check surrogates, so an unpaired one reaches the
    // file unchanged, which the tests of such text need. "Ä" (0x00C4) becomes C4 00 in little
    // endian and 00 C4 in big endian.
    for (char16_t c : text) {
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
        bytes.push_back(little ? low : high);
        bytes.push_back(little ? high : low);
    }
    return bytes;
}

class RegistryTest : public ::testing::Test {
protected:
    // Puts the ordinary write function back even when a test stops early at a failed ASSERT;
    // otherwise the replacement would still be in place for the next test. The members are
    // destroyed after this body, so root_ still exists here.
    ~RegistryTest() override { platform::RegistrySetWriteForTest({}); }
    std::string FilePath() const { return root_.path() + "/registry.reg"; }
    std::string FileText() const
    {
        // A file that cannot be opened yields an empty string, not an error, so a missing file
        // shows up as a failed comparison or search in the caller.
        std::ifstream in(root_.path() + "/registry.reg", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void WriteFile(const std::string& bytes) const
    {
        // Goes past the registry code and replaces the whole file. The stream closes on return, so
        // the bytes are in the file before the next registry call looks at it.
        std::ofstream out(root_.path() + "/registry.reg", std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    diro::test::TempRoot root_;
};

TEST_F(RegistryTest, ValuesSurviveANewProcess)
{
    // Holds both characters that need escaping. In the file each backslash is doubled and each
    // quote gets a backslash in front, so \"Narvex" becomes \\\"Narvex\".
    const std::u16string path = u"C:\\ProgramData\\\"Narvex\"";
    const BYTE blob[] = {0x00, 0xFF, 0x10};
    const BYTE qword[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 10));
    ASSERT_TRUE(platform::RegistrySetStringForTest(kFpPath, u"LogPath", path));
    ASSERT_TRUE(platform::RegistrySetForTest(kFpPath, u"Blob", REG_BINARY, blob));
    ASSERT_TRUE(platform::RegistrySetForTest(kFpPath, u"Big", REG_QWORD, qword));
    ASSERT_TRUE(platform::RegistrySetStringForTest(kFpPath, u"", u"d"));

    const std::string text = FileText();
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a test for a prefix.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]\n"), std::string::npos);
    EXPECT_NE(text.find("\"LogLevel\"=dword:0000000a\n"), std::string::npos);
    EXPECT_NE(text.find("\"LogPath\"=\"C:\\\\ProgramData\\\\\\\"Narvex\\\"\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"Blob\"=hex:00,ff,10\n"), std::string::npos);
    // The number in brackets is the value type in hexadecimal: REG_QWORD is 11, written as b.
    // REG_BINARY is written as plain hex, without brackets.
    EXPECT_NE(text.find("\"Big\"=hex(b):01,02,03,04,05,06,07,08\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"d\"\n"), std::string::npos);

    platform::RegistryForgetForTest(); // as a new process: everything comes from the file
    // A failed ASSERT in the lambda leaves the lambda and not the test, so a missing value does
    // not hide the checks after it.
    auto check = [](const char16_t* name, DWORD type, std::vector<BYTE> data) {
        auto value = Read(HKEY_LOCAL_MACHINE, kFp, name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, type);
        EXPECT_EQ(value->data, data);
    };
    // A DWORD is held as four bytes, lowest first: 10 is 0a 00 00 00.
    check(u"LogLevel", REG_DWORD, {10, 0, 0, 0});
    // The stored bytes of a text value include its terminating zero. The path has 23 characters,
    // which makes (23 + 1) * 2 = 48 bytes.
    std::vector<BYTE> pathBytes((path.size() + 1) * 2);
    std::memcpy(pathBytes.data(), path.c_str(), pathBytes.size());
    check(u"LogPath", REG_SZ, pathBytes);
    check(u"Blob", REG_BINARY, {0x00, 0xFF, 0x10});
    check(u"Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    check(u"", REG_SZ, {'d', 0, 0, 0});
}

TEST_F(RegistryTest, QueryFollowsTheSizeProtocol)
{
    ASSERT_TRUE(platform::RegistrySetStringForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP",
                                                   u"S0IdleTimeout", u"5"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\NARVEX\\fp", 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // The size counts the terminator: "5" is two UTF-16 units, so 4 bytes. The value name is
    // spelled in another case than it was set with, as is the key path above.
    ASSERT_EQ(RegQueryValueExW(key, u"s0idletimeout", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 4u);
    BYTE small[2] = {0xEE, 0xEE};
    // size is input and output at once, so it has to be set to the capacity before each read. With
    // 2 bytes offered for 4, the call fails and reports the 4 that are needed.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"S0IdleTimeout", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    BYTE data[8] = {};
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, u"S0IdleTimeout", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::vector<BYTE>(data, data + 4), (std::vector<BYTE>{0x35, 0x00, 0x00, 0x00}));

    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"S0IdleTimeout"), ERROR_ACCESS_DENIED); // opened for query only
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\Nothing", 0, KEY_QUERY_VALUE, &missing),
              ERROR_FILE_NOT_FOUND);
    HKEY user = nullptr;
    ASSERT_EQ(RegOpenCurrentUser(KEY_QUERY_VALUE, &user), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(user, kFp, 0, KEY_QUERY_VALUE, &missing), ERROR_FILE_NOT_FOUND); // HKLM only
    EXPECT_EQ(RegCloseKey(user), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ReadsAHandWrittenUtf16FileAndSkipsMalformedLines)
{
    // Two lines do not parse: the dword with letters that are no hex digits, and the line without
    // a quoted name. They are skipped without ending the key, so the values after them are still
    // read. The backslash at the end of "Long" joins the next line, whose leading spaces do not
    // count.
    const std::u16string text = u"Windows Registry Editor Version 5.00\r\n"
                                u"\r\n"
                                u"[HKEY_CURRENT_USER\\Software\\Narvex]\r\n"
                                u"\"Name\"=\"Ä \\\\ b\"\r\n"
                                u"\"Broken\"=dword:xyz\r\n"
                                u"this is not a value\r\n"
                                u"\"Count\"=dword:0000012c\r\n"
                                u"\"Long\"=hex:01,02,\\\r\n"
                                u"  03,04\r\n"
                                u"\"Expand\"=hex(2):25,00,00,00\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    WriteFile(bytes);
    std::vector<std::string> debug;
    platform::DebugSink previous = platform::DebugSinkSet([&](std::string_view s) { debug.emplace_back(s); });

    const char16_t* key = u"software\\narvex";
    // This first read loads the file and reports the malformed lines, so the sink has to be in
    // place before it; the later reads run with the previous sink again.
    auto name = Read(HKEY_CURRENT_USER, key, u"NAME");
    platform::DebugSinkSet(previous);
    ASSERT_TRUE(name.has_value());
    const std::u16string expected = u"Ä \\ b";
    std::vector<BYTE> expectedBytes((expected.size() + 1) * 2);
    std::memcpy(expectedBytes.data(), expected.c_str(), expectedBytes.size());
    EXPECT_EQ(name->data, expectedBytes);
    // 0000012c is written with the highest digit first but held lowest byte first: 2c 01 00 00,
    // which is 300.
    EXPECT_EQ(Read(HKEY_CURRENT_USER, key, u"Count")->data, (std::vector<BYTE>{0x2c, 0x01, 0, 0}));
    EXPECT_EQ(Read(HKEY_CURRENT_USER, key, u"Long")->data, (std::vector<BYTE>{1, 2, 3, 4}));
    EXPECT_EQ(Read(HKEY_CURRENT_USER, key, u"Expand")->type, REG_EXPAND_SZ);
    EXPECT_FALSE(Read(HKEY_CURRENT_USER, key, u"Broken").has_value());
    EXPECT_EQ(debug.size(), 2u); // one line for each malformed line
}

TEST_F(RegistryTest, ChangesByAnotherWriterAreSeen)
{
    ASSERT_TRUE(
        platform::RegistrySetDwordForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP", u"DebugMe", 1));
    // Another copy of this layer (or a person) rewrites the file.
    WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]\n"
              "\"DebugMe\"=dword:00000002\n\"Other\"=dword:00000007\n");
    HKEY key = nullptr;
    // Nothing was forgotten since the rewrite, so the registry has to notice by itself that the
    // file differs from its copy in memory.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFp, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(key, u"DebugMe", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    // A change keeps what the other writer stored.
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"Mine", value));
    // The key was opened before "Mine" was stored; its handle has to remain usable across that
    // write.
    ASSERT_EQ(RegDeleteValueW(key, u"debugme"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"debugme"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // From here on the file alone decides. It has to hold the other writer's value and the new
    // one, while the deleted value stays away.
    platform::RegistryForgetForTest();
    EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, kFp, u"Other").has_value());
    EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, kFp, u"Mine").has_value());
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, kFp, u"DebugMe").has_value());
}

TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepIt)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP", u"A", 1));
    // A different spelling has to find the existing key and value and change them, not add a
    // second pair. The low byte read next is therefore 2.
    ASSERT_TRUE(platform::RegistrySetDwordForTest(u"hkey_local_machine\\SOFTWARE\\narvex\\fp", u"a", 2));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"A")->data[0], 2);
    const std::string text = FileText();
    // The file keeps the spelling that created the key; the later one in capitals leaves no trace.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]"), std::string::npos);
    EXPECT_EQ(text.find("SOFTWARE"), std::string::npos);
    // The first part of the path has to name a known root.
    EXPECT_FALSE(platform::RegistrySetDwordForTest(u"HKEY_NOWHERE\\x", u"a", 1));
}

TEST_F(RegistryTest, WriteKeepsCommentsAndLinesItCannotRead)
{
    WriteFile("Windows Registry Editor Version 5.00\n"
              "; made by hand\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]\n"
              "; the level\n"
              "\"LogLevel\"=dword:00000001\n"
              "a line of a later version\n"
              "\"LogPath\"=\"x\"\n"
              "; end of FP\n"
              "\n"
              "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
              "\"Gone\"=dword:00000001\n");
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 2));
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"Added", 3));
    // The deleting section cannot be held as a key, so its lines move up to the head of the file,
    // after the opening comment. The parents of FP, which the input did not name, get sections of
    // their own. Within FP a changed value stays in its place, and an added one goes after the
    // last value but before the closing comment.
    const std::string expected = "Windows Registry Editor Version 5.00\n"
                                 "\n"
                                 "; made by hand\n"
                                 "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
                                 "\"Gone\"=dword:00000001\n"
                                 "\n[HKEY_LOCAL_MACHINE]\n"
                                 "\n[HKEY_LOCAL_MACHINE\\Software]\n"
                                 "\n[HKEY_LOCAL_MACHINE\\Software\\Narvex]\n"
                                 "\n[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]\n"
                                 "; the level\n"
                                 "\"LogLevel\"=dword:00000002\n"
                                 "a line of a later version\n"
                                 "\"LogPath\"=\"x\"\n"
                                 "\"Added\"=dword:00000003\n"
                                 "; end of FP\n";
    EXPECT_EQ(FileText(), expected);

    // Read back by a new process and written again, the file stays as it is.
    platform::RegistryForgetForTest();
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"LogLevel")->data[0], 2);
    // Stores the value that is already there. Reading and writing have to be stable together: if a
    // round added a blank line or moved a comment, the file would drift with repeated writes.
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"Added", 3));
    EXPECT_EQ(FileText(), expected);

    // A deleted value leaves the lines above it to the value that followed it.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFp, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"LogPath"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"added"), ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string text = FileText();
    // The unreadable line stood above "LogPath" and passes to "Added" when that value goes. Once
    // "Added" is deleted as well, no value follows, and the line ends up in front of the closing
    // comment.
    EXPECT_NE(text.find("\"LogLevel\"=dword:00000002\n"
                        "a line of a later version\n"
                        "; end of FP\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("LogPath"), std::string::npos);
}

TEST_F(RegistryTest, ReadsEveryEncodingAndLineEnd)
{
    struct Case {
        const char* name;
        Encoding encoding;
        std::u16string_view eol;
    };
    const Case cases[] = {
        {"UTF-8, CR", Encoding::Utf8, u"\r"},       {"UTF-8, LF", Encoding::Utf8, u"\n"},
        {"UTF-16LE, CR", Encoding::Utf16Le, u"\r"}, {"UTF-16BE, CR LF", Encoding::Utf16Be, u"\r\n"},
        {"UTF-16BE, CR", Encoding::Utf16Be, u"\r"}, {"UTF-16BE, LF", Encoding::Utf16Be, u"\n"},
    };
    // The character 0x00C4 with its low byte first, then the two-byte terminator.
    const std::vector<BYTE> name = {0xC4, 0x00, 0x00, 0x00}; // "Ä"
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string text;
        // The line end also falls inside the continued hex value, so joining lines has to work
        // with a lone CR as well as with LF and CR LF.
        for (std::u16string_view line :
             {u"Windows Registry Editor Version 5.00", u"", u"[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]",
              u"\"Count\"=dword:0000012c", u"\"Long\"=hex:01,02,\\", u"  03,04", u"\"Name\"=\"Ä\""})
            text += std::u16string(line) + std::u16string(c.eol);
        WriteFile(Encode(text, c.encoding));
        platform::RegistryForgetForTest();
        auto count = Read(HKEY_LOCAL_MACHINE, kFp, u"Count");
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(count->data, (std::vector<BYTE>{0x2c, 0x01, 0, 0}));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"Long")->data, (std::vector<BYTE>{1, 2, 3, 4}));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"Name")->data, name);
        // A change keeps the values read.
        ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"New", 1));
        platform::RegistryForgetForTest();
        // The write replaced the file that the test had encoded, so these reads go through the
        // registry's own output. "Name" shows that a character outside ASCII survives the change
        // of encoding.
        EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, kFp, u"Count").has_value());
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"Name")->data, name);
    }
}

TEST_F(RegistryTest, RefusesAFileThatIsNotARegularFileOrTooLarge)
{
    struct Case {
        const char* name;
        // Puts the unusual object at the given path. A failed ASSERT inside leaves the lambda
        // only; if nothing was created, the stat after the call stops the test.
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "not a regular file"},
        {"directory", [](const std::string& file) { ASSERT_TRUE(std::filesystem::create_directory(file)); },
         "not a regular file"},
        {"oversize",
         [](const std::string& file) {
             std::ofstream(file) << "Windows Registry Editor Version 5.00\n";
             // Extends the file to one byte over the limit without writing the bytes in between.
             // The expected reason spells the limit out as 16777216, which is 16 * 1024 * 1024, so
             // a change of kRegistryMaxBytes has to be repeated there.
             ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(platform::kRegistryMaxBytes) + 1), 0);
         },
         "larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, since the case before may have left a directory or a FIFO at this path.
        std::filesystem::remove_all(FilePath());
        c.make(FilePath());
        struct stat before {};
        ASSERT_EQ(::stat(FilePath().c_str(), &before), 0);
        platform::RegistryForgetForTest();
        std::vector<std::string> debug;
        platform::DebugSink previous =
            platform::DebugSinkSet([&](std::string_view s) { debug.emplace_back(s); });
        EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, kFp, u"LogLevel").has_value());
        // Nothing read, so nothing is written over the file either.
        EXPECT_FALSE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 1));
        platform::DebugSinkSet(previous);
        // The first message comes from the refused read and the last from the refused write. The
        // number in between is left open.
        ASSERT_GE(debug.size(), 2u);
        EXPECT_NE(debug[0].find("cannot read " + FilePath() + ": " + c.reason), std::string::npos)
            << debug[0];
        EXPECT_NE(debug.back().find("not writing " + FilePath()), std::string::npos) << debug.back();
        struct stat after {};
        ASSERT_EQ(::stat(FilePath().c_str(), &after), 0);
        // The mode includes the file type. A write that renamed a new file into place would turn
        // the FIFO or the directory into a regular file and show up here.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST_F(RegistryTest, AFailedWriteKeepsTheOldFile)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 1));
    const std::string old = FileText();
    struct stat st {};
    ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
    // The file is created readable and writable for its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The disk fills up after the first few bytes.
    platform::RegistrySetWriteForTest([](int fd, const void* data, std::size_t size) -> ssize_t {
        // The first call, at offset 0, stores at most 10 bytes and returns a short count. The
        // writer then has to call again for the rest, finds the offset at 10 and gets ENOSPC. So
        // both a short write and an error in the middle of the file are passed through.
        if (::lseek(fd, 0, SEEK_CUR) >= 10) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, std::min<std::size_t>(size, 10));
    });
    std::vector<std::string> debug;
    platform::DebugSink previous = platform::DebugSinkSet([&](std::string_view s) { debug.emplace_back(s); });
    EXPECT_FALSE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 2));
    platform::DebugSinkSet(previous);
    // The ordinary write function has to be back before the last part, where the same change is
    // expected to succeed.
    platform::RegistrySetWriteForTest({});
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("cannot write " + FilePath() + ": " + std::strerror(ENOSPC)), std::string::npos);

    EXPECT_EQ(FileText(), old);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"LogLevel")->data[0], 1);          // the change was not kept
    // The lock file may stay beside the registry file; any other name would be a leftover of the
    // failed write.
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) // no temporary file left
        EXPECT_TRUE(entry.path().filename() == "registry.reg" || entry.path().filename() == "registry.lock")
            << entry.path();
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 2));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"LogLevel")->data[0], 2);
}

// Text that the UTF-8 file cannot hold as it stands: a text value with an unpaired surrogate is
// written as hex(1) and reads back the same; a file whose text does not hold all of its bytes, or
// that holds an unpaired surrogate where only text can stand, is never written over.
TEST_F(RegistryTest, TextTheFileCannotHoldIsKeptOrNotWritten)
{
    // 0xDBDB is the first half of a surrogate pair, with no second half after it. Within the
    // quoted text of a file the two backslashes stand for one; at the end of the test the same
    // string is set directly and keeps both.
    const std::u16string lone = u"C:\\\\x\xDBDB y";
    const std::u16string head =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]\r\n";
    struct Case {
        const char* name;
        std::string file;
        bool written;
        const char* line; // the debugger line of a refused write
    };
    // The first file can be rewritten because its odd unit sits in a value, which can be turned
    // into hex. In the others the odd part is in a comment or is a stray byte at the end, with no
    // value to hold it.
    const Case cases[] = {
        {"UTF-16 value with an unpaired surrogate",
         Encode(head + u"\"LogPath\"=\"" + lone + u"\"\r\n", Encoding::Utf16Le), true, nullptr},
        {"UTF-16 comment with an unpaired surrogate",
         Encode(head + u"; \xDC00 note\r\n\"LogPath\"=\"x\"\r\n", Encoding::Utf16Be), false,
         "unpaired surrogate"},
        {"UTF-16 with an odd last byte", Encode(head + u"\"LogPath\"=\"x\"\r\n", Encoding::Utf16Le) + "\x41",
         false, "an odd last byte of UTF-16"},
        {"UTF-8 comment with a byte that is not UTF-8",
         platform::ToUtf8(head) + "; caf\xE9\r\n\"LogPath\"=\"x\"\r\n", false,
         "bytes that are not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.file);
        platform::RegistryForgetForTest();
        // The value is readable in all four files: what the text cannot hold blocks a write, not a
        // read.
        const std::optional<Value> before = Read(HKEY_LOCAL_MACHINE, kFp, u"LogPath");
        ASSERT_TRUE(before.has_value());
        std::vector<std::string> debug;
        platform::DebugSink previous =
            platform::DebugSinkSet([&](std::string_view s) { debug.emplace_back(s); });
        EXPECT_EQ(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 7), c.written);
        platform::DebugSinkSet(previous);
        if (!c.written) {
            // Compared with the exact bytes that were put there, so a refused write may not even
            // change the encoding or the line ends.
            EXPECT_EQ(FileText(), c.file);
            ASSERT_FALSE(debug.empty());
            EXPECT_NE(debug.back().find("not writing " + FilePath()), std::string::npos) << debug.back();
            EXPECT_NE(debug.back().find(c.line), std::string::npos) << debug.back();
        }
        platform::RegistryForgetForTest();
        // After a successful write this reads the hex form back, after a refused one the untouched
        // file. In both cases type and bytes have to match what was read at first.
        const std::optional<Value> after = Read(HKEY_LOCAL_MACHINE, kFp, u"LogPath");
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->type, before->type);
        EXPECT_EQ(after->data, before->data);
    }
    // The same value set through the interface.
    std::filesystem::remove(FilePath());
    platform::RegistryForgetForTest();
    std::vector<BYTE> bytes((lone.size() + 1) * 2);
    std::memcpy(bytes.data(), lone.c_str(), bytes.size());
    ASSERT_TRUE(platform::RegistrySetForTest(kFpPath, u"Lone", REG_SZ, bytes));
    // REG_SZ is type 1, hence hex(1); the value reads back as text even though it is written as
    // bytes.
    EXPECT_NE(FileText().find("\"Lone\"=hex(1):"), std::string::npos) << FileText();
    platform::RegistryForgetForTest();
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"Lone")->data, bytes);
}

// A hex value whose continuation does not parse keeps every line the continuation took, empty ones
// too, so that the written file reads back as the same hive and writes the same bytes again; one
// that runs into the end of the file would take whatever a write put after it, so the file is
// never written over.
TEST_F(RegistryTest, ABrokenContinuationReadsBackAsItWasRead)
{
    const std::string head =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP]\r\n";
    // After the backslash LF ends the line and the CR behind it ends an empty one, so the
    // continuation meets an empty line before 04,05. The value does not parse as a whole.
    WriteFile(head + "\"Blob\"=hex:01,02,03,\\\n\r  04,05\r\n\"LogPath\"=\"x\"\r\n");
    platform::RegistryForgetForTest();
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 7));
    const std::string written = FileText();
    // The line ends are written as LF, so the CR of the empty line turns into a second LF. The
    // three lines stay together and in order.
    EXPECT_NE(written.find("\"Blob\"=hex:01,02,03,\\\n\n  04,05\n"), std::string::npos) << written;
    platform::RegistryForgetForTest();
    // The rewritten lines must not have become a readable value: "Blob" is as absent as it was in
    // the first file.
    EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, kFp, u"Blob").has_value());
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 7));
    // The same value is set again, so another round of reading and writing has to give identical
    // bytes.
    EXPECT_EQ(FileText(), written);

    // At the end of the file, under a key that a write does not put last.
    const std::string dangling =
        head + "\"LogPath\"=\"x\"\r\n[HKEY_CURRENT_USER\\Software]\r\n\"Blob\"=hex:01,\\";
    WriteFile(dangling);
    platform::RegistryForgetForTest();
    std::vector<std::string> debug;
    platform::DebugSink previous = platform::DebugSinkSet([&](std::string_view s) { debug.emplace_back(s); });
    EXPECT_FALSE(platform::RegistrySetDwordForTest(kFpPath, u"LogLevel", 7));
    platform::DebugSinkSet(previous);
    EXPECT_EQ(FileText(), dangling);
    ASSERT_FALSE(debug.empty());
    EXPECT_NE(debug.back().find("a last line that ends in a backslash"), std::string::npos) << debug.back();
    // The refusal concerns writing; the values of the file can still be read.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kFp, u"LogPath")->data, (std::vector<BYTE>{'x', 0, 0, 0}));
}

} // namespace
