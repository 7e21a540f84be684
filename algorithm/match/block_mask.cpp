// Block masks, bit images and overlap spans.
#include "algorithm/match/block_mask.h"

#include <cstring>

namespace {

// Bits count from the lowest of each byte: block 10 is bit 2 of byte 1.
inline bool blockBit(const uint8_t* map, uint32_t k)
{
    return ((map[k >> 3] >> (k & 7)) & 1) != 0;
}

// The division truncates toward zero, so a sum of -300 gives -1, not -2. The sum is formed in 64
// bits and narrowed only after the division.
int32_t mapCoord(int64_t m, int64_t n, int64_t t)
{
    return static_cast<int32_t>((m + n + t) / 256);
}

} // namespace

// Paints each output pixel with the bit of the block it falls in. The caller owns the result; null
// comes back for a missing map as well as for lack of memory.
AlgImage* expandBlockMask(const uint8_t* blockMap, uint32_t half, uint32_t rows, uint32_t cols)
{
    if (blockMap == nullptr) return nullptr;
    // Block counts round up, so a partial block at the edge has a bit of its own: 10 columns make
    // 3 blocks. They come from the full size even at half resolution, where a block merely shrinks
    // to 2 pixels.
    const uint32_t bw = (cols + 3) >> 2, bh = (rows + 3) >> 2;
    const uint32_t oc = half ? cols >> 1 : cols, orr = half ? rows >> 1 : rows;
    const uint32_t shift = half ? 1 : 2; // a block is 2 or 4 pixels wide
    AlgImage* out = createImage(oc, orr, kAlgType8);
    if (out == nullptr) return nullptr;
    uint32_t previous = 0;
    for (uint32_t y = 0; y < orr && oc > 0; ++y) {
        uint32_t by = y >> shift;
        if (by >= bh) by = bh - 1;
        uint8_t* row = out->data + static_cast<size_t>(y) * oc;
        // The rows of one block row are equal.
        if (y > 0 && by == previous) {
            std::memcpy(row, row - oc, oc);
            continue;
        }
        previous = by;
        for (uint32_t x = 0; x < oc; ++x) {
            uint32_t bx = x >> shift;
            if (bx >= bw) bx = bw - 1; // an odd last column repeats the last block
            const uint32_t k = by * bw + bx;
            // Blocks from number 1600 on read as 0, so at most 200 bytes of the map are touched.
            row[x] = k < 1600 && blockBit(blockMap, k) ? 1 : 0;
        }
    }
    return out;
}

// Reads the bits as one continuous run without padding at row ends, unlike the rows packByteMask
// writes. With 10 columns, the first pixel of row 1 is bit 2 of byte 1. Pixels beyond the stored
// bytes become 0.
AlgImage* unpackBitImage(const AlgImage* bits)
{
    if (bits == nullptr || bits->data == nullptr) return nullptr;
    AlgImage* out = createImage(bits->cols, bits->rows, kAlgType8);
    if (out == nullptr) return nullptr;
    const uint64_t n = static_cast<uint64_t>(bits->cols) * bits->rows;
    for (uint64_t i = 0; i < n; ++i)
        out->data[i] = (i >> 3) < bits->size ? (bits->data[i >> 3] >> (i & 7)) & 1 : 0;
    return out;
}

// Starts each row on a new byte, lowest bit first, and takes any nonzero byte as 1. With 10
// columns, the first pixel of row 1 is bit 0 of byte 2.
void packByteMask(const AlgImage* bytes, AlgImage** packed)
{
    if (bytes == nullptr || bytes->data == nullptr || packed == nullptr) return;
    const uint32_t cols = bytes->cols, rows = bytes->rows, rowBytes = (cols + 7) / 8;
    // An image made here passes to the caller through *packed; if it cannot be made, *packed stays
    // null and that is the only sign of failure.
    if (*packed == nullptr) *packed = createImage(rowBytes, rows, kAlgType8);
    AlgImage* p = *packed;
    if (p == nullptr) return;
    // Rows that the packed image cannot hold are left out.
    const uint32_t outRows = p->rows < rows ? p->rows : rows;
    // A given mask may be narrower or wider than needed: the excess columns are dropped, or its
    // spare bytes keep their content.
    const uint32_t outBytes = p->cols < rowBytes ? p->cols : rowBytes;
    for (uint32_t y = 0; y < outRows; ++y) {
        for (uint32_t k = 0; k < outBytes; ++k) {
            uint8_t v = 0;
            // Stopping at cols keeps the next row's pixels out of the last byte: with 10 columns,
            // bits 2 to 7 of the second byte stay 0.
            for (uint32_t i = 0; i < 8 && 8 * k + i < cols; ++i)
                v = static_cast<uint8_t>(v | ((bytes->data[y * cols + 8 * k + i] != 0 ? 1 : 0) << i));
            p->data[y * p->cols + k] = v;
        }
    }
}

