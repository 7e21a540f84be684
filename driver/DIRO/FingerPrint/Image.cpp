// Raw-image restructuring by chip layout.
#include "driver/DIRO/FingerPrint/Image.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/memory.h"

// A zeroed work buffer that is wiped and freed on every path (it holds image data).
class ImageWork {
public:
    explicit ImageWork(UINT32 size) : size_(size), data_(static_cast<BYTE*>(galloc0(size))) {}
    ~ImageWork()
    {
        if (data_ == nullptr) return;
        platform::SecureZero(data_, size_);
        gfree(data_);
    }
    ImageWork(const ImageWork&) = delete;
    ImageWork& operator=(const ImageWork&) = delete;
    BYTE* get() const { return data_; }
    UINT16* words() const { return reinterpret_cast<UINT16*>(data_); }

private:
    UINT32 size_;
    BYTE* data_;
};

static void _Unpack4(const BYTE* b, UINT16* p)
{
    p[0] = static_cast<UINT16>((b[0] & 0x0F) << 8 | b[1]);
    p[1] = static_cast<UINT16>(b[3] << 4 | b[0] >> 4);
    p[2] = static_cast<UINT16>((b[5] & 0x0F) << 8 | b[2]);
    p[3] = static_cast<UINT16>(b[4] << 4 | b[5] >> 4);
}

void UnpackImage12(const BYTE* packed, UINT16* pixels, UINT32 byteCount)
{
    if (packed == nullptr || pixels == nullptr) return;
    for (UINT32 i = 0; i + 6 <= byteCount; i += 6, pixels += 4)
        _Unpack4(packed + i, pixels);
}

UINT32 ImageRestructPayloadSize(const Property* property)
{
    if (property == nullptr) return 0;
    const UINT32 w = property->width, h = property->height;
    switch (property->typeIndex) {
    case IMAGE_LAYOUT_F:
    case IMAGE_LAYOUT_FN_HV:
    case IMAGE_LAYOUT_FN:
    case IMAGE_LAYOUT_H:
    case IMAGE_LAYOUT_HU_HV:
    case IMAGE_LAYOUT_J:
        return w * h * 3 / 2;
    case IMAGE_LAYOUT_G:
        return w * ((h + 2) * 3 / 2);
    case IMAGE_LAYOUT_HS:
        return w * IMAGE_HS_UNIT_BYTES;
    default:
        return 0;
    }
}

// Stream pixel k is row k mod height, column k / height.
static INT32 _ColumnMajorUnpack(const Property* property, UINT16* image, const BYTE* packed, UINT32 bytes)
{
    const UINT32 w = property->width, h = property->height;
    const UINT32 pixels = bytes / 6 * 4;
    if (h == 0 || pixels > w * h) return IMAGE_RESULT_INVALID_PARAM;
    ImageWork stream(pixels * 2);
    if (stream.get() == nullptr) return IMAGE_RESULT_NO_MEMORY;
    UnpackImage12(packed, stream.words(), bytes);
    for (UINT32 k = 0; k < pixels; ++k)
        image[(k % h) * w + k / h] = stream.words()[k];
    return IMAGE_RESULT_OK;
}

// The image column that unit k of an interleaved frame carries, by the frame's column order, or
// -1 when the order (or a step of 0) gives none inside the image.
static INT64 _TarselGColumn(UINT32 k, UINT32 w, UINT32 step, INT32 order)
{
    // The odd units of order 1 (and the even ones of order 2, counted from the far end) run back
    // through the image four columns at a time.
    auto folded = [&](UINT32 unit) -> INT64 {
        const INT64 m = static_cast<INT64>(unit / 2) * step;
        return (m % 4 + (static_cast<INT64>((w - 1) / 4) - m / 4) * 4) / step;
    };
    INT64 column = -1;
    switch (order) {
    case 0:
        column = static_cast<INT64>(k % 2) * (w / 2) + k / 2;
        break;
    case 1:
        if (step != 0) column = k % 2 == 0 ? k / 2 : folded(k);
        break;
    case 2:
        if (step != 0) column = (w - 1 - k) % 2 == 0 ? folded(w - 1 - k) : (w - 1 - k) / 2;
        break;
    default:
        break;
    }
    return column >= 0 && column < static_cast<INT64>(w) ? column : -1;
}

