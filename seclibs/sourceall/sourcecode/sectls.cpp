// The process-wide TLS 1.2 endpoint over mbedTLS: set-up for the pre-shared-key and the two
// certificate modes, the handshake driven in bounded bursts, application-data reads and the
// release that wipes every key copy.
#include "seclibs/sourceall/sourcecode/sectls.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "mbedtls/debug.h"
#include "mbedtls/error.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

// Runs one TLS 1.2 connection over callbacks supplied by the caller. tls_init releases what the
// given context held, then loads credentials, builds the configuration and attaches the callbacks;
// on failure it releases everything again. tls_handshake and tls_read take no context and work on
// this global one, so it must be the one given to tls_init before them. Both turn mbedTLS's
// want-read and want-write results into library codes that ask the caller to call again.
// tls_ctx_free returns the global context to all zeros, after which a new tls_init is needed.
SecTlsCtx SecTlsContext;

namespace {

// The caller's function pointers go to mbedtls_ssl_set_bio without a cast or wrapper, so the
// signatures must be identical.
static_assert(std::is_same_v<SecTlsRecvFunc, mbedtls_ssl_recv_t*>);
static_assert(std::is_same_v<SecTlsSendFunc, mbedtls_ssl_send_t*>);

constexpr int kSuitePsk = MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256;                // 0xAE
constexpr int kSuiteDheRsa = MBEDTLS_TLS_DHE_RSA_WITH_AES_128_CBC_SHA256;         // 0x67
constexpr int kSuiteEcdheEcdsa = MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256; // 0xC023
static_assert(kSuitePsk == 0xAE && kSuiteDheRsa == 0x67 && kSuiteEcdheEcdsa == 0xC023);

// The identity the peer expects with the pre-shared key; a protocol constant, not a secret.
constexpr char kPskIdentity[] = "Nippqz_eotoquvi";
// The terminating zero is left out, since the identity is sent as counted bytes.
constexpr size_t kPskIdentityLen = sizeof(kPskIdentity) - 1;
static_assert(kPskIdentityLen == 15);
// Tied to the limit of the mbedTLS build, so a change there stops the compilation here.
constexpr UINT64 kPskMaxLen = 48;
static_assert(kPskMaxLen == MBEDTLS_PSK_MAX_LEN);

// Personalisation of the DRBG seed.
constexpr char kDrbgPersonalisation[] = "diro-tls-endpoint";
static_assert(sizeof(kDrbgPersonalisation) - 1 == 17);

constexpr int kHandshakeTries = 10;
constexpr size_t kErrTextLen = 100;
constexpr size_t kPeerInfoLen = 5120;
constexpr size_t kVerifyInfoLen = 512;

// mbedTLS codes are logged by their magnitude.
unsigned Magnitude(int code)
{
    // Subtracting in unsigned arithmetic avoids the overflow that negating the lowest int would
    // cause. For example, -0x6900 is logged as 6900 after the 0x of the format.
    return code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
}

bool IsWant(int ret)
{
    return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE;
}

bool IsCertificateMode(UINT32 mode)
{
    return mode == SEC_TLS_MODE_DHE_RSA || mode == SEC_TLS_MODE_ECDHE_ECDSA;
}

// Accepts a context that is all zeros or was set up earlier, but not uninitialised memory, because
// the release functions follow the pointers they find. The SSL context is freed before the
// configuration because it points to it. The final wipe leaves all zeros, so a second call is
// harmless.
void _tls_ctx_free(SecTlsCtx* ctx)
{
    SEC_LOG(4, "=> tls_ctx_free");
    mbedtls_x509_crt_free(&ctx->trusted_chain);
    mbedtls_x509_crt_free(&ctx->own_chain);
    mbedtls_pk_free(&ctx->private_key); // wipes the key context
    mbedtls_ssl_free(&ctx->ssl);
    // Wipes and frees the DH parameters, the pre-shared key and identity copies and the
    // own-certificate list, then wipes the configuration.
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_ctr_drbg_free(&ctx->drbg); // wipes the DRBG and its AES context
    mbedtls_entropy_free(&ctx->entropy);
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
    SEC_LOG(4, "<= tls_ctx_free");
}

// Parses one certificate (or a PEM bundle) into a chain; a negative code when none parsed.
int _tls_parse_crt(mbedtls_x509_crt* chain, const BYTE* data, UINT64 length)
{
    // A positive result counts the certificates of a PEM bundle that failed while others were
    // loaded, which is why callers test for a negative result only. For PEM input the length must
    // include the terminating zero.
    return mbedtls_x509_crt_parse(chain, data, static_cast<size_t>(length));
}

// Parses the own CA into a chain, with its log lines.
int _tls_parse_self_ca(mbedtls_x509_crt* chain, const SecTlsParam* param)
{
    // Parsing appends to the chain, so certificates already loaded into it stay in front.
    int ret = _tls_parse_crt(chain, param->own_ca, param->own_ca_len);
    if (ret < 0) {
        SEC_LOG(4, "[FAILED]  !  self ca mbedtls_x509_crt_parse returned -0x%x", Magnitude(ret));
        return ret;
    }
    SEC_LOG(4, "Load the Self CA root certificate ok");
    return 0;
}

// Modes 2 and 4: the trusted chain, the own chain and the private key.
int _tls_load_credentials(const SecTlsParam* param, SecTlsCtx* ctx)
{
    // The trusted chain ends up with the peer's CA and the own CA, so a peer certificate issued
    // under either can be verified.
    SEC_LOG(4, "Loading the CA root certificate ...");
    int ret = _tls_parse_crt(&ctx->trusted_chain, param->key_or_ca, param->key_or_ca_len);
    if (ret < 0) {
        SEC_LOG(4, "[FAILED]  !  ca root mbedtls_x509_crt_parse returned -0x%x", Magnitude(ret));
        return ret;
    }
    SEC_LOG(4, "Load the CA root certificate ok");

    SEC_LOG(4, "Loading the Self CA root certificate ...");
    if ((ret = _tls_parse_self_ca(&ctx->trusted_chain, param)) != 0) return ret;

    SEC_LOG(4, "  . Loading the client/server cert. and key...");
    // The own certificate must be parsed before the CA: the first entry of the chain is the one
    // matched with the private key and presented first to the peer.
    ret = _tls_parse_crt(&ctx->own_chain, param->cert, param->cert_len);
    if (ret < 0) {
        SEC_LOG(4, " [FAILED] ! mbedtls_x509_crt_parse returned -0x%x", Magnitude(ret));
        return ret;
    }
    if ((ret = _tls_parse_self_ca(&ctx->own_chain, param)) != 0) return ret;

    // No password is passed, so an encrypted private key fails here.
    ret = mbedtls_pk_parse_key(&ctx->private_key, param->private_key,
                               static_cast<size_t>(param->private_key_len), nullptr, 0);
    if (ret != 0) {
        SEC_LOG(4, "[FAILED] ! mbedtls_pk_parse_key returned -0x%x", Magnitude(ret));
        return ret;
    }
    SEC_LOG(4, " ok");
    return 0;
}

// Installs the library's print callback and level, and the matching mbedTLS debug threshold.
void _tls_set_logging(const SecTlsParam* param)
{
    // The callback and level are replaced first, so the messages below already follow the new
    // settings. They apply to the whole library, not just to this context.
    sec_f_print = param->f_debug_print;
    sec_log_level = static_cast<INT32>(param->level);
    if (param->level < 8) {
        mbedtls_debug_set_threshold(0);
        SEC_LOG(4, "Would not print any TLS Internal log.");
    } else if (param->level == 8) {
        mbedtls_debug_set_threshold(1);
        SEC_LOG(4, "Will print TLS Internal [ LEVEL 1 ] log.");
    } else if (param->level == 9) {
        mbedtls_debug_set_threshold(2);
        SEC_LOG(4, "Will print TLS Internal [ LEVEL 2 ] log.");
    } else {
        mbedtls_debug_set_threshold(2);
        SEC_LOG(4, "Will ONLY print TLS Internal [ LEVEL 2 ] log.");
    }
}

// The credentials of the mode and the forced ciphersuite; any other mode gets neither.
int _tls_set_credentials(const SecTlsParam* param, SecTlsCtx* ctx)
{
    if (IsCertificateMode(param->mode)) {
        // The configuration stores pointers to the chains and the key rather than copies, so they
        // live in the context beside it and must not be freed while it is in use.
        mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->trusted_chain, nullptr);
        int ret = mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->own_chain, &ctx->private_key);
        if (ret != 0) {
            SEC_LOG(4, " [FAILED] ! mbedtls_ssl_conf_own_cert returned -0x%x", Magnitude(ret));
            return ret;
        }
        ctx->ciphersuites[0] = param->mode == SEC_TLS_MODE_DHE_RSA ? kSuiteDheRsa : kSuiteEcdheEcdsa;
    } else if (param->mode == SEC_TLS_MODE_PSK) {
        // Preset so that a NULL key, or one longer than 48 bytes, is reported as bad input without
        // calling mbedTLS.
        int ret = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        if (param->key_or_ca != nullptr && param->key_or_ca_len <= kPskMaxLen) {
            // Replaces any earlier key and identity by copies of these.
            ret =
                mbedtls_ssl_conf_psk(&ctx->conf, param->key_or_ca, static_cast<size_t>(param->key_or_ca_len),
                                     reinterpret_cast<const unsigned char*>(kPskIdentity), kPskIdentityLen);
        }
        if (ret != 0) {
            SEC_LOG(4, "[FAILED] mbedtls_ssl_conf_psk failed with ret: -0x%X.", Magnitude(ret));
            return ret;
        }
        ctx->ciphersuites[0] = kSuitePsk;
    }
    // mbedTLS reads the list up to a zero. With one suite in front of it, the peer must accept
    // that suite or the handshake fails.
    ctx->ciphersuites[1] = 0;
    return 0;
}

