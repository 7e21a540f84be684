// The virtual chip over the Quenby back end against the simulated Quenby MCU: each command of the
// chip's command set as the MCU received it, byte for byte, where its reply goes, and the records
// it refuses without sending anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/VirtualFp.h"
#include "mcu/quenby_fixture.h"
#include "platform/endian.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;
using Bytes = std::vector<BYTE>;

// The smallest size field the chip accepts: the tests send 320 with success and see 319 refused.
constexpr UINT32 kRecordSize = 320;
constexpr size_t kReplySize = 188; // the answer record of the MCU

// A command record: id, size field, the body bytes numbered from offset 8 on.
Bytes Record(UINT32 id, UINT32 sizeField = kRecordSize, size_t bufferSize = kRecordSize)
{
    Bytes record(bufferSize, 0);
    // Neighbouring bytes differ, so a payload cut at a wrong offset shows up in the comparison;
    // byte 8 holds 8 * 7 + 3 = 59.
    for (size_t i = 8; i < record.size(); ++i)
        record[i] = static_cast<BYTE>(i * 7 + 3);
    platform::StoreLe32(record.data(), id);
    // The size field is set apart from the buffer's real length so that a test can make them
    // disagree. The buffer must hold at least the 8 header bytes.
    platform::StoreLe32(record.data() + 4, sizeField);
    return record;
}

// A commit-template record carrying `length` data bytes.
Bytes CommitRecord(UINT16 length)
{
    Bytes record = Record(VIRTUAL_FP_CMD_COMMIT_TEMPLATE);
    // Overwrites pattern bytes 74 and 75. The data begins at 76, so a 320-byte record has room for
    // 320 - 76 = 244 bytes of it.
    platform::StoreLe16(record.data() + 74, length);
    return record;
}

class VirtualFpTest : public diro::test::QuenbyOverSim {
protected:
    void SetUp() override
    {
        QuenbyOverSim::SetUp();
        platform::ClockSetScale(20); // a refused wait costs little
        FpCreateParam param = {&gVirtualFp, Hub(), nullptr, nullptr};
        chip = gVirtualFp.CreateContext(&param);
        ASSERT_NE(chip, nullptr);
    }
    void TearDown() override
    {
        // SetUp may have failed before a context existed, and TearDown runs even then. The context
        // goes first, before the base class takes down what lies beneath it.
        if (chip != nullptr) gVirtualFp.FreeContext(chip);
        QuenbyOverSim::TearDown();
    }
    // Passes the true buffer length, whatever the record's own size field says. A null reply
    // becomes a null pointer with length 0.
    BOOL Exec(const Bytes& record, Bytes* reply)
    {
        return gVirtualFp.fpInterf->FpExecCmd(chip, record.data(), static_cast<UINT32>(record.size()),
                                              reply != nullptr ? reply->data() : nullptr,
                                              reply != nullptr ? static_cast<UINT32>(reply->size()) : 0);
    }
    std::vector<diro::sim::SimQuenbyMessage> Received() { return Sim().ReceivedCommands(); }

    FpContext* chip = nullptr;
    DebugCapture log;
};

TEST_F(VirtualFpTest, EachCommandSendsItsMcuCommandAndPayload)
{
    const Bytes commit = CommitRecord(10);
    // The expected payload leaves out the length field at 74 and 75: 66 bytes from 8 to 73, then
    // the 10 data bytes from 76 to 85, 76 in all.
    Bytes commitPayload(commit.begin() + 8, commit.begin() + 74); // bytes 8 and 9, 10..41, 42..73
    commitPayload.insert(commitPayload.end(), commit.begin() + 76, commit.begin() + 86);
    ASSERT_EQ(commitPayload.size(), 76u);

    const struct {
        const char* name;
        Bytes record;
        UINT16 cmd;
        Bytes payload;
        bool reply; // the MCU's answer record reaches the caller's buffer
    } cases[] = {
        {"identify", Record(VIRTUAL_FP_CMD_IDENTIFY), 0xA400, {0x00}, true},
        {"enrol start", Record(VIRTUAL_FP_CMD_ENROLL_START), 0xA100, {0x00}, true},
        {"enrol", Record(VIRTUAL_FP_CMD_ENROLL), 0xA000, {0x80, 0x64, 0x64}, false},
        {"check for duplicate", Record(VIRTUAL_FP_CMD_CHECK_DUPLICATE), 0xA200, {0x00}, true},
        {"commit template, 10 data bytes", commit, 0xA300, commitPayload, true},
        // A larger buffer with the minimum record: the size field, not the buffer, counts.
        {"identify in a larger buffer",
         Record(VIRTUAL_FP_CMD_IDENTIFY, kRecordSize, 400),
         0xA400,
         {0x00},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulated MCU keeps its list across the cases, so each one is measured as growth by
        // exactly one command.
        const size_t before = Received().size();
        // The fill value tells an untouched reply from a written one: an answered command must
        // replace all 188 bytes, an enrol step none.
        Bytes reply(kReplySize, 0xCC);
        ASSERT_TRUE(Exec(c.record, &reply));
        const auto received = Received();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().cmd, c.cmd);
        EXPECT_EQ(received.back().payload, c.payload);
        if (c.reply) {
            EXPECT_EQ(platform::LoadLe32(reply.data() + 8), 0u) << "the acknowledgement's result record";
            EXPECT_EQ(std::count(reply.begin(), reply.end(), 0xCC), 0) << "no stale byte is left";
        } else {
            EXPECT_EQ(reply, Bytes(kReplySize, 0xCC)) << "an enrol step awaits no reply";
        }
    }
    // The log is not cleared between the cases, so a matching line from whichever case wrote it is
    // enough.
    EXPECT_TRUE(log.Contains("invoke cmd: 115, cmd size: 320"));
}