INT32 ImageRestructTarselG(const BYTE* payload, UINT16* out, const Property* property, UINT32 step,
                           INT32 interleaved, INT32 order)
{
    if (payload == nullptr || out == nullptr || property == nullptr) return IMAGE_RESULT_INVALID_PARAM;
    const UINT32 w = property->width, h = property->height;
    // Every column ends in one four-byte tail group of two pixels.
    if (w == 0 || h % 4 != 2) return IMAGE_RESULT_INVALID_PARAM;
    // Every unit must land on a column of the image before anything is written.
    if (interleaved)
        for (UINT32 k = 0; k < w; ++k)
            if (_TarselGColumn(k, w, step, order) < 0) {
                LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, step: %u, order: %d", step, order);
                return IMAGE_RESULT_INVALID_PARAM;
            }
    const UINT32 used = h * 3 / 2 + 1;               // bytes of one column
    const UINT32 stride = (w * (h + 2) * 3 / 2) / w; // bytes of one unit
    ImageWork work(used * w);
    if (work.get() == nullptr) return IMAGE_RESULT_NO_MEMORY;
    if (interleaved) {
        // Two columns share a double unit.
        for (UINT32 j = 0; j < w / 2; ++j)
            memcpy(work.get() + j * 2 * used, payload + j * 2 * stride, 2 * used);
    } else {
        for (UINT32 k = 0; k < w; ++k)
            memcpy(work.get() + k * used, payload + k * stride, used);
    }

    UINT32 o = 0;
    for (UINT32 i = 0; i < used * w;) {
        if (interleaved && i % used == 0)
            o = static_cast<UINT32>(_TarselGColumn(i / used, w, step, order)) * h;
        if (o % h == h - 2) {
            UINT16 p[4];
            const BYTE* b = work.get() + i;
            p[0] = static_cast<UINT16>((b[0] & 0x0F) << 8 | b[1]);
            p[1] = static_cast<UINT16>(b[3] << 4 | b[0] >> 4);
            out[o] = p[0];
            out[o + 1] = p[1];
            i += 4;
            o += 2;
        } else {
            _Unpack4(work.get() + i, out + o);
            i += 6;
            o += 4;
        }
    }
    return IMAGE_RESULT_OK;
}

INT32 ImageRestructInterface(const Property* property, UINT16* image, const BYTE* payload, UINT32 payloadSize)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (property == nullptr || image == nullptr || payload == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return IMAGE_RESULT_INVALID_PARAM;
    }
    const UINT32 expected = ImageRestructPayloadSize(property);
    if (expected == 0) {
        // The L model is a live chip whose frame layout is not known: its frame is refused
        // plainly rather than taken for an image.
        if (property->typeIndex == IMAGE_LAYOUT_L)
            LOG_PRINT(LOG_LEVEL_ERROR, "no image layout: %u", property->typeIndex);
        else
            LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
        return IMAGE_RESULT_INVALID_PARAM;
    }
    if (payloadSize != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad payload size: 0x%x <=> 0x%x", payloadSize, expected);
        return IMAGE_RESULT_INVALID_PARAM;
    }
    const UINT32 w = property->width, h = property->height;
    INT32 result = IMAGE_RESULT_OK;
    switch (property->typeIndex) {
    case IMAGE_LAYOUT_F:
    case IMAGE_LAYOUT_FN_HV:
    case IMAGE_LAYOUT_FN:
        UnpackImage12(payload, image, payloadSize);
        break;
    case IMAGE_LAYOUT_G: {
        ImageWork columns(FpGetImageSize(property));
        if (columns.get() == nullptr) {
            result = IMAGE_RESULT_NO_MEMORY;
            break;
        }
        result = ImageRestructTarselG(payload, columns.words(), property, 1, 0, 0);
        if (result != IMAGE_RESULT_OK) break;
        for (UINT32 r = 0; r < h; ++r)
            for (UINT32 c = 0; c < w; ++c)
                image[r * w + c] = columns.words()[c * h + r];
        break;
    }
    case IMAGE_LAYOUT_H:
    case IMAGE_LAYOUT_HU_HV:
    case IMAGE_LAYOUT_J:
        result = _ColumnMajorUnpack(property, image, payload, payloadSize);
        break;
    case IMAGE_LAYOUT_HS: {
        const UINT32 column = h * 3 / 2;
        ImageWork units(w * column);
        if (units.get() == nullptr) {
            result = IMAGE_RESULT_NO_MEMORY;
            break;
        }
        for (UINT32 k = 0; k < w; ++k)
            memcpy(units.get() + k * column, payload + k * IMAGE_HS_UNIT_BYTES, column);
        result = _ColumnMajorUnpack(property, image, units.get(), w * column);
        break;
    }
    default:
        break; // not reached: ImageRestructPayloadSize knows no other layout
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

void ImageCrop(const UINT16* source, UINT16 sourceWidth, UINT16* destination, INT32 rows, INT32 columns,
               UINT32 startRow, INT32 startColumn, INT32 rowStep)
{
    if (source == nullptr || destination == nullptr) return;
    for (INT32 r = 0; r < rows; ++r) {
        const UINT64 from = (startRow + static_cast<UINT64>(r) * rowStep) * sourceWidth + startColumn;
        memcpy(destination + static_cast<UINT64>(r) * columns, source + from,
               static_cast<size_t>(columns) * 2);
    }
}
