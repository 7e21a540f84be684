// The buffered log file: the plain and encrypted file forms, rotation by size, the writer's
// batches, flush, pause and resume, and destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/Common/Log.h"
#include "log_capture.h"
#include "mbedtls/base64.h"
#include "mbedtls/cipher.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/entropy.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"
#include "support/temp_root.h"

namespace {

using diro::test::DebugCapture;
using diro::test::ExpectedPrefix;
using diro::test::FixedLocalTime;
using diro::test::MainContextGuard;

constexpr char16_t kLogPath[] = u"C:\\Logs\\diro-new.log";
constexpr char16_t kBackupPath[] = u"C:\\Logs\\diro-new.log.bak";
constexpr char16_t kTimedBackupPath[] = u"C:\\Logs\\diro-new.log.03-07_09-05-01.bak"; // at the fixed time
// 5,242,880 bytes. The write that would bring the file to this size or beyond rotates it first.
constexpr UINT64 kPlainLimit = 0x500000;
// 10,485,760 bytes, twice the plain limit.
constexpr UINT64 kEncryptedLimit = 0xA00000;
// The UTF-16 little-endian byte order mark that starts a plain log; an encrypted log has none.
const std::string kMark = "\xFF\xFE";

std::optional<std::string> ReadAll(const char16_t* path)
{
    // Opened without denying others, so a test can read the file while the context still holds its
    // stream. An absent file gives nullopt, which differs from an empty one.
    FILE* file = _wfsopen(path, u"rb", _SH_DENYNO);
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.append(chunk, got);
    std::fclose(file);
    return bytes;
}

// A file that starts with the text and is zero-filled up to size bytes.
void Seed(const char16_t* path, const std::string& text, UINT64 size)
{
    FILE* file = _wfsopen(path, u"wb", _SH_DENYNO);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    // Sets the size without writing megabytes of data. The filesystem call knows nothing of
    // Windows paths, so the path is mapped first. A size below the text's length would cut the
    // text.
    std::filesystem::resize_file(*platform::MapPath(path), size);
}

// The little-endian UTF-16 bytes of UTF-8 text.
std::string Utf16(const std::string& text)
{
    const std::u16string wide = platform::ToUtf16(text);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
}

// Waits, within a generous real-time limit, until the file holds exactly the expected bytes.
bool FileBecomes(const char16_t* path, const std::string& expected)
{
    // Measured on the steady clock, since FastClock changes the speed of the process clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // An absent file compares unequal, so the wait also covers the time before the writer
        // creates it.
        if (ReadAll(path) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs the process clock fast while it lives, so the writer's 3-second batches take milliseconds.
class FastClock {
public:
    // The scale holds for the whole process, so the destructor puts it back to 1 even when an
    // assertion ends the test early.
    explicit FastClock(unsigned factor) { platform::ClockSetScale(factor); }
    ~FastClock() { platform::ClockSetScale(1); }
};

// A reader key pair of the tests' own, and the reader's side of the line records: the agreed
// secret opens the wrapped session keys, which open the line.
class LogReader {
public:
    LogReader()
    {
        // Everything is initialised before the first step that can fail, so the destructor may
        // free all of it even when ready_ stays false.
        mbedtls_ecp_group_init(&group_);
        mbedtls_mpi_init(&secret_);
        mbedtls_ecp_point_init(&point_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        size_t written = 0;
        // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes.
        publicKey_.resize(65);
        // Stops at the first step that fails. Tests see the outcome through ready(), because a
        // constructor returns nothing.
        ready_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
                 mbedtls_ecp_group_load(&group_, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                 mbedtls_ecp_gen_keypair(&group_, &secret_, &point_, mbedtls_ctr_drbg_random, &drbg_) == 0 &&
                 mbedtls_ecp_point_write_binary(&group_, &point_, MBEDTLS_ECP_PF_UNCOMPRESSED, &written,
                                                publicKey_.data(), publicKey_.size()) == 0 &&
                 written == 65;
    }
    ~LogReader()
    {
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
        mbedtls_ecp_point_free(&point_);
        mbedtls_mpi_free(&secret_);
        mbedtls_ecp_group_free(&group_);
    }
    // The mbedTLS structures own heap memory, so a member-wise copy would be freed twice.
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    bool ready() const { return ready_; }
    const std::vector<BYTE>& publicKey() const { return publicKey_; }

    // The UTF-8 text of one Base64 line, or nothing when it is not a record this key opens.
    std::optional<std::string> Open(const std::string& text)
    {
        // Base64 turns four characters into at most three bytes, so the text's length is always
        // room enough.
        std::vector<BYTE> record(text.size());
        size_t size = 0;
        if (mbedtls_base64_decode(record.data(), record.size(), &size,
                                  reinterpret_cast<const BYTE*>(text.data()), text.size()) != 0)
            return std::nullopt;
        record.resize(size);
        // Wrapped keys are a 16-byte IV and 64 bytes of ciphertext: 48 key bytes plus a full block
        // of padding. The offsets after them are written as a base plus this length: the line's IV
        // is at 159, its length at 175 and its ciphertext at 179.
        constexpr size_t kWrapped = 80;
        // The size is tested first, so the reads that follow stay inside the record; the shortest
        // one accepted has 179 bytes before its ciphertext.
        if (size < 99 + kWrapped || record[0] != 0xF0 || record[1] != 0x01 || Be32(&record[71]) != kWrapped)
            return std::nullopt;
        const size_t cipherLength = Be32(&record[95 + kWrapped]);
        // The length comes from the record itself and is checked before it is used. Bytes after
        // the ciphertext are tolerated.
        if (99 + kWrapped + cipherLength > size) return std::nullopt;

        mbedtls_ecp_point peer;
        mbedtls_mpi shared;
        mbedtls_ecp_point_init(&peer);
        mbedtls_mpi_init(&shared);
        BYTE agreed[32] = {};
        // Reads the writer's public point at offset 6 and combines it with the reader's secret.
        // The result is written as exactly 32 big-endian bytes, with leading zeros kept, so the
        // key taken from it does not shift. The random source is there for blinding and does not
        // change the result.
        const bool agreedOk = mbedtls_ecp_point_read_binary(&group_, &peer, &record[6], 65) == 0 &&
                              mbedtls_ecdh_compute_shared(&group_, &shared, &peer, &secret_,
                                                          mbedtls_ctr_drbg_random, &drbg_) == 0 &&
                              mbedtls_mpi_write_binary(&shared, agreed, sizeof(agreed)) == 0;
        // Freed ahead of the early return, so a failed agreement leaks nothing.
        mbedtls_mpi_free(&shared);
        mbedtls_ecp_point_free(&peer);
        if (!agreedOk) return std::nullopt;

        const BYTE* wrapped = &record[75];
        // The second half of the agreed 32 bytes is the AES key, and the first 16 wrapped bytes
        // are the IV.
        auto sessionKeys = Decrypt(agreed + 16, wrapped, wrapped + 16, kWrapped - 16);
        if (!sessionKeys || sessionKeys->size() != 48) return std::nullopt;
        // The line is encrypted under the first 16 of the 48 session key bytes; the other 32 are
        // not used here.
        auto line =
            Decrypt(sessionKeys->data(), &record[79 + kWrapped], &record[99 + kWrapped], cipherLength);
        // The text inside is UTF-16, so an odd number of bytes cannot be a line.
        if (!line || line->size() % 2 != 0) return std::nullopt;
        std::u16string wide(line->size() / 2, u'\0');
        std::memcpy(wide.data(), line->data(), line->size());
        return platform::ToUtf8(wide);
    }

private:
    static size_t Be32(const BYTE* at)
    {
        // Widened before shifting: a byte of 0x80 or more shifted left by 24 as an int would run
        // into the sign bit.
        return (size_t{at[0]} << 24) | (size_t{at[1]} << 16) | (size_t{at[2]} << 8) | at[3];
    }
    // AES-128-CBC with PKCS#7 padding.
    static std::optional<std::vector<BYTE>> Decrypt(const BYTE* key, const BYTE* iv, const BYTE* input,
                                                    size_t length)
    {
        mbedtls_cipher_context_t cipher;
        mbedtls_cipher_init(&cipher);
        // mbedtls_cipher_crypt asks for room for the input plus one block.
        std::vector<BYTE> output(length + 16);
        size_t written = 0;
        // With a wrong key the padding check usually fails, which ends here as nullopt. The
        // context is freed on either outcome.
        const bool ok =
            mbedtls_cipher_setup(&cipher, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CBC)) == 0 &&
            mbedtls_cipher_setkey(&cipher, key, 128, MBEDTLS_DECRYPT) == 0 &&
            mbedtls_cipher_set_padding_mode(&cipher, MBEDTLS_PADDING_PKCS7) == 0 &&
            mbedtls_cipher_crypt(&cipher, iv, 16, input, length, output.data(), &written) == 0;
        mbedtls_cipher_free(&cipher);
        if (!ok) return std::nullopt;
        // The count written excludes the padding, so this cuts the result to the true plaintext.
        output.resize(written);
        return output;
    }

    mbedtls_ecp_group group_;
    mbedtls_mpi secret_;
    mbedtls_ecp_point point_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    std::vector<BYTE> publicKey_;
    bool ready_ = false;
};

class BufferedLogFile : public ::testing::Test {
protected:
    void SetUp() override { platform::RegistryForgetForTest(); }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the contexts still have the
        // temporary root and the fixed time when they write out their last lines.
        for (LogContext* context : created_)
            LogDestroy(context);
        platform::RegistryForgetForTest();
    }
    LogContext* Create(UINT32 flags)
    {
        // Remembers the context, so that one left behind by a failed assertion is still destroyed
        // in TearDown.
        LogContext* context = LogCreate(u"diro-new", 10, kLogPath, flags);
        if (context != nullptr) created_.push_back(context);
        return context;
    }
    void Destroy(LogContext* context)
    {
        // Taken off the list first, or TearDown would destroy the same context a second time.
        std::erase(created_, context);
        LogDestroy(context);
    }
    // Configures log-line encryption for the reader.
    void ConfigureReader(const LogReader& reader)
    {
        // Must run before Create: a context gets its encoder when it is made, and without a reader
        // key it falls back to a plain log.
        constexpr std::u16string_view key = u"HKEY_LOCAL_MACHINE\\" SEC_SETTINGS_KEY;
        ASSERT_TRUE(reader.ready());
        ASSERT_TRUE(
            platform::RegistrySetForTest(key, SEC_SETTING_LOG_READER_KEY, REG_BINARY, reader.publicKey()));
        ASSERT_TRUE(
            platform::RegistrySetStringForTest(key, SEC_SETTING_LOG_KDF_LABEL, u"file-test-kdf-label-1"));
    }

    // Declared first and so destroyed last, after everything that may still use files under it.
    diro::test::TempRoot root_;
    // Saves gLogContext before the test body runs, so tests may point it at their own context and
    // leave it there.
    MainContextGuard mainGuard_;
    FixedLocalTime fixedTime_;
    DebugCapture capture_;
    std::vector<LogContext*> created_;
};

TEST_F(BufferedLogFile, FirstPlainLineCreatesTheFileWithItsByteOrderMark)
{
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_DIRECT_WRITE);
    ASSERT_NE(context, nullptr);
    // Making the context does not create the file; the first line does.
    EXPECT_FALSE(ReadAll(kLogPath));
    LogPrint(context, 4, "C:\\src\\Device.c", "CreateDevice", 88, 0, "first");
    EXPECT_EQ(ReadAll(kLogPath),
              kMark + Utf16(ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "first\n"));
    // An existing file gets no second mark.
    Destroy(context);
    // Drops the prefix this time, so the expected text shows that the line was appended right
    // behind the old one.
    context = Create(LOG_FLAG_FILE | LOG_FLAG_DIRECT_WRITE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPrint(context, 4, "f.c", "g", 1, 0, "second");
    EXPECT_EQ(ReadAll(kLogPath),
              kMark + Utf16(ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "first\nsecond\n"));
}

// A rotation is due when the size plus the new bytes reaches the limit. The plain example gives
// 5242870 + 20 = 5242890, above 5242880. With 21 bytes left the write ends one byte below the
// limit and the file stays.
struct RotationCase {
    const char* name;
    bool encrypted;
    bool timed;
    UINT64 size; // of the log before the 20-byte write
    bool rotates;
};

TEST_F(BufferedLogFile, RotatesBeforeTheWriteThatReachesTheLimit)
{
    LogReader reader;
    ConfigureReader(reader);
    const RotationCase cases[] = {
        {"plain example", false, false, 5242870, true},
        {"plain one below", false, false, kPlainLimit - 21, false},
        {"plain exactly", false, false, kPlainLimit - 20, true},
        {"plain timed", false, true, kPlainLimit - 20, true},
        {"encrypted above the plain limit", true, false, kPlainLimit, false},
        {"encrypted one below", true, false, kEncryptedLimit - 21, false},
        {"encrypted exactly", true, false, kEncryptedLimit - 20, true},
        {"encrypted timed", true, true, kEncryptedLimit - 20, true},
    };
    const std::string payload = "twenty bytes of line";
    ASSERT_EQ(payload.size(), 20u);
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        UINT32 flags =
            LOG_FLAG_FILE | (c.encrypted ? LOG_FLAG_ENCRYPT : 0) | (c.timed ? LOG_FLAG_TIMED_BACKUP : 0);
        LogContext* context = Create(flags);
        ASSERT_NE(context, nullptr);
        // Encryption is dropped from the flags when no reader key is found, and the encrypted
        // cases would then run against the plain limit.
        ASSERT_EQ(context->flags, flags);
        const char16_t* backupPath = c.timed ? kTimedBackupPath : kBackupPath;
        // An older backup lies ready in every case: a rotation has to replace it, and a write
        // without rotation must not touch it.
        Seed(backupPath, "an older backup", 15);
        Seed(kLogPath, "old log", c.size);

        // Hands over finished bytes, which reach the file as they are, even for an encrypting
        // context.
        LogWriteToFile(context, payload.data(), 20, 1);
        const std::optional<std::string> log = ReadAll(kLogPath);
        const std::optional<std::string> backup = ReadAll(backupPath);
        ASSERT_TRUE(log && backup);
        if (c.rotates) {
            EXPECT_EQ(backup->size(), c.size);
            EXPECT_EQ(backup->substr(0, 7), "old log");
            // The new file begins like any first file: a mark when it is plain, none when it is
            // encrypted.
            EXPECT_EQ(*log, (c.encrypted ? "" : kMark) + payload);
        } else {
            EXPECT_EQ(*backup, "an older backup");
            EXPECT_EQ(log->size(), c.size + 20);
            EXPECT_EQ(log->substr(0, 7), "old log");
            EXPECT_EQ(log->substr(c.size), payload);
        }
        // Destroyed before the files are deleted, so that the next case starts without a stream
        // left open on them.
        Destroy(context);
        DeleteFileW(kLogPath);
        DeleteFileW(backupPath);
    }
}

TEST_F(BufferedLogFile, FailedBackupKeepsTheLog)
{
    LogContext* context = Create(LOG_FLAG_FILE);
    ASSERT_NE(context, nullptr);
    // Needs the context to exist already, since making it also makes the folder C:\Logs.
    ASSERT_TRUE(CreateDirectoryW(kBackupPath, nullptr)); // the copy cannot replace a folder
    // 8 bytes below the limit, so the 8-byte line makes a rotation due. When the copy fails the
    // line is appended all the same, and the log ends at exactly the limit with its old content in
    // front.
    Seed(kLogPath, "old log", kPlainLimit - 8);
    LogWriteToFile(context, "the line", 8, 1);
    const std::optional<std::string> log = ReadAll(kLogPath);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), kPlainLimit);
    EXPECT_EQ(log->substr(0, 7), "old log");
    EXPECT_EQ(log->substr(kPlainLimit - 8), "the line");
}

