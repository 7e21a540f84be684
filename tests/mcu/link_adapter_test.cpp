// The link adapter: splitting of long messages, routing of bus frames, the notification of
// received messages, results of sends that time out, and its destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "driver/DIRO/tcp/TcpAdapter.h"
#include "mcu/link_fixture.h"
#include "platform/endian.h"

namespace {

using diro::test::Bytes;
using diro::test::Frame;
using diro::test::kAckFrame;
using diro::test::Pattern;
using diro::test::PipeWrite;

// Drives one real adapter from both ends. What a test passes to tcp_adapter_send comes out as
// frames in Owner::Write, which records them and feeds the acknowledgement back through
// tcp_adapter_fill_data. Frames a test injects through that same entry surface in Owner::Callback,
// on a thread other than the test's. Both record under the owner's mutex and signal its condition
// variable, on which tests wait no longer than this limit. Hooks run outside that mutex, so a test
// can park an adapter thread at a chosen point and still read the records. The owner has to
// outlive its adapter.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// The owner of an adapter: its pipe acknowledges every data frame at once (through the
// adapter's own bus entry), its callback records what arrives.
struct Owner {
    LinkOwner fields{};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PipeWrite> writes;
    std::vector<Bytes> messages;
    // Kept only to compare addresses; the contents are copied into messages during the callback.
    std::vector<const BYTE*> messageBuffers;
    std::thread::id callbackThread;
    bool ackData = true;
    // Called (without the lock) for each data frame before it is acknowledged.
    std::function<void(const Bytes&)> onDataFrame;
    std::function<void(size_t index)> inCallback;

    static NTSTATUS Write(PVOID owner, const BYTE* bytes, UINT32 length, UINT32* written, UINT32 timeoutMs)
    {
        auto* o = static_cast<Owner*>(owner);
        const Bytes frame(bytes, bytes + length);
        bool data = length > 1 && (bytes[0] == LINK_FRAME_DATA_MORE || bytes[0] == LINK_FRAME_DATA_LAST);
        {
            std::lock_guard g(o->mutex);
            o->writes.push_back({frame, timeoutMs});
            o->changed.notify_all();
        }
        *written = length;
        if (data && o->onDataFrame) o->onDataFrame(frame);
        // The acknowledgement is delivered before the write returns, so the adapter meets it while
        // still inside its own pipe call. With ackData off, a data frame stays unanswered.
        if (data && o->ackData) {
            EXPECT_EQ(tcp_adapter_fill_data(o->fields.adapter, kAckFrame.data(), 9), 0);
        }
        return STATUS_SUCCESS;
    }
    static BOOL Callback(PVOID owner, const BYTE* message, UINT32 length)
    {
        auto* o = static_cast<Owner*>(owner);
        size_t index;
        {
            std::lock_guard g(o->mutex);
            o->messages.emplace_back(message, message + length);
            o->messageBuffers.push_back(message);
            o->callbackThread = std::this_thread::get_id();
            // Taken under the lock, so the hook can tell which message it is running for.
            index = o->messages.size() - 1;
            o->changed.notify_all();
        }
        if (o->inCallback) o->inCallback(index);
        return TRUE;
    }
    bool WaitMessages(size_t count)
    {
        std::unique_lock g(mutex);
        // The predicate is checked before sleeping, so a message that arrived earlier is not
        // missed; on expiry the result is false and the test fails instead of hanging.
        return changed.wait_for(g, kWaitLimit, [&] { return messages.size() >= count; });
    }
    bool WaitWrites(size_t count)
    {
        std::unique_lock g(mutex);
        return changed.wait_for(g, kWaitLimit, [&] { return writes.size() >= count; });
    }
    // Returns copies, leaving out frames the adapter wrote that are not data, such as its own
    // acknowledgements.
    std::vector<PipeWrite> DataWrites()
    {
        std::lock_guard g(mutex);
        std::vector<PipeWrite> data;
        for (const auto& w : writes)
            if (w.bytes.size() > 1 && w.bytes[0] <= LINK_FRAME_DATA_LAST) data.push_back(w);
        return data;
    }
};

// A one-shot latch for holding a thread at a chosen point.
class Latch {
public:
    void Open()
    {
        std::lock_guard g(mutex_);
        // Stays open for good, so a Wait that comes after Open returns at once. Wait has no time
        // limit: a test that never opens the latch hangs.
        open_ = true;
        changed_.notify_all();
    }
    void Wait()
    {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class LinkAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before the adapter is created, so a missing CRC shows up here and not as
        // failures in the frame tests.
        ASSERT_NE(gLinkCrcOps.Update, nullptr) << "the MCU layer installs the link CRC";
        adapter = LinkAdapterCreate(&owner, &owner.fields, Owner::Callback, Owner::Write);
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(owner.fields.adapter, adapter);
    }
    void TearDown() override
    {
        LinkAdapterDestroy(adapter);
        EXPECT_EQ(owner.fields.adapter, nullptr);
    }
    INT32 Fill(const Bytes& bytes)
    {
        return tcp_adapter_fill_data(adapter, bytes.data(), static_cast<UINT32>(bytes.size()));
    }

