// Integer fixed-point primitives of the algorithm library: CORDIC sine, cosine and arctangent,
// powers of 2 and e, integer square roots and the median of 16-bit values.
// Angles are Q12 radians (pi = 12868), sine and cosine Q14, fractions and exponentials Q16.
#pragma once

#include <cstdint>

// Constant tables (read-only data).
extern const int16_t kCordicAtanStep[13];   // round(atan(2^-i) x 4096)
extern const int32_t kCordicVectorGain[13]; // round(prod_{j<=i} cos(atan(2^-j)) x 65536)
extern const int32_t kFxLog2Step[16];       // round(log2(1 + 2^-(i+1)) x 65536)
extern const uint32_t kFxLnIntStep[4];      // ln 256, ln 16, ln 4, ln 2 in Q16
extern const uint32_t kFxLnStep[16];        // round(ln(1 + 2^-(i+1)) x 65536)

constexpr int32_t kQ12Pi = 12868;
constexpr int32_t kQ12HalfPi = 6434;
constexpr int32_t kQ12TwoPi = 25736;
constexpr int32_t kCordicGainQ16 = 39797;
constexpr uint32_t kFxExpLimit = 726817; // ln 65536 in Q16: e^x no longer fits 32 bits

// Sine and cosine (Q14) of a Q12 angle of any value; both outputs are always written.
void cordicSinCos(int32_t angle, int32_t* sine, int32_t* cosine);
// Angle of the vector (x, y) in -12868..12868; *x is replaced by the vector length.
int16_t cordicAtan2(const int32_t* y, int32_t* x);
// The same for n vectors at once: angle[i] of (x[i], y[i]), x[i] replaced by its length.
void cordicAtan2Batch(const int32_t* y, int32_t* x, int16_t* angle, uint32_t n);
// 2^x for a Q16 exponent (valid for -16.0 < x < 16.0), Q16 result.
uint32_t fxExp2(int32_t x);
// e^x for a Q16 exponent below 726817, Q16 result.
uint32_t fxExp(uint32_t x);
// e^-|x| in Q16.
uint32_t fxExpNeg(int32_t x);
// floor(sqrt(x)).
uint32_t isqrt32(uint32_t x);
// floor(sqrt(x)), exact for x below 2^62.
uint32_t isqrt64(uint64_t x);
// Element of rank floor((n - 1) / 2), values compared as signed 16-bit; may reorder the array.
uint16_t medianU16(uint16_t* values, uint32_t n);

// a / b truncated toward zero, exactly as integer division, for b not 0 and |a| below 2^53 (so
// for all 32-bit operands). With a = q b + r (0 <= r < b), a / b <= q + 1 - 1 / b, and the correctly
// rounded double quotient exceeds a / b by at most a / b x 2^-53 < 1 / b, so it stays below
// q + 1 and truncates to q. Unlike integer division it pipelines, and runs in vector units.
inline int64_t divTruncExact(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<double>(a) / static_cast<double>(b));
}
// x / d for 0 <= x < 2^23 and 0 < d < 2^16 by a multiplication, exactly: with l = ceil(log2 d)
// and m = ceil(2^(23 + l) / d), x m / 2^(23 + l) exceeds x / d by less than 1 / d, which never
// carries it past the next integer.
struct DivideBy {
    uint64_t m;
    uint32_t shift;
    explicit DivideBy(uint32_t d)
    {
        uint32_t l = 0;
        while ((uint32_t{1} << l) < d)
            ++l;
        shift = 23 + l;
        m = ((uint64_t{1} << shift) + d - 1) / d;
    }
    uint32_t operator()(uint32_t x) const { return static_cast<uint32_t>((x * m) >> shift); }
};
// q[i] := divTruncExact(a[i], b[i]) for n pairs of 32-bit values (no b[i] 0), in vector units.
void divTruncExactRows(const int32_t* a, const int32_t* b, int32_t* q, uint32_t n);
