/*
 * Exercises the life of a finger template and its feature units: allocation per sensor type,
 * refusal of null pointers, removal of the last unit, keypoint selection and partitioning, the
 * count of recent probes, and copies into slots and ring entries. The tests write template fields
 * directly instead of running an enrolment, so they depend on the exact layout of units, relations
 * and ages. Templates are held by a guard that frees them at scope end, while units allocated on
 * their own are freed by hand. Most expectations come from small tables or index formulas that
 * must be kept in step with the limits in the library.
 */
#include "algorithm/match/finger_template.h"

#include <cstring>

#include <gtest/gtest.h>

#include "algorithm/match/enrol_register.h"

namespace {

// Releases the template on every way out of a scope, including the early return of a failed
// ASSERT. If t is still null, freeTemp just returns ALG_E_NULL, as NullArgumentsAreRefused checks.
struct TemplateGuard {
    FingerTemplate* t = nullptr;
    ~TemplateGuard() { freeTemp(&t); }
};

TEST(NewTemp, PerTypeLimitsAndUnitImages)
{
    struct Case {
        // The inputs give rows before cols, the order makeSensorConfig takes, while the expected
        // image sizes below give columns first.
        uint32_t type, rows, cols, requested;
        uint32_t wantCols, wantCapacity, wantLimit, half, imageCols, imageRows, maskBytes;
        bool third;
    };
    // In the first row, 108 columns become 104 and the 50 requested units are cut to 40. Half
    // resolution makes that a 52 x 44 image, whose mask row needs (52 + 7) / 8 = 7 bytes. The row
    // of type 62 asks for 5 units and gets 5, so a request under the type's limit is kept.
    const Case cases[] = {
        {0, 88, 108, 50, 104, 40, 150, 1, 52, 44, 7, true},
        {20, 88, 108, 50, 104, 40, 150, 1, 52, 44, 7, true},
        {63, 68, 118, 60, 120, 50, 140, 1, 60, 34, 8, true},
        {2, 112, 132, 60, 132, 30, 150, 1, 66, 56, 9, true},
        {3, 112, 132, 60, 132, 15, 150, 1, 66, 56, 9, true},
        {10, 64, 80, 60, 80, 50, 120, 0, 80, 64, 10, false},
        {9, 64, 80, 60, 80, 45, 150, 0, 80, 64, 10, false},
        {62, 96, 96, 5, 96, 5, 150, 1, 48, 48, 6, true},
        {11, 64, 64, 60, 64, 50, 160, 0, 64, 64, 8, true},
    };
    for (const auto& c : cases) {
        TemplateGuard g;
        ASSERT_EQ(newTemp(&g.t, c.requested, makeSensorConfig(c.type, c.rows, c.cols)), ALG_OK);
        const FingerTemplate* t = g.t;
        // Type 20 is stored as type 0, so code reading sensorType from a template cannot tell the
        // two apart.
        EXPECT_EQ(t->sensorType, c.type == 20 ? 0u : c.type) << c.type;
        EXPECT_EQ(t->cols, c.wantCols) << c.type;
        EXPECT_EQ(t->rows, c.rows) << c.type;
        EXPECT_EQ(t->capacity, c.wantCapacity) << c.type;
        EXPECT_EQ(t->enrolLimit, c.wantLimit) << c.type;
        EXPECT_EQ(t->identifyLimit, c.wantLimit) << c.type;
        EXPECT_EQ(t->halfResolution, c.half) << c.type;
        EXPECT_EQ(t->count, 0u);
        EXPECT_EQ(t->mainIndex, -1);
        EXPECT_STREQ(getTempVersion(t), "Tarsel_v_3.00.21.01");
        for (uint32_t i = 0; i < kTemplateMaxUnits; ++i) {
            const FeatureUnit* u = t->units[i];
            // Slots from capacity upwards must stay null; those below are allocated up front,
            // although count is still 0.
            if (i >= t->capacity) {
                EXPECT_EQ(u, nullptr);
                continue;
            }
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->image1->cols, c.imageCols);
            EXPECT_EQ(u->image1->rows, c.imageRows);
            // One bit per pixel, rounded up to whole bytes: 52 x 44 = 2288 pixels take 286 bytes.
            EXPECT_EQ(u->image1->size, (c.imageCols * c.imageRows + 7) / 8);
            EXPECT_EQ(u->image3 != nullptr, c.third) << c.type;
            EXPECT_EQ(u->image4, nullptr);
            EXPECT_EQ(u->packedMask->cols, c.maskBytes) << c.type;
            EXPECT_EQ(u->packedMask->rows, c.imageRows);
            EXPECT_EQ(u->keypointCapacity, c.wantLimit);
        }
        for (uint32_t i = 0; i < kTemplateRingUnits; ++i) {
            // An age of -1 marks a ring entry as empty; its unit is allocated all the same.
            EXPECT_EQ(t->ages[i], -1);
            EXPECT_NE(t->recentProbes[i], nullptr);
        }
        for (const auto& r : t->relations)
            ASSERT_EQ(r.strength, -1);
        // Starting from 9 shows that the zeros are written by the call and not left over.
        uint32_t cache = 9, extra = 9;
        EXPECT_EQ(countRecentProbes(t, &cache, &extra), ALG_OK);
        EXPECT_EQ(cache, 0u);
        EXPECT_EQ(extra, 0u);
    }
}

