// Orientation field, oriented smoothing and bit images.
#include "algorithm/match/orientation_field.h"

#include <cstring>

#include "algorithm/match/finger_template.h"
#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/fixed_math.h"

// Turns grey images into orientation bytes, averages grey along those directions and thresholds
// the results into the 1-bit slots of a feature unit. computeOrientationField writes a byte a
// pixel, smoothLineRow turns that byte into a row of this table, and orientedSmooth averages along
// that row. The binarizing functions then take grey levels from maskedPercentileThreshold inside
// the foreground and refill the unit's slots in place. In the half and set B paths image4 must be
// stored first, because later thresholds read it as the mask. The block map is built separately,
// from the foreground alone.
const SmoothTap kSmoothLineTable[12][7] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, -1}, {-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}},
    {{-3, -2}, {-2, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 1}, {3, 2}},
    {{-3, -3}, {-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}},
    {{-2, -3}, {-1, -2}, {-1, -1}, {0, 0}, {1, 1}, {1, 2}, {2, 3}},
    {{-1, -3}, {-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}, {1, 3}},
    {{0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
    {{-1, 3}, {-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}, {1, -3}},
    {{-2, 3}, {-1, 2}, {-1, 1}, {0, 0}, {1, -1}, {1, -2}, {2, -3}},
    {{-3, 3}, {-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}, {3, -3}},
    {{-3, 2}, {-2, 1}, {-1, 1}, {0, 0}, {1, -1}, {2, -1}, {3, -2}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}, {3, -1}},
};

namespace {

// Weights by tap index, 22 in total. Index 3 carries the 8 and is (0, 0) in every table row, so
// the pixel itself counts most.
constexpr int32_t kTapWeight[7] = {1, 2, 4, 8, 4, 2, 1};

// The slot's image, made (or re-made when its format differs) for cols x rows of that type.
AlgImage* slotImage(AlgImage** slot, uint32_t cols, uint32_t rows, uint32_t type)
{
    // A slot whose size and type still fit is handed back with its old contents, so callers must
    // overwrite all of it.
    AlgImage* s = *slot;
    if (s != nullptr && (s->cols != cols || s->rows != rows || s->type != type)) destroyImage(slot);
    if (*slot == nullptr) *slot = createImage(cols, rows, type);
    return *slot;
}

// Pixels (2x, 2y) of an 8-bit image.
AlgImage* halveImage(const AlgImage* src)
{
    // Plain decimation without averaging, so mask values stay exact. An odd last column or row is
    // dropped: 5 columns give 2, read from columns 0 and 2.
    AlgImage* h = createImage(src->cols / 2, src->rows / 2, kAlgType8);
    if (h == nullptr) return nullptr;
    for (uint32_t y = 0; y < h->rows; ++y)
        for (uint32_t x = 0; x < h->cols; ++x)
            h->data[y * h->cols + x] = src->data[(2 * y) * src->cols + 2 * x];
    return h;
}

// The caller owns the copy and must destroy it; null means no memory.
AlgImage* copyOf(const AlgImage* src)
{
    AlgImage* c = createImage(src->cols, src->rows, src->type);
    if (c != nullptr) copyImage(src, &c);
    return c;
}

// Slot := 1-bit image of src under the predicate.
template <typename Pred> bool bitsInto(AlgImage** slot, const AlgImage* src, Pred on)
{
    AlgImage* b = slotImage(slot, src->cols, src->rows, kAlgTypeBit);
    if (b == nullptr) return false;
    // Bits are only ever set below, so the old bits of a reused slot have to go first.
    std::memset(b->data, 0, b->size);
    const uint32_t n = src->cols * src->rows;
    // Pixels are packed without row padding, lowest bit first: pixel 10 is bit 2 of byte 1.
    for (uint32_t i = 0; i < n; ++i)
        if (on(src->data[i])) b->data[i >> 3] = static_cast<uint8_t>(b->data[i >> 3] | (1u << (i & 7)));
    return true;
}

// Slot := byte copy of src, sharing no memory with it, so src may be destroyed afterwards.
bool byteCopyInto(AlgImage** slot, const AlgImage* src)
{
    AlgImage* d = slotImage(slot, src->cols, src->rows, kAlgType8);
    if (d == nullptr) return false;
    std::memcpy(d->data, src->data, static_cast<size_t>(src->cols) * src->rows);
    return true;
}

// The product is taken in 64 bits so that large dimensions cannot wrap and pass the size test.
bool validByteImage(const AlgImage* img)
{
    return img != nullptr && img->data != nullptr && img->type == kAlgType8 &&
           static_cast<uint64_t>(img->cols) * img->rows <= img->size;
}

} // namespace

