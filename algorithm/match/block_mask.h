// Image tools shared by the matchers and the template code: block masks, bit images, the row
// spans of one rectangle mapped into another, clearing spans in packed masks and a common canvas
// for two masks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/affine_q8.h"
#include "algorithm/preprocess/alg_image.h"

constexpr uint32_t kRowSpansMax = 256;

struct RowSpans {
    int32_t firstRow;
    int32_t lastRow;
    uint32_t start[kRowSpansMax];
    uint32_t end[kRowSpansMax];
};
static_assert(sizeof(RowSpans) == 8 + 8 * kRowSpansMax && offsetof(RowSpans, start) == 8);

struct CanvasBox {
    int32_t col; // place of the warped image on the canvas
    int32_t row;
    int32_t colShift; // shift of the existing canvas content
    int32_t rowShift;
    int32_t height; // warped image
    int32_t width;
    int32_t canvasWidth;
    int32_t canvasHeight;
    AffineQ8 transform; // shifted to the warped image's box
};
static_assert(sizeof(CanvasBox) == 56 && offsetof(CanvasBox, transform) == 32);

constexpr int32_t kCanvasMaxBox = 512;
constexpr int32_t kCanvasMaxRows = 1200;
constexpr int32_t kCanvasMaxCols = 800;
constexpr int32_t kSpanEmptyLow = 0x0FFFFFFF;
constexpr int32_t kSpanEmptyHigh = -0x0FFFFFFF;

// Byte image (0/1) of cols x rows, or cols/2 x rows/2 at half resolution; null without memory.
AlgImage* expandBlockMask(const uint8_t* blockMap, uint32_t half, uint32_t rows, uint32_t cols);
AlgImage* unpackBitImage(const AlgImage* bits);
// Packs a 0/1 byte image into a mask of ceil(cols / 8) bytes a row, made when *packed is null.
void packByteMask(const AlgImage* bytes, AlgImage** packed);
// Covered pixels of the source rectangle mapped into the target rectangle.
uint32_t overlapRowSpans(uint32_t srcRows, uint32_t srcCols, uint32_t dstRows, uint32_t dstCols,
                         const AffineQ8* t, RowSpans* spans);
void lineSpanInRange(int32_t start, int32_t slope, int32_t n, int32_t count, int32_t* low, int32_t* high);
void clearRowSpans(AlgImage* packed, const RowSpans* spans);
int32_t overlapCanvasBox(const AlgImage* existing, uint32_t rows, uint32_t cols, int32_t rowOffset,
                         int32_t colOffset, int32_t byteAligned, const AffineQ8* t, CanvasBox* box);
AlgImage* stitchMaskUnion(const AlgImage* newMask, AlgImage* existing, int32_t replace, const AffineQ8* t,
                          int32_t* colOffset, int32_t* rowOffset, uint32_t* newPixels);
