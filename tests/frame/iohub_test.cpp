// The I/O hub against a small fake MCU: a transport that records what is sent and a receive path
// on a thread of its own that answers as the script says. The receive path's answer to a send is
// complete before the send returns, so every test is deterministic whatever the clock's speed;
// the clock is sped up so that time-outs cost little.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/IoHub.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/UsbError.h"
#include "platform/clock.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

// What the fake MCU's receive path does when a command is sent.
struct Script {
    bool ack = true;
    int replyCmd = -1;       // -1: no reply
    UINT32 replyLength = 0;  // bytes 0, 1, 2, ...
    UINT32 dataInStatus = 0; // the status reported with the incoming data
    int processedCmd = -1;   // the command given to the processing notice; -1: replyCmd
    bool processed = true;   // false: the reply is taken but its processing never reported
};

// Plays both ends of the device for one hub: the hub sends through SendCmd or WriteTls on the
// caller's thread, and the scripted answer runs on receiver_, as the notices of a real receive
// path would. The sender is blocked while the answer runs, so sent, held and script need no lock
// of their own.
class FakeMcu {
public:
    FakeMcu()
    {
        hub = IoHubCreate(nullptr);
        const McuIo io = {IoReadRawStub, IoWriteRawStub, SendCmd, WriteTls};
        IoHubSetIo(hub, &io, sizeof(io), this);
        // The thread starts last, once the hub has its transport and every member Run uses has
        // been constructed.
        receiver_ = std::thread([this] { Run(); });
    }
    ~FakeMcu()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        // The flag is set under the mutex, so the thread either sees it before it waits or is
        // woken by this call. Run leaves only with an empty queue, so queued work still finishes
        // before the join.
        wake_.notify_all();
        receiver_.join();
        for (CmdOut* record : held)
            CmdOutRelease(record);
        // Tests that free the hub themselves set it to null first, which keeps this from freeing
        // it twice. The records are given back before the hub goes.
        if (hub != nullptr) IoHubFree(hub);
    }

    // Runs the work on the receive thread and waits for it.
    void OnReceiveThread(std::function<void()> work)
    {
        // Must not be called from work already running on the receive thread: that thread would
        // wait for an item only it can take.
        bool done = false;
        std::unique_lock<std::mutex> lock(mutex_);
        // The item refers to this call's locals, which stay valid because the call does not return
        // until done is set. Setting done and notifying under the mutex keeps the waiter from
        // leaving between the two.
        queue_.push_back([&] {
            work();
            std::lock_guard<std::mutex> guard(mutex_);
            done = true;
            finished_.notify_all();
        });
        wake_.notify_all();
        finished_.wait(lock, [&] { return done; });
    }

    std::vector<BYTE> ReplyBytes(UINT32 length) const
    {
        std::vector<BYTE> bytes(length);
        // Serves as both the data sent and the data expected: length 4 gives 0, 1, 2, 3. Values
        // wrap after 255.
        for (UINT32 i = 0; i < length; ++i)
            bytes[i] = static_cast<BYTE>(i);
        return bytes;
    }

    // The receive path's answer, as an MCU back end gives it.
    void Answer(const Script& s)
    {
        // The order follows a real exchange: acknowledgement, then incoming data, then the notice
        // that the data was processed. With the default script only the first of them is given.
        if (s.ack) IoHubNotifyAck(hub);
        if (s.replyCmd < 0) return;
        CmdOut* record = nullptr;
        IoHubNotifyDataIn2(hub, static_cast<UINT16>(s.replyCmd), s.dataInStatus, &record);
        // The hub hands out a record only for a reply it takes. Without one there is nothing to
        // process, and held stays as it was.
        if (record == nullptr) return;
        held.push_back(record); // kept so that the test can read the status the run left
        if (!s.processed) return;
        std::vector<BYTE> reply = ReplyBytes(s.replyLength);
        // By default the processing notice names the replied command. With replyCmd 0xA8 and
        // processedCmd 0x55 the data comes in for 0xA8 but is reported processed for 0x55, which
        // the hub has to notice.
        int processedCmd = s.processedCmd >= 0 ? s.processedCmd : s.replyCmd;
        IoHubNotifyDataProcessed(hub, record, static_cast<UINT16>(processedCmd), reply.data(), s.replyLength);
    }

    IoHub* hub = nullptr;
    Script script;
    BOOL sendResult = TRUE;
    std::vector<UINT16> sent;
    // Each entry holds a reference taken by the data-in notice, so a record stays readable after
    // the transfer has ended. The destructor releases them.
    std::vector<CmdOut*> held;
    std::function<void()> duringSend; // runs on the sender's thread after the answer

