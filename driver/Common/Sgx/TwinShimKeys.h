// Temporary: replaced by the enclave bridge.
// The seal-length twin and the launch-token backup, as the key step and enclave creation call
// them, until their own files exist.
#pragma once

#include "platform/types.h"

// Writes the bytes that sealing and the image encryption add in process (none) to both; 0.
UINT32 GetSealEncryptLen(UINT32* sealGrowth, UINT32* encryptGrowth);
// 1 when a valid 1,024-byte token was read from the file, else 0.
UINT32 SgxLoadBackupToken(LPCWSTR path, BYTE* token);
// 1 when the 1,024-byte token was written to the file, else 0.
UINT32 SgxSaveBackupToken(LPCWSTR path, const BYTE* token);
