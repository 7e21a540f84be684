#include "algorithm/match/transform_estimate.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/transform_refine.h"
#include "print_units.h"

namespace {

// Points in Q8 from pixel coordinates.
std::vector<int32_t> q8(std::initializer_list<double> px)
{
    std::vector<int32_t> v;
    for (double p : px)
        v.push_back(static_cast<int32_t>(std::lround(p * 256)));
    return v;
}

TEST(TransformEstimate, FewerThanThreePairsGiveNothing)
{
    const auto a = q8({10, 10, 40, 12}), b = q8({11, 10, 41, 12});
    const int32_t ang[2] = {0, 0};
    AffineQ8 t = {1, 2, 3, 4, 5, 6};
    uint8_t flags[kEstimateMaxPairs];
    std::memset(flags, 7, sizeof(flags));
    int32_t support = 0;
    estimateTransformTriplets(a.data(), b.data(), ang, ang, 2, &t, flags, &support, 3, 0);
    EXPECT_EQ(support, kSupportNone);
    EXPECT_EQ(t.a | t.b | t.tx | t.c | t.d | t.ty, 0);
    EXPECT_EQ(flags[0], 7);
    support = 0;
    estimateTransformEnrol(a.data(), b.data(), 2, &t, flags, &support);
    EXPECT_EQ(support, kSupportNone);
    EXPECT_EQ(t.a | t.d, 0);
}

// Three well spread pairs related by a shift of (3, -2) pixels, angle differences as given.
struct AngleCase {
    int32_t d[3];
    int32_t halfTurn;
    bool found;
};

TEST(TransformEstimate, AngleConsistencyOfTriplets)
{
    const auto a = q8({10, 10, 60, 15, 30, 70});
    const auto b = q8({13, 8, 63, 13, 33, 68});
    const AngleCase cases[] = {
        {{100, 200, 300}, 0, true},      {{0, 0, 4000}, 0, false}, // mean 1333, 4000 lies outside 30 degrees
        {{-6000, 6200, 6400}, 0, false}, {{-6000, 6200, 6400}, 1, true}, // shifted by half: 434, -234, -34
        {{-6000, 6200, 3000}, 1, false},
    };
    for (const auto& c : cases) {
        const int32_t angA[3] = {c.d[0], c.d[1], c.d[2]}, angB[3] = {0, 0, 0};
        AffineQ8 t;
        uint8_t flags[kEstimateMaxPairs] = {};
        int32_t support;
        estimateTransformTriplets(a.data(), b.data(), angA, angB, 3, &t, flags, &support, 3, c.halfTurn);
        EXPECT_EQ(t.a != 0, c.found) << c.d[0] << " " << c.d[1] << " " << c.d[2] << " flag " << c.halfTurn;
        if (c.found) {
            EXPECT_EQ(t.a, 256);
            EXPECT_EQ(t.d, 256);
            EXPECT_EQ(t.tx, 768);
            EXPECT_EQ(t.ty, -512);
            EXPECT_EQ(flags[0] + flags[1] + flags[2], 3);
            EXPECT_EQ(support, 0);
        }
    }
}

TEST(TransformEstimate, ClosePointsOnlyPassTheEnrolmentSearch)
{
    // Points 2 pixels apart: below the 3.5-pixel side test of the matcher search.
    const auto a = q8({10, 10, 12, 10, 10, 12}), b = q8({11, 10, 13, 10, 11, 12});
    const int32_t ang[3] = {0, 0, 0};
    AffineQ8 t;
    int32_t support;
    estimateTransformTriplets(a.data(), b.data(), ang, ang, 3, &t, nullptr, &support, 3, 0);
    EXPECT_EQ(t.a, 0);
    estimateTransformEnrol(a.data(), b.data(), 3, &t, nullptr, &support);
    EXPECT_EQ(t.a, 256);
    EXPECT_EQ(t.tx, 256);
}

TEST(TransformEstimate, TwentyOneInliersEndTheSearch)
{
    // 25 pairs shifted by (2, 1); the first three carry small errors, so the first triplet's
    // transform is slightly off yet explains all 25 pairs. Without the early stop an exact later
    // triplet (mean 0) would win.
    std::vector<int32_t> a, b;
    for (int i = 0; i < 25; ++i) {
        const double x = 8 + (i % 5) * 20, y = 8 + (i / 5) * 16;
        const double e = i < 3 ? 0.3 : 0.0;
        a.push_back(static_cast<int32_t>(x * 256));
        a.push_back(static_cast<int32_t>(y * 256));
        b.push_back(static_cast<int32_t>((x + 2 + (i == 1 ? e : 0)) * 256));
        b.push_back(static_cast<int32_t>((y + 1 + (i == 2 ? e : 0)) * 256));
    }
    std::vector<int32_t> ang(25, 0);
    // Pairs 0, 1 and 2 lie on one row 20 pixels apart: a valid first triplet would be collinear,
    // so put pair 2 on the next row.
    a[4] = 8 * 256;
    a[5] = 24 * 256;
    b[4] = static_cast<int32_t>((10.0) * 256);
    b[5] = static_cast<int32_t>((25.3) * 256);
    AffineQ8 t;
    uint8_t flags[kEstimateMaxPairs] = {};
    int32_t support;
    estimateTransformTriplets(a.data(), b.data(), ang.data(), ang.data(), 25, &t, flags, &support, 3, 0);
    int32_t inliers = 0;
    for (int i = 0; i < 25; ++i)
        inliers += flags[i];
    EXPECT_GT(inliers, 20);
    EXPECT_GT(support, 0) << "the search went on past the first triplet with more than 20 inliers";
}

TEST(TransformEstimate, RefitKeepsTheOldTransformWhenItLosesPairs)
{
    // Four exact pairs of a shift and one far outlier flagged as inlier: the refit is pulled
    // away and loses pairs, so the old transform stays.
    auto a = q8({10, 10, 60, 12, 20, 60, 70, 70, 40, 40});
    auto b = q8({12, 11, 62, 13, 22, 61, 72, 71, 60, 40});
    const uint8_t flags[5] = {1, 1, 1, 1, 1};
    AffineQ8 t = {256, 0, 512, 0, 256, 256};
    fitAffineLeastSquares(a.data(), b.data(), flags, 5, kSupportNone, &t);
    EXPECT_EQ(t.tx, 512);
    EXPECT_EQ(t.a, 256);
    // Without the outlier the refit lands on the exact shift.
    const uint8_t four[5] = {1, 1, 1, 1, 0};
    AffineQ8 u = {250, 3, 600, -3, 250, 300};
    fitAffineLeastSquares(a.data(), b.data(), four, 5, kSupportNone, &u);
    EXPECT_NEAR(u.a, 256, 1);
    EXPECT_NEAR(u.d, 256, 1);
    EXPECT_NEAR(u.tx, 512, 2);
    EXPECT_NEAR(u.ty, 256, 2);
}

// Two windows of one real print: window B shows the print shifted by (dx, dy) and turned by a
// degrees about its centre. The enrolment search over the keypoint pairs recovers both.
TEST(TransformEstimateOnPrints, ShiftAndRotationOfTwoWindowsAreRecovered)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    PrintTemplate t;
    struct Case {
        double x0, y0, dx, dy, deg;
    };
    const Case cases[] = {{96, 110, 7, -5, 0}, {96, 110, -4, 6, 8}, {120, 100, 5, 3, -12}};
    for (const auto& c : cases) {
        UnitHolder A(printUnit(t.t, g, c.x0, c.y0, 0, kExtractEnrol));
        UnitHolder B(printUnit(t.t, g, c.x0 + c.dx, c.y0 + c.dy, c.deg, kExtractEnrol));
        ASSERT_NE(A.u, nullptr);
        ASSERT_NE(B.u, nullptr);
        KeypointPair pairs[kPairListMax];
        ASSERT_EQ(enrolCorrespondence(A.u, B.u, pairs), ALG_OK);
        std::vector<int32_t> pb, pa;
        for (const auto& p : pairs) {
            if (p.stored < 0) continue;
            pb.push_back(B.u->keypoints[p.probe].x);
            pb.push_back(B.u->keypoints[p.probe].y);
            pa.push_back(A.u->keypoints[p.stored].x);
            pa.push_back(A.u->keypoints[p.stored].y);
        }
        const uint32_t n = static_cast<uint32_t>(pb.size() / 2);
        ASSERT_GE(n, 5u);
        AffineQ8 T;
        uint8_t flags[kEstimateMaxPairs] = {};
        int32_t support;
        estimateTransformEnrol(pb.data(), pa.data(), n, &T, flags, &support);
        int32_t inliers = 0;
        for (uint32_t i = 0; i < n; ++i)
            inliers += flags[i];
        EXPECT_GE(inliers, 6) << c.deg;
        fitAffineLeastSquares(pb.data(), pa.data(), flags, n, kSupportNone, &T);

        // Unit coordinates drop 2 columns on the left of the 108-column window.
        const double a = c.deg * M_PI / 180.0, cx = 53.5, cy = 43.5;
        for (const double u : {20.0, 52.0, 84.0})
            for (const double v : {20.0, 44.0, 68.0}) {
                const double wu = u + 2, wv = v;
                const double ix = c.x0 + c.dx + cx + std::cos(a) * (wu - cx) - std::sin(a) * (wv - cy);
                const double iy = c.y0 + c.dy + cy + std::sin(a) * (wu - cx) + std::cos(a) * (wv - cy);
                const double ex = ix - c.x0 - 2, ey = iy - c.y0;
                const double mx = (T.a * (u * 256) + T.b * (v * 256) + 128) / 256.0 / 256.0 + T.tx / 256.0;
                const double my = (T.c * (u * 256) + T.d * (v * 256) + 128) / 256.0 / 256.0 + T.ty / 256.0;
                EXPECT_NEAR(mx, ex, 1.0) << "case " << c.deg << " at " << u << "," << v;
                EXPECT_NEAR(my, ey, 1.0) << "case " << c.deg << " at " << u << "," << v;
            }
        int32_t deg = 0;
        ASSERT_EQ(transformRotationDeg(&T, &deg), ALG_OK);
        const int32_t want = static_cast<int32_t>(std::lround(c.deg < 0 ? 360 + c.deg : c.deg)) % 360;
        int32_t err = std::abs(deg - want);
        if (err > 180) err = 360 - err;
        EXPECT_LE(err, 1) << "rotation " << deg << " for " << c.deg;
    }
}

} // namespace
