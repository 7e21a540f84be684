/*
 * Checks the image container's contract: how the block for each pixel type is sized, when a copy
 * reuses or replaces its destination, and how 8- and 16-bit planes convert. Images come from
 * createImage or the filled helper and go back through destroyImage, which takes the pointer's
 * address and clears it. The last test covers the null and overlap rules of the raw memory
 * wrappers, which need no image.
 */
#include "algorithm/preprocess/alg_image.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CreateCase {
    uint32_t cols, rows, type, step, size;
};

TEST(AlgImage, CreateSetsStepAndSize)
{
    // Type 8 packs one bit per pixel across the whole image, so it has no byte step: 100 x 10
    // gives 1000 bits or 125 bytes, and 3 x 3 rounds 9 bits up to 2. Types 1, 2 and 4 count bytes
    // per pixel, so 4 x 3 of type 2 has step 8 and size 24.
    const CreateCase cases[] = {
        {100, 10, 8, 0xFFFFFFFF, 125},
        {3, 3, 8, 0xFFFFFFFF, 2},
        {4, 3, 1, 4, 12},
        {4, 3, 2, 8, 24},
        {4, 3, 4, 16, 48},
        {0, 5, 2, 0, 0},
    };
    for (const auto& c : cases) {
        AlgImage* img = createImage(c.cols, c.rows, c.type);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->cols, c.cols);
        EXPECT_EQ(img->rows, c.rows);
        EXPECT_EQ(img->type, c.type);
        EXPECT_EQ(img->step, c.step);
        EXPECT_EQ(img->size, c.size);
        EXPECT_EQ(img->data, reinterpret_cast<uint8_t*>(img) + sizeof(AlgImage));
        if (img->size) std::memset(img->data, 0xA5, img->size); // the whole pixel area is ours
        EXPECT_EQ(destroyImage(&img), ALG_OK);
        EXPECT_EQ(img, nullptr);
    }
}

TEST(AlgImage, CreateRefusesUnknownTypesAndOversizedImages)
{
    EXPECT_EQ(createImage(4, 4, 3), nullptr);
    EXPECT_EQ(createImage(4, 4, 0), nullptr);
    EXPECT_EQ(createImage(65536, 65536, 4), nullptr); // 2^34 bytes: would wrap in 32 bits
    // 46341 squared is 2,147,488,281, just above 2^31 - 1. It would still fit an unsigned 32-bit
    // size, so this pins a lower limit than the wrap above.
    EXPECT_EQ(createImage(46341, 46341, 1), nullptr);
}

TEST(AlgImage, DestroyReportsMissingImage)
{
    AlgImage* none = nullptr;
    EXPECT_EQ(destroyImage(&none), ALG_E_NULL);
    EXPECT_EQ(destroyImage(nullptr), ALG_E_NULL);
}

static AlgImage* filled(uint32_t cols, uint32_t rows, uint32_t type, uint8_t seed)
{
    // The size must be one createImage accepts, as the result is used at once. Bytes count up from
    // the seed modulo 256, and the caller destroys the image.
    AlgImage* img = createImage(cols, rows, type);
    for (uint32_t i = 0; i < img->size; ++i)
        img->data[i] = static_cast<uint8_t>(seed + i);
    return img;
}

