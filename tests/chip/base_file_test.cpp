// The calibration-base file: a round trip of the five records, the refusals of a read (missing
// file or record, damaged record) and of a save, and a save that fails half-way keeping the
// previous file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "driver/Common/File.h"
#include "driver/DIRO/FingerPrint/FpData.h"
#include "platform/path.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;

// Neither the save nor the read takes a path, so this constant has to name the same file that they
// use.
constexpr const WCHAR* kPath = u"C:\\ProgramData\\Narvex\\narvex.dat";

std::string HostPath(const WCHAR* path)
{
    return platform::MapPath(path).value_or("");
}

Bytes ReadHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Nothing is read, so an empty file counts as existing.
bool HostFileExists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Five records of distinct sizes and contents.
struct Records {
    // Byte k of record i is seed + 31i + 7k modulo 256. With seed 1, record 0 starts 1, 8, 15 and
    // record 1 starts 32, 39, so swapped records or a stale save show up as different bytes.
    explicit Records(BYTE seed)
    {
        const UINT32 sizes[BASE_DATA_RECORDS] = {32, 24, 3024, 19008, 140464};
        for (UINT32 i = 0; i < BASE_DATA_RECORDS; ++i) {
            bytes[i].resize(sizes[i]);
            for (size_t k = 0; k < bytes[i].size(); ++k)
                bytes[i][k] = static_cast<BYTE>(seed + i * 31 + k * 7);
        }
    }
    // The items borrow the vectors' memory. The Records object must outlive the view, and the view
    // must not be passed to FreeBaseData.
    BaseData View()
    {
        BaseData data = {};
        for (UINT32 i = 0; i < BASE_DATA_RECORDS; ++i)
            data.item[i] = {bytes[i].data(), static_cast<UINT32>(bytes[i].size())};
        return data;
    }
    Bytes bytes[BASE_DATA_RECORDS];
};

// A refused read clears sizes as well as pointers, unlike FreeBaseData, which leaves the sizes
// standing.
void ExpectEmpty(const BaseData& data)
{
    for (const BaseDataItem& item : data.item) {
        EXPECT_EQ(item.buffer, nullptr);
        EXPECT_EQ(item.size, 0u);
    }
}

class BaseFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateMultiDirectoryW(kPath)); }
    // Runs even when a test stops at a fatal assertion, so the failing hook cannot leak into later
    // tests.
    void TearDown() override { gBaseFileAddRecord = NlvFsAdd; }

    diro::test::TempRoot root_;
    // Members are built in declaration order, so root_ exists before the path is mapped.
    const std::string file_ = HostPath(kPath);
};

TEST_F(BaseFileTest, RoundTripOfTheFiveRecords)
{
    Records saved(1);
    BaseData out = saved.View();
    ASSERT_TRUE(SaveBaseToFile(&out));

    BaseData in = {};
    ASSERT_TRUE(ReadBaseFromFile(&in));
    for (UINT32 i = 0; i < BASE_DATA_RECORDS; ++i) {
        // The size is checked first because the next line reads that many bytes from the buffer.
        ASSERT_EQ(in.item[i].size, saved.bytes[i].size()) << i;
        EXPECT_EQ(Bytes(in.item[i].buffer, in.item[i].buffer + in.item[i].size), saved.bytes[i]) << i;
    }
    // After this call the null buffer, not the size, tells that a record is gone.
    FreeBaseData(&in);
    for (const BaseDataItem& item : in.item)
        EXPECT_EQ(item.buffer, nullptr);
    EXPECT_EQ(in.item[BASE_DATA_IMAGE_BASE].size, 19008u) << "the sizes stay";

    // A second save replaces the file: one record of each name.
    Records again(2);
    out = again.View();
    ASSERT_TRUE(SaveBaseToFile(&out));
    ASSERT_TRUE(ReadBaseFromFile(&in));
    EXPECT_EQ(Bytes(in.item[BASE_DATA_OTP].buffer, in.item[BASE_DATA_OTP].buffer + 32),
              again.bytes[BASE_DATA_OTP]);
    FreeBaseData(&in);
    // 4 leading bytes, 136 more for each of the five records, and 162,552 bytes of data make
    // 163,236. A save that appended would give a larger file.
    EXPECT_EQ(ReadHostFile(file_).size(), 4 + 5 * 136 + 32 + 24 + 3024 + 19008 + 140464u);
}

