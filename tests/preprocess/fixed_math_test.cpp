/*
 * Pins down the fixed-point maths helpers by comparing them with floating-point functions, exact
 * integer references and worked constants. Angles count 4096 to the radian, with 12868 as pi;
 * sines take 16384 as one, and exponentials, logarithms and gains take 65536. plainAtan2 rebuilds
 * the vectoring loop from the same step and gain tables as the header, so that comparison checks
 * the loop, while the tables have a test of their own. Random inputs come from fixed seeds.
 */
#include "algorithm/preprocess/fixed_math.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FixedMathTables, FollowTheirRoundingRules)
{
    double gain = 1.0;
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(kCordicAtanStep[i], std::lround(std::atan(std::ldexp(1.0, -i)) * 4096)) << i;
        // The product is updated before the check, so entry i covers rotations 0 to i. Entry 0 is
        // cos(45 degrees) * 65536 = 46341.
        gain *= std::cos(std::atan(std::ldexp(1.0, -i)));
        EXPECT_EQ(kCordicVectorGain[i], std::lround(gain * 65536)) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(kFxLog2Step[i], std::lround(std::log2(1 + std::ldexp(1.0, -(i + 1))) * 65536)) << i;
        EXPECT_EQ(kFxLnStep[i],
                  static_cast<uint32_t>(std::lround(std::log1p(std::ldexp(1.0, -(i + 1))) * 65536)))
            << i;
    }
    // These are multiples of the rounded ln 2, not rounded multiples: 8 * 45426 is 363408, whereas
    // 8 ln 2 would round to 363409.
    const uint32_t lnInt[4] = {8 * 45426u, 4 * 45426u, 2 * 45426u, 45426u};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kFxLnIntStep[i], lnInt[i]);
    EXPECT_EQ(std::lround(std::log(2.0) * 65536), 45426);
}

struct SinCosCase {
    int32_t angle, sine, cosine;
};

TEST(CordicSinCos, KnownAngles)
{
    // Angles a full turn of 25736 apart give the same result, as the three rows with 399 and 16379
    // show. The true sine at 100 is about 399.96, so the table pins the routine's exact output,
    // not the nearest value.
    const SinCosCase cases[] = {
        {0, 0, 16384},
        {6434, 16384, 0},
        {12868, 0, -16384},
        {-6434, -16384, 0},
        {-12868, 0, -16384},
        {100, 399, 16379},
        {25736 + 100, 399, 16379},
        {-100, -399, 16379},
        {25736, 0, 16384},
        {-25736 * 3 + 100, 399, 16379},
    };
    for (const auto& c : cases) {
        int32_t s = 1234, co = 1234;
        cordicSinCos(c.angle, &s, &co);
        EXPECT_EQ(s, c.sine) << c.angle;
        EXPECT_EQ(co, c.cosine) << c.angle;
    }
}

TEST(CordicSinCos, TracksTheTrueFunctionsOverEveryQuadrantAndExtremeAngles)
{
    for (int32_t a = -40000; a <= 40000; a += 37) {
        int32_t s, c;
        cordicSinCos(a, &s, &c);
        const double rad = a / 4096.0 * (M_PI / (12868 / 4096.0)); // 12868 is pi in this format
        EXPECT_NEAR(s, 16384 * std::sin(rad), 12) << a;
        EXPECT_NEAR(c, 16384 * std::cos(rad), 12) << a;
    }
    for (int32_t a : {INT32_MIN, INT32_MAX, INT32_MIN + 1}) {
        int32_t s, c, s2, c2;
        cordicSinCos(a, &s, &c);
        // The magnitude is taken in 64 bits because -INT32_MIN does not fit in 32. The sign goes
        // back on after the remainder, since the sine changes sign with the angle.
        const int64_t m = (a < 0 ? -static_cast<int64_t>(a) : a) % 25736;
        cordicSinCos(static_cast<int32_t>(a < 0 ? -m : m), &s2, &c2);
        EXPECT_EQ(s, s2);
        EXPECT_EQ(c, c2);
    }
}

struct Atan2Case {
    int32_t y, x;
    int16_t angle;
    int32_t length;
};

TEST(CordicAtan2, AxesQuadrantsAndLength)
{
    // With y = 0 the angle is 0 only for a positive x, so the zero vector reports 12868 with
    // length 0, and the negative x axis reports plus 12868.
    const Atan2Case cases[] = {
        {0, -5, 12868, 5},
        {0, 0, 12868, 0},
        {0, 9, 0, 9},
        {-7, 0, -6434, 7},
        {7, 0, 6434, 7},
        {1000, 1000, 3217, 1414},
        {1000, -1000, 9651, 1414},
        {-1000, -1000, -9651, 1414},
        {-1000, 1000, -3217, 1414},
    };
    for (const auto& c : cases) {
        // x is both input and output: the call replaces it with the vector length, so the case
        // value is copied first.
        int32_t x = c.x;
        EXPECT_EQ(cordicAtan2(&c.y, &x), c.angle) << c.y << "," << c.x;
        EXPECT_EQ(x, c.length) << c.y << "," << c.x;
    }
}

