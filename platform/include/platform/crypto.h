// Cryptographic service provider contexts and random numbers. The random bytes come from the kernel's
// random source (getrandom). Key containers exist by name for the life of the process: acquiring a
// named container that was never created gives NTE_BAD_KEYSET, as on a fresh machine, and
// CRYPT_NEWKEYSET creates it. A context is a handle of the process handle table.
#pragma once

#include "platform/types.h"

using HCRYPTPROV = ULONG_PTR;

#define PROV_RSA_FULL 1u
#define PROV_RSA_AES 24u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// Results of the provider calls (GetLastError), as HRESULT-shaped values.
#define NTE_BAD_FLAGS static_cast<DWORD>(0x80090009u)
#define NTE_BAD_UID static_cast<DWORD>(0x80090001u)
#define NTE_EXISTS static_cast<DWORD>(0x8009000Fu)
#define NTE_BAD_KEYSET static_cast<DWORD>(0x80090016u)
#define NTE_BAD_PROV_TYPE static_cast<DWORD>(0x80090014u)
#define NTE_FAIL static_cast<DWORD>(0x80090020u)

// Acquires a context for a key container (NULL: the default container, which always exists) of the
// given provider type. The provider name is accepted and not checked. With CRYPT_DELETEKEYSET the
// container is removed and no context is returned.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags);
// Fills length bytes with random data. FALSE with NTE_BAD_UID for an unknown context.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
// flags must be 0 (NTE_BAD_FLAGS otherwise).
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