// Looks for the steps k at which start + slope * k lies between 0 and n - 1 in 1/256 units. The
// ends are not clipped to 0 and count - 1, so low may be negative and high may pass the last step;
// overlapRowSpans clips them.
void lineSpanInRange(int32_t start, int32_t slope, int32_t n, int32_t count, int32_t* low, int32_t* high)
{
    if (low == nullptr || high == nullptr) return;
    const int64_t top = static_cast<int64_t>(n - 1) * 256;
    const int64_t s = start, m = slope;
    // A constant value is inside for all steps or for none, and this branch also keeps zero out of
    // the divisions below.
    if (slope == 0) {
        if (s >= 0 && s <= top) {
            *low = 0;
            *high = count - 1;
        } else {
            *low = kSpanEmptyLow;
            *high = kSpanEmptyHigh;
        }
        return;
    }
    // k >= lo bound (from value >= 0 for a rising line, value <= top for a falling one) and
    // k <= hi bound; truncated divisions, then whole-step corrections.
    const int64_t loNum = m > 0 ? -s : top - s;
    const int64_t hiNum = m > 0 ? top - s : -s;
    auto loOk = [&](int64_t k) { return m > 0 ? s + m * k >= 0 : s + m * k <= top; };
    auto hiOk = [&](int64_t k) { return m > 0 ? s + m * k <= top : s + m * k >= 0; };
    // With start -300, slope 256 and n 10, top is 2304: lo is 300 / 256 = 1 and hi is 2604 / 256 =
    // 10. Step 1 still gives -44, so lo moves on to 2 and the span is 2 to 10.
    int64_t lo = loNum / m, hi = hiNum / m;
    while (!loOk(lo) && lo < count)
        ++lo;
    while (!hiOk(hi) && hi > 0)
        --hi;
    // Keep the values inside what callers clip to, without changing an empty range into a
    // non-empty one.
    if (lo > kSpanEmptyLow) lo = kSpanEmptyLow;
    // These limits also make both results fit the 32-bit outputs.
    if (hi < kSpanEmptyHigh) hi = kSpanEmptyHigh;
    if (lo < -kSpanEmptyLow) lo = -kSpanEmptyLow;
    if (hi > kSpanEmptyLow) hi = kSpanEmptyLow;
    *low = static_cast<int32_t>(lo);
    *high = static_cast<int32_t>(hi);
}

// Walks the source rows and intersects two spans for each: where the mapped x is inside the
// target's columns and where the mapped y is inside its rows. A shift of 10 pixels to the right
// between two 100 x 100 frames leaves columns 0 to 89 in each row, 9000 pixels in all.
uint32_t overlapRowSpans(uint32_t srcRows, uint32_t srcCols, uint32_t dstRows, uint32_t dstCols,
                         const AffineQ8* t, RowSpans* spans)
{
    if (t == nullptr || spans == nullptr) return 0;
    spans->firstRow = static_cast<int32_t>(srcRows);
    spans->lastRow = 0;
    // Rows past the record's 256 cannot be described.
    const uint32_t rows = srcRows < kRowSpansMax ? srcRows : kRowSpansMax;
    // With at least one source row, a result without overlap keeps firstRow above lastRow, so a
    // loop between them does not run.
    spans->firstRow = static_cast<int32_t>(rows);
    const int32_t count = static_cast<int32_t>(srcCols);
    uint32_t covered = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        const int64_t yy = y;
        // Along one source row only x changes, so b * y + tx and d * y + ty are fixed starts, and
        // a and c are the slopes.
        const int64_t sx = static_cast<int64_t>(t->b) * yy + t->tx,
                      sy = static_cast<int64_t>(t->d) * yy + t->ty;
        // lineSpanInRange takes 32-bit starts; a row whose start does not fit counts as not
        // covered.
        if (sx > INT32_MAX || sx < INT32_MIN || sy > INT32_MAX || sy < INT32_MIN) continue;
        int32_t l1, h1, l2, h2;
        lineSpanInRange(static_cast<int32_t>(sx), t->a, static_cast<int32_t>(dstCols), count, &l1, &h1);
        lineSpanInRange(static_cast<int32_t>(sy), t->c, static_cast<int32_t>(dstRows), count, &l2, &h2);
        int32_t lo = l1 > l2 ? l1 : l2, hi = h1 < h2 ? h1 : h2;
        if (lo < 0) lo = 0;
        if (hi > count - 1) hi = count - 1;
        // A skipped row leaves its start and end unwritten and does not move firstRow or lastRow.
        if (lo > hi) continue;
        spans->start[y] = static_cast<uint32_t>(lo);
        spans->end[y] = static_cast<uint32_t>(hi);
        if (static_cast<int32_t>(y) < spans->firstRow) spans->firstRow = static_cast<int32_t>(y);
        if (static_cast<int32_t>(y) > spans->lastRow) spans->lastRow = static_cast<int32_t>(y);
        covered += static_cast<uint32_t>(hi - lo + 1);
    }
    return covered;
}

