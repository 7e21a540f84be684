// Command records, reply reassembly, the context header and the raw writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/DIRO/CmdOut.h"
#include "driver/DIRO/DataIn.h"
#include "driver/DIRO/DevIoParam.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Io.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

struct ReplyCase {
    UINT16 cmd;
    UINT32 replyCmd;
    UINT32 expected;
};

TEST(CmdOutTest, ExpectedReplyCommand)
{
    // Classes 0x8x and 0xCx, 0xAE and 0 expect no reply command of their own.
    const ReplyCase cases[] = {
        {0x82, 0x82, 0}, {0x8F, 0x90, 0},    {0xC4, 0xC4, 0},    {0xCF, 0x11, 0},    {0xAE, 0xAE, 0},
        {0x00, 0x33, 0}, {0xA8, 0xA8, 0xA8}, {0x90, 0x91, 0x91}, {0x7F, 0x7F, 0x7F}, {0xD0, 0xD1, 0xD1},
    };
    for (const ReplyCase& c : cases) {
        CmdOut* record = CmdOutCreate(CMD_OUT_MCU_CMD, c.cmd, 0, nullptr, 0, nullptr, 0, 0, 0, 0, c.replyCmd);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->expectedReplyCmd, c.expected) << std::hex << c.cmd;
        CmdOutRelease(record);
    }
}

TEST(CmdOutTest, FieldsAndEventsFollowTheArguments)
{
    BYTE in[4] = {};
    BYTE out[8] = {};
    struct Case {
        const void* in;
        UINT32 inLength;
        void* out;
        UINT32 outLength;
        UINT32 ack;
        UINT32 dataIn;
    };
    const Case cases[] = {{in, 4, out, 8, 1500, 1500},
                          {in, 4, nullptr, 8, 1500, 0},
                          {nullptr, 4, out, 8, 0, 6000},
                          {nullptr, 9, nullptr, 9, 0, 0}};
    for (const Case& c : cases) {
        CmdOut* record = CmdOutCreate(CMD_OUT_MCU_CMD, 0xA8, 0, c.in, c.inLength, c.out, c.outLength, 7,
                                      c.ack, c.dataIn, 0xA8);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->refCount, 1u);
        EXPECT_EQ(record->inLength, c.in != nullptr ? c.inLength : 0u);
        EXPECT_EQ(record->outLength, c.out != nullptr ? c.outLength : 0u);
        EXPECT_EQ(record->ackEvent != nullptr, c.ack != 0);
        EXPECT_EQ(record->dataInEvent != nullptr, c.dataIn != 0);
        EXPECT_EQ(record->dataProcEvent != nullptr, c.dataIn != 0);
        EXPECT_EQ(record->status, 0u);
        EXPECT_EQ(record->recvLength, 0u);
        EXPECT_EQ(record->extra, 7u);
        CmdOutRelease(record);
    }
}

TEST(CmdOutTest, LastReferenceDestroys)
{
    CmdOut* record = CmdOutCreate(CMD_OUT_MCU_CMD, 0xA8, 0, nullptr, 0, nullptr, 0, 0, 1500, 1500, 0xA8);
    ASSERT_NE(record, nullptr);
    CmdOutAddRef(record);
    CmdOutRelease(record);
    EXPECT_EQ(record->refCount, 1u); // still alive for the second holder
    HANDLE ack = record->ackEvent;
    CmdOutRelease(record);                               // the sanitizer reports a leak or a double release
    EXPECT_EQ(WaitForSingleObject(ack, 0), WAIT_FAILED); // its events are closed
}

TEST(CmdOutTest, StatusFailureRule)
{
    EXPECT_FALSE(CmdOutStatusFailed(0));
    EXPECT_FALSE(CmdOutStatusFailed(0x80000000u));
    EXPECT_FALSE(CmdOutStatusFailed(0x40000001u));
    EXPECT_TRUE(CmdOutStatusFailed(0xC0000000u));
    EXPECT_TRUE(CmdOutStatusFailed(0xE0000003u));
}

class DataInTest : public ::testing::Test {
protected:
    void SetUp() override { dataIn = DataInCreate(); }
    void TearDown() override
    {
        GallocInjectFailures(0, 0);
        DataInFree(dataIn);
    }
    DataIn* dataIn = nullptr;
};

TEST_F(DataInTest, ReassemblesAReplyInPieces)
{
    std::vector<BYTE> reply(300);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<BYTE>(i * 7);
    DataInInit(dataIn, 0xA8, 300, nullptr, 0);
    const UINT32 cuts[] = {0, 57, 64, 250, 300}; // packets of 57, 7, 186 and 50 bytes
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
        ASSERT_TRUE(DataInWrite(dataIn, reply.data() + cuts[i], cuts[i + 1] - cuts[i]));
    EXPECT_EQ(dataIn->cmd, 0xA8);
    EXPECT_EQ(dataIn->bytesRecved, 300u);
    EXPECT_EQ(0, std::memcmp(dataIn->buffer, reply.data(), 300));
}

TEST_F(DataInTest, FirstChunkIsCutAtTheTotal)
{
    const BYTE chunk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    DataInInit(dataIn, 0x90, 6, chunk, sizeof(chunk));
    EXPECT_EQ(dataIn->bytesRecved, 6u);
    EXPECT_EQ(0, std::memcmp(dataIn->buffer, chunk, 6));

    // A total of 0 on a record that has no buffer yet takes nothing.
    DataIn* fresh = DataInCreate();
    ASSERT_NE(fresh, nullptr);
    DataInInit(fresh, 0x90, 0, chunk, sizeof(chunk));
    EXPECT_EQ(fresh->bytesRecved, 0u);
    EXPECT_FALSE(DataInWrite(fresh, chunk, 1)); // a total of 0 is never started
    DataInFree(fresh);
}