private:
    static BOOL SendCmd(PVOID context, WDFIOTARGET, UINT16 cmd, const BYTE*, UINT32, UINT32 checksum)
    {
        auto* self = static_cast<FakeMcu*>(context);
        EXPECT_EQ(checksum, 1u);
        self->sent.push_back(cmd);
        // Blocks until the answer has been given in full. When the hub starts to wait after the
        // send, the acknowledgement and reply are already there or will not come, so no result
        // depends on thread timing.
        self->OnReceiveThread([self] { self->Answer(self->script); });
        if (self->duringSend) self->duringSend();
        // A FALSE here is reported after the script has run, so a failed send can still have been
        // acknowledged.
        return self->sendResult;
    }
    static BOOL WriteTls(PVOID context, WDFIOTARGET, const BYTE*, UINT32)
    {
        auto* self = static_cast<FakeMcu*>(context);
        // Marks a TLS write in the list of sent commands, since such a write carries no command
        // number.
        self->sent.push_back(0xFFFF);
        self->OnReceiveThread([self] { self->Answer(self->script); });
        return self->sendResult;
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Reached with an empty queue only when stop_ is set, because the wait ends for one or
            // the other.
            if (queue_.empty()) return;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            // The work runs unlocked: an item made by OnReceiveThread locks this same
            // non-recursive mutex to report that it is done, and would deadlock otherwise.
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread receiver_;
};

class IoHubTest : public ::testing::Test {
protected:
    // At this scale a 1500 ms time-out passes in about 1.5 ms of real time. The scale outlives a
    // test, so TearDown puts it back for the suites that follow.
    void SetUp() override { platform::ClockSetScale(1000); }
    void TearDown() override { platform::ClockSetScale(1); }
};

// One row of the table below: what the caller asks for, what the fake answers, and what must be
// seen afterwards in the result, the buffer, the record and the log.
struct CommandCase {
    const char* name;
    UINT32 retry;
    UINT32 ackTimeout;
    UINT32 dataInTimeout;
    Script script;
    BOOL result;
    size_t sends;
    UINT32 outLength; // after the call; capacity 16 before it
    bool copied;      // the reply's bytes reached the caller's buffer
    UINT32 status;    // the record's status, when the receive path kept the record
    const char* logged;
};

// GoogleTest finds this by argument type and prints the case name in failure messages in place of
// the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class IoHubCommandTest : public IoHubTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(IoHubCommandTest, Outcome)
{
    const CommandCase& c = GetParam();
    DebugCapture capture;
    FakeMcu mcu;
    IoHubEnableRetry(mcu.hub, c.retry);
    mcu.script = c.script;

    BYTE out[16];
    // No scripted reply is long enough to contain 0xEE, so a byte that still has this value was
    // not written by the hub.
    std::memset(out, 0xEE, sizeof(out));
    UINT32 outLength = sizeof(out);
    const BYTE in[4] = {1, 2, 3, 4};
    BOOL result =
        IoHubMcuSendCmd(mcu.hub, 0xA8, in, sizeof(in), out, &outLength, c.ackTimeout, c.dataInTimeout);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mcu.sent.size(), c.sends);
    // On failure the length must still be the capacity, 16, that the caller passed in, not 0 and
    // not the length of the refused reply.
    EXPECT_EQ(outLength, c.outLength);
    std::vector<BYTE> reply = mcu.ReplyBytes(c.outLength);
    if (c.copied) {
        EXPECT_EQ(0, std::memcmp(out, reply.data(), c.outLength));
    } else {
        for (BYTE b : out) {
            ASSERT_EQ(b, 0xEE);
        }
    }
    // With no record held, as when no reply is scripted, the status column of the row is not
    // checked. After a retry the last record is the one that counts.
    if (!mcu.held.empty()) {
        EXPECT_EQ(CmdOutGetStatus(mcu.held.back()), c.status);
    }
    if (c.logged[0] != '\0') {
        EXPECT_TRUE(capture.Contains(c.logged)) << c.logged;
    }
}