TEST(AlgImage, CopyKeepsALargeEnoughBlockAndRecreatesASmallOne)
{
    AlgImage* src = filled(5, 4, 1, 10);
    AlgImage* big = filled(10, 10, 2, 0);
    AlgImage* const bigBlock = big;
    copyImage(src, &big);
    // The 20 source bytes fit the 200 already allocated, so the block stays and only its header
    // fields shrink.
    EXPECT_EQ(big, bigBlock);
    EXPECT_EQ(big->cols, 5u);
    EXPECT_EQ(big->rows, 4u);
    EXPECT_EQ(big->step, 5u);
    EXPECT_EQ(big->size, 20u);
    EXPECT_EQ(big->type, 1u);
    EXPECT_EQ(std::memcmp(big->data, src->data, 20), 0);

    AlgImage* large = filled(30, 30, 2, 3);
    AlgImage* small = filled(2, 2, 1, 0);
    // Four bytes cannot hold 1800, so the destination is passed by address to let the copy replace
    // it.
    copyImage(large, &small);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->size, large->size);
    EXPECT_EQ(small->type, 2u);
    EXPECT_EQ(std::memcmp(small->data, large->data, large->size), 0);

    AlgImage* none = nullptr;
    copyImage(src, &none);
    EXPECT_EQ(none, nullptr);
    copyImage(nullptr, &small);
    EXPECT_EQ(small->size, large->size);
    copyImage(src, &src);
    EXPECT_EQ(src->data[0], 10);

    for (AlgImage** p : {&src, &big, &large, &small})
        destroyImage(p);
}

TEST(AlgImage, DepthConversions)
{
    AlgImage* w = createImage(3, 2, 2);
    const uint16_t px[6] = {0, 0x00FF, 0x0100, 0x7FFF, 0x8000, 0xFFFF};
    std::memcpy(w->data, px, sizeof(px));
    AlgImage* b = createImage(3, 2, 1);
    // Only the high byte survives, without rounding: 0x00FF becomes 0 and 0x7FFF becomes 0x7F. The
    // way back therefore yields 0x7F00, not 0x7FFF.
    image16To8(w, b);
    EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + 6), (std::vector<uint8_t>{0, 0, 1, 0x7F, 0x80, 0xFF}));
    AlgImage* back = createImage(3, 2, 2);
    image8To16(b, back);
    const uint16_t want[6] = {0, 0, 0x100, 0x7F00, 0x8000, 0xFF00};
    EXPECT_EQ(std::memcmp(back->data, want, sizeof(want)), 0);

    // A destination larger than the source is filled only as far as the source reaches.
    AlgImage* wide = createImage(10, 10, 1);
    std::memset(wide->data, 0x11, wide->size);
    // The 3 x 2 source has six pixels, so index 5 is the last one written.
    image16To8(w, wide);
    EXPECT_EQ(wide->data[5], 0xFF);
    EXPECT_EQ(wide->data[6], 0x11);
    for (AlgImage** p : {&w, &b, &back, &wide})
        destroyImage(p);
}

TEST(MemoryWrappers, SafeCopySkipsOverlapsAndNulls)
{
    uint8_t buf[16];
    // Each byte holds its own index, so a copy that shifted anything would show.
    for (int i = 0; i < 16; ++i)
        buf[i] = static_cast<uint8_t>(i);
    safeMemcpy(buf + 2, buf, 8); // overlapping: untouched
    safeMemcpy(buf, buf, 8);     // equal pointers: untouched
    safeMemcpy(buf, nullptr, 8);
    safeMemcpy(nullptr, buf, 8);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(buf[i], i);
    safeMemcpy(buf + 8, buf, 8); // adjacent, not overlapping
    EXPECT_EQ(std::memcmp(buf + 8, buf, 8), 0);

    EXPECT_EQ(safeMemset(buf, 0x5A, 0), buf);
    // A zero count still returns the destination but leaves byte 0 as it was.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(safeMemset(buf, 0x5A, 3), buf);
    EXPECT_EQ(buf[2], 0x5A);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(safeMemset(nullptr, 1, 3), nullptr);

    char s[8] = "abc";
    char d[8] = "zzzzzzz";
    EXPECT_EQ(nx_Strcpy(d, s), d);
    EXPECT_STREQ(d, "abc");
    EXPECT_EQ(nx_Strcpy(d, d), d);
    EXPECT_EQ(nx_Strcpy(nullptr, s), nullptr);
    EXPECT_EQ(nx_Strcpy(d, nullptr), nullptr);
}

} // namespace
