/*
 * Checks how the keypoints of two units become lists of index pairs, from single rows made by hand
 * up to whole searches. The row tests set the best two distances themselves and let buildPairList
 * choose. The search tests compare a unit with a plain copy of itself, so equal codes sit at equal
 * indices and a right pair has stored == probe. An entry whose stored index is -1 is empty.
 */
#include "algorithm/match/keypoint_match.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

KeypointRecord at(double x, double y)
{
    KeypointRecord k = {};
    k.x = static_cast<uint16_t>(x * 256);
    k.y = static_cast<uint16_t>(y * 256);
    return k;
}

const CorrespondenceLimits kLimits = {23, 47, 40, 38, -1, 16};

TEST(KeypointMatch, RatioTestOfTheBestTwo)
{
    struct Case {
        int32_t best, second;
        bool kept;
    };
    // The kept and dropped rows meet between 182/192 = 0.948 and 40/42 = 0.952. With a best of 0
    // even a second of 1 is enough.
    const Case cases[] = {{38, 42, true}, {40, 42, false}, {182, 192, true}, {183, 192, false}, {0, 1, true}};
    const KeypointRecord K[1] = {at(10, 10)};
    for (const auto& c : cases) {
        BestTwoRow row = {c.best, c.second, 0, -1};
        KeypointPair out[kPairListMax];
        buildPairList(K, &row, 1, kPairListMax, &kLimits, out);
        EXPECT_EQ(out[0].stored == 0, c.kept) << c.best << "/" << c.second;
        EXPECT_EQ(out[1].stored, -1);
    }
    // A single candidate is compared with the initial second distance.
    BestTwoRow row;
    bestTwoReset(&row, 1);
    bestTwoOffer(&row, 182, 0);
    EXPECT_EQ(row.second, kBestTwoStart);
    // This offer does not beat the best but is below the start value, so it takes second place.
    bestTwoOffer(&row, 182, 5); // equal distances do not displace
    EXPECT_EQ(row.bestIndex, 0);
    EXPECT_EQ(row.secondIndex, 5);
}

TEST(KeypointMatch, CandidatesWithinOnePixelKeepTheCloserRow)
{
    // Candidates 0 and 1 lie half a pixel apart, 2 far away.
    const KeypointRecord K[3] = {at(10, 10), at(10.5, 10), at(50, 50)};
    struct Case {
        int32_t d0, d1;
        int32_t keptRow;
    };
    // The closer of the two near candidates holds entry 0 whichever row came first, and candidate
    // 2 follows without a gap. At 15 against 15 the earlier row stays.
    const Case cases[] = {{20, 10, 1}, {10, 20, 0}, {15, 15, 0}};
    for (const auto& c : cases) {
        BestTwoRow t[3] = {{c.d0, 192, 0, -1}, {c.d1, 192, 1, -1}, {30, 192, 2, -1}};
        KeypointPair out[kPairListMax];
        buildPairList(K, t, 3, kPairListMax, &kLimits, out);
        EXPECT_EQ(out[0].stored, c.keptRow) << c.d0 << " " << c.d1;
        EXPECT_EQ(out[1].stored, 2);
        EXPECT_EQ(out[2].stored, -1);
    }
}

TEST(KeypointMatch, FullListReplacesOnlyStrictlyCloser)
{
    std::vector<KeypointRecord> K;
    std::vector<BestTwoRow> t;
    // Keypoints lie 12 pixels apart, so the one-pixel rule never acts and only the length limit is
    // tested. Row 5 is the worst at 50, and row 31 arrives when the list is full.
    for (int i = 0; i < 32; ++i) {
        K.push_back(at(5 + (i % 8) * 12, 5 + (i / 8) * 12));
        t.push_back({i == 5 ? 50 : 20, 192, i, -1});
    }
    t[31].best = 50; // as far as the worst entry: dropped
    KeypointPair out[kPairListMax];
    buildPairList(K.data(), t.data(), 32, kPairListMax, &kLimits, out);
    EXPECT_EQ(out[5].stored, 5);
    t[31].best = 49; // strictly closer: takes the worst entry's place
    buildPairList(K.data(), t.data(), 32, kPairListMax, &kLimits, out);
    EXPECT_EQ(out[5].stored, 31);
}

// A unit of n keypoints with distinct codes, spread over the frame.
FeatureUnit unitOf(std::vector<KeypointRecord>* kp, uint32_t n, uint32_t coverage)
{
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < n; ++i) {
        KeypointRecord k = at(8 + (i % 8) * 10, 8 + (i / 8) * 10);
        for (auto& b : k.code.b) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        kp->push_back(k);
    }
    FeatureUnit u = {};
    u.cols = 104;
    u.rows = 88;
    // The unit points into *kp, so the pointer is taken after the last push_back, and the vector
    // must outlive the unit and not grow. Copies of the unit share the same keypoints.
    u.keypoints = kp->data();
    u.keypointCount = static_cast<int32_t>(n);
    u.kind0Count = n;
    u.coverage = coverage;
    return u;
}