// A missing acknowledgement does not fail a command whose reply arrives. With retry on, a data
// time-out gives two sends, but a reply of 20 bytes for a buffer of 16 (logged as 0x10 <=> 0x14),
// a receive failure and a mismatched processing notice give one: these are answers, and asking
// again is kept for silence.
INSTANTIATE_TEST_SUITE_P(
    Commands, IoHubCommandTest,
    ::testing::Values(
        CommandCase{
            "AckAndReply", 0, 1500, 1500, {true, 0xA8, 12}, TRUE, 1, 12, true, 0, "process completed"},
        CommandCase{
            "ReplyWithoutAck", 0, 1500, 1500, {false, 0xA8, 12}, TRUE, 1, 12, true, 0, "wait ack timeout"},
        CommandCase{"ReplyFillsBuffer", 0, 1500, 1500, {true, 0xA8, 16}, TRUE, 1, 16, true, 0, ""},
        CommandCase{"ReplyTooLarge",
                    1,
                    1500,
                    1500,
                    {true, 0xA8, 20},
                    FALSE,
                    1,
                    16,
                    false,
                    0xE0000003u,
                    "buffer too small, 0x10 <=> 0x14"},
        CommandCase{"DataTimeoutRetried", 1, 1500, 1500, {true}, FALSE, 2, 16, false, 0, "retry..."},
        CommandCase{"DataTimeoutNoRetry",
                    0,
                    1500,
                    1500,
                    {true},
                    FALSE,
                    1,
                    16,
                    false,
                    0,
                    "wait incoming data timeout, cmd: 0xa8"},
        CommandCase{"ForeignReplyIgnored",
                    0,
                    1500,
                    1500,
                    {true, 0x55, 4},
                    FALSE,
                    1,
                    16,
                    false,
                    0,
                    "cmd not match 0x55 <=> 0xa8, ignore"},
        CommandCase{"ReceiveFailureKept",
                    1,
                    1500,
                    1500,
                    {true, 0xA8, 4, 0xE0000001u},
                    FALSE,
                    1,
                    16,
                    false,
                    0xE0000001u,
                    "wait for in-data failed, cmd: 0xa8, error: 0xe0000001"},
        CommandCase{"ProcessedForeignCommand",
                    1,
                    1500,
                    1500,
                    {true, 0xA8, 4, 0, 0x55},
                    FALSE,
                    1,
                    16,
                    false,
                    0xE0000001u,
                    "cmd not match 0x55 <=> 0xa8, ignore"},
        CommandCase{"ProcessingTimeout",
                    0,
                    1500,
                    1500,
                    {true, 0xA8, 4, 0, -1, false},
                    FALSE,
                    1,
                    16,
                    false,
                    0xE0000004u,
                    "process timeout, cmd: 0xa8"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// Commands with no output buffer and a data time-out of 0, for which the acknowledgement alone
// decides the result.
struct AckOnlyCase {
    const char* name;
    UINT32 retry;
    bool ack;
    BOOL result;
    size_t sends;
};

void PrintTo(const AckOnlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class IoHubAckOnlyTest : public IoHubTest, public ::testing::WithParamInterface<AckOnlyCase> {};

TEST_P(IoHubAckOnlyTest, Outcome)
{
    const AckOnlyCase& c = GetParam();
    DebugCapture capture;
    FakeMcu mcu;
    IoHubEnableRetry(mcu.hub, c.retry);
    mcu.script.ack = c.ack;
    const BYTE in[2] = {0x02, 0x64};
    EXPECT_EQ(IoHubMcuSendCmd(mcu.hub, 0xA2, in, sizeof(in), nullptr, nullptr, 1500, 0), c.result);
    EXPECT_EQ(mcu.sent.size(), c.sends);
    // The retry line must appear exactly when a second send took place, so the log and the
    // transport are checked against each other.
    EXPECT_EQ(capture.Contains("retry..."), c.sends == 2);
}

// A lost acknowledgement is tried once more if retry is on, and the command still fails when the
// second send stays unanswered too.
INSTANTIATE_TEST_SUITE_P(AckOnly, IoHubAckOnlyTest,
                         ::testing::Values(AckOnlyCase{"Acked", 1, true, TRUE, 1},
                                           AckOnlyCase{"LostRetried", 1, false, FALSE, 2},
                                           AckOnlyCase{"LostNoRetry", 0, false, FALSE, 1}),
                         [](const ::testing::TestParamInfo<AckOnlyCase>& info) { return info.param.name; });

TEST_F(IoHubTest, LateReplyIsNotCopiedIntoTheReturnedBuffer)
{
    DebugCapture capture;
    FakeMcu mcu;
    mcu.script = {true, 0xA8, 8, 0, -1, false}; // the reply is taken, its processing comes late

    BYTE out[16];
    std::memset(out, 0xEE, sizeof(out));
    UINT32 outLength = sizeof(out);
    // Data comes in but is never reported processed, so the call gives up in its last waiting
    // stage, with the buffer still unwritten.
    ASSERT_FALSE(IoHubMcuSendCmd(mcu.hub, 0xA8, nullptr, 0, out, &outLength, 1500, 1500));
    ASSERT_EQ(mcu.held.size(), 1u);
    CmdOut* record = mcu.held[0];
    EXPECT_EQ(CmdOutGetStatus(record), 0xE0000004u);

    std::vector<BYTE> reply = mcu.ReplyBytes(8);
    // The record is alive only through the reference in held, because the call that made it has
    // returned. The hub must have let go of out by now: in real use the caller's buffer may be
    // gone when such a notice arrives.
    mcu.OnReceiveThread([&] { IoHubNotifyDataProcessed(mcu.hub, record, 0xA8, reply.data(), 8); });
    for (BYTE b : out) {
        ASSERT_EQ(b, 0xEE);
    }
    EXPECT_EQ(outLength, sizeof(out));
    EXPECT_TRUE(capture.Contains("caller gone, reply dropped, cmd: 0xa8"));
}

// The waiter has given up (time-out) while the command is still the hub's current one: the reply
// that then arrives changes neither its status, which the retry rule reads, nor its buffer.
TEST_F(IoHubTest, ReplyAfterTheTimeOutKeepsTheTimeOut)
{
    DebugCapture capture;
    // No transport or second thread is used. The test sets the record and curCmd by hand to hold
    // the hub in the short state between a waiter's time-out and the removal of its command.
    IoHub* hub = IoHubCreate(nullptr);
    ASSERT_NE(hub, nullptr);
    BYTE out[8];
    std::memset(out, 0xEE, sizeof(out));
    struct Case {
        const char* what;
        UINT32 dataInStatus;
        UINT16 processedCmd;
    } const cases[] = {
        {"a good reply", 0, 0xA8},
        {"a failed reply", 0xE0000002u, 0xA8},
        {"a reply of another command", 0, 0xB0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmdOut* record =
            CmdOutCreate(CMD_OUT_MCU_CMD, 0xA8, 0, nullptr, 0, out, sizeof(out), 0, 1500, 1500, 0xA8);
        ASSERT_NE(record, nullptr);
        // Stands for the waiter giving up. Each of the three replies that follow would otherwise
        // leave a different status or fill the buffer.
        CmdOutSetStatus(record, CMD_OUT_STATUS_TIMEOUT);
        hub->curCmd = record;
        CmdOut* taken = nullptr;
        IoHubNotifyDataIn2(hub, 0xA8, c.dataInStatus, &taken);
        ASSERT_EQ(taken, record);
        EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_TIMEOUT);
        const BYTE reply[4] = {1, 2, 3, 4};
        IoHubNotifyDataProcessed(hub, taken, c.processedCmd, reply, sizeof(reply));
        EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_TIMEOUT);
        // The hub's plain pointer is cleared before the references go, so that it never points to
        // a freed record. Two releases follow: one for the reference from the data-in notice, one
        // for that from the creation.
        hub->curCmd = nullptr;
        CmdOutRelease(taken);
        CmdOutRelease(record);
    }
    // The buffer is shared by all three cases and filled only once, so this one check covers them
    // all.
    for (BYTE b : out)
        EXPECT_EQ(b, 0xEE);
    EXPECT_TRUE(capture.Contains("cmd 0xa8 timed out, late reply ignored"));
    IoHubFree(hub);
}

// A reply too large for the buffer delivers nothing, and leaves the received length that of what
// the buffer holds: a later reply of the same command, whose status stands (its processing
// dropped it), never comes with the length of the refused one.
TEST_F(IoHubTest, ATooLargeReplyLeavesNoLengthForTheNextOne)
{
    DebugCapture capture;
    IoHub* hub = IoHubCreate(nullptr);
    ASSERT_NE(hub, nullptr);
    struct Case {
        const char* what;
        UINT32 first; // bytes of a reply delivered before the refused one, 0 for none
        UINT32 held;  // the length the record tells at the end
    } const cases[] = {{"nothing delivered before", 0, 0}, {"two bytes delivered before", 2, 2}};
    const BYTE reply[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE out[4];
        std::memset(out, 0xEE, sizeof(out));
        CmdOut* record =
            CmdOutCreate(CMD_OUT_MCU_CMD, 0xA8, 0, nullptr, 0, out, sizeof(out), 0, 1500, 1500, 0xA8);
        ASSERT_NE(record, nullptr);
        hub->curCmd = record;
        // Gives one reply to the current record. With processed false it stops after the data-in
        // notice, which sets the status but brings no bytes. The lambda returns nothing, as
        // ASSERT_EQ requires, and a failed assertion leaves only the lambda.
        auto answer = [&](UINT32 length, bool processed) {
            CmdOut* taken = nullptr;
            IoHubNotifyDataIn2(hub, 0xA8, 0, &taken);
            ASSERT_EQ(taken, record);
            if (processed) IoHubNotifyDataProcessed(hub, taken, 0xA8, reply, length);
            CmdOutRelease(taken);
        };
        if (c.first != 0) answer(c.first, true);
        // Eight bytes do not fit the four of the buffer. In the second case the record goes from
        // length 2 to a refused 8 and must still tell 2, not 8 and not 0.
        answer(sizeof(reply), true);
        EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_TOO_LARGE);
        EXPECT_EQ(record->recvLength, c.held);
        // The data-in notice turns the status back to OK without delivering anything. Had the
        // refused length been kept, a caller would now see success with 8 bytes in a buffer of 4.
        answer(0, false);
        EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_OK);
        EXPECT_EQ(record->recvLength, c.held);
        EXPECT_EQ(std::memcmp(out, reply, c.held), 0);
        // Bytes past the delivered ones are untouched, so the refused reply was not copied even in
        // part: with two bytes delivered, out holds 1, 2, 0xEE, 0xEE.
        for (UINT32 i = c.held; i < sizeof(out); ++i)
            EXPECT_EQ(out[i], 0xEE);
        hub->curCmd = nullptr;
        CmdOutRelease(record);
    }
    EXPECT_TRUE(capture.Contains("buffer too small, 0x4 <=> 0x8"));
    IoHubFree(hub);
}

// Before a time-out the receive path's status stands as it reports it.
TEST(CmdOutStatus, ReplyStatusIsTakenUntilATimeOut)
{
    CmdOut* record = CmdOutCreate(CMD_OUT_MCU_CMD, 0xA8, 0, nullptr, 0, nullptr, 0, 0, 1500, 1500, 0xA8);
    ASSERT_NE(record, nullptr);
    // The return value tells whether the status was taken. A later reply status may replace an
    // earlier one, here a mismatch by OK, but once the time-out is set the call returns false and
    // changes nothing.
    EXPECT_TRUE(CmdOutSetReplyStatus(record, CMD_OUT_STATUS_MISMATCH));
    EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_MISMATCH);
    EXPECT_TRUE(CmdOutSetReplyStatus(record, CMD_OUT_STATUS_OK));
    EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_OK);
    CmdOutSetStatus(record, CMD_OUT_STATUS_TIMEOUT);
    EXPECT_FALSE(CmdOutSetReplyStatus(record, CMD_OUT_STATUS_OK));
    EXPECT_EQ(CmdOutGetStatus(record), CMD_OUT_STATUS_TIMEOUT);
    CmdOutRelease(record);
}

