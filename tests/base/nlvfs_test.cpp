/*
 * Drives the record file module through its public calls and checks the bytes it leaves on disk
 * through plain host streams, so a fault in the module's reading cannot hide one in its writing.
 * Save opens a handle, adds records and closes it; the tests then reopen the file, look records up
 * by name, or damage the raw bytes first. The fixed path, which each test uses inside the
 * fixture's temporary root, is the state they share. In rewrite mode the close is what puts the
 * new records in place, so its result matters as much as that of the adds.
 */
#include "driver/Common/NlvFs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/Crc.h"
#include "driver/Common/File.h"
#include "platform/debug.h"
#include "platform/path.h"
#include "support/temp_root.h"
#include "support/debug_capture.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr const WCHAR* kPath = u"C:\\ProgramData\\Narvex\\narvex.dat";

std::string HostPath(const WCHAR* path)
{
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed mapping is reported and the caller then gets an empty path, not an access to an
    // empty optional.
    auto mapped = platform::MapPath(path);
    EXPECT_TRUE(mapped);
    return mapped.value_or("");
}

Bytes ReadHostFile(const WCHAR* path)
{
    // A file that cannot be opened yields an empty vector, so a missing file and an empty one look
    // the same to the callers.
    std::ifstream in(HostPath(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteHostFile(const WCHAR* path, const Bytes& bytes)
{
    // Truncation matters for the damage cases that shorten the file: without it the old tail would
    // stay behind the new bytes.
    std::ofstream out(HostPath(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using LogCapture = diro::test::DebugCapture;

class NlvFsTest : public ::testing::Test {
protected:
    // NlvFs creates no folders; the file's folder is made here.
    void SetUp() override { ASSERT_TRUE(CreateMultiDirectoryW(kPath)); }

    // Writes a file with the given records through the module.
    void Save(std::initializer_list<std::pair<const WCHAR*, Bytes>> records, INT32 mode = NLVFS_REWRITE)
    {
        // A failing ASSERT in here leaves only Save; the calling test carries on with whatever
        // file exists.
        NlvFsHandle* h = NlvFsOpen(kPath, mode);
        ASSERT_NE(h, nullptr);
        for (const auto& [name, data] : records)
            ASSERT_TRUE(NlvFsAdd(h, name, data.data(), static_cast<UINT32>(data.size())));
        // In rewrite mode the previous file stands until this call, so a save has succeeded only
        // if the close has.
        ASSERT_TRUE(NlvFsClose(h));
    }

    // As a member it is built before SetUp runs, so the folder made there already falls under it.
    diro::test::TempRoot root;
};

TEST_F(NlvFsTest, RoundTripAndLookupByName)
{
    Bytes otp{1, 2, 3, 4, 5}, fdt(300, 0xAB), cali{9};
    Save({{u"Otp", otp}, {u"FdtBase", fdt}, {u"CaliData", cali}});

    NlvFsHandle* h = NlvFsOpen(kPath, NLVFS_OPEN_EXISTING);
    ASSERT_NE(h, nullptr);
    UINT32 length = 0;
    EXPECT_TRUE(NlvFsGetSize(h, u"FdtBase", &length));
    EXPECT_EQ(length, 300u);
    Bytes buffer(300);
    ASSERT_TRUE(NlvFsRead(h, u"fdtbase", buffer.data(), 300, &length)) << "names ignore case";
    EXPECT_EQ(buffer, fdt);
    // Resizes as well as clears: the comparison with the five bytes of otp needs a vector of
    // exactly that length.
    buffer.assign(5, 0);
    ASSERT_TRUE(NlvFsRead(h, u"OTP", buffer.data(), 5, nullptr));
    EXPECT_EQ(buffer, otp);

    LogCapture log;
    EXPECT_FALSE(NlvFsRead(h, u"NavBase", buffer.data(), 5, nullptr));
    EXPECT_TRUE(log.Contains("read file failed")) << "a missing name runs into the end of the file";
    // One byte less than the 300 stored: a short buffer is refused, not filled in part.
    EXPECT_FALSE(NlvFsRead(h, u"FdtBase", buffer.data(), 299, nullptr));
    EXPECT_TRUE(log.Contains("buffer too small"));
    NlvFsClose(h);

    // The layout: magic, then header (name, length, CRC) and data, little-endian.
    Bytes file = ReadHostFile(kPath);
    // Records follow each other without padding. With a 136-byte header (64 UTF-16 units, then two
    // 4-byte fields) this gives 4 + 408 + 306 = 718 bytes.
    ASSERT_EQ(file.size(), 4 + 3 * sizeof(NlvFsRecordHeader) + 5 + 300 + 1);
    EXPECT_EQ(std::memcmp(file.data(), "NLVF", 4), 0);
    NlvFsRecordHeader first;
    std::memcpy(&first, file.data() + 4, sizeof(first));
    EXPECT_EQ(std::u16string(first.name), u"Otp");
    EXPECT_EQ(first.length, 5u);
    EXPECT_EQ(first.crc, Crc32(otp.data(), 5));
}

TEST_F(NlvFsTest, OpenCreatesOnlyWhenAsked)
{
    LogCapture log;
    EXPECT_EQ(NlvFsOpen(kPath, NLVFS_OPEN_EXISTING), nullptr);
    EXPECT_TRUE(log.Contains("file not exists("));
    NlvFsHandle* h = NlvFsOpen(kPath, NLVFS_OPEN_CREATE);
    ASSERT_NE(h, nullptr);
    NlvFsClose(h);
    // A file created and closed without any record consists of the four magic bytes alone.
    EXPECT_EQ(ReadHostFile(kPath), (Bytes{'N', 'L', 'V', 'F'}));
}

TEST_F(NlvFsTest, FirstRecordOfANameWins)
{
    // Adding does not look for duplicates: both records are accepted although their names differ
    // only in case. The lookup then stops at the first match from the start of the file, giving 1
    // and not 2.
    Save({{u"Base", {1}}, {u"BASE", {2}}});
    NlvFsHandle* h = NlvFsOpen(kPath, NLVFS_OPEN_EXISTING);
    BYTE value = 0;
    ASSERT_TRUE(NlvFsRead(h, u"bAsE", &value, 1, nullptr));
    EXPECT_EQ(value, 1);
    NlvFsClose(h);
}

// A good file of two records, "A" (8 bytes) then "B" (8 bytes), and damage done to it.
TEST_F(NlvFsTest, DamagedFilesAreRefused)
{
    constexpr size_t kHeader = sizeof(NlvFsRecordHeader);
    // With a 136-byte header and 8 data bytes, the second header starts at 4 + 136 + 8 = 148.
    // Inside a header the length is at offset 128 and the checksum at 132, which the cases below
    // use directly.
    constexpr size_t kA = 4, kB = 4 + kHeader + 8; // offsets of the two headers
    const Bytes dataA{1, 2, 3, 4, 5, 6, 7, 8}, dataB{8, 7, 6, 5, 4, 3, 2, 1};
    Save({{u"A", dataA}, {u"B", dataB}});
    const Bytes good = ReadHostFile(kPath);
    ASSERT_EQ(good.size(), kB + kHeader + 8);

    auto setU32 = [](Bytes& f, size_t at, UINT32 v) { std::memcpy(f.data() + at, &v, 4); };
    // When opens is false the damage is found by NlvFsOpen and name is not used. Otherwise the
    // file opens and the damage shows only when the record called name is read. Looking for "B"
    // makes the walk step over "A" first, so a bad length in "A" stops it there. The length
    // 0xFFFFFFFF would wrap if added to an offset in 32 bits, so it tests the bounds check itself.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        bool opens;
        const WCHAR* name;
        const char* logged;
    } cases[] = {
        {"three bytes", [](Bytes& f) { f.resize(3); }, false, nullptr, "bad file"},
        {"other magic", [](Bytes& f) { f[0] = 'X'; }, false, nullptr, "bad file, magic mismatch"},
        {"length past the end", [&](Bytes& f) { setU32(f, kA + 128, 1000); }, true, u"B", "bad data"},
        {"huge length", [&](Bytes& f) { setU32(f, kA + 128, 0xFFFFFFFFu); }, true, u"A", "bad data"},
        {"data cut short", [](Bytes& f) { f.resize(f.size() - 3); }, true, u"B", "bad data"},
        {"header cut short", [&](Bytes& f) { f.resize(kB + 100); }, true, u"B", "read file failed"},
        {"flipped data byte", [&](Bytes& f) { f[kA + kHeader + 2] ^= 0x10; }, true, u"A", "Crc check failed"},
        {"flipped checksum", [&](Bytes& f) { f[kB + 132] ^= 0x01; }, true, u"B", "Crc check failed"},
        {"name without terminator",
         [&](Bytes& f) {
             // Writes the low byte of each of the 64 name units; the high bytes are zero already.
             // No zero unit is left in the field, and the lookup of "A" must neither match it nor
             // run on into the length.
             for (size_t i = 0; i < 64; ++i)
                 f[kA + 2 * i] = 'A';
         },
         true, u"A", "read file failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so damage does not add up from one case to the next.
        Bytes file = good;
        c.damage(file);
        WriteHostFile(kPath, file);
        // Starts before the open, because some cases log there and others only in the read.
        LogCapture log;
        NlvFsHandle* h = NlvFsOpen(kPath, NLVFS_OPEN_EXISTING);
        if (!c.opens) {
            EXPECT_EQ(h, nullptr);
        } else {
            ASSERT_NE(h, nullptr);
            Bytes buffer(16, 0xEE);
            EXPECT_FALSE(NlvFsRead(h, c.name, buffer.data(), 16, nullptr));
            if (std::string(c.logged) == "Crc check failed") {
                // The buffer was filled with 0xEE, so zeros here show that the failed read cleared
                // the 8 data bytes and did not merely leave the buffer alone.
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0))
                    << "damaged data is not handed out";
            }
            NlvFsClose(h);
        }
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_EQ(ReadHostFile(kPath), file) << "the file is never repaired or truncated";
    }
}

TEST_F(NlvFsTest, RewriteReplacesTheFileOnlyWhenComplete)
{
    Save({{u"Otp", {1, 1}}, {u"FdtBase", {2, 2}}});
    const Bytes previous = ReadHostFile(kPath);

    // While a save is under way, and when it fails, the previous file stands.
    NlvFsHandle* h = NlvFsOpen(kPath, NLVFS_REWRITE);
    ASSERT_NE(h, nullptr);
    BYTE data[2] = {3, 3};
    ASSERT_TRUE(NlvFsAdd(h, u"Otp", data, 2));
    EXPECT_EQ(ReadHostFile(kPath), previous);
    // The name field has 64 units including the terminator, so 64 characters is the shortest
    // length that does not fit.
    const std::u16string tooLong(64, u'n');
    EXPECT_FALSE(NlvFsAdd(h, tooLong.c_str(), data, 2)) << "names have at most 63 characters";
    // One refused add spoils the whole save: the close reports failure and the "Otp" record that
    // was accepted before it is dropped too.
    EXPECT_FALSE(NlvFsClose(h));
    EXPECT_EQ(ReadHostFile(kPath), previous);

    // A complete save leaves only the new records.
    Save({{u"Otp", {4, 4}}});
    h = NlvFsOpen(kPath, NLVFS_OPEN_EXISTING);
    ASSERT_NE(h, nullptr);
    BYTE otp[2] = {};
    EXPECT_TRUE(NlvFsRead(h, u"Otp", otp, 2, nullptr));
    EXPECT_EQ(otp[0], 4);
    // The old "FdtBase" record is gone, since a rewrite does not merge with the earlier content.
    EXPECT_FALSE(NlvFsGetSize(h, u"FdtBase", nullptr));
    NlvFsClose(h);
}

TEST_F(NlvFsTest, ArgumentsAreChecked)
{
    BYTE data = 1;
    EXPECT_EQ(NlvFsOpen(nullptr, NLVFS_OPEN_CREATE), nullptr);
    NlvFsHandle* h = NlvFsOpen(kPath, NLVFS_OPEN_CREATE);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(NlvFsAdd(nullptr, u"A", &data, 1));
    EXPECT_FALSE(NlvFsAdd(h, nullptr, &data, 1));
    EXPECT_FALSE(NlvFsAdd(h, u"A", nullptr, 1));
    EXPECT_FALSE(NlvFsAdd(h, u"A", &data, 0));
    EXPECT_FALSE(NlvFsRead(nullptr, u"A", &data, 1, nullptr));
    EXPECT_FALSE(NlvFsRead(h, nullptr, &data, 1, nullptr));
    NlvFsClose(h);
    // Still only the magic, so none of the refused adds wrote part of a record before failing.
    EXPECT_EQ(ReadHostFile(kPath).size(), 4u);
}

} // namespace
