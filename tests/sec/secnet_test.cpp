// The key exchange's socket channel over a connected socket pair, and the socket calls beneath it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "sec/sec_test_util.h"
#include "sec/secnet_channel.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecodecommunication/secnet.h"

namespace {

// Checks the channel calls with no channel, with a working one and with a peer that closed or
// reset, then the plain recv and send beneath them. A SecNetChannel swaps the global SecNetContext
// for its own socket and event, so it must stay alive during the calls under test. Channel
// failures are judged by return value and log text, and with a channel in place also by whether
// its event is still signalled.
std::vector<BYTE> Bytes(const std::string& text)
{
    return std::vector<BYTE>(text.begin(), text.end());
}

TEST(SecNetTest, WithoutAChannelEveryCallFailsAtTheWait)
{
    // Saved by hand because no SecNetChannel restores it here. EXPECT checks do not leave the
    // test, so the restore at the end is reached even when one fails.
    const SecNetCtx saved = SecNetContext;
    SecNetContext = {INVALID_SOCKET, nullptr}; // as at load: nothing opened the channel
    sectest::OutputCapture capture;
    BYTE buffer[4] = {};
    EXPECT_EQ(SecNetWrite(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(SecNetRead(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(SecNetWriteBuf(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(SecNetReadBuf(buffer, sizeof(buffer)), -1);
    // -1 is WAIT_FAILED printed as a signed number, and 6 is ERROR_INVALID_HANDLE: the wait
    // refuses the null event before the socket matters.
    EXPECT_NE(capture.Text().find("[FAILED] WaitForSingleObject return error:-1. GetLastError():6."),
              std::string::npos);
    SecNetContext = saved;
}

TEST(SecNetTest, BytesTravelBothWaysWhileTheChannelIsUsable)
{
    sectest::SecNetChannel channel;
    const std::vector<BYTE> out = Bytes("message 2 of the exchange");
    EXPECT_EQ(SecNetWriteBuf(out.data(), static_cast<UINT32>(out.size())), static_cast<INT32>(out.size()));
    EXPECT_EQ(channel.PeerRead(out.size()), out);

    channel.PeerWrite(Bytes("message 3"));
    BYTE in[64] = {};
    // A read returns what has arrived, here the 9 bytes of "message 3", and does not wait to fill
    // all 64.
    ASSERT_EQ(SecNetReadBuf(in, sizeof(in)), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 9), "message 3");
    EXPECT_TRUE(channel.Usable());
}

// A closed peer is an answer of its own; a socket error makes the channel unusable until its owner
// signals it again.
TEST(SecNetTest, ReceiveFailures)
{
    struct Case {
        const char* name;
        std::function<void(sectest::SecNetChannel&)> cause;
        INT32 result;
        bool usableAfter;
        std::vector<std::string> lines;
    } const cases[] = {
        {"closed by the peer",
         [](sectest::SecNetChannel& c) { c.ClosePeer(); },
         SEC_ERR_SOCKET_CLOSED,
         true,
         {"Connect has been closed by peer."}},
        {"reset by the peer",
         [](sectest::SecNetChannel& c) { c.ResetByPeer(); },
         -WSAECONNRESET,
         false,
         {"[FAILED] WSA NET Error occured, WSAGetLastError:-10054."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sectest::SecNetChannel channel;
        c.cause(channel);
        // Capturing starts after the cause, so the text searched comes from the read.
        sectest::OutputCapture capture;
        BYTE in[16] = {};
        EXPECT_EQ(SecNetRead(nullptr, in, sizeof(in)), c.result);
        EXPECT_EQ(channel.Usable(), c.usableAfter);
        for (const std::string& line : c.lines)
            EXPECT_NE(capture.Text().find(line), std::string::npos) << line;
    }
}

TEST(SecNetTest, SendToAPeerThatIsGoneResetsTheChannel)
{
    sectest::SecNetChannel channel;
    channel.ClosePeer();
    sectest::OutputCapture capture;
    const BYTE out[5] = {1, 2, 3, 4, 5};
    // Linux reports EPIPE for a send to a closed peer; the channel must turn it into the reset
    // code, 10054, returned as -10054.
    EXPECT_EQ(SecNetWrite(nullptr, out, sizeof(out)), -WSAECONNRESET);
    EXPECT_FALSE(channel.Usable());
    EXPECT_NE(capture.Text().find("[FAILED] WSA NET Error occured, WSAGetLastError:-10054."),
              std::string::npos);
}

// The socket calls report the Winsock code of what went wrong.
TEST(SecNetTest, SocketCallsReportWinsockCodes)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    char buffer[4] = {};
    struct Case {
        const char* name;
        SOCKET socket;
        // Length -1 on the pipe must give WSAEINVAL, not WSAENOTSOCK, so the length is checked
        // before the kind of descriptor.
        int length;
        int error;
    } const cases[] = {
        {"no socket", INVALID_SOCKET, 4, WSAENOTSOCK},
        {"a pipe, not a socket", static_cast<SOCKET>(pipeFds[0]), 4, WSAENOTSOCK},
        {"negative length", static_cast<SOCKET>(pipeFds[0]), -1, WSAEINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(recv(c.socket, buffer, c.length, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), c.error);
        // Cleared again so that the code left by recv cannot pass for one set by send.
        SetLastError(0);
        EXPECT_EQ(send(c.socket, buffer, c.length, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), c.error);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