// Every step of the set-up after the argument check; the first failure's code.
int _tls_setup(const SecTlsParam* param, SecTlsCtx* ctx, UINT32 endpoint)
{
    for (int id : {kSuitePsk, kSuiteDheRsa, kSuiteEcdheEcdsa}) {
        if (const mbedtls_ssl_ciphersuite_t* info = mbedtls_ssl_ciphersuite_from_id(id); info != nullptr)
            SEC_LOG(4, "supported ciphersuite:%s.\n", info->name);
    }

    // Releases an earlier connection and zeroes the context, which the steps below build on. It
    // runs before the endpoint is checked, so even a call with an invalid endpoint ends the
    // previous connection.
    _tls_ctx_free(ctx);
    int role;
    if (endpoint == SEC_TLS_CLIENT) {
        role = MBEDTLS_SSL_IS_CLIENT;
    } else if (endpoint == SEC_TLS_SERVER) {
        role = MBEDTLS_SSL_IS_SERVER;
    } else {
        SEC_LOG(4, "[FAILED] ! Input invalid endpoint type, not server or client");
        return SEC_ERR_INVALID_PARAM;
    }

    // Initialised before any step that can fail, so that the clean-up in tls_init meets only valid
    // contexts.
    mbedtls_ssl_init(&ctx->ssl);
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    mbedtls_entropy_init(&ctx->entropy);
    // In the pre-shared-key mode these three stay zeroed, a state their release functions also
    // accept.
    if (IsCertificateMode(param->mode)) {
        mbedtls_x509_crt_init(&ctx->trusted_chain);
        mbedtls_x509_crt_init(&ctx->own_chain);
        mbedtls_pk_init(&ctx->private_key);
    }

    // From here on lines go to this caller's callback; earlier ones went to the callback of a
    // previous set-up, if there was one.
    _tls_set_logging(param);

    SEC_LOG(4, " Seeding the random number generator...");
    int ret = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                                    reinterpret_cast<const unsigned char*>(kDrbgPersonalisation),
                                    sizeof(kDrbgPersonalisation) - 1);
    if (ret != 0) {
        SEC_LOG(4, " [FAILED]  ! mbedtls_ctr_drbg_seed returned -0x%x", Magnitude(ret));
        return ret;
    }
    SEC_LOG(4, " ok\n");

    if (IsCertificateMode(param->mode) && (ret = _tls_load_credentials(param, ctx)) != 0) return ret;

    SEC_LOG(4, "Setting up the TLS structure...");
    // Must precede the other configuration calls, because it fills in defaults for the
    // authentication mode, versions and ciphersuites that they then replace.
    ret = mbedtls_ssl_config_defaults(&ctx->conf, role, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        SEC_LOG(4, "[FAILED]  ! mbedtls_ssl_config_defaults returned -0x%x", Magnitude(ret));
        return ret;
    }
    // Set explicitly because the server default does not ask for a client certificate. In the
    // certificate modes both sides therefore have to present a valid one.
    mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->drbg);
    mbedtls_ssl_conf_dbg(&ctx->conf, SecTlsDebugCallback, nullptr);
    if ((ret = mbedtls_ssl_conf_max_frag_len(&ctx->conf, MBEDTLS_SSL_MAX_FRAG_LEN_NONE)) != 0) return ret;

    if ((ret = _tls_set_credentials(param, ctx)) != 0) return ret;
    // Version 3.3 on the wire is TLS 1.2; equal minimum and maximum values rule out every other
    // version.
    mbedtls_ssl_conf_min_version(&ctx->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&ctx->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // Only the pointer is kept, so the list is a member of the context and not a local array.
    mbedtls_ssl_conf_ciphersuites(&ctx->conf, ctx->ciphersuites);

    // Allocates the input and output record buffers for the build's 32,768-byte content.
    if ((ret = mbedtls_ssl_setup(&ctx->ssl, &ctx->conf)) != 0) {
        SEC_LOG(4, " [FAILED] ! mbedtls_ssl_setup returned -0x%x", Magnitude(ret));
        return ret;
    }
    SEC_LOG(4, " ok");

    // The callbacks and their context argument are kept for the life of the connection, so what
    // that argument points to must stay valid until the release. The last argument, a receive
    // function with timeout, is not needed for a stream transport.
    mbedtls_ssl_set_bio(&ctx->ssl, param->context, param->f_send, param->f_recv, nullptr);
    if ((ret = mbedtls_ssl_session_reset(&ctx->ssl)) != 0) {
        SEC_LOG(4, "[FAILED]  mbedtls_ssl_session_reset with ret:-0x%x.", Magnitude(ret));
        return ret;
    }
    return 0;
}

