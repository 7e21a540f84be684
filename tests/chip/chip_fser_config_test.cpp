// F-series chip-configuration editing: each named edit changes the first entry of its register in
// its own section and nothing else, and leaves the checksum valid; a section without the register
// leaves the blob as it was.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerChipConfig.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;
using Blob = std::array<BYTE, CHIP_CONFIG_SIZE>;

// Builds small configuration blobs with known sections and runs each named edit on them, comparing
// the result byte by byte. MakeBlob lays out the section table, the entries and the checksum;
// ChecksumHolds checks the checksum rule on its own, without the driver's function. The sample
// sections share registers on purpose, so an edit that searched the wrong section would change a
// byte the test expects to stay. A second blob without the registers in the edited sections covers
// the failures.
struct Entry {
    UINT16 reg;
    UINT16 value;
};

// A blob with the given common, finger-detect, navigation and image sections, back to back from
// offset 17, with a valid checksum.
Blob MakeBlob(std::initializer_list<std::initializer_list<Entry>> sections)
{
    Blob blob{};
    UINT32 at = 17;
    // The order of the sections in the argument is the order of this table, so a caller may pass
    // at most four, and an empty one must still be given to keep later ones in place.
    const UINT32 pairs[] = {CHIP_CONFIG_SECTION_COMMON, CHIP_CONFIG_SECTION_FDT, CHIP_CONFIG_SECTION_NAV,
                            CHIP_CONFIG_SECTION_IMAGE};
    UINT32 k = 0;
    for (const auto& section : sections) {
        const UINT32 pair = pairs[k++];
        // Pair n of the section table starts at byte 1 + 2 * (n - 1): the start offset, then the
        // length in bytes. Both are single bytes, so the sections must stay within that range. An
        // empty section gets the current offset and length 0.
        blob[1 + 2 * (pair - 1)] = static_cast<BYTE>(at);
        blob[2 + 2 * (pair - 1)] = static_cast<BYTE>(section.size() * 4);
        for (const Entry& e : section) {
            platform::StoreLe16(blob.data() + at, e.reg);
            platform::StoreLe16(blob.data() + at + 2, e.value);
            at += 4;
        }
    }
    // This must come last, since the checksum covers the 127 words before it, section table
    // included.
    platform::StoreLe16(blob.data() + 254, ChipConfigChecksum(blob.data(), 127));
    return blob;
}

bool ChecksumHolds(const Blob& blob)
{
    // The stored checksum is part of the sum, so a valid blob comes to 0 modulo 0x10000. For an
    // all-zero body the word is 0x5A5B, and 0xA5A5 + 0x5A5B = 0x10000.
    UINT16 sum = 0xA5A5;
    for (UINT32 i = 0; i < CHIP_CONFIG_SIZE; i += 2)
        sum = static_cast<UINT16>(sum + platform::LoadLe16(blob.data() + i));
    return sum == 0;
}

// Common 17..24, FDT 25..44, NAV 45..52, IMAGE 53..56.
const std::initializer_list<Entry> kCommon = {{0x00CA, 7}, {0x0056, 0x1111}};
// An entry takes four bytes, register then value, so the value of entry i lies at the section
// start + 4 * i + 2. The third entry here, 0x0056, has its value at 25 + 8 + 2 = 35, the offset
// the table below uses.
const std::initializer_list<Entry> kFdt = {
    {0x0220, 0x0400}, {0x0082, 0x1580}, {0x0056, 0x2008}, {0x005C, 0x0100}, {0x00CA, 12}};
const std::initializer_list<Entry> kNav = {{0x0220, 0x0300}, {0x005C, 0x0080}};
const std::initializer_list<Entry> kImage = {{0x005C, 0x0080}};

