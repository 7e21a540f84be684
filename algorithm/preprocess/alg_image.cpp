// Image objects and memory wrappers.
#include "algorithm/preprocess/alg_image.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

// Keeps an image's header and pixels in one heap block, so that one release wipes and frees both.
// createImage lays the block out, copyImage reuses or replaces it, and destroyImage hands it to
// algWipeFree, which clears the allocator's whole usable size and so needs no length from its
// caller. The depth converters and memory wrappers work on bytes and leave the headers alone.
void algWipeFree(void* block)
{
    if (block == nullptr) return;
    explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

AlgImage* createImage(uint32_t cols, uint32_t rows, uint32_t type)
{
    uint64_t size;
    uint32_t step;
    // Widened before multiplying: in 32 bits 65536 x 65536 would wrap to 0 and pass the size limit
    // below.
    const uint64_t pixels = static_cast<uint64_t>(cols) * rows;
    switch (type) {
    case kAlgType8:
    case kAlgType16:
    case kAlgType32:
        size = pixels * type;
        step = cols * type;
        break;
    case kAlgTypeBit:
        // Rounded up once for the whole image, not per row: 10 x 3 pixels are 30 bits, so 4 bytes.
        // A row may start inside a byte, which is why step holds no byte count.
        size = (pixels + 7) / 8;
        step = 0xFFFFFFFF;
        break;
    default:
        return nullptr;
    }
    // Sizes are compared as signed 32-bit values (copyImage), so they stay below 2^31.
    if (size > 0x7FFFFFFFull - sizeof(AlgImage)) return nullptr;
    // The 32-byte header keeps malloc's 16-byte alignment for the pixels behind it, so they can be
    // read as 16-bit or 32-bit values.
    auto* img = static_cast<AlgImage*>(std::malloc(sizeof(AlgImage) + static_cast<size_t>(size)));
    if (img == nullptr) return nullptr;
    img->cols = cols;
    img->rows = rows;
    img->step = step;
    img->size = static_cast<uint32_t>(size);
    img->type = type;
    img->data = reinterpret_cast<uint8_t*>(img + 1);
    return img;
}

void copyImage(const AlgImage* src, AlgImage** dst)
{
    if (src == nullptr || dst == nullptr || *dst == nullptr) return;
    if (src == *dst) return;
    if (static_cast<int32_t>((*dst)->size) < static_cast<int32_t>(src->size)) {
        algWipeFree(*dst);
        *dst = createImage(src->cols, src->rows, src->type);
        if (*dst == nullptr) return;
    }
    // Every field but data is copied: data must go on pointing into the destination's own block.
    AlgImage* d = *dst;
    d->cols = src->cols;
    d->rows = src->rows;
    d->step = src->step;
    d->size = src->size;
    d->type = src->type;
    if (src->size != 0) std::memcpy(d->data, src->data, src->size);
}

uint32_t destroyImage(AlgImage** img)
{
    if (img == nullptr || *img == nullptr) return ALG_E_NULL;
    algWipeFree(*img);
    *img = nullptr;
    return ALG_OK;
}

void image16To8(const AlgImage* src, AlgImage* dst)
{
    if (src == nullptr || dst == nullptr) return;
    // Never read beyond the source's pixels.
    const uint32_t n = dst->size < src->size / 2 ? dst->size : src->size / 2;
    // The high byte is kept and the low one dropped without rounding, so 0x12FF becomes 0x12;
    // image8To16 followed by this gives the original bytes back.
    const uint16_t* s = algPixels16(src);
    for (uint32_t i = 0; i < n; ++i)
        dst->data[i] = static_cast<uint8_t>(s[i] >> 8);
}

void image8To16(const AlgImage* src, AlgImage* dst)
{
    if (src == nullptr || dst == nullptr) return;
    // Never write beyond the destination's pixels.
    const uint32_t n = src->size < dst->size / 2 ? src->size : dst->size / 2;
    uint16_t* d = algPixels16(dst);
    for (uint32_t i = 0; i < n; ++i)
        d[i] = static_cast<uint16_t>(src->data[i] << 8);
}

void* nx_Malloc(uint32_t size)
{
    return std::malloc(size);
}

void* nx_Memcpy(void* dst, const void* src, size_t len)
{
    if (dst != nullptr && src != nullptr && len != 0) std::memcpy(dst, src, len);
    return dst;
}

void* nx_Memset(void* dst, int value, size_t len)
{
    if (dst != nullptr && len != 0) std::memset(dst, value, len);
    return dst;
}

void safeMemcpy(void* dst, const void* src, uint32_t len)
{
    if (dst == nullptr || src == nullptr || len == 0) return;
    const auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    // Overlapping ranges are left uncopied, without a report to the caller. With len 8, a dst 4
    // bytes after src returns here, while one exactly 8 bytes after it is copied.
    if (d < s + len && s < d + len) return;
    auto* dp = static_cast<uint8_t*>(dst);
    const auto* sp = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < len; ++i)
        dp[i] = sp[i];
}

void* safeMemset(void* ptr, int value, uint32_t len)
{
    if (ptr != nullptr && len != 0) std::memset(ptr, value, len);
    return ptr;
}

char* nx_Strcpy(char* dst, const char* src)
{
    if (dst == nullptr || src == nullptr) return nullptr;
    // strcpy is undefined for overlapping strings, so copying a string onto itself ends here. dst
    // must have room for src and its terminator.
    if (dst == src) return dst;
    std::strcpy(dst, src);
    return dst;
}