TEST_F(BufferedLogFile, BackupNameNeverExceeds259Characters)
{
    // "C:\" + a folder + "\" + a file name, the whole path of the given length.
    for (const auto& [length, rotates] : {std::pair{255u, true}, std::pair{256u, false}}) {
        SCOPED_TRACE(length);
        // The folder part takes 3 + 200 + 1 = 204 characters, so a length of 255 leaves 47 for the
        // name and 4 for ".log". Adding ".bak" then makes 259, which still fits. A length of 256
        // would need 260, so that log is not rotated and keeps growing.
        std::u16string path = u"C:\\" + std::u16string(200, u'f') + u"\\";
        path += std::u16string(length - path.size() - 4, u'n') + u".log";
        ASSERT_EQ(path.size(), length);
        LogContext* context = LogCreate(u"long", 10, path.c_str(), LOG_FLAG_FILE);
        ASSERT_NE(context, nullptr);
        Seed(path.c_str(), "old log", kPlainLimit - 4);
        LogWriteToFile(context, "line", 4, 1);
        const std::optional<std::string> log = ReadAll(path.c_str());
        ASSERT_TRUE(log);
        // The old content is 7 bytes of text and kPlainLimit - 11 zeros, together the kPlainLimit
        // - 4 bytes that were seeded.
        EXPECT_EQ(*log, rotates ? kMark + "line"
                                : std::string("old log") + std::string(kPlainLimit - 11, '\0') + "line");
        EXPECT_EQ(ReadAll((path + u".bak").c_str()).has_value(), rotates);
        // Made with LogCreate directly, so it is not on the fixture's list and has to be destroyed
        // here.
        LogDestroy(context);
    }
}

