// Fixed-point primitives. Every routine is pure and uses only integer arithmetic; sums that may
// leave their range are taken in a wider type so that the results stay defined.
#include "algorithm/preprocess/fixed_math.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "algorithm/preprocess/alg_dispatch.h"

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

namespace {

// Vectoring; X and Y are kept in 64 bits, which equals 32-bit arithmetic wherever that does not
// overflow and stays defined for inputs near the 32-bit limits. The rotation stops once Y is 0.
// The steps are taken without branches (the direction as a sign mask, the stop as a mask that
// freezes everything), as the directions of image gradients are unpredictable, and for a chunk
// of vectors at once, each quantity in an array of its own, so that vector units run them.
//
// A chunk whose inputs all have |x|, |y| < 2^28 runs in 32-bit lanes instead (twice as many per
// vector instruction), with the same results: let S = X + |Y|. The first step (shift 0) turns
// (X, Y), Y >= 0, into (X + Y, Y - X) or, for Y = 0, (X, X), so S <= 2 max(X, Y) < 2^29. A later
// step i adds floor(X / 2^i) <= X / 2^i and the floored |Y| / 2^i, at most |Y| / 2^i + 1, so
// S <= S (1 + 2^-i) + 1; after steps 1 to 12, S < (2^29 + 13) prod(1 + 2^-i) < 2^30.26. Every
// quantity a step forms (X, Y, their shifts, X + dx, Y - dy) is bounded by S and so lies in the
// 32-bit range, where 32-bit and 64-bit arithmetic agree.
constexpr uint32_t kVectoringChunk = 64;
constexpr int64_t kNarrowLimit = int64_t{1} << 28;

template <typename Lane> struct VectoringChunk {
    Lane X[kVectoringChunk], Y[kVectoringChunk];
    Lane run[kVectoringChunk]; // all ones until Y reaches 0
    int32_t z[kVectoringChunk], last[kVectoringChunk];
};

// All 13 steps for the first m vectors. X never falls below 0 (every step adds |Y| >> i), so its
// shift is a plain one; Y's arithmetic shift is taken through its sign mask, which vector units
// without a 64-bit arithmetic shift also have.
template <typename Lane>
[[gnu::always_inline]] inline void vectoringStepsOf(VectoringChunk<Lane>* __restrict c, uint32_t m)
{
    using ULane = std::make_unsigned_t<Lane>;
    for (int i = 0; i < 13; ++i) {
        const Lane step = kCordicAtanStep[i];
        for (uint32_t k = 0; k < m; ++k) {
            const Lane x = c->X[k], y = c->Y[k], run = c->run[k];
            const Lane neg = -static_cast<Lane>(y <= 0); // 0 rotates clockwise, all ones back
            const Lane sign = -static_cast<Lane>(y < 0);
            const Lane yShift = static_cast<Lane>(static_cast<ULane>(y ^ sign) >> i) ^ sign;
            const Lane xShift = static_cast<Lane>(static_cast<ULane>(x) >> i);
            const Lane dx = (yShift ^ neg) - neg, dy = (xShift ^ neg) - neg, dz = (step ^ neg) - neg;
            const Lane ny = y - (dy & run);
            c->X[k] = x + (dx & run);
            c->Y[k] = ny;
            c->z[k] += static_cast<int32_t>(dz & run);
            const Lane stop = run & -static_cast<Lane>(ny == 0);
            c->last[k] = stop != 0 ? i : c->last[k];
            c->run[k] = run & ~stop;
        }
    }
}

DIRO_VECTOR_CLONES
void vectoringSteps(VectoringChunk<int64_t>* __restrict c, uint32_t m)
{
    vectoringStepsOf(c, m);
}

DIRO_VECTOR_CLONES
void vectoringSteps(VectoringChunk<int32_t>* __restrict c, uint32_t m)
{
    vectoringStepsOf(c, m);
}

// The angle, and the length in *x; vectors on an axis take their exact values (their rotation,
// run all the same, is not used).
template <typename Lane>
int16_t vectoringEnd(const VectoringChunk<Lane>& c, uint32_t k, int64_t xv, int64_t yv, int32_t* x)
{
    const int64_t ax = xv < 0 ? -xv : xv, ay = yv < 0 ? -yv : yv;
    if (ay == 0) {
        *x = static_cast<int32_t>(static_cast<uint32_t>(ax));
        return static_cast<int16_t>(xv > 0 ? 0 : kQ12Pi);
    }
    if (ax == 0) {
        *x = static_cast<int32_t>(static_cast<uint32_t>(ay));
        return static_cast<int16_t>(yv > 0 ? kQ12HalfPi : -kQ12HalfPi);
    }
    const int32_t z = c.z[k];
    const int32_t angle = xv > 0 ? (yv < 0 ? -z : z) : (yv > 0 ? kQ12Pi - z : z - kQ12Pi);
    const int64_t len = (static_cast<int64_t>(kCordicVectorGain[c.last[k]]) * int64_t{c.X[k]} + 32768) >> 16;
    *x = static_cast<int32_t>(static_cast<uint32_t>(len));
    return static_cast<int16_t>(angle);
}

// One chunk of m vectors in lanes of the given width.
template <typename Lane>
void vectoringChunk(VectoringChunk<Lane>* c, const int32_t* y, int32_t* x, int16_t* angle, uint32_t m)
{
    for (uint32_t k = 0; k < m; ++k) {
        const int64_t xv = x[k], yv = y[k];
        c->X[k] = static_cast<Lane>(xv < 0 ? -xv : xv);
        c->Y[k] = static_cast<Lane>(yv < 0 ? -yv : yv);
        c->run[k] = -1;
        c->z[k] = 0;
        c->last[k] = 12;
    }
    vectoringSteps(c, m);
    for (uint32_t k = 0; k < m; ++k)
        angle[k] = vectoringEnd(*c, k, x[k], y[k], &x[k]);
}

// Whether every input of the m vectors has a magnitude below 2^28.
bool narrowInputs(const int32_t* y, const int32_t* x, uint32_t m)
{
    uint32_t outside = 0;
    for (uint32_t k = 0; k < m; ++k) {
        // v + (2^28 - 1) lies in 0 .. 2^29 - 2 exactly when -2^28 < v < 2^28.
        outside |= static_cast<uint32_t>(static_cast<uint64_t>(int64_t{x[k]} + kNarrowLimit - 1) >
                                         2 * kNarrowLimit - 2);
        outside |= static_cast<uint32_t>(static_cast<uint64_t>(int64_t{y[k]} + kNarrowLimit - 1) >
                                         2 * kNarrowLimit - 2);
    }
    return outside == 0;
}

} // namespace