TEST_F(DataInTest, WritePastTheTotalIsTruncated)
{
    DebugCapture capture;
    const BYTE first[4] = {1, 2, 3, 4};
    const BYTE more[10] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    DataInInit(dataIn, 0xA8, 8, nullptr, 0);
    ASSERT_TRUE(DataInWrite(dataIn, first, 4));
    EXPECT_TRUE(DataInWrite(dataIn, more, sizeof(more)));
    EXPECT_EQ(dataIn->bytesRecved, 8u);
    const BYTE expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(dataIn->buffer, expected, 8));
    EXPECT_TRUE(capture.Contains("truncate package"));
}

TEST_F(DataInTest, WriteBeforeInitOrAfterClearIsRefused)
{
    DebugCapture capture;
    const BYTE bytes[2] = {1, 2};
    EXPECT_FALSE(DataInWrite(dataIn, bytes, 2));
    DataInInit(dataIn, 0xA8, 2, nullptr, 0);
    ASSERT_TRUE(DataInWrite(dataIn, bytes, 2));
    DataInClear(dataIn);
    EXPECT_FALSE(DataInWrite(dataIn, bytes, 2));
    DataInInit(dataIn, 0, 2, nullptr, 0); // command 0 is never a reply
    EXPECT_FALSE(DataInWrite(dataIn, bytes, 2));
    EXPECT_EQ(capture.Matching("not inited").size(), 3u);
}

TEST_F(DataInTest, ReuseKeepsTheLargerBuffer)
{
    DataInInit(dataIn, 0xA8, 1000, nullptr, 0);
    BYTE* buffer = dataIn->buffer;
    DataInClear(dataIn);
    DataInInit(dataIn, 0xA8, 10, nullptr, 0);
    EXPECT_EQ(dataIn->buffer, buffer);
    EXPECT_EQ(dataIn->capacity, 1000u);
}

TEST_F(DataInTest, TotalAboveTheCapIsRefused)
{
    DebugCapture capture;
    const BYTE byte = 1;
    DataInInit(dataIn, 0xA8, DATA_IN_MAX_TOTAL, nullptr, 0);
    EXPECT_TRUE(DataInWrite(dataIn, &byte, 1));
    DataInInit(dataIn, 0xA8, DATA_IN_MAX_TOTAL + 1, nullptr, 0);
    EXPECT_FALSE(DataInWrite(dataIn, &byte, 1));
    EXPECT_EQ(dataIn->capacity, DATA_IN_MAX_TOTAL);
    EXPECT_TRUE(capture.Contains("total too large"));
}

TEST_F(DataInTest, FailedGrowthLeavesTheDataInUnusable)
{
    DebugCapture capture;
    std::vector<BYTE> reply(64, 0x5A);
    DataInInit(dataIn, 0xA8, 16, nullptr, 0);
    ASSERT_TRUE(DataInWrite(dataIn, reply.data(), 16));
    GallocInjectFailures(0, 1);
    DataInInit(dataIn, 0xA8, 64, nullptr, 0);
    EXPECT_TRUE(capture.Contains("alloc failed"));
    EXPECT_FALSE(DataInWrite(dataIn, reply.data(), 64)); // never past the 16-byte buffer
    EXPECT_EQ(dataIn->capacity, 16u);
    DataInInit(dataIn, 0xA8, 64, nullptr, 0); // the next reply grows it
    EXPECT_TRUE(DataInWrite(dataIn, reply.data(), 64));
}

TEST(DevIoParamTest, DynCastNeedsTheMagic)
{
    DebugCapture capture;
    IoHub* hub = reinterpret_cast<IoHub*>(0x1000);
    DevIoParam good = {DEV_IO_PARAM_MAGIC, hub, 1500, 6000};
    EXPECT_EQ(0, std::memcmp(&good.magic, "poid", 4));
    EXPECT_EQ(DynCast(&good), &good);
    EXPECT_EQ(GetIoHub(&good), hub);
    EXPECT_EQ(GetAckTimeout(&good), 1500u);
    EXPECT_EQ(GetDataInTimeout(&good), 6000u);

    DevIoParam bad = {0x64696F71u, hub, 1500, 1500};
    EXPECT_EQ(DynCast(&bad), nullptr);
    EXPECT_TRUE(capture.Contains("bad ptr"));
    EXPECT_EQ(GetIoHub(&bad), nullptr);
    EXPECT_EQ(GetAckTimeout(&bad), 0u);
    EXPECT_EQ(GetDataInTimeout(nullptr), 0u);
    EXPECT_EQ(DynCast(nullptr), nullptr);
    EXPECT_TRUE(capture.Contains("invalid param"));
}

TEST(RawWriteTest, FollowsTheBusFlags)
{
    struct Case {
        UINT32 usb;
        UINT32 spi;
        bool unsupported;
    };
    // Neither bus is known before prepare-hardware. A bus write to no target fails on its bus.
    const Case cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {1, 1, false}};
    const BYTE bytes[3] = {0xA, 0, 1};
    Enviroment saved = gEnviroment;
    for (const Case& c : cases) {
        DebugCapture capture;
        gEnviroment.usbBus = c.usb;
        gEnviroment.spiBus = c.spi;
        EXPECT_FALSE(__WriteRaw(nullptr, nullptr, bytes, sizeof(bytes))) << c.usb << c.spi;
        EXPECT_EQ(capture.Contains("not supported"), c.unsupported) << c.usb << c.spi;
    }
    gEnviroment = saved;
}

} // namespace