TEST_F(BufferedLogFile, FlushPutsEveryBufferedLineIntoTheFile)
{
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPauseFlush(context); // the writer thread stays out of it
    // LOG_PRINT and LogFlush take no context and work on this one.
    gLogContext = context;
    LogFlush(); // nothing buffered, no file yet: nothing to do
    EXPECT_FALSE(ReadAll(kLogPath));

    std::string expected;
    for (int i = 0; i < 5; ++i) {
        LOG_PRINT(LOG_LEVEL_INFO, "line %d", i);
        expected += "line " + std::to_string(i) + "\n";
    }
    // The five lines are still in memory; the flush is what creates the file.
    EXPECT_FALSE(ReadAll(kLogPath));
    LogFlush();
    // The size query's complaint about the missing file concerned this context and was dropped.
    EXPECT_EQ(ReadAll(kLogPath), kMark + Utf16(expected));
    EXPECT_EQ(context->fill, 0u);

    // A flush with the default context or with none at all must simply return.
    gLogContext = &gDefaultLogContext;
    LogFlush();
    gLogContext = nullptr;
    LogFlush();
}

TEST_F(BufferedLogFile, LineThatOverflowsTheBufferFollowsTheBufferedLines)
{
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPauseFlush(context);
    // The fill counts bytes, so 1,000,001 characters take 2,000,002. The second line adds
    // 1,200,002 and would bring the buffer to 3,200,004.
    const std::u16string first = std::u16string(1000000, u'a') + u"\n"; // 2,000,002 bytes buffered
    const std::u16string second = std::u16string(600000, u'b') + u"\n"; // does not fit beside it
    LogAppendToFile(context, first.c_str());
    EXPECT_EQ(context->fill, 2000002u);
    // The buffered text must go out first and the new line right after it, or the file would be
    // out of order. This happens although the writer is paused.
    LogAppendToFile(context, second.c_str());
    EXPECT_EQ(context->fill, 0u);
    EXPECT_EQ(ReadAll(kLogPath), kMark + Utf16(platform::ToUtf8(first + second)));
    LogAppendToFile(context, u"small\n");
    // Six characters of two bytes: the buffer is in use again from its start.
    EXPECT_EQ(context->fill, 12u);
}

