// The process-wide TLS endpoint: set-up and its refusals, the bounded handshake against an
// mbedTLS peer over in-memory pipes (pre-shared key, and certificates from a test CA), reads,
// release, and a handshake with an independent TLS stack (the openssl command line) over a
// loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/debug.h"
#include "mbedtls/entropy.h"
#include "mbedtls/ssl.h"
#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectls.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

namespace {

using sectest::Hex;
using sectest::OutputCapture;

// Drives the one global endpoint, SecTlsContext, through SecTlsInit, tls_handshake, tls_read and
// SecTlsExit, and judges it by return codes, the state number, the bytes of the context and the
// captured log. In memory, a Wire holds one byte queue per direction, and the fixture's Handshake
// steps a Peer and the endpoint in turn on one thread. The fixture owns the wire, the key bytes
// and the capture, and releases the endpoint while they still exist. Set-up must come before the
// handshake, and the handshake must reach state 16 before data is read. The last test uses a TCP
// socket and a child process in place of the queues and the Peer.
constexpr const char* kIdentity = "Nippqz_eotoquvi";
// Twice the 16384 bytes that standard TLS allows in a record. The endpoint logs the same figure as
// its maximum fragment length, and the full-record test sends exactly this much in one write.
constexpr size_t kMaxContent = 32768;

// Makes a repeatable key whose bytes all differ up to length 256, so a shifted or shortened copy
// shows. The cast keeps the low 8 bits: byte 0 is 0x31, byte 1 is 0x36, and byte 47 is 49 + 235 =
// 284, stored as 0x1C.
std::vector<BYTE> Key(size_t length)
{
    std::vector<BYTE> key(length);
    for (size_t i = 0; i < length; ++i)
        key[i] = static_cast<BYTE>(0x31 + 5 * i);
    return key;
}

// Counts matches that do not overlap, because each search resumes behind the last match: "aa"
// occurs twice in "aaaa". The searched text must not be empty, or the position would not advance
// and the loop would not end.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// Compares the raw bytes of the whole object, padding included. A context whose parts were freed
// but which still holds an old pointer or length therefore does not count as wiped.
bool IsWiped(const SecTlsCtx& ctx)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(&ctx);
    return std::all_of(bytes, bytes + sizeof(ctx), [](BYTE b) { return b == 0; });
}

// The in-memory transport between the endpoint and an mbedTLS peer. An empty pipe asks the
// reader to call again; the counters show whether the endpoint touched its transport.
struct Wire {
    // Bytes are appended at the back and taken from the front, so order is kept. The peer fills
    // toEndpoint and the endpoint fills toPeer; tests may also edit a queue to hold back part of a
    // record.
    std::deque<unsigned char> toEndpoint, toPeer;
    int endpointRecvCalls = 0;
    int endpointSendCalls = 0;
    // Makes EndpointRecv return 0, which mbedTLS takes as the end of the connection, while an
    // empty queue only asks it to try again.
    bool recvReturnsZero = false;
};

