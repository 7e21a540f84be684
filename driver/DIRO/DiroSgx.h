// Creating, probing and destroying the enclave.
#pragma once

#include "platform/types.h"

// 0 on success; 1 when the SGX library is not loaded or the growth lengths could not be read;
// otherwise the SGX status of the failed creation (0x4001: the SGX service is not running yet).
UINT32 CreateDiroEnclave();
void DestroyDiroEnclave();
// TRUE when the enclave must be created (anew).
BOOL IsSgxPowerLost();