struct DirectCase {
    const char* name;
    UINT32 flags;
    bool staysOpen;
};

TEST_F(BufferedLogFile, DirectWriteIsInTheFileWhenTheCallReturns)
{
    const DirectCase cases[] = {
        {"direct", LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX | LOG_FLAG_DIRECT_WRITE, true},
        {"direct, closed after",
         LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX | LOG_FLAG_DIRECT_WRITE | LOG_FLAG_CLOSE_AFTER_WRITE, false},
    };
    for (const DirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogContext* context = Create(c.flags);
        ASSERT_NE(context, nullptr);
        // With the writer paused, a line found in the file can only have been put there by the
        // call itself.
        LogPauseFlush(context);
        LogPrint(context, 4, "f.c", "g", 1, 0, "one");
        EXPECT_EQ(ReadAll(kLogPath), kMark + Utf16("one\n"));
        LogPrint(context, 4, "f.c", "g", 1, 0, "two");
        EXPECT_EQ(ReadAll(kLogPath), kMark + Utf16("one\ntwo\n"));
        EXPECT_EQ(context->fill, 0u);
        // Without the close flag the context keeps its stream for the next line, and the line must
        // be readable through a second handle all the same.
        EXPECT_EQ(context->stream != nullptr, c.staysOpen);
        Destroy(context);
        DeleteFileW(kLogPath);
    }
}

