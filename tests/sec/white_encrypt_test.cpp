// The encrypt-then-MAC record of a buffer, against an independent computation.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccipher.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"
#include "support/temp_root.h"

namespace {

using sectest::Hex;
using sectest::Unhex;

// The tests' own key material.
constexpr char16_t kSalt[] = u"418QZWMRT";
constexpr char16_t kSeed[] = u"k3#Pv9";
// The digits stand for 32 bytes, but both users cut the string at 48 digits, so 24 bytes reach the
// setting and the reference script. Each byte lies between 0 and 7; a malformed case below shows
// that 24 bytes of 8 are refused.
constexpr char kRotationsHex[] = "0102030405060700070605040302010003050701020406010305070002040603";
constexpr char16_t kMacKey[] = u"907153";
constexpr DWORD kFiller = 0x5C;
constexpr char kAesHex[] = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1ff";

// Cuts each UTF-16 unit to one char, which keeps the text intact only while it is plain ASCII, as
// the key material here is.
std::string Narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

// A NULL input is refused even for length 0, so an empty input points at a byte of its own.
const BYTE kNothing = 0;
// data() of an empty vector may be null, which would turn a length 0 case into a refused argument.
// The result points into the caller's vector, so the vector must outlive the call.
const BYTE* DataOf(const std::vector<BYTE>& data)
{
    return data.empty() ? &kNothing : data.data();
}

// The bytes are i * 37 + 11 modulo 256: 11, 48, 85 and so on, with i = 7 giving 270 - 256 = 14. A
// byte depends on its index alone, so a longer pattern begins with the whole of a shorter one.
std::vector<BYTE> Pattern(UINT32 n)
{
    std::vector<BYTE> data(n);
    for (UINT32 i = 0; i < n; ++i)
        data[i] = static_cast<BYTE>(i * 37 + 11);
    return data;
}

// Stores a complete, valid set of the six settings before each test, so a test that expects a
// failure has to damage just the one it is about.
class SecWhiteEncryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values left by an earlier test or loop pass go first; otherwise a removed or mistyped
        // setting could carry over into the next case.
        platform::RegistryForgetForTest();
        sectest::SetText(SEC_SETTING_WHITE_SALT, kSalt);
        sectest::SetText(SEC_SETTING_WHITE_SEED, kSeed);
        sectest::SetBinary(SEC_SETTING_WHITE_ROTATIONS, Unhex(std::string(kRotationsHex).substr(0, 48)));
        sectest::SetText(SEC_SETTING_WHITE_MAC_KEY, kMacKey);
        sectest::SetDword(SEC_SETTING_WHITE_FILLER, kFiller);
        sectest::SetBinary(SEC_SETTING_WHITE_AES, Unhex(kAesHex));
    }
    void TearDown() override { platform::RegistryForgetForTest(); }

    // The length goes in as the capacity and comes back as the record's size. On success the
    // vector is cut to that size; on failure it keeps its full capacity.
    static INT32 Encrypt(const std::vector<BYTE>& input, std::vector<BYTE>& record, UINT32 capacity)
    {
        record.assign(capacity, 0xEE);
        UINT32 length = capacity;
        INT32 ret = SecWhiteEncrypt(DataOf(input), static_cast<UINT32>(input.size()), record.data(), &length);
        if (ret == 0) record.resize(length);
        return ret;
    }

    diro::test::TempRoot root_;
};

TEST_F(SecWhiteEncryptTest, RecordEqualsTheIndependentComputation)
{
    if (auto missing = sectest::MissingReferenceTools()) GTEST_SKIP() << *missing;
    // The lengths cover empty input, whole blocks and partial blocks, including 47, one byte short
    // of three blocks.
    for (UINT32 n : {0u, 16u, 32u, 5u, 47u}) {
        SCOPED_TRACE(n);
        const std::vector<BYTE> input = Pattern(n);
        std::vector<BYTE> record;
        ASSERT_EQ(Encrypt(input, record, 256), 0);
        // The input is padded to the next multiple of 16, and a whole number of blocks gains a
        // full extra one: 16 bytes give 16 + 32 + 32 = 80, while 47 give 16 + 48 + 32 = 96.
        EXPECT_EQ(record.size(), 16 + (n / 16 + 1) * 16 + 32);
        // The script gets the same values that SetUp stored, with the rotations cut alike and the
        // filler written in decimal. A change to one side alone makes the records differ.
        auto expected = sectest::RunReference(
            "white_record.py", {Narrow(kSalt), Narrow(kSeed), std::string(kRotationsHex).substr(0, 48),
                                Narrow(kMacKey), std::to_string(kFiller), kAesHex, Hex(input)});
        ASSERT_TRUE(expected.has_value()) << "white_record.py failed";
        EXPECT_EQ(Hex(record), *expected);
    }
}

TEST_F(SecWhiteEncryptTest, SameInputSameRecordAndLengthsChangeTheIv)
{
    std::vector<BYTE> first;
    std::vector<BYTE> second;
    std::vector<BYTE> longer;
    ASSERT_EQ(Encrypt(Pattern(32), first, 96), 0);
    // Equal records mean that nothing random enters the computation, the leading 16 bytes
    // included.
    ASSERT_EQ(Encrypt(Pattern(32), second, 96), 0);
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), 96u);
    // Pattern(33) is Pattern(32) plus one byte, so the first two blocks are identical and the
    // differing IV must come from the rest of the input or its length. The record needs 16 + 48 +
    // 32 = 96 bytes, so 112 leaves room to spare.
    ASSERT_EQ(Encrypt(Pattern(33), longer, 112), 0);
    EXPECT_NE(std::vector<BYTE>(first.begin(), first.begin() + 16),
              std::vector<BYTE>(longer.begin(), longer.begin() + 16));
}

