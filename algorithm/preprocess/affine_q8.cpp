// Q8 affine transforms. Sums that the arithmetic rules keep in 32 bits wrap as unsigned values,
// so that out-of-range inputs (such as the collinear sentinel) give defined results.
#include "algorithm/preprocess/affine_q8.h"

#include "algorithm/preprocess/fixed_math.h"

// In Q8, 256 stands for 1.0. Translations use the same scale, so a shift of one pixel is also 256.
const AffineQ8 kIdentityAffineQ8 = {256, 0, 0, 0, 256, 0};

// Keeps the low 32 bits, so 2147483648 becomes -2147483648.
static inline int32_t wrap32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
// Adding as unsigned values avoids signed overflow, which is undefined in C++; sub32 and mul32 do
// the same.
static inline int32_t add32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
static inline int32_t sub32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
static inline int32_t mul32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Truncating division that stays defined for INT_MIN / -1.
static inline int32_t div32(int32_t n, int32_t d)
{
    return wrap32(static_cast<int64_t>(n) / d);
}
static inline int64_t div64(int64_t n, int64_t d)
{
    // Negating as unsigned covers the lowest 64-bit value, whose quotient by -1 does not fit.
    // Callers must rule out d == 0 themselves.
    if (d == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(n));
    return n / d;
}

void rigidifyAffineQ8(AffineQ8* t)
{
    if (t == nullptr) return;
    // A pure rotation has a = d and c = -b, so averaging each pair gives its cosine and sine
    // parts, still multiplied by a common scale r.
    const int32_t p = add32(t->a, t->d) >> 1;
    const int32_t q = sub32(t->c, t->b) >> 1;
    const uint32_t r = isqrt32(static_cast<uint32_t>(p) * static_cast<uint32_t>(p) +
                               static_cast<uint32_t>(q) * static_cast<uint32_t>(q));
    // With no rotation part left there is no direction to normalise. A mirror such as a = 256, d =
    // -256 ends here too and becomes the identity.
    if (r == 0) {
        t->a = t->d = 256;
        t->b = t->c = 0;
        return;
    }
    const int32_t rr = static_cast<int32_t>(r);
    const int32_t h = rr >> 1;
    // Dividing by r removes the scale, and adding half of r first rounds positive quotients to
    // nearest. For a = d = 300, b = 400, c = -400, r is 500, k is 77050 / 500 = 154 and s is
    // 102650 / 500 = 205.
    const int32_t k = div32(add32(h, mul32(256, p)), rr);
    const int32_t s = div32(sub32(h, mul32(256, q)), rr);
    t->a = t->d = k;
    t->b = s;
    t->c = sub32(0, s);
}

void composeAffineQ8(const AffineQ8* a, const AffineQ8* b, AffineQ8* out)
{
    if (a == nullptr || b == nullptr || out == nullptr) return;
    // Products of two Q8 words are Q16 and may exceed 32 bits, so they are formed in 64 bits and
    // shifted back by 8.
    auto m = [](int32_t x, int32_t y) { return static_cast<int64_t>(x) * y; };
    // The result is built apart from out, so out may be the same object as a or b.
    AffineQ8 r;
    r.a = wrap32((m(a->a, b->a) + m(a->b, b->c)) >> 8);
    r.b = wrap32((m(a->a, b->b) + m(a->b, b->d)) >> 8);
    // The translation of a is already Q8 and joins after the shift. It is not touched by the rigid
    // step below, which drops any scale from the linear part only.
    r.tx = wrap32(((m(a->a, b->tx) + m(a->b, b->ty)) >> 8) + a->tx);
    r.c = wrap32((m(a->c, b->a) + m(a->d, b->c)) >> 8);
    r.d = wrap32((m(a->c, b->b) + m(a->d, b->d)) >> 8);
    r.ty = wrap32(((m(a->c, b->tx) + m(a->d, b->ty)) >> 8) + a->ty);
    rigidifyAffineQ8(&r);
    *out = r;
}