TEST_F(BufferedLogFile, DestroyWritesTheBufferedLinesAndRestoresTheDefaultContext)
{
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPauseFlush(context);
    gLogContext = context;
    LOG_PRINT(LOG_LEVEL_INFO, "kept");
    LOG_PRINT(LOG_LEVEL_INFO, "also kept");
    // Pausing holds back the writer's batches, not this: lines still in the buffer are written
    // before the context goes.
    Destroy(context);
    // The global pointed at the destroyed context and must not be left dangling.
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
    EXPECT_EQ(ReadAll(kLogPath), kMark + Utf16("kept\nalso kept\n"));
}

TEST_F(BufferedLogFile, PausedLinesWaitForResumeAndTheNextLine)
{
    FastClock fast(1000);
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPauseFlush(context);
    LogPrint(context, 4, "f.c", "g", 1, 0, "while off");
    // Many batch delays of the process clock, and time enough in real time for the writer to
    // end its batch before the resume, however busy the machine is.
    Sleep(300000);
    EXPECT_FALSE(ReadAll(kLogPath));
    // Resuming does not write by itself. The next line starts a batch, and that batch takes the
    // held lines along.
    LogResumeFlush(context);
    // More than three batch delays of the process clock, so a batch started by the resume would
    // show up here.
    Sleep(10000);
    EXPECT_FALSE(ReadAll(kLogPath));
    LogPrint(context, 4, "f.c", "g", 1, 0, "back on");
    // Waits in real time, because the moment at which the writer thread runs is not fixed.
    EXPECT_TRUE(FileBecomes(kLogPath, kMark + Utf16("while off\nback on\n")));
}

TEST_F(BufferedLogFile, BatchAfterAnOverflowWhilePausedIsStillWritten)
{
    FastClock fast(1000);
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPauseFlush(context);
    const std::u16string first = std::u16string(1000000, u'a') + u"\n";
    const std::u16string second = std::u16string(600000, u'b') + u"\n";
    LogAppendToFile(context, first.c_str());
    Sleep(300000); // the writer's timed write passes by the paused buffer and waits for new lines
    LogAppendToFile(context, second.c_str()); // overflows: both are written at once
    const std::string written = kMark + Utf16(platform::ToUtf8(first + second));
    EXPECT_EQ(ReadAll(kLogPath), written);
    // By now the overflow has emptied the buffer without the writer's part in it. The next line
    // must still start a batch, or it would stay in memory until the context is destroyed.
    LogResumeFlush(context);
    LogAppendToFile(context, u"after\n");
    EXPECT_TRUE(FileBecomes(kLogPath, written + Utf16("after\n")));
}

