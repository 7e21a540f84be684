// Q8 affine transforms between fingerprint images: composition (made rigid), inversion,
// fitting to three point pairs and bilinear warping of 8-bit images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"

// Maps (x = column, y = row) to ((a x + b y + tx) / 256, (c x + d y + ty) / 256).
struct AffineQ8 {
    int32_t a, b, tx;
    int32_t c, d, ty;
};
static_assert(sizeof(AffineQ8) == 24);
static_assert(offsetof(AffineQ8, a) == 0 && offsetof(AffineQ8, b) == 4 && offsetof(AffineQ8, tx) == 8);
static_assert(offsetof(AffineQ8, c) == 12 && offsetof(AffineQ8, d) == 16 && offsetof(AffineQ8, ty) == 20);

extern const AffineQ8 kIdentityAffineQ8;

// out := a after b (b applied first), made rigid.
void composeAffineQ8(const AffineQ8* a, const AffineQ8* b, AffineQ8* out);
// Replaces the linear part by the nearest pure rotation; translations stay.
void rigidifyAffineQ8(AffineQ8* t);
// out := inverse of in; a singular transform is copied unchanged.
void invertAffineQ8(const AffineQ8* in, AffineQ8* out);

// Value forms of composeAffineQ8 and invertAffineQ8.
inline AffineQ8 affineCompose(const AffineQ8& a, const AffineQ8& b)
{
    AffineQ8 out{};
    composeAffineQ8(&a, &b, &out);
    return out;
}
inline AffineQ8 affineInverse(const AffineQ8& t)
{
    AffineQ8 out{};
    invertAffineQ8(&t, &out);
    return out;
}
// The transform mapping the three source points onto the three destination points; each point
// is two i32, x then y. Collinear points give 536870911 in the linear entries.
void solveAffine3Points(AffineQ8* out, const int32_t* s1, const int32_t* s2, const int32_t* s3,
                        const int32_t* d1, const int32_t* d2, const int32_t* d3);
// Fills dst (dstCols pixels a row, dstRows rows) by inverse mapping through t (source to
// destination) with bilinear sampling inside the source window left by border.
void warpAffineBilinear(const AlgImage* src, AlgImage* dst, const AffineQ8* t, uint32_t srcRows,
                        uint32_t srcCols, uint32_t dstRows, uint32_t dstCols, int32_t border);
