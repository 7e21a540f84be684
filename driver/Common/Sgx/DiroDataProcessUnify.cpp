// The trusted side's frame buffers and the in-process image twins.
#include "driver/Common/Sgx/DiroDataProcessUnify.h"

#include <algorithm>
#include <cstring>

#include "algorithm/preprocess/preprocess_state.h"
#include "algorithm/preprocess/sensor_check.h"
#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "platform/memory.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

// Holds one unpacked 16-bit image and one navigation buffer in a global state and copies results
// out of them. InitTEEParam must run first, because it sizes both buffers from the sensor
// property. SgxFpParseImage then checks a raw frame and unpacks it into the image, and
// NavBaseFromImageUnify crops from that stored image, so it depends on an earlier parse.
// ReleaseTEEParam wipes and frees both buffers, after which parsing and cropping are refused until
// the next init. The two broken-pixel counts work on private copies of a frame pair and leave this
// state alone; no function here takes a lock.
TeeState gTeeState;

// Size 0 allocates nothing and leaves the pointer null, so a caller whose size can be 0 must tell
// that case apart from a failed allocation.
TeeBuffer::TeeBuffer(UINT64 size)
    : size_(size), data_(size != 0 ? static_cast<BYTE*>(galloc0(size)) : nullptr)
{
}

TeeBuffer::~TeeBuffer()
{
    if (data_ == nullptr) return;
    // The wipe has to precede gfree, or frame contents would be left behind in released memory.
    // Doing it in the destructor covers the early returns of the functions that use these buffers.
    platform::SecureZero(data_, size_);
    gfree(data_);
}

namespace {

// Keeps *buffer when it already holds `size` bytes; otherwise wipes and frees it and allocates a
// zeroed buffer of the new size (none for a size of 0).
bool _TeeEnsureBuffer(BYTE** buffer, UINT32 oldSize, UINT32 size)
{
    // An unchanged size keeps the contents as well as the pointer, so repeating InitTEEParam with
    // the same dimensions does not clear the last image.
    if (*buffer != nullptr && oldSize == size) return true;
    if (*buffer != nullptr) {
        platform::SecureZero(*buffer, oldSize);
        gfree(*buffer);
        *buffer = nullptr;
    }
    // Size 0 counts as success with a null buffer, which is why the users of the buffers test the
    // pointers themselves.
    if (size == 0) return true;
    *buffer = static_cast<BYTE*>(galloc0(size));
    return *buffer != nullptr;
}

// The size must be the one the buffer was allocated with, since that many bytes are wiped. Nulling
// the pointer makes a second release harmless and makes later parse and crop calls fail their null
// checks.
void _TeeFreeBuffer(BYTE** buffer, UINT32 size)
{
    if (*buffer == nullptr) return;
    platform::SecureZero(*buffer, size);
    gfree(*buffer);
    *buffer = nullptr;
}

} // namespace

