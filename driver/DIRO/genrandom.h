// The random-number source: random bytes from the platform's cryptographic provider, drawn through
// the key container "NXKeyContainer" (created on first use when the provider has none).
#pragma once

#include "platform/crypt.h"
#include "platform/types.h"

// Fills `length` bytes of the buffer. 0 on success, -1 on any failure (each logged with its own
// line); the buffer's content is then undefined and must not be used.
INT32 generate_random(BYTE* buffer, UINT32 length);

// Test seam: the provider calls generate_random goes through (the platform's unless a test puts
// others in).
struct GenRandomProvider {
    BOOL (*acquire)
    (HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType, DWORD flags);
    BOOL (*generate)(HCRYPTPROV provider, DWORD length, BYTE* buffer);
    BOOL (*release)(HCRYPTPROV provider, DWORD flags);
};
extern GenRandomProvider gGenRandomProvider;
