// The driver functions behind the enclave's out-calls that live above this layer: the MCU layer's
// TLS transport and its pre-shared key items. The out-call bridges and the in-process twins call
// them through this table; the MCU layer fills the slots when it is linked into the module. A slot
// it leaves empty keeps a default that logs "not implemented" and fails (0 bytes for the
// transport, a security-library error code for the key items).
#pragma once

#include "platform/types.h"

struct SgxOcallTargets {
    // The TLS endpoint's transport (bytes moved, 0 on failure).
    UINT32 (*recvTlsPackage)(BYTE* buffer, UINT32 length);
    UINT32 (*sendTlsPackage)(const BYTE* buffer, UINT32 length);
    // Key items of the two MCU families and the preset key hand-over (security-library codes).
    INT32 (*presetPskReadG)(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                            UINT32* outputLength);
    INT32 (*presetPskWriteG)(const BYTE* items, UINT32 length);
    INT32 (*presetPskReadR)(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                            UINT32* outputLength);
    INT32 (*presetPskWriteR)(const BYTE* items, UINT32 length);
    INT32 (*presetPskPskSet)(const BYTE* buffer, UINT32 length);
    INT32 (*presetPskPskGet)(BYTE* buffer, UINT32 size, UINT32* length);
};

extern SgxOcallTargets gSgxOcallTargets;
