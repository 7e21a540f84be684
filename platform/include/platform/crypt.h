// Cryptographic services: random numbers through a provider handle, and data protection bound to
// this machine.
//
// Random numbers come from the kernel's random source. The layer keeps no key containers: a
// provider handle is acquired for any container name without creating anything that persists,
// so a caller that would create its container on a missing key set never has to.
//
// Data protection seals a buffer with a per-machine key: 64 random bytes in the file
// "machine.key" directly under $DIRO_ROOT, created with owner-only permissions on first use and
// never rewritten. A blob sealed under one root opens only under that root. The blob is
// encrypted and authenticated (a damaged or foreign blob is refused); its size depends only on
// the input length and the description:
//
//   [0, 4)            magic "DSB1"
//   [4, 8)            u32 little-endian byte length d of the description (UTF-16, no terminator)
//   [8, 8 + d)        the description
//   [8 + d, 24 + d)   random IV
//   [24 + d, ...)     AES-256-CBC with PKCS#7 padding of the data, c = (n / 16 + 1) * 16 bytes
//   last 32 bytes     HMAC-SHA-256 of every byte before it
//
// with the first 32 key bytes as the AES key and the last 32 as the HMAC key. The key file is
// never logged; a key file that is not a regular file of 64 bytes owned by this user and closed
// to everyone else is refused and left as it is.
#pragma once

#include "platform/types.h"

using HCRYPTPROV = ULONG_PTR;
using HLOCAL = void*;

#define PROV_RSA_FULL 1u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_VERIFYCONTEXT 0xF0000000u

// CryptoAPI results, as GetLastError reports them.
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using PDATA_BLOB = DATA_BLOB*;
struct CRYPTPROTECT_PROMPTSTRUCT;

// A handle of the default provider of type PROV_RSA_FULL, for any container name (or none). The
// flags may be 0, CRYPT_NEWKEYSET or CRYPT_VERIFYCONTEXT. FALSE with GetLastError:
// ERROR_INVALID_PARAMETER (NULL handle pointer), NTE_PROV_TYPE_NOT_DEF (a provider name other than
// NULL), NTE_BAD_PROV_TYPE (another type), NTE_BAD_FLAGS (other flags).
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
// Fills the buffer with random bytes. FALSE with ERROR_INVALID_HANDLE for a handle not acquired
// (or released), ERROR_INVALID_PARAMETER for a NULL buffer with a length.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
// Releases an acquired handle (flags must be 0). FALSE with ERROR_INVALID_HANDLE or
// NTE_BAD_FLAGS.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// Seals the input into a new blob (release it with LocalFree). Only what the driver uses is
// supported: no entropy, no prompt, no flags (ERROR_INVALID_PARAMETER otherwise, as for a NULL
// input or output). A description may be NULL. FALSE with ERROR_ACCESS_DENIED when the machine key
// cannot be read or created, ERROR_NOT_ENOUGH_MEMORY.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
// Opens a blob of CryptProtectData into a new buffer (wipe it, then release it with LocalFree).
// The description is not returned (the pointer must be NULL), no entropy, no prompt, no flags.
// FALSE with ERROR_INVALID_DATA for a blob that is damaged or was sealed on another machine,
// ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED or ERROR_NOT_ENOUGH_MEMORY as above; *dataOut is
// then untouched.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
// Releases a buffer the layer allocated for its caller; NULL on success.
HLOCAL LocalFree(HLOCAL memory);