int16_t cordicAtan2(const int32_t* y, int32_t* x)
{
    int16_t angle;
    cordicAtan2Batch(y, x, &angle, 1);
    return angle;
}

DIRO_VECTOR_CLONES
void cordicAtan2Batch(const int32_t* y, int32_t* x, int16_t* angle, uint32_t n)
{
    VectoringChunk<int64_t> wide;
    VectoringChunk<int32_t> narrow;
    for (uint32_t base = 0; base < n; base += kVectoringChunk) {
        const uint32_t m = n - base < kVectoringChunk ? n - base : kVectoringChunk;
        if (narrowInputs(y + base, x + base, m))
            vectoringChunk(&narrow, y + base, x + base, angle + base, m);
        else
            vectoringChunk(&wide, y + base, x + base, angle + base, m);
    }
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
    // The double square root of a 32-bit value is correctly rounded and never reaches the next
    // integer root (sqrt((r + 1)^2 - 1) lies more than 1 / (2 r + 2) below r + 1), so truncating
    // it gives floor(sqrt(x)).
    return static_cast<uint32_t>(std::sqrt(static_cast<double>(x)));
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

uint16_t medianU16(uint16_t* values, uint32_t n)
{
    if (n == 0 || values == nullptr) return 0;
    // The element of that rank is one value whatever the way it is found: here by its high byte
    // and then its low byte, counted in the order of signed 16-bit values (sign bit flipped).
    const uint32_t k = (n - 1) / 2;
    auto key = [](uint16_t v) { return static_cast<uint16_t>(v ^ 0x8000); };
    // The counts are scanned from the smallest key on: the bins below it are empty.
    uint32_t count[256] = {};
    uint32_t least = 0xFFFF;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = key(values[i]);
        ++count[v >> 8];
        least = v < least ? v : least;
    }
    uint32_t high = least >> 8, below = 0;
    while (below + count[high] <= k)
        below += count[high++];
    std::fill(count, count + 256, 0u);
    least = 0xFF;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = key(values[i]);
        if ((v >> 8) == high) {
            ++count[v & 0xFF];
            least = (v & 0xFF) < least ? v & 0xFF : least;
        }
    }
    uint32_t low = least;
    while (below + count[low] <= k)
        below += count[low++];
    return static_cast<uint16_t>(((high << 8) | low) ^ 0x8000);
}

DIRO_VECTOR_CLONES
void divTruncExactRows(const int32_t* __restrict a, const int32_t* __restrict b, int32_t* __restrict q,
                       uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        q[i] = static_cast<int32_t>(static_cast<double>(a[i]) / static_cast<double>(b[i]));
}