TEST_F(BufferedLogFile, LinesOfManyThreadsArriveWholeAndInOrder)
{
    FastClock fast(1000);
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    // Whole lines and their order within one thread are promised; how the threads interleave is
    // not, so the check keeps one counter per thread.
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([context, t] {
            for (int i = 0; i < kLines; ++i)
                LogPrint(context, 4, "f.c", "g", 1, 0, "thread %d line %04d of this run", t, i);
        });
    for (std::thread& thread : threads)
        thread.join();
    // After the joins, so no thread still uses the context. It also writes whatever the last batch
    // left in the buffer.
    Destroy(context);

    const std::optional<std::string> file = ReadAll(kLogPath);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->substr(0, 2), kMark);
    // Leaves out the two bytes of the mark before the rest is read as UTF-16.
    std::u16string wide((file->size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), file->data() + 2, wide.size() * 2);
    const std::string text = platform::ToUtf8(wide);
    int next[kThreads] = {};
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        int t = -1;
        int i = -1;
        char tail[32] = {};
        // Three converted items mean that the line has its full shape. A line torn by another
        // thread's text would not match or would end in a different tail.
        ASSERT_EQ(
            std::sscanf(text.substr(start, end - start).c_str(), "thread %d line %d %31[a-z ]", &t, &i, tail),
            3);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_STREQ(tail, "of this run");
        // Catches a line that is lost, repeated or out of order within its thread. Lines lost at a
        // thread's end leave no later number to compare, which is why the totals are checked
        // below.
        EXPECT_EQ(i, next[t]++);
    }
    // Nothing may follow the last line end.
    EXPECT_EQ(start, text.size());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines);
}

// The lines of a plain UTF-16 log file (byte order mark first), or none when it is missing.
std::vector<std::string> PlainLines(const char16_t* path)
{
    std::vector<std::string> lines;
    const std::optional<std::string> file = ReadAll(path);
    // An absent file and one too short for the mark both give no lines, so callers that need some
    // must check for that.
    if (!file || file->size() < 2) return lines;
    EXPECT_EQ(file->substr(0, 2), kMark);
    // Rounds down, so half a character at the end of the file is left out rather than read past.
    std::u16string wide((file->size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), file->data() + 2, wide.size() * 2);
    const std::string text = platform::ToUtf8(wide);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a line without its end";
    return lines;
}

// Two processes write one log whose size is just under the limit, so that one of them rotates it
// while the other is writing: every line of both arrives whole, in the log or in its backup.
TEST_F(BufferedLogFile, TwoProcessesRotatingOneLogLoseAndTearNoLine)
{
    Destroy(Create(LOG_FLAG_FILE)); // makes the log's folder
    std::string seed = kMark;
    const std::string filler = Utf16("filler line of the earlier run\n");
    // Stops between 16,000 and 16,062 bytes below the limit, as a filler line takes 62 bytes. The
    // two processes add 800 lines of 64 bytes, 51,200 in all, so the limit is reached while both
    // write. A second rotation, which would replace the backup, is far out of reach.
    while (seed.size() + filler.size() < kPlainLimit - 16000)
        seed += filler;
    Seed(kLogPath, seed, seed.size());

    constexpr int kProcesses = 2;
    constexpr int kLines = 400;
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        // No context is alive at this point, which matters because fork copies the calling thread
        // and no other: a child would inherit a context whose writer thread does not exist.
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            // Made after the fork, so each process has a context and a stream of its own and the
            // two share nothing but the files.
            LogContext* context = LogCreate(u"diro-new", 10, kLogPath,
                                            LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX | LOG_FLAG_DIRECT_WRITE);
            if (context == nullptr) _exit(2);
            for (int i = 0; i < kLines; ++i)
                LogPrint(context, 4, "f.c", "g", 1, 0, "process %d line %04d of this run", p, i);
            // Read before the context is destroyed. The exit code tells the parent what happened:
            // 2 for no context, 3 for lost writes.
            const int status = context->lostWrites == 0 ? 0 : 3;
            LogDestroy(context);
            // Leaves without unwinding, so the child neither runs the fixture's destructors, which
            // would take down the root the parent still uses, nor goes on with the remaining
            // tests.
            _exit(status);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // False when a signal ended the child, in which case there is no exit code to read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::vector<std::string> lines = PlainLines(kBackupPath);
    const std::vector<std::string> current = PlainLines(kLogPath);
    EXPECT_FALSE(lines.empty()) << "the log was not rotated";
    lines.insert(lines.end(), current.begin(), current.end());
    // Counts each line of each process: 0 at the end means lost, 2 means written twice. The order
    // between the processes is not checked.
    std::vector<std::vector<int>> seen(kProcesses, std::vector<int>(kLines, 0));
    for (const std::string& line : lines) {
        if (line == "filler line of the earlier run") continue;
        int p = -1;
        int i = -1;
        char tail[32] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "process %d line %d %31[a-z ]", &p, &i, tail), 3) << line;
        ASSERT_TRUE(p >= 0 && p < kProcesses && i >= 0 && i < kLines) << line;
        EXPECT_STREQ(tail, "of this run") << line;
        ++seen[p][i];
    }
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(seen[p][i], 1) << "process " << p << " line " << i;
}