TEST(NewTemp, NullArgumentsAreRefused)
{
    EXPECT_EQ(freeTemp(nullptr), ALG_E_NULL);
    FingerTemplate* t = nullptr;
    EXPECT_EQ(freeTemp(&t), ALG_E_NULL);
    EXPECT_EQ(removeLastUnit(nullptr), ALG_E_NULL);
    EXPECT_EQ(freeFeatureUnit(nullptr), ALG_E_NULL);
    // This function answers -1 on null and 1 on success, unlike its neighbours, which return ALG_
    // codes.
    EXPECT_EQ(copyProbeToCacheUnit(nullptr, nullptr, nullptr), -1);
}

TEST(RemoveLastUnit, ResetsTheLastUnitsRelations)
{
    TemplateGuard g;
    ASSERT_EQ(newTemp(&g.t, 50, makeSensorConfig(0, 88, 108)), ALG_OK);
    FingerTemplate* t = g.t;
    // An empty template has no unit to remove, which is an error of its own and not a null error.
    EXPECT_EQ(removeLastUnit(t), ALG_E_UNSUPPORTED);
    // Three units added in order: first relations 0, 1, 2; relations in use 1 + 3 = 4.
    for (uint32_t k = 0; k < 3; ++k) {
        // Unit k owns k relations, one to each earlier unit, starting at 1 + k(k-1)/2. Unit 1
        // therefore owns relation 1, and unit 2 owns relations 2 and 3.
        t->units[k]->firstRelation = k == 0 ? 0 : 1 + k * (k - 1) / 2;
        t->units[k]->mainMember = 1;
    }
    t->count = 3;
    t->relationsInUse = 4;
    for (uint32_t i = 1; i < 4; ++i)
        t->relations[i] = {7, {256, 0, 512, 0, 256, 0}};
    t->mainIndex = 2;
    t->mainValid = 1;
    EXPECT_EQ(removeLastUnit(t), ALG_OK);
    EXPECT_EQ(t->count, 2u);
    // The count in use falls back to the first relation of the removed unit, which is 2 here, so
    // relation 1 must survive.
    EXPECT_EQ(t->relationsInUse, 2u);
    EXPECT_EQ(t->relations[1].strength, 7);
    for (uint32_t i = 2; i < 4; ++i) {
        // Freed relations return to strength -1 and the identity transform, in which 256 stands
        // for one.
        EXPECT_EQ(t->relations[i].strength, -1);
        EXPECT_EQ(t->relations[i].transform.tx, 0);
        EXPECT_EQ(t->relations[i].transform.a, 256);
    }
    EXPECT_EQ(t->mainValid, 0u);
    // The index keeps its old value, now equal to count, so mainValid has to be checked before
    // mainIndex is used.
    EXPECT_EQ(t->mainIndex, 2);
    EXPECT_EQ(t->units[0]->mainMember, 0u);
    EXPECT_NE(t->units[2], nullptr); // the slot stays for reuse
}

// Fills the first n records, which must fit the unit's capacity. A null kinds makes them all kind
// 0.
void fillKeypoints(FeatureUnit* u, const int32_t* keys, const uint16_t* kinds, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        KeypointRecord& r = u->keypoints[i];
        // Clearing the whole record first leaves no stray bytes, so that records can be compared
        // with memcmp.
        std::memset(&r, 0, sizeof(r));
        r.flags = kinds != nullptr ? kinds[i] : 0;
        // x carries the source index, which lets a test see where a record came from after
        // sorting.
        r.x = static_cast<uint16_t>(i);
        r.sortKey = keys[i];
        // A non-zero marker, so that a copy which clears this word can be told from one which
        // keeps it.
        kpSetWord(&r, kKpMedianVariant, 0xDEADBEEF);
    }
    u->keypointCount = n;
}

TEST(Keypoints, CopySmallestKeysKeepsTheStrongestInOrder)
{
    FeatureUnit* src = allocFeatureUnit(150);
    FeatureUnit* dst = allocFeatureUnit(150);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    int32_t keys[150];
    for (int32_t i = 0; i < 150; ++i)
        keys[i] = -(i % 50); // keys -49 .. 0 three times each
    fillKeypoints(src, keys, nullptr, 150);

    // With room for all 150 records and a last argument of 0, the copy is byte for byte, in source
    // order and with the marker word kept.
    copySmallestKeyKeypoints(src, dst, 150, 0);
    ASSERT_EQ(dst->keypointCount, 150);
    EXPECT_EQ(std::memcmp(dst->keypoints, src->keypoints, 150 * sizeof(KeypointRecord)), 0);

    copySmallestKeyKeypoints(src, dst, 100, 1);
    ASSERT_EQ(dst->keypointCount, 100);
    // Ascending keys; equal keys by lower source index.
    for (int32_t m = 0; m < 100; ++m) {
        // Each key occurs three times, 50 indices apart: m = 0, 1, 2 give key -49 from indices 49,
        // 99 and 149. The last place, m = 99, takes key -16 from index 16, and the other two
        // records with that key are left out.
        const int32_t key = -49 + m / 3;
        const int32_t index = 49 - (m / 3) + 50 * (m % 3);
        EXPECT_EQ(dst->keypoints[m].sortKey, key) << m;
        EXPECT_EQ(dst->keypoints[m].x, index) << m;
        EXPECT_EQ(kpWord(&dst->keypoints[m], kKpMedianVariant), 0u); // cleared
    }
    freeFeatureUnit(&src);
    freeFeatureUnit(&dst);
}