// Hands over at most len bytes and may give fewer; mbedTLS then calls again for the rest. With 3
// bytes queued and len 5 it returns 3, and the next call gets WANT_READ. Returning 0 for an empty
// queue would end the connection instead.
int PipeRead(std::deque<unsigned char>& pipe, unsigned char* buf, size_t len)
{
    if (pipe.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t n = std::min(len, pipe.size());
    std::copy_n(pipe.begin(), n, buf);
    pipe.erase(pipe.begin(), pipe.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

// Counts the call before looking at the queue, so reads that find nothing count as well. The
// starved-transport test relies on that to see its ten attempts.
int EndpointRecv(void* ctx, unsigned char* buf, size_t len)
{
    Wire* wire = static_cast<Wire*>(ctx);
    ++wire->endpointRecvCalls;
    if (wire->recvReturnsZero) return 0;
    return PipeRead(wire->toEndpoint, buf, len);
}
// Accepts the whole buffer at once, so the endpoint never has to repeat a partial write over the
// wire.
int EndpointSend(void* ctx, const unsigned char* buf, size_t len)
{
    Wire* wire = static_cast<Wire*>(ctx);
    ++wire->endpointSendCalls;
    wire->toPeer.insert(wire->toPeer.end(), buf, buf + len);
    return static_cast<int>(len);
}
// The peer's two callbacks mirror the endpoint's on the opposite queues but leave the counters
// alone, since those measure the endpoint only.
int PeerRecv(void* ctx, unsigned char* buf, size_t len)
{
    return PipeRead(static_cast<Wire*>(ctx)->toPeer, buf, len);
}
int PeerSend(void* ctx, const unsigned char* buf, size_t len)
{
    Wire* wire = static_cast<Wire*>(ctx);
    wire->toEndpoint.insert(wire->toEndpoint.end(), buf, buf + len);
    return static_cast<int>(len);
}

// The peer: an mbedTLS TLS 1.2 endpoint limited to one suite.
struct Peer {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    // A zero-terminated list, as mbedTLS expects. The configuration keeps just a pointer to it, so
    // it has to live as long as conf, which being a member of the same object ensures.
    int suites[2];

    Peer(int role, int suite) : suites{suite, 0}
    {
        // All four contexts are initialised before any call that can fail. A failed EXPECT does
        // not stop the constructor, and the destructor frees all four in every case.
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        static const unsigned char pers[] = "tls-endpoint-test";
        // The generator has to be seeded before the handshake draws random numbers through conf.
        // The length leaves out the terminating zero of the text.
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof pers - 1), 0);
        EXPECT_EQ(mbedtls_ssl_config_defaults(&conf, role, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  0);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_ciphersuites(&conf, suites);
    }
    ~Peer()
    {
        // Released from user to used: ssl refers to conf, conf to the generator, and the generator
        // to the entropy source.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Call this last, after keys or certificates are in conf: mbedtls_ssl_setup ties the context
    // to the configuration. The wire must outlive the handshake and all later writes. The null
    // argument is the receive function with a time-out, not needed because PeerRecv returns at
    // once.
    void Connect(Wire* wire)
    {
        EXPECT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
        mbedtls_ssl_set_bio(&ssl, wire, PeerSend, PeerRecv, nullptr);
    }
};

// A client with the pre-shared key and the endpoint's identity.
struct Client : Peer {
    // Offers a single suite, so a completed handshake proves that the endpoint accepted that one.
    // mbedTLS copies the key and the identity, so the caller may pass a temporary key.
    Client(Wire* wire, const std::vector<BYTE>& key)
        : Peer(MBEDTLS_SSL_IS_CLIENT, MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256)
    {
        EXPECT_EQ(mbedtls_ssl_conf_psk(&conf, key.data(), key.size(),
                                       reinterpret_cast<const unsigned char*>(kIdentity), strlen(kIdentity)),
                  0);
        Connect(wire);
    }
};

class TlsEndpointTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Releasing the endpoint logs through the capture, so it happens here, before the
        // fixture's members are destroyed. Tests that already called SecTlsExit reach it a second
        // time.
        SecTlsExit();
        // The log level and the mbedTLS debug threshold belong to the whole process and are
        // changed by SecTlsInit. Without this reset, one test's level would carry over into the
        // next.
        sec_log_level = savedLevel_;
        mbedtls_debug_set_threshold(0);
    }

    // A server block in mode 1 whose lines go to the capture.
    SecTlsParam ServerParam(const std::vector<BYTE>& key, UINT32 level = 4)
    {
        // The block holds only a pointer to the key bytes, so the fixture keeps them, and callers
        // can pass a temporary such as Key(16). A later call replaces key_, after which the key
        // pointer in an earlier block must no longer be used.
        key_ = key;
        SecTlsParam param{};
        param.mode = SEC_TLS_MODE_PSK;
        param.f_recv = EndpointRecv;
        param.f_send = EndpointSend;
        param.context = &wire_;
        param.level = level;
        param.f_debug_print = sec_f_print; // the capture's callback
        param.key_or_ca = key_.data();
        param.key_or_ca_len = key_.size();
        return param;
    }

    // Sets up the endpoint as a mode-1 server with the key.
    void InitServer(const std::vector<BYTE>& key, UINT32 level = 4)
    {
        SecTlsParam param = ServerParam(key, level);
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(SecTlsInit(&param, SEC_TLS_SERVER), 0);
    }
    // Completes the handshake of the endpoint with the peer.
    void Establish(Peer& client)
    {
        UINT32 state = 0;
        ASSERT_EQ(Handshake(client, state), 0) << capture_.Text();
        // 16 is the state of a finished handshake, and the tests that read data start from it.
        ASSERT_EQ(state, 16u);
    }

    // Drives the peer and the endpoint alternately until both are done; the endpoint's last
    // result (0 when both finished).
    INT32 Handshake(Peer& client, UINT32& state)
    {
        // Starts as "in progress" so that the endpoint gets its first turn; 0 would make the loop
        // skip it.
        INT32 ret = SEC_ERR_TLS_IN_PROGRESS;
        bool clientDone = false;
        // Each round gives each unfinished side one turn. The limit of 50 rounds turns a handshake
        // that makes no progress into a failed check instead of a test that hangs.
        for (int round = 0; round < 50 && !(clientDone && ret == 0); ++round) {
            if (!clientDone) {
                // The peer goes first because a client has to open the exchange. When the peer is
                // the server, its first turn finds an empty queue and returns WANT_READ, and the
                // endpoint then sends the opening message.
                const int c = mbedtls_ssl_handshake(&client.ssl);
                if (c == 0)
                    clientDone = true;
                else if (c != MBEDTLS_ERR_SSL_WANT_READ && c != MBEDTLS_ERR_SSL_WANT_WRITE)
                    return c;
            }
            // One side can finish a round before the other. A finished side is not called again
            // while the other still reads the last messages.
            if (ret != 0) {
                ret = tls_handshake(&state);
                // A real error ends the loop at once with the endpoint's own code. An error of the
                // peer is returned the same way above, so a negative result alone does not tell
                // which side failed.
                if (ret != 0 && ret != SEC_ERR_TLS_IN_PROGRESS) return ret;
            }
        }
        // If the peer never finished, the result is "in progress" even when the endpoint itself
        // reported 0.
        return clientDone ? ret : SEC_ERR_TLS_IN_PROGRESS;
    }

    OutputCapture capture_;
    Wire wire_;
    std::vector<BYTE> key_;

private:
    INT32 savedLevel_ = sec_log_level;
};

TEST_F(TlsEndpointTest, PskServerCompletesHandshakeAndReadsAFullRecord)
{
    const auto key = Key(48);
    // Level 9 sets the mbedTLS threshold to 2, which the later search for its "=> handshake" line
    // needs. Level 4 would print none of those lines.
    SecTlsParam param = ServerParam(key, 9);
    ASSERT_EQ(SecTlsInit(&param, SEC_TLS_SERVER), 0);
    EXPECT_EQ(SecTlsGetState(), 0u);
    // 0xAE is the registered number of TLS_PSK_WITH_AES_128_CBC_SHA256, and the zero after it ends
    // the list, so mode 1 offers nothing else.
    EXPECT_EQ(SecTlsContext.ciphersuites[0], 0xAE);
    EXPECT_EQ(SecTlsContext.ciphersuites[1], 0);
    ASSERT_EQ(SecTlsContext.conf.psk_identity_len, 15u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(SecTlsContext.conf.psk_identity), 15), kIdentity);
    ASSERT_EQ(SecTlsContext.conf.psk_len, 48u);
    EXPECT_NE(SecTlsContext.conf.psk, key_.data()); // a copy of its own
    EXPECT_EQ(Hex(SecTlsContext.conf.psk, 48), Hex(key));

    Client client(&wire_, key);
    // Not a handshake state, so a call that forgot to store the state would be noticed.
    UINT32 state = 99;
    ASSERT_EQ(Handshake(client, state), 0) << capture_.Text();
    EXPECT_EQ(state, 16u);
    EXPECT_EQ(SecTlsGetState(), 16u);
    EXPECT_STREQ(mbedtls_ssl_get_ciphersuite(&SecTlsContext.ssl), "TLS-PSK-WITH-AES-128-CBC-SHA256");
    EXPECT_STREQ(mbedtls_ssl_get_version(&SecTlsContext.ssl), "TLSv1.2");

    const std::string log = capture_.Text();
    for (const char* line : {
             "=> tls_client_init\n",
             "supported ciphersuite:TLS-PSK-WITH-AES-128-CBC-SHA256.\n",
             "supported ciphersuite:TLS-DHE-RSA-WITH-AES-128-CBC-SHA256.\n",
             "supported ciphersuite:TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256.\n",
             "Will print TLS Internal [ LEVEL 2 ] log.\n",
             " Seeding the random number generator...\n",
             "Setting up the TLS structure...\n",
             "<= tls_server_init tls context done.\n",
             "[===============--------------TLS HANDSHAKE DONE!!---------------===============]\n",
             "[ Maximum fragment length is 32768 ]\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // No certificate in this mode, and mbedTLS's own lines came through the debug hook.
    EXPECT_EQ(log.find("Peer certificate information"), std::string::npos);
    EXPECT_NE(log.find("=> handshake"), std::string::npos);
    // Even at this detailed level the pre-shared key must not show up in the log as hex.
    EXPECT_EQ(log.find(Hex(key)), std::string::npos);

    // One record of the largest content arrives whole.
    std::vector<unsigned char> data(kMaxContent);
    // The first term alone repeats every 256 bytes; mixing in i >> 7 makes a misplaced block
    // visible. Bytes 128 and 384 would both be 128, but become 128 ^ 1 = 129 and 128 ^ 3 = 131.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>((i * 131u) ^ (i >> 7));
    ASSERT_EQ(mbedtls_ssl_write(&client.ssl, data.data(), data.size()), static_cast<int>(kMaxContent));
    std::vector<BYTE> got(kMaxContent, 0);
    ASSERT_EQ(tls_read(got.data(), static_cast<INT32>(got.size())), static_cast<INT32>(kMaxContent));
    EXPECT_EQ(got, data);
    // An empty queue shows that a single tls_read took in the complete record and that the data
    // was not split over a second one.
    EXPECT_TRUE(wire_.toEndpoint.empty());

    // At state 16 the handshake is not run again: no transport call, no mbedTLS line.
    const int recvCalls = wire_.endpointRecvCalls, sendCalls = wire_.endpointSendCalls;
    // The capture keeps growing, so its length is noted before a step and only the text behind
    // that mark is searched. Otherwise lines from the first handshake would match here.
    const size_t mark = capture_.Text().size();
    state = 0;
    EXPECT_EQ(tls_handshake(&state), 0);
    EXPECT_EQ(state, 16u);
    EXPECT_EQ(wire_.endpointRecvCalls, recvCalls);
    EXPECT_EQ(wire_.endpointSendCalls, sendCalls);
    const std::string after = capture_.Text().substr(mark);
    EXPECT_NE(after.find("TLS already handshake done.\n"), std::string::npos);
    EXPECT_EQ(after.find("=> handshake"), std::string::npos) << after;

    SecTlsExit();
    EXPECT_TRUE(IsWiped(SecTlsContext));
    EXPECT_EQ(SecTlsGetState(), 0u);
    // In this order, with mbedTLS's own lines of the release between them.
    const std::string tail = capture_.Text();
    size_t at = 0;
    for (const char* line :
         {"=> SecTlsExit\n", "=> tls_ctx_free\n", "<= tls_ctx_free\n", "<= SecTlsExit\n"}) {
        // Each search starts where the previous line was found, so a line that was printed too
        // early is not accepted. Other output between the lines does no harm.
        at = tail.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
}

TEST_F(TlsEndpointTest, LevelChoosesTheTlsDebugThreshold)
{
    struct Case {
        UINT32 level;
        const char* line;
    };
    // The rows cover both edges: 7 is the last level without mbedTLS lines and 8 the first with
    // them. Levels 9 and 10 share threshold 2 and differ in the announced line.
    const Case cases[] = {
        {4, "Would not print any TLS Internal log.\n"},
        {7, "Would not print any TLS Internal log.\n"},
        {8, "Will print TLS Internal [ LEVEL 1 ] log.\n"},
        {9, "Will print TLS Internal [ LEVEL 2 ] log.\n"},
        {10, "Will ONLY print TLS Internal [ LEVEL 2 ] log.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const size_t mark = capture_.Text().size();
        SecTlsParam param = ServerParam(Key(16), c.level);
        // Set up again on each pass without SecTlsExit in between, which is allowed because
        // SecTlsInit releases the endpoint it finds.
        ASSERT_EQ(SecTlsInit(&param, SEC_TLS_SERVER), 0);
        EXPECT_EQ(sec_log_level, static_cast<INT32>(c.level));
        EXPECT_NE(capture_.Text().substr(mark).find(c.line), std::string::npos);
    }
}

TEST_F(TlsEndpointTest, BadKeyFailsAndWipesTheEndpoint)
{
    struct Case {
        const char* what;
        bool present;
        size_t length;
    };
    // 49 bytes is one more than the 48 that the other tests use with success. The second row has a
    // valid length, so the null pointer alone must cause the refusal.
    const Case cases[] = {{"49 bytes", true, 49}, {"no key", false, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A working endpoint is put in place first. Starting from an all-zero context, the wipe
        // check below would pass even if nothing had been wiped.
        ASSERT_NO_FATAL_FAILURE(InitServer(Key(48)));
        ASSERT_FALSE(IsWiped(SecTlsContext));

        const size_t mark = capture_.Text().size();
        SecTlsParam bad = ServerParam(Key(c.length));
        if (!c.present) bad.key_or_ca = nullptr;
        // -0x7100 is mbedTLS's code for bad input data. It comes back unchanged and is not turned
        // into one of the SEC_ERR codes.
        EXPECT_EQ(SecTlsInit(&bad, SEC_TLS_SERVER), -0x7100);
        EXPECT_TRUE(IsWiped(SecTlsContext));
        EXPECT_EQ(SecTlsGetState(), 0u);
        const std::string log = capture_.Text().substr(mark);
        EXPECT_NE(log.find("[FAILED] mbedtls_ssl_conf_psk failed with ret: -0x7100.\n"), std::string::npos);
        EXPECT_NE(log.find("[FAILED] Last error was: -0x7100 - "), std::string::npos);
        EXPECT_NE(log.find("[FAILED] <= tls_server_init error occurred  . Cleaning up...\n"),
                  std::string::npos);
        EXPECT_EQ(log.find("<= tls_server_init tls context done."), std::string::npos);
    }
}

TEST_F(TlsEndpointTest, UnknownEndpointFailsAfterTheOldEndpointWasWiped)
{
    SecTlsParam param = ServerParam(Key(48));
    ASSERT_EQ(SecTlsInit(&param, SEC_TLS_SERVER), 0);
    const size_t mark = capture_.Text().size();
    // The block is the same one that just succeeded, so the endpoint type 3 is the only thing
    // wrong.
    EXPECT_EQ(SecTlsInit(&param, 3), SEC_ERR_INVALID_PARAM);
    EXPECT_TRUE(IsWiped(SecTlsContext));
    const std::string log = capture_.Text().substr(mark);
    const size_t freed = log.find("<= tls_ctx_free\n");
    const size_t refused = log.find("[FAILED] ! Input invalid endpoint type, not server or client\n");
    ASSERT_NE(freed, std::string::npos);
    ASSERT_NE(refused, std::string::npos);
    // The earlier position in the log proves that the release came first. A wrong type therefore
    // costs the caller the old endpoint, unlike a missing callback, which leaves it in place.
    EXPECT_LT(freed, refused);
}

TEST_F(TlsEndpointTest, MissingBlockOrCallbackIsRefusedWithoutTouchingTheEndpoint)
{
    SecTlsParam good = ServerParam(Key(48));
    ASSERT_EQ(SecTlsInit(&good, SEC_TLS_SERVER), 0);
    // A byte copy of the live context, pointers included. If a refused call released or rebuilt
    // anything, the comparison at the end would show it.
    const std::vector<BYTE> before(reinterpret_cast<const BYTE*>(&SecTlsContext),
                                   reinterpret_cast<const BYTE*>(&SecTlsContext) + sizeof(SecTlsContext));

    size_t mark = capture_.Text().size();
    EXPECT_EQ(SecTlsInit(nullptr, SEC_TLS_SERVER), SEC_ERR_INVALID_PARAM);
    // The exact text matters: a null block is refused before the "=> tls_client_init" line, while
    // a missing callback is refused after it.
    EXPECT_EQ(capture_.Text().substr(mark), "[FAILED] ! Input invalid parameters.\n");

    struct Case {
        const char* what;
        void (*clear)(SecTlsParam&);
    };
    const Case cases[] = {
        {"no f_recv", [](SecTlsParam& p) { p.f_recv = nullptr; }},
        {"no f_send", [](SecTlsParam& p) { p.f_send = nullptr; }},
        {"no f_debug_print", [](SecTlsParam& p) { p.f_debug_print = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy of the good block, so exactly one callback is
        // missing.
        SecTlsParam param = good;
        c.clear(param);
        mark = capture_.Text().size();
        EXPECT_EQ(SecTlsInit(&param, SEC_TLS_SERVER), SEC_ERR_INVALID_PARAM);
        const std::string log = capture_.Text().substr(mark);
        // Searching backwards from position 0 can match only at the very start, so this checks
        // what the log begins with.
        EXPECT_EQ(log.rfind("=> tls_client_init\n[FAILED] Input parameter INVALID. pst_para:0x", 0), 0u)
            << log;
        EXPECT_NE(log.find(", f_recv:0x"), std::string::npos);
        EXPECT_NE(log.find(", f_debug_print:0x"), std::string::npos);
        // Two line ends mean the entry line and the refusal and nothing more, so no set-up or
        // release step has logged anything.
        EXPECT_EQ(Count(log, "\n"), 2u) << log;
    }
    const std::vector<BYTE> after(reinterpret_cast<const BYTE*>(&SecTlsContext),
                                  reinterpret_cast<const BYTE*>(&SecTlsContext) + sizeof(SecTlsContext));
    EXPECT_TRUE(before == after);

    mark = capture_.Text().size();
    // With no place to store the state, the call is refused before the handshake starts; the
    // receive counter below confirms that the transport was left alone.
    EXPECT_EQ(tls_handshake(nullptr), SEC_ERR_INVALID_PARAM);
    EXPECT_NE(capture_.Text().substr(mark).find("Input Invalid Parameter NULL pointer.\n"),
              std::string::npos);
    EXPECT_EQ(wire_.endpointRecvCalls, 0);
}

TEST_F(TlsEndpointTest, StarvedTransportStopsAfterTenAttempts)
{
    ASSERT_NO_FATAL_FAILURE(InitServer(Key(48)));
    // The second call shows that the limit of ten counts per call. The endpoint stays in the same
    // state and can be tried again once data is there.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const size_t mark = capture_.Text().size();
        const int recvBefore = wire_.endpointRecvCalls;
        UINT32 state = 99;
        EXPECT_EQ(tls_handshake(&state), SEC_ERR_TLS_IN_PROGRESS);
        EXPECT_EQ(wire_.endpointRecvCalls - recvBefore, 10); // one read per attempt
        // A server that has received nothing is still waiting for the client's first message. The
        // value is 1, the same number the log shows as SERVER STATE.
        EXPECT_EQ(state, static_cast<UINT32>(MBEDTLS_SSL_CLIENT_HELLO));
        EXPECT_EQ(SecTlsGetState(), state);

        const std::string log = capture_.Text().substr(mark);
        EXPECT_EQ(Count(log, "mbedtls return MBEDTLS_ERR_SSL_WANT_READ/WRITE: -0x6900. Will retry("), 10u);
        EXPECT_NE(log.find("Will retry(1/10)\n"), std::string::npos);
        EXPECT_NE(
            log.find("Will retry(10/10)\nCaller should prepared data before call this function again.\n"),
            std::string::npos);
        EXPECT_EQ(log.find("Will retry(11/10)"), std::string::npos);
        EXPECT_NE(log.find("SERVER STATE:1 ret 0x400401 means:[NTLS] Not error, Driver now is still in "
                           "handshaking progress.\n<= SecTlsHandshake. [STATE]:1.\n"),
                  std::string::npos)
            << log;
        // Running out of attempts is a normal result that asks for another call, so the failure
        // line must not be printed.
        EXPECT_EQ(log.find("TLS handshake failed"), std::string::npos);
    }
}

TEST_F(TlsEndpointTest, TransportWithoutDataEndsTheHandshake)
{
    ASSERT_NO_FATAL_FAILURE(InitServer(Key(48)));
    wire_.recvReturnsZero = true;
    UINT32 state = 99;
    EXPECT_EQ(tls_handshake(&state), SEC_ERR_TLS_NO_DATA);
    // One read is enough: an end of data stops the handshake at once, without the ten attempts an
    // empty queue gets.
    EXPECT_EQ(wire_.endpointRecvCalls, 1);
    EXPECT_EQ(state, static_cast<UINT32>(MBEDTLS_SSL_CLIENT_HELLO));
    const std::string log = capture_.Text();
    // mbedTLS turns a receive result of 0 into its connection-EOF code. Both log lines must end
    // with that code's text, which is taken from SecErrToString so that the wording lives in one
    // place.
    const std::string eof = std::string("(") + SecErrToString(MBEDTLS_ERR_SSL_CONN_EOF) + ")\n";
    EXPECT_NE(log.find("[FAILED] ! TLS recv callback function returned 0 bytes data" + eof),
              std::string::npos);
    EXPECT_NE(log.find("[FAILED] ! recv callback function returned 0 bytes data" + eof), std::string::npos);
    EXPECT_NE(log.find("SERVER STATE:1 ret 0x60000c means:"), std::string::npos) << log;
}

TEST_F(TlsEndpointTest, HandshakeWithAnotherKeyFailsWithTheMbedtlsCode)
{
    auto serverKey = Key(48);
    // One flipped bit in the last byte keeps the length valid, so set-up accepts the key. The
    // difference shows only when the endpoint checks the first message protected with it.
    serverKey[47] ^= 1;
    ASSERT_NO_FATAL_FAILURE(InitServer(serverKey));
    Client client(&wire_, Key(48));
    UINT32 state = 0;
    const INT32 ret = Handshake(client, state);
    EXPECT_LT(ret, 0);
    EXPECT_NE(ret, SEC_ERR_TLS_IN_PROGRESS);
    EXPECT_NE(SecTlsGetState(), 16u);
    char line[80];
    // Negates the code as an unsigned number to fit behind the printed minus sign: -0x7100 becomes
    // 0x7100. Finding this line in the log also proves that the code came from the endpoint and
    // not from the peer.
    std::snprintf(line, sizeof line, "[FAILED] ! TLS handshake failed with iret:-0x%x.\n",
                  0u - static_cast<unsigned>(ret));
    // The endpoint reads the client's Finished first and refuses it.
    EXPECT_NE(capture_.Text().find(line), std::string::npos) << capture_.Text();
}

TEST_F(TlsEndpointTest, ReadsWaitForACompleteRecord)
{
    const auto key = Key(48);
    ASSERT_NO_FATAL_FAILURE(InitServer(key));
    Client client(&wire_, key);
    ASSERT_NO_FATAL_FAILURE(Establish(client));

    std::vector<BYTE> buffer(64);
    size_t mark = capture_.Text().size();
    // The handshake is complete but the client has sent no data, so the queue is empty and the
    // read can only ask to be called again.
    EXPECT_EQ(tls_read(buffer.data(), 64), SEC_ERR_TLS_WANT_READ);
    std::string log = capture_.Text().substr(mark);
    EXPECT_NE(log.find("[FAILED] ! mbedtls want read again("), std::string::npos);
    // The log prints the code in decimal: 4195330 is 0x400402, between the 0x400401 and 0x400403
    // that other tests look for.
    EXPECT_NE(log.find("<= tls_read exit with ret:-4195330 tls [SERVER STATE]:16.\n"), std::string::npos)
        << log;

    // Half a record is still no record; the rest completes it.
    const char message[] = "finger data";
    ASSERT_EQ(mbedtls_ssl_write(&client.ssl, reinterpret_cast<const unsigned char*>(message), sizeof message),
              static_cast<int>(sizeof message));
    std::deque<unsigned char> record;
    // Takes the finished record off the wire so that it can be delivered in two parts.
    record.swap(wire_.toEndpoint);
    wire_.toEndpoint.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(record.size() / 2));
    // This read takes the first half off the queue. mbedTLS has to keep those bytes for the next
    // call, because the test does not send them again.
    EXPECT_EQ(tls_read(buffer.data(), 64), SEC_ERR_TLS_WANT_READ);
    wire_.toEndpoint.insert(wire_.toEndpoint.end(),
                            record.begin() + static_cast<std::ptrdiff_t>(record.size() / 2), record.end());
    // The result is 12: the 11 letters of the message and its terminating zero. Since the zero
    // travels too, the buffer can be compared as a C string.
    ASSERT_EQ(tls_read(buffer.data(), 64), static_cast<INT32>(sizeof message));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), message);
    EXPECT_EQ(capture_.Text().find(message), std::string::npos); // plaintext is never logged

    mark = capture_.Text().size();
    EXPECT_EQ(tls_read(nullptr, 64), SEC_ERR_INVALID_PARAM);
    EXPECT_NE(capture_.Text().substr(mark).find("[FAILED] ! Input invalid parameter, pctx:0x"),
              std::string::npos);

    // A peer that closes ends reads with mbedTLS's own code.
    ASSERT_EQ(mbedtls_ssl_close_notify(&client.ssl), 0);
    mark = capture_.Text().size();
    // An orderly close is reported with mbedTLS's code, -0x7880, so a caller can tell it from
    // SEC_ERR_TLS_WANT_READ, after which another read makes sense.
    EXPECT_EQ(tls_read(buffer.data(), 64), MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
    EXPECT_NE(capture_.Text().substr(mark).find("[FAILED] ! mbedtls_ssl_read ret(abs): 0x7880, means:"),
              std::string::npos);
}

TEST_F(TlsEndpointTest, NewInitAfterAHandshakeStartsAFreshEndpoint)
{
    const auto key = Key(32);
    ASSERT_NO_FATAL_FAILURE(InitServer(key));
    {
        Client client(&wire_, key);
        ASSERT_NO_FATAL_FAILURE(Establish(client));
        ASSERT_EQ(SecTlsGetState(), 16u);
    }
    ASSERT_NO_FATAL_FAILURE(InitServer(key));
    EXPECT_EQ(SecTlsGetState(), 0u);
    // Bytes left over from the first connection would be taken for the start of the new handshake,
    // so both queues are emptied before the second client connects.
    wire_.toEndpoint.clear();
    wire_.toPeer.clear();

    // The new endpoint runs a whole new handshake.
    Client second(&wire_, key);
    ASSERT_NO_FATAL_FAILURE(Establish(second));
}

TEST_F(TlsEndpointTest, CertificateModesRefuseACaThatDoesNotParse)
{
    // The PEM markers are in place but the content between them is not a certificate, so parsing
    // must fail.
    const std::string garbage =
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    for (UINT32 mode : {SEC_TLS_MODE_DHE_RSA, SEC_TLS_MODE_ECDHE_ECDSA}) {
        SCOPED_TRACE(mode);
        SecTlsParam good = ServerParam(Key(48));
        ASSERT_EQ(SecTlsInit(&good, SEC_TLS_SERVER), 0);

        SecTlsParam param = good;
        param.mode = mode;
        param.key_or_ca = reinterpret_cast<const BYTE*>(garbage.c_str());
        // The length includes the terminating zero, because mbedTLS treats a buffer as PEM text
        // only when its last counted byte is zero.
        param.key_or_ca_len = garbage.size() + 1;
        const size_t mark = capture_.Text().size();
        // The endpoint that worked a moment ago must be gone after this failure, just as after a
        // bad pre-shared key.
        const INT32 ret = SecTlsInit(&param, SEC_TLS_CLIENT);
        EXPECT_LT(ret, 0);
        EXPECT_TRUE(IsWiped(SecTlsContext));
        const std::string log = capture_.Text().substr(mark);
        char line[160];
        std::snprintf(line, sizeof line,
                      "Loading the CA root certificate ...\n[FAILED]  !  ca root "
                      "mbedtls_x509_crt_parse returned -0x%x\n",
                      0u - static_cast<unsigned>(ret));
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_NE(log.find("[FAILED] <= tls_server_init error occurred  . Cleaning up...\n"),
                  std::string::npos);
        EXPECT_EQ(log.find("Load the CA root certificate ok"), std::string::npos);
    }
}

// Certificates of a test CA made by the openssl command line: a CA, a server and a client signed
// by it, and a self-signed server certificate that the CA does not vouch for.
class CertificateFiles {
public:
    CertificateFiles() : dir_(std::filesystem::path(std::getenv("DIRO_ROOT")) / "certs")
    {
        std::filesystem::create_directories(dir_);
        const std::string key = "openssl ecparam -name prime256v1 -genkey -noout -out ";
        // The commands are joined with &&, so the first one that fails stops the rest and ok_
        // stays false. The keys are elliptic-curve keys because the suite under test signs with
        // ECDSA.
        std::string script = "cd '" + dir_.string() + "' && " + key + "ca.key && " +
                             "openssl req -x509 -new -key ca.key -subj /CN=tls-test-ca -days 2 -out ca.pem";
        for (const char* name : {"server", "client"}) {
            const std::string n = name;
            script += " && " + key + n + ".key && openssl req -new -key " + n + ".key -subj /CN=" + n +
                      " -out " + n + ".csr && openssl x509 -req -in " + n +
                      ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " + "-days 2 -out " + n + ".pem";
        }
        // Uses the same key and subject as the proper server certificate but signs itself. The
        // missing signature of the CA is the one thing that can make the client refuse it.
        script += " && openssl req -x509 -new -key server.key -subj /CN=server -days 2 -out rogue.pem";
        // The parentheses apply the redirection to the whole chain, so none of the commands writes
        // into the test output.
        ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    bool Ok() const { return ok_; }
    // A file's text with its terminating zero, as mbedTLS wants PEM data.
    std::string Pem(const char* name) const
    {
        std::ifstream in(dir_ / name);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        text.push_back('\0');
        return text;
    }

private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

// The pointer leads into the string itself, so the string must stay alive and unchanged for as
// long as the pointer is used.
const BYTE* Data(const std::string& text)
{
    return reinterpret_cast<const BYTE*>(text.data());
}

// A server with a certificate and the ECDHE-ECDSA suite, which asks for no client certificate.
struct CertServer : Peer {
    // The configuration stores pointers to the certificate and the key, so both are members and
    // live through the handshake.
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;

    CertServer(Wire* wire, const std::string& certPem, const std::string& keyPem)
        : Peer(MBEDTLS_SSL_IS_SERVER, MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256)
    {
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        EXPECT_EQ(mbedtls_x509_crt_parse(&cert, Data(certPem), certPem.size()), 0);
        EXPECT_EQ(mbedtls_pk_parse_key(&key, Data(keyPem), keyPem.size(), nullptr, 0), 0);
        EXPECT_EQ(mbedtls_ssl_conf_own_cert(&conf, &cert, &key), 0);
        // The server does not ask for a client certificate. The one given to the endpoint is
        // loaded and parsed at set-up, but this handshake does not prove that it is accepted.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        Connect(wire);
    }
    ~CertServer()
    {
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
    }
};

TEST_F(TlsEndpointTest, CertificateClientVerifiesTheServerAgainstItsCa)
{
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the openssl command is missing";
    const CertificateFiles files;
    ASSERT_TRUE(files.Ok()) << "openssl could not make the test certificates";
    const std::string ca = files.Pem("ca.pem"), cert = files.Pem("client.pem"), key = files.Pem("client.key");

    struct Case {
        const char* serverCert;
        INT32 expected;
    };
    for (const Case& c : {Case{"server.pem", 0}, Case{"rogue.pem", SEC_ERR_TLS_VERIFY}}) {
        SCOPED_TRACE(c.serverCert);
        // Starts each case with empty queues, so that messages of the previous handshake cannot
        // reach the new one.
        wire_ = Wire{};
        // The helper supplies the callbacks; its empty key is replaced below. In the certificate
        // modes key_or_ca carries the CA, and the endpoint becomes a client through the second
        // argument of SecTlsInit.
        SecTlsParam param = ServerParam({});
        param.mode = SEC_TLS_MODE_ECDHE_ECDSA;
        param.key_or_ca = Data(ca);
        // The size already counts the terminating zero that Pem appended, so no + 1 is needed
        // here.
        param.key_or_ca_len = ca.size();
        param.own_ca = Data(ca);
        param.own_ca_len = ca.size();
        param.cert = Data(cert);
        param.cert_len = cert.size();
        param.private_key = Data(key);
        param.private_key_len = key.size();
        size_t mark = capture_.Text().size();
        ASSERT_EQ(SecTlsInit(&param, SEC_TLS_CLIENT), 0) << capture_.Text().substr(mark);
        // 0xC023 is the registered number of TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256, the one
        // suite CertServer accepts.
        EXPECT_EQ(SecTlsContext.ciphersuites[0], 0xC023);
        std::string log = capture_.Text().substr(mark);
        EXPECT_NE(
            log.find("Loading the CA root certificate ...\nLoad the CA root certificate ok\n"
                     "Loading the Self CA root certificate ...\nLoad the Self CA root certificate ok\n"
                     "  . Loading the client/server cert. and key...\nLoad the Self CA root certificate ok\n"
                     " ok\n"),
            std::string::npos)
            << log;

        CertServer server(&wire_, files.Pem(c.serverCert), files.Pem("server.key"));
        mark = capture_.Text().size();
        UINT32 state = 0;
        // The same steps must end with 0 for the certificate signed by the CA and with
        // SEC_ERR_TLS_VERIFY for the self-signed one.
        EXPECT_EQ(Handshake(server, state), c.expected);
        log = capture_.Text().substr(mark);
        if (c.expected == 0) {
            EXPECT_EQ(state, 16u);
            EXPECT_STREQ(mbedtls_ssl_get_ciphersuite(&SecTlsContext.ssl),
                         "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256");
            EXPECT_NE(log.find("  . Peer certificate information    ...\n\n"), std::string::npos) << log;
            EXPECT_NE(log.find("      subject name      : CN=server\n"), std::string::npos) << log;
            EXPECT_NE(log.find("      issuer name       : CN=tls-test-ca\n"), std::string::npos) << log;
        } else {
            // A refused certificate must also keep the state short of 16, so that a caller looking
            // only at the state does not take the connection as established.
            EXPECT_NE(state, 16u);
            EXPECT_NE(log.find("[FAILED]  ! Verify peer's certification FAILED.\n"
                               "Peer The certificate is not correctly signed by the trusted CA\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("ret 0x400403 means:Verify peer's identity or certification failed.\n"),
                      std::string::npos);
        }
    }
}

// --- Interop with the openssl command line over a loopback socket ---

using Clock = std::chrono::steady_clock;

// Turns a deadline into a time-out for poll. It returns 0 once the deadline has passed, because
// poll would take a negative number as "wait for ever".
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Never blocks: with no bytes waiting it reports WANT_READ, so tls_handshake and tls_read return
// and the test can wait with a time limit. A result of 0, the peer's close, is passed on as it is.
int SocketRecv(void* ctx, unsigned char* buf, size_t len)
{
    const ssize_t n = ::recv(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ
                                                   : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}
// MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE could end
// the whole test process. A full socket buffer becomes WANT_WRITE.
int SocketSend(void* ctx, const unsigned char* buf, size_t len)
{
    const ssize_t n = ::send(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                   : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// Waits until the socket has bytes (or the peer closed); false on time-out.
bool WaitReadable(int fd, Clock::time_point deadline)
{
    pollfd p{fd, POLLIN, 0};
    int ret;
    // A signal can interrupt poll. The time left is worked out again on each pass, so
    // interruptions do not extend the deadline.
    while ((ret = ::poll(&p, 1, Remaining(deadline))) < 0 && errno == EINTR) {
    }
    // poll reports a hang-up or an error even though only POLLIN was asked for, so those also
    // count as readable.
    return ret > 0;
}

// The openssl client process with its standard input as a pipe; always stopped and reaped. It
// inherits the write end of a second pipe, whose read end sees the hang-up when the process ends.
class OpensslClient {
public:
    // Its error output goes to the file, shown with any failure.
    OpensslClient(std::vector<std::string> args, std::string errorFile) : errorFile_(std::move(errorFile))
    {
        int in[2], alive[2];
        // With O_CLOEXEC the program started in the child does not inherit the parent's ends. If
        // it held the write end of its own input, it would never see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(alive, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            // pid_ is still -1 here, so Started reports false and the destructor has no process to
            // stop.
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::fcntl(alive[1], F_SETFD, 0); // kept across exec
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDOUT_FILENO);
            const int errors = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errors >= 0) ::dup2(errors, STDERR_FILENO);
            // execvp needs an array of writable strings that ends with a null pointer. The entries
            // point into args, which stays alive until the new program replaces this one.
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(alive[1]);
        // The parent has just closed its copies of the child's ends. If it kept the write end of
        // the second pipe, the hang-up that marks the end of the process would never arrive.
        stdin_ = in[1];
        alive_ = alive[0];
        // fork failed, so there will be no child to use the pipes, and the parent's ends are
        // closed right away.
        if (pid_ < 0) {
            CloseInput();
            ::close(alive_);
            alive_ = -1;
        }
    }
    // Ends the client's input, gives it five seconds to stop by itself and then kills it. The wait
    // after the kill removes the process entry. alive_ is closed last because Reap polls it.
    ~OpensslClient()
    {
        CloseInput();
        if (pid_ > 0 && !Reap(Clock::now() + std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (alive_ >= 0) ::close(alive_);
    }
    OpensslClient(const OpensslClient&) = delete;
    OpensslClient& operator=(const OpensslClient&) = delete;

    bool Started() const { return pid_ > 0; }
    // Reads the file anew at each call, so a failure message shows what the client has written up
    // to that moment.
    std::string Errors() const
    {
        std::ifstream in(errorFile_);
        return "openssl said: " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    // True only if the pipe took the whole text in one write. The pipe buffers it, so a short line
    // can be written before the client reads its input.
    bool Write(const std::string& text) const
    {
        return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput()
    {
        if (stdin_ >= 0) ::close(stdin_);
        // Marks the pipe as closed, so the test and the destructor can both call this without
        // closing the descriptor twice.
        stdin_ = -1;
    }
    // Waits for the process to end before the deadline; true once it is reaped.
    bool Reap(Clock::time_point deadline)
    {
        // Covers a client that never started and one already reaped. Going on with -1 would make
        // waitpid wait for any child of the test process.
        if (pid_ <= 0) return true;
        if (!WaitReadable(alive_, deadline)) return false; // the hang-up counts as readable
        ::waitpid(pid_, nullptr, 0);
        // Forgets the process once it is reaped, so the destructor neither waits for nor signals a
        // number the system may have given to another process.
        pid_ = -1;
        return true;
    }

private:
    std::string errorFile_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int alive_ = -1;
};

// Closes its descriptor when it goes out of scope, so an ASSERT that leaves the test early does
// not leak it. A value of -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(TlsEndpointTest, OpensslClientCompletesHandshakeAndSendsData)
{
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the openssl command is missing";

    Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(listener.fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. getsockname reads
    // the chosen number back for the client's command line.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the client does, so its connection is queued by the kernel even
    // though accept comes later.
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    socklen_t addrLen = sizeof addr;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &addrLen), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    const auto key = Key(48);
    // The client gets the same key as hex, the same identity and openssl's own name for the
    // endpoint's suite. The -quiet option also keeps it running when its input ends, so it is the
    // close of the connection that stops it.
    OpensslClient openssl({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-psk", Hex(key),
                           "-psk_identity", kIdentity, "-tls1_2", "-cipher", "PSK-AES128-CBC-SHA256",
                           "-quiet"},
                          (std::filesystem::path(std::getenv("DIRO_ROOT")) / "openssl-errors.txt").string());
    ASSERT_TRUE(openssl.Started());
    const std::string line = "finger data from openssl\n";
    ASSERT_TRUE(openssl.Write(line)); // sent by the client once its handshake is done

    // One deadline covers the connection, the handshake and the data, so the three waits together
    // cannot take more than 20 seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    ASSERT_TRUE(WaitReadable(listener.fd, deadline))
        << "openssl did not connect within the time limit. " << openssl.Errors();
    Fd conn{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(conn.fd, 0);

    SecTlsParam param = ServerParam(key);
    param.f_recv = SocketRecv;
    param.f_send = SocketSend;
    // The callbacks read the descriptor through this pointer on each call, so conn must stay in
    // place while the endpoint is in use.
    param.context = &conn.fd;
    ASSERT_EQ(SecTlsInit(&param, SEC_TLS_SERVER), 0);

    UINT32 state = 0;
    INT32 ret;
    // When the socket is empty, the attempts of one call are used up at once. Waiting for bytes
    // between calls keeps the loop from spinning and puts the deadline on each round.
    while ((ret = tls_handshake(&state)) == SEC_ERR_TLS_IN_PROGRESS) {
        ASSERT_TRUE(WaitReadable(conn.fd, deadline))
            << "the handshake did not finish within the time limit (state " << state << "). "
            << openssl.Errors();
    }
    ASSERT_EQ(ret, 0) << capture_.Text() << openssl.Errors();
    EXPECT_EQ(state, 16u);
    EXPECT_STREQ(mbedtls_ssl_get_ciphersuite(&SecTlsContext.ssl), "TLS-PSK-WITH-AES-128-CBC-SHA256");

    std::string received;
    std::vector<BYTE> buffer(256);
    // The line may arrive in more than one record, so the pieces are joined until its full length
    // is there.
    while (received.size() < line.size()) {
        ret = tls_read(buffer.data(), static_cast<INT32>(buffer.size()));
        if (ret == SEC_ERR_TLS_WANT_READ) {
            ASSERT_TRUE(WaitReadable(conn.fd, deadline))
                << "no application data within the time limit. " << openssl.Errors();
            continue;
        }
        // Only a positive count moves the loop forward. A result of 0 is treated as a failure too,
        // since it would otherwise repeat without end.
        ASSERT_GT(ret, 0) << "read failed: " << SecErrToString(ret) << ". " << openssl.Errors();
        received.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(ret));
    }
    EXPECT_EQ(received, line);

    // Closing the connection ends the client.
    SecTlsExit();
    ::close(conn.fd);
    // Tells the Fd object that the descriptor is already closed. Its destructor would otherwise
    // close the same number again, by then perhaps in use for something else.
    conn.fd = -1;
    openssl.CloseInput();
    // A client that ends in time is reaped here, and the destructor then finds nothing left to
    // wait for or kill.
    EXPECT_TRUE(openssl.Reap(Clock::now() + std::chrono::seconds(10)))
        << "openssl did not end after the close. " << openssl.Errors();
}

} // namespace
