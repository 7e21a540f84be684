/*
 * Checks the status marker that is written into the lowest bits of an image's first row, and the
 * mean frame difference taken inside a border that depends on the sensor type. The marker tests
 * build small flat images, write into them in place and read the result back through two shared
 * helpers, one for a single low bit and one for the alternating signature. The difference test
 * builds rings of known deviation, so the expected mean can be computed in closed form.
 */
#include "algorithm/preprocess/image_status.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kRows = 4, kCols = 20;

uint32_t lsb(const std::vector<uint8_t>& img, uint32_t c)
{
    return img[c] & 1;
}

// The signature is the low bits 0, 1, 0, 1 and so on, over the columns before the last eight. With
// 20 columns that is 0 to 11; columns 12 to 19 are left out because the status bits lie there.
bool hasSignature(const std::vector<uint8_t>& img)
{
    for (uint32_t c = 0; c < kCols - 8; ++c)
        if (lsb(img, c) != (c & 1)) return false;
    return true;
}

TEST(ImageStatus, CodeBitsPerStatus)
{
    const struct {
        uint32_t status;
        uint32_t c8, c7, c5, c4; // LSBs of cols-8, cols-7, cols-5, cols-4 (starting all 1)
    } cases[] = {
        {1, 1, 0, 0, 0}, {2, 1, 1, 0, 0}, {3, 0, 1, 0, 0}, {4, 0, 0, 0, 0},
        {5, 0, 0, 1, 0}, {6, 0, 0, 0, 1}, {7, 0, 0, 1, 1}, {9, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // All LSBs set: no signature yet, so the last eight pixels are cleared first.
        std::vector<uint8_t> img(kRows * kCols, 0x81);
        preprocess_write_status_marker(img.data(), nullptr, kRows, kCols, c.status, 0);
        EXPECT_TRUE(hasSignature(img)) << c.status;
        EXPECT_EQ(lsb(img, kCols - 8), c.c8) << c.status;
        EXPECT_EQ(lsb(img, kCols - 7), c.c7) << c.status;
        EXPECT_EQ(lsb(img, kCols - 6), 0u) << c.status;
        EXPECT_EQ(lsb(img, kCols - 5), c.c5) << c.status;
        EXPECT_EQ(lsb(img, kCols - 4), c.c4) << c.status;
        EXPECT_EQ(img[kCols], 0x81) << "rows below untouched without a mask";
        for (uint32_t i = 0; i < kCols; ++i)
            EXPECT_EQ(img[i] & 0xFE, 0x80) << "only LSBs change";
    }
}

TEST(ImageStatus, RewritingKeepsOneSignatureAndTheOtherBits)
{
    // 200 is even, so every low bit starts at 0 and the odd columns do not yet match the
    // signature.
    std::vector<uint8_t> img(kRows * kCols, 200);
    preprocess_write_status_marker(img.data(), nullptr, kRows, kCols, 4, 0);
    const std::vector<uint8_t> once = img;
    preprocess_write_status_marker(img.data(), nullptr, kRows, kCols, 4, 0);
    EXPECT_EQ(img, once);
    // Status 1 after 4 sets column cols-8; with the signature present nothing else is cleared.
    img[kCols - 2] |= 1;
    preprocess_write_status_marker(img.data(), nullptr, kRows, kCols, 1, 0);
    EXPECT_EQ(lsb(img, kCols - 8), 1u);
    EXPECT_EQ(lsb(img, kCols - 7), 0u);
    EXPECT_EQ(lsb(img, kCols - 2), 1u);
    // Status 0 writes nothing at all.
    const std::vector<uint8_t> before = img;
    // The last argument is 1 although the mask is null, so status 0 has to return before either is
    // used.
    preprocess_write_status_marker(img.data(), nullptr, kRows, kCols, 0, 1);
    EXPECT_EQ(img, before);
}

TEST(ImageStatus, EmbeddedMaskGoesIntoTheLowBitsOfLaterRows)
{
    std::vector<uint8_t> img(kRows * kCols, 100), mask(kRows * kCols, 0);
    mask[kCols + 3] = 255;
    mask[0] = 255; // row 0 carries the marker, not the mask
    preprocess_write_status_marker(img.data(), mask.data(), kRows, kCols, 2, 1);
    // Column cols-6 flags the embedded mask: it is 1 here, and 0 in the calls whose last argument
    // is 0.
    EXPECT_EQ(lsb(img, kCols - 6), 1u);
    EXPECT_EQ(img[kCols + 3], 100); // mask set: LSB 0
    EXPECT_EQ(img[kCols + 4], 101); // mask clear: LSB 1
    EXPECT_EQ(img[kRows * kCols - 1], 101);
    EXPECT_EQ(lsb(img, 0), 0u);
}

TEST(ImageStatus, FrameDifferenceBorderPerType)
{
    const uint32_t rows = 20, cols = 20;
    const struct {
        uint32_t type, border;
    } cases[] = {{1, 4}, {7, 4}, {8, 4}, {0, 8}, {20, 8}, {2, 0}, {63, 0}};
    for (const auto& c : cases) {
        SensorGeometry g{cols, rows, rows * cols, 1, 0, 0, c.type, 0};
        std::vector<uint8_t> a(rows * cols, 100), ref(rows * cols, 100), mask(rows * cols, 255);
        // A difference of 60 on the border ring just outside the window, 10 just inside.
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t k = 0; k < cols; ++k) {
                // Distance to the nearest edge, 0 on the outermost ring. With border 4, ring 3
                // differs by 60 and must not count, while ring 4 is the first one inside the
                // window.
                const uint32_t d = std::min(std::min(r, rows - 1 - r), std::min(k, cols - 1 - k));
                if (c.border > 0 && d == c.border - 1) a[r * cols + k] = 160;
                if (d == c.border) a[r * cols + k] = 110;
            }
        const uint32_t inner = rows - 2 * c.border;
        // Pixels on the window's outermost ring. Border 8 leaves a 4 x 4 window with 16 - 4 = 12
        // of them, so the rounded mean is (120 + 8) / 16 = 8.
        const uint32_t ring = inner * inner - (inner - 2) * (inner - 2);
        const uint32_t count = inner * inner;
        EXPECT_EQ(preprocess_frame_difference(a.data(), ref.data(), mask.data(), &g),
                  (ring * 10 + count / 2) / count)
            << c.type;
        // Nothing under the mask: 0.
        std::vector<uint8_t> none(rows * cols, 0);
        // With no pixel selected the divisor would be zero, so the result is defined as 0.
        EXPECT_EQ(preprocess_frame_difference(a.data(), ref.data(), none.data(), &g), 0u);
    }
}

} // namespace
