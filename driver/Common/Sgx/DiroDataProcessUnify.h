// The in-process twins of the image-handling enclave operations and the frame buffers they share:
// the trusted side's copy of the chip record, the image of the last raw-frame parse and the last
// navigation frame. Callers pick a twin or its enclave call with SGX_SELECT_TWIN.
//
// The state is process-wide and unlocked: the capture logic and the MCU receive path never run two
// image operations at once.
#pragma once

#include <cstddef>

#include "driver/Contract/ChipTable.h"
#include "platform/types.h"

// Results of the twins besides 0 and the security library's general codes (invalid parameter,
// buffer too small).
inline constexpr INT32 kTeeNoMemory = -0x900003;        // a work buffer could not be allocated
inline constexpr INT32 kTeeCrcFailed = -0x900005;       // a raw frame failed its CRC
inline constexpr INT32 kTeeAlgorithmFailed = -0x900007; // the algorithm library reported an error

// Bytes of the chip record the trusted side keeps (the record without its last word).
inline constexpr UINT32 kTeePropertyLength = 76;

// A zeroed work buffer of the twins, wiped and freed when it goes (it holds image data).
class TeeBuffer {
public:
    explicit TeeBuffer(UINT64 size);
    ~TeeBuffer();
    TeeBuffer(const TeeBuffer&) = delete;
    TeeBuffer& operator=(const TeeBuffer&) = delete;
    BYTE* get() const { return data_; }

private:
    UINT64 size_;
    BYTE* data_;
};

struct TeeState {
    Property property; // the first 76 bytes of the chip's record; the last word stays 0
    UINT32 imageBytes; // height x width x 2
    UINT32 navBytes;   // navigation height x navigation width x 2
    BYTE* image;       // imageBytes: the last parsed image, or the last image a decision was given
    BYTE* nav;         // navBytes: the last navigation frame or navigation base
};
extern TeeState gTeeState;

// Keeps the chip record and allocates the zeroed image and navigation buffers (kept when they
// exist with the same sizes). 0; invalid parameter for a NULL record or a length below 76;
// kTeeNoMemory when a buffer cannot be had.
INT32 InitTEEParam(const void* property, UINT32 length);
// Wipes and frees both buffers; the sizes and the record stay. Always 0.
INT32 ReleaseTEEParam();

// Checks the frame's CRC trailer, converts the frame by the chip's layout into the image buffer
// and copies outputLength bytes of the image to the output. 0; kTeeCrcFailed for a bad trailer
// (the output untouched); invalid parameter for a missing buffer, a frame of under 4 or over
// 65,535 bytes, a scrambled frame (no descrambler in this build) or a frame the layout refuses;
// buffer too small when outputLength exceeds the image or the output buffer.
INT32 SgxFpParseImage(const void* frame, UINT32 frameLength, UINT32 outputLength, UINT8 scrambled,
                      UINT32 seed, void* output, UINT32 outputBufferLength);

// Cuts a window of rows x columns pixels, from (startRow, startColumn) on and every rowStep-th row,
// out of the image of the last parse (width pixels a row) into the navigation buffer, and copies
// the navigation buffer to the output. The image argument is not read: the in-process image is
// the one the last parse left. 0; invalid parameter before InitTEEParam or for a window outside
// the image or larger than the navigation buffer; buffer too small for an output under navBytes.
UINT32 NavBaseFromImageUnify(const void* image, UINT32 imageLength, UINT16 width, void* output,
                             UINT32 outputLength, UINT32 rows, UINT32 columns, UINT32 startRow,
                             UINT32 startColumn, UINT32 rowStep);

// In process an image is neither sealed nor encrypted: copies inputLength bytes. 0; invalid
// parameter for a missing buffer; buffer too small for an output under inputLength.
UINT32 ImageUnsealEncrypt(const void* input, UINT32 inputLength, void* output, UINT32 outputLength);

// The HV-series record of the broken-pixel count: the window border, the frame geometry, the
// tolerance around the mean difference, and the count the twin writes.
struct BrokenCheckRecordHv {
    UINT16 border;
    UINT16 rows;
    UINT16 cols;
    UINT16 tolerance;
    UINT32 count; // out
    BYTE reserved[16];
};
static_assert(sizeof(BrokenCheckRecordHv) == 28);
static_assert(offsetof(BrokenCheckRecordHv, count) == 8);
// The part of the record the count reads and writes.
inline constexpr UINT32 kBrokenCheckRecordHvUsed = offsetof(BrokenCheckRecordHv, reserved);

struct AlgImageHeader;

// The F-series broken-pixel count: the algorithm library's sensor check of the first frame (taken
// at the chip's DAC) against the second (at the shifted DAC), both as the header describes them;
// the count lands in the header's result word. 0; kTeeAlgorithmFailed when the check fails (the
// count as the check left it); kTeeNoMemory; invalid parameter for a missing buffer, a header
// shorter than 28 bytes or frames shorter than the header's length.
INT32 TarselFSerGetBrokenPixelNum(AlgImageHeader* header, UINT32 headerLength, const void* firstFrame,
                                  const void* secondFrame, UINT32 frameLength);
// The HV-series broken-pixel count over the frames' window inside the border: the pixels whose
// difference between the two frames lies off the mean in-range difference (800 to 1200, both
// excluded) by more than the tolerance; every pixel of the window when none lies in that range.
// 0; kTeeNoMemory; invalid parameter for a missing buffer, a record shorter than its used part,
// frames shorter than rows x cols pixels or a border that leaves no window.
INT32 TarselHVSerGetBrokenPixelNum(BrokenCheckRecordHv* record, UINT32 recordLength, const void* firstFrame,
                                   const void* secondFrame, UINT32 frameLength);
