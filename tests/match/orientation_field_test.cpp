/*
 * Checks the per-pixel orientation field, the smoothing along it, the masked percentile threshold,
 * the packed block map and the bit images of a unit. The inputs are synthetic patterns such as
 * stripes, ramps and filled masks, so each expected value can be worked out by hand. The tests
 * share no state. Images from createImage and the smoothed copy are released by hand at the end of
 * each test.
 */
#include "algorithm/match/orientation_field.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/match/finger_template.h"

namespace {

// Gives one orientation byte per pixel, with the last argument of computeOrientationField fixed at
// 6.
std::vector<uint8_t> field(const std::vector<uint8_t>& px, uint32_t cols, uint32_t rows)
{
    std::vector<uint8_t> out(px.size());
    computeOrientationField(px.data(), out.data(), cols, rows, 6);
    return out;
}

TEST(OrientationField, UniformAndStripes)
{
    const uint32_t c = 40, r = 40;
    std::vector<uint8_t> flat(c * r, 128), vertical(c * r), horizontal(c * r);
    for (uint32_t y = 0; y < r; ++y)
        for (uint32_t x = 0; x < c; ++x) {
            // Stripes four pixels wide: columns 0-3 are 40, columns 4-7 are 200, and so on; the
            // other image does the same by rows.
            vertical[y * c + x] = (x / 4) % 2 ? 200 : 40;
            horizontal[y * c + x] = (y / 4) % 2 ? 200 : 40;
        }
    struct Case {
        const char* name;
        const std::vector<uint8_t>* px;
        uint8_t want;
        uint32_t row;
    };
    // Orientations are in degrees: 90 for vertical ridges, 0 for horizontal ones. A flat image has
    // no direction and gives 45, hence smoothing row 3.
    const Case cases[] = {{"flat", &flat, 45, 3},
                          {"vertical ridges", &vertical, 90, 6},
                          {"horizontal ridges", &horizontal, 0, 0}};
    for (const auto& k : cases) {
        const auto f = field(*k.px, c, r);
        // The centre pixel is read, well away from the border.
        EXPECT_EQ(f[20 * c + 20], k.want) << k.name;
        EXPECT_EQ(smoothLineRow(f[20 * c + 20]), k.row) << k.name;
    }
    for (uint8_t v : field(flat, c, r))
        ASSERT_EQ(v, 45);
}

TEST(OrientationField, SmoothingRows)
{
    struct Case {
        uint8_t o;
        uint32_t row;
    };
    // The rows are 15 degrees wide and centred on multiples of 15, which fits (o + 7) / 15 modulo
    // 12: 22 gives 29 / 15 = 1, 23 gives 30 / 15 = 2, and 173 gives 180 / 15 = 12, which wraps to
    // row 0 because 180 degrees is the same line as 0.
    const Case cases[] = {{0, 0},  {7, 0},  {8, 1},    {22, 1},  {23, 2},
                          {45, 3}, {90, 6}, {172, 11}, {173, 0}, {179, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(smoothLineRow(c.o), c.row) << int(c.o);
}

TEST(OrientationField, SmoothingAlongVerticalRidgesKeepsThem)
{
    const uint32_t c = 24, r = 24;
    AlgImage* img = createImage(c, r, kAlgType8);
    // Vertical stripes three pixels wide of 60 and 180, with 10 subtracted on even rows and added
    // on odd ones.
    for (uint32_t y = 0; y < r; ++y)
        for (uint32_t x = 0; x < c; ++x)
            img->data[y * c + x] = static_cast<uint8_t>(((x / 3) % 2 ? 180 : 60) + (y % 2 ? 10 : -10));
    AlgImage* s = smoothAlongOrientation(img);
    ASSERT_NE(s, nullptr);
    // Along the ridge (vertical) the row-to-row ripple is averaged away; across it the ridges stay.
    EXPECT_NEAR(s->data[12 * c + 4], 180, 3);
    // Column 4 is the middle of the bright stripe 3-5. It holds 170 in row 12 and 190 in row 13,
    // and both must come out near 180; column 7, in the middle of a dark stripe, goes from 50 to
    // about 60.
    EXPECT_NEAR(s->data[13 * c + 4], 180, 3);
    EXPECT_NEAR(s->data[12 * c + 7], 60, 3);
    destroyImage(&img);
    destroyImage(&s);
}

TEST(PercentileThreshold, EmptyMaskAndRamp)
{
    AlgImage* img = createImage(16, 16, kAlgType8);
    AlgImage* mask = createImage(16, 16, kAlgType8);
    // Each grey value occurs exactly once, so a threshold of 204 means that 204 of the 256 pixels
    // lie below it.
    for (uint32_t i = 0; i < 256; ++i)
        img->data[i] = static_cast<uint8_t>(i);
    std::memset(mask->data, 0, 256);
    // With no pixel selected there is no distribution to read, and the result is 1.
    EXPECT_EQ(maskedPercentileThreshold(img, mask, 0), 1);
    std::memset(mask->data, 1, 256);
    EXPECT_EQ(maskedPercentileThreshold(img, mask, 0), 204);
    EXPECT_EQ(maskedPercentileThreshold(img, mask, 1), 49);
    destroyImage(&img);
    destroyImage(&mask);
}

TEST(BlockMap, FlagsOf104By88)
{
    AlgImage* f = createImage(104, 88, kAlgType8);
    std::memset(f->data, 1, f->size);
    uint8_t map[kBlockMapBytes];
    buildBlockMap(f, map);
    // Blocks of 4 x 4 give 26 x 22 = 572 flags: 71 full bytes hold 568 of them, and the last four
    // fill the low half of byte 71.
    for (int i = 0; i < 71; ++i)
        ASSERT_EQ(map[i], 0xFF);
    EXPECT_EQ(map[71], 0x0F); // flags 568-571, the byte cleared first
    // Bytes beyond the last flag read 0xFF, not 0.
    for (int i = 72; i < 200; ++i)
        ASSERT_EQ(map[i], 0xFF);

    // Half-foreground blocks count, less does not; a partial last column counts by its own size.
    std::memset(f->data, 0, f->size);
    for (uint32_t y = 0; y < 4; ++y) {
        f->data[y * 104 + 0] = f->data[y * 104 + 1] = 1; // block 0: 8 of 16
        f->data[y * 104 + 4] = 1;                        // block 1: 4 of 16
    }
    buildBlockMap(f, map);
    // The first block is the lowest bit of byte 0.
    EXPECT_EQ(map[0], 0x01);
    destroyImage(&f);

    AlgImage* odd = createImage(10, 4, kAlgType8); // last block column 2 x 4
    std::memset(odd->data, 0, odd->size);
    // The last block is only 2 x 4, so one filled column is 4 of its 8 pixels and reaches the
    // half; it is flag 2, hence 0x04.
    for (uint32_t y = 0; y < 4; ++y)
        odd->data[y * 10 + 8] = 1;
    buildBlockMap(odd, map);
    EXPECT_EQ(map[0], 0x04); // flags 0, 0, 1 in a cleared byte; bytes past it stay 0xFF
    EXPECT_EQ(map[1], 0xFF);
    destroyImage(&odd);
}

TEST(BitImages, HalfResolutionUnitImages)
{
    FeatureUnit* u = allocFeatureUnit(1);
    AlgImage* g = createImage(104, 88, kAlgType8);
    AlgImage* f = createImage(104, 88, kAlgType8);
    for (uint32_t i = 0; i < g->size; ++i)
        g->data[i] = static_cast<uint8_t>(i % 256);
    std::memset(f->data, 1, f->size);
    ASSERT_EQ(binarizeToBits(1, g, g, f, u), ALG_OK);
    ASSERT_NE(u->image1, nullptr);
    EXPECT_EQ(u->image1->cols, 52u);
    EXPECT_EQ(u->image1->rows, 44u);
    // 52 x 44 = 2288 pixels at one bit each make 286 bytes, while image4 keeps a full byte per
    // pixel.
    EXPECT_EQ(u->image1->size, 286u);
    ASSERT_NE(u->image2, nullptr);
    ASSERT_NE(u->image3, nullptr);
    ASSERT_NE(u->image4, nullptr);
    EXPECT_EQ(u->image4->size, 52u * 44u);
    // Pixel (x, y) of slot 3 is g(2x, 2y) >= 56.
    for (uint32_t y = 0; y < 44; ++y)
        for (uint32_t x = 0; x < 52; ++x) {
            const uint32_t i = y * 52 + x;
            // Bits are packed from the lowest up: pixel (28, 0) is byte 3, bit 4, and reads g(56,
            // 0) = 56, so it is set; pixel (27, 0) reads 54 and is clear.
            ASSERT_EQ((u->image3->data[i / 8] >> (i % 8)) & 1, g->data[2 * y * 104 + 2 * x] >= 56 ? 1 : 0);
        }

    // Run on the same unit, so it also shows that the earlier half-size images are replaced and
    // image3 is dropped.
    ASSERT_EQ(binarizeToBitsSetB(0, g, nullptr, f, u), ALG_OK);
    EXPECT_EQ(u->image1->cols, 104u);
    EXPECT_EQ(u->image3, nullptr);
    destroyImage(&g);
    destroyImage(&f);
    freeFeatureUnit(&u);
}

} // namespace