TEST_F(VirtualFpTest, FailedResultOfTheMcuReachesTheReply)
{
    Sim().SetAckResult(5);
    Bytes reply(kReplySize, 0);
    // Delivery and outcome are reported apart: the call returns TRUE although the MCU failed, and
    // only the word at offset 8 of the reply tells of the failure.
    ASSERT_TRUE(Exec(Record(VIRTUAL_FP_CMD_IDENTIFY), &reply)) << "the command itself went through";
    EXPECT_EQ(platform::LoadLe32(reply.data() + 8), QUENBY_STATUS_FAILED);
    // Without a reply buffer the command is sent all the same.
    ASSERT_TRUE(Exec(Record(VIRTUAL_FP_CMD_CHECK_DUPLICATE), nullptr));
    EXPECT_EQ(Received().back().cmd, 0xA200);
}

TEST_F(VirtualFpTest, FingerUpIsArmedWithItsOwnCommand)
{
    const BYTE base[4] = {1, 2, 3, 4};
    ASSERT_TRUE(gVirtualFp.fpInterf->FpSwitchToFdtUp(chip, base, sizeof(base)));
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.back().cmd, 0xB002);
    // The braces make a list of one zero byte; parentheses would make an empty vector.
    EXPECT_EQ(received.back().payload, Bytes{0x00}) << "the base is not sent";
    EXPECT_FALSE(gVirtualFp.fpInterf->FpSwitchToFdtUp(nullptr, base, sizeof(base)));
}

TEST_F(VirtualFpTest, RefusedRecordsSendNothing)
{
    // 244 data bytes end exactly at offset 320, the longest commit that fits. One byte more is
    // among the refused cases below.
    Bytes longest = CommitRecord(320 - 76);
    const struct {
        const char* name;
        Bytes record;
        const char* line;
    } cases[] = {
        {"size field 319", Record(VIRTUAL_FP_CMD_IDENTIFY, 319, 400), "invalid param"},
        {"size field beyond the buffer", Record(VIRTUAL_FP_CMD_IDENTIFY, 400, 320), "invalid param"},
        {"buffer too short for the size field", Bytes{109, 0, 0, 0}, "invalid param"},
        {"empty buffer", Bytes{}, "invalid param"},
        {"unknown id 110", Record(110), "unknown cmd: 110"},
        {"commit data beyond the record", CommitRecord(320 - 76 + 1), "invalid param"},
        {"commit data length at its 16-bit limit", CommitRecord(0xFFFF), "invalid param"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged by an earlier case could satisfy the check.
        log.Clear();
        Bytes reply(kReplySize, 0xCC);
        EXPECT_FALSE(Exec(c.record, &reply));
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(reply, Bytes(kReplySize, 0xCC));
    }
    EXPECT_FALSE(gVirtualFp.fpInterf->FpExecCmd(chip, nullptr, 320, nullptr, 0));
    // Covers every refusal so far at once, as nothing else in this test has sent a command yet.
    EXPECT_TRUE(Received().empty());

    log.Clear();
    // The record is a valid one, accepted further down, so the null context alone causes this
    // refusal.
    EXPECT_FALSE(gVirtualFp.fpInterf->FpExecCmd(nullptr, longest.data(), 320, nullptr, 0));
    EXPECT_TRUE(log.Contains("not started"));

    // Data that fills the record to its last byte is sent whole.
    ASSERT_TRUE(Exec(longest, nullptr));
    ASSERT_EQ(Received().size(), 1u);
    // 66 fixed bytes and 244 data bytes make 310; comparing the last byte as well shows that the
    // end was not cut or shifted.
    EXPECT_EQ(Received().back().payload.size(), 66u + 320 - 76);
    EXPECT_EQ(Received().back().payload.back(), longest.back());
}

} // namespace
