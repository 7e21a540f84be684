#include "algorithm/match/unit_coverage.h"

#include <cstring>

#include <gtest/gtest.h>

#include "algorithm/match/block_mask.h"
#include "print_units.h"

namespace {

TEST(UnitCoverage, MaskBitsBelowTwentyCountAsNone)
{
    AlgImage* m = createImage(7, 44, kAlgType8);
    for (uint32_t bits : {0u, 19u, 20u, 100u}) {
        std::memset(m->data, 0, m->size);
        for (uint32_t i = 0; i < bits; ++i)
            m->data[i / 8] = static_cast<uint8_t>(m->data[i / 8] | (1u << (i % 8)));
        EXPECT_EQ(countMaskBits(m), bits < 20 ? 0u : bits) << bits;
    }
    destroyImage(&m);
    EXPECT_EQ(countMaskBits(nullptr), 0u);
}

// A template of type 0 with n units whose masks are full, all related by the identity to unit 0.
void fillUnits(FingerTemplate* t, uint32_t n, bool members)
{
    t->count = n;
    t->relationsInUse = 1 + n * (n - 1) / 2;
    for (uint32_t u = 0; u < n; ++u) {
        FeatureUnit* unit = t->units[u];
        unit->firstRelation = u == 0 ? 0 : 1 + u * (u - 1) / 2;
        unit->cols = t->cols;
        unit->rows = t->rows;
        std::memset(unit->blockMap, 0xFF, sizeof(unit->blockMap));
        AlgImage* full = expandBlockMask(unit->blockMap, t->halfResolution, t->rows, t->cols);
        packByteMask(full, &unit->packedMask);
        destroyImage(&full);
        unit->mainMember = members ? 1 : 0;
        unit->state = 0;
        for (uint32_t j = 0; j < u; ++j)
            t->relations[unit->firstRelation + j] = {8, kIdentityAffineQ8};
    }
    t->mainValid = members ? 1 : 0;
    t->mainIndex = members ? 0 : -1;
}

TEST(UnitCoverage, StitchingOfMembersAndOthers)
{
    PrintTemplate t(40);
    const uint32_t area = 52 * 44;
    fillUnits(t.t, 2, false);
    ASSERT_EQ(updateStitching(t.t), ALG_OK);
    for (uint32_t u = 0; u < 2; ++u) {
        EXPECT_EQ(t.t->units[u]->uniqueArea, area);
        EXPECT_EQ(t.t->units[u]->overlapCount, 0u);
    }
    // Two members related by the identity cover each other completely.
    fillUnits(t.t, 2, true);
    ASSERT_EQ(updateStitching(t.t), ALG_OK);
    for (uint32_t u = 0; u < 2; ++u) {
        EXPECT_EQ(t.t->units[u]->uniqueArea, 0u);
        EXPECT_EQ(t.t->units[u]->overlapCount, 1u);
    }
    // Shifted by 30 pixels (15 at half resolution) each leaves 15 of its 52 columns uncovered;
    // the overlap of 74 of 104 columns is above 40 % of the area.
    t.t->relations[1].transform = {256, 0, 30 * 256, 0, 256, 0};
    ASSERT_EQ(updateStitching(t.t), ALG_OK);
    EXPECT_EQ(t.t->units[0]->uniqueArea, 15u * 44);
    EXPECT_EQ(t.t->units[1]->uniqueArea, 15u * 44);
    EXPECT_EQ(t.t->units[1]->overlapCount, 1u);
    // New area of a third unit placed like unit 1: nothing beyond unit 1 when unit 1 is a member.
    const AffineQ8 likeUnit1 = {256, 0, 30 * 256, 0, 256, 0};
    EXPECT_EQ(newAreaOfUnit(t.t, t.t->units[1], &likeUnit1, -1), 0u);
    EXPECT_EQ(newAreaOfUnit(t.t, t.t->units[1], &likeUnit1, 1), 15u * 44);
}

TEST(UnitCoverage, SetBTemplatesAreLeftAlone)
{
    EXPECT_EQ(updateStitching(nullptr), ALG_E_NULL);
    PrintTemplate t(50, 10, 64, 80);
    fillUnits(t.t, 2, true);
    t.t->units[0]->uniqueArea = 77;
    ASSERT_EQ(updateStitching(t.t), ALG_OK);
    EXPECT_EQ(t.t->units[0]->uniqueArea, 77u);
}

TEST(UnitCoverageOnPrints, RecentProbeRing)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    PrintTemplate t(40);
    UnitHolder a(printUnit(t.t, g, 96, 110, 0, kExtractEnrol));
    UnitHolder far(printUnit(t.t, g, 150, 40, 0, kExtractEnrol));
    ASSERT_NE(a.u, nullptr);
    ASSERT_NE(far.u, nullptr);
    FingerTemplate* tp = t.t;
    // Empty ring: slot 0, age 0. The same probe again adds nothing over the newest entry.
    EXPECT_EQ(cacheRecentProbe(a.u, tp, tp->recentProbes, tp->ages, 20), 1);
    EXPECT_EQ(tp->ages[0], 0);
    EXPECT_EQ(tp->recentProbes[0]->state, -1);
    EXPECT_EQ(cacheRecentProbe(a.u, tp, tp->recentProbes, tp->ages, 20), 0);
    EXPECT_EQ(tp->ages[1], -1);
    EXPECT_EQ(cacheRecentProbe(far.u, tp, tp->recentProbes, tp->ages, 20), 1);
    EXPECT_EQ(tp->ages[1], 1);
    // A full ring overwrites the age-0 slot, which becomes the newest; the others age by one.
    for (int32_t i = 0; i < 20; ++i)
        tp->ages[i] = (i + 5) % 20;
    const int32_t oldest = 15;
    EXPECT_EQ(cacheRecentProbe(a.u, tp, tp->recentProbes, tp->ages, 20), 1);
    EXPECT_EQ(tp->ages[oldest], 19);
    EXPECT_EQ(tp->ages[0], 4);
    EXPECT_EQ(tp->ages[14], 18);
}

} // namespace
