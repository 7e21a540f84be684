// Firmware version names and built-in image checks.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "driver/Common/Crc.h"
#include "driver/DIRO/Mcu/McuImpl.h"

namespace {

// Firmware version names are split, compared and classified, and a small image is checked against
// the CRC at its end. A name is cut at its first three underscores into chip, platform, mode and
// number. The mode test works on the split result, while the number comparison takes two whole
// names. The tests call these functions directly and need no device or fixture.
struct SplitCase {
    std::string name;
    bool ok;
    const char* chip = "";
    const char* platform = "";
    const char* mode = "";
    const char* number = "";
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << "\"" << c.name << "\"";
}

class ExtractVersion : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ExtractVersion, Splits)
{
    const SplitCase& c = GetParam();
    McuFirmwareVersion v;
    ASSERT_EQ(ExtractFirmwareVersion(c.name.c_str(), &v), c.ok ? TRUE : FALSE);
    // For a refused name only the result counts; the contents of v are not looked at.
    if (!c.ok) return;
    EXPECT_STREQ(v.name, c.name.c_str());
    EXPECT_STREQ(v.chip, c.chip);
    EXPECT_STREQ(v.platform, c.platform);
    EXPECT_STREQ(v.mode, c.mode);
    EXPECT_STREQ(v.number, c.number);
}

// Three underscores are enough, even with nothing between them: "A___" gives chip "A" and three
// empty fields. "TARSEL_RTSEC_APP" has only two, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtractVersion,
    ::testing::Values(SplitCase{"TARSEL_RTSEC_APP_10042", true, "TARSEL", "RTSEC", "APP", "10042"},
                      // The number keeps a fourth "_" and what follows it.
                      SplitCase{"TARSEL_RTSEC_TESTIAP_1_b", true, "TARSEL", "RTSEC", "TESTIAP", "1_b"},
                      SplitCase{"A___", true, "A", "", "", ""}, SplitCase{"TARSEL_RTSEC_APP", false},
                      SplitCase{"", false},
                      // A field longer than its 31 characters is refused, not cut.
                      SplitCase{std::string(32, 'c') + "_RTSEC_APP_1", false},
                      SplitCase{"TARSEL_RTSEC_APP_" + std::string(32, '9'), false},
                      // A name of 128 characters has no room for its terminator.
                      SplitCase{"A_B_C_" + std::string(122, '1'), false}));

TEST(ExtractVersion, UnterminatedInputIsReadOnlyToItsBound)
{
    // Longer than the 128 characters at which a name is already refused, so the search for a
    // terminator has to stop inside the vector.
    std::vector<char> text(200, 'x'); // no terminator anywhere
    McuFirmwareVersion v;
    EXPECT_FALSE(ExtractFirmwareVersion(text.data(), &v));
    EXPECT_FALSE(ExtractFirmwareVersion(nullptr, &v));
}

// The first three fields may differ. The comparison ends at a fourth underscore, so "7_x" equals
// "7_y", although the split above keeps "1_b" whole. Without a fourth field even identical names
// do not match.
TEST(VersionNumber, FourthFieldDecides)
{
    EXPECT_TRUE(IsSameVersionNumber("TARSEL_RTSEC_APP_10042", "X_Y_IAP_10042"));
    EXPECT_FALSE(IsSameVersionNumber("TARSEL_RTSEC_APP_1004", "TARSEL_RTSEC_APP_10042"));
    EXPECT_TRUE(IsSameVersionNumber("A_B_C_7_x", "A_B_C_7_y"));
    EXPECT_FALSE(IsSameVersionNumber("A_B_C", "A_B_C"));
    EXPECT_FALSE(IsSameVersionNumber(nullptr, "A_B_C_1"));
}

// The whole mode field has to match, ignoring case for IAP: "iap" and "TESTIAP" count, "IAPX" does
// not.
TEST(VersionMode, LoaderModes)
{
    const struct {
        const char* name;
        BOOL iap;
    } cases[] = {{"T_RTSEC_IAP_1", TRUE},  {"T_RTSEC_iap_1", TRUE},      {"T_RTSEC_TESTIAP_1", TRUE},
                 {"T_RTSEC_APP_1", FALSE}, {"T_RTSEC_TESTAPP_1", FALSE}, {"T_RTSEC_IAPX_1", FALSE}};
    for (const auto& c : cases) {
        McuFirmwareVersion v;
        ASSERT_TRUE(ExtractFirmwareVersion(c.name, &v));
        EXPECT_EQ(IsIapMode(&v), c.iap) << c.name;
    }
}

TEST(CheckFirmware, CrcOfEverythingBeforeIt)
{
    std::vector<BYTE> image = {4, 'A', '_', 'B', 'C', 1, 2, 3, 4, 5, 0, 0, 0, 0};
    // The CRC covers the first 10 of the 14 bytes; the last four are room for the CRC itself.
    const UINT32 crc = Crc32(image.data(), static_cast<INT32>(image.size() - 4));
    // Stored low byte first at indexes 10 to 13: a CRC of 0x11223344 would become 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        image[image.size() - 4 + i] = static_cast<BYTE>(crc >> (8 * i));
    EXPECT_TRUE(CheckFirmware(image.data(), static_cast<UINT32>(image.size())));
    // Flips one bit in the covered part (2 becomes 0x12) and leaves the stored CRC alone.
    image[6] ^= 0x10;
    EXPECT_FALSE(CheckFirmware(image.data(), static_cast<UINT32>(image.size())));
    // Three bytes cannot even hold the CRC.
    EXPECT_FALSE(CheckFirmware(image.data(), 3));
    EXPECT_FALSE(CheckFirmware(nullptr, 8));
}

} // namespace