TEST_F(SecWhiteEncryptTest, TooSmallCapacityWritesNothing)
{
    for (UINT32 n : {0u, 16u, 32u}) {
        SCOPED_TRACE(n);
        const UINT32 needed = 16 + (n / 16 + 1) * 16 + 32;
        // The buffer really has the needed size and only the stated capacity is one less, so even
        // a write to the last byte would stay in bounds and show up in the comparison.
        std::vector<BYTE> out(needed, 0xEE);
        UINT32 length = needed - 1;
        const std::vector<BYTE> input = Pattern(n);
        EXPECT_EQ(SecWhiteEncrypt(DataOf(input), n, out.data(), &length), SEC_ERR_BUFFER_TOO_SMALL);
        // The needed size is not reported back through the length; a caller has to work it out
        // beforehand.
        EXPECT_EQ(length, needed - 1);
        EXPECT_EQ(out, std::vector<BYTE>(needed, 0xEE));
    }
}

TEST_F(SecWhiteEncryptTest, MissingArgumentsAreRefused)
{
    BYTE input[4] = {1, 2, 3, 4};
    // Four input bytes need 16 + 16 + 32 = 64, so 80 is enough and the refusals below come from
    // the null pointers alone.
    BYTE out[80];
    UINT32 length = sizeof(out);
    EXPECT_EQ(SecWhiteEncrypt(nullptr, 4, out, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecWhiteEncrypt(input, 4, nullptr, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(SecWhiteEncrypt(input, 4, out, nullptr), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(length, sizeof(out));
}

TEST_F(SecWhiteEncryptTest, MissingOrMalformedSettingFailsAndNamesIt)
{
    // The kind selects which one of text, binary and dword is used; the others stay empty or zero.
    struct Case {
        const char16_t* name;
        enum { Remove, Text, Binary, Dword } kind;
        std::u16string text;
        std::vector<BYTE> binary;
        DWORD dword;
    };
    // Each row damages one setting. The rotations have the right length but values above 7, the
    // AES value has 16 bytes where SetUp stores 32, and 0x100 is the first number that no longer
    // fits a byte.
    const std::vector<Case> cases = {
        {SEC_SETTING_WHITE_SALT, Case::Remove, {}, {}, 0},
        {SEC_SETTING_WHITE_SEED, Case::Remove, {}, {}, 0},
        {SEC_SETTING_WHITE_ROTATIONS, Case::Remove, {}, {}, 0},
        {SEC_SETTING_WHITE_MAC_KEY, Case::Remove, {}, {}, 0},
        {SEC_SETTING_WHITE_FILLER, Case::Remove, {}, {}, 0},
        {SEC_SETTING_WHITE_AES, Case::Remove, {}, {}, 0},
        {SEC_SETTING_WHITE_SALT, Case::Text, u"41XQZWMRT", {}, 0}, // a letter among the digits
        {SEC_SETTING_WHITE_SALT, Case::Text, u"418QZWMR", {}, 0},  // too short
        {SEC_SETTING_WHITE_MAC_KEY, Case::Text, u"90715a", {}, 0}, // not all digits
        {SEC_SETTING_WHITE_ROTATIONS, Case::Binary, {}, std::vector<BYTE>(24, 8), 0},
        {SEC_SETTING_WHITE_AES, Case::Binary, {}, std::vector<BYTE>(16, 1), 0},
        {SEC_SETTING_WHITE_FILLER, Case::Dword, {}, {}, 0x100},
        {SEC_SETTING_WHITE_AES, Case::Dword, {}, {}, 7}, // wrong type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " kind " + std::to_string(c.kind));
        // Called by hand because the fixture runs it only once per test, while each row needs the
        // full valid set again before its own damage.
        SetUp();
        switch (c.kind) {
        case Case::Remove: {
            HKEY key = nullptr;
            // The asserted deletion also proves that SetUp had stored a value under this name, so
            // a misspelt name cannot pass as a missing setting.
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, SEC_SETTINGS_KEY, 0, KEY_ALL_ACCESS, &key),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegDeleteValueW(key, c.name), ERROR_SUCCESS);
            RegCloseKey(key);
            break;
        }
        case Case::Text:
            sectest::SetText(c.name, c.text);
            break;
        case Case::Binary:
            sectest::SetBinary(c.name, c.binary);
            break;
        case Case::Dword:
            sectest::SetDword(c.name, c.dword);
            break;
        }
        // Opened after the settings are changed, so the text searched below comes from the
        // encryption call.
        sectest::OutputCapture capture;
        std::vector<BYTE> record;
        // 96 is exactly the record size for 32 bytes, so the capacity cannot be the cause of the
        // failure.
        EXPECT_EQ(Encrypt(Pattern(32), record, 96), SEC_ERR_DATA_FORMAT);
        // The quotes are part of the search, so a longer setting name that merely contains this
        // one does not match.
        EXPECT_NE(capture.Text().find("\"" + Narrow(c.name) + "\""), std::string::npos) << capture.Text();
    }
}

TEST_F(SecWhiteEncryptTest, NoKeyAtAllFails)
{
    platform::RegistryForgetForTest();
    diro::test::TempRoot empty;
    std::vector<BYTE> record;
    sectest::OutputCapture capture;
    // With no settings stored the error code is the same as for one bad setting, but the message
    // has to name the registry key.
    EXPECT_EQ(Encrypt(Pattern(32), record, 96), SEC_ERR_DATA_FORMAT);
    EXPECT_NE(capture.Text().find("Software\\Narvex\\FP\\Secrets"), std::string::npos) << capture.Text();
}

} // namespace
