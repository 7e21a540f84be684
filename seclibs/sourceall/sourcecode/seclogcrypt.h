// Log-line encryption: each line becomes one self-contained record, Base64 on a line of its own,
// that only the holder of the log reader's private key can open.
//
// An encoder agrees an ephemeral secp256r1 key pair with the reader's public key (a setting) once;
// its random session keys (AES-128 ‖ HMAC-SHA-256) are wrapped under bytes 16 to 31 of the agreed
// secret's x-coordinate and carried in every record. The record of an n-byte line (W = 80,
// c = (n / 16 + 1) * 16, lengths big-endian):
//   0       2   F0 01
//   2       4   65, then the encoder's public point (0x04 ‖ X ‖ Y)
//   71      4   W, then IV_w ‖ AES-128-CBC(session keys) with PKCS#7 padding
//   75+W    4   16, then the line's IV, fresh for every line
//   95+W    4   c, then AES-128-CBC of the line under the session AES key, PKCS#7 padding
//   99+W+c  4   32, then HMAC-SHA-256 of the ciphertext under the session HMAC key
//   135+W+c 32  SHA-256 of every byte before it
#pragma once

#include "platform/types.h"

struct LogCryptContext;

constexpr UINT32 LOG_CRYPT_POINT_LEN = 65;
constexpr UINT32 LOG_CRYPT_WRAPPED_LEN = 80;
constexpr UINT32 LOG_CRYPT_LABEL_LEN = 22; // the setting's 21 characters and a terminating zero

// A new encoder, or NULL when the reader's key or the derivation label is not configured (logged
// at level 4 on the main log) or a cryptographic step fails.
LogCryptContext* LogCryptCreate();
// Writes the Base64 text of the line's record (no terminator) to output. On entry *outputLength is
// the capacity; on success it is the text's length. 0, or -0x100001 for a NULL encoder, output or
// length pointer (or NULL data with a non-zero length), -0x100006 when the text does not fit,
// -0x100005 without memory, -0x100002 for a line too long for the record's length field, or an
// mbedTLS code; on failure the length is 0. Never logs: the logger calls it under its own lock.
INT32 LogCryptEncryptLine(LogCryptContext* encoder, const void* data, UINT64 length, void* output,
                          UINT64* outputLength);
// Wipes and frees the encoder and sets *encoder to NULL; a NULL pointer or encoder does nothing.
void LogCryptDestroy(LogCryptContext** encoder);

// Counter-mode key derivation (NIST SP 800-108) with HMAC-SHA-256 under a 64-byte key: block i
// (from 1) is HMAC(i as 4 bytes big-endian ‖ label ‖ length * 8 as 4 bytes big-endian); the output
// is the blocks in order, cut to length. 0, or -0x5100 for a NULL key, label or output or a length
// above 0x1FFFFFFF.
INT32 LogCryptKdf(const BYTE key[64], const BYTE label[LOG_CRYPT_LABEL_LEN], BYTE* output, UINT64 length);
