// The one TLS 1.2 endpoint of the process over mbedTLS: its context, set-up, handshake, reads
// and release. Callers serialise every call; the transport callbacks run on the caller's thread.
#pragma once

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/pk.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "platform/types.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

struct SecTlsCtx {
    mbedtls_ssl_context ssl; // its state is the handshake state
    mbedtls_ssl_config conf; // holds the copies of the pre-shared key and identity in mode 1
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt trusted_chain; // CA root, then the own CA (modes 2 and 4)
    mbedtls_x509_crt own_chain;     // certificate, then the own CA (modes 2 and 4)
    mbedtls_pk_context private_key; // modes 2 and 4
    int ciphersuites[2];            // the forced suite, then 0
};

// The process-wide endpoint; all zero when wiped.
extern SecTlsCtx SecTlsContext;

// Sets up the endpoint from the block (after wiping what was there); 0 or a negative code, and
// on failure the endpoint is left wiped.
INT32 tls_init(const SecTlsParam* param, SecTlsCtx* ctx, UINT32 endpoint);
// Drives the handshake of the endpoint; stores the handshake state reached in *state.
INT32 tls_handshake(UINT32* state);
// Reads up to length bytes of application data: the count read or a negative code.
INT32 tls_read(BYTE* buffer, INT32 length);
// Releases and wipes the endpoint.
void tls_ctx_free();