TEST_F(IoHubTest, CommandInputOf65536BytesIsRefusedWithoutSending)
{
    std::vector<BYTE> input(0x10000);
    // The two sides of the limit: 65535 bytes are still sent, one more is refused before the
    // transport is called. The capture is made anew for each length, so the check that the line is
    // absent sees only its own call.
    for (UINT32 length : {0xFFFFu, 0x10000u}) {
        DebugCapture capture;
        FakeMcu mcu;
        BOOL result = IoHubMcuSendCmd(mcu.hub, 0xA2, input.data(), length, nullptr, nullptr, 1500, 0);
        bool refused = length == 0x10000u;
        EXPECT_EQ(result, refused ? FALSE : TRUE) << length;
        EXPECT_EQ(mcu.sent.size(), refused ? 0u : 1u) << length;
        EXPECT_EQ(capture.Contains("invalid param, inBufferSize: 0x10000"), refused) << length;
    }
}

TEST_F(IoHubTest, FailedSendWaitsForNothing)
{
    DebugCapture capture;
    FakeMcu mcu;
    IoHubEnableRetry(mcu.hub, 1);
    // The script acknowledges but gives no reply, so a hub that went on waiting would run into the
    // data time-out and, with retry on, send a second time.
    mcu.sendResult = FALSE;
    EXPECT_FALSE(IoHubMcuSendCmd(mcu.hub, 0xA8, nullptr, 0, nullptr, nullptr, 1500, 1500));
    EXPECT_EQ(mcu.sent.size(), 1u); // not a time-out, so not retried
    EXPECT_TRUE(capture.Contains("write failed, exit"));
    EXPECT_FALSE(capture.Contains("wait ack timeout"));
}

