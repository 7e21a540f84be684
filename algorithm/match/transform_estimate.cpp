// Transform estimation from keypoint pairs.
#include "algorithm/match/transform_estimate.h"

#include <cstring>

#include "algorithm/match/transform_refine.h"
#include "algorithm/preprocess/alg_dispatch.h"

namespace {

using i128 = __int128;

// Score of one transform: more inliers win, and a smaller mean breaks ties. Without inliers, mean
// is kSupportNone, above the mean of real inliers, whose squares all stay below kInlierResidual.
struct Fit {
    int32_t count;
    int32_t mean;
};

// Squared residual of pair p under t, and whether the pair is an inlier; rounded selects the
// + 128 term of the matcher search. The squares are taken in unsigned arithmetic, where they
// cannot overflow, and only count inside the box (side limit box), where they are small.
inline bool inlierOf(const int32_t* a, const int32_t* b, uint32_t p, const AffineQ8& t, int64_t r,
                     uint64_t box, uint64_t* sq)
{
    const int64_t x = a[2 * p], y = a[2 * p + 1];
    const int64_t dx = ((int64_t{t.a} * x + int64_t{t.b} * y + r) >> 8) + t.tx - b[2 * p];
    const int64_t dy = ((int64_t{t.c} * x + int64_t{t.d} * y + r) >> 8) + t.ty - b[2 * p + 1];
    // Adding 640 before the unsigned cast tests -640 .. 640 with one comparison, since smaller
    // values wrap to huge ones: dx = -641 becomes UINT64_MAX and fails against 1280.
    const bool inBox = (static_cast<uint64_t>(dx + 640) <= box) & (static_cast<uint64_t>(dy + 640) <= box);
    const uint64_t ux = static_cast<uint64_t>(dx), uy = static_cast<uint64_t>(dy);
    *sq = ux * ux + uy * uy;
    return inBox & (*sq < static_cast<uint64_t>(kInlierResidual));
}

inline uint64_t boxOf(bool boxTest)
{
    return boxTest ? 1280 : UINT64_MAX;
}

// Residuals of all pairs under t: the inlier count and their mean square. Without branches, so
// that the loop runs in vector lanes.
DIRO_VECTOR_CLONES
Fit evaluate(const int32_t* a, const int32_t* b, uint32_t n, const AffineQ8& t, bool rounded, bool boxTest)
{
    int32_t count = 0;
    int64_t sum = 0;
    const int64_t r = rounded ? 128 : 0;
    const uint64_t box = boxOf(boxTest);
    for (uint32_t p = 0; p < n; ++p) {
        uint64_t sq;
        const bool inlier = inlierOf(a, b, p, t, r, box, &sq);
        count += inlier;
        sum += inlier ? static_cast<int64_t>(sq) : 0;
    }
    Fit f;
    f.count = count;
    f.mean = count > 0 ? static_cast<int32_t>((sum + count / 2) / count) : kSupportNone;
    return f;
}

// flags (n bytes): 1 for the inliers under t, 0 for the others.
void markInliers(const int32_t* a, const int32_t* b, uint32_t n, const AffineQ8& t, bool rounded,
                 bool boxTest, uint8_t* flags)
{
    const int64_t r = rounded ? 128 : 0;
    const uint64_t box = boxOf(boxTest);
    for (uint32_t p = 0; p < n; ++p) {
        uint64_t sq;
        flags[p] = inlierOf(a, b, p, t, r, box, &sq) ? 1 : 0;
    }
}

// Squared distance of two points, each square shifted by 2 (or the sum shifted, for the third
// side of a triplet).
int64_t sideLength(const int32_t* p, uint32_t i, uint32_t j, bool sumFirst)
{
    const int64_t dx = int64_t{p[2 * i]} - p[2 * j], dy = int64_t{p[2 * i + 1]} - p[2 * j + 1];
    return sumFirst ? (dx * dx + dy * dy) >> 2 : ((dx * dx) >> 2) + ((dy * dy) >> 2);
}

// Compares squared lengths, already divided by 4, by cross-multiplying: their ratio must lie in
// 5/6 .. 6/5, so for lb = 200000, la may be at most 240000. The floor 196608 stands for 12 square
// pixels, which drops sides shorter than about 3.5 pixels.
bool sidesAgree(const int32_t* a, const int32_t* b, uint32_t i, uint32_t j, bool sumFirst)
{
    const int64_t la = sideLength(a, i, j, sumFirst), lb = sideLength(b, i, j, sumFirst);
    return 5 * la <= 6 * lb && 6 * la >= 5 * lb && la >= 196608 && lb >= 196608;
}

// Corrects once only, so d must lie within one and a half periods for the result to land in -half
// .. half. With period 25736, d = 20000 becomes -5736.
int32_t wrapOnce(int32_t d, int32_t period, int32_t half)
{
    if (d > half) return d - period;
    if (d < -half) return d + period;
    return d;
}

bool anglesConsistent(const int32_t* d, int32_t tol)
{
    const int32_t m = (d[0] + d[1] + d[2]) / 3;
    for (int i = 0; i < 3; ++i)
        if (d[i] < m - tol || d[i] > m + tol) return false;
    return true;
}

// Starting from zero keeps the result defined whatever the solver does with degenerate points. An
// all-zero transform passes shapeOk, but isTransformPlausible rejects it, as its trace is below
// the lower bound.
AffineQ8 solve(const int32_t* a, const int32_t* b, uint32_t i, uint32_t j, uint32_t k)
{
    AffineQ8 t = {};
    solveAffine3Points(&t, &a[2 * i], &a[2 * j], &a[2 * k], &b[2 * i], &b[2 * j], &b[2 * k]);
    return t;
}

// Keeps near-similarities: a close to d and c close to -b, within about 0.2, with entries below
// about 1.17. A mirror image such as a = 256, d = -256 fails the first test.
bool shapeOk(const AffineQ8& t)
{
    auto abs64 = [](int64_t v) { return v < 0 ? -v : v; };
    return abs64(int64_t{t.a} - t.d) < 50 && abs64(int64_t{t.c} + t.b) < 50 && abs64(t.a) < 300 &&
           abs64(t.b) < 300 && abs64(t.c) < 300 && abs64(t.d) < 300;
}

} // namespace

