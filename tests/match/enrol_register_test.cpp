/*
 * Checks how feature units join a finger template: first the rule that decides whether two units
 * are related and the refusals, then registration of windows cut from one print. Because the
 * cutting offsets are known, the transforms stored in the template can be compared with the real
 * displacement. The order of registration matters, since a unit's index fixes where its relations
 * to all earlier units are stored.
 */
#include "algorithm/match/enrol_register.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "print_units.h"

namespace {

TEST(EnrolRegister, RelationRule)
{
    struct Case {
        int32_t c, a, o;
        bool related;
    };
    // The rows sit close to the limits. With c at 7, a of 209 passes with o at 65, but 208 fails
    // even with o at 200. With c at 6, a of 216 passes at o 0 and 215 fails at o 255. With c at 5
    // even the largest values fail.
    const Case cases[] = {
        {11, 0, 0, true},     {10, 215, 64, false}, {10, 212, 65, true},  {7, 209, 65, true},
        {7, 208, 200, false}, {6, 216, 0, true},    {6, 215, 255, false}, {5, 255, 255, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(enrolRelationHolds(c.c, c.a, c.o), c.related) << c.c << " " << c.a << " " << c.o;
}

TEST(EnrolRegister, RefusalsLeaveTheTemplateAlone)
{
    PrintTemplate t(40);
    // A nonzero start value shows that a refusal clears the word instead of leaving it as it was.
    uint32_t word = 7;
    EXPECT_EQ(fingerFeatureRegister(&word, nullptr, t.t), ALG_E_NULL);
    EXPECT_EQ(word, 0u);
    FeatureUnit* empty = allocFeatureUnit(4);
    empty->keypointCount = 0;
    word = 7;
    EXPECT_EQ(fingerFeatureRegister(&word, empty, t.t), ALG_E_NO_KEYPOINTS);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(t.t->count, 0u);
    freeFeatureUnit(&empty);
}

// T maps window a's unit coordinates to window b's; both are cut at the given image offsets.
// Checked at the centre of the part the two windows share.
void expectOffset(const AffineQ8& T, const double* a, const double* b, double tol, uint32_t ka, uint32_t kb)
{
    // In image coordinates the shared part runs from the larger of the two offsets to the smaller
    // one plus the window size, 104 x 88. For offsets 96 and 118 across, it is 118 to 200 and the
    // centre 159, which is x = 63 in window a and should map to 41 in window b.
    const double cx = ((a[0] > b[0] ? a[0] : b[0]) + (a[0] < b[0] ? a[0] : b[0]) + 104) / 2;
    const double cy = ((a[1] > b[1] ? a[1] : b[1]) + (a[1] < b[1] ? a[1] : b[1]) + 88) / 2;
    const double x = cx - a[0], y = cy - a[1];
    const double mx = (T.a * x + T.b * y) / 256.0 + T.tx / 256.0,
                 my = (T.c * x + T.d * y) / 256.0 + T.ty / 256.0;
    EXPECT_NEAR(mx, cx - b[0], tol) << ka << "->" << kb;
    EXPECT_NEAR(my, cy - b[1], tol) << ka << "->" << kb;
}

// Eight windows of one print, 18 to 30 pixels apart, enrolled in order.
TEST(EnrolRegisterOnPrints, EightOverlappingWindowsOfOneFinger)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    PrintTemplate t(40);
    const double offs[8][2] = {{96, 110}, {118, 110}, {96, 130}, {118, 132},
                               {76, 100}, {140, 118}, {100, 88}, {80, 128}};
    std::vector<uint32_t> words;
    for (const auto& o : offs) {
        UnitHolder u(printUnit(t.t, g, o[0], o[1], 0, kExtractEnrol));
        ASSERT_NE(u.u, nullptr);
        uint32_t word = 0;
        ASSERT_EQ(fingerFeatureRegister(&word, u.u, t.t), ALG_OK);
        words.push_back(word);
    }
    FingerTemplate* tp = t.t;
    EXPECT_EQ(words[0], kRegisterWordFresh);
    EXPECT_EQ(tp->count, 8u);
    // Unit k stores one relation to each of the k units before it, and the blocks follow one
    // another from slot 1. Unit 3 starts at 1 + 3 x 2 / 2 = 4 and uses slots 4 to 6; eight units
    // end at slot 28. Unit 0 has no earlier unit, so its start is 0.
    EXPECT_EQ(tp->relationsInUse, 1u + 8 * 7 / 2);
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(tp->units[k]->firstRelation, k == 0 ? 0u : 1 + k * (k - 1) / 2);
        EXPECT_EQ(tp->units[k]->ageRank, k);
        EXPECT_EQ(tp->orderTable[k], static_cast<int32_t>(k));
    }
    EXPECT_EQ(tp->orderTable[8], -1);

    // Direct relations carry 6 or more pairs and the windows' real offset (unit k to unit j).
    int32_t direct = 0;
    for (uint32_t k = 1; k < 8; ++k)
        for (uint32_t j = 0; j < k; ++j) {
            const RelationRecord& r = tp->relations[tp->units[k]->firstRelation + j];
            // A negative strength marks a pair without a relation, so its transform must not be
            // checked.
            if (r.strength < 0) continue;
            if (r.strength == 0) continue; // placed through the main unit
            ++direct;
            EXPECT_GE(r.strength, 6);
            expectOffset(r.transform, offs[k], offs[j], 2.0, k, j);
        }
    EXPECT_GE(direct, 7);

    // A main group exists, and every member's transform to the main unit is the real offset.
    ASSERT_EQ(tp->mainValid, 1u);
    const int32_t m = tp->mainIndex;
    ASSERT_GE(m, 0);
    int32_t members = 0;
    for (int32_t u = 0; u < 8; ++u) {
        if (!tp->units[u]->mainMember) continue;
        ++members;
        if (u == m) continue;
        // A record is held by the later unit and maps it to the earlier one. For a member older
        // than the main unit the record therefore runs from main to member and has to be inverted.
        const RelationRecord& r = u > m ? tp->relations[tp->units[u]->firstRelation + m]
                                        : tp->relations[tp->units[m]->firstRelation + u];
        AffineQ8 toMain = r.transform;
        if (u < m) invertAffineQ8(&r.transform, &toMain);
        expectOffset(toMain, offs[u], offs[m], 2.5, u, m);
    }
    EXPECT_GE(members, 5);
    // Later windows that overlap earlier ones bring less than the whole image as new area.
    int32_t partial = 0;
    // Starts at 1 because the first unit has nothing to overlap.
    for (size_t i = 1; i < words.size(); ++i)
        partial += (words[i] & 0xFF) < 99;
    EXPECT_GE(partial, 3);
}

TEST(EnrolRegisterOnPrints, FullTemplateRefusesTheNextUnit)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    PrintTemplate t(2);
    ASSERT_EQ(t.t->capacity, 2u);
    UnitHolder a(printUnit(t.t, g, 96, 110, 0, kExtractEnrol));
    UnitHolder b(printUnit(t.t, g, 104, 114, 0, kExtractEnrol));
    ASSERT_NE(a.u, nullptr);
    ASSERT_NE(b.u, nullptr);
    uint32_t word = 0;
    ASSERT_EQ(fingerFeatureRegister(&word, a.u, t.t), ALG_OK);
    ASSERT_EQ(fingerFeatureRegister(&word, b.u, t.t), ALG_OK);
    // Filling the last slot redid the coverage bookkeeping of the main group.
    if (t.t->mainValid) {
        // 52 x 44 is the 104 x 88 unit at half size; an area shared with the other unit brings
        // uniqueArea below it.
        EXPECT_LT(t.t->units[0]->uniqueArea, 52u * 44);
        EXPECT_EQ(t.t->units[0]->overlapCount, 1u);
    }
    word = 7;
    EXPECT_EQ(fingerFeatureRegister(&word, a.u, t.t), ALG_E_TEMPLATE_FULL);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(t.t->count, 2u);
}

TEST(EnrolRegisterOnPrints, FewPairsGiveNoRelation)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    PrintTemplate t(40);
    UnitHolder a(printUnit(t.t, g, 96, 110, 0, kExtractEnrol));
    UnitHolder b(printUnit(t.t, g, 100, 112, 0, kExtractEnrol));
    ASSERT_NE(a.u, nullptr);
    ASSERT_NE(b.u, nullptr);
    b.u->keypointCount = 4; // at most 4 pairs
    // Kind 0 keypoints come first in the array, so their count may not exceed the shortened total.
    if (b.u->kind0Count > 4) b.u->kind0Count = 4;
    uint32_t word = 0;
    ASSERT_EQ(fingerFeatureRegister(&word, a.u, t.t), ALG_OK);
    // The missing relation is no error: the unit is still accepted, and its word is that of a
    // first unit.
    ASSERT_EQ(fingerFeatureRegister(&word, b.u, t.t), ALG_OK);
    EXPECT_EQ(word, kRegisterWordFresh);
    // Slot 1 holds the relation of unit 1 to unit 0.
    EXPECT_EQ(t.t->relations[1].strength, -1);
    EXPECT_EQ(t.t->mainValid, 0u);
}

} // namespace
