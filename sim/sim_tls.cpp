/*
 * Runs an mbedTLS client entirely in memory and wraps its records into packages for the host.
 * Start sets up the library and writes the client hello, Receive feeds in the host's bytes until
 * the handshake is done, and Seal then encrypts messages. The library reads from the queue in and
 * writes to the buffer out through two callbacks, and TakeRecords cuts out into whole records. Any
 * failure in Start or Receive resets the session but keeps its error code for LastError.
 */
#include "sim/sim_tls.h"

#include <algorithm>
#include <deque>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/ssl.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

constexpr std::size_t kRecordHead = 5; // content type, version, u16 big-endian length
constexpr unsigned char kPersonalisation[] = "diro-sim-mcu-tls";

} // namespace

std::vector<std::uint8_t> SimPackageTlsRecord(std::span<const std::uint8_t> record)
{
    // The package header holds a 16-bit length, so a longer record gives an empty result instead
    // of a cut one.
    if (record.size() > 0xFFFF) return {};
    std::vector<std::uint8_t> out(kSimHeaderSize);
    SimHeaderMake(kSimTypeTls, 0, static_cast<std::uint16_t>(record.size()), out.data());
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

std::vector<std::uint8_t> SimPackageSecureMessage(std::uint8_t cmd, std::span<const std::uint8_t> clear,
                                                  std::span<const std::uint8_t> record)
{
    // The 9-byte head counts towards the 16-bit length too, which leaves at most 65,526 bytes for
    // the record.
    if (clear.size() != kSimTlsClearBytes || record.size() > 0xFFFF - kSimTlsClearHead) return {};
    std::vector<std::uint8_t> out(kSimHeaderSize + kSimTlsClearHead, 0);
    SimHeaderMake(kSimTypeTls, kSimFlagClearHead,
                  static_cast<std::uint16_t>(kSimTlsClearHead + record.size()), out.data());
    // Head bytes 0, 2 and 3 are not read by the host.
    out[kSimHeaderSize + 1] = cmd;
    // The clear bytes fill the end of the head: 9 - 5 = 4, so they take head bytes 4 to 8.
    std::copy(clear.begin(), clear.end(),
              out.begin() + kSimHeaderSize + kSimTlsClearHead - kSimTlsClearBytes);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Holds everything the library points into. The ssl context refers to conf, conf to drbg and
// suites, and the callbacks to this object, so it sits on the heap at a fixed address.
struct SimTlsClient::State {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    // The library keeps a pointer to this list instead of copying it, and the 0 marks its end.
    int suites[2] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256, 0};
    bool active = false;
    bool established = false;
    int lastError = 0;
    std::deque<std::uint8_t> in;   // the host's bytes not read yet
    std::vector<std::uint8_t> out; // written, not yet handed on as records

    State() { Init(); }
    ~State() { Free(); }

    void Init()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
    }
    // Leaves the contexts unusable until Init runs again. It does not touch lastError, and records
    // not yet taken are lost.
    void Free()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf); // wipes its copy of the key
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        std::fill(out.begin(), out.end(), 0);
        out.clear();
        in.clear();
        active = established = false;
    }

    // Takes everything at once, so the library never has to wait to write.
    static int Send(void* context, const unsigned char* buffer, std::size_t length)
    {
        auto* self = static_cast<State*>(context);
        self->out.insert(self->out.end(), buffer, buffer + length);
        return static_cast<int>(length);
    }
    static int Recv(void* context, unsigned char* buffer, std::size_t length)
    {
        auto* self = static_cast<State*>(context);
        // An empty queue means "not yet": the library stops and picks up from the same place on
        // the next call. A return of 0 would mean the connection had closed.
        if (self->in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        const std::size_t n = std::min(length, self->in.size());
        std::copy_n(self->in.begin(), n, buffer);
        self->in.erase(self->in.begin(), self->in.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }

    // Runs the handshake as far as the bytes in hand allow; false on a failure.
    bool Handshake()
    {
        const int ret = mbedtls_ssl_handshake(&ssl);
        if (ret == 0) {
            established = true;
            return true;
        }
        // Waiting for the host is no failure, so true does not mean the handshake is complete;
        // established tells that.
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
        lastError = ret;
        return false;
    }
};

SimTlsClient::SimTlsClient() : state_(std::make_unique<State>()) {}

SimTlsClient::~SimTlsClient() = default;

bool SimTlsClient::Start(std::span<const std::uint8_t> key, const std::string& identity)
{
    Reset();
    State& s = *state_;
    int ret = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, kPersonalisation,
                                    sizeof kPersonalisation - 1);
    if (ret == 0)
        ret = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret == 0) {
        mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
        mbedtls_ssl_conf_ciphersuites(&s.conf, s.suites);
        // Equal lower and upper bounds allow one version only: 3.3 is how TLS 1.2 is numbered on
        // the wire.
        mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        ret = mbedtls_ssl_conf_psk(&s.conf, key.data(), key.size(),
                                   reinterpret_cast<const unsigned char*>(identity.data()), identity.size());
    }
    if (ret == 0) ret = mbedtls_ssl_setup(&s.ssl, &s.conf);
    // Reset zeroes lastError, so the code is stored after it; ret is a local and survives.
    if (ret != 0) {
        Reset();
        s.lastError = ret;
        return false;
    }
    // Has to come before the first handshake step, which already writes the client hello through
    // Send.
    mbedtls_ssl_set_bio(&s.ssl, &s, State::Send, State::Recv, nullptr);
    s.active = true;
    // The input queue is empty here, so this step normally writes the hello and stops, waiting for
    // the host's answer.
    if (!s.Handshake()) {
        const int error = s.lastError;
        Reset();
        s.lastError = error;
        return false;
    }
    return true;
}

