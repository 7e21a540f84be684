// Log-line encryption: records that an independent reader opens with the reader's private key.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mbedtls/base64.h"
#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccipher.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/seclogcrypt.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"
#include "support/temp_root.h"

namespace {

using sectest::Hex;
using sectest::Unhex;

// The tests' own reader key pair (secp256r1) and derivation label.
constexpr char kReaderPrivateHex[] = "3fe5096eb94fafb3ba8a7e6036b4fd3515e6901436958c77bda280714138237c";
// 65 bytes in all: the 0x04 that marks an uncompressed point, then 32 bytes each of X and Y.
constexpr char kReaderPublicHex[] = "046d5b4a272df006d0effe8491ad53a6f43e909c6d3ee78b3972ddf140612e86fb"
                                    "192db4bdc44cedea5f8486e7760a5dcff73b127a9b235b6a29e9a93e54eeb68d";
constexpr char16_t kLabel[] = u"test-log-kdf-label-01";
static_assert(sizeof(kLabel) / sizeof(kLabel[0]) == 22);

// Two bytes per character in the host's byte order, without a terminator, so 100 characters give a
// 200-byte line.
std::vector<BYTE> Utf16Line(const std::u16string& text)
{
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

std::vector<BYTE> Decode(const std::string& text)
{
    std::vector<BYTE> out(text.size());
    size_t written = 0;
    EXPECT_EQ(mbedtls_base64_decode(out.data(), out.size(), &written,
                                    reinterpret_cast<const BYTE*>(text.data()), text.size()),
              0);
    out.resize(written);
    return out;
}

class LogCryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Forgetting comes first, so nothing from an earlier test is left beside the two settings
        // that LogCryptCreate needs. NoEncoderWithoutAUsableReaderKeyOrLabel calls SetUp again in
        // its loop to get back to this state.
        platform::RegistryForgetForTest();
        sectest::SetBinary(SEC_SETTING_LOG_READER_KEY, Unhex(kReaderPublicHex));
        sectest::SetText(SEC_SETTING_LOG_KDF_LABEL, kLabel);
    }
    void TearDown() override { platform::RegistryForgetForTest(); }

    // The Base64 text of one line, given room enough.
    static std::string EncryptLine(LogCryptContext* encoder, const std::vector<BYTE>& line)
    {
        // A record is the padded line plus 247 bytes, and Base64 turns 3 bytes into 4 characters:
        // an empty line needs 352 characters and gets 400, a 200-byte line needs 608 and gets
        // 1400.
        std::vector<char> out(line.size() * 5 + 400);
        // Goes in as the capacity in characters and comes back as the number written. The text has
        // no terminator, so this length is the only way to find its end.
        UINT64 length = out.size();
        EXPECT_EQ(LogCryptEncryptLine(encoder, line.data(), line.size(), out.data(), &length), 0);
        return std::string(out.data(), static_cast<size_t>(length));
    }

    diro::test::TempRoot root_;
};

TEST_F(LogCryptTest, ReaderDecryptsRecordsBackToTheLines)
{
    if (auto missing = sectest::MissingReferenceTools()) GTEST_SKIP() << *missing;
    LogCryptContext* encoder = LogCryptCreate();
    ASSERT_NE(encoder, nullptr);
    // One encoder writes all four, so each record must open by itself with the private key. The
    // empty line counts too: it still makes a record, and its decrypted hex is an empty string.
    const std::vector<std::vector<BYTE>> lines = {
        {},
        Utf16Line(u"[pid:    42][tid:    43] >> tls handshake success\n"),
        Utf16Line(std::u16string(100, u'a')),
        Utf16Line(u"x"),
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.size());
        const std::string text = EncryptLine(encoder, line);
        auto plain = sectest::RunReference("log_reader.py", {"decrypt", kReaderPrivateHex}, text + "\n");
        ASSERT_TRUE(plain.has_value()) << "the reader refused the record " << text;
        EXPECT_EQ(*plain, Hex(line));
    }
    LogCryptDestroy(&encoder);
    EXPECT_EQ(encoder, nullptr);
}