uint32_t smoothLineRow(uint8_t orientation)
{
    // Each row covers 15 degrees centred on its own direction: 8 to 22 give row 1 and 83 to 97
    // give row 6. Bytes 0 to 7 and those from 173 up fall to row 0, since 179 degrees is next to 0
    // again.
    const int32_t o = static_cast<int32_t>(orientation) - 8;
    return o >= 0 && o <= 164 ? static_cast<uint32_t>(o / 15 + 1) : 0;
}

// Averages gradient directions over a window of half-size r. Gradients are squared into
// doubled-angle form, so the two opposite edges of a ridge reinforce each other instead of
// cancelling. Summed-area tables make the cost of a window independent of r.
void computeOrientationField(const uint8_t* p, uint8_t* out, uint32_t cols, uint32_t rows, int32_t r)
{
    if (p == nullptr || out == nullptr || cols == 0 || rows == 0) return;
    const size_t n = static_cast<size_t>(cols) * rows;
    // Row 0 and column 0 are read but never written below, so these buffers have to start as
    // zeros, unlike the row buffers further down.
    AlgScratch<int64_t> ia(n), ib(n);
    if (!ia || !ib) {
        std::memset(out, 45, n); // the field of a featureless image
        return;
    }
    const int32_t C = static_cast<int32_t>(cols), R = static_cast<int32_t>(rows);
    auto P = [&](int32_t x, int32_t y) { return static_cast<int32_t>(p[y * C + x]); };
    // Inclusive sums over rows and columns 1 upwards; index 0 stays 0.
    for (int32_t y = 1; y < R; ++y) {
        int64_t rowA = 0, rowB = 0;
        for (int32_t x = 1; x < C; ++x) {
            int32_t a = 0, b = 0;
            // The last row and column lack a full 3 x 3 neighbourhood and add 0, but their sums
            // are still written because boxes may end there.
            if (x <= C - 2 && y <= R - 2) {
                const int32_t sx = 2 * (P(x + 1, y) - P(x - 1, y)) + P(x + 1, y - 1) + P(x + 1, y + 1) -
                                   P(x - 1, y - 1) - P(x - 1, y + 1);
                const int32_t sy = 2 * (P(x, y + 1) - P(x, y - 1)) + P(x - 1, y + 1) + P(x + 1, y + 1) -
                                   P(x - 1, y - 1) - P(x + 1, y - 1);
                a = 2 * sx * sy;
                b = sx * sx - sy * sy;
            }
            rowA += a;
            rowB += b;
            ia[y * C + x] = ia[(y - 1) * C + x] + rowA;
            ib[y * C + x] = ib[(y - 1) * C + x] + rowB;
        }
    }
    auto box = [&](const AlgScratch<int64_t>& I, int32_t x0, int32_t x1, int32_t y0, int32_t y1) -> int64_t {
        // An image one pixel wide or high gives an empty window, which counts as no gradient.
        if (x0 > x1 || y0 > y1) return 0;
        // x0, y0 >= 1: every corner lies in the sums, whose row and column 0 hold 0.
        auto at = [&](int32_t x, int32_t y) { return I[y * C + x]; };
        return at(x1, y1) - at(x0 - 1, y1) - at(x1, y0 - 1) + at(x0 - 1, y0 - 1);
    };
    // A row of box sums at a time, their angles taken together.
    AlgScratch<int32_t> rowA(cols, kAlgUninitialised), rowB(cols, kAlgUninitialised);
    AlgScratch<int16_t> rowPhi(cols, kAlgUninitialised);
    if (!rowA || !rowB || !rowPhi) {
        std::memset(out, 45, n);
        return;
    }
    for (int32_t y = 0; y < R; ++y) {
        const int32_t y0 = y - r > 1 ? y - r : 1, y1 = y + r < R - 1 ? y + r : R - 1;
        for (int32_t x = 0; x < C; ++x) {
            const int32_t x0 = x - r > 1 ? x - r : 1, x1 = x + r < C - 1 ? x + r : C - 1;
            // With half-size 6 a box holds at most 169 products of at most 2,080,800 each, so the
            // sum fits 32 bits. A much larger r would not guarantee that.
            rowA[x] = static_cast<int32_t>(box(ia, x0, x1, y0, y1));
            rowB[x] = static_cast<int32_t>(box(ib, x0, x1, y0, y1));
        }
        cordicAtan2Batch(rowB.get(), rowA.get(), rowPhi.get(), cols);
        for (int32_t x = 0; x < C; ++x) {
            int32_t phi = rowPhi[x];
            if (phi < 0) phi += kQ12TwoPi;
            // Scales Q12 radians to degrees and halves the doubled angle in one step, giving 0 to
            // 179.
            const int32_t d = (phi * 7334) >> 20;
            // Turns the gradient angle into the ridge direction, with v kept in 1 to 180 so the
            // byte stays in 0 to 179. For d = 45, v goes from -90 to 90 and the byte is 90; for d
            // = 135, v becomes 180 and the byte 0.
            int32_t v = d - 135;
            if (v < 1) v = d + 45;
            out[y * C + x] = static_cast<uint8_t>(180 - v);
        }
    }
}