    Owner owner;
    LinkAdapterContext* adapter = nullptr;
};

struct SplitCase {
    const char* name;
    bool firmwareData; // begins 0x80 0x01
    // This and the next two lists run in parallel, one entry per expected data frame.
    std::vector<UINT16> payloads;
    std::vector<UINT8> types;
    std::vector<UINT16> sequences;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinkAdapterSplit : public LinkAdapterTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(LinkAdapterSplit, TenThousandBytes)
{
    const SplitCase& c = GetParam();
    Bytes message = Pattern(10000, 5);
    // Only the first byte differs between the two cases; the second is 0x01 in both, so byte 0
    // alone decides how the message is split.
    message[0] = c.firmwareData ? 0x80 : 0x00;
    message[1] = 0x01;
    ASSERT_EQ(tcp_adapter_send(adapter, message.data(), 10000, 6000), 10000);
    const auto data = owner.DataWrites();
    ASSERT_EQ(data.size(), c.payloads.size());
    Bytes joined;
    for (size_t i = 0; i < data.size(); ++i) {
        const Bytes& f = data[i].bytes;
        EXPECT_EQ(platform::LoadLe16(f.data() + 1), c.payloads[i]);
        EXPECT_EQ(f[0], c.types[i]);
        EXPECT_EQ(platform::LoadLe16(f.data() + 3), c.sequences[i]);
        // Drops the 5 leading bytes (type, length, sequence) and the 4 trailing ones. A full frame
        // is thus 5 + 4087 + 4 = 4096 bytes, and 4087 + 4087 + 1826 gives back the 10000 sent.
        joined.insert(joined.end(), f.begin() + 5, f.end() - 4);
    }
    EXPECT_EQ(joined, message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LinkAdapterSplit,
    ::testing::Values(SplitCase{"ThreeMessages", false, {4087, 4087, 1826}, {2, 2, 2}, {1, 1, 1}},
                      SplitCase{"OneMessageOfThreeFrames", true, {4087, 4087, 1826}, {1, 1, 2}, {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkAdapterTest, Refusals)
{
    // Each of these calls has exactly one bad argument: adapter, buffer, length, then timeout.
    EXPECT_EQ(tcp_adapter_send(nullptr, kAckFrame.data(), 9, 100), TCP_ADAPTER_ERROR_INVALID_PARAM);
    EXPECT_EQ(tcp_adapter_send(adapter, nullptr, 9, 100), TCP_ADAPTER_ERROR_INVALID_PARAM);
    EXPECT_EQ(tcp_adapter_send(adapter, kAckFrame.data(), 0, 100), TCP_ADAPTER_ERROR_INVALID_PARAM);
    EXPECT_EQ(tcp_adapter_send(adapter, kAckFrame.data(), 9, 0), TCP_ADAPTER_ERROR_INVALID_PARAM);
    struct {
        const char* name;
        Bytes bytes;
        INT32 result;
    } cases[] = {
        {"empty", {}, TCP_ADAPTER_ERROR_INVALID_PARAM},
        {"four bytes", {2, 1, 0, 1}, TCP_ADAPTER_ERROR_SHORT_DATA},
        {"lone filler", {0xFF}, TCP_ADAPTER_ERROR_SHORT_DATA},
        {"type 5", Frame(5, 1, Pattern(4)), TCP_ADAPTER_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty case passes an explicit null, since data() of an empty vector may or may not
        // be null.
        EXPECT_EQ(tcp_adapter_fill_data(adapter, c.bytes.empty() ? nullptr : c.bytes.data(),
                                        static_cast<UINT32>(c.bytes.size())),
                  c.result);
    }
    EXPECT_EQ(tcp_adapter_fill_data(nullptr, kAckFrame.data(), 9), TCP_ADAPTER_ERROR_INVALID_PARAM);
    // None of them reached an endpoint: the next frame is the first message, and the first write.
    ASSERT_EQ(Fill(Frame(2, 1, Pattern(6))), 0);
    ASSERT_TRUE(owner.WaitMessages(1));
    EXPECT_EQ(owner.messages.at(0), Pattern(6));
    // Waited for separately, because the callback and the acknowledgement write may come in either
    // order.
    ASSERT_TRUE(owner.WaitWrites(1));
    EXPECT_EQ(owner.writes.at(0).bytes, kAckFrame);
}

TEST_F(LinkAdapterTest, ReceivedMessageReachesTheCallbackInItsOwnCopy)
{
    // A transfer longer than a frame: only the frame's 4,096 bytes are taken.
    Bytes transfer = Frame(2, 1, Pattern(LINK_PIECE_SIZE, 2));
    // Makes a transfer of 4196 bytes; a 0xEE in the delivered message would mean the tail was
    // taken as payload.
    transfer.resize(transfer.size() + 100, 0xEE);
    ASSERT_EQ(Fill(transfer), 0);
    ASSERT_TRUE(owner.WaitMessages(1));
    std::lock_guard g(owner.mutex);
    EXPECT_EQ(owner.messages[0], Pattern(LINK_PIECE_SIZE, 2));
    EXPECT_NE(owner.callbackThread, std::this_thread::get_id());
    EXPECT_NE(owner.messageBuffers[0], adapter->recvBuffer) << "not the buffer the next message goes into";
    EXPECT_EQ(owner.messageBuffers[0], owner.fields.copyBuffer);
    EXPECT_EQ(owner.fields.readResult, static_cast<INT32>(LINK_PIECE_SIZE));
}

TEST_F(LinkAdapterTest, NextMessageIsAnnouncedAfterTheRunningNotification)
{
    Latch release;
    std::atomic<bool> firstEnded{false};
    // The first callback sets firstEnded as its last step, so a second one that finds it false has
    // overlapped the first.
    owner.inCallback = [&](size_t index) {
        if (index != 0) {
            EXPECT_TRUE(firstEnded.load()) << "the second callback ran during the first";
            return;
        }
        release.Wait();
        firstEnded = true;
    };
    ASSERT_EQ(Fill(Frame(2, 1, Pattern(5, 1))), 0);
    ASSERT_TRUE(owner.WaitMessages(1));
    // Must return while the first callback is still parked: the latch is opened only afterwards,
    // so a fill that waited for the callback would deadlock here.
    ASSERT_EQ(Fill(Frame(2, 1, Pattern(7, 2))), 0);
    release.Open();
    ASSERT_TRUE(owner.WaitMessages(2));
    std::lock_guard g(owner.mutex);
    EXPECT_EQ(owner.messages[0], Pattern(5, 1));
    EXPECT_EQ(owner.messages[1], Pattern(7, 2));
}

// A send that timed out at the adapter ends later in the send thread; its result is nobody's,
// and the next send gets its own.
TEST_F(LinkAdapterTest, LateResultIsNotTheNextSendsResult)
{
    Latch release;
    std::atomic<int> frames{0};
    // Holds only the first data frame inside the pipe write, which makes the 50 ms send run out;
    // later frames pass straight through.
    owner.onDataFrame = [&](const Bytes&) {
        if (frames++ == 0) release.Wait();
    };
    const Bytes first = Pattern(10);
    EXPECT_EQ(tcp_adapter_send(adapter, first.data(), 10, 50), TCP_ADAPTER_ERROR_TIMEOUT);
    release.Open();
    // Waits until the send thread has finished the abandoned send, so that its late result already
    // exists when the next send starts. The flag is read under the adapter's lock because that
    // thread changes it.
    for (;;) {
        EnterCriticalSection(&adapter->lock);
        const bool busy = adapter->sendBusy != 0;
        LeaveCriticalSection(&adapter->lock);
        if (!busy) break;
        std::this_thread::yield();
    }
    // The lengths differ on purpose: a leftover result would show as 10 instead of 20.
    const Bytes second = Pattern(20);
    EXPECT_EQ(tcp_adapter_send(adapter, second.data(), 20, 1000), 20);
}

// Uses no fixture, because the test destroys the adapter itself and TearDown would destroy it
// again.
TEST(LinkAdapterLife, DestroyEndsThreadsAndCallersInside)
{
    ASSERT_NE(gLinkCrcOps.Update, nullptr);
    Owner owner;
    Latch release;
    // Without an acknowledgement the send cannot succeed, and its 60-second timeout is too long to
    // be what releases the caller.
    owner.ackData = false;
    owner.onDataFrame = [&](const Bytes&) { release.Wait(); };
    LinkAdapterContext* adapter = LinkAdapterCreate(&owner, &owner.fields, Owner::Callback, Owner::Write);
    ASSERT_NE(adapter, nullptr);
    INT32 sent = 0;
    std::thread sender([&] {
        const Bytes message = Pattern(10);
        sent = tcp_adapter_send(adapter, message.data(), 10, 60000);
    });
    ASSERT_TRUE(owner.WaitWrites(1)); // the send thread is inside the pipe write
    // Runs on its own thread so that this one stays free to open the latch while the destruction
    // is under way.
    std::thread destroyer([&] { LinkAdapterDestroy(adapter); });
    release.Open();
    destroyer.join();
    sender.join();
    // Read only after sender has been joined, which makes the plain INT32 safe to share.
    EXPECT_LT(sent, 0) << "the caller left with a failure, not with a result of freed memory";
    EXPECT_EQ(owner.fields.adapter, nullptr);
    EXPECT_TRUE(owner.messages.empty());
}

} // namespace
