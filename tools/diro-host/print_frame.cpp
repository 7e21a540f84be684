// Raw frames of fingerprint images.
#include "tools/diro-host/print_frame.h"

#include <algorithm>
#include <cstddef>

namespace diro::host {

namespace {

constexpr uint8_t kRidgeGrey = 100; // darker than this is a ridge
// Reaches 4 pixels each way, so a pixel away from the edges looks at a 9 by 9 square.
constexpr uint32_t kContactRadius = 4;

// Per pixel, the least grey within kContactRadius along rows, then along columns.
std::vector<uint8_t> nearestRidgeGrey(const uint8_t* grey, uint32_t cols, uint32_t rows)
{
    const size_t n = static_cast<size_t>(cols) * rows;
    std::vector<uint8_t> across(n), out(n);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            // Testing before subtracting keeps the unsigned value from wrapping: x = 2 starts at
            // 0, x = 10 at 6.
            const uint32_t x0 = x > kContactRadius ? x - kContactRadius : 0;
            const uint32_t x1 = std::min(cols - 1, x + kContactRadius);
            const uint8_t* row = grey + static_cast<size_t>(y) * cols;
            across[static_cast<size_t>(y) * cols + x] = *std::min_element(row + x0, row + x1 + 1);
        }
    // Taking column minima of the row minima gives the minimum of the whole square, with about 18
    // reads per pixel instead of 81.
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t y0 = y > kContactRadius ? y - kContactRadius : 0;
        const uint32_t y1 = std::min(rows - 1, y + kContactRadius);
        for (uint32_t x = 0; x < cols; ++x) {
            uint8_t m = 255;
            for (uint32_t k = y0; k <= y1; ++k)
                m = std::min(m, across[static_cast<size_t>(k) * cols + x]);
            out[static_cast<size_t>(y) * cols + x] = m;
        }
    }
    return out;
}

} // namespace

// Equals what printFrame gives for a white pixel with no ridge in reach.
std::vector<uint16_t> printBaseFrame(uint32_t pixels)
{
    return std::vector<uint16_t>(pixels, kPrintBaseLevel);
}

std::vector<uint16_t> printFrame(const uint8_t* grey, uint32_t cols, uint32_t rows)
{
    const size_t n = static_cast<size_t>(cols) * rows;
    const std::vector<uint8_t> near = nearestRidgeGrey(grey, cols, rows);
    std::vector<uint16_t> frame(n);
    for (size_t i = 0; i < n; ++i) {
        // Darker means deeper: grey 255 takes nothing off, grey 0 the full kPrintRidgeDepth.
        const uint32_t ridge = (255u - grey[i]) * kPrintRidgeDepth / 255u;
        // Valleys near a ridge drop too, since the test uses the neighbourhood's darkest grey: 99
        // counts, 100 does not.
        const uint32_t contact = near[i] < kRidgeGrey ? kPrintContactDrop : 0;
        frame[i] = static_cast<uint16_t>(kPrintBaseLevel - contact - ridge);
    }
    return frame;
}

} // namespace diro::host