// The result of a handshake that ended without error.
void _tls_log_handshake_done(const mbedtls_ssl_context* ssl)
{
    if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(ssl); peer != nullptr) {
        SEC_LOG(4, "  . Peer certificate information    ...\n");
        // The text can be up to 5,119 characters, but the logger cuts a message at 2,045, so a
        // long certificate description appears only in part.
        std::array<char, kPeerInfoLen> info{};
        mbedtls_x509_crt_info(info.data(), info.size(), "      ", peer);
        SEC_LOG(4, "%s\n", info.data());
    }
    SEC_LOG(4, "[===============--------------TLS HANDSHAKE DONE!!---------------===============]");
    SEC_LOG(4, "[ Maximum fragment length is %u ]",
            static_cast<unsigned>(mbedtls_ssl_get_output_max_frag_len(ssl)));
}

} // namespace

INT32 tls_init(const SecTlsParam* param, SecTlsCtx* ctx, UINT32 endpoint)
{
    SEC_LOG(4, "=> tls_client_init");
    if (param == nullptr || param->f_recv == nullptr || param->f_send == nullptr ||
        param->f_debug_print == nullptr || ctx == nullptr) {
        SEC_LOG(
            4,
            "[FAILED] Input parameter INVALID. pst_para:0x%p, f_recv:0x%p, f_send:0x%p, f_debug_print:0x%p.",
            static_cast<const void*>(param),
            param != nullptr ? reinterpret_cast<void*>(param->f_recv) : nullptr,
            param != nullptr ? reinterpret_cast<void*>(param->f_send) : nullptr,
            param != nullptr ? reinterpret_cast<void*>(param->f_debug_print) : nullptr);
        return SEC_ERR_INVALID_PARAM;
    }

    // The set-up returns at its first failure without releasing anything; the release for all of
    // those exits is done once, below.
    const int ret = _tls_setup(param, ctx, endpoint);
    if (ret == 0) {
        SEC_LOG(4, "<= tls_server_init tls context done.");
        return 0;
    }
    std::array<char, kErrTextLen> text{};
    mbedtls_strerror(ret, text.data(), text.size());
    SEC_LOG(4, "[FAILED] Last error was: -0x%X - %s\n\n", Magnitude(ret), text.data());
    SEC_LOG(4, "[FAILED] <= tls_server_init error occurred  . Cleaning up...");
    _tls_ctx_free(ctx);
    return ret;
}