// Neighbours are read from src while dst is being written, so the two must not overlap.
void orientedSmooth(const uint8_t* field, const uint8_t* src, uint8_t* dst, uint32_t cols, uint32_t rows)
{
    if (field == nullptr || src == nullptr || dst == nullptr) return;
    const int32_t C = static_cast<int32_t>(cols), R = static_cast<int32_t>(rows);
    // Near an edge the taps outside are skipped and the rest renormalised: at pixel (0, 0) with
    // row 0, taps 3 to 6 remain and the sum is divided by 15.
    auto edgePixel = [&](int32_t x, int32_t y) {
        const SmoothTap* taps = kSmoothLineTable[smoothLineRow(field[y * C + x])];
        int32_t sum = 0, wsum = 0;
        for (int i = 0; i < 7; ++i) {
            const int32_t tx = x + taps[i].dx, ty = y + taps[i].dy;
            if (tx < 0 || tx >= C || ty < 0 || ty >= R) continue;
            sum += kTapWeight[i] * src[ty * C + tx];
            wsum += kTapWeight[i];
        }
        dst[y * C + x] = static_cast<uint8_t>(wsum != 0 ? sum / wsum : 255);
    };
    // Pixels three or more from every edge have all seven taps inside, whose weights sum to 22.
    int32_t offset[12][7];
    // Taps become index steps for this width, so inner pixels need no bounds test: with 100
    // columns, tap (2, 1) is a step of 102.
    for (int line = 0; line < 12; ++line)
        for (int i = 0; i < 7; ++i)
            offset[line][i] = kSmoothLineTable[line][i].dy * C + kSmoothLineTable[line][i].dx;
    for (int32_t y = 0; y < R; ++y) {
        const bool innerRow = y >= 3 && y + 3 < R;
        for (int32_t x = 0; x < C; ++x) {
            if (!innerRow || x < 3 || x + 3 >= C) {
                edgePixel(x, y);
                continue;
            }
            const int32_t i = y * C + x;
            const int32_t* o = offset[smoothLineRow(field[i])];
            int32_t sum = 0;
            for (int k = 0; k < 7; ++k)
                sum += kTapWeight[k] * src[i + o[k]];
            dst[i] = static_cast<uint8_t>(sum / 22);
        }
    }
}

// The caller owns the result; null means an unusable image or no memory.
AlgImage* smoothAlongOrientation(const AlgImage* image)
{
    if (!validByteImage(image)) return nullptr;
    AlgImage* out = createImage(image->cols, image->rows, image->type);
    AlgScratch<uint8_t> field(static_cast<size_t>(image->cols) * image->rows);
    if (out == nullptr || !field) {
        destroyImage(&out);
        return nullptr;
    }
    computeOrientationField(image->data, field.get(), image->cols, image->rows, 6);
    orientedSmooth(field.get(), image->data, out->data, image->cols, image->rows);
    return out;
}