TEST_F(LogCryptTest, RecordLayout)
{
    LogCryptContext* encoder = LogCryptCreate();
    ASSERT_NE(encoder, nullptr);
    // The cipher text is padded to blocks of 16 bytes, and at least one padding byte is added: 15
    // bytes give 16, 16 give 32 and 200 give 208. Adding 247 makes the record size, so 208 becomes
    // 455, and 455 bytes are 152 Base64 groups, or 608 characters.
    const struct {
        size_t lineBytes;
        size_t recordBytes;
        size_t textChars;
    } cases[] = {{200, 455, 608}, {0, 263, 352}, {15, 263, 352}, {16, 279, 372}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lineBytes);
        const std::string text = EncryptLine(encoder, std::vector<BYTE>(c.lineBytes, 0x41));
        EXPECT_EQ(text.size(), c.textChars);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        const std::vector<BYTE> record = Decode(text);
        ASSERT_EQ(record.size(), c.recordBytes);
        // After two lead bytes, each field has a four-byte big-endian length before it. 0x41 is
        // 65, so the public point fills bytes 6 to 70; the next length, at 71, is 80, its data
        // ends at 154, and the 16-byte IV starts at 159.
        EXPECT_EQ(Hex(record.data(), 6), "f00100000041");
        EXPECT_EQ(record[6], 0x04);
        EXPECT_EQ(Hex(record.data() + 71, 4), "00000050");
        EXPECT_EQ(Hex(record.data() + 155, 4), "00000010");
        // 247 is everything but the cipher text: 179 bytes before it, 4 + 32 for the field after
        // it and 32 for the closing digest.
        const size_t cipher = c.recordBytes - 247;
        EXPECT_EQ(Hex(record.data() + 175, 4),
                  Hex(std::vector<BYTE>{0, 0, static_cast<BYTE>(cipher >> 8), static_cast<BYTE>(cipher)}));
        EXPECT_EQ(Hex(record.data() + 179 + cipher, 4), "00000020");
        std::array<BYTE, 32> digest{};
        ASSERT_EQ(SecSha256(record.data(), record.size() - 32, digest.data()), 0);
        EXPECT_EQ(Hex(digest.data(), 32), Hex(record.data() + record.size() - 32, 32));
    }
    LogCryptDestroy(&encoder);
}

TEST_F(LogCryptTest, RecordsShareTheEncoderPartAndNothingElse)
{
    LogCryptContext* encoder = LogCryptCreate();
    LogCryptContext* other = LogCryptCreate();
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(other, nullptr);
    const std::vector<BYTE> line = Utf16Line(u"same line");
    const std::vector<BYTE> a = Decode(EncryptLine(encoder, line));
    const std::vector<BYTE> b = Decode(EncryptLine(encoder, line));
    const std::vector<BYTE> c = Decode(EncryptLine(other, line));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), c.size());
    // 159 bytes reach up to the IV: 6 + 65 for the point, 4 + 80 for the next field and 4 for the
    // IV's length.
    EXPECT_EQ(Hex(a.data(), 159), Hex(b.data(), 159));
    EXPECT_NE(Hex(a.data() + 159, 16), Hex(b.data() + 159, 16)); // a fresh IV for every line
    EXPECT_NE(Hex(a.data() + 6, 65), Hex(c.data() + 6, 65));     // a new key pair for every encoder
    EXPECT_NE(Hex(a.data() + 75, 80), Hex(c.data() + 75, 80));
    LogCryptDestroy(&encoder);
    LogCryptDestroy(&other);
}

TEST_F(LogCryptTest, CapacityMustHoldTheWholeText)
{
    LogCryptContext* encoder = LogCryptCreate();
    ASSERT_NE(encoder, nullptr);
    const std::vector<BYTE> line = Utf16Line(std::u16string(100, u'a'));
    std::vector<char> out(700, '#');
    UINT64 length = 607;
    EXPECT_EQ(LogCryptEncryptLine(encoder, line.data(), line.size(), out.data(), &length),
              SEC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, std::vector<char>(700, '#'));
    // The failed call set length to 0, so the capacity has to be given again.
    length = 608;
    EXPECT_EQ(LogCryptEncryptLine(encoder, line.data(), line.size(), out.data(), &length), 0);
    EXPECT_EQ(length, 608u);
    EXPECT_EQ(out[608], '#'); // no terminator written
    LogCryptDestroy(&encoder);
}