TEST(CordicAtan2, TracksTheTrueAngleAndLengthOnRandomVectors)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> d(-1 << 20, 1 << 20);
    for (int k = 0; k < 2000; ++k) {
        const int32_t y = d(rng);
        int32_t x = d(rng);
        const int32_t x0 = x;
        const int16_t a = cordicAtan2(&y, &x);
        EXPECT_NEAR(a, std::atan2(double(y), double(x0)) * 12868 / M_PI, 4) << y << "," << x0;
        EXPECT_NEAR(x, std::hypot(double(y), double(x0)), 2 + std::hypot(double(y), double(x0)) * 1e-3);
        EXPECT_LE(std::abs(a), 12868);
    }
    // Extreme inputs stay defined.
    const int32_t y = INT32_MIN;
    int32_t x = INT32_MIN;
    EXPECT_EQ(cordicAtan2(&y, &x), -9651);
}

// The vectoring loop step by step with its branches and its stop at Y = 0.
int16_t plainAtan2(int32_t y, int32_t* x)
{
    // The magnitude of INT32_MIN is 2^31, which needs the 64-bit type, and X grows further during
    // the rotations.
    const int64_t yv = y, xv = *x, ax = xv < 0 ? -xv : xv, ay = yv < 0 ? -yv : yv;
    if (ay == 0) {
        *x = static_cast<int32_t>(static_cast<uint32_t>(ax));
        return static_cast<int16_t>(xv > 0 ? 0 : 12868);
    }
    if (ax == 0) {
        *x = static_cast<int32_t>(static_cast<uint32_t>(ay));
        return static_cast<int16_t>(yv > 0 ? 6434 : -6434);
    }
    int64_t X = ax, Y = ay;
    int32_t z = 0;
    int last = 12;
    for (int i = 0; i < 13; ++i) {
        // Y must be updated with X from before this step; the new X would give a different
        // rotation.
        const int64_t xOld = X;
        if (Y > 0) {
            X += Y >> i;
            Y -= xOld >> i;
            z += kCordicAtanStep[i];
        } else {
            X -= Y >> i;
            Y += xOld >> i;
            z -= kCordicAtanStep[i];
        }
        // last selects the gain for the rotations really done. For (1000, 1000) step 0 gives X =
        // 2000 and Y = 0, so z is 3217 and entry 0, 46341, scales the length back to 1414.
        if (Y == 0) {
            last = i;
            break;
        }
    }
    // z belongs to the first quadrant and is mirrored here: y = 1000, x = -1000 gives 12868 - 3217
    // = 9651. The length then passes through uint32_t because it can exceed INT32_MAX; two legs of
    // 2^31 give about 3037000500.
    const int32_t angle = xv > 0 ? (yv < 0 ? -z : z) : (yv > 0 ? 12868 - z : z - 12868);
    *x = static_cast<int32_t>(
        static_cast<uint32_t>((static_cast<int64_t>(kCordicVectorGain[last]) * X + 32768) >> 16));
    return static_cast<int16_t>(angle);
}

TEST(CordicAtan2, EqualsThePlainVectoringLoop)
{
    std::mt19937 rng(19);
    std::vector<std::pair<int32_t, int32_t>> vectors = {
        {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MIN}, {1, 1}, {-1, 1}, {3, 4}, {1 << 30, -(1 << 30)}};
    for (int k = 0; k < 20000; ++k) {
        // Shifts of 0 to 30 bits spread the vectors over small and large magnitudes; unshifted
        // values would nearly all be close to full scale.
        const int shift = static_cast<int>(rng() % 31);
        vectors.push_back({static_cast<int32_t>(rng()) >> shift, static_cast<int32_t>(rng()) >> shift});
    }
    // Vectors on which the rotation ends early: multiples of exact steps.
    for (int32_t m = 1; m < 300; ++m)
        vectors.push_back({m, m});
    for (const auto& [y, x0] : vectors) {
        int32_t x = x0, xr = x0;
        EXPECT_EQ(cordicAtan2(&y, &x), plainAtan2(y, &xr)) << y << "," << x0;
        EXPECT_EQ(x, xr) << y << "," << x0;
    }
}

TEST(FxExp, PowersOfTwoAndE)
{
    // An input of -1048576 is -16, and 2^-16 is exactly one unit; at -17 the result drops to 0.
    const std::pair<int32_t, uint32_t> exp2Cases[] = {
        {0, 65536},     {65536, 131072}, {-65536, 32768}, {-1048576, 1}, {-1048576 - 65536, 0},
        {INT32_MIN, 0}, {32768, 92680},  {-32768, 46341},
    };
    for (auto [x, r] : exp2Cases)
        EXPECT_EQ(fxExp2(x), r) << x;
    EXPECT_EQ(fxExp(0), 65536u);
    // The sign of the argument is ignored: 65536 and -65536 both give 24110. 726816 is 16 * 45426
    // and still gives at least 1, while 726817 gives 0.
    const std::pair<int32_t, uint32_t> negCases[] = {
        {0, 65536},   {65536, 24110}, {-65536, 24110}, {726817, 0},
        {-726817, 0}, {INT32_MIN, 0}, {INT32_MAX, 0},
    };
    for (auto [x, r] : negCases)
        EXPECT_EQ(fxExpNeg(x), r) << x;
    EXPECT_GE(fxExpNeg(726816), 1u);
}

