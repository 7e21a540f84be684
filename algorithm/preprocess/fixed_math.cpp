// Fixed-point primitives. Every routine is pure and uses only integer arithmetic; sums that may
// leave their range are taken in a wider type so that the results stay defined.
#include "algorithm/preprocess/fixed_math.h"

#include <utility>

const int16_t kCordicAtanStep[13] = {3217, 1899, 1003, 509, 256, 128, 64, 32, 16, 8, 4, 2, 1};
const int32_t kCordicVectorGain[13] = {46341, 41449, 40211, 39901, 39823, 39803, 39799,
                                       39797, 39797, 39797, 39797, 39797, 39797};
const int32_t kFxLog2Step[16] = {38336, 21098, 11136, 5732, 2909, 1466, 736, 369,
                                 184,   92,    46,    23,   12,   6,    3,   1};
const uint32_t kFxLnIntStep[4] = {363408, 181704, 90852, 45426};
const uint32_t kFxLnStep[16] = {26573, 14624, 7719, 3973, 2017, 1016, 510, 256, 128, 64, 32, 16, 8, 4, 2, 1};

static const unsigned kFxLnIntShift[4] = {8, 4, 2, 1};

void cordicSinCos(int32_t angle, int32_t* sine, int32_t* cosine)
{
    // Reduce to -pi..pi (64 bits so that the most negative angle has a magnitude).
    int64_t a = angle;
    int32_t m = static_cast<int32_t>((a < 0 ? -a : a) % kQ12TwoPi);
    int32_t theta;
    if (m <= kQ12Pi)
        theta = angle > 0 ? m : -m;
    else
        theta = angle < 0 ? kQ12TwoPi - m : m - kQ12TwoPi;

    int32_t phi;
    if (theta > kQ12HalfPi)
        phi = kQ12Pi - theta;
    else if (theta < -kQ12HalfPi)
        phi = theta + kQ12Pi;
    else
        phi = theta < 0 ? -theta : theta;

    int32_t s, c;
    if (phi == 0) {
        s = 0;
        c = 16384;
    } else if (phi == kQ12HalfPi) {
        s = 16384;
        c = 0;
    } else {
        int16_t x = 16384, y = 0;
        int32_t z = 0;
        for (int i = 0; i < 13; ++i) {
            int16_t xOld = x;
            if (phi - z >= 0) {
                x = static_cast<int16_t>(x - (y >> i));
                y = static_cast<int16_t>(y + (xOld >> i));
                z += kCordicAtanStep[i];
            } else {
                x = static_cast<int16_t>(x + (y >> i));
                y = static_cast<int16_t>(y - (xOld >> i));
                z -= kCordicAtanStep[i];
            }
        }
        c = (x * kCordicGainQ16 + 32768) >> 16;
        s = (y * kCordicGainQ16 + 32768) >> 16;
    }

    if (theta > kQ12HalfPi) {
        c = -c;
    } else if (theta < -kQ12HalfPi) {
        c = -c;
        s = -s;
    } else if (theta < 0) {
        s = -s;
    }
    if (sine) *sine = s;
    if (cosine) *cosine = c;
}

int16_t cordicAtan2(const int32_t* y, int32_t* x)
{
    const int64_t yv = *y, xv = *x;
    const int64_t ax = xv < 0 ? -xv : xv;
    const int64_t ay = yv < 0 ? -yv : yv;

    if (ay == 0) {
        *x = static_cast<int32_t>(static_cast<uint32_t>(ax));
        return static_cast<int16_t>(xv > 0 ? 0 : kQ12Pi);
    }
    if (ax == 0) {
        *x = static_cast<int32_t>(static_cast<uint32_t>(ay));
        return static_cast<int16_t>(yv > 0 ? kQ12HalfPi : -kQ12HalfPi);
    }

    // Vectoring; X and Y are kept in 64 bits, which equals 32-bit arithmetic wherever that
    // does not overflow and stays defined for inputs near the 32-bit limits.
    int64_t X = ax, Y = ay;
    int32_t z = 0;
    int last = 12;
    for (int i = 0; i < 13; ++i) {
        int64_t xOld = X;
        if (Y > 0) {
            X += Y >> i;
            Y -= xOld >> i;
            z += kCordicAtanStep[i];
        } else {
            X -= Y >> i;
            Y += xOld >> i;
            z -= kCordicAtanStep[i];
        }
        if (Y == 0) {
            last = i;
            break;
        }
    }

    int32_t angle;
    if (xv > 0)
        angle = yv < 0 ? -z : z;
    else
        angle = yv > 0 ? kQ12Pi - z : z - kQ12Pi;

    int64_t len = (static_cast<int64_t>(kCordicVectorGain[last]) * X + 32768) >> 16;
    *x = static_cast<int32_t>(static_cast<uint32_t>(len));
    return static_cast<int16_t>(angle);
}

