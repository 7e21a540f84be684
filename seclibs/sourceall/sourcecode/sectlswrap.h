// The TLS endpoint as its callers see it: the parameter block of the set-up, the role, and the
// calls that set up, query and tear down the one process-wide endpoint.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

// Transport callbacks, given the block's context; they are handed to mbedTLS as they are.
// Receive returns the bytes read (0 means the peer is gone, mbedTLS's want-read code asks to be
// called again); send returns the bytes written.
using SecTlsRecvFunc = int (*)(void* context, unsigned char* buffer, std::size_t length);
using SecTlsSendFunc = int (*)(void* context, const unsigned char* buffer, std::size_t length);

// Credential modes.
constexpr UINT32 SEC_TLS_MODE_PSK = 1;         // pre-shared key, TLS-PSK-WITH-AES-128-CBC-SHA256
constexpr UINT32 SEC_TLS_MODE_DHE_RSA = 2;     // certificates, TLS-DHE-RSA-WITH-AES-128-CBC-SHA256
constexpr UINT32 SEC_TLS_MODE_ECDHE_ECDSA = 4; // certificates, TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256

struct SecTlsParam {
    UINT32 mode;
    SecTlsRecvFunc f_recv;
    SecTlsSendFunc f_send;
    void* context; // first argument of both transport callbacks
    UINT32 level;  // the library's log level from the set-up on
    SecPrintFunc f_debug_print;
    const BYTE* key_or_ca; // mode 1: the pre-shared key (at most 48 bytes); else the CA root
    UINT64 key_or_ca_len;
    const BYTE* own_ca; // modes 2 and 4: the endpoint's own CA certificate
    UINT64 own_ca_len;
    const BYTE* cert; // modes 2 and 4: the endpoint's certificate
    UINT64 cert_len;
    const BYTE* private_key; // modes 2 and 4: the endpoint's private key
    UINT64 private_key_len;
};

enum SecTlsEndpoint : UINT32 {
    SEC_TLS_CLIENT = 1,
    SEC_TLS_SERVER = 2,
};

// The handshake state once the handshake is over.
constexpr UINT32 SEC_TLS_STATE_HANDSHAKE_OVER = 16;

// Wipes any endpoint that existed and sets up a new one from the block.
INT32 SecTlsInit(const SecTlsParam* param, UINT32 endpoint);
// The endpoint's handshake state (0 when wiped, 16 once the handshake is over).
UINT32 SecTlsGetState();
// Releases and wipes the endpoint.
void SecTlsExit();
