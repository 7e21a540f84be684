// One-shot SHA-256 and HMAC-SHA-256, and the encrypt-then-MAC record of a buffer.
//
// The record of n input bytes (c = (n / 16 + 1) * 16):
//   [0, 16)          IV = SHA-256(n as 4 bytes little-endian ‖ S)[0..15], low nibble of byte 15
//                    replaced by the low nibble of n
//   [16, 16 + c)     AES-128-CBC with PKCS#7 padding of the input, key K[0..15]
//   [16 + c, 48 + c) HMAC-SHA-256 under all 32 bytes of K of the ciphertext alone
// with K = SHA-256(IV ‖ 48 zero bytes ‖ B), S the 9-character salt and B the 16-byte base key that
// SecWhiteKeyBuild assembles from the key material of the settings (secsettings.h).
#pragma once

#include "platform/types.h"

constexpr UINT32 SEC_WHITE_IV_LEN = 16;
constexpr UINT32 SEC_WHITE_MAC_LEN = 32;
constexpr UINT32 SEC_WHITE_SALT_LEN = 9;
constexpr UINT32 SEC_WHITE_KEY_LEN = 16;

// The inputs of the base-key assembly.
struct SecWhiteMaterial {
    char seed[6];       // the six characters behind the 24-byte table
    BYTE rotations[24]; // table byte 6g + j = seed[j] rotated left by rotations[6g + j] bits
    char macKey[6];     // six digits; the 16-byte HMAC key is these followed by ten zero bytes
    BYTE filler;        // fills the AES block after the three table bytes
    BYTE aes[32];       // AES key material; the first 16, 24 or 32 bytes serve each key size
};

// SHA-256 of length bytes. 0, or -0x100001 when the input or output is NULL or the length is 0.
INT32 SecSha256(const BYTE* input, UINT64 length, BYTE output[32]);
// HMAC-SHA-256. 0; -0x100001 when any argument is NULL or zero; -0x5180 when the digest context
// cannot be set up; another mbedTLS code when the digest fails.
INT32 SecHmacSha256(const BYTE* key, UINT64 keyLength, const BYTE* input, UINT64 inputLength,
                    BYTE output[32]);

// Writes the record of the input to output. On entry *outputLength is the capacity; on success it
// is 16 + c + 32. A capacity below that gives -0x100006 with nothing written and the length
// unchanged; a missing or malformed setting gives -0x100004. Any failure leaves the length
// unchanged and the output bytes meaningless.
INT32 SecWhiteEncrypt(const BYTE* input, UINT32 length, BYTE* output, UINT32* outputLength);

// Reads the salt S and the key material from the settings. 0 or -0x100004 (logged).
INT32 SecWhiteLoadSettings(char salt[SEC_WHITE_SALT_LEN], SecWhiteMaterial* material);
// The base key B, two bytes at a time, from the 24-byte table derived from the material.
void SecWhiteKeyBuild(const SecWhiteMaterial* material, BYTE key[SEC_WHITE_KEY_LEN]);
// The first two bytes of SHA-256 of three bytes.
void SecWhiteKeyPartHash(const BYTE input[3], BYTE output[2]);
// The first two bytes of one AES block operation on (three bytes ‖ 13 filler bytes). Index 0:
// decrypt with a 128-bit key, 1: encrypt 128, 2: decrypt 256, 3: encrypt 192.
void SecWhiteKeyPartCipher(const SecWhiteMaterial* material, const BYTE input[3], BYTE output[2],
                           UINT32 index);
