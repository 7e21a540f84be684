// Plane operations shared by the stages of the frame preprocessing.
#include "algorithm/preprocess/preprocess_planes.h"

#include <algorithm>
#include <cstring>

#include "algorithm/preprocess/alg_dispatch.h"
#include "algorithm/preprocess/image_filter.h"
#include "algorithm/preprocess/sensor_traits.h"

void preprocess_build_geometry(uint32_t sensorConfig, uint32_t modeWord, SensorGeometry* g)
{
    if (g == nullptr) return;
    g->cols = sensorConfig >> 23;
    g->rows = (sensorConfig >> 14) & 0x1FF;
    g->pixels = g->rows * g->cols;
    g->isFloating = sensorConfig & 1;
    g->pixelCancel = (sensorConfig >> 1) & 1;
    g->isCoating = (sensorConfig >> 2) & 1;
    g->type = (sensorConfig >> 3) & 0x3F;
    g->mode = modeWord;
}

uint16_t preprocess_touch_base_threshold(const SensorGeometry* g)
{
    const ByCoating& t0 = SensorTraitsOf(g->type).touchThreshold;
    return static_cast<uint16_t>(g->isCoating ? t0.coated : t0.uncoated);
}

// The pixels whose base exceeds the frame by more than t0: their count and the sum of those
// differences.
DIRO_VECTOR_CLONES
static void touchOver(const uint16_t* __restrict frame, const uint16_t* __restrict base, uint32_t pixels,
                      int32_t t0, uint32_t* count, uint64_t* sum)
{
    // In pieces whose sums of differences below 2^16 fit 32 bits.
    constexpr uint32_t kPiece = 1u << 15;
    for (uint32_t at = 0; at < pixels; at += kPiece) {
        const uint32_t end = std::min(pixels, at + kPiece);
        uint32_t n = 0, s = 0;
        for (size_t i = at; i < end; ++i) {
            const int32_t diff = static_cast<int32_t>(base[i]) - frame[i];
            const uint32_t over = diff > t0;
            n += over;
            s += static_cast<uint32_t>(diff) & (0u - over);
        }
        *count += n;
        *sum += s;
    }
}

// mask := 255 where the pixel is touched (its signed difference reaches the threshold) and not
// at the sensor's special value, else 0; the count of untouched pixels, special ones counting
// twice when untouched.
DIRO_VECTOR_CLONES
static uint32_t touchMarks(const uint16_t* __restrict frame, const uint16_t* __restrict base, uint32_t pixels,
                           bool floating, int32_t threshold, uint8_t* __restrict mask)
{
    const uint16_t special = floating ? 4095 : 0;
    const int32_t sign = floating ? 1 : -1;
    uint32_t untouched = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const int32_t d = sign * (static_cast<int32_t>(base[i]) - frame[i]);
        const uint32_t touched = d >= threshold, raw = frame[i] == special;
        mask[i] = static_cast<uint8_t>(-static_cast<int32_t>(touched & (raw ^ 1)));
        untouched += (touched ^ 1) + raw;
    }
    return untouched;
}

void preprocess_touch_mask(const uint16_t* frame, const uint16_t* base, const SensorGeometry* g,
                           TouchMaskRecord* t)
{
    if (frame == nullptr || base == nullptr || g == nullptr || t == nullptr) return;
    const uint32_t pixels = g->pixels < kAlgMaxPixels ? g->pixels : kAlgMaxPixels;
    t->rows = g->rows;
    t->cols = g->cols;
    std::memset(t->mask, 0, sizeof(t->mask));

    const int32_t t0 = preprocess_touch_base_threshold(g);
    const Share& share = SensorTraitsOf(g->type).uncoatedThresholdShare;
    // Both passes select by arithmetic rather than a branch per pixel.
    uint32_t n = 0;
    uint64_t s = 0;
    touchOver(frame, base, pixels, t0, &n, &s);
    int32_t thr = t0;
    if (n > 0) {
        const int64_t m = static_cast<int64_t>(s / n);
        thr = static_cast<int32_t>(g->isCoating ? m / 5 : m * share.num / share.den);
        if (n <= 10 * g->cols && thr < t0) thr = t0;
    }
    t->threshold = static_cast<uint16_t>(thr);

    const uint32_t untouched = touchMarks(frame, base, pixels, g->isFloating != 0, t->threshold, t->mask);
    // In 32 bits (a 16-bit product overflows beyond 327 touched pixels); untouched saturated
    // pixels count twice, so the share is kept from going below 0.
    int32_t percent = 0;
    if (pixels != 0)
        percent = (static_cast<int32_t>(pixels) - static_cast<int32_t>(untouched)) * 100 /
                  static_cast<int32_t>(pixels);
    t->touchedPercent = static_cast<uint16_t>(percent < 0 ? 0 : percent);
}