INT32 InitTEEParam(const void* property, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (property == nullptr || length < kTeePropertyLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // Starting from zeros means that any part of Property beyond kTeePropertyLength bytes reads as
    // zero. Input longer than that is accepted and the rest ignored.
    Property kept = {};
    std::memcpy(&kept, property, kTeePropertyLength);
    const UINT32 imageBytes = UINT32{kept.height} * kept.width * 2;
    const UINT32 navBytes = UINT32{kept.navHeight} * kept.navWidth * 2;
    // gTeeState must still hold the previous byte counts here, because _TeeEnsureBuffer compares
    // against them and wipes by them; the new counts are stored only afterwards.
    const bool ready = _TeeEnsureBuffer(&gTeeState.image, gTeeState.imageBytes, imageBytes) &&
                       _TeeEnsureBuffer(&gTeeState.nav, gTeeState.navBytes, navBytes);
    gTeeState.property = kept;
    gTeeState.imageBytes = imageBytes;
    gTeeState.navBytes = navBytes;
    if (!ready) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return kTeeNoMemory;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

// The property and byte counts are left in place. A later InitTEEParam with the same sizes still
// allocates, because _TeeEnsureBuffer keeps a buffer only if its pointer is not null.
INT32 ReleaseTEEParam()
{
    _TeeFreeBuffer(&gTeeState.image, gTeeState.imageBytes);
    _TeeFreeBuffer(&gTeeState.nav, gTeeState.navBytes);
    return 0;
}

namespace {

// Unpacks a frame into the shared image, then copies its first outputLength bytes out. The
// checksum is tested before unpacking, so a damaged frame does not disturb the stored image, and
// output is written only when every step succeeded.
INT32 ParseFrame(const void* frame, UINT32 frameLength, UINT32 outputLength, UINT8 scrambled, void* output,
                 UINT32 outputBufferLength)
{
    // The CRC check counts the frame in 16 bits; the trailer takes the last 4 bytes.
    if (frame == nullptr || output == nullptr || gTeeState.image == nullptr || frameLength < 4 ||
        frameLength > 0xFFFF) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // The first limit keeps the final copy from reading past the shared image, the second from
    // writing past the caller's buffer.
    if (outputLength > gTeeState.imageBytes || outputLength > outputBufferLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return SEC_ERR_BUFFER_TOO_SMALL;
    }
    const UINT32 rawSize = frameLength - 4;
    LOG_PRINT(LOG_LEVEL_TRACE, "imageRawSize: %d", rawSize);
    // The cast loses nothing because longer frames were refused above; a length of 0x10004 would
    // otherwise be checked as 4 bytes.
    if (!Crc32CheckFrame(frame, static_cast<UINT16>(frameLength))) {
        LOG_PRINT(LOG_LEVEL_ERROR, "crc check failed");
        return kTeeCrcFailed;
    }
    if (scrambled != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
        return SEC_ERR_INVALID_PARAM;
    }
    const INT32 result =
        ImageRestructInterface(&gTeeState.property, reinterpret_cast<UINT16*>(gTeeState.image),
                               static_cast<const BYTE*>(frame), rawSize);
    if (result != IMAGE_RESULT_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return result;
    }
    std::memcpy(output, gTeeState.image, outputLength);
    return 0;
}

} // namespace

// When TlsPlainBufferTake yields a plaintext, the frame argument is not looked at and may even be
// null; otherwise it is parsed directly. The seed has no effect.
INT32 SgxFpParseImage(const void* frame, UINT32 frameLength, UINT32 outputLength, UINT8 scrambled,
                      UINT32 seed, void* output, UINT32 outputBufferLength)
{
    (void)seed;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // A frame that came through the secure channel is parsed from the record's plaintext, which
    // must hold the whole frame; the plaintext is wiped and released whatever the result.
    TlsPlainBuffer plain = {};
    INT32 result;
    if (TlsPlainBufferTake(&plain)) {
        // With 1200 bytes of plaintext, a frameLength of 1000 parses the first 1000, while 1201 is
        // refused because parsing would read past the end.
        if (plain.length < frameLength) {
            LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
            result = SEC_ERR_INVALID_PARAM;
        } else {
            result = ParseFrame(plain.data, frameLength, outputLength, scrambled, output, outputBufferLength);
        }
        TlsPlainBufferFree(&plain);
    } else {
        result = ParseFrame(frame, frameLength, outputLength, scrambled, output, outputBufferLength);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// The image argument is ignored: the pixels come from the shared image, and width must match the
// row width it was unpacked with for the crop to line up.
UINT32 NavBaseFromImageUnify(const void* image, UINT32 imageLength, UINT16 width, void* output,
                             UINT32 outputLength, UINT32 rows, UINT32 columns, UINT32 startRow,
                             UINT32 startColumn, UINT32 rowStep)
{
    (void)image;
    (void)imageLength;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (output == nullptr || gTeeState.image == nullptr || gTeeState.nav == nullptr || width == 0 ||
        rows == 0 || columns == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    // The window must lie inside the image and fit the navigation buffer.
    const UINT64 imageRows = gTeeState.imageBytes / 2 / width;
    // Index of the last row read: startRow 10, rows 4 and rowStep 8 give 10 + 3 x 8 = 34, so the
    // image needs at least 35 rows. The 64-bit arithmetic keeps large arguments from wrapping to a
    // small row that would pass the test.
    const UINT64 lastRow = startRow + static_cast<UINT64>(rows - 1) * rowStep;
    if (UINT64{startColumn} + columns > width || lastRow >= imageRows ||
        UINT64{rows} * columns * 2 > gTeeState.navBytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    // The whole navigation buffer is copied out below, not just the window, so the output must
    // hold navBytes even for a small crop.
    if (outputLength < gTeeState.navBytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return static_cast<UINT32>(SEC_ERR_BUFFER_TOO_SMALL);
    }
    // With a single row, rowStep took no part in the bounds check and could be any value, so 1 is
    // passed instead. With more rows, the check has already kept it below the image's row count.
    ImageCrop(reinterpret_cast<const UINT16*>(gTeeState.image), width,
              reinterpret_cast<UINT16*>(gTeeState.nav), static_cast<INT32>(rows), static_cast<INT32>(columns),
              startRow, static_cast<INT32>(startColumn), rows == 1 ? 1 : static_cast<INT32>(rowStep));
    std::memcpy(output, gTeeState.nav, gTeeState.navBytes);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

// A plain copy: the bytes arrive unchanged, and output beyond inputLength is not touched. The
// buffers must not overlap, as memcpy is used.
UINT32 ImageUnsealEncrypt(const void* input, UINT32 inputLength, void* output, UINT32 outputLength)
{
    if (input == nullptr || output == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    if (inputLength > outputLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return static_cast<UINT32>(SEC_ERR_BUFFER_TOO_SMALL);
    }
    std::memcpy(output, input, inputLength);
    return 0;
}

// The header is both input and output: it describes the two frames, and the count is delivered in
// its result field. The return value only tells whether the check ran.
INT32 TarselFSerGetBrokenPixelNum(AlgImageHeader* header, UINT32 headerLength, const void* firstFrame,
                                  const void* secondFrame, UINT32 frameLength)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (header == nullptr || headerLength < sizeof(AlgImageHeader) || firstFrame == nullptr ||
        secondFrame == nullptr || header->length > frameLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // The check writes one map byte for each pixel of the preset's sensor, whatever the frames
    // hold, so the map is sized from the preset.
    const UINT32 config = preprocess_sensor_config();
    // Two 9-bit fields of the configuration, bits 14 to 22 and bits 23 to 31, are multiplied; 100
    // and 80 give 8000 map bytes. The minimum of 1 keeps a zero product from producing a null
    // buffer that would look like a failed allocation.
    const UINT64 mapBytes = std::max<UINT64>(UINT64{(config >> 14) & 0x1FF} * (config >> 23), 1);
    TeeBuffer first(header->length), second(header->length), map(mapBytes);
    if ((header->length != 0 && (first.get() == nullptr || second.get() == nullptr)) ||
        map.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return kTeeNoMemory;
    }
    AlgImageData raw = AlgImageRecordOf(*header, header->length);
    AlgImageData base = raw;
    // For an empty frame both buffers are null, and memcpy must not be given null pointers even
    // for zero bytes.
    if (header->length != 0) {
        std::memcpy(first.get(), firstFrame, header->length);
        std::memcpy(second.get(), secondFrame, header->length);
    }
    raw.data = first.get();
    base.data = second.get();
    // The map is needed only for the duration of the call and is discarded with its buffer.
    const UINT32 code = nx_sensorCheck(&raw, &base, &header->result, map.get());
    INT32 result = 0;
    if (code == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "The broken pixel num is : %d", header->result);
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "Algorithm error, error code : 0x%x", code);
        result = kTeeAlgorithmFailed;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

namespace {

constexpr INT32 kHvBrokenLow = 800; // an in-range difference lies strictly between the two
constexpr INT32 kHvBrokenHigh = 1200;

// The window of a frame inside its border, row by row: fn(|first - second|) for each pixel, the
// difference taken as a signed 16-bit value.
template <class Fn>
void _HvForEachDifference(const BrokenCheckRecordHv& record, const UINT16* first, const UINT16* second,
                          Fn&& fn)
{
    // Adding the border on the left side avoids an unsigned subtraction that could wrap. With 10
    // rows and a border of 2, rows 2 to 7 are visited.
    for (UINT32 r = record.border; r + record.border < record.rows; ++r)
        for (UINT32 c = record.border; c + record.border < record.cols; ++c) {
            const UINT32 at = r * record.cols + c;
            // The difference wraps at 16 bits: 100 - 65000 becomes 636. It is widened before the
            // sign is dropped, so -32768 turns into 32768 without overflow.
            const INT32 d = static_cast<INT16>(static_cast<UINT16>(first[at] - second[at]));
            fn(d < 0 ? -d : d);
        }
}

} // namespace

// Makes two passes over the window: the first averages the in-range differences, the second counts
// the pixels that stray from that mean by more than the tolerance. Differences of 900, 1000, 1100
// and 50 with a tolerance of 100 give a mean of 1000 and a band of 900 to 1100, so one pixel is
// counted.
INT32 TarselHVSerGetBrokenPixelNum(BrokenCheckRecordHv* record, UINT32 recordLength, const void* firstFrame,
                                   const void* secondFrame, UINT32 frameLength)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (record == nullptr || recordLength < kBrokenCheckRecordHvUsed || firstFrame == nullptr ||
        secondFrame == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // Cleared before the size checks, so a refused frame pair leaves 0 and not an earlier count.
    // The argument check above returns without touching it.
    record->count = 0;
    const UINT64 bytes = UINT64{record->rows} * record->cols * 2;
    // The window must hold a pixel: a border of half the frame or more leaves none.
    if (bytes > frameLength || 2u * record->border >= record->rows || 2u * record->border >= record->cols) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // The border test has already refused zero rows or columns, so bytes is never 0 and a null
    // buffer can only mean a failed allocation.
    TeeBuffer first(bytes), second(bytes);
    if (first.get() == nullptr || second.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return kTeeNoMemory;
    }
    std::memcpy(first.get(), firstFrame, bytes);
    std::memcpy(second.get(), secondFrame, bytes);
    const auto* a = reinterpret_cast<const UINT16*>(first.get());
    const auto* b = reinterpret_cast<const UINT16*>(second.get());

    UINT64 sum = 0;
    UINT32 inRange = 0;
    _HvForEachDifference(*record, a, b, [&](INT32 d) {
        if (d <= kHvBrokenLow || d >= kHvBrokenHigh) return;
        sum += static_cast<UINT32>(d);
        ++inRange;
    });
    LOG_PRINT(LOG_LEVEL_DEBUG, "In [800, 1200], pixel count = %d", inRange);
    if (inRange != 0) {
        // The mean lies between 801 and 1199, so it fits 16 bits; the division drops any fraction.
        const auto mean = static_cast<UINT16>(sum / inRange);
        const auto down = static_cast<UINT16>(mean - record->tolerance);
        const auto up = static_cast<UINT16>(mean + record->tolerance);
        LOG_PRINT(LOG_LEVEL_DEBUG, "thresholdDown = %d, thresholdUp = %d", down, up);
        // This pass covers the whole window, including the pixels the first one skipped.
        // Differences equal to either threshold are not counted.
        _HvForEachDifference(*record, a, b, [&](INT32 d) {
            if (d < down || d > up) ++record->count;
        });
        LOG_PRINT(LOG_LEVEL_DEBUG, "The broken pixel num is : %d", record->count);
    } else {
        // With no in-range difference there is no mean to compare with, so every window pixel
        // counts as broken: 10 rows, 12 columns and a border of 2 give 6 x 8 = 48.
        record->count =
            (UINT32{record->rows} - 2u * record->border) * (UINT32{record->cols} - 2u * record->border);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}
