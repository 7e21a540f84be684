// The simulated MCU as the TLS client of the secure channel, against an mbedTLS server in the
// test: a channel request starts the handshake, and afterwards answers travel inside records
// behind the 9-byte clear head; without a channel the MCU behaves as it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/ssl.h"
#include "sim/sim_mcu.h"
#include "sim/sim_package.h"
#include "sim/sim_tls.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both ends use this one key: Establish gives it to the MCU's config and Server registers it as
// its pre-shared key, so the handshake can finish only when they agree.
const Bytes kKey(32, 0x5C);
// The server accepts only a client that names exactly these 15 characters. It is registered with
// sizeof - 1 because the terminating zero is not part of the identity.
constexpr char kIdentity[] = "Nippqz_eotoquvi";

// The host's side: a TLS 1.2 server with the pre-shared key, over two byte queues.
struct Server {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    // mbedTLS keeps the pointer rather than a copy and reads up to the 0, so the list is a member
    // that lives as long as the configuration.
    int suites[2] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256, 0};
    // `in` holds bytes on their way to the server, used up by Recv; `out` gathers what Send was
    // given until Establish wraps it into a package.
    std::deque<std::uint8_t> in;
    Bytes out;

    Server()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
        EXPECT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  0);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_ciphersuites(&conf, suites);
        EXPECT_EQ(mbedtls_ssl_conf_psk(&conf, kKey.data(), kKey.size(),
                                       reinterpret_cast<const unsigned char*>(kIdentity),
                                       sizeof kIdentity - 1),
                  0);
        EXPECT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
        // The callbacks get this object's address, so a Server has to stay where it was
        // constructed.
        mbedtls_ssl_set_bio(&ssl, this, Send, Recv, nullptr);
    }
    // Users go before what they use: the context refers to the configuration, which draws on the
    // generator, which was seeded from the entropy source.
    ~Server()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    static int Send(void* self, const unsigned char* buffer, size_t length)
    {
        auto* s = static_cast<Server*>(self);
        s->out.insert(s->out.end(), buffer, buffer + length);
        return static_cast<int>(length);
    }
    static int Recv(void* self, unsigned char* buffer, size_t length)
    {
        auto* s = static_cast<Server*>(self);
        // An empty queue means "not yet": the handshake returns to the loop in Establish, which
        // fetches more from the MCU. A 0 here would mean that the connection has ended.
        if (s->in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        // A short read is fine: with 3 bytes queued and 5 wanted it returns 3, and mbedTLS asks
        // again for the other 2.
        const size_t n = std::min(length, s->in.size());
        std::copy_n(s->in.begin(), n, buffer);
        s->in.erase(s->in.begin(), s->in.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
};

class SimTls : public ::testing::Test {
protected:
    void Make(SimMcuConfig config) { mcu = std::make_unique<SimMcu>(std::move(config)); }
    void Write(const Bytes& package)
    {
        ULONG written = 0;
        ASSERT_EQ(mcu->BulkOut(SimMcu::kBulkOutEndpoint, package, &written), STATUS_SUCCESS);
    }
    std::vector<Bytes> Queued()
    {
        std::vector<Bytes> packages;
        while (mcu->QueuedPackages() > 0) {
            // 0x10004 is 65540 bytes, more than the largest length (65535) that the 16-bit field
            // at bytes 1 and 2 of a package can state.
            Bytes buffer(0x10004);
            ULONG read = 0;
            EXPECT_EQ(mcu->BulkIn(SimMcu::kBulkInEndpoint, buffer, &read), STATUS_SUCCESS);
            buffer.resize(read);
            packages.push_back(buffer);
        }
        return packages;
    }
    // Hands every TLS package the MCU queued to the server; the others are returned.
    std::vector<Bytes> ToServer()
    {
        std::vector<Bytes> others;
        for (const Bytes& p : Queued()) {
            // The upper half of the first byte is the type and the lower half holds flags. A
            // package with the clear-head flag has plain bytes before its record, which the server
            // could not parse, so it goes to the caller.
            if ((p[0] >> 4) == kSimTypeTls && (p[0] & kSimFlagClearHead) == 0)
                server.in.insert(server.in.end(), p.begin() + kSimHeaderSize, p.end());
            else
                others.push_back(p);
        }
        return others;
    }
    void Establish()
    {
        SimMcuConfig config;
        config.tlsKey = kKey;
        Make(config);
        Write(SimPackageCommand(0xD0, Bytes{0, 0}));
        // The request queues the acknowledgement and the client's first handshake records; the
        // latter are now in server.in, ready for the first round.
        const auto others = ToServer();
        ASSERT_EQ(others.size(), 1u); // the acknowledgement
        EXPECT_EQ(others[0], SimPackageAck(0xD0, false));
        int ret = MBEDTLS_ERR_SSL_WANT_READ;
        // Each round lets the server go as far as its input allows, hands its records to the MCU
        // and collects the reply. Ten rounds keep a stuck handshake from looping forever.
        for (int round = 0; round < 10 && ret != 0; ++round) {
            ret = mbedtls_ssl_handshake(&server.ssl);
            ASSERT_TRUE(ret == 0 || ret == MBEDTLS_ERR_SSL_WANT_READ) << -ret;
            // This also runs in the round where the handshake returns 0: the server's last records
            // are still in `out`, and the MCU needs them before it can count the channel as
            // established.
            if (!server.out.empty()) Write(SimPackageTlsRecord(server.out));
            server.out.clear();
            ToServer();
        }
        ASSERT_EQ(ret, 0);
        ASSERT_TRUE(mcu->TlsEstablished());
        EXPECT_EQ(mcu->Counters().tlsHandshakes, 1u);
    }
    // The message of the only answer to a command (the bytes after its u16 total).
    Bytes PlainAnswer(std::uint8_t cmd, const Bytes& payload)
    {
        Write(SimPackageCommand(cmd, payload));
        const auto packages = Queued();
        EXPECT_EQ(packages.size(), 2u);
        // ASSERT macros return void and can't be used in a function with a result, so this return
        // guards the access to packages[1].
        if (packages.size() != 2) return {};
        EXPECT_EQ((packages[1][0] >> 4), kSimTypeCommand);
        return Bytes(packages[1].begin() + kSimCommandHead, packages[1].end());
    }

    std::unique_ptr<SimMcu> mcu;
    Server server;
};

TEST_F(SimTls, AnswersTravelBehindTheClearHead)
{
    Establish();
    // The 16 is the number of register bytes asked for; the answer's message is these and one
    // checksum byte, 17 in all.
    const Bytes read = {0x00, 0x00, 0x00, 16, 0x00};
    Write(SimPackageCommand(0x82, read));
    const auto packages = Queued();
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0], SimPackageAck(0x82, false)); // acknowledgements stay plain
    const Bytes& p = packages[1];
    ASSERT_EQ(p[0], kSimTypeTls << 4 | kSimFlagClearHead);
    // Bytes 1 and 2 are the length, low byte first, counting what follows the package header.
    ASSERT_EQ(p.size(), kSimHeaderSize + (p[1] | p[2] << 8));
    EXPECT_EQ(p[5], 0x82);

    // Past the header and the clear head only the TLS record is left, which is all the server may
    // see.
    server.in.assign(p.begin() + kSimHeaderSize + kSimTlsClearHead, p.end());
    unsigned char plain[64];
    const int n = mbedtls_ssl_read(&server.ssl, plain, sizeof plain);
    ASSERT_GT(n, 0);
    // The first five message bytes travel in the clear at 8 to 12 and the rest is in the record: 5
    // + 12 make the 17 that the plain answer has.
    Bytes message(p.begin() + 8, p.begin() + 13);
    message.insert(message.end(), plain, plain + n);

    // The same answer without a channel: the register bytes and their checksum.
    Make({});
    EXPECT_EQ(message, PlainAnswer(0x82, read));
}