// Each triplet that passes the cheap tests yields a transform, which is scored on all n pairs.
// flags is written only when a triplet wins, so callers must prepare it or check for the all-zero
// result.
void estimateTransformTriplets(const int32_t* a, const int32_t* b, const int32_t* angleA,
                               const int32_t* angleB, uint32_t n, AffineQ8* out, uint8_t* flags,
                               int32_t* support, int32_t minInliers, int32_t halfTurn)
{
    if (support != nullptr) *support = kSupportNone;
    if (out != nullptr) *out = {};
    if (a == nullptr || b == nullptr || angleA == nullptr || angleB == nullptr || out == nullptr) return;
    if (n > kEstimateMaxPairs) n = kEstimateMaxPairs;
    if (n < 3) return;
    // 25736 is a full turn in Q12 radians. With halfTurn set, directions half a turn apart count
    // as equal, so the period halves, and tol falls from 0.5 to 0.25 radian.
    const int32_t period = halfTurn ? 12868 : 25736, half = halfTurn ? 6434 : 12868,
                  tol = halfTurn ? 1024 : 2048;
    int32_t diff[kEstimateMaxPairs];
    for (uint32_t p = 0; p < n; ++p)
        diff[p] = wrapOnce(angleA[p] - angleB[p], period, half);

    // The side tests of every pair once, rather than for every triplet.
    bool agree[kEstimateMaxPairs][kEstimateMaxPairs], agreeSummed[kEstimateMaxPairs][kEstimateMaxPairs];
    // Only entries with i < j are filled; the search keeps i < j < k and never reads the others.
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j) {
            agree[i][j] = sidesAgree(a, b, i, j, false);
            agreeSummed[i][j] = sidesAgree(a, b, i, j, true);
        }
    int32_t bestCount = 0, bestMean = kSupportNone;
    AffineQ8 best = {};
    for (uint32_t i = 0; i + 2 < n; ++i) {
        for (uint32_t j = i + 1; j + 1 < n; ++j) {
            if (!agree[i][j]) continue;
            for (uint32_t k = j + 1; k < n; ++k) {
                // The side tests first: they are the cheaper ones.
                if (!agree[i][k] || !agreeSummed[j][k]) continue;
                int32_t d[3] = {diff[i], diff[j], diff[k]};
                if (!anglesConsistent(d, tol)) {
                    // Differences near +half and -half are close modulo the period but far apart
                    // as numbers. Shifting by half moves the seam: 6400, -6400, 6400 become -34,
                    // 34, -34, which agree with their mean -11.
                    if (!halfTurn) continue;
                    for (int32_t& v : d)
                        v = wrapOnce(v + half, period, half);
                    if (!anglesConsistent(d, tol)) continue;
                }
                const AffineQ8 t = solve(a, b, i, j, k);
                if (!shapeOk(t)) continue;
                const Fit f = evaluate(a, b, n, t, true, true);
                if (f.count < minInliers) continue;
                // The plausibility test comes last, so it runs only for a triplet that would win.
                // Count, mean, transform and flags change together and so describe the same fit.
                if ((f.count > bestCount || (f.count == bestCount && f.mean < bestMean)) &&
                    isTransformPlausible(&t, 401, 163)) {
                    bestMean = f.mean;
                    bestCount = f.count;
                    best = t;
                    if (flags != nullptr) markInliers(a, b, n, t, true, true, flags);
                }
                // More than 20 inliers end the search at once, so the result can depend on the
                // order of the pairs.
                if (bestCount > 20) {
                    *out = best;
                    if (support != nullptr) *support = bestMean;
                    return;
                }
            }
        }
    }
    if (bestCount > 0) *out = best;
    if (support != nullptr) *support = bestMean;
}

