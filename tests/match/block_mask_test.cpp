/*
 * Checks the mask and geometry helpers on inputs small enough to work out by hand: block flags
 * grown to pixels, byte and bit packing, and the overlap of two images under an affine transform.
 * The geometry tests go from one line against a range, through a column span per row, to the union
 * of two masks on a larger canvas. Transforms count in 1/256 units, so 256 is a scale of 1 and 10
 * * 256 a move of 10 pixels.
 */
#include "algorithm/match/block_mask.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(ExpandBlockMask, LastPartialBlockRepeats)
{
    // 10 x 5 pixels: 3 x 2 blocks, flags 1 0 1 / 0 1 0.
    const uint8_t map[1] = {0b010101};
    // Flags are read from the lowest bit, three per block row. A block covers 4 pixels, so the
    // last block column keeps only pixels 8 and 9, and block row 1 only pixel row 4.
    AlgImage* full = expandBlockMask(map, 0, 5, 10);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->cols, 10u);
    ASSERT_EQ(full->rows, 5u);
    const uint8_t want0[10] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
    const uint8_t want4[10] = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0};
    EXPECT_EQ(std::memcmp(full->data, want0, 10), 0);
    EXPECT_EQ(std::memcmp(full->data + 4 * 10, want4, 10), 0);
    destroyImage(&full);

    // At level 1 a block covers 2 pixels, and the odd fifth row is dropped: 5 / 2 = 2.
    AlgImage* half = expandBlockMask(map, 1, 5, 10);
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(half->cols, 5u);
    ASSERT_EQ(half->rows, 2u);
    const uint8_t wantHalf[10] = {1, 1, 0, 0, 1, 1, 1, 0, 0, 1}; // both rows lie in block row 0
    EXPECT_EQ(std::memcmp(half->data, wantHalf, 10), 0);
    destroyImage(&half);
}

TEST(BitImages, PackAndUnpack)
{
    AlgImage* bytes = createImage(11, 2, kAlgType8);
    const uint8_t px[22] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    std::memcpy(bytes->data, px, 22);
    AlgImage* packed = nullptr;
    // Each row starts on a new byte, lowest bit first, so 11 pixels take 2 bytes and cols counts
    // bytes here.
    packByteMask(bytes, &packed);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->cols, 2u);
    EXPECT_EQ(packed->rows, 2u);
    const uint8_t want[4] = {0x0D, 0x05, 0x00, 0x07};
    EXPECT_EQ(std::memcmp(packed->data, want, 4), 0);

    // This type has no padding between rows: pixel 11, the first of row 1, is bit 3 of byte 1.
    AlgImage* bits = createImage(11, 2, kAlgTypeBit);
    std::memset(bits->data, 0, bits->size);
    for (int i = 0; i < 22; ++i)
        if (px[i]) bits->data[i / 8] |= 1 << (i % 8);
    AlgImage* back = unpackBitImage(bits);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back->data, px, 22), 0);
    destroyImage(&bytes);
    destroyImage(&packed);
    destroyImage(&bits);
    destroyImage(&back);
}

TEST(LineSpan, ExactRanges)
{
    struct Case {
        int32_t start, slope, n, count, low, high;
    };
    // Index i is inside while 0 <= start + slope x i <= (n - 1) x 256, with i cut to 0 .. count -
    // 1.
    const Case cases[] = {
        {0, 256, 10, 20, 0, 9},        {-1, 0, 10, 20, kSpanEmptyLow, kSpanEmptyHigh}, {5, 0, 10, 20, 0, 19},
        {-300, 256, 10, 20, 2, 10}, // 2 x 256 - 300 = 212 is the first inside, 10 x 256 - 300 = 2260 the last
        {9 * 256, -256, 10, 20, 0, 9}, // falling line
        {100, 128, 3, 20, 0, 3},       // 100 + 3 x 128 = 484 <= 512
    };
    for (const auto& c : cases) {
        int32_t lo = 0, hi = 0;
        lineSpanInRange(c.start, c.slope, c.n, c.count, &lo, &hi);
        EXPECT_EQ(lo, c.low) << c.start << "," << c.slope;
        EXPECT_EQ(hi, c.high) << c.start << "," << c.slope;
    }
}

