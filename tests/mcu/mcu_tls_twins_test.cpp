// The in-process TLS twins against the simulator's TLS client over in-memory pipes: the set-up
// from the preset key, the reads and the plaintext they keep for the image parse, and the
// transport callbacks. The out-call targets are the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <vector>

#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "mbedtls/ssl.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"
#include "sim/sim_tls.h"
#include "support/debug_capture.h"

namespace {

using diro::sim::SimTlsClient;
using diro::test::DebugCapture;

std::deque<BYTE> gToServer, gToClient;
std::vector<BYTE> gKey;
INT32 gKeyResult = 0;
UINT32 gSendResult = 1; // 0: the transport writes nothing

UINT32 PipeRecv(BYTE* buffer, UINT32 length)
{
    const UINT32 n = std::min<UINT32>(length, static_cast<UINT32>(gToServer.size()));
    std::copy_n(gToServer.begin(), n, buffer);
    gToServer.erase(gToServer.begin(), gToServer.begin() + n);
    return n;
}

UINT32 PipeSend(const BYTE* buffer, UINT32 length)
{
    if (gSendResult == 0) return 0;
    gToClient.insert(gToClient.end(), buffer, buffer + length);
    return length;
}

INT32 KeyGet(BYTE* buffer, UINT32 size, UINT32* length)
{
    *length = std::min<UINT32>(size, static_cast<UINT32>(gKey.size()));
    std::copy_n(gKey.begin(), *length, buffer);
    return gKeyResult;
}

class TlsTwins : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gSgxOcallTargets;
        gSgxOcallTargets.recvTlsPackage = PipeRecv;
        gSgxOcallTargets.sendTlsPackage = PipeSend;
        gSgxOcallTargets.presetPskPskGet = KeyGet;
        gToServer.clear();
        gToClient.clear();
        gKey.assign(32, 0x3C);
        gKeyResult = 0;
        gSendResult = 1;
        TlsPlainBuffer stale;
        TlsPlainBufferTake(&stale);
        TlsPlainBufferFree(&stale);
    }
    void TearDown() override
    {
        NvTlsExitUnify();
        TlsPlainBuffer left;
        TlsPlainBufferTake(&left);
        TlsPlainBufferFree(&left);
        gSgxOcallTargets = saved_;
    }

    void ToServer()
    {
        for (const auto& record : client.TakeRecords())
            gToServer.insert(gToServer.end(), record.begin(), record.end());
    }
    void Establish()
    {
        ASSERT_EQ(NvTlsInitUnify(4), 0);
        ASSERT_TRUE(client.Start(gKey, "Nippqz_eotoquvi"));
        ToServer();
        UINT32 state = 0;
        for (int step = 0; step < 10 && state != SEC_TLS_STATE_HANDSHAKE_OVER; ++step) {
            const INT32 ret = NvTlsHandshakeUnify(&state);
            ASSERT_TRUE(ret == 0 || ret == SEC_ERR_TLS_NO_DATA || ret == SEC_ERR_TLS_IN_PROGRESS) << ret;
            std::vector<BYTE> bytes(gToClient.begin(), gToClient.end());
            gToClient.clear();
            ASSERT_TRUE(client.Receive(bytes));
            ToServer();
        }
        ASSERT_EQ(NvTlsGetStateUnify(), SEC_TLS_STATE_HANDSHAKE_OVER);
        ASSERT_TRUE(client.Established());
    }
    // Sends one record of `plain` to the server.
    void Record(const std::vector<BYTE>& plain)
    {
        ASSERT_TRUE(client.Seal(plain));
        ToServer();
    }
    static std::vector<BYTE> Bytes(size_t length, BYTE seed)
    {
        std::vector<BYTE> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<BYTE>(seed + i);
        return bytes;
    }
    static std::vector<BYTE> Pending()
    {
        TlsPlainBuffer plain;
        std::vector<BYTE> bytes;
        if (TlsPlainBufferTake(&plain)) bytes.assign(plain.data, plain.data + plain.length);
        TlsPlainBufferFree(&plain);
        return bytes;
    }

    SimTlsClient client;

private:
    SgxOcallTargets saved_{};
};