// A write that only partly fits (a full disk, here a file-size cap of an odd number of bytes in a
// process of its own) leaves no torn line: the part that reached the file is cut off again, the
// lines before it stay whole, and the loss is counted.
TEST_F(BufferedLogFile, WriteThatDoesNotFitLeavesNoTornLine)
{
    Destroy(Create(LOG_FLAG_FILE)); // makes the log's folder
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal would end the process at the cap. Ignored, it lets the write fail
        // with an error that the logger has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // A line takes 44 bytes, so after the 2-byte mark 68 lines fit and end at 2994. The next
        // one gets just 7 bytes in, which even splits a character.
        const rlimit cap{3001, 3001};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(2);
        LogContext* context = LogCreate(u"diro-new", 10, kLogPath,
                                        LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX | LOG_FLAG_DIRECT_WRITE);
        if (context == nullptr) _exit(2);
        for (int i = 0; i < 100; ++i)
            LogPrint(context, 4, "f.c", "g", 1, 0, "line %04d of this run", i);
        // The reverse of the two-process test: here a loss is expected, and 3 means that the cap
        // was never hit.
        const int status = context->lostWrites != 0 ? 0 : 3;
        LogDestroy(context);
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no write was lost";
    const std::vector<std::string> lines = PlainLines(kLogPath); // fails on a line without its end
    ASSERT_FALSE(lines.empty());
    // Line i must carry number i, so the file is an unbroken run from the first line, with no gap
    // where a write failed.
    for (size_t i = 0; i < lines.size(); ++i) {
        char expected[48];
        std::snprintf(expected, sizeof(expected), "line %04zu of this run", i);
        EXPECT_EQ(lines[i], expected);
    }
}

// A path at which the log would be lost without a word (cut to fit, naming a folder or no file of
// a drive, or in a folder that cannot be made) is refused when the context is made, and why is
// told on the debugger output and the error stream; a path that only looks odd is taken.
TEST_F(BufferedLogFile, PathsTheLogWouldBeLostAtAreRefusedWithWhy)
{
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
    // A plain file that one of the cases then names as a folder, so that making the log's folder
    // fails.
    FILE* blocker = _wfsopen(u"C:\\Logs\\file", u"wb", _SH_DENYNO);
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    // 3 + 250 characters, and the file name with its separator adds 13: 266 in all, over the 259
    // allowed.
    const std::u16string longFolder = u"C:\\" + std::u16string(250, u'f');
    struct Case {
        // Dots are resolved in the path's text: "x\.." cancels out although no x exists, which is
        // fine before a file name but leaves a folder when nothing follows.
        std::u16string path;
        const char* why; // nullptr: taken
    };
    const Case cases[] = {
        {longFolder + u"\\diro-new.log", "it is longer than 259 characters"},
        {u"\\\\server\\share\\diro-new.log", "it is a network or device path"},
        {u"C:\\Logs\\..\\..\\diro-new.log", "it climbs above the drive's root"},
        {u"C:\\Logs\\", "it names a folder, not a file"},
        {u"C:\\Logs\\x\\..", "it names a folder, not a file"},
        {u"C:\\Logs\\.", "it names a folder, not a file"},
        {u"Logs\\diro-new.log", "it is not a full path on a drive"},
        {u"C:\\Logs\\file\\sub\\diro-new.log", "its folder cannot be made: No such file or directory"},
        {u"C:\\Logs\\.\\x\\..\\diro-new.log", nullptr},
        {u"C:/Logs/diro-new.log", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.path));
        // Covers the LogCreate call alone, so the comparison below can demand the exact error
        // text, or none for a path that is taken.
        testing::internal::CaptureStderr();
        LogContext* context = LogCreate(u"diro-new", 10, c.path.c_str(), LOG_FLAG_FILE);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.why == nullptr) {
            EXPECT_NE(context, nullptr);
            EXPECT_EQ(err, "");
            if (context != nullptr) LogDestroy(context);
            continue;
        }
        EXPECT_EQ(context, nullptr);
        // The same line is expected on both outputs, with the path as the caller wrote it rather
        // than as it was resolved.
        const std::string line = "log: not writing \"" + platform::ToUtf8(c.path) + "\": " + c.why + "\n";
        EXPECT_EQ(err, line);
        EXPECT_TRUE(capture_.Contains(line)) << capture_.Text();
    }
    // Nothing was made for the refused paths.
    EXPECT_FALSE(
        std::filesystem::exists(platform::DiroRoot() + "/c/" + platform::ToUtf8(longFolder.substr(3))));
}

// A write that cannot reach the file is told once on the debugger output, then only counted.
TEST_F(BufferedLogFile, LostWritesAreReportedOnceAndCounted)
{
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_DIRECT_WRITE);
    ASSERT_NE(context, nullptr);
    // Comes after Create, which makes the parent folder; from here on the file cannot be opened
    // for writing.
    ASSERT_TRUE(CreateDirectoryW(kLogPath, nullptr)); // a folder where the file should be
    LogWriteToFile(context, "one", 3, 1);
    LogWriteToFile(context, "two", 3, 1);
    // Both writes count, including the one that was reported.
    EXPECT_EQ(context->lostWrites, 2u);
    const std::string text = capture_.Text();
    const std::string report = "lines could not be written to";
    const size_t first = text.find(report);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching on from just behind the first report shows that the second failure added no other.
    EXPECT_EQ(text.find(report, first + 1), std::string::npos) << text;
    // With why it failed.
    EXPECT_NE(
        text.find("log: lines could not be written to \"C:\\Logs\\diro-new.log\": Permission denied; later "
                  "failures are counted\n"),
        std::string::npos)
        << text;
}

