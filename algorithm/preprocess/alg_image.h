// The algorithm library's image object, its status codes and its thin memory wrappers.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of the library's internal operations.
constexpr uint32_t ALG_OK = 0;
constexpr uint32_t ALG_E_FAILED = 0x80000001;
constexpr uint32_t ALG_E_NULL = 0x80000002;
constexpr uint32_t ALG_E_UNSUPPORTED = 0x80000003;
constexpr uint32_t ALG_E_NO_MEMORY = 0x80000004;
constexpr uint32_t ALG_E_TEMPLATE_FULL = 0x80000005;
constexpr uint32_t ALG_E_NO_KEYPOINTS = 0x80000006;

// Every frame and work plane of the library holds at most this many pixels.
constexpr uint32_t kAlgMaxPixels = 19600;

// Pixel types (bytes a pixel; 8 = one bit a pixel).
constexpr uint32_t kAlgType8 = 1;
constexpr uint32_t kAlgType16 = 2;
constexpr uint32_t kAlgType32 = 4;
constexpr uint32_t kAlgTypeBit = 8;

// Header and pixels are one heap block; data points just behind the header.
struct AlgImage {
    uint32_t cols;
    uint32_t rows;
    uint32_t step; // cols x type; 0xFFFFFFFF for one-bit images
    uint32_t size; // pixel bytes; ceil(cols x rows / 8) for one-bit images
    uint32_t type;
    uint8_t* data;
};
static_assert(sizeof(AlgImage) == 32);
static_assert(offsetof(AlgImage, cols) == 0 && offsetof(AlgImage, rows) == 4 &&
              offsetof(AlgImage, step) == 8);
static_assert(offsetof(AlgImage, size) == 12 && offsetof(AlgImage, type) == 16 &&
              offsetof(AlgImage, data) == 24);

// A new image with uncleared pixels; null when out of memory, for an unknown type or when the
// pixel byte count reaches 2^31.
AlgImage* createImage(uint32_t cols, uint32_t rows, uint32_t type);
// Copies header words and pixels into *dst, re-creating it when it is smaller than src.
void copyImage(const AlgImage* src, AlgImage** dst);
// Wipes and frees the image and clears the pointer; ALG_E_NULL when there is none.
uint32_t destroyImage(AlgImage** img);
void image16To8(const AlgImage* src, AlgImage* dst);
void image8To16(const AlgImage* src, AlgImage* dst);

// Pixel views (little-endian host).
inline uint16_t* algPixels16(AlgImage* img)
{
    return reinterpret_cast<uint16_t*>(img->data);
}
inline const uint16_t* algPixels16(const AlgImage* img)
{
    return reinterpret_cast<const uint16_t*>(img->data);
}

void* nx_Malloc(uint32_t size);
void* nx_Memcpy(void* dst, const void* src, size_t len);
void* nx_Memset(void* dst, int value, size_t len);
void safeMemcpy(void* dst, const void* src, uint32_t len);
void* safeMemset(void* ptr, int value, uint32_t len);
char* nx_Strcpy(char* dst, const char* src);

// Releases a block that held image data: the whole block is wiped first.
void algWipeFree(void* block);