// Free and Init go together, so the contexts are always ready for another Start or for the
// destructor.
void SimTlsClient::Reset()
{
    state_->Free();
    state_->Init();
    state_->lastError = 0;
}

bool SimTlsClient::Active() const
{
    return state_->active;
}

bool SimTlsClient::Established() const
{
    return state_->established;
}

bool SimTlsClient::Receive(std::span<const std::uint8_t> bytes)
{
    State& s = *state_;
    if (!s.active) return false;
    s.in.insert(s.in.end(), bytes.begin(), bytes.end());
    bool ok = true;
    if (!s.established) {
        ok = s.Handshake();
    } else {
        // The host sends no application data: what comes now ends the session (an alert).
        unsigned char scratch[64];
        const int ret = mbedtls_ssl_read(&s.ssl, scratch, sizeof scratch);
        mbedtls_platform_zeroize(scratch, sizeof scratch);
        // An alert that has only partly arrived keeps the session up. Application data ends it as
        // well: a read of 12 bytes gives false with an error code of 0, as the library itself
        // reported no error.
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            s.lastError = ret < 0 ? ret : 0;
            ok = false;
        }
    }
    // The reset also discards records not yet taken, so after false TakeRecords returns nothing
    // until a new Start.
    if (!ok) {
        const int error = s.lastError;
        Reset();
        s.lastError = error;
    }
    return ok;
}

bool SimTlsClient::Seal(std::span<const std::uint8_t> plaintext)
{
    State& s = *state_;
    if (!s.established || plaintext.empty() || plaintext.size() > kSimTlsMaxPlaintext) return false;
    const int ret = mbedtls_ssl_write(&s.ssl, plaintext.data(), plaintext.size());
    // The library may accept fewer bytes than asked when its fragment limit is lower. That counts
    // as a failure, with code 0, because a message has to fit in one record.
    if (ret != static_cast<int>(plaintext.size())) {
        s.lastError = ret < 0 ? ret : 0;
        return false;
    }
    return true;
}

// Leaves an incomplete record at the end of out for a later call; a record taken is not returned
// twice.
std::vector<std::vector<std::uint8_t>> SimTlsClient::TakeRecords()
{
    State& s = *state_;
    std::vector<std::vector<std::uint8_t>> records;
    std::size_t at = 0;
    while (s.out.size() - at >= kRecordHead) {
        // The length is big-endian and excludes the 5-byte head: bytes 01 10 mean 272, so the
        // record takes 277 bytes. With 300 in the buffer, one record is taken and 23 bytes stay.
        const std::size_t size = kRecordHead + (std::size_t{s.out[at + 3]} << 8 | s.out[at + 4]);
        if (s.out.size() - at < size) break;
        records.emplace_back(s.out.begin() + static_cast<std::ptrdiff_t>(at),
                             s.out.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    s.out.erase(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(at));
    return records;
}

int SimTlsClient::LastError() const
{
    return state_->lastError;
}

} // namespace diro::sim
