// The in-process twins of the enclave's TLS operations: the driver's TLS server of the secure
// channel to the MCU, run here when no enclave exists. The MCU is the client; its records reach
// the server through the MCU layer's transport (RecvTlsPackage, SendTlsPackage) and its key
// through the preset key hand-over (PresetPskPskGet), both taken from gSgxOcallTargets.
//
// The endpoint is one process-wide object without locks of its own: the MCU layer serialises
// every call (set-up, handshake steps, reads, release).
#pragma once

#include <cstddef>

#include "platform/types.h"

// Sets the endpoint up as the pre-shared-key server with the running MCU context's preset key
// (at most 48 bytes) and the given library log level: 0, or the failing call's code. Without a
// preset key nothing is set up and the result is MBEDTLS_ERR_SSL_BAD_INPUT_DATA.
INT32 NvTlsInitUnify(UINT32 logLevel);
// One step of the handshake; *state is the handshake state reached (16 once it is over).
INT32 NvTlsHandshakeUnify(UINT32* state);
// Reads one record's plaintext into the buffer: the byte count or a negative code. A successful
// read keeps a copy of the plaintext as the pending plaintext; *state is the state after it.
INT32 NvTlsReadUnify(BYTE* buffer, UINT16 length, UINT32* state);
// The same read for a record whose plaintext starts with an 8-byte head: the pending plaintext
// is n bytes holding the plaintext behind the head (and zeros). A read of 0 or a negative code
// changes neither the pending plaintext nor *state.
INT32 NvTlsReadForStm32(BYTE* buffer, UINT16 length, UINT32* state);
UINT32 NvTlsGetStateUnify();
// Releases and wipes the endpoint; 0.
INT32 NvTlsExitUnify();

// The endpoint's transport and print callbacks; the context argument is not read. A send that
// wrote nothing is a failed send for the TLS library.
int TlsUnifyRecvCallback(void* context, unsigned char* buffer, std::size_t length);
int TlsUnifySendCallback(void* context, const unsigned char* buffer, std::size_t length);
void TlsUnifyPrintCallback(UINT32 level, const char* file, const char* function, UINT32 line,
                           const char* text);

// The plaintext of the last record the read twins took, until the image parse consumes it.
struct TlsPlainBuffer {
    BYTE* data;
    UINT32 length;
};

// Hands the pending plaintext over to the caller (who frees it with TlsPlainBufferFree) and
// leaves none pending; FALSE (and an empty record) when none is pending.
BOOL TlsPlainBufferTake(TlsPlainBuffer* plain);
// Wipes and frees a taken plaintext and empties the record; an empty record is ignored.
void TlsPlainBufferFree(TlsPlainBuffer* plain);