TEST(RowSpans, IdentityCoversEverythingAndShiftsCut)
{
    RowSpans s;
    const AffineQ8 id = kIdentityAffineQ8;
    EXPECT_EQ(overlapRowSpans(44, 52, 44, 52, &id, &s), 44u * 52u);
    EXPECT_EQ(s.firstRow, 0);
    EXPECT_EQ(s.lastRow, 43);
    EXPECT_EQ(s.start[10], 0u);
    EXPECT_EQ(s.end[10], 51u);

    const AffineQ8 shift = {256, 0, 10 * 256, 0, 256, -5 * 256};
    // Rows 5 to 43 keep y - 5 >= 0 and columns 0 to 41 keep x + 10 <= 51.
    EXPECT_EQ(overlapRowSpans(44, 52, 44, 52, &shift, &s), 39u * 42u);
    EXPECT_EQ(s.firstRow, 5);
    EXPECT_EQ(s.end[20], 41u);

    const AffineQ8 away = {256, 0, 100 * 256, 0, 256, 0};
    EXPECT_EQ(overlapRowSpans(44, 52, 44, 52, &away, &s), 0u);
}

TEST(RowSpans, ClearPackedBits)
{
    AlgImage* p = createImage(2, 2, kAlgType8);
    std::memset(p->data, 0xFF, 4);
    RowSpans s{};
    s.firstRow = 0;
    s.lastRow = 0;
    // Both ends are inclusive, so the span crosses a byte border: five bits go from byte 0 and
    // three from byte 1.
    s.start[0] = 3;
    s.end[0] = 10;
    clearRowSpans(p, &s);
    EXPECT_EQ(p->data[0], 0x07);
    EXPECT_EQ(p->data[1], 0xF8);
    EXPECT_EQ(p->data[2], 0xFF); // row 1 untouched

    std::memset(p->data, 0xFF, 4);
    s.start[0] = 2;
    s.end[0] = 4; // one byte: bits 2-4 cleared
    clearRowSpans(p, &s);
    EXPECT_EQ(p->data[0], 0xE3);
    EXPECT_EQ(p->data[1], 0xFF);
    destroyImage(&p);
}

TEST(Canvas, LimitsAndUnion)
{
    AlgImage* existing = createImage(10, 10, kAlgType8);
    std::memset(existing->data, 1, existing->size);
    CanvasBox box;
    const AffineQ8 id = kIdentityAffineQ8;
    EXPECT_EQ(overlapCanvasBox(existing, 10, 10, 0, 0, 0, &id, &box), 1);
    EXPECT_EQ(box.canvasWidth, 10);
    EXPECT_EQ(box.canvasHeight, 10);

    // A new image placed 1,191 rows down needs 1,201 canvas rows.
    const AffineQ8 down = {256, 0, 0, 0, 256, 1191 * 256};
    EXPECT_EQ(overlapCanvasBox(existing, 10, 10, 0, 0, 0, &down, &box), 0);
    AlgImage* newMask = createImage(10, 10, kAlgType8);
    std::memset(newMask->data, 1, newMask->size);
    int32_t co = 0, ro = 0;
    uint32_t added = 77;
    // A refused canvas hands back existing itself and overwrites the 77.
    EXPECT_EQ(stitchMaskUnion(newMask, existing, 0, &down, &co, &ro, &added), existing);
    EXPECT_EQ(added, 0u);

    // Shifted left by 4: the canvas grows by 4 columns, which hold 40 new pixels.
    const AffineQ8 left = {256, 0, -4 * 256, 0, 256, 0};
    // The new mask covers columns -4 to 5 of the existing one, which therefore starts at canvas
    // column 4.
    AlgImage* u = stitchMaskUnion(newMask, existing, 1, &left, &co, &ro, &added);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->cols, 14u);
    EXPECT_EQ(co, 4);
    EXPECT_EQ(added, 40u);
    destroyImage(&u);
    destroyImage(&newMask);
}

} // namespace
