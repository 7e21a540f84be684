#include "algorithm/match/relation_graph.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/match/enrol_register.h"
#include "algorithm/match/match_records.h"
#include "print_units.h"

namespace {

AffineQ8 shift(int32_t dx, int32_t dy)
{
    AffineQ8 t{};
    t.a = t.d = 256;
    t.tx = dx * 256;
    t.ty = dy * 256;
    return t;
}

// A template of n bare units with the relation layout of in-order enrolment.
struct GraphFixture {
    PrintTemplate p{50, 10, 80, 64};
    explicit GraphFixture(uint32_t n)
    {
        FingerTemplate* t = p.t;
        for (uint32_t k = 0; k < n; ++k) {
            if (t->units[k] == nullptr) t->units[k] = allocFeatureUnit(4); // the template frees it
            t->units[k]->firstRelation = k == 0 ? 0 : 1 + k * (k - 1) / 2;
            t->units[k]->mainMember = 0;
        }
        t->count = n;
        t->relationsInUse = n == 0 ? 0 : 1 + n * (n - 1) / 2;
    }
    RelationRecord& rel(uint32_t hi, uint32_t lo)
    {
        return p.t->relations[p.t->units[hi]->firstRelation + lo];
    }
    void relate(uint32_t hi, uint32_t lo, int32_t s, AffineQ8 t = shift(0, 0)) { rel(hi, lo) = {s, t}; }
};

// Maps a point through t, in whole pixels.
std::pair<int32_t, int32_t> mapped(const AffineQ8& t, int32_t x, int32_t y)
{
    return {(t.a * x + t.b * y + t.tx) / 256, (t.c * x + t.d * y + t.ty) / 256};
}

TEST(RelationGraph, AccessReadsAndWritesBothDirectionsAndTheRow)
{
    GraphFixture f(3);
    FingerTemplate* t = f.p.t;
    // R(2, 0) maps unit 2 into unit 0: unit 2's origin lies at (7, -3) in unit 0.
    f.relate(2, 0, 9, shift(7, -3));
    AffineQ8 T{};
    int32_t s = 0;
    ASSERT_EQ(accessRelation(t->units, t->relations, nullptr, 3, 0, 2, 0, &T, &s), 1);
    EXPECT_EQ(s, 9);
    EXPECT_EQ(mapped(T, 0, 0), std::make_pair(7, -3)); // read (a, b) maps b into a
    ASSERT_EQ(accessRelation(t->units, t->relations, nullptr, 3, 2, 0, 0, &T, &s), 1);
    EXPECT_EQ(mapped(T, 0, 0), std::make_pair(-7, 3));

    // A write takes a transform in the direction a read gives, whichever unit is larger.
    AffineQ8 w = shift(4, 5);
    int32_t two = 2;
    ASSERT_EQ(accessRelation(t->units, t->relations, nullptr, 3, 2, 1, 1, &w, &two), 1);
    EXPECT_EQ(f.rel(2, 1).strength, 2);
    EXPECT_EQ(mapped(f.rel(2, 1).transform, 0, 0), std::make_pair(-4, -5));
    ASSERT_EQ(accessRelation(t->units, t->relations, nullptr, 3, 2, 1, 0, &T, &s), 1);
    EXPECT_EQ(mapped(T, 0, 0), std::make_pair(4, 5));
    ASSERT_EQ(accessRelation(t->units, t->relations, nullptr, 3, 0, 1, 1, &w, &two), 1);
    EXPECT_EQ(mapped(f.rel(1, 0).transform, 0, 0), std::make_pair(4, 5));

    // The extra node 3 lives in the row: entry k maps it into unit k.
    RelationRecord row[kTemplateMaxUnits] = {};
    row[1] = {6, shift(10, 0)};
    ASSERT_EQ(accessRelation(t->units, t->relations, row, 3, 1, 3, 0, &T, &s), 1);
    EXPECT_EQ(s, 6);
    EXPECT_EQ(mapped(T, 0, 0), std::make_pair(10, 0));
    ASSERT_EQ(accessRelation(t->units, t->relations, row, 3, 3, 1, 0, &T, &s), 1);
    EXPECT_EQ(mapped(T, 0, 0), std::make_pair(-10, 0));
    w = shift(-2, 1); // maps unit 0 into the extra node
    ASSERT_EQ(accessRelation(t->units, t->relations, row, 3, 3, 0, 1, &w, &two), 1);
    EXPECT_EQ(row[0].strength, 2);
    EXPECT_EQ(mapped(row[0].transform, 0, 0), std::make_pair(2, -1));
    // Without a row the extra node is unrelated; same or negative nodes are refused.
    ASSERT_EQ(accessRelation(t->units, t->relations, nullptr, 3, 3, 0, 0, &T, &s), 1);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(accessRelation(t->units, t->relations, row, 3, 1, 1, 0, &T, &s), -1);
    EXPECT_EQ(accessRelation(t->units, t->relations, row, 3, -1, 1, 0, &T, &s), -1);
}

TEST(RelationGraph, ClosureComposesAlongPathsAndLeavesDirectRelations)
{
    GraphFixture f(4);
    FingerTemplate* t = f.p.t;
    // Chain 0 - 1 - 2; unit 3 directly related to 0 and 2.
    f.relate(1, 0, 8, shift(10, 0));
    f.relate(2, 1, 6, shift(5, 3));
    f.relate(3, 0, 12, shift(-4, 4));
    f.relate(3, 2, 3, shift(1, 1));
    t->units[1]->mainMember = 1;
    EXPECT_EQ(closeRelationGraph(t, nullptr), 1);
    // R(2, 0) = R(1, 0) after R(2, 1).
    EXPECT_EQ(f.rel(2, 0).strength, 2);
    EXPECT_EQ(mapped(f.rel(2, 0).transform, 0, 0), std::make_pair(15, 3));
    EXPECT_EQ(f.rel(3, 1).strength, 2);
    EXPECT_EQ(mapped(f.rel(3, 1).transform, 0, 0), std::make_pair(-14, 4));
    // Direct relations of strength 3 or more stay as they were.
    EXPECT_EQ(f.rel(3, 2).strength, 3);
    EXPECT_EQ(mapped(f.rel(3, 2).transform, 0, 0), std::make_pair(1, 1));
    EXPECT_EQ(f.rel(3, 0).strength, 12);
    // Membership passes between the two ends of a derived relation: 1 to 3, not to 0 or 2.
    const uint32_t members[4] = {0, 1, 0, 1};
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(t->units[k]->mainMember, members[k]) << k;
}

TEST(RelationGraph, ClosureFillsTheRowOfAnExtraNode)
{
    GraphFixture f(2);
    FingerTemplate* t = f.p.t;
    f.relate(1, 0, 7, shift(10, 0));
    RelationRecord row[kTemplateMaxUnits];
    for (auto& r : row)
        r = {-1, shift(0, 0)};
    row[1] = {5, shift(3, 2)};                // the probe mapped into unit 1
    EXPECT_EQ(closeRelationGraph(t, row), 0); // no relation between two units was derived
    EXPECT_EQ(row[0].strength, 2);
    EXPECT_EQ(mapped(row[0].transform, 0, 0), std::make_pair(13, 2));
}

TEST(RelationGraph, NothingIsDerivedForOneUnitOrUnrelatedUnits)
{
    GraphFixture one(1);
    EXPECT_EQ(closeRelationGraph(one.p.t, nullptr), 0);
    GraphFixture f(3);
    f.relate(1, 0, 1);
    EXPECT_EQ(closeRelationGraph(f.p.t, nullptr), 0);
    EXPECT_EQ(f.rel(2, 0).strength, -1);
    EXPECT_EQ(f.rel(2, 1).strength, -1);
    EXPECT_EQ(closeRelationGraph(nullptr, nullptr), 0);
}

TEST(RelationGraph, GroupsMainGroupAndKeepMarks)
{
    struct Rel {
        uint32_t hi, lo;
        int32_t s;
    };
    struct Case {
        const char* name;
        uint32_t n;
        std::vector<Rel> rels;
        std::vector<int32_t> group, parent;
        int32_t regrouped, mainIndex;
        std::vector<uint32_t> members;
        std::vector<Rel> kept; // records with a mark of 1 (strength unused)
    };
    const Case cases[] = {
        {"one strong pair", 3, {{2, 0, 3}}, {0, 1, 0}, {-1, -1, 0}, 1, 0, {1, 0, 1}, {{2, 0, 0}}},
        {"no relation above 2",
         3,
         {{1, 0, 2}, {2, 1, -1}},
         {0, 0, 2},
         {-1, 0, -1},
         1,
         0,
         {1, 1, 0},
         {{1, 0, 0}}},
        {"only singletons", 3, {}, {0, 1, 2}, {-1, -1, -1}, 0, -1, {0, 0, 0}, {}},
        {"chain and a weak tail",
         4,
         {{1, 0, 5}, {2, 1, 4}, {2, 0, 9}, {3, 0, 0}},
         {0, 0, 0, 0},
         {-1, 0, 0, 0},
         1,
         0,
         {1, 1, 1, 1},
         {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        {"larger second group wins",
         5,
         {{1, 0, 3}, {3, 2, 3}, {4, 3, 3}},
         {0, 0, 2, 2, 2},
         {-1, 0, -1, 2, 3},
         1,
         2,
         {0, 0, 1, 1, 1},
         {{1, 0, 0}, {3, 2, 0}, {4, 3, 0}}},
    };
    for (const auto& c : cases) {
        GraphFixture f(c.n);
        for (const auto& r : c.rels)
            f.relate(r.hi, r.lo, r.s);
        int32_t group[kTemplateMaxUnits], parent[kTemplateMaxUnits];
        groupUnits(f.p.t, group, parent);
        for (uint32_t k = 0; k < c.n; ++k) {
            EXPECT_EQ(group[k], c.group[k]) << c.name << " unit " << k;
            EXPECT_EQ(parent[k], c.parent[k]) << c.name << " unit " << k;
        }
        EXPECT_EQ(group[c.n], -1) << c.name;
        std::vector<uint8_t> marks(f.p.t->relationsInUse + 1, 7);
        buildPairKeepMask(f.p.t, marks.data());
        EXPECT_EQ(marks[f.p.t->relationsInUse], 7) << c.name << ": wrote past the relations in use";
        for (uint32_t j = 1; j < c.n; ++j)
            for (uint32_t i = 0; i < j; ++i) {
                bool keep = false;
                for (const auto& k : c.kept)
                    keep = keep || (k.hi == j && k.lo == i);
                EXPECT_EQ(marks[f.p.t->units[j]->firstRelation + i], keep ? 1 : 0)
                    << c.name << " " << j << "," << i;
            }
        EXPECT_EQ(regroupSubTemplates(f.p.t), c.regrouped) << c.name;
        EXPECT_EQ(f.p.t->mainIndex, c.mainIndex) << c.name;
        EXPECT_EQ(f.p.t->mainValid, c.regrouped == 1 ? 1u : 0u) << c.name;
        for (uint32_t k = 0; k < c.n; ++k)
            EXPECT_EQ(f.p.t->units[k]->mainMember, c.members[k]) << c.name << " " << k;
    }
}

TEST(RelationGraph, PointInQuadCountsEdgesAsInside)
{
    const int32_t quad[10] = {0, 0, 10, 0, 10, 10, 0, 10, 0, 0};
    int32_t edges[8];
    for (int32_t k = 0; k < 4; ++k) {
        edges[2 * k] = quad[2 * k + 2] - quad[2 * k];
        edges[2 * k + 1] = quad[2 * k + 3] - quad[2 * k + 1];
    }
    struct Case {
        int32_t x, y;
        bool inside;
    };
    const Case cases[] = {{5, 5, true},   {0, 5, true},   {10, 10, true},  {5, 0, true},
                          {11, 5, false}, {5, -1, false}, {-1, -1, false}, {5, 11, false}};
    for (const auto& c : cases) {
        const int32_t p[2] = {c.x, c.y};
        EXPECT_EQ(pointInQuad(quad, edges, p), c.inside) << c.x << "," << c.y;
    }
}

TEST(RelationGraph, MappedRectangleReachesIntoTheFrame)
{
    const int32_t corners[8] = {0, 0, 64, 0, 64, 80, 0, 80};
    struct Case {
        int32_t dx, dy;
        bool inside;
    };
    const Case cases[] = {{0, 0, true},     {50, 0, true},  {-50, 60, true}, {0, 75, true},
                          {-60, 70, false}, {75, 0, false}, {0, -90, false}};
    for (const auto& c : cases) {
        int32_t quad[10] = {};
        const AffineQ8 t = shift(c.dx, c.dy);
        EXPECT_EQ(mappedRectInside(corners, &t, 64, 80, quad), c.inside) << c.dx << "," << c.dy;
        EXPECT_EQ(quad[0], c.dx);
        EXPECT_EQ(quad[5], 80 + c.dy);
        EXPECT_EQ(quad[8], quad[0]);
        EXPECT_EQ(quad[9], quad[1]);
    }
}

TEST(RelationGraph, CoveredSamplePercent)
{
    UnitHolder u(allocFeatureUnit(4));
    u.u->cols = 64;
    u.u->rows = 80;
    int32_t quads[kTemplateMaxUnits + 1][10] = {};
    int32_t edges[kTemplateMaxUnits + 1][8] = {};
    // Slot 3 covers the left half of the frame.
    const int32_t q[10] = {0, 0, 32, 0, 32, 80, 0, 80, 0, 0};
    std::memcpy(quads[3], q, sizeof(q));
    for (int32_t k = 0; k < 4; ++k) {
        edges[3][2 * k] = q[2 * k + 2] - q[2 * k];
        edges[3][2 * k + 1] = q[2 * k + 3] - q[2 * k + 1];
    }
    // Slot 7 lies outside the frame.
    const int32_t far[10] = {100, 0, 110, 0, 110, 10, 100, 10, 100, 0};
    std::memcpy(quads[7], far, sizeof(far));
    for (int32_t k = 0; k < 4; ++k) {
        edges[3][2 * k] = q[2 * k + 2] - q[2 * k];
        edges[3][2 * k + 1] = q[2 * k + 3] - q[2 * k + 1];
        edges[7][2 * k] = far[2 * k + 2] - far[2 * k];
        edges[7][2 * k + 1] = far[2 * k + 3] - far[2 * k + 1];
    }
    int32_t list[2] = {7, 3};
    // No finger area: every sample counts.
    std::memset(u.u->blockMap, 0, sizeof(u.u->blockMap));
    EXPECT_EQ(coveredSamplePercent(u.u, 0, 64, 80, quads, edges, list, 0), 100u);
    // Finger everywhere: only the samples inside the quadrilateral, x = 1 .. 31 of 1 .. 61.
    std::memset(u.u->blockMap, 0xFF, sizeof(u.u->blockMap));
    EXPECT_EQ(coveredSamplePercent(u.u, 0, 64, 80, quads, edges, list, 0), 0u);
    EXPECT_EQ(coveredSamplePercent(u.u, 0, 64, 80, quads, edges, list, 2), 11u * 100 / 21);
    EXPECT_EQ(list[0], 3); // the quadrilateral that held a sample moved to the front
    EXPECT_EQ(coveredSamplePercent(u.u, 1, 64, 80, quads, edges, list, 2), 11u * 100 / 21);
    EXPECT_EQ(coveredSamplePercent(u.u, 0, 64, 1, quads, edges, list, 2), 100u);
}

// Enrolment of a full template closes its graph: windows of one print, some apart too far to
// relate directly, are linked through the units between them.
TEST(RelationGraphOnPrints, FullTemplateIsClosedByEnrolment)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    PrintTemplate p(50);
    const uint32_t cap = p.t->capacity;
    ASSERT_GE(cap, 2u);
    uint32_t added = 0;
    for (uint32_t k = 0; added < cap && k < 400; ++k) {
        const double x0 = 40 + 14.0 * (k % 8), y0 = 60 + 12.0 * ((k / 8) % 8);
        UnitHolder u(printUnit(p.t, g, x0, y0, static_cast<double>(k % 5) - 2.0, kExtractEnrol));
        if (u.u == nullptr) continue;
        uint32_t word = 0;
        if (fingerFeatureRegister(&word, u.u, p.t) == ALG_OK) added = p.t->count;
    }
    ASSERT_EQ(p.t->count, cap);
    uint32_t derived = 0;
    for (uint32_t j = 1; j < cap; ++j)
        for (uint32_t i = 0; i < j; ++i)
            derived += p.t->relations[p.t->units[j]->firstRelation + i].strength == 2;
    EXPECT_GT(derived, 0u);
}

} // namespace

namespace {

TEST(RelationGraph, StudyAppendsTheProbeAndRelatesItThroughTheGraph)
{
    GraphFixture f(3);
    FingerTemplate* t = f.p.t;
    f.relate(1, 0, 8, shift(10, 0));
    f.relate(2, 1, 1, shift(0, 6)); // too weak to group, yet a path for the closure
    UnitHolder probe(allocFeatureUnit(4));
    probe.u->cols = 64;
    probe.u->rows = 80;
    probe.u->quality = 60;
    probe.u->keypointCount = 0;
    MatchDetail d{};
    for (auto& e : d.entries)
        e = {-1, shift(0, 0), -2};
    d.entries[0] = {0, shift(3, 4), 9}; // the probe maps into unit 0 by (3, 4)
    d.bestSlot = 0;
    uint32_t kind = 9;
    ASSERT_EQ(studyTemplateSetB(t, probe.u, &d, &kind, 0), 3);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(t->count, 4u);
    EXPECT_EQ(t->relationsInUse, 7u);
    EXPECT_EQ(t->units[3]->state, 1);
    EXPECT_EQ(f.rel(3, 0).strength, 9);
    EXPECT_EQ(mapped(f.rel(3, 0).transform, 0, 0), std::make_pair(3, 4));
    // Unit 1 is reached through unit 0: (3, 4) in unit 0 is (-7, 4) in unit 1.
    EXPECT_EQ(f.rel(3, 1).strength, 2);
    EXPECT_EQ(mapped(f.rel(3, 1).transform, 0, 0), std::make_pair(-7, 4));
    EXPECT_EQ(f.rel(3, 2).strength, 2);
    EXPECT_EQ(mapped(f.rel(3, 2).transform, 0, 0), std::make_pair(-7, -2));
    // The template had no main group: the study chose one, the strong pairs of unit 0 and unit 2
    // by its derived relation to 0.
    EXPECT_EQ(t->mainValid, 1u);
    EXPECT_EQ(t->mainIndex, 0);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(t->units[k]->mainMember, 1u) << k;

    // Full and not allowed to replace: nothing is written.
    const uint32_t capacity = t->capacity;
    t->capacity = 4;
    kind = 9;
    EXPECT_EQ(studyTemplateSetB(t, probe.u, &d, &kind, 0), -1);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(t->count, 4u);
    EXPECT_EQ(studyTemplateSetB(t, nullptr, &d, &kind, 1), -1);
    t->capacity = capacity;
}

} // namespace