TEST_F(BaseFileTest, ReadRefusalsLeaveAnEmptyRecord)
{
    const struct {
        const char* what;
        std::function<void(Records&, BaseData&)> prepare; // leaves the file to read
    } cases[] = {
        {"no file", [](Records&, BaseData&) {}},
        {"saved without calibration data",
         [](Records&, BaseData& data) {
             // Only the pointer in this view is cleared; the vectors stay whole. The save accepts
             // a record set without calibration data, and it is the read that refuses it.
             data.item[BASE_DATA_CALI_DATA].buffer = nullptr;
             ASSERT_TRUE(SaveBaseToFile(&data));
         }},
        {"a damaged record",
         [this](Records&, BaseData& data) {
             ASSERT_TRUE(SaveBaseToFile(&data));
             // Opening for both input and output keeps the existing contents, and the stream
             // closes when the lambda returns, before the file is read.
             std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
             // Offset 145. With seed 3 the byte there is 3 + 5 * 7 = 0x26, so writing 0x7F really
             // changes it.
             f.seekp(4 + 136 + 5); // inside the OTP record's data
             f.put(0x7F);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case saved; without it the "no file" case would depend on its
        // place in the table.
        ASSERT_TRUE(DeleteBaseFile());
        Records records(3);
        BaseData data = records.View();
        c.prepare(records, data);
        // These pointers belong to vectors, so the refused read has to overwrite them without
        // freeing them.
        BaseData in = records.View(); // whatever the caller left in it is cleared
        EXPECT_FALSE(ReadBaseFromFile(&in));
        ExpectEmpty(in);
    }
}

TEST_F(BaseFileTest, SaveNeedsTheFourBasesAndDeleteToleratesNoFile)
{
    diro::test::DebugCapture log;
    for (UINT32 missing = BASE_DATA_OTP; missing <= BASE_DATA_IMAGE_BASE; ++missing) {
        Records records(4);
        BaseData data = records.View();
        data.item[missing].buffer = nullptr;
        EXPECT_FALSE(SaveBaseToFile(&data)) << missing;
        EXPECT_FALSE(HostFileExists(file_)) << missing;
    }
    EXPECT_FALSE(SaveBaseToFile(nullptr));
    EXPECT_FALSE(ReadBaseFromFile(nullptr));
    FreeBaseData(nullptr);
    // Four saves with one base missing, plus the three null calls.
    EXPECT_EQ(log.Matching("invalid param").size(), 7u);

    EXPECT_TRUE(DeleteBaseFile());
    Records records(5);
    BaseData data = records.View();
    ASSERT_TRUE(SaveBaseToFile(&data));
    ASSERT_TRUE(HostFileExists(file_));
    EXPECT_TRUE(DeleteBaseFile());
    EXPECT_FALSE(HostFileExists(file_));
}

// Writes the first two records, then fails as a full disk would.
UINT32 gWritesLeft = 0;
// The budget is global because the hook carries no user data. With 2 left, two calls reach
// NlvFsAdd and the third returns FALSE, as do later ones, since the count stays at 0.
BOOL FailingAdd(NlvFsHandle* handle, LPCWSTR name, const void* data, UINT32 length)
{
    if (gWritesLeft == 0) return FALSE;
    --gWritesLeft;
    return NlvFsAdd(handle, name, data, length);
}

TEST_F(BaseFileTest, AFailedSaveKeepsThePreviousFile)
{
    Records first(6);
    BaseData data = first.View();
    ASSERT_TRUE(SaveBaseToFile(&data));
    // A byte copy taken before the failures, so even a partial overwrite would be noticed.
    const Bytes previous = ReadHostFile(file_);

    // Stops the save at the first record, in the middle, and at the last of the five.
    for (UINT32 written : {0u, 2u, 4u}) {
        SCOPED_TRACE(written);
        gWritesLeft = written;
        gBaseFileAddRecord = FailingAdd;
        // A different seed from the first save, so none of its bytes can pass for the previous
        // contents.
        Records second(7);
        BaseData next = second.View();
        diro::test::DebugCapture log;
        EXPECT_FALSE(SaveBaseToFile(&next));
        gBaseFileAddRecord = NlvFsAdd;
        EXPECT_TRUE(log.Contains("save incomplete, previous file kept"));
        EXPECT_EQ(ReadHostFile(file_), previous);
        // The unfinished copy sits beside the target under this suffix and must be removed on
        // failure.
        EXPECT_FALSE(HostFileExists(file_ + ".new")) << "nothing of the failed save is left";
    }

    BaseData in = {};
    ASSERT_TRUE(ReadBaseFromFile(&in));
    EXPECT_EQ(Bytes(in.item[BASE_DATA_FDT_BASE].buffer, in.item[BASE_DATA_FDT_BASE].buffer + 24),
              first.bytes[BASE_DATA_FDT_BASE]);
    FreeBaseData(&in);
}

} // namespace
