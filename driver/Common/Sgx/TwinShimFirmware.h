// Temporary: replaced by the key provisioning.
// The in-process twin of the firmware-check key: HMAC-SHA-256 under the PMK of the key (32 bytes
// written to the output). 0 on success.
#pragma once

#include "platform/types.h"

INT32 GetPmkHmac(const void* key, UINT32 length, void* output);