uint32_t fxExp2(int32_t x)
{
    const int64_t a = x < 0 ? -static_cast<int64_t>(x) : x;
    const int64_t n = a >> 16;
    uint32_t f = static_cast<uint32_t>(a & 0xFFFF);
    // Beyond 2^47 the 64-bit start value no longer holds the power; the result is then 0
    // for either sign (far outside the valid range of -16.0 to 16.0).
    uint64_t r = n < 48 ? (uint64_t{65536} << n) : 0;
    for (int i = 0; i < 16; ++i) {
        if (f >= static_cast<uint32_t>(kFxLog2Step[i])) {
            f -= static_cast<uint32_t>(kFxLog2Step[i]);
            r += r >> (i + 1);
        }
    }
    if (x > 0) return static_cast<uint32_t>(r);
    if (r == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << 32) / r);
}

uint32_t fxExp(uint32_t x)
{
    uint32_t r = 65536;
    for (int i = 0; i < 4; ++i) {
        if (x > kFxLnIntStep[i]) {
            x -= kFxLnIntStep[i];
            r <<= kFxLnIntShift[i];
        }
    }
    for (int i = 0; i < 16; ++i) {
        if (x > kFxLnStep[i]) {
            x -= kFxLnStep[i];
            r += r >> (i + 1);
        }
    }
    return r;
}

uint32_t fxExpNeg(int32_t x)
{
    const int64_t a = x < 0 ? -static_cast<int64_t>(x) : x;
    if (a >= kFxExpLimit) return 0;
    return static_cast<uint32_t>((uint64_t{1} << 32) / fxExp(static_cast<uint32_t>(a)));
}

uint32_t isqrt32(uint32_t x)
{
    if (x < 2) return x;
    uint32_t root = 0;
    for (int s = 15; s >= 0; --s) {
        const uint32_t bit = 1u << s;
        const uint32_t t = (2 * root + bit) << s;
        if (x >= t) {
            x -= t;
            root += bit;
        }
    }
    return root;
}

uint32_t isqrt64(uint64_t x)
{
    if (x < 2) return static_cast<uint32_t>(x);
    uint32_t root = 0;
    for (int s = 31; s >= 0; --s) {
        const uint32_t bit = 1u << s;
        const uint32_t twoRoot = 2u * root; // kept in 32 bits, as the callers' range allows
        const uint64_t t = (static_cast<uint64_t>(twoRoot) + bit) << s;
        if (x >= t) {
            x -= t;
            root += bit;
        }
    }
    return root;
}

static inline int16_t medianKey(uint16_t v)
{
    return static_cast<int16_t>(v);
}

uint16_t medianU16(uint16_t* values, uint32_t n)
{
    if (n == 0 || values == nullptr) return 0;
    const uint32_t k = (n - 1) / 2;
    uint32_t lo = 0, hi = n - 1;
    while (hi > lo) {
        // Median-of-three pivot moved to values[hi].
        const uint32_t mid = lo + (hi - lo) / 2;
        if (medianKey(values[mid]) < medianKey(values[lo])) std::swap(values[mid], values[lo]);
        if (medianKey(values[hi]) < medianKey(values[lo])) std::swap(values[hi], values[lo]);
        if (medianKey(values[mid]) < medianKey(values[hi])) std::swap(values[mid], values[hi]);
        const int16_t pivot = medianKey(values[hi]);

        uint32_t store = lo;
        for (uint32_t i = lo; i < hi; ++i) {
            if (medianKey(values[i]) < pivot) {
                std::swap(values[i], values[store]);
                ++store;
            }
        }
        std::swap(values[store], values[hi]);

        if (store == k) return values[k];
        if (k < store)
            hi = store - 1;
        else
            lo = store + 1;
    }
    return values[k];
}

void divTruncExactRows(const int32_t* __restrict a, const int32_t* __restrict b, int32_t* __restrict q,
                       uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        q[i] = static_cast<int32_t>(static_cast<double>(a[i]) / static_cast<double>(b[i]));
}