TEST_F(TlsTwins, ReadKeepsThePlaintextOfTheLastRecord)
{
    Establish();
    BYTE buffer[256] = {};
    UINT32 state = 0;
    Record(Bytes(40, 1));
    ASSERT_EQ(NvTlsReadUnify(buffer, sizeof(buffer), &state), 40);
    EXPECT_EQ(state, SEC_TLS_STATE_HANDSHAKE_OVER);
    // A second record before the parse took the first: only the second is kept.
    Record(Bytes(25, 100));
    ASSERT_EQ(NvTlsReadUnify(buffer, sizeof(buffer), &state), 25);
    EXPECT_EQ(Pending(), Bytes(25, 100));
    EXPECT_TRUE(Pending().empty());

    // Reads that get nothing keep nothing: no record there (the transport's 0 is the end of the
    // connection for the library), and no buffer.
    EXPECT_EQ(NvTlsReadUnify(buffer, sizeof(buffer), &state), 0);
    EXPECT_EQ(NvTlsReadUnify(nullptr, sizeof(buffer), &state), SEC_ERR_INVALID_PARAM);
    EXPECT_TRUE(Pending().empty());
}

struct Stm32Case {
    const char* name;
    size_t plain;
};

void PrintTo(const Stm32Case& c, std::ostream* os)
{
    *os << c.name;
}

class TlsTwinsStm32 : public TlsTwins, public ::testing::WithParamInterface<Stm32Case> {};

// The kept plaintext has the read's length: what follows the 8-byte head, then zeros.
TEST_P(TlsTwinsStm32, KeepsWhatFollowsTheHead)
{
    const size_t n = GetParam().plain;
    Establish();
    const std::vector<BYTE> plain = Bytes(n, 7);
    Record(plain);
    BYTE buffer[64] = {};
    UINT32 state = 0;
    ASSERT_EQ(NvTlsReadForStm32(buffer, sizeof(buffer), &state), static_cast<INT32>(n));
    EXPECT_EQ(state, SEC_TLS_STATE_HANDSHAKE_OVER);
    std::vector<BYTE> expected(n, 0);
    if (n > 8) std::copy(plain.begin() + 8, plain.end(), expected.begin());
    EXPECT_EQ(Pending(), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TlsTwinsStm32,
                         ::testing::Values(Stm32Case{"LongerThanTheHead", 30}, Stm32Case{"JustTheHead", 8},
                                           Stm32Case{"ShorterThanTheHead", 3}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TlsTwins, Stm32ReadOfNothingOrAnErrorChangesNothing)
{
    Establish();
    Record(Bytes(20, 50));
    BYTE buffer[64] = {};
    UINT32 state = 0;
    ASSERT_EQ(NvTlsReadUnify(buffer, sizeof(buffer), &state), 20);

    Record(Bytes(12, 9));
    state = 0xDEAD;
    EXPECT_EQ(NvTlsReadForStm32(buffer, 0, &state), 0);                                   // nothing read
    EXPECT_EQ(NvTlsReadForStm32(nullptr, sizeof(buffer), &state), SEC_ERR_INVALID_PARAM); // refused
    EXPECT_EQ(state, 0xDEADu);
    EXPECT_EQ(Pending(), Bytes(20, 50));
}

TEST_F(TlsTwins, SetUpNeedsThePresetKey)
{
    DebugCapture log;
    gKey.clear();
    EXPECT_EQ(NvTlsInitUnify(4), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    EXPECT_TRUE(log.Contains("no preset key, tls not inited"));
    EXPECT_EQ(NvTlsGetStateUnify(), 0u);

    gKey.assign(16, 1);
    gKeyResult = SEC_ERR_MCU_READ; // the hand-over's own failure is passed on
    EXPECT_EQ(NvTlsInitUnify(4), SEC_ERR_MCU_READ);
}

TEST_F(TlsTwins, TransportCallbacks)
{
    unsigned char buffer[8] = {};
    gToServer.assign({1, 2, 3});
    EXPECT_EQ(TlsUnifyRecvCallback(nullptr, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(TlsUnifyRecvCallback(nullptr, buffer, sizeof(buffer)), 0); // nothing there
    EXPECT_EQ(TlsUnifySendCallback(nullptr, buffer, 5), 5);
    gSendResult = 0;
    EXPECT_EQ(TlsUnifySendCallback(nullptr, buffer, 5), MBEDTLS_ERR_SSL_INTERNAL_ERROR);
    EXPECT_EQ(TlsUnifySendCallback(nullptr, buffer, 0), 0);
}

} // namespace