// Tries every triplet, 4495 for 31 pairs, without angle, side or shape tests and without early
// exit. Residuals are floored instead of rounded, so support can differ slightly from
// estimateTransformTriplets for the same transform.
void estimateTransformEnrol(const int32_t* a, const int32_t* b, uint32_t n, AffineQ8* out, uint8_t* flags,
                            int32_t* support)
{
    if (support != nullptr) *support = kSupportNone;
    if (out != nullptr) *out = {};
    if (a == nullptr || b == nullptr || out == nullptr) return;
    if (n > kEstimateMaxPairs) n = kEstimateMaxPairs;
    if (n < 3) return;
    int32_t bestCount = 0, bestMean = kSupportNone;
    AffineQ8 best = {};
    for (uint32_t i = 0; i + 2 < n; ++i)
        for (uint32_t j = i + 1; j + 1 < n; ++j)
            for (uint32_t k = j + 1; k < n; ++k) {
                const AffineQ8 t = solve(a, b, i, j, k);
                const Fit f = evaluate(a, b, n, t, false, true);
                if ((f.count > bestCount || (f.count == bestCount && f.mean < bestMean)) &&
                    isTransformPlausible(&t, 401, 163)) {
                    bestMean = f.mean;
                    bestCount = f.count;
                    best = t;
                    if (flags != nullptr) markInliers(a, b, n, t, false, true, flags);
                }
            }
    if (bestCount > 0) *out = best;
    if (support != nullptr) *support = bestMean;
}

// Solves the normal equations by cofactors over the flagged pairs, then scores the result on all n
// pairs. flags is not updated, so afterwards it may no longer match *t.
void fitAffineLeastSquares(const int32_t* a, const int32_t* b, const uint8_t* flags, uint32_t n,
                           int32_t bound, AffineQ8* t)
{
    if (a == nullptr || b == nullptr || flags == nullptr || t == nullptr) return;
    if (n > kEstimateMaxPairs) n = kEstimateMaxPairs;
    int32_t f = 0;
    // Normal equations; 128-bit so that the cofactor products cannot overflow.
    i128 su[3][3] = {}, sv[3][2] = {};
    for (uint32_t p = 0; p < n; ++p) {
        if (!flags[p]) continue;
        ++f;
        const i128 u[3] = {a[2 * p], a[2 * p + 1], 256};
        const i128 v[2] = {b[2 * p], b[2 * p + 1]};
        for (int r = 0; r < 3; ++r) {
            for (int s = 0; s < 3; ++s)
                su[r][s] += u[r] * u[s];
            for (int q = 0; q < 2; ++q)
                sv[r][q] += u[r] * v[q];
        }
    }
    i128 M[3][3], R[3][2];
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 3; ++s)
            M[r][s] = (su[r][s] + 128) >> 8;
        for (int q = 0; q < 2; ++q)
            R[r][q] = (sv[r][q] + 128) >> 8;
    }
    i128 C[3][3];
    for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s) {
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, s1 = (s + 1) % 3, s2 = (s + 2) % 3;
            // The cyclic indices already give each cofactor its sign.
            C[r][s] = M[r1][s1] * M[r2][s2] - M[r1][s2] * M[r2][s1];
        }
    const i128 E = M[0][0] * C[0][0] + M[0][1] * C[0][1] + M[0][2] * C[0][2] + 128;
    const i128 D = E >> 8;
    // Without flagged pairs M is zero, E is 128 and D is 0, so *t stays as it was.
    if (D == 0) return;
    const i128 h = E >> 9;
    i128 X[3][2];
    for (int q = 0; q < 2; ++q)
        for (int r = 0; r < 3; ++r) {
            i128 num = 0;
            for (int s = 0; s < 3; ++s)
                num += C[r][s] * R[s][q];
            // D is the determinant divided by 256, so num / D comes out in Q8. h is half of D and
            // rounds to nearest; negative values are mirrored, because integer division truncates
            // toward zero.
            X[r][q] = num >= 0 ? (h + num) / D : -((h - num) / D);
        }
    auto to32 = [](i128 v) -> int32_t {
        if (v > INT32_MAX) return INT32_MAX;
        if (v < INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(v);
    };
    AffineQ8 nt = {to32(X[0][0]), to32(X[1][0]), to32(X[2][0]), to32(X[0][1]), to32(X[1][1]), to32(X[2][1])};
    // u carries 256 as its third term, so row 2 of X is the translation in Q8 pixels.
    const Fit fit = evaluate(a, b, n, nt, true, false);
    if (fit.mean < bound && fit.count >= f) *t = nt;
}