int32_t maskedPercentileThreshold(const AlgImage* image, const AlgImage* mask, int32_t low)
{
    uint32_t h[256] = {};
    uint32_t c = 0;
    if (validByteImage(image) && mask != nullptr && mask->data != nullptr) {
        // Image and mask are walked by the same index, so both must have the same row length.
        const uint32_t n = image->cols * image->rows;
        const uint32_t m = n < mask->size ? n : mask->size;
        for (uint32_t i = 0; i < m; ++i) {
            if (mask->data[i] == 0) continue;
            ++h[image->data[i]];
            ++c;
        }
    }
    // Target count of masked pixels, rounded: 205/256 is about 80 percent, 50/256 about 20. For c
    // = 100 the high target is 80.
    const uint32_t t = static_cast<uint32_t>(((low ? 50ull : 205ull) * c + 128) >> 8);
    for (int32_t v = 1; v < 256; ++v) {
        h[v] += h[v - 1];
        // Picks whichever of the two levels has a cumulative count nearer the target, ties going
        // to v. With t = 80, counts 70 and 85 at levels 199 and 200 give 200; counts 78 and 85
        // give 199. The differences are signed because level 0 alone may exceed t. An empty mask
        // gives 1.
        if (h[v] >= t)
            return static_cast<int64_t>(t) - h[v - 1] >= static_cast<int64_t>(h[v]) - t ? v : v - 1;
    }
    return 256;
}

// Slots without a source are released so that no earlier image survives in them. After
// ALG_E_NO_MEMORY some slots may already hold new images.
uint32_t binarizeToBits(uint32_t half, const AlgImage* blurred, const AlgImage* smoothed,
                        const AlgImage* foreground, FeatureUnit* unit)
{
    if (unit == nullptr || !validByteImage(blurred)) return ALG_E_NULL;
    bool ok = true;
    if (!half) {
        const uint8_t th =
            static_cast<uint8_t>(foreground ? maskedPercentileThreshold(blurred, foreground, 0) : 200);
        ok = bitsInto(&unit->image1, blurred, [th](uint8_t v) { return v > th; });
        if (ok && validByteImage(smoothed)) {
            const uint8_t ts =
                static_cast<uint8_t>(foreground ? maskedPercentileThreshold(smoothed, foreground, 0) : 200);
            ok = bitsInto(&unit->image2, smoothed, [ts](uint8_t v) { return v > ts; });
        } else if (unit->image2 != nullptr) {
            destroyImage(&unit->image2);
        }
        if (ok) ok = bitsInto(&unit->image3, blurred, [](uint8_t v) { return v >= 56; });
        if (ok) {
            if (validByteImage(foreground))
                ok = byteCopyInto(&unit->image4, foreground);
            else if (unit->image4 != nullptr)
                destroyImage(&unit->image4);
        }
        return ok ? ALG_OK : ALG_E_NO_MEMORY;
    }

    AlgImage* H = halveImage(blurred);
    if (H == nullptr) return ALG_E_NO_MEMORY;
    // The halved foreground goes into image4 before the smoothed image is thresholded, because
    // that threshold uses image4 as its mask.
    if (validByteImage(foreground)) {
        AlgImage* f = halveImage(foreground);
        ok = f != nullptr && byteCopyInto(&unit->image4, f);
        destroyImage(&f);
    } else if (unit->image4 != nullptr) {
        destroyImage(&unit->image4);
    }
    if (ok) ok = bitsInto(&unit->image1, H, [](uint8_t v) { return v >= 201; });
    if (ok) ok = bitsInto(&unit->image3, H, [](uint8_t v) { return v >= 56; });
    if (ok && validByteImage(smoothed)) {
        // The halved blurred image can go only now, after image1 and image3 were taken from it.
        destroyImage(&H);
        H = halveImage(smoothed);
        ok = H != nullptr;
        if (ok) {
            const uint8_t ts =
                static_cast<uint8_t>(unit->image4 ? maskedPercentileThreshold(H, unit->image4, 0) : 200);
            ok = bitsInto(&unit->image2, H, [ts](uint8_t v) { return v > ts; });
        }
    } else if (ok && unit->image2 != nullptr) {
        destroyImage(&unit->image2);
    }
    if (H != nullptr) destroyImage(&H);
    return ok ? ALG_OK : ALG_E_NO_MEMORY;
}