void invertAffineQ8(const AffineQ8* in, AffineQ8* out)
{
    if (in == nullptr || out == nullptr) return;
    // The copy allows in and out to be the same object.
    const AffineQ8 t = *in;
    // The determinant is Q16 and wraps to 32 bits.
    const int32_t det = sub32(mul32(t.a, t.d), mul32(t.b, t.c));
    if (det == 0) {
        *out = t;
        return;
    }
    // The translation numerators need up to 72 bits for extreme words (a damaged template can
    // carry any); they are formed in 128 bits, where nothing overflows, and wrapped like the rest.
    auto m = [](int32_t x, int32_t y) { return static_cast<__int128>(x) * y; };
    auto q = [det](__int128 n) { return wrap32(static_cast<int64_t>(n / det)); };
    AffineQ8 r;
    // Multiplying by 65536 cancels the Q16 determinant and leaves Q8. For a = d = 512 and b = c =
    // 0, det is 262144 and the inverse entry is 128, a half. No rigid step follows, so scale is
    // inverted as well.
    r.a = wrap32(div64(static_cast<int64_t>(t.d) * 65536, det));
    r.b = wrap32(div64(-(static_cast<int64_t>(t.b) * 65536), det));
    // The product is Q16 already, so a factor of 256 is enough here. With the same scale of two
    // and tx = 256, the result is -128, half a pixel back.
    r.tx = q((m(t.ty, t.b) - m(t.d, t.tx)) * 256);
    r.c = wrap32(div64(-(static_cast<int64_t>(t.c) * 65536), det));
    r.d = wrap32(div64(static_cast<int64_t>(t.a) * 65536, det));
    r.ty = q((m(t.c, t.tx) - m(t.ty, t.a)) * 256);
    *out = r;
}

void solveAffine3Points(AffineQ8* out, const int32_t* s1, const int32_t* s2, const int32_t* s3,
                        const int32_t* d1, const int32_t* d2, const int32_t* d3)
{
    if (out == nullptr || s1 == nullptr || s2 == nullptr || s3 == nullptr || d1 == nullptr || d2 == nullptr ||
        d3 == nullptr)
        return;
    const int64_t x1 = s1[0], y1 = s1[1], x2 = s2[0], y2 = s2[1], x3 = s3[0], y3 = s3[1];
    auto q10 = [](int32_t v) {
        return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v) << 10));
    };
    // Destination coordinates get ten fraction bits, so the slopes below come out in Q10, two bits
    // finer than the stored entries.
    const int64_t U1 = q10(d1[0]), W1 = q10(d1[1]);
    const int64_t U2 = q10(d2[0]), W2 = q10(d2[1]);
    const int64_t U3 = q10(d3[0]), W3 = q10(d3[1]);
    constexpr int32_t kSentinel = 0x7FFFFFFF;

    // Second row (c, d, ty).
    const int64_t D = (x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1);
    int32_t cq = kSentinel, dq = kSentinel;
    if (D != 0) {
        cq = wrap32(div64((W2 - W1) * (y3 - y1) - (W3 - W1) * (y2 - y1), D));
        dq = wrap32(div64((W2 - W1) * (x3 - x1) - (W3 - W1) * (x2 - x1), -D));
    }
    // First row (a, b, tx).
    const int64_t E = (x1 - x2) * (y2 - y3) - (x2 - x3) * (y1 - y2);
    int32_t aq = kSentinel, bq = kSentinel;
    if (E != 0) {
        aq = wrap32(div64((U1 - U2) * (y2 - y3) - (U2 - U3) * (y1 - y2), E));
        bq = wrap32(div64((U1 - U2) * (x2 - x3) - (U2 - U3) * (x1 - x2), -E));
    }
    out->c = cq >> 2;
    out->d = dq >> 2;
    // The finer Q10 slopes are used before their cut to Q8, and the row is anchored at point 3;
    // the first row is anchored at point 1. The shift leaves translations in the unit of the input
    // points: moving (0,0), (10,0), (0,10) by 5 in x gives a = 256 and tx = 5.
    out->ty = wrap32((W3 - static_cast<int64_t>(dq) * y3 - static_cast<int64_t>(cq) * x3) >> 10);
    out->a = aq >> 2;
    out->b = bq >> 2;
    out->tx = wrap32((U1 - static_cast<int64_t>(bq) * y1 - static_cast<int64_t>(aq) * x1) >> 10);
}

