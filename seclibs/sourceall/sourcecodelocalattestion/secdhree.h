// The driver's side of the enclave's key-exchange attestation: each message that arrives with the
// key-exchange device-control request is dispatched by its type, the enclave produces the answer
// through enclave calls, and the answer goes back in the same request.
//
// A message, both ways, is a u32 type, a u32 body length n and n body bytes (little-endian); an
// answer is n + 8 bytes. Start (0xD0D0D0D0) is answered with message 1 (0xD1D1D1D1), message 2
// (0xD2D2D2D2) with message 3 (0xD3D3D3D3), a test message (0xDDDDDDDD) with one of the enclave's;
// any other type gets an 8-byte zero head and success.
//
// The pump calls the enclave proxies, so it is built into the driver base, above this library.
#pragma once

#include "platform/types.h"

inline constexpr UINT32 kDhMsgStart = 0xD0D0D0D0u;
inline constexpr UINT32 kDhMsg1 = 0xD1D1D1D1u;
inline constexpr UINT32 kDhMsg2 = 0xD2D2D2D2u;
inline constexpr UINT32 kDhMsg3 = 0xD3D3D3D3u;
inline constexpr UINT32 kDhMsgTest = 0xDDDDDDDDu;
inline constexpr UINT32 kDhMsgHeadSize = 8;

// One step of the exchange. The request is read in full before the reply buffer is cleared, so
// both may be one buffer. The request must hold its head and the body its head announces
// (requestSize); the reply buffer must hold at least the head. On entry *replySize is the reply
// buffer's capacity, on success the answer's size. Returns 0, a library code, the SGX status of a
// failed enclave call or the enclave's own failure; a refused or failed step leaves *replySize as
// it was.
INT32 DhReeServerStep(UINT64 enclaveId, const void* request, UINT32 requestSize, void* reply,
                      UINT32* replySize);

// Hands a received test message to the enclave and logs its plaintext: 0 or a code.
INT32 DhSgxProcMsgTest(UINT64 enclaveId, const void* body, UINT32 length);

// Dumps the bytes (at most 4,096) as a header and rows of 16 in hex and text through the library's
// print callback, when its level is at least 8.
void DhDumpTestMsg(const void* buffer, UINT32 length);