// A message with nothing behind its five clear bytes stays a command package.
TEST_F(SimTls, ShortAnswersStayCommandPackages)
{
    Establish();
    // Four register bytes and the checksum make a message of exactly five bytes, so nothing is
    // left to encrypt.
    Write(SimPackageCommand(0x82, Bytes{0x00, 0x00, 0x00, 4, 0x00}));
    const auto packages = Queued();
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[1][0] >> 4, kSimTypeCommand);
    EXPECT_EQ(packages[1][4], 0x82);
}

struct NoChannel {
    // It also becomes the suffix of the test's name, so it may hold only characters GoogleTest
    // allows there.
    const char* name;
    bool key;
    bool silent;
};

// GoogleTest finds this by argument lookup and shows the case's name in failures instead of its
// raw bytes.
void PrintTo(const NoChannel& c, std::ostream* os)
{
    *os << c.name;
}

class SimTlsNoChannel : public SimTls, public ::testing::WithParamInterface<NoChannel> {};

TEST_P(SimTlsNoChannel, RequestIsOnlyAcknowledged)
{
    const NoChannel& c = GetParam();
    SimMcuConfig config;
    if (c.key) config.tlsKey = kKey;
    Make(config);
    // This has to follow Make, which replaces the whole MCU.
    mcu->SetTlsSilent(c.silent);
    Write(SimPackageCommand(0xD0, Bytes{0, 0}));
    const auto packages = Queued();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0], SimPackageAck(0xD0, false));
    // Records are ignored and answers stay plain.
    Write(SimPackageTlsRecord(Bytes{0x16, 0x03, 0x03, 0x00, 0x01, 0x00}));
    EXPECT_EQ(mcu->QueuedPackages(), 0u);
    EXPECT_EQ(mcu->Counters().tlsRecordsIgnored, 1u);
    EXPECT_EQ(PlainAnswer(0x82, Bytes{0x00, 0x00, 0x00, 16, 0x00}).size(), 17u);
    EXPECT_FALSE(mcu->TlsEstablished());
}

// The two ways to have no channel: an MCU without a key, and one that has the key but was told to
// stay silent.
INSTANTIATE_TEST_SUITE_P(Cases, SimTlsNoChannel,
                         ::testing::Values(NoChannel{"NoKey", false, false}, NoChannel{"Silent", true, true}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace diro::sim
