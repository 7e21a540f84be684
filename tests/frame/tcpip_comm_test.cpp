// The key exchange's transport out-calls over the socket channel, and their bridges.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/TcpipComm.h"
#include "sec/secnet_channel.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "support/debug_capture.h"

namespace {

// Drives nv_dh_send_ocall and nv_dh_recv_ocall over a channel whose far end the test itself plays,
// then reaches the same transport through entries 16 and 17 of the out-call table. Each test makes
// its own SecNetChannel, lets the peer read, write, close or reset, and compares the returned
// result with the bytes that arrived. The fixture swaps the global log context for the default
// one, so the transport's trace lines reach the capture and show which path a call took.
class TcpipCommTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext; // level 9: the transport's level-8 lines show
    }
    void TearDown() override { gLogContext = savedLog_; }

    diro::test::DebugCapture capture_;
    LogContext* savedLog_ = nullptr;
};

// Byte i is i * 7 + 3 modulo 256, so 3, 10, 17 and so on. As 7 is odd, the values repeat only
// after 256 bytes, and a lost or shifted piece shows unless its length is a multiple of 256.
std::vector<BYTE> Pattern(size_t size)
{
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>(i * 7 + 3);
    return bytes;
}

TEST_F(TcpipCommTest, SendOfNothingWritesNothing)
{
    sectest::SecNetChannel channel;
    EXPECT_EQ(nv_dh_send_ocall(nullptr, 0), 0);
    EXPECT_EQ(channel.PeerPending(), 0);
    EXPECT_TRUE(capture_.Contains("=> nv_dh_send_ocall len:0."));
    EXPECT_TRUE(capture_.Contains("<= nv_dh_send_ocall ret:0."));
    EXPECT_FALSE(capture_.Contains("leftlen:"));
}

// More than the socket pair holds at once: the peer reads while the send goes on.
TEST_F(TcpipCommTest, SendDeliversTheWholeBuffer)
{
    sectest::SecNetChannel channel;
    const std::vector<BYTE> message = Pattern(1 << 20);
    std::vector<BYTE> received;
    std::thread peer([&] { received = channel.PeerRead(message.size()); });
    EXPECT_EQ(nv_dh_send_ocall(message.data(), static_cast<UINT32>(message.size())),
              static_cast<INT32>(message.size()));
    // The join must come before the comparison, because the peer thread assigns received.
    peer.join();
    EXPECT_EQ(received, message);
    EXPECT_TRUE(capture_.Contains("leftlen:1048576."));
}

TEST_F(TcpipCommTest, FailedSendReturnsTheWritesResult)
{
    struct Case {
        const char* name;
        bool channel;
        INT32 result;
    } const cases[] = {
        {"no channel", false, -1},
        {"peer gone", true, -WSAECONNRESET},
    };
    const BYTE message[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        // An optional lets the first case run with no channel object at all. Declared inside the
        // loop, it is destroyed before the next case.
        std::optional<sectest::SecNetChannel> channel;
        if (c.channel) {
            channel.emplace();
            channel->ClosePeer();
        }
        EXPECT_EQ(nv_dh_send_ocall(message, sizeof(message)), c.result);
        const std::vector<std::string> lines =
            capture_.Matching("<= nv_dh_send_ocall ret:" + std::to_string(c.result));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[error]"), std::string::npos);
    }
}

TEST_F(TcpipCommTest, ReceiveReturnsTheReadsResult)
{
    sectest::SecNetChannel channel;
    channel.PeerWrite({9, 8, 7});
    BYTE buffer[16] = {};
    // A short read counts as success: three bytes are waiting, so a 16-byte buffer gets 3 back.
    EXPECT_EQ(nv_dh_recv_ocall(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(buffer[2], 7);
    EXPECT_TRUE(capture_.Contains("nv_net_server_read 16 bytes data."));
    EXPECT_TRUE(capture_.Contains("<= nv_dh_recv_ocall ret:3."));

    // Without this, the line logged by the first read would make the check for its absence fail.
    capture_.Clear();
    channel.ClosePeer();
    EXPECT_EQ(nv_dh_recv_ocall(buffer, sizeof(buffer)), SEC_ERR_SOCKET_CLOSED);
    EXPECT_FALSE(capture_.Contains("nv_net_server_read"));
}

// Out-calls 16 and 17 carry the transport's result back in their records (result, buffer pointer at
// 8, length at 16).
TEST_F(TcpipCommTest, TransportBridgesCarryTheResultBack)
{
    sectest::SecNetChannel channel;
    BYTE out[5] = {'h', 'e', 'l', 'l', 'o'};
    BYTE record[24] = {};
    auto fill = [&](BYTE* buffer, UINT32 length) {
        // The fill leaves junk in the result field, so a bridge that never writes its result
        // cannot pass.
        std::memset(record, 0xEE, sizeof(record));
        const UINT64 at = reinterpret_cast<UINT64>(buffer);
        std::memcpy(record + 8, &at, sizeof(at));
        std::memcpy(record + 16, &length, sizeof(length));
    };
    auto result = [&] {
        INT32 r;
        std::memcpy(&r, record, sizeof(r));
        return r;
    };
    fill(out, sizeof(out));
    EXPECT_EQ(ocall_table_DiroEnclave.table[16](record), 0u);
    EXPECT_EQ(result(), 5);
    EXPECT_EQ(channel.PeerRead(5), std::vector<BYTE>(out, out + 5));

    channel.PeerWrite({1, 2});
    BYTE in[8] = {};
    fill(in, sizeof(in));
    EXPECT_EQ(ocall_table_DiroEnclave.table[17](record), 0u);
    EXPECT_EQ(result(), 2);
    EXPECT_EQ(in[1], 2);

    channel.ResetByPeer();
    fill(in, sizeof(in));
    // The bridge's own return stays 0 even when the transport fails; the error travels only in the
    // record.
    EXPECT_EQ(ocall_table_DiroEnclave.table[17](record), 0u);
    EXPECT_EQ(result(), -WSAECONNRESET);
    EXPECT_FALSE(channel.Usable());
}

} // namespace
