// The framed link layer: frame bytes, sending with its answers and resends, receiving with its
// repeats and refusals, the frame check and the time arithmetic.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "mcu/link_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/process.h"

namespace {

using diro::test::Bytes;
using diro::test::Damaged;
using diro::test::Frame;
using diro::test::kAckFrame;
using diro::test::kNakFrame;
using diro::test::LinkTest;
using diro::test::Pattern;

Bytes Built(UINT8 type, UINT16 sequence, const Bytes& payload)
{
    // The frame is the payload plus 9 bytes: a 5-byte header (type, 16-bit length, 16-bit
    // sequence) and a 4-byte CRC. An empty payload therefore still gives a 9-byte ACK or NAK.
    Bytes frame(payload.size() + LINK_FRAME_OVERHEAD);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
    // function returns the frame.
    EXPECT_EQ(
        LinkBuildFrame(payload.data(), type, static_cast<UINT16>(payload.size()), sequence, frame.data()), 0);
    return frame;
}

TEST(LinkFrame, ExactBytes)
{
    // A plain TEST does not run the SetUp of LinkTest, so the check for an installed CRC is
    // repeated here before the first frame is built.
    ASSERT_NE(gLinkCrcOps.Update, nullptr);
    EXPECT_EQ(Built(LINK_FRAME_ACK, 0, {}), kAckFrame);
    EXPECT_EQ(Built(LINK_FRAME_NAK, 0, {}), kNakFrame);
    Bytes counting(10);
    for (int i = 0; i < 10; ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    // Both 16-bit header fields are little-endian: length 10 is 0a 00 and sequence 1 is 01 00.
    // With ten payload bytes and the CRC the frame is 19 bytes long.
    EXPECT_EQ(Built(LINK_FRAME_DATA_LAST, 1, counting),
              (Bytes{0x02, 0x0a, 0x00, 0x01, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xb2, 0x9b, 0x21, 0x90}));
}

// A message sent against a peer that acknowledges every frame: the transfers on the pipe.
struct SendShape {
    UINT32 length;
    std::vector<UINT32> transfers; // lengths, fillers included
    std::vector<UINT8> types;      // of the data frames
};

// gtest calls this when it prints the parameter of a test; without it the struct would show up as
// a dump of its raw bytes.
void PrintTo(const SendShape& c, std::ostream* os)
{
    *os << c.length;
}

// LinkTest is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class LinkSendShape : public LinkTest, public ::testing::WithParamInterface<SendShape> {};

TEST_P(LinkSendShape, FramesAndFillers)
{
    const SendShape& c = GetParam();
    pipe.answerTo = &send;
    // Four ACKs cover the longest case, which has two data frames. The pipe spends no entry on a
    // one-byte filler, so entries match data frames one to one and the rest stay unused.
    for (int i = 0; i < 4; ++i)
        pipe.script.push_back({kAckFrame});
    const Bytes message = Pattern(c.length, 3);
    ASSERT_EQ(LinkSendFrames(&send, message.data(), c.length, 1000), static_cast<INT32>(c.length));

    const auto writes = pipe.Writes();
    ASSERT_EQ(writes.size(), c.transfers.size());
    Bytes payloads;
    std::vector<UINT8> types;
    UINT16 expectedSequence = 1;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Bytes& w = writes[i].bytes;
        ASSERT_EQ(w.size(), c.transfers[i]) << "transfer " << i;
        // The smallest frame has 9 bytes, so a one-byte transfer can only be a filler. Reading
        // writes[i - 1] below is in range because no case lists a filler as its first transfer.
        if (w.size() == 1) {
            EXPECT_EQ(w[0], 0xFF);
            EXPECT_EQ(writes[i].timeoutMs, LINK_FILLER_TIMEOUT_MS);
            EXPECT_EQ(writes[i - 1].bytes.size() % 64, 0u) << "a filler follows only a multiple of 64";
            continue;
        }
        types.push_back(w[0]);
        // The sequence starts at 1 and goes up by one for each data frame; fillers have left the
        // loop by now and do not count.
        EXPECT_EQ(platform::LoadLe16(w.data() + 3), expectedSequence++);
        payloads.insert(payloads.end(), w.begin() + 5, w.end() - 4);
        // Encoding the same type, sequence and payload with the simulator's encoder and comparing
        // the whole transfer also covers the length field and the CRC, which are not looked at one
        // by one.
        EXPECT_EQ(Frame(w[0], platform::LoadLe16(w.data() + 3), Bytes(w.begin() + 5, w.end() - 4)), w);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(payloads, message);
}

// Each data frame is payload + 9 bytes, and a filler follows when that is a multiple of 64. 55
// gives 64 and a filler, 56 gives 65 and none. 4087 fills one frame of 4096 bytes; 4088 leaves one
// byte over, which goes out as a second frame of 10 bytes with type 2, while the first gets type
// 1.
INSTANTIATE_TEST_SUITE_P(Lengths, LinkSendShape,
                         ::testing::Values(SendShape{10, {19}, {2}}, SendShape{55, {64, 1}, {2}},
                                           SendShape{56, {65}, {2}}, SendShape{4087, {4096, 1}, {2}},
                                           SendShape{4088, {4096, 1, 10}, {1, 2}}),
                         [](const auto& info) { return std::to_string(info.param.length); });

// What the peer answers to each data frame, and what that makes the sender do.
struct AnswerCase {
    const char* name;
    // The outer list has one entry for each write, the inner one the frames that arrive together
    // in reply to it. Once the list is used up the peer is silent.
    std::vector<std::vector<Bytes>> script; // per data-frame write
    INT32 result;
    size_t dataWrites;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinkSendAnswers : public LinkTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LinkSendAnswers, ResendsOnlyForRefusals)
{
    const AnswerCase& c = GetParam();
    pipe.answerTo = &send;
    for (const auto& s : c.script)
        pipe.script.push_back(s);
    const Bytes message = Pattern(40);
    EXPECT_EQ(LinkSendFrames(&send, message.data(), 40, 200), c.result);
    const auto writes = pipe.Writes();
    // 40 bytes make a frame of 49, not a multiple of 64, so no filler is written and each recorded
    // transfer is a data frame.
    ASSERT_EQ(writes.size(), c.dataWrites);
    for (const auto& w : writes)
        EXPECT_EQ(w.bytes, writes[0].bytes) << "a resend is the same frame, with the same sequence";
}

// A NAK and a damaged answer each cost one resend, hence 2 writes. Silence costs none: NoAnswer
// waits out the 200 ms after a single write and ends in the time-out.
INSTANTIATE_TEST_SUITE_P(
    Answers, LinkSendAnswers,
    ::testing::Values(
        AnswerCase{"Ack", {{kAckFrame}}, 40, 1}, AnswerCase{"NakThenAck", {{kNakFrame}, {kAckFrame}}, 40, 2},
        AnswerCase{"DamagedThenAck", {{Damaged(kAckFrame)}, {kAckFrame}}, 40, 2},
        // A data frame where an answer belongs is no answer: no resend, the ACK behind it counts.
        AnswerCase{"StrayDataThenAck", {{Frame(2, 1, Pattern(3)), kAckFrame}}, 40, 1},
        // An answer whose length field reaches beyond its buffer is damaged.
        AnswerCase{"OverlongAnswer", {{Frame(4, 0, Pattern(20))}, {kAckFrame}}, 40, 2},
        AnswerCase{"NoAnswer", {}, LINK_ERROR_TIMEOUT, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, KeptRefusalsEndInTheMessagesTimeOut)
{
    pipe.answerTo = &send;
    // Far more NAKs than 100 ms should use up. If the script ran dry, silence would end the send
    // instead, and the test would no longer show that refusals are bounded by the message's
    // time-out.
    for (int i = 0; i < 100000; ++i)
        pipe.script.push_back({kNakFrame});
    const Bytes message = Pattern(40);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(LinkSendFrames(&send, message.data(), 40, 100), LINK_ERROR_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 100u);
    EXPECT_GT(pipe.Writes().size(), 1u);
}

// An answer that is there before a frame is written is not that frame's answer.
TEST_F(LinkTest, LateAndRepeatedAnswersAreDropped)
{
    pipe.answerTo = &send;
    Put(&send, kAckFrame); // late answer of an earlier send
    const Bytes single = Pattern(10);
    // The script is empty, so the ACK put in beforehand is the only one there is. Reporting 10
    // bytes sent would mean that it had been taken for this frame's answer.
    EXPECT_EQ(LinkSendFrames(&send, single.data(), 10, 100), LINK_ERROR_TIMEOUT);

    // The first frame's ACK comes twice: the second one must not pass for the next frame's.
    pipe.writes.clear();
    pipe.script = {{kAckFrame, kAckFrame}};
    // One byte more than a piece makes two frames, the first of 4096 bytes with its filler and the
    // second of 10.
    const Bytes two = Pattern(LINK_PIECE_SIZE + 1);
    EXPECT_EQ(LinkSendFrames(&send, two.data(), static_cast<UINT32>(two.size()), 100), LINK_ERROR_TIMEOUT);
    EXPECT_EQ(pipe.Writes().size(), 3u) << "first frame, filler, second frame, unacknowledged";
}

TEST_F(LinkTest, FailedWaitEndsTheSendWithoutReadingAnOldAnswer)
{
    pipe.answerTo = &send;
    // Manual-reset and signalled from the start, so the wait for the answer ends through this
    // event at once. The result has to be LINK_ERROR and not the time-out.
    HANDLE exitEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    sendIo.exitEvent = exitEvent;
    const Bytes message = Pattern(10);
    EXPECT_EQ(LinkSendFrames(&send, message.data(), 10, 100), LINK_ERROR);
    // The endpoint was set up with the address of sendIo, so the handle is taken out before it is
    // closed and TearDown does not meet a stale one.
    sendIo.exitEvent = nullptr;
    CloseHandle(exitEvent);
}

TEST_F(LinkTest, UnboundedTimeOut)
{
    pipe.answerTo = &send;
    // The ACK has to come after the frame is written, since an earlier one is dropped and an
    // unbounded send would then wait for good. The 50 ms leave the send time to write first.
    std::thread late([this] {
        Sleep(50);
        Put(&send, kAckFrame);
    });
    const Bytes message = Pattern(10);
    // EXPECT lets the test go on to the join after a failure; leaving with the thread still
    // joinable would terminate the process.
    EXPECT_EQ(LinkSendFrames(&send, message.data(), 10, INFINITE), 10);
    late.join();
    EXPECT_EQ(pipe.Writes().at(0).timeoutMs, INFINITE);
    EXPECT_EQ(LinkTimeLeft(LinkGetTimeMs() - 5000, INFINITE), INFINITE);
}

TEST_F(LinkTest, WriteResults)
{
    const Bytes frame = Frame(2, 1, Pattern(4));
    // A time-out of 0 counts as already expired, so the result is the time-out code even though
    // the pipe would accept the frame.
    EXPECT_EQ(LinkWriteFrame(&send, frame.data(), 0), LINK_ERROR_TIMEOUT);
    EXPECT_TRUE(pipe.Writes().empty()) << "a time-out of 0 writes nothing";
    // The last case reports success but one byte too few, 12 of the 13, and a short write counts
    // as an error.
    struct {
        NTSTATUS status;
        UINT32 shortBy;
        INT32 result;
    } cases[] = {{STATUS_SUCCESS, 0, 0},
                 {STATUS_IO_TIMEOUT, 0, LINK_ERROR_TIMEOUT},
                 {STATUS_DEVICE_REMOVED, 0, LINK_ERROR},
                 {STATUS_SUCCESS, 1, LINK_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        pipe.status = c.status;
        pipe.shortBy = c.shortBy;
        EXPECT_EQ(LinkWriteFrame(&send, frame.data(), 100), c.result);
    }
    // The lock was given back every time.
    EXPECT_EQ(WaitForSingleObject(writeLock, 0), WAIT_OBJECT_0);
    // writeLock is an auto-reset event, so the successful wait above took the lock; this gives it
    // back.
    SetEvent(writeLock);
}

// Frames handed to a receiver: each answer it writes brings the next script entry.
struct RecvCase {
    const char* name;
    Bytes first;
    std::vector<std::vector<Bytes>> script; // per answer written
    UINT32 capacity;
    INT32 result;
    std::vector<Bytes> answers;
    Bytes message;
};

void PrintTo(const RecvCase& c, std::ostream* os)
{
    *os << c.name;
}

const Bytes kPiece = Pattern(LINK_PIECE_SIZE, 1);
const Bytes kTail = Pattern(3, 9);
// Reads kPiece and kTail while being initialised, so it must stay below them: constants of one
// file are initialised in the order of their definitions. The result is 4087 + 3 = 4090 bytes.
const Bytes kTwoFrames = [] {
    Bytes b = kPiece;
    b.insert(b.end(), kTail.begin(), kTail.end());
    return b;
}();

class LinkRecv : public LinkTest, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(LinkRecv, AnswersAndMessage)
{
    const RecvCase& c = GetParam();
    pipe.answerTo = &recv;
    for (const auto& s : c.script)
        pipe.script.push_back(s);
    // The first frame is in place before the receive starts; later ones arrive only when the
    // receiver writes an ACK or NAK. A case in which it stays silent therefore gets nothing more.
    Put(&recv, c.first);
    Bytes buffer(c.capacity);
    const INT32 result = LinkRecvFrames(&recv, buffer.data(), c.capacity, 200);
    EXPECT_EQ(result, c.result);
    std::vector<Bytes> answers;
    for (const auto& w : pipe.Writes())
        answers.push_back(w.bytes);
    EXPECT_EQ(answers, c.answers) << "ACK and NAK are 9 bytes, never followed by a filler";
    if (result > 0) {
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + result), c.message);
    }
}

// RepeatCountedOnce sends three ACKs but still returns 4087 + 3 bytes. In RestartedMessage
// sequence 1 comes again with another frame, so the 4087 bytes already taken are given up and only
// the 3 new ones count. A message that opens with sequence 2 is neither acknowledged nor refused.
INSTANTIATE_TEST_SUITE_P(
    Frames, LinkRecv,
    ::testing::Values(
        RecvCase{"OneFrame", Frame(2, 1, kTail), {}, 4096, 3, {kAckFrame}, kTail},
        RecvCase{"TwoFrames",
                 Frame(1, 1, kPiece),
                 {{Frame(2, 2, kTail)}},
                 4096,
                 4090,
                 {kAckFrame, kAckFrame},
                 kTwoFrames},
        RecvCase{"RepeatCountedOnce",
                 Frame(1, 1, kPiece),
                 {{Frame(1, 1, kPiece)}, {Frame(2, 2, kTail)}},
                 4096,
                 4090,
                 {kAckFrame, kAckFrame, kAckFrame},
                 kTwoFrames},
        RecvCase{"DamagedFrameNaked",
                 Damaged(Frame(2, 1, kTail)),
                 {{Frame(2, 1, kTail)}},
                 4096,
                 3,
                 {kNakFrame, kAckFrame},
                 kTail},
        RecvCase{"AnswerFrameIgnored", kAckFrame, {}, 4096, LINK_ERROR_TIMEOUT, {}, {}},
        RecvCase{"OverflowUnanswered", Frame(2, 1, Pattern(200)), {}, 100, LINK_ERROR_OVERFLOW, {}, {}},
        RecvCase{"OutOfSequenceUnanswered", Frame(2, 2, kTail), {}, 4096, LINK_ERROR_TIMEOUT, {}, {}},
        RecvCase{"RestartedMessage",
                 Frame(1, 1, kPiece),
                 {{Frame(2, 1, kTail)}},
                 4096,
                 3,
                 {kAckFrame, kAckFrame},
                 kTail}),
    [](const auto& info) { return std::string(info.param.name); });

// An ACK of a message's last frame is lost: the sender writes that frame again, after the
// receiver has taken the message. The repeat is acknowledged, not taken for a new message.
TEST_F(LinkTest, RepeatedLastFrameIsNotANewMessage)
{
    pipe.answerTo = &recv;
    pipe.script = {{Frame(2, 2, kTail)}};
    Put(&recv, Frame(1, 1, kPiece));
    Bytes buffer(4096);
    ASSERT_EQ(LinkRecvFrames(&recv, buffer.data(), 4096, 200), 4090);

    pipe.script = {{Frame(2, 1, Pattern(5))}};
    // The same sequence 2 frame that ended the message before. The receiver has to recognise it
    // across two calls of LinkRecvFrames; its ACK then brings the new message from the script.
    Put(&recv, Frame(2, 2, kTail));
    ASSERT_EQ(LinkRecvFrames(&recv, buffer.data(), 4096, 200), 5);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), Pattern(5));
    EXPECT_EQ(pipe.Writes().size(), 4u) << "the repeat was acknowledged";
}

struct CheckCase {
    const char* name;
    Bytes frame;
    UINT32 arrived; // bytes of it that arrived
    INT32 result;
};

TEST_F(LinkTest, FrameCheck)
{
    const Bytes good = Frame(2, 1, Pattern(20));
    Bytes tooLong = Frame(2, 1, Pattern(20));
    // Bytes 1 and 2 hold the length. It now claims 4088 bytes, one more than a frame may carry,
    // while only 29 bytes arrive.
    platform::StoreLe16(tooLong.data() + 1, LINK_PIECE_SIZE + 1);
    const CheckCase cases[] = {
        {"good", good, static_cast<UINT32>(good.size()), 0},
        {"cut short", good, static_cast<UINT32>(good.size() - 1), 1},
        {"spoiled", Damaged(good), static_cast<UINT32>(good.size()), 1},
        {"longer than a piece", tooLong, static_cast<UINT32>(tooLong.size()), 1},
        {"shorter than a frame", Bytes{2, 0, 0, 1}, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(&recv, Bytes(c.frame.begin(), c.frame.begin() + c.arrived));
        // The frame is already there, so a time-out of 0 is enough. ASSERT stops the test here, as
        // the check below would otherwise judge the frame of an earlier case.
        ASSERT_EQ(LinkWaitRecvEvent(&recv, recv.incoming, 0), 0);
        EXPECT_EQ(LinkCheckFrameCrc(&recv), c.result);
    }
    // The answer buffer holds 16 bytes: a length that points past it is damaged, not read.
    Put(&send, Frame(4, 0, Pattern(100)));
    ASSERT_EQ(LinkWaitRecvEvent(&send, send.incoming, 0), 0);
    // The frame has 109 bytes; what does not fit is cut off and the stored length is that of the
    // buffer.
    EXPECT_EQ(send.incomingLength, LINK_ANSWER_BUFFER);
    EXPECT_EQ(LinkCheckFrameCrc(&send), 1);
}

TEST(LinkTime, TimeLeft)
{
    // The clock goes on between the calls, so the part-used time-out below is checked as a range:
    // at most 100 - 10 = 90 ms, and more than 0.
    const UINT32 now = LinkGetTimeMs();
    EXPECT_EQ(LinkTimeLeft(now - 10, 5), 0u);
    EXPECT_EQ(LinkTimeLeft(now - 10, 10), 0u);
    const UINT32 left = LinkTimeLeft(now - 10, 100);
    EXPECT_LE(left, 90u);
    EXPECT_GT(left, 0u);
    // Elapsed time is taken modulo 2^32: a start "after" now has wrapped around.
    EXPECT_EQ(LinkTimeLeft(now + 5, 1000), 0u);
    EXPECT_EQ(LinkTimeLeft(now, INFINITE), INFINITE);
}

} // namespace