INT32 tls_handshake(UINT32* state)
{
    SEC_LOG(4, "=> SecTlsHandshake pistate:0x%p.", static_cast<void*>(state));
    if (state == nullptr) {
        SEC_LOG(4, "Input Invalid Parameter NULL pointer.");
        return SEC_ERR_INVALID_PARAM;
    }
    mbedtls_ssl_context* ssl = &SecTlsContext.ssl;
    // Makes repeated calls harmless after success: no further handshake is started and the final
    // state is reported again.
    if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) {
        SEC_LOG(4, "TLS already handshake done.");
        *state = SEC_TLS_STATE_HANDSHAKE_OVER;
        return 0;
    }

    int ret = mbedtls_ssl_handshake(ssl);
    // At most ten handshake calls are made: one above and up to nine here. There is no pause
    // between them, so a tenth want result means the transport has no data ready. Progress is kept
    // in the SSL context, and the next call resumes from it.
    for (int tries = 1; IsWant(ret); ++tries) {
        SEC_LOG(4, "mbedtls return MBEDTLS_ERR_SSL_WANT_READ/WRITE: -0x%x. Will retry(%d/%d)", Magnitude(ret),
                tries, kHandshakeTries);
        if (tries == kHandshakeTries) {
            SEC_LOG(4, "Caller should prepared data before call this function again.");
            ret = SEC_ERR_TLS_IN_PROGRESS;
            break;
        }
        ret = mbedtls_ssl_handshake(ssl);
    }

    if (ret == 0) {
        _tls_log_handshake_done(ssl);
        *state = static_cast<UINT32>(ssl->state);
        return 0;
    }
    // The three groups of failures are told apart so that the caller can see a rejected
    // certificate or an ended transport by its own code. Other mbedTLS codes are returned
    // unchanged.
    if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        SEC_LOG(4, "[FAILED]  ! Verify peer's certification FAILED.");
        std::array<char, kVerifyInfoLen> reasons{};
        mbedtls_x509_crt_verify_info(reasons.data(), reasons.size(), "Peer ",
                                     mbedtls_ssl_get_verify_result(ssl));
        SEC_LOG(4, "%s", reasons.data());
        ret = SEC_ERR_TLS_VERIFY;
    } else if (ret == MBEDTLS_ERR_SSL_CONN_EOF) {
        const char* text = SecErrToString(ret);
        SEC_LOG(4, "[FAILED] ! TLS recv callback function returned 0 bytes data(%s)", text);
        SEC_LOG(4, "[FAILED] ! recv callback function returned 0 bytes data(%s)", text);
        ret = SEC_ERR_TLS_NO_DATA;
    } else if (ret != SEC_ERR_TLS_IN_PROGRESS) {
        SEC_LOG(4, "[FAILED] ! TLS handshake failed with iret:-0x%x.", Magnitude(ret));
    }
    // The state is reported on failure too, so a caller that gets SEC_ERR_TLS_IN_PROGRESS can see
    // how far the handshake has come.
    SEC_LOG(4, "SERVER STATE:%d ret 0x%x means:%s.", ssl->state, Magnitude(ret), SecErrToString(ret));
    *state = static_cast<UINT32>(ssl->state);
    SEC_LOG(4, "<= SecTlsHandshake. [STATE]:%d.", ssl->state);
    return ret;
}