void preprocess_remove_row_mean(const uint16_t* plane, uint16_t* out, uint32_t rows, uint32_t cols)
{
    if (plane == nullptr || out == nullptr || cols == 0) return;
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        uint32_t sum = 0;
        for (uint32_t c = 0; c < cols; ++c)
            sum += plane[o + c];
        const uint32_t mean = sum / cols;
        for (uint32_t c = 0; c < cols; ++c)
            out[o + c] = static_cast<uint16_t>(plane[o + c] - mean + kMeanRemovalLevel);
    }
}

void preprocess_remove_col_mean(const uint16_t* plane, uint16_t* out, uint32_t rows, uint32_t cols)
{
    if (plane == nullptr || out == nullptr || rows == 0) return;
    for (uint32_t c = 0; c < cols; ++c) {
        uint32_t sum = 0;
        for (uint32_t r = 0; r < rows; ++r)
            sum += plane[static_cast<size_t>(r) * cols + c];
        const uint32_t mean = sum / rows;
        for (uint32_t r = 0; r < rows; ++r) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            out[i] = static_cast<uint16_t>(plane[i] - mean + kMeanRemovalLevel);
        }
    }
}

// One line of n values at the given stride, mean over its mask pixels only.
static void removeMaskedLine(const uint16_t* p, uint16_t* o, const uint8_t* m, uint32_t n, size_t stride)
{
    uint32_t sum = 0, count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (m[i * stride] != 0) {
            sum += p[i * stride];
            ++count;
        }
    }
    const uint32_t mean = count ? sum / count : 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t v = kMeanRemovalLevel;
        if (m[i * stride] != 0) {
            const int16_t d =
                static_cast<int16_t>(static_cast<uint16_t>(p[i * stride] - mean + kMeanRemovalLevel));
            v = d < 1 ? 0 : static_cast<uint16_t>(d);
        }
        o[i * stride] = v;
    }
}

void preprocess_remove_row_mean_masked(const uint16_t* plane, uint16_t* out, const uint8_t* mask,
                                       uint32_t rows, uint32_t cols)
{
    if (plane == nullptr || out == nullptr || mask == nullptr) return;
    for (uint32_t r = 0; r < rows; ++r) {
        const size_t o = static_cast<size_t>(r) * cols;
        removeMaskedLine(plane + o, out + o, mask + o, cols, 1);
    }
}

void preprocess_remove_col_mean_masked(const uint16_t* plane, uint16_t* out, const uint8_t* mask,
                                       uint32_t rows, uint32_t cols)
{
    if (plane == nullptr || out == nullptr || mask == nullptr) return;
    for (uint32_t c = 0; c < cols; ++c)
        removeMaskedLine(plane + c, out + c, mask + c, rows, cols);
}

uint32_t preprocess_smooth_plane(const uint16_t* plane, uint16_t* out, const SensorGeometry* g)
{
    if (plane == nullptr || out == nullptr || g == nullptr) return ALG_E_NULL;
    const size_t bytes = static_cast<size_t>(g->pixels) * 2;
    if (plane != out) std::memmove(out, plane, bytes);
    if (g->isCoating) return ALG_OK;
    if (!gaussianBlurPlane16(out, out, g->cols, g->rows, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 10, 0, 0))
        return ALG_E_NO_MEMORY;
    return ALG_OK;
}
