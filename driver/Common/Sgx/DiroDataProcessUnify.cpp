// The trusted side's frame buffers and the in-process image twins.
#include "driver/Common/Sgx/DiroDataProcessUnify.h"

#include <cstring>

#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "platform/memory.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

TeeState gTeeState;

TeeBuffer::TeeBuffer(UINT64 size)
    : size_(size), data_(size != 0 ? static_cast<BYTE*>(galloc0(size)) : nullptr)
{
}

TeeBuffer::~TeeBuffer()
{
    if (data_ == nullptr) return;
    platform::SecureZero(data_, size_);
    gfree(data_);
}

namespace {

// Keeps *buffer when it already holds `size` bytes; otherwise wipes and frees it and allocates a
// zeroed buffer of the new size (none for a size of 0).
bool _TeeEnsureBuffer(BYTE** buffer, UINT32 oldSize, UINT32 size)
{
    if (*buffer != nullptr && oldSize == size) return true;
    if (*buffer != nullptr) {
        platform::SecureZero(*buffer, oldSize);
        gfree(*buffer);
        *buffer = nullptr;
    }
    if (size == 0) return true;
    *buffer = static_cast<BYTE*>(galloc0(size));
    return *buffer != nullptr;
}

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
    Property kept = {};
    std::memcpy(&kept, property, kTeePropertyLength);
    const UINT32 imageBytes = UINT32{kept.height} * kept.width * 2;
    const UINT32 navBytes = UINT32{kept.navHeight} * kept.navWidth * 2;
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

INT32 ReleaseTEEParam()
{
    _TeeFreeBuffer(&gTeeState.image, gTeeState.imageBytes);
    _TeeFreeBuffer(&gTeeState.nav, gTeeState.navBytes);
    return 0;
}

namespace {

INT32 ParseFrame(const void* frame, UINT32 frameLength, UINT32 outputLength, UINT8 scrambled, void* output,
                 UINT32 outputBufferLength)
{
    // The CRC check counts the frame in 16 bits; the trailer takes the last 4 bytes.
    if (frame == nullptr || output == nullptr || gTeeState.image == nullptr || frameLength < 4 ||
        frameLength > 0xFFFF) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    if (outputLength > gTeeState.imageBytes || outputLength > outputBufferLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return SEC_ERR_BUFFER_TOO_SMALL;
    }
    const UINT32 rawSize = frameLength - 4;
    LOG_PRINT(LOG_LEVEL_TRACE, "imageRawSize: %d", rawSize);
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
    const UINT64 lastRow = startRow + static_cast<UINT64>(rows - 1) * rowStep;
    if (UINT64{startColumn} + columns > width || lastRow >= imageRows ||
        UINT64{rows} * columns * 2 > gTeeState.navBytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    if (outputLength < gTeeState.navBytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return static_cast<UINT32>(SEC_ERR_BUFFER_TOO_SMALL);
    }
    ImageCrop(reinterpret_cast<const UINT16*>(gTeeState.image), width,
              reinterpret_cast<UINT16*>(gTeeState.nav), static_cast<INT32>(rows), static_cast<INT32>(columns),
              startRow, static_cast<INT32>(startColumn), rows == 1 ? 1 : static_cast<INT32>(rowStep));
    std::memcpy(output, gTeeState.nav, gTeeState.navBytes);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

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