TEST_F(IoHubTest, TlsWriteWaitsForItsAcknowledgement)
{
    FakeMcu mcu;
    const BYTE record[5] = {0x16, 3, 3, 0, 0};
    EXPECT_TRUE(IoHubWriteTls(mcu.hub, record, sizeof(record), 1500, 0));
    mcu.script.ack = false;
    EXPECT_FALSE(IoHubWriteTls(mcu.hub, record, sizeof(record), 1500, 0));
    // One write for each of the two calls: the unacknowledged one was not repeated.
    EXPECT_EQ(mcu.sent.size(), 2u);
}

TEST_F(IoHubTest, LockIsRecursiveForItsOwner)
{
    // The secure-channel start holds the lock while its send callback runs transfers.
    FakeMcu mcu;
    // The answers come from the receive thread while this thread holds the lock. The test
    // therefore also shows that the acknowledgement notice does not need the lock: if it did, the
    // send would never return.
    IoHubEnterLock(mcu.hub);
    const BYTE record[5] = {0x16, 3, 3, 0, 0};
    EXPECT_TRUE(IoHubWriteTls(mcu.hub, record, sizeof(record), 1500, 0));
    EXPECT_TRUE(IoHubMcuSendCmd(mcu.hub, 0xA2, nullptr, 0, nullptr, nullptr, 1500, 0));
    IoHubLeaveLock(mcu.hub);
    EXPECT_EQ(mcu.sent.size(), 2u);
}

