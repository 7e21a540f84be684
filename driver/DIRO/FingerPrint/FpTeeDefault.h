// The raw-frame parse of the trusted side, as the chip context calls it: with an enclave the
// enclave call, without one the in-process twin. Both take the raw frame with its CRC and write
// `imageBytes` bytes of the converted image (sealed in the enclave) into the output.
#pragma once

#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "platform/types.h"

INT32 SgxFpParseImage(const BYTE* frame, UINT32 frameSize, UINT32 imageBytes, UINT8 scrambleEnabled,
                      UINT32 scrambleSeed, BYTE* output, UINT32 outputSize);
sgx_status_t EcallSgxFpParseImage(sgx_enclave_id_t enclaveId, UINT32* result, const BYTE* frame,
                                  UINT32 frameSize, UINT32 imageBytes, UINT8 scrambleEnabled,
                                  UINT32 scrambleSeed, BYTE* output, UINT32 outputSize);