// Clears the bits from start to end, both included, in the listed rows of a mask with eight pixels
// a byte; cols of such a mask is its bytes per row. Other bits stay as they are.
void clearRowSpans(AlgImage* packed, const RowSpans* spans)
{
    if (packed == nullptr || packed->data == nullptr || spans == nullptr) return;
    static constexpr uint8_t kKeepBelow[8] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};
    static constexpr uint8_t kKeepAbove[8] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80};
    const uint32_t rowBytes = packed->cols;
    const int32_t first = spans->firstRow < 0 ? 0 : spans->firstRow;
    for (int32_t y = first; y <= spans->lastRow && y < static_cast<int32_t>(kRowSpansMax); ++y) {
        if (static_cast<uint32_t>(y) >= packed->rows) break;
        uint32_t start = spans->start[y], end = spans->end[y];
        if (start > end || rowBytes == 0) continue;
        // An end past the row is pulled back to its last bit: with 2 bytes a row, 20 becomes 15. A
        // start beyond that leaves an empty span, which the next test skips.
        if (end >= rowBytes * 8) end = rowBytes * 8 - 1;
        if (start > end) continue;
        uint8_t* row = packed->data + static_cast<size_t>(y) * rowBytes;
        const uint32_t b0 = start >> 3, b1 = end >> 3;
        const uint8_t lowMask = kKeepBelow[start & 7];
        // When end is the last bit of its byte, end + 1 wraps to index 0, whose entry would keep
        // the whole byte, so the mask is set to 0 instead.
        const uint8_t highMask = ((end + 1) & 7) != 0 ? kKeepAbove[(end + 1) & 7] : 0x00;
        // Within one byte both kept parts must be joined before the AND. Across bytes each edge
        // has its own mask: start 3 and end 12 keep bits 0 to 2 of the first byte and bits 5 to 7
        // of the second.
        if (b0 == b1) {
            row[b0] = static_cast<uint8_t>(row[b0] & (lowMask | highMask));
            continue;
        }
        row[b0] = static_cast<uint8_t>(row[b0] & lowMask);
        for (uint32_t b = b0 + 1; b < b1; ++b)
            row[b] = 0;
        row[b1] = static_cast<uint8_t>(row[b1] & highMask);
    }
}

// Finds the box of the mapped rectangle and a canvas that holds it together with the existing
// image. The offsets say where the origin of the transform's target lies on the existing canvas. A
// result of 0 means a missing argument or a size over the limits, and box must then not be used.
int32_t overlapCanvasBox(const AlgImage* existing, uint32_t rows, uint32_t cols, int32_t rowOffset,
                         int32_t colOffset, int32_t byteAligned, const AffineQ8* t, CanvasBox* box)
{
    if (t == nullptr || box == nullptr || rows == 0 || cols == 0) return 0;
    // An affine map takes its extremes at the corners, so four points are enough.
    const int64_t xs[2] = {0, static_cast<int64_t>(cols) - 1}, ys[2] = {0, static_cast<int64_t>(rows) - 1};
    int32_t minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN;
    for (int64_t y : ys) {
        for (int64_t x : xs) {
            const int32_t mx = mapCoord(t->a * x, t->b * y, t->tx), my = mapCoord(t->c * x, t->d * y, t->ty);
            if (mx < minX) minX = mx;
            if (mx > maxX) maxX = mx;
            if (my < minY) minY = my;
            if (my > maxY) maxY = my;
        }
    }
    const int64_t w = static_cast<int64_t>(maxX) - minX + 1, h = static_cast<int64_t>(maxY) - minY + 1;
    if (w > kCanvasMaxBox || h > kCanvasMaxBox) return 0;
    box->transform = *t;
    // Moves the box's corner to the origin of the warped image: with tx -2560 and minX -10, the
    // new tx is 0.
    box->transform.tx = t->tx - minX * 256;
    box->transform.ty = t->ty - minY * 256;
    int64_t colPlace = static_cast<int64_t>(minX) + colOffset,
            rowPlace = static_cast<int64_t>(minY) + rowOffset;
    int64_t colShift = 0, rowShift = 0;
    // A place left of the canvas pushes the existing content right instead. A place of -6 shifts
    // by 6 and becomes 0; byte-aligned, the shift rounds up to 8 and the place becomes 2, so
    // packed content moves by whole bytes.
    if (colPlace < 0) {
        colShift = -colPlace;
        if (byteAligned) colShift = (colShift + 7) & ~int64_t{7};
        colPlace += colShift;
    }
    if (rowPlace < 0) {
        // Rows need no rounding, since a packed row starts on a byte of its own.
        rowShift = -rowPlace;
        rowPlace = 0;
    }
    const int64_t ec = existing != nullptr ? existing->cols : 0,
                  er = existing != nullptr ? existing->rows : 0;
    // The canvas ends where the farther of the two ends: 100 existing columns shifted by 6 and a
    // box of 100 at place 0 need 106.
    const int64_t cw = ec + colShift > w + colPlace ? ec + colShift : w + colPlace;
    const int64_t chh = er + rowShift > h + rowPlace ? er + rowShift : h + rowPlace;
    if (chh > kCanvasMaxRows || cw > kCanvasMaxCols) return 0;
    box->col = static_cast<int32_t>(colPlace);
    box->row = static_cast<int32_t>(rowPlace);
    box->colShift = static_cast<int32_t>(colShift);
    box->rowShift = static_cast<int32_t>(rowShift);
    box->height = static_cast<int32_t>(h);
    box->width = static_cast<int32_t>(w);
    box->canvasWidth = static_cast<int32_t>(cw);
    box->canvasHeight = static_cast<int32_t>(chh);
    return 1;
}

