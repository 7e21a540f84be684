// Hashes, the library's log sink, the mbedTLS debug hook and the result texts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mbedtls/error.h"
#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccipher.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

using sectest::Hex;

// Reinterprets the text in place, so the caller passes the length and the terminator stays out of
// the digest.
const BYTE* Bytes(const char* text)
{
    return reinterpret_cast<const BYTE*>(text);
}

TEST(SecHashTest, KnownVectors)
{
    std::array<BYTE, 32> out{};
    // FIPS 180-2, "abc".
    ASSERT_EQ(SecSha256(Bytes("abc"), 3, out.data()), 0);
    EXPECT_EQ(Hex(out.data(), out.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    const char* data = "what do ya want for nothing?";
    ASSERT_EQ(SecHmacSha256(Bytes("Jefe"), 4, Bytes(data), std::strlen(data), out.data()), 0);
    EXPECT_EQ(Hex(out.data(), out.size()),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Even an empty message is an invalid parameter here, although SHA-256 itself defines a digest for
// one. The 0xA5 fill would reveal a refused call that wrote to its output.
TEST(SecHashTest, MissingOrEmptyArgumentsAreRefusedAndNothingIsWritten)
{
    const BYTE* in = Bytes("abc");
    std::array<BYTE, 32> untouched;
    untouched.fill(0xA5);
    struct Case {
        const char* what;
        const BYTE* key;
        UINT64 keyLength;
        const BYTE* input;
        UINT64 inputLength;
        bool hasOutput;
        bool appliesToHash; // the case concerns the input or output, which both functions take
    };
    const Case cases[] = {
        {"empty input", in, 3, in, 0, true, true},  {"no input", in, 3, nullptr, 3, true, true},
        {"no output", in, 3, in, 3, false, true},   {"empty key", in, 0, in, 3, true, false},
        {"no key", nullptr, 3, in, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<BYTE, 32> out = untouched;
        BYTE* output = c.hasOutput ? out.data() : nullptr;
        // The two key cases carry a valid message, so SecSha256 would succeed, fill out and break
        // the comparison with untouched.
        if (c.appliesToHash) {
            EXPECT_EQ(SecSha256(c.input, c.inputLength, output), SEC_ERR_INVALID_PARAM);
        }
        EXPECT_EQ(SecHmacSha256(c.key, c.keyLength, c.input, c.inputLength, output), SEC_ERR_INVALID_PARAM);
        EXPECT_EQ(out, untouched);
    }
}

// Captures what the library hands to its print callback.
struct Printed {
    UINT32 level;
    std::string file, function, text;
    UINT32 line;
};
// A global, because the callback is a plain function pointer with no argument for user data.
std::vector<Printed> gPrinted;
void CapturePrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text)
{
    // The strings are copied, so they stay valid whatever the library does with its buffers after
    // the call. The initialiser follows the order of the members, with text before line, unlike
    // the parameters.
    gPrinted.push_back({level, file, function, text, line});
}

// Saves both logging globals before changing them and puts them back afterwards, so a test may set
// level and callback freely.
class SecLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel_ = sec_log_level;
        savedPrint_ = sec_f_print;
        gPrinted.clear();
        sec_f_print = CapturePrint;
    }
    void TearDown() override
    {
        sec_log_level = savedLevel_;
        sec_f_print = savedPrint_;
    }

private:
    INT32 savedLevel_ = 0;
    SecPrintFunc savedPrint_ = nullptr;
};

// Reads the globals as the program starts them, so it holds only while other tests restore what
// they change. It can't use SecLogTest, which installs a callback.
TEST(SecLogDefaultsTest, LevelFourAndNoCallback)
{
    EXPECT_EQ(sec_log_level, 4);
    EXPECT_EQ(sec_f_print, nullptr);
}

TEST_F(SecLogTest, LinesPassUpToTheLevelAndOnlyWithACallback)
{
    // The limit is inclusive: a line of level 4 passes and one of level 5 is dropped.
    sec_log_level = 4;
    SecLogPrint(4, "a.c", "Fn", 12, "value %d", 7);
    SecLogPrint(5, "a.c", "Fn", 13, "hidden");
    ASSERT_EQ(gPrinted.size(), 1u);
    EXPECT_EQ(gPrinted[0].level, 4u);
    EXPECT_EQ(gPrinted[0].file, "a.c");
    EXPECT_EQ(gPrinted[0].function, "Fn");
    EXPECT_EQ(gPrinted[0].line, 12u);
    EXPECT_EQ(gPrinted[0].text, "value 7");

    // Absent texts become empty ones.
    SecLogPrint(0, nullptr, nullptr, 1, nullptr);
    ASSERT_EQ(gPrinted.size(), 2u);
    EXPECT_EQ(gPrinted[1].file, "");
    EXPECT_EQ(gPrinted[1].function, "");
    EXPECT_EQ(gPrinted[1].text, "");

    // Without a callback even level 0 goes nowhere, so the count stays at 2.
    sec_f_print = nullptr;
    SecLogPrint(0, "a.c", "Fn", 14, "dropped");
    EXPECT_EQ(gPrinted.size(), 2u);
}

TEST_F(SecLogTest, LongMessagesAreCutAt2045Characters)
{
    const std::string longText(3000, 'x');
    SecLogPrint(1, "f", "g", 1, "%s", longText.c_str());
    // 2045 is the longest text that comes through whole; the 3000-character one above loses 955.
    const std::string exact(2045, 'y');
    SecLogPrint(1, "f", "g", 1, "%s", exact.c_str());
    ASSERT_EQ(gPrinted.size(), 2u);
    EXPECT_EQ(gPrinted[0].text, std::string(2045, 'x'));
    EXPECT_EQ(gPrinted[1].text, exact);
}

TEST_F(SecLogTest, DebugHookMapsMbedtlsLevels)
{
    // The hook turns mbedTLS levels 1 and 2 into 8 and 9. At the default limit of 4 both would be
    // filtered out and look like dropped ones.
    sec_log_level = 10;
    const struct {
        int mbedtlsLevel;
        int expected; // -1: dropped
    } cases[] = {{0, 0}, {1, 8}, {2, 9}, {3, -1}, {4, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mbedtlsLevel);
        gPrinted.clear();
        SecTlsDebugCallback(nullptr, c.mbedtlsLevel, "ssl_tls.c", 321, "text %d\n");
        if (c.expected < 0) {
            EXPECT_TRUE(gPrinted.empty());
            continue;
        }
        ASSERT_EQ(gPrinted.size(), 1u);
        EXPECT_EQ(gPrinted[0].level, static_cast<UINT32>(c.expected));
        EXPECT_EQ(gPrinted[0].file, "ssl_tls.c");
        // mbedTLS gives its debug callback a file and a line but no function name, so the file
        // name fills both places.
        EXPECT_EQ(gPrinted[0].function, "ssl_tls.c");
        EXPECT_EQ(gPrinted[0].line, 321u);
        EXPECT_EQ(gPrinted[0].text, "text %d\n"); // printed as text, never as a format
    }
}

TEST(SecErrTest, TableTexts)
{
    // Texts are not unique: -0x500405 and -0x60000B give the same one, so a text can't be mapped
    // back to its code.
    const struct {
        INT32 code;
        const char* text;
    } table[] = {
        {0, "Running well for now"},
        {-0x100001, "Input invalid Parameters"},
        {-0x100002, "Data length error"},
        {-0x100003, "Data type wrong"},
        {-0x100004, "Data format error"},
        {-0x100005, "Alloc memory failed"},
        {-0x100006, "Output buffer too small"},
        {-0x100008, "Driver device context user is 0"},
        {-0x10000C, "WinBIO communication failed"},
        {-0x200001, "MCU data type wrong"},
        {-0x200002, "MCU data format wrong"},
        {-0x200003, "Read from MCU failed"},
        {-0x200004, "Write to MCU failed."},
        {-0x200005, "Reset MCU failed"},
        {-0x200006, "Wakeup MCU failed"},
        {-0x200007, "Read SensorID failed."},
        {-0x200008, "Reset Sensor failed"},
        {-0x200009, "Read OTP data failed from MCU"},
        {-0x400101, "AES encryption failed."},
        {-0x400102, "AES decryption failed."},
        {-0x400103, "AES get cipher info structure failed."},
        {-0x400106, "AES decryption HMAC check failed."},
        {-0x400401, "[NTLS] Not error, Driver now is still in handshaking progress"},
        {-0x400403, "Verify peer's identity or certification failed"},
        {-0x500405, "Read Intel ME Failed"},
        {-0x500408, "Read Cache Failed"},
        {-0x60000B, "Read Intel ME Failed"},
        {-0x700001, "[NTLS] Wrong role(neither server or client)"},
        {-0x700002, "[NTLS] Handshake state wrong"},
        {-0x700003, "[NTLS] HMAC Identity check error"},
        {-0x700004, "[NTLS] Handshaking is not over, in progressing"},
    };
    // The code is negated for the failure message, since std::hex shows a negative int as its
    // two's complement: -0x100001 appears as 100001 rather than ffefffff.
    for (const auto& entry : table)
        EXPECT_STREQ(SecErrToString(entry.code), entry.text) << std::hex << -entry.code;
}

TEST(SecErrTest, OtherCodesGetMbedtlsTexts)
{
    // The first three codes sit right beside table entries, -0x100007 between -0x100006 and
    // -0x100008 for instance, and must get the mbedtls_strerror text rather than a neighbour's.
    for (INT32 code : {-0x100007, -0x400402, -0x60000C, -0x5180, -0x6100}) {
        SCOPED_TRACE(code);
        char expected[1024];
        mbedtls_strerror(code, expected, sizeof(expected));
        EXPECT_STREQ(SecErrToString(code), expected);
        EXPECT_STRNE(SecErrToString(code), "Running well for now");
    }
}

TEST(SecErrTest, TextsOfConcurrentCallersDoNotMix)
{
    char textA[1024];
    char textB[1024];
    mbedtls_strerror(-0x5180, textA, sizeof(textA));
    mbedtls_strerror(-0x6100, textB, sizeof(textB));
    // If the two texts were equal, a mix-up would go unnoticed.
    ASSERT_STRNE(textA, textB);
    // Compares at once, while the other thread keeps asking for its own text; one buffer shared by
    // both could show the wrong one. Each thread counts in its own int, so no lock is needed.
    auto run = [](INT32 code, const char* expected, int* mismatches) {
        for (int i = 0; i < 2000; ++i) {
            const char* text = SecErrToString(code);
            if (std::strcmp(text, expected) != 0) ++*mismatches;
        }
    };
    int mismatchesA = 0;
    int mismatchesB = 0;
    std::thread a(run, -0x5180, textA, &mismatchesA);
    std::thread b(run, -0x6100, textB, &mismatchesB);
    // The threads hold pointers to locals of this function, and the counters may be read only
    // after both have ended.
    a.join();
    b.join();
    EXPECT_EQ(mismatchesA, 0);
    EXPECT_EQ(mismatchesB, 0);
}

} // namespace