TEST(KeypointMatch, SetBListLengthFollowsCoverage)
{
    struct Case {
        uint32_t coverage;
        int32_t length;
    };
    const Case cases[] = {{19, 5}, {50, 15}, {100, 31}, {255, 31}};
    const CorrespondenceLimits lb = {22, 45, 40, 38, 100, 16};
    for (const auto& c : cases) {
        std::vector<KeypointRecord> kp;
        FeatureUnit s = unitOf(&kp, 40, c.coverage);
        FeatureUnit p = s;
        KeypointPair lists[2 * kPairListMax + 1];
        // The filler 7 marks untouched entries. The two lists lie back to back, the second
        // starting at c.length, so the entry at 2 * c.length must still hold it: index 10 at
        // coverage 19.
        for (auto& e : lists)
            e = {7, 7};
        ASSERT_EQ(correspondenceSearch(&s, &p, nullptr, lists, &lb, 10, nullptr, nullptr), ALG_OK);
        for (int32_t i = 0; i < c.length; ++i) {
            EXPECT_EQ(lists[i].stored, lists[i].probe) << c.coverage;
            EXPECT_GE(lists[i].stored, 0);
            EXPECT_EQ(lists[c.length + i].stored, lists[c.length + i].probe); // secondary list
        }
        EXPECT_EQ(lists[2 * c.length].stored, 7) << "written past two lists of " << c.length;
    }
}

TEST(KeypointMatch, SearchesPairEqualCodes)
{
    std::vector<KeypointRecord> kp;
    FeatureUnit s = unitOf(&kp, 40, 100);
    FeatureUnit p = s;
    KeypointPair list[kPairListMax];
    ASSERT_EQ(enrolCorrespondence(&s, &p, list), ALG_OK);
    for (const auto& e : list)
        EXPECT_EQ(e.stored, e.probe);
    // The maps start with opposite fills, so the values checked in entry 0, 0 in map1 and 1 in
    // map2, can only come from the search.
    std::vector<uint8_t> map1(kKeypointMapBytes, 0xFF), map2(kKeypointMapBytes, 0);
    ASSERT_EQ(correspondenceSearch(&s, &p, nullptr, list, &kLimits, 0, map1.data(), map2.data()), ALG_OK);
    EXPECT_EQ(list[0].stored, list[0].probe);
    EXPECT_EQ(map1[0], 0);
    EXPECT_EQ(map2[0], 1);
    // The guided search admits only pairs that agree with the transform.
    ASSERT_EQ(guidedSearch(&s, &p, list, &kIdentityAffineQ8, &kLimits, 0, map1.data()), ALG_OK);
    EXPECT_GE(list[0].stored, 0);
    EXPECT_EQ(list[0].stored, list[0].probe);
    // This shift puts each equal-coded pair 40 pixels out of place, so a surviving pair must join
    // different keypoints.
    const AffineQ8 away = {256, 0, 40 * 256, 0, 256, 0};
    ASSERT_EQ(guidedSearch(&s, &p, list, &away, &kLimits, 0, map1.data()), ALG_OK);
    for (const auto& e : list)
        EXPECT_TRUE(e.stored < 0 || e.stored != e.probe);
    // Too many keypoints for the maps: refused, lists empty.
    std::vector<KeypointRecord> big;
    FeatureUnit b = unitOf(&big, 181, 100);
    EXPECT_EQ(enrolCorrespondence(&b, &p, list), ALG_E_UNSUPPORTED);
    EXPECT_EQ(list[0].stored, -1);
}

TEST(KeypointMatch, RecheckCountsOnlyInsideKeypoints)
{
    std::vector<KeypointRecord> kp;
    FeatureUnit s = unitOf(&kp, 40, 100);
    FeatureUnit p = s;
    RecheckCounts c;
    // A shift of 300 pixels throws each keypoint out of the 104-column frame. With nothing inside,
    // the percentages and the mean must come out as 0 although their divisor would be 0.
    const AffineQ8 out = {256, 0, 300 * 256, 0, 256, 0};
    ASSERT_EQ(recheckTransform(&s, &p, &out, 10, &c, nullptr, 0), ALG_OK);
    EXPECT_EQ(c.inside + c.refound + c.refoundPercent + c.matchedPercent + c.meanDistance + c.weakClosePairs,
              0);
    ASSERT_EQ(recheckTransform(&s, &p, &kIdentityAffineQ8, 10, &c, nullptr, 0), ALG_OK);
    EXPECT_GT(c.inside, 20);
    EXPECT_EQ(c.refound, c.inside);
    EXPECT_EQ(c.refoundPercent, 100);
    // The percentage is cut to an integer: a count of 10 with 40 keypoints inside gives 25.
    EXPECT_EQ(c.matchedPercent, 10 * 100 / c.inside);
    EXPECT_EQ(c.meanDistance, 0);
    // Set B: equal codes of untaken stored keypoints are weak close pairs; taken ones are not.
    std::vector<uint8_t> taken(kKeypointMapSide, 0);
    ASSERT_EQ(recheckTransform(&s, &p, &kIdentityAffineQ8, 10, &c, taken.data(), 10), ALG_OK);
    EXPECT_EQ(c.weakClosePairs, c.refound);
    for (auto& t : taken)
        t = 1;
    ASSERT_EQ(recheckTransform(&s, &p, &kIdentityAffineQ8, 10, &c, taken.data(), 10), ALG_OK);
    EXPECT_EQ(c.weakClosePairs, 0);
}

} // namespace
