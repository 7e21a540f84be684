// Keypoint consensus: the orientation steps, the minimum pair rule, the recovery of a known
// transform among wrong pairs, and the extra-pair cap.
#include "algorithm/match/keypoint_consensus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "print_units.h"

TEST(KeypointConsensus, OrientationDifferences)
{
    UnitHolder s(allocFeatureUnit(4)), p(allocFeatureUnit(4));
    s.u->keypointCount = p.u->keypointCount = 2;
    s.u->keypoints[0].orientation = 7000;
    s.u->keypoints[1].orientation = -7000;
    p.u->keypoints[0].orientation = 0;
    p.u->keypoints[1].orientation = 0;
    const int32_t si[2] = {0, 1}, pi[2] = {0, 1};
    int32_t d[31], pos[31];
    // Full turns: inside [-pi, pi] nothing changes.
    ASSERT_EQ(pairAngleDifferences(s.u, p.u, si, pi, d, pos, 2, 0), 2);
    EXPECT_EQ(d[0], 7000);
    EXPECT_EQ(d[1], -7000);
    // Half turns: wrapped by pi to -5868 and 5868, then centred on the fullest bin (the lowest
    // of two equal ones, centre -5718) and wrapped again.
    ASSERT_EQ(pairAngleDifferences(s.u, p.u, si, pi, d, pos, 2, 1), 2);
    EXPECT_EQ(d[0], -5868 + 5718);
    EXPECT_EQ(d[1], 5868 + 5718 - 12868);
    // Invalid pairs give no difference.
    const int32_t bad[2] = {-1, 3};
    EXPECT_EQ(pairAngleDifferences(s.u, p.u, bad, pi, d, pos, 2, 1), 0);
}

TEST(KeypointConsensus, DropAngleOutliers)
{
    struct Case {
        std::vector<int32_t> d;
        int32_t halfTurn;
        std::vector<bool> kept;
    };
    const std::vector<Case> cases = {
        {{0, 10, 2000}, 1, {true, true, false}},
        {{0, 10, 2000}, 0, {true, true, false}},
        {{0, 10, 700}, 1, {true, true, false}},
        {{0, 10, 700}, 0, {true, true, true}}, // within 1024 of the others
        {{5, 5, 5}, 1, {true, true, true}},
        {{0, 13000, 10}, 1, {true, true, true}}, // too far to be an outlier: put back
    };
    for (const Case& c : cases) {
        const int32_t n = static_cast<int32_t>(c.d.size());
        std::vector<int32_t> si(n), pi(n), pos(n);
        for (int32_t k = 0; k < n; ++k)
            si[k] = pi[k] = pos[k] = k;
        dropAngleOutliers(si.data(), pi.data(), c.d.data(), pos.data(), n, c.halfTurn);
        for (int32_t k = 0; k < n; ++k)
            EXPECT_EQ(si[k] >= 0, c.kept[k]) << k << " of " << c.d[2];
    }
}

namespace {

// Stored keypoints spread over a unit and the probe's as they appear under the inverse of a
// turn by degrees and a shift, so that probe-to-stored is that turn and shift.
void placeKeypoints(FeatureUnit* s, FeatureUnit* p, int32_t n, double degrees, double sx, double sy)
{
    const double a = degrees * M_PI / 180, c = std::cos(a), sn = std::sin(a);
    s->keypointCount = p->keypointCount = n;
    for (int32_t k = 0; k < n; ++k) {
        const double x = 10 + (k * 37) % 80, y = 8 + (k * 23) % 70;
        s->keypoints[k] = {};
        p->keypoints[k] = {};
        s->keypoints[k].x = static_cast<uint16_t>(std::lround(x * 256));
        s->keypoints[k].y = static_cast<uint16_t>(std::lround(y * 256));
        // probe = R^-1 (stored - shift)
        const double ux = x - sx, uy = y - sy;
        p->keypoints[k].x = static_cast<uint16_t>(std::lround((c * ux + sn * uy) * 256));
        p->keypoints[k].y = static_cast<uint16_t>(std::lround((-sn * ux + c * uy) * 256));
        const int32_t po = (k * 1500) % 6000 - 3000;
        p->keypoints[k].orientation = static_cast<int16_t>(po);
        s->keypoints[k].orientation = static_cast<int16_t>(po + std::lround(a * 4096));
    }
}

} // namespace

