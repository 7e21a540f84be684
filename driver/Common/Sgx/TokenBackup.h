// The backup of the enclave's launch token: "Narvex\token_diro.dat" under the program-data
// folder, the 1,024-byte token followed by the u32 little-endian Crc32 of those bytes.
#pragma once

#include "platform/types.h"

#define SGX_LAUNCH_TOKEN_SIZE 1024u
#define SGX_TOKEN_FILE_SIZE (SGX_LAUNCH_TOKEN_SIZE + 4u)

// 1 when the file holds a token whose CRC matches (copied to `token`), else 0; a file whose CRC
// does not match is deleted.
UINT32 SgxLoadBackupToken(LPCWSTR path, BYTE* token);
// 1 when the token and its CRC were written to the file, else 0.
UINT32 SgxSaveBackupToken(LPCWSTR path, const BYTE* token);
