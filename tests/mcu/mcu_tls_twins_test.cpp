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
#include "mcu/tls_twin_pipe.h"
#include "sim/sim_tls.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

using namespace diro::test::tls_pipe;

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
