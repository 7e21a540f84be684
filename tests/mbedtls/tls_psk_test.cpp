// Our mbedTLS build: two in-process TLS 1.2 endpoints over an in-memory transport, with the
// pre-shared-key suite, 48-byte keys and 32 KiB records.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kPskSuite = "TLS-PSK-WITH-AES-128-CBC-SHA256";
constexpr const char* kIdentity = "diro-test-identity";
// Twice the 16384 bytes that standard TLS 1.2 allows in a record, so both ends must be built with
// the larger limit.
constexpr size_t kMaxContent = 32768;

// The in-memory transport: each endpoint writes into one pipe and reads from the other. An
// empty pipe asks mbedTLS to call again, as a non-blocking socket would.
using Pipe = std::deque<unsigned char>;
// Holds borrowed pointers; the pipes must outlive every handshake, read and write that uses them.
struct Bio {
    Pipe* out;
    Pipe* in;
};

// The pipe has no size limit, so a send takes everything and never asks for a retry.
int BioSend(void* ctx, const unsigned char* buf, size_t len)
{
    Pipe* out = static_cast<Bio*>(ctx)->out;
    out->insert(out->end(), buf, buf + len);
    return static_cast<int>(len);
}

// May hand over fewer bytes than asked for; mbedTLS then calls again for the rest. Returning 0 on
// an empty pipe would be taken as the peer closing the connection.
int BioRecv(void* ctx, unsigned char* buf, size_t len)
{
    Pipe* in = static_cast<Bio*>(ctx)->in;
    if (in->empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    size_t n = std::min(len, in->size());
    std::copy_n(in->begin(), n, buf);
    in->erase(in->begin(), in->begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

// Byte i is seed + 7 i modulo 256. The result depends on the arguments alone, so two calls with
// the same length give equal keys.
std::vector<unsigned char> Key(size_t len, unsigned char seed = 0x5a)
{
    std::vector<unsigned char> key(len);
    for (size_t i = 0; i < len; ++i)
        key[i] = static_cast<unsigned char>(seed + 7 * i);
    return key;
}

// A TLS 1.2 endpoint with its own random generator.
struct Endpoint {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;

    explicit Endpoint(int role)
    {
        // All four contexts are initialised before any call that can fail, so the destructor can
        // free them whatever happened in between.
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        static const unsigned char pers[] = "diro-mbedtls-test";
        // EXPECT is used because gtest's fatal assertions return from the function, which a
        // constructor does not allow. The terminating zero of the string is left out.
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof pers - 1), 0);
        EXPECT_EQ(mbedtls_ssl_config_defaults(&conf, role, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  0);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        // Major 3, minor 3 is TLS 1.2. Setting it as both minimum and maximum leaves nothing else
        // to negotiate.
        mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        // Static because mbedTLS keeps the pointer and does not copy the list; the 0 ends it.
        static const int suites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256, 0};
        mbedtls_ssl_conf_ciphersuites(&conf, suites);
    }
    ~Endpoint()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    // ssl points to conf, and conf to drbg, so a copy would still refer to the members of the
    // original.
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // mbedTLS copies the key and the identity, so callers may pass a temporary that is gone before
    // the handshake starts.
    int SetPsk(const std::vector<unsigned char>& key)
    {
        return mbedtls_ssl_conf_psk(&conf, key.data(), key.size(),
                                    reinterpret_cast<const unsigned char*>(kIdentity), strlen(kIdentity));
    }
    void Connect(Bio* bio)
    {
        ASSERT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
        mbedtls_ssl_set_bio(&ssl, bio, BioSend, BioRecv, nullptr);
    }
};

// A client and a server joined by two pipes.
class TlsPair : public ::testing::Test {
protected:
    Endpoint client{MBEDTLS_SSL_IS_CLIENT};
    Endpoint server{MBEDTLS_SSL_IS_SERVER};
    Pipe toServer, toClient;

    // Keys are set before Connect because a configuration must not change once an ssl context uses
    // it.
    void Configure(const std::vector<unsigned char>& clientKey, const std::vector<unsigned char>& serverKey)
    {
        ASSERT_EQ(client.SetPsk(clientKey), 0);
        ASSERT_EQ(server.SetPsk(serverKey), 0);
        client.Connect(&clientBio_);
        server.Connect(&serverBio_);
    }

    // Steps both handshakes alternately; returns 0 when both are done, else the first hard error.
    int Handshake()
    {
        // Each call advances an endpoint until it needs bytes from its peer, so the two take
        // turns. WANT_READ and WANT_WRITE only mean "later"; any other nonzero result stops both
        // sides.
        bool clientDone = false, serverDone = false;
        int error = 0;
        auto step = [&error](Endpoint& e, bool& done) {
            if (done || error != 0) return;
            int ret = mbedtls_ssl_handshake(&e.ssl);
            if (ret == 0)
                done = true;
            else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
                error = ret;
        };
        // The round limit turns two endpoints waiting for each other into a result of -1 instead
        // of an endless loop.
        for (int round = 0; round < 100 && error == 0 && !(clientDone && serverDone); ++round) {
            step(client, clientDone);
            step(server, serverDone);
        }
        if (error != 0) return error;
        return clientDone && serverDone ? 0 : -1;
    }

private:
    // Crosswise wiring: what one side sends is what the other receives.
    Bio clientBio_{&toServer, &toClient};
    Bio serverBio_{&toClient, &toServer};
};

TEST_F(TlsPair, PskHandshakeCarriesOne32KiBRecordIntact)
{
    const auto key = Key(MBEDTLS_PSK_MAX_LEN);
    ASSERT_EQ(key.size(), 48u);
    Configure(key, key);
    ASSERT_EQ(Handshake(), 0);

    for (Endpoint* e : {&client, &server}) {
        // The state is given as a number, so a build with a renumbered state enum fails here.
        EXPECT_EQ(e->ssl.state, 16); // the handshake-over state the security library waits for
        EXPECT_STREQ(mbedtls_ssl_get_ciphersuite(&e->ssl), kPskSuite);
        EXPECT_STREQ(mbedtls_ssl_get_version(&e->ssl), "TLSv1.2");
    }

    std::vector<unsigned char> data(kMaxContent);
    // The product alone repeats every 256 bytes. Mixing in i >> 8 makes the blocks differ (byte 0
    // is 0, byte 256 is 1), so swapped or repeated blocks are noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>((i * 131u) ^ (i >> 8));

    struct Direction {
        Endpoint* writer;
        Endpoint* reader;
        Pipe* wire;
    };
    for (const Direction& d :
         {Direction{&client, &server, &toServer}, Direction{&server, &client, &toClient}}) {
        // The pipe must start empty, since its size is later compared with the length of a single
        // record.
        ASSERT_TRUE(d.wire->empty());
        ASSERT_EQ(mbedtls_ssl_write(&d.writer->ssl, data.data(), data.size()), static_cast<int>(kMaxContent));

        // Exactly one application-data record went over the wire, holding all the content.
        ASSERT_GE(d.wire->size(), 5u);
        EXPECT_EQ((*d.wire)[0], MBEDTLS_SSL_MSG_APPLICATION_DATA);
        EXPECT_EQ((*d.wire)[1], 3);
        EXPECT_EQ((*d.wire)[2], 3);
        // The record header is one type byte, two version bytes and a big-endian length. With this
        // suite the length comes to 32832: the content plus 16 bytes of IV, 32 of MAC and 16 of
        // padding.
        size_t recordLen = (size_t{(*d.wire)[3]} << 8) | (*d.wire)[4];
        EXPECT_EQ(d.wire->size(), 5 + recordLen);
        EXPECT_GT(recordLen, kMaxContent);

        // The spare byte leaves room for a read that returns more than was written.
        std::vector<unsigned char> got(kMaxContent + 1, 0);
        ASSERT_EQ(mbedtls_ssl_read(&d.reader->ssl, got.data(), got.size()), static_cast<int>(kMaxContent));
        got.resize(kMaxContent);
        EXPECT_EQ(got, data);
        EXPECT_TRUE(d.wire->empty());
    }
}

TEST_F(TlsPair, HandshakeUsesEveryByteOfTheKey)
{
    auto serverKey = Key(48);
    // If only the first 47 bytes were used, both sides would derive the same secrets and the
    // handshake would succeed.
    serverKey.back() ^= 0x01; // differs from the client's key only in its last byte
    Configure(Key(48), serverKey);
    int ret = Handshake();
    EXPECT_NE(ret, 0);
    EXPECT_NE(ret, -1) << "the handshake stalled instead of failing";
    EXPECT_NE(server.ssl.state, MBEDTLS_SSL_HANDSHAKE_OVER);
}

TEST(MbedtlsBuild, PreSharedKeyLengthLimitIs48)
{
    struct Case {
        size_t len;
        int expected;
    };
    // 48 and 49 stand on either side of the limit; 33 is the first length above mbedTLS's usual
    // default of 32.
    const Case cases[] = {
        {1, 0},
        {32, 0},
        {33, 0},
        {48, 0},
        {49, MBEDTLS_ERR_SSL_BAD_INPUT_DATA},
        {64, MBEDTLS_ERR_SSL_BAD_INPUT_DATA},
    };
    for (const Case& c : cases) {
        // A new endpoint for each length, so no earlier key influences the result.
        Endpoint server(MBEDTLS_SSL_IS_SERVER);
        EXPECT_EQ(server.SetPsk(Key(c.len)), c.expected) << "key of " << c.len << " bytes";
    }
    EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_INPUT_DATA, -0x7100);
}

TEST(MbedtlsBuild, OffersExactlyTheThreeSuitesOfTheSecurityLibrary)
{
    const std::array<std::pair<int, std::string>, 3> expected{{
        {0xAE, kPskSuite},
        {0x67, "TLS-DHE-RSA-WITH-AES-128-CBC-SHA256"},
        {0xC023, "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256"},
    }};
    std::set<int> offered;
    // The library's list ends with 0. Comparing sets ignores its order of preference, yet an extra
    // suite fails the test just as a missing one does.
    for (const int* id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id)
        offered.insert(*id);

    std::set<int> wanted;
    for (const auto& [id, name] : expected) {
        wanted.insert(id);
        const mbedtls_ssl_ciphersuite_t* info = mbedtls_ssl_ciphersuite_from_id(id);
        // Fatal, because the next line dereferences info. The name is then looked up in both
        // directions, from id and to id.
        ASSERT_NE(info, nullptr) << "suite 0x" << std::hex << id;
        EXPECT_EQ(std::string(info->name), name);
        EXPECT_EQ(mbedtls_ssl_get_ciphersuite_id(name.c_str()), id);
    }
    EXPECT_EQ(offered, wanted);
}

} // namespace
