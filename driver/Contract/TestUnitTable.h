// What the factory-test unit of the frame needs of the layers above it: the in-process twin that
// turns a sealed chip image into the answer's image, and the broken-pixel check of the module in
// use. The loaders fill the table when they are installed; a slot left NULL fails its command.
#pragma once

#include "platform/types.h"

struct TestUnitOps {
    // Without an enclave: the sealed image as the answer's image; 0 on success.
    UINT32 (*ImageUnsealEncrypt)(const void* input, UINT32 inputLength, void* output, UINT32 outputLength);
    // The current broken-pixel check module's finger-up check.
    BOOL (*BrokenCheckOnFdtUp)(UINT32 mode);
};
extern TestUnitOps gTestUnitOps;