uint32_t binarizeToBitsSetB(uint32_t half, const AlgImage* blurred, const AlgImage* smoothed,
                            const AlgImage* foreground, FeatureUnit* unit)
{
    // The smoothed image is preferred and blurred is the fallback; both output images come from
    // this one source.
    const AlgImage* src = validByteImage(smoothed) ? smoothed : blurred;
    if (unit == nullptr || !validByteImage(src)) return ALG_E_NULL;
    AlgImage* work = half ? halveImage(src) : copyOf(src);
    if (work == nullptr) return ALG_E_NO_MEMORY;
    bool ok = true;
    if (validByteImage(foreground)) {
        AlgImage* f = half ? halveImage(foreground) : copyOf(foreground);
        ok = f != nullptr && byteCopyInto(&unit->image4, f);
        destroyImage(&f);
    } else if (unit->image4 != nullptr) {
        destroyImage(&unit->image4);
    }
    if (ok) {
        // The two levels split the greys into three groups: with 200 and 55, greys above 200 set
        // image1, greys below 55 set image2, and 55 to 200 set neither.
        const uint8_t th =
            static_cast<uint8_t>(unit->image4 ? maskedPercentileThreshold(work, unit->image4, 0) : 200);
        const uint8_t tl =
            static_cast<uint8_t>(unit->image4 ? maskedPercentileThreshold(work, unit->image4, 1) : 55);
        ok = bitsInto(&unit->image1, work, [th](uint8_t v) { return v > th; }) &&
             bitsInto(&unit->image2, work, [tl](uint8_t v) { return v < tl; });
    }
    // image3 is not part of this set, so one left from earlier is released.
    if (unit->image3 != nullptr) destroyImage(&unit->image3);
    destroyImage(&work);
    return ok ? ALG_OK : ALG_E_NO_MEMORY;
}

void packBlockFlags(const uint8_t* flags, uint8_t* map, uint32_t count)
{
    if (flags == nullptr || map == nullptr) return;
    if (count > kBlockMapBytes * 8) count = kBlockMapBytes * 8; // the map holds 1,600 blocks
    const uint32_t whole = count / 8;
    // The loop clears only whole bytes, so a partial last byte is cleared here. For 12 flags this
    // is byte 1; bytes after it keep their contents.
    if (count % 8 != 0) map[whole] = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (k % 8 == 0 && k / 8 < whole) map[k / 8] = 0;
        if (flags[k]) map[k >> 3] = static_cast<uint8_t>(map[k >> 3] | (1u << (k & 7)));
    }
}

void buildBlockMap(const AlgImage* foreground, uint8_t* map)
{
    if (map == nullptr) return;
    // Without a usable foreground, or without memory, every block counts as foreground. Bytes
    // beyond the packed blocks also stay 0xFF.
    std::memset(map, 0xFF, kBlockMapBytes);
    if (!validByteImage(foreground)) return;
    const uint32_t cols = foreground->cols, rows = foreground->rows;
    const uint32_t bw = (cols + 3) / 4, bh = (rows + 3) / 4;
    AlgScratch<uint8_t> flags(static_cast<size_t>(bw) * bh);
    if (!flags) return;
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            // Blocks at the right and bottom may be partial: with 10 columns the third block is 2
            // wide.
            const uint32_t w = bx * 4 + 4 <= cols ? 4 : cols % 4, h = by * 4 + 4 <= rows ? 4 : rows % 4;
            uint32_t sum = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    sum += foreground->data[(by * 4 + y) * cols + bx * 4 + x];
            // A full block needs 8 of 16 (half); a partial one half of its pixels.
            flags[by * bw + bx] = 2 * sum >= w * h ? 1 : 0;
        }
    }
    packBlockFlags(flags.get(), map, bw * bh);
}