// Warps the new mask onto a canvas shared with the existing one and counts the pixels it adds.
// With replace 1 the existing image is destroyed and the canvas returned, so the caller must go on
// with the returned pointer. When the work cannot be done, existing comes back untouched with 0
// new pixels and unchanged offsets.
AlgImage* stitchMaskUnion(const AlgImage* newMask, AlgImage* existing, int32_t replace, const AffineQ8* t,
                          int32_t* colOffset, int32_t* rowOffset, uint32_t* newPixels)
{
    if (newPixels != nullptr) *newPixels = 0;
    if (newMask == nullptr || existing == nullptr || t == nullptr || colOffset == nullptr ||
        rowOffset == nullptr)
        return existing;
    // Alignment is off because these masks hold one byte a pixel.
    CanvasBox box;
    if (!overlapCanvasBox(existing, newMask->rows, newMask->cols, *rowOffset, *colOffset, 0, t, &box))
        return existing;
    AlgImage* warped =
        createImage(static_cast<uint32_t>(box.width), static_cast<uint32_t>(box.height), kAlgType8);
    AlgImage* canvas = createImage(static_cast<uint32_t>(box.canvasWidth),
                                   static_cast<uint32_t>(box.canvasHeight), kAlgType8);
    if (warped == nullptr || canvas == nullptr) {
        destroyImage(&warped);
        destroyImage(&canvas);
        return existing;
    }
    std::memset(warped->data, 0, warped->size);
    // Canvas cells that neither image reaches must be 0, as the count below covers the whole
    // canvas.
    std::memset(canvas->data, 0, canvas->size);
    warpAffineBilinear(newMask, warped, &box.transform, newMask->rows, newMask->cols, warped->rows,
                       warped->cols, 0);

    uint32_t before = 0, after = 0;
    const uint32_t cw = canvas->cols;
    for (uint32_t y = 0; y < existing->rows; ++y) {
        for (uint32_t x = 0; x < existing->cols; ++x) {
            const uint8_t v = existing->data[y * existing->cols + x];
            before += v != 0;
            canvas->data[(y + box.rowShift) * cw + x + box.colShift] = v;
        }
    }
    // Runs after the existing content is in place and writes nonzero pixels only, so the new mask
    // can add to the union but not erase from it.
    for (uint32_t y = 0; y < warped->rows; ++y)
        for (uint32_t x = 0; x < warped->cols; ++x)
            if (warped->data[y * warped->cols + x] != 0)
                canvas->data[(y + box.row) * cw + x + box.col] = warped->data[y * warped->cols + x];
    for (uint32_t i = 0; i < canvas->size; ++i)
        after += canvas->data[i] != 0;
    destroyImage(&warped);
    *colOffset += box.colShift;
    *rowOffset += box.rowShift;
    // Cannot wrap below 0, as no existing pixel is lost: 500 pixels before and a warped mask of
    // 300, of which 120 fall on them, give 680 - 500 = 180.
    if (newPixels != nullptr) *newPixels = after - before;
    if (replace == 1) {
        destroyImage(&existing);
        return canvas;
    }
    destroyImage(&canvas);
    return existing;
}
