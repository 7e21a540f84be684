// The in-process twins through which the capture logic reaches the preprocessing half of the
// algorithm library, and the overlap-rate export. Callers pick a twin or its enclave call with
// SGX_SELECT_TWIN. The library is not re-entrant: callers serialise these calls.
#pragma once

#include <cstddef>

#include "algorithm/preprocess/image_quality.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "platform/export.h"
#include "platform/types.h"

// The 28-byte image header the capture side keeps beside a raw frame.
struct AlgImageHeader {
    INT16 cols;
    INT16 rows;
    UINT16 word;
    UINT8 bits;
    UINT8 channels;
    UINT8 byte;
    UINT8 reserved9[3];
    UINT32 length; // bytes of the raw frame
    UINT16 frame_count;
    UINT16 reserved18;
    UINT32 sensor_type;
    UINT32 result;
};
static_assert(sizeof(AlgImageHeader) == 28);
static_assert(offsetof(AlgImageHeader, byte) == 8 && offsetof(AlgImageHeader, length) == 12 &&
              offsetof(AlgImageHeader, frame_count) == 16 && offsetof(AlgImageHeader, sensor_type) == 20 &&
              offsetof(AlgImageHeader, result) == 24);

// The library's record of a frame as the header describes it, with `length` pixel bytes and no
// pixels yet.
AlgImageData AlgImageRecordOf(const AlgImageHeader& header, UINT32 length);

// Bytes of the defect mask handed back to the caller (the library's mask block without its tail).
inline constexpr UINT32 kPreprocessMaskBytes = 19600;
// Where PreprocessorInit's parameter record holds the rows and the columns of the base frame.
inline constexpr UINT32 kPreprocessInitRowsOffset = 28;
inline constexpr UINT32 kPreprocessInitColsOffset = 32;
inline constexpr UINT32 kPreprocessInitRecordLength = 48;

// Selects the preprocessing parameters of the chip's preset: the library's result (0 or 129).
UINT32 PppParamInit(UINT32 presetIndex);
// Initialises the preprocessing from a copy of the base frame (rows x columns 16-bit pixels, both
// read from the record). The library's result; invalid parameter for a record under 36 bytes or a
// frame shorter than rows x columns x 2; kTeeNoMemory.
UINT32 PreprocessorInit(const void* record, UINT32 recordLength, const void* frame, UINT32 frameLength);
UINT32 PreprocessorExit();
UINT32 PreprocessInitCalidata();
// The library's result; a blob's frame count above the gain update's own bound is held to it.
UINT32 PreprocessLoadCalidata(const void* buffer, UINT32 length);
// Writes the blob's byte count through the pointer. 0; invalid parameter for a NULL pointer.
UINT32 PreprocessGetCalidataLen(UINT32* length);
// The library's result: 129 when the buffer is missing or too short (nothing is written then).
UINT32 PreprocessSaveCalidata(void* buffer, UINT32 length);

// Preprocesses a copy of the raw frame described by the header: the defect mask (19,600 bytes)
// and the liveness record are filled whatever the result, the 8-bit image (outputLength bytes)
// and the quality result on success. 0 (the library's warnings count as success);
// kTeeAlgorithmFailed for a library error; kTeeNoMemory; invalid parameter for a missing buffer, a
// header, mask or liveness record shorter than its size, a frame shorter than the header's length
// or an output longer than half of it.
INT32 PreProcessorUnify(const AlgImageHeader* header, UINT32 headerLength, const void* frame,
                        UINT32 frameLength, const UINT32* enrolFlag, void* mask, UINT32 maskLength,
                        LivenessInfo* liveness, UINT32 livenessLength, void* output, UINT32 outputLength,
                        QualityResult* quality, UINT8 livenessSwitch, UINT8 mode);

extern "C" {
// The overlap rate of two frames: not measured in this build; answers 100 without writing.
DIRO_EXPORT UINT32 GetTptOverlapRate(const void* first, const void* second, const void* base,
                                     UINT32 sensorConfig, UINT32 size, UINT32* rate);
}