TEST_F(LogCryptTest, MissingArgumentsAreRefusedWithLengthZero)
{
    LogCryptContext* encoder = LogCryptCreate();
    ASSERT_NE(encoder, nullptr);
    BYTE line[4] = {1, 2, 3, 4};
    char out[512];
    // A refusal zeroes length, so it is refilled before the next call that takes it; otherwise a
    // zero found afterwards would prove nothing.
    UINT64 length = sizeof(out);
    EXPECT_EQ(LogCryptEncryptLine(nullptr, line, 4, out, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(length, 0u);
    length = sizeof(out);
    EXPECT_EQ(LogCryptEncryptLine(encoder, line, 4, nullptr, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(length, 0u);
    length = sizeof(out);
    EXPECT_EQ(LogCryptEncryptLine(encoder, nullptr, 4, out, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(LogCryptEncryptLine(encoder, line, 4, out, nullptr), SEC_ERR_INVALID_PARAM);

    LogCryptDestroy(&encoder);
    LogCryptDestroy(&encoder); // already NULL
    LogCryptDestroy(nullptr);
}

TEST_F(LogCryptTest, NoEncoderWithoutAUsableReaderKeyOrLabel)
{
    // With remove set, the named value is deleted. Otherwise a non-empty binary replaces it, and
    // text is used when binary is empty.
    struct Case {
        const char* what;
        const char16_t* name; // the setting changed
        bool remove;
        std::vector<BYTE> binary;
        std::u16string text;
    };
    std::vector<BYTE> offCurve = Unhex(kReaderPublicHex);
    // Changes the last bit of Y. The length and the 0x04 prefix stay right, so a check of those
    // two alone would let the point through.
    offCurve[64] ^= 1;
    const std::vector<Case> cases = {
        {"no reader key", SEC_SETTING_LOG_READER_KEY, true, {}, {}},
        {"no label", SEC_SETTING_LOG_KDF_LABEL, true, {}, {}},
        {"a compressed point", SEC_SETTING_LOG_READER_KEY, false, std::vector<BYTE>(33, 0x02), {}},
        {"a point off the curve", SEC_SETTING_LOG_READER_KEY, false, offCurve, {}},
        {"a short label", SEC_SETTING_LOG_KDF_LABEL, false, {}, u"short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writes both good settings again, so each case breaks just one. Without it the reader key
        // deleted in the first case would still be missing in the second.
        SetUp();
        if (c.remove) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, SEC_SETTINGS_KEY, 0, KEY_ALL_ACCESS, &key),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegDeleteValueW(key, c.name), ERROR_SUCCESS);
            RegCloseKey(key);
        } else if (!c.binary.empty()) {
            sectest::SetBinary(c.name, c.binary);
        } else {
            sectest::SetText(c.name, c.text);
        }
        sectest::OutputCapture capture;
        EXPECT_EQ(LogCryptCreate(), nullptr);
        EXPECT_NE(capture.Text().find("log line encr"), std::string::npos) << capture.Text();
        // The message must name the setting when it is missing or when the label is at fault. For
        // the two bad points only the general text is required.
        if (c.remove || c.name == std::u16string_view(SEC_SETTING_LOG_KDF_LABEL)) {
            const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
            EXPECT_NE(capture.Text().find("\"" + name + "\""), std::string::npos) << capture.Text();
        }
    }
}

TEST(LogCryptKdfTest, MatchesTheCounterModeDerivation)
{
    if (auto missing = sectest::MissingReferenceTools()) GTEST_SKIP() << *missing;
    BYTE key[64];
    for (int i = 0; i < 64; ++i)
        key[i] = static_cast<BYTE>(i);
    // The array must hold 21 characters and the terminator, because the same bytes go to the
    // script as a C string.
    BYTE label[LOG_CRYPT_LABEL_LEN] = "another-label-of-21ch";
    for (UINT64 length : {16u, 48u, 80u}) {
        SCOPED_TRACE(length);
        std::vector<BYTE> out(length);
        ASSERT_EQ(LogCryptKdf(key, label, out.data(), length), 0);
        auto expected =
            sectest::RunReference("log_reader.py", {"kdf", Hex(key, 64), reinterpret_cast<const char*>(label),
                                                    std::to_string(length)});
        ASSERT_TRUE(expected.has_value()) << "log_reader.py kdf failed";
        EXPECT_EQ(Hex(out), *expected);
    }
    BYTE out[4];
    EXPECT_EQ(LogCryptKdf(nullptr, label, out, 4), -0x5100);
    EXPECT_EQ(LogCryptKdf(key, label, nullptr, 4), -0x5100);
    // 0x20000000 bytes are 2^32 bits, one more than the largest 32-bit count. out has 4 bytes, so
    // the refusal has to come before any write.
    EXPECT_EQ(LogCryptKdf(key, label, out, 0x20000000), -0x5100);
}

} // namespace