TEST_F(IoHubTest, NoticesWithNothingWaitingAreIgnored)
{
    DebugCapture capture;
    FakeMcu mcu;
    // A value that is neither null nor a real record, so that the null seen later must have been
    // written by the data-in notice. The processing notice after it then gets that null and has to
    // accept it.
    CmdOut* record = reinterpret_cast<CmdOut*>(1);
    mcu.OnReceiveThread([&] {
        IoHubNotifyAck(mcu.hub);
        IoHubNotifyDataIn(mcu.hub, 0xA8, &record);
        IoHubNotifyDataProcessed(mcu.hub, record, 0xA8, nullptr, 0);
    });
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(capture.Contains("no pending cmd, ignore"));
    EXPECT_TRUE(capture.Contains("no pending cmd(0xa8), ignore"));
}

TEST_F(IoHubTest, SetIoWithAWrongSizeChangesNothing)
{
    FakeMcu mcu;
    const McuIo stubs = {IoReadRawStub, IoWriteRawStub, IoSendCmdStub, IoWriteTlsStub};
    // One byte short of the table's size. If the stubs or the null context had been taken over,
    // the next command would not reach the fake and sent would stay empty.
    IoHubSetIo(mcu.hub, &stubs, sizeof(stubs) - 1, nullptr);
    EXPECT_TRUE(IoHubMcuSendCmd(mcu.hub, 0xA2, nullptr, 0, nullptr, nullptr, 1500, 0));
    EXPECT_EQ(mcu.sent.size(), 1u);
}