TEST(Keypoints, PartitionByKind)
{
    struct Case {
        std::vector<uint16_t> kinds;
        uint32_t kind0;
    };
    // Covers the empty unit, a single record, units of one kind only, and mixed orders in which
    // records have to change places.
    const Case cases[] = {
        {{}, 0},
        {{0}, 1},
        {{1}, 0},
        {{1, 0}, 1},
        {{0, 1}, 1},
        {{1, 1, 0, 0}, 2},
        {{0, 1, 0, 1, 0}, 3},
        {{1, 1, 1}, 0},
        {{0, 0, 0}, 3},
        {{1, 0, 1, 0, 1, 0, 0}, 4},
    };
    for (const auto& c : cases) {
        FeatureUnit* u = allocFeatureUnit(8);
        const int32_t n = static_cast<int32_t>(c.kinds.size());
        int32_t keys[8] = {};
        fillKeypoints(u, keys, c.kinds.data(), n);
        partitionKeypointsByKind(u);
        // kind0Count is also the index of the first record of kind 1; the order within a kind is
        // not checked.
        EXPECT_EQ(u->kind0Count, c.kind0) << n;
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(u->keypoints[i].flags & 1, i < static_cast<int32_t>(c.kind0) ? 0 : 1) << n << ":" << i;
        freeFeatureUnit(&u);
    }
}

TEST(RecentProbes, CountsDependOnTheRingAndType)
{
    struct Case {
        uint32_t type, frozen;
        uint32_t cache, extra;
    };
    // Three entries are in use in every case. A frozen ring drops the cache count to 0, and only
    // type 10 then reports the three as extra.
    const Case cases[] = {{0, 0, 3, 0}, {0, 1, 0, 0}, {10, 0, 3, 0}, {10, 1, 0, 3}};
    for (const auto& c : cases) {
        TemplateGuard g;
        ASSERT_EQ(newTemp(&g.t, 50, makeSensorConfig(c.type, 64, 80)), ALG_OK);
        // Age 0 counts as in use, since only -1 means empty. The entries are spread out to show
        // that gaps do not end the count.
        g.t->ages[0] = 0;
        g.t->ages[4] = 3;
        g.t->ages[19] = 1;
        g.t->ringFrozen = c.frozen;
        uint32_t cache = 0, extra = 0;
        ASSERT_EQ(countRecentProbes(g.t, &cache, &extra), ALG_OK);
        EXPECT_EQ(cache, c.cache);
        EXPECT_EQ(extra, c.extra);
    }
}

TEST(CopyUnits, CopyIntoSlotAndRing)
{
    TemplateGuard g;
    ASSERT_EQ(newTemp(&g.t, 50, makeSensorConfig(0, 88, 108)), ALG_OK);
    FeatureUnit* src = g.t->units[0];
    std::memset(src->image1->data, 0x3C, src->image1->size);
    src->blockMap[5] = 0x11;
    int32_t keys[3] = {-5, -9, -1};
    fillKeypoints(src, keys, nullptr, 3);
    src->kind0Count = 3;
    src->hits = 4;
    src->state = 1;
    src->liveness.decision = 1;

    FeatureUnit* dst = g.t->units[1];
    // A limit of 2 cuts the three keypoints, and kind0Count has to be cut with them so that it
    // never exceeds keypointCount.
    copyFeatureUnit(src, dst, 2);
    EXPECT_EQ(dst->keypointCount, 2);
    EXPECT_EQ(dst->kind0Count, 2u);
    EXPECT_EQ(dst->hits, 4u);
    EXPECT_EQ(dst->blockMap[5], 0x11);
    EXPECT_EQ(dst->image1->data[0], 0x3C);
    EXPECT_EQ(dst->liveness.decision, 1);

    FeatureUnit* ring = g.t->recentProbes[0];
    EXPECT_EQ(copyProbeToCacheUnit(g.t, src, ring), 1);
    // The ring copy does not take over the source's state of 1 but sets -1; it keeps all three
    // keypoints and clears their marker word.
    EXPECT_EQ(ring->state, -1);
    EXPECT_EQ(ring->keypointCount, 3);
    EXPECT_EQ(kpWord(&ring->keypoints[0], kKpMedianVariant), 0u);
    EXPECT_EQ(ring->image1->data[3], 0x3C);
}

} // namespace