TEST(KeypointConsensus, RecoversATransformAmongWrongPairs)
{
    PrintTemplate t(10);
    FeatureUnit* s = t.t->units[0];
    t.t->count = 1;
    UnitHolder p(allocFeatureUnit(40));
    placeKeypoints(s, p.u, 20, 10, 20, 5);
    KeypointPair list[31];
    for (auto& e : list)
        e = {-1, -1};
    for (int32_t k = 0; k < 14; ++k)
        list[k] = {k, k};
    list[14] = {14, 17}; // three wrong pairs
    list[15] = {15, 3};
    list[16] = {16, 9};
    AffineQ8 tr = {};
    KeypointPair survivors[31];
    const int32_t n = consensusPairs(t.t, p.u, 0, 31, 2, 2, list, &tr, survivors);
    EXPECT_GE(n, 12);
    EXPECT_LE(n, 14);
    for (int32_t k = 14; k < 17; ++k)
        EXPECT_EQ(list[k].stored, -1) << k;
    for (int32_t k = 0; k < n; ++k)
        EXPECT_EQ(survivors[k].stored, survivors[k].probe);
    EXPECT_NEAR(tr.a, 252, 3);
    EXPECT_NEAR(tr.c, 44, 3);
    EXPECT_NEAR(tr.tx, 20 * 256, 160);
    EXPECT_NEAR(tr.ty, 5 * 256, 160);
}

TEST(KeypointConsensus, ExactlyTheMinimumGivesNothing)
{
    PrintTemplate t(10);
    t.t->count = 1;
    UnitHolder p(allocFeatureUnit(40));
    placeKeypoints(t.t->units[0], p.u, 10, 0, 3, 3);
    KeypointPair list[31];
    for (auto& e : list)
        e = {-1, -1};
    for (int32_t k = 0; k < 5; ++k)
        list[k] = {k, k};
    AffineQ8 tr = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(consensusPairs(t.t, p.u, 0, 31, 5, 4, list, &tr, nullptr), 0);
    EXPECT_EQ(tr.a, 1); // nothing was estimated
    EXPECT_EQ(tr.ty, 6);
    list[5] = {5, 5};
    EXPECT_GT(consensusPairs(t.t, p.u, 0, 31, 5, 4, list, &tr, nullptr), 5);
}

TEST(KeypointConsensus, ExtraPairsAreCapped)
{
    UnitHolder s(allocFeatureUnit(80)), p(allocFeatureUnit(80));
    s.u->keypointCount = p.u->keypointCount = 62;
    for (int32_t k = 0; k < 62; ++k) {
        s.u->keypoints[k] = {};
        s.u->keypoints[k].x = static_cast<uint16_t>((k % 8) * 12 * 256);
        s.u->keypoints[k].y = static_cast<uint16_t>((k / 8) * 12 * 256);
        p.u->keypoints[k] = s.u->keypoints[k];
    }
    KeypointPair lists[62];
    for (int32_t k = 0; k < 62; ++k)
        lists[k] = {k, k};
    uint8_t inliers[31];
    std::fill(inliers, inliers + 31, 1);
    EXPECT_EQ(countExtraPairs(s.u, p.u, 31, lists, &kIdentityAffineQ8, inliers), 31);
    // Secondary pairs that land far away add nothing and keep the primary flags.
    AffineQ8 far = kIdentityAffineQ8;
    far.tx = 50 * 256;
    std::fill(inliers, inliers + 31, 0);
    inliers[0] = inliers[1] = 1;
    EXPECT_EQ(countExtraPairs(s.u, p.u, 31, lists, &far, inliers), 2);
}