void warpAffineBilinear(const AlgImage* src, AlgImage* dst, const AffineQ8* t, uint32_t srcRows,
                        uint32_t srcCols, uint32_t dstRows, uint32_t dstCols, int32_t border)
{
    if (src == nullptr || dst == nullptr || t == nullptr || src->data == nullptr || dst->data == nullptr)
        return;
    // The pixel counts come from the caller, not the headers: refuse counts the blocks cannot hold.
    if (static_cast<uint64_t>(srcRows) * srcCols > src->size ||
        static_cast<uint64_t>(dstRows) * dstCols > dst->size)
        return;
    if (dstRows == 0 || dstCols == 0) return;
    // The caller passes the background value in the first destination byte. It must be read before
    // the loop overwrites it.
    const uint8_t fill = dst->data[0];

    int32_t xc = 1, yc = 0, xr = 0, yr = 1, ox = 0, oy = 0;
    const int32_t det = sub32(mul32(t->a, t->d), mul32(t->b, t->c));
    if (det != 0) {
        auto m = [](int32_t x, int32_t y) { return static_cast<int64_t>(x) * y; };
        // The inverse is formed directly in Q10 for finer sampling than invertAffineQ8 gives. For
        // a = d = 512, tx = 256 and b = c = ty = 0, xc is 512 and ox is -512, so output column 3
        // reads source column (1536 - 512) / 1024 = 1.
        xc = wrap32(div64(static_cast<int64_t>(t->d) * (1 << 18), det));
        yc = wrap32(div64(-static_cast<int64_t>(t->c) * (1 << 18), det));
        xr = wrap32(div64(-static_cast<int64_t>(t->b) * (1 << 18), det));
        yr = wrap32(div64(static_cast<int64_t>(t->a) * (1 << 18), det));
        ox = wrap32(div64((m(t->ty, t->b) - m(t->tx, t->d)) * 1024, det));
        oy = wrap32(div64((m(t->tx, t->c) - m(t->ty, t->a)) * 1024, det));
    }

    const int64_t sc = srcCols, sr = srcRows, bd = border;
    const uint8_t* P = src->data;
    auto inWin = [&](int64_t x, int64_t y) {
        return x >= bd && x <= sc - bd - 1 && y >= bd && y <= sr - bd - 1;
    };
    // Rows are srcCols apart, as passed by the caller, whatever the image header says.
    auto px = [&](int64_t x, int64_t y) { return static_cast<int32_t>(P[y * sc + x]); };
    // The four weights add up to 2^20, and adding 2^19 rounds to nearest. Halfway between 10 and
    // 21 in x, with fy 0, the value 15.5 becomes 16.
    auto bilinear = [&](int64_t X, int64_t Y, int32_t fx, int32_t fy) {
        return ((px(X, Y + 1) * (1024 - fx) + px(X + 1, Y + 1) * fx) * int64_t{fy} +
                (px(X, Y) * (1024 - fx) + px(X + 1, Y) * fx) * int64_t{1024 - fy} + (1 << 19)) >>
               20;
    };
    // The places X (and Y) whose pixel and next one both lie in the window: bd to bd + span.
    const int64_t spanX = sc - 2 * bd - 2, spanY = sr - 2 * bd - 2;

    // Source and destination must be separate blocks, since pixels written here would otherwise be
    // read again as source.
    uint8_t* out = dst->data;
    for (uint32_t r = 0; r < dstRows; ++r) {
        for (uint32_t c = 0; c < dstCols; ++c) {
            const int32_t sx =
                add32(add32(mul32(xc, static_cast<int32_t>(c)), mul32(xr, static_cast<int32_t>(r))), ox);
            const int32_t sy =
                add32(add32(mul32(yc, static_cast<int32_t>(c)), mul32(yr, static_cast<int32_t>(r))), oy);
            // The shift rounds down also for negative positions, which keeps the fractions within
            // 0 to 1023: sx = -1 gives X = -1 and fx = 1023.
            const int64_t X = sx >> 10, Y = sy >> 10;
            const int32_t fx = static_cast<int32_t>(sx - 1024 * X), fy = static_cast<int32_t>(sy - 1024 * Y);
            uint8_t v = fill;
            // All four neighbours inside the window, tested at once: the common case.
            if (spanX >= 0 && spanY >= 0 && static_cast<uint64_t>(X - bd) <= static_cast<uint64_t>(spanX) &&
                static_cast<uint64_t>(Y - bd) <= static_cast<uint64_t>(spanY)) {
                v = static_cast<uint8_t>(bilinear(X, Y, fx, fy));
            } else if (!(X + 1 < bd || X >= sc - bd || Y + 1 < bd || Y >= sr - bd)) {
                // The sample straddles the window edge, so each neighbour is tested by itself
                // before its pixel is read.
                const bool i00 = inWin(X, Y), i10 = inWin(X + 1, Y), i01 = inWin(X, Y + 1),
                           i11 = inWin(X + 1, Y + 1);
                if (i00 && i10 && i01 && i11) {
                    v = static_cast<uint8_t>(bilinear(X, Y, fx, fy));
                } else {
                    // At the edge the fractions are ignored and the usable neighbours are
                    // averaged, rounding down: 10 and 15 give 12.
                    int32_t sum = 0, n = 0;
                    if (i00) sum += px(X, Y), ++n;
                    if (i10) sum += px(X + 1, Y), ++n;
                    if (i01) sum += px(X, Y + 1), ++n;
                    if (i11) sum += px(X + 1, Y + 1), ++n;
                    // A border that leaves no window gives no neighbour: the fill value stays.
                    if (n != 0) v = static_cast<uint8_t>(sum / n);
                }
            }
            out[static_cast<size_t>(r) * dstCols + c] = v;
        }
    }
}
