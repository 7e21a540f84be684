// Out-call targets of the enclave's key-exchange transport (over the socket channel) and of its
// key-exchange print, and the in-process twin of the seal-length query.
#pragma once

#include "platform/types.h"

// The enclave's key-exchange print: the text through the security library's print callback.
void DhOcallPrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text);

// Sends all length bytes on the socket channel, piece by piece: the length, or the result of the
// write that failed (below 1).
INT32 nv_dh_send_ocall(const void* buffer, UINT32 length);
// One receive from the socket channel: the bytes received or the channel's negative code.
INT32 nv_dh_recv_ocall(void* buffer, UINT32 length);

// Nothing in process grows a sealed or encrypted buffer: writes 0 to both growth values (where
// given) and returns 0.
UINT32 GetSealEncryptLen(UINT32* sealGrowth, UINT32* encryptGrowth);
