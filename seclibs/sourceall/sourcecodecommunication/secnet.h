// The socket channel of the key exchange: a second transport for the attestation messages that
// the enclave sends and receives through its out-calls.
//
// The channel is one connected stream socket and a manual-reset event that stays signalled while
// the channel is usable. Every send and receive first waits, without a time-out, for the event; a
// socket error resets it, so later calls wait until the channel's owner signals it again. Nothing
// in the driver opens the channel: while the event is empty every call fails at once with -1.
#pragma once

#include "platform/socket.h"
#include "platform/types.h"

struct SecNetCtx {
    SOCKET sock_comm;  // the connected stream socket
    HANDLE hev_active; // manual-reset; signalled while the channel is usable
};

// The process-wide channel; empty (INVALID_SOCKET, no event) at load.
extern SecNetCtx SecNetContext;

// Sends the buffer on the channel: the bytes sent, -1 when the wait for the channel fails, or the
// negated Winsock error (the channel is then marked unusable). The context is not used.
INT32 SecNetWrite(void* context, const void* buffer, UINT32 length);
// Receives into the buffer: the bytes received, -1 when the wait for the channel fails,
// SEC_ERR_SOCKET_CLOSED when the peer closed the connection, or the negated Winsock error (the
// channel is then marked unusable). The context is not used.
INT32 SecNetRead(void* context, void* buffer, INT32 length);

// SecNetWrite and SecNetRead with the buffer standing for the context too.
INT32 SecNetWriteBuf(const void* buffer, UINT32 length);
INT32 SecNetReadBuf(void* buffer, UINT32 length);