TEST_F(BufferedLogFile, WithoutAReaderKeyTheLogIsPlainAndSaysSo)
{
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_ENCRYPT);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->encoder, nullptr);
    // The flag is gone too, not just the encoder, so later writes treat the log as plain, with the
    // mark and the plain limit.
    EXPECT_EQ(context->flags, LOG_FLAG_FILE);
    LogPrint(context, 4, "C:\\src\\Device.c", "CreateDevice", 88, 0, "first");
    gLogContext = context;
    LogFlush();
    const std::optional<std::string> file = ReadAll(kLogPath);
    ASSERT_TRUE(file && file->size() > 2 && file->size() % 2 == 0);
    EXPECT_EQ(file->substr(0, 2), kMark);
    std::u16string wide((file->size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), file->data() + 2, wide.size() * 2);
    const std::string text = platform::ToUtf8(wide);
    const size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    // The file, function and line number in the notice's prefix are not fixed here, so the test
    // compares the start and the end of that line and leaves the middle open.
    const std::string notice = "] >> line encryption is off because no reader key is configured";
    EXPECT_EQ(text.substr(0, 5), "[pid:");
    // Keeps the subtraction below from wrapping around when the first line is shorter than the
    // notice.
    ASSERT_GT(firstEnd, notice.size());
    EXPECT_EQ(text.substr(firstEnd - notice.size(), notice.size()), notice);
    EXPECT_EQ(text.substr(firstEnd + 1), ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "first\n");
}

TEST_F(BufferedLogFile, EncryptedLinesAreRecordsTheReaderOpens)
{
    LogReader reader;
    ConfigureReader(reader);
    LogContext* context = Create(LOG_FLAG_FILE | LOG_FLAG_ENCRYPT);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->encoder, nullptr);
    ASSERT_EQ(context->flags, LOG_FLAG_FILE | LOG_FLAG_ENCRYPT);
    gLogContext = context;
    LogPrint(context, 4, "C:\\src\\Device.c", "CreateDevice", 88, 0, "first");
    LogPrint(context, 7, "C:\\src\\Device.c", "CreateDevice", 89, 0, "second %d", 2);
    // Without its encoder a line is stored as an empty line, never in plain text.
    LogCryptContext* encoder = context->encoder;
    context->encoder = nullptr;
    LogPrint(context, 4, "C:\\src\\Device.c", "CreateDevice", 90, 0, "not stored");
    // Put back before the flush and before TearDown destroys the context, which thereby gets back
    // what it was created with.
    context->encoder = encoder;
    LogFlush();

    const std::optional<std::string> file = ReadAll(kLogPath);
    ASSERT_TRUE(file);
    std::vector<std::string> lines;
    // An encrypted log is single-byte text without a mark, one Base64 record to a line, so it can
    // be split without converting it.
    size_t start = 0;
    for (size_t end; (end = file->find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(file->substr(start, end - start));
    EXPECT_EQ(start, file->size());
    ASSERT_EQ(lines.size(), 3u);
    // Opening a record gives back the full line with its prefix and its own newline; the newline
    // in the file only separates the records.
    EXPECT_EQ(reader.Open(lines[0]), ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "first\n");
    EXPECT_EQ(reader.Open(lines[1]), ExpectedPrefix("info", "Device.c", "CreateDevice", 89) + "second 2\n");
    EXPECT_EQ(lines[2], "");
    // Nothing outside the Base64 alphabet may occur, so no readable part of the prefix or the
    // message stands beside the record.
    EXPECT_EQ(lines[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

TEST_F(BufferedLogFile, ShortEncryptedLineIsStoredWhole)
{
    LogReader reader;
    ConfigureReader(reader);
    LogContext* context =
        Create(LOG_FLAG_FILE | LOG_FLAG_ENCRYPT | LOG_FLAG_NO_PREFIX | LOG_FLAG_DIRECT_WRITE);
    ASSERT_NE(context, nullptr);
    // The text with its newline is 4 bytes of UTF-16, which padding fills up to a single AES
    // block.
    LogPrint(context, 4, "f.c", "g", 1, 0, "x");
    const std::optional<std::string> file = ReadAll(kLogPath);
    ASSERT_TRUE(file && !file->empty() && file->back() == '\n');
    // The separator is not part of the Base64 text and is cut off before the record is opened.
    EXPECT_EQ(reader.Open(file->substr(0, file->size() - 1)), "x\n");
}

} // namespace