TEST(FSerChipConfig, EachEditChangesOnlyItsOwnEntry)
{
    // The byte-sized offset edit replaces only the low byte, so it has to read the stored word
    // first: 0x2008 with 10 becomes 0x200A, and 300 is held at 255 and gives 0x20FF. The
    // whole-word edit replaces all 16 bits.
    const struct {
        const char* what;
        BOOL (*edit)(BYTE*, UINT16, UINT16*);
        UINT16 value;
        UINT32 valueAt; // byte offset of the entry's value
        UINT16 old;
        UINT16 stored;
        const char* failure; // the line when the section lacks the register
    } cases[] = {
        {"fdt dac", _TarselFSerModifyFdtDac, 0x0480, 27, 0x0400, 0x0480, "set fdt dac failed"},
        {"fdt delta", _TarselFSerModifyFdtDelta, 0x4280, 31, 0x1580, 0x4280, "set fdt Delta failed"},
        {"fdt tcode", _TarselFSerModifyFdtTcode, 0x0040, 39, 0x0100, 0x0040, "set fdt tcode failed"},
        {"image tcode", _TarselFSerModifyImageTcode, 0x0020, 55, 0x0080, 0x0020, "set image tcode failed"},
        {"nav dac", _TarselFSerModifyNavDac, 0x0310, 47, 0x0300, 0x0310, "modify nav dac failed"},
        {"nav tcode", _TarselFSerModifyNavTcode, 0x0020, 51, 0x0080, 0x0020, "modify nav tcode failed"},
        {"fdt offset keeps the high byte", _TarselFSerModifyFdtOffset, 10, 35, 0x2008, 0x200A,
         "get Fdt Offset failed"},
        {"fdt offset held in its byte", _TarselFSerModifyFdtOffset, 300, 35, 0x2008, 0x20FF,
         "get Fdt Offset failed"},
        {"whole-word fdt offset", _TarselHuHvModifyFdtOffset, 0x1234, 35, 0x2008, 0x1234,
         "set Fdt Offset failed"},
    };
    const Blob full = MakeBlob({kCommon, kFdt, kNav, kImage});
    // Every register stands in the common section, none in the others.
    const Blob lacking = MakeBlob({{{0x0220, 1}, {0x0082, 2}, {0x0056, 3}, {0x005C, 4}}, {}, {}, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Blob blob = full;
        UINT16 old = 0;
        ASSERT_TRUE(c.edit(blob.data(), c.value, &old));
        EXPECT_EQ(old, c.old);
        EXPECT_EQ(platform::LoadLe16(blob.data() + c.valueAt), c.stored);
        EXPECT_TRUE(ChecksumHolds(blob));
        // The checksum word at 254 and 255 is left out, because a correct edit changes it too;
        // ChecksumHolds has covered it.
        for (UINT32 i = 0; i < 254; ++i)
            if (i != c.valueAt && i != c.valueAt + 1) {
                EXPECT_EQ(blob[i], full[i]) << "byte " << i;
            }
        EXPECT_TRUE(c.edit(blob.data(), c.value, nullptr)); // no old value asked for

        blob = lacking;
        DebugCapture log;
        EXPECT_FALSE(c.edit(blob.data(), c.value, &old));
        EXPECT_TRUE(log.Contains(c.failure)) << log.Text();
        // The comparison takes in the common section, where the register does stand, and the
        // checksum, so a failed edit may not fall back to another section.
        EXPECT_EQ(blob, lacking);
        EXPECT_FALSE(c.edit(nullptr, c.value, &old));
        EXPECT_TRUE(log.Contains("invalid param"));
    }
}

TEST(FSerChipConfig, OffsetHeldInItsByteIsLogged)
{
    Blob blob = MakeBlob({kCommon, kFdt, kNav, kImage});
    DebugCapture log;
    ASSERT_TRUE(_TarselFSerModifyFdtOffset(blob.data(), 300, nullptr));
    EXPECT_TRUE(log.Contains("fdt offset 300 above 8 bits, clamped to 255"));
}

TEST(FSerChipConfig, AreaNumberComesFromTheCommonSectionOnly)
{
    UINT16 areas = 0;
    Blob blob = MakeBlob({kCommon, kFdt, kNav, kImage});
    ASSERT_TRUE(_TarselFSerGetFdtAreaNum(blob.data(), &areas));
    EXPECT_EQ(areas, 7); // not the finger-detect section's 12

    // Now the common section has no 0x00CA while the finger-detect section still has its own, so
    // success here would mean that the search had left the common section.
    blob = MakeBlob({{{0x0056, 1}}, kFdt, kNav, kImage});
    DebugCapture log;
    areas = 0xEEEE;
    EXPECT_FALSE(_TarselFSerGetFdtAreaNum(blob.data(), &areas));
    EXPECT_TRUE(log.Contains("get fdt area num failed"));
    EXPECT_FALSE(_TarselFSerGetFdtAreaNum(nullptr, &areas));
    EXPECT_TRUE(log.Contains("invalid param"));
}

} // namespace