// A positive result is the number of bytes stored, which may be less than length; decrypted bytes
// left over are delivered by the next call. If the handshake is not finished, mbedtls_ssl_read
// continues it first, without the limit on tries used by tls_handshake.
INT32 tls_read(BYTE* buffer, INT32 length)
{
    SEC_LOG(4, "=> tls_read buf:0x%p, len:%d, ", static_cast<void*>(buffer), length);
    mbedtls_ssl_context* ssl = &SecTlsContext.ssl;
    // A negative length would become a huge size for mbedTLS: refused like a missing buffer.
    if (buffer == nullptr || length < 0) {
        SEC_LOG(4, "[FAILED] ! Input invalid parameter, pctx:0x%p, buf:0x%p.", static_cast<void*>(ssl),
                static_cast<void*>(buffer));
        return SEC_ERR_INVALID_PARAM;
    }
    int ret = mbedtls_ssl_read(ssl, buffer, static_cast<size_t>(length));
    // Tested before the general error branch because the want codes are negative as well. The
    // original code is logged before it is replaced.
    if (IsWant(ret)) {
        SEC_LOG(4, "[FAILED] ! mbedtls want read again(%s)", SecErrToString(ret));
        ret = SEC_ERR_TLS_WANT_READ;
    } else if (ret < 0) {
        SEC_LOG(4, "[FAILED] ! mbedtls_ssl_read ret(abs): 0x%X, means:%s.", Magnitude(ret),
                SecErrToString(ret));
    }
    SEC_LOG(4, "<= tls_read exit with ret:%d tls [SERVER STATE]:%d.", ret, ssl->state);
    return ret;
}

// The wipe also resets the handshake state, so tls_handshake no longer reports a finished
// connection.
void tls_ctx_free()
{
    _tls_ctx_free(&SecTlsContext);
}