TEST_F(IoHubTest, FreeEndsATransferWaitingForItsAnswer)
{
    FakeMcu mcu;
    mcu.script.ack = false;
    HANDLE sent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Set before the sender starts, as it is called on that thread. It runs after the script's
    // answer, so once the event is signalled the fake no longer reads its hub pointer and the test
    // may clear it.
    mcu.duringSend = [&] { SetEvent(sent); };
    BOOL result = TRUE;
    std::thread sender(
        [&] { result = IoHubMcuSendCmd(mcu.hub, 0xA2, nullptr, 0, nullptr, nullptr, INFINITE, 0); });
    ASSERT_EQ(WaitForSingleObject(sent, INFINITE), WAIT_OBJECT_0);
    IoHub* hub = mcu.hub;
    mcu.hub = nullptr;
    IoHubFree(hub); // returns only after the transfer has left the hub
    // The result is written by the sender's thread and may be read only after the join.
    sender.join();
    EXPECT_FALSE(result);
    CloseHandle(sent);
}

// The USB write gate in front of every transfer.
class UsbGateTest : public IoHubTest {
protected:
    void SetUp() override
    {
        IoHubTest::SetUp();
        context_ = {};
        context_.usbErrorActive = 1;
        // Auto-reset and not signalled at first: a restart signalled before anyone waits is kept,
        // and one wait uses it up.
        context_.pipeRestartEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        savedSwitch_ = GetDynamicConfig(0)->UsbErrorSwitch;
        GetDynamicConfig(0)->UsbErrorSwitch = 1;
        gEnviroment.usbFailurePending = 1;
        gUsbErrorDeviceContext = &context_;
    }
    void TearDown() override
    {
        // The global pointer goes first, so that nothing can reach the context once its event is
        // closed. The switch belongs to the shared configuration and gets its earlier value back.
        gUsbErrorDeviceContext = nullptr;
        gEnviroment.usbFailurePending = 0;
        GetDynamicConfig(0)->UsbErrorSwitch = savedSwitch_;
        CloseHandle(context_.pipeRestartEvent);
        IoHubTest::TearDown();
    }
    DEVICE_CONTEXT context_;
    UINT8 savedSwitch_ = 0;
};

TEST_F(UsbGateTest, PendingFailureWithoutRestartFailsTheTransferUnsent)
{
    DebugCapture capture;
    FakeMcu mcu;
    EXPECT_FALSE(IoHubMcuSendCmd(mcu.hub, 0xA2, nullptr, 0, nullptr, nullptr, 1500, 0));
    // The gate is asked before the transport, so a transfer it stops leaves no trace in sent.
    EXPECT_TRUE(mcu.sent.empty());
    EXPECT_TRUE(capture.Contains("Wait pipe restart timeout."));
    EXPECT_TRUE(capture.Contains("USB error to send data."));
}

TEST_F(UsbGateTest, RestartLetsTheTransferThrough)
{
    FakeMcu mcu;
    // Signalled ahead of the call, so the gate's wait ends at once and no second thread is needed
    // to play the restart.
    SetEvent(context_.pipeRestartEvent);
    EXPECT_TRUE(IoHubMcuSendCmd(mcu.hub, 0xA2, nullptr, 0, nullptr, nullptr, 1500, 0));
    EXPECT_EQ(mcu.sent.size(), 1u);
}

TEST_F(UsbGateTest, GateIsOpenWhileRecoveryIsOff)
{
    struct Off {
        const char* name;
        std::function<void(DEVICE_CONTEXT&)> apply;
    };
    const Off cases[] = {
        {"switch off", [](DEVICE_CONTEXT&) { GetDynamicConfig(0)->UsbErrorSwitch = 0; }},
        {"inactive", [](DEVICE_CONTEXT& c) { c.usbErrorActive = 0; }},
        {"nothing pending", [](DEVICE_CONTEXT&) { gEnviroment.usbFailurePending = 0; }},
        {"no context", [](DEVICE_CONTEXT&) { gUsbErrorDeviceContext = nullptr; }},
    };
    for (const Off& c : cases) {
        // Puts all the closing conditions back, so each case opens the gate by its own change
        // alone. TearDown has to come first: it closes the old event and restores the switch
        // before SetUp saves it again. The fixture's own TearDown matches the last SetUp.
        TearDown();
        SetUp();
        c.apply(context_);
        // The restart event is never signalled here, so success means that the gate let the
        // transfer pass without needing a restart.
        EXPECT_TRUE(USBErrorSendData()) << c.name;
    }
}

} // namespace