TEST(FxExp, StaysCloseToTheTrueFunctionsOverTheirRanges)
{
    // The ranges end just below 16 here and just below 16 ln 2 for fxExp, because a result of 2^32
    // would no longer fit in 32 bits.
    for (int32_t x = -1048575; x < 1048576; x += 4099) {
        const double want = std::exp2(x / 65536.0) * 65536;
        EXPECT_NEAR(fxExp2(x), want, 2 + want * 2e-4) << x;
    }
    for (uint32_t x = 0; x < 726817; x += 1201) {
        const double want = std::exp(x / 65536.0) * 65536;
        EXPECT_NEAR(fxExp(x), want, 2 + want * 2e-4) << x;
        EXPECT_NEAR(fxExpNeg(static_cast<int32_t>(x)), std::exp(-(x / 65536.0)) * 65536, 5) << x;
    }
}

static uint64_t refSqrt(uint64_t x)
{
    // The floating-point root is just a starting point; the two loops move it to the exact floor.
    // The inputs stay below 2^62, so (r + 1) * (r + 1) cannot overflow.
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(x)));
    while (r * r > x)
        --r;
    while ((r + 1) * (r + 1) <= x)
        ++r;
    return r;
}

TEST(Isqrt, BoundariesAndRandomValues)
{
    const std::pair<uint32_t, uint32_t> cases32[] = {
        {0, 0},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 2},
        {15, 3},
        {16, 4},
        {4294967295u, 65535},
        {4294836225u, 65535},
        {4294836224u, 65534},
    };
    for (auto [x, r] : cases32)
        EXPECT_EQ(isqrt32(x), r) << x;
    EXPECT_EQ(isqrt64(1000000000000ull), 1000000u);
    EXPECT_EQ(isqrt64((1ull << 62) - 1), 2147483647u);
    EXPECT_EQ(isqrt64(0), 0u);
    EXPECT_EQ(isqrt64(3), 1u);

    std::mt19937_64 rng(11);
    for (int k = 0; k < 5000; ++k) {
        const uint32_t x = static_cast<uint32_t>(rng());
        EXPECT_EQ(isqrt32(x), refSqrt(x)) << x;
        const uint64_t y = rng() >> 2;
        EXPECT_EQ(isqrt64(y), refSqrt(y)) << y;
        // A 31-bit s keeps its square below 2^62. One less than the square must give s - 1, and s
        // = 0 is skipped there because 0 - 1 would wrap.
        const uint32_t s = static_cast<uint32_t>(rng() >> 33);
        EXPECT_EQ(isqrt64(uint64_t{s} * s), s);
        if (s > 0) {
            EXPECT_EQ(isqrt64(uint64_t{s} * s - 1), s - 1);
        }
    }
}

TEST(DivideBy, EqualsIntegerDivisionOverItsRange)
{
    constexpr uint32_t kTop = uint32_t{1} << 23;
    for (const uint32_t d : {1u, 2u, 3u, 7u, 255u, 256u, 257u, 4095u, 32767u, 32768u, 65535u}) {
        const DivideBy by(d);
        // A failed ASSERT_EQ leaves just this lambda, so the loops below go on to the remaining
        // values.
        auto check = [&](uint32_t x) { ASSERT_EQ(by(x), x / d) << x << " / " << d; };
        // The low and the top end in full, and both sides of every multiple in between, where a
        // quotient that runs high would show.
        for (uint32_t x = 0; x < 65536; ++x) {
            check(x);
            check(kTop - 1 - x);
        }
        // For d = 7 and q = 3 this checks 20, which must give 2, and 21, which must give 3.
        for (uint32_t q = 1; q * d < kTop; ++q) {
            check(q * d - 1);
            check(q * d);
        }
    }
}

TEST(MedianU16, LowerMedianWithSignedComparison)
{
    // Sorted, the values are 1, 2, 4, 5, and index (4 - 1) / 2 = 1 picks 2, the lower of the two
    // middle ones.
    std::vector<uint16_t> a{5, 1, 4, 2};
    EXPECT_EQ(medianU16(a.data(), 4), 2);
    std::vector<uint16_t> b{0, 1, 40000}; // 40000 is negative as a 16-bit value
    EXPECT_EQ(medianU16(b.data(), 3), 0);
    std::vector<uint16_t> c{9};
    EXPECT_EQ(medianU16(c.data(), 1), 9);
    EXPECT_EQ(medianU16(c.data(), 0), 0);

    std::mt19937 rng(3);
    for (uint32_t n = 1; n < 130; ++n) {
        std::vector<uint16_t> v(n);
        for (auto& e : v)
            e = static_cast<uint16_t>(rng() % 9 * 8000); // many duplicates, half of them negative
        std::vector<int16_t> sorted(v.begin(), v.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(static_cast<int16_t>(medianU16(v.data(), n)), sorted[(n - 1) / 2]) << n;
    }
}

} // namespace
