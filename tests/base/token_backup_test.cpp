// The launch-token backup file: the record written, read back, and the files that are refused.
#include "driver/Common/Sgx/TokenBackup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

#include "driver/Common/GetSysinfo.h"
#include "platform/path.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using diro::test::DebugCapture;

class TokenBackup : public ::testing::Test {
protected:
    // The saves and loads take this 16-bit Windows path, while the stream helpers below need its
    // host form, so the path must be filled in before HostPath can be called.
    void SetUp() override { GetUserFilePath(path, u"Narvex\\token_diro.dat"); }
    std::string HostPath() { return platform::MapPath(path).value_or(""); }
    // A file that cannot be opened gives an empty vector, because the iterator is at its end from
    // the start.
    Bytes FileBytes()
    {
        std::ifstream in(HostPath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Opening the stream truncates the old file, so a shorter record leaves no old tail. The
    // temporary stream closes at the end of its statement, which puts the bytes on disk before the
    // next load.
    void WriteFile(const Bytes& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(HostPath()).parent_path());
        std::ofstream(HostPath(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Byte i is seed + 3i modulo 256: seed 5 gives 5, 8, 11 and, at i = 84, 257 wrapped to 1. A
    // shifted or partly copied token therefore differs from the expected one.
    static Bytes Token(BYTE seed)
    {
        Bytes token(SGX_LAUNCH_TOKEN_SIZE);
        for (size_t i = 0; i < token.size(); ++i)
            token[i] = static_cast<BYTE>(seed + i * 3);
        return token;
    }

    diro::test::TempRoot root;
    WCHAR path[MAX_PATH] = {};
};

TEST_F(TokenBackup, SavedTokenIsReadBack)
{
    // The program-data folder need not exist yet.
    const Bytes zeros(SGX_LAUNCH_TOKEN_SIZE, 0);
    ASSERT_EQ(SgxSaveBackupToken(path, zeros.data()), 1u);
    Bytes file = FileBytes();
    // Fatal on purpose: the next check steps back four bytes from the end, which is undefined on a
    // shorter file.
    ASSERT_EQ(file.size(), SGX_TOKEN_FILE_SIZE);
    // Crc32 of 1,024 zero bytes, little-endian.
    EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x08, 0x52, 0x0A, 0x8B}));

    const Bytes token = Token(5);
    ASSERT_EQ(SgxSaveBackupToken(path, token.data()), 1u); // replaces the file
    // The filler makes a load that reports success without copying fail the comparison, since
    // Token(5) starts with 5 and 8.
    Bytes read(SGX_LAUNCH_TOKEN_SIZE, 0xEE);
    ASSERT_EQ(SgxLoadBackupToken(path, read.data()), 1u);
    EXPECT_EQ(read, token);
    EXPECT_EQ(FileBytes().size(), SGX_TOKEN_FILE_SIZE);
}

struct BadFile {
    const char* name;
    size_t size;      // bytes of the file (0: no file)
    // Used as an unchecked index after the resize, so it must be below size unless it is SIZE_MAX.
    size_t flipAt;    // a byte changed after saving (SIZE_MAX: none)
    bool deleted;     // the file is gone afterwards
    const char* line; // the line that says why
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const BadFile& c, std::ostream* os)
{
    *os << c.name;
}

class TokenBackupRefusal : public TokenBackup, public ::testing::WithParamInterface<BadFile> {};

TEST_P(TokenBackupRefusal, LeavesTheCallersBufferAlone)
{
    const BadFile& c = GetParam();
    if (c.size != 0) {
        const Bytes token = Token(9);
        ASSERT_EQ(SgxSaveBackupToken(path, token.data()), 1u);
        Bytes file = FileBytes();
        // Only the short case loses anything here: its last byte, which belongs to the checksum.
        file.resize(c.size);
        // XOR always changes the byte. At offset 17 the token holds 9 + 51 = 0x3C, which becomes
        // 0x7C.
        if (c.flipAt != SIZE_MAX) file[c.flipAt] ^= 0x40;
        WriteFile(file);
    }
    DebugCapture log;
    Bytes read(SGX_LAUNCH_TOKEN_SIZE, 0xEE);
    EXPECT_EQ(SgxLoadBackupToken(path, read.data()), 0u);
    // The checksum has to be verified before anything is copied out, otherwise a refused token
    // would overwrite the filler.
    EXPECT_EQ(read, Bytes(SGX_LAUNCH_TOKEN_SIZE, 0xEE));
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    // A wrong length keeps the file, while a wrong checksum removes it.
    EXPECT_EQ(std::filesystem::exists(HostPath()), c.size != 0 && !c.deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TokenBackupRefusal,
    ::testing::Values(BadFile{"Missing", 0, SIZE_MAX, false,
                              "read wbdi token file failed(C:\\ProgramData\\Narvex\\token_diro.dat)!"},
                      BadFile{"Short", SGX_TOKEN_FILE_SIZE - 1, SIZE_MAX, false,
                              "read wbdi token file failed("},
                      BadFile{"TokenChanged", SGX_TOKEN_FILE_SIZE, 17, true, "check crc  failed,f:0x"},
                      BadFile{"CrcChanged", SGX_TOKEN_FILE_SIZE, SGX_LAUNCH_TOKEN_SIZE + 2, true,
                              "check crc  failed,f:0x"}),
    [](const auto& info) { return info.param.name; });

// Each call has one null argument, so four failure lines are due, and the save without a token
// must not create the file.
TEST_F(TokenBackup, NoPathOrNoToken)
{
    DebugCapture log;
    BYTE token[SGX_LAUNCH_TOKEN_SIZE] = {};
    EXPECT_EQ(SgxLoadBackupToken(nullptr, token), 0u);
    EXPECT_EQ(SgxLoadBackupToken(path, nullptr), 0u);
    EXPECT_EQ(SgxSaveBackupToken(nullptr, token), 0u);
    EXPECT_EQ(SgxSaveBackupToken(path, nullptr), 0u);
    EXPECT_EQ(log.Matching(" -->failed").size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(HostPath()));
}

} // namespace
