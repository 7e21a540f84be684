// Single acceptance rules of the main matcher, from their stated thresholds.
#include "algorithm/match/accept_rules.h"

#include <gtest/gtest.h>

#include <cmath>

#include "print_units.h"

namespace {

MatchParams params(uint32_t type = 0, int32_t so = 0, int32_t co = 0)
{
    MatchParams m = {};
    m.sensorType = type;
    m.scoreOffset = so;
    m.countOffset = co;
    m.typeFlag = type == 6 || type == 7 || type == 63;
    return m;
}

} // namespace

TEST(AcceptRules, SecondChanceScore)
{
    struct Case {
        int32_t B, A, T3, Ar, score;
    };
    const Case cases[] = {
        {31, 230, 180, 100, 100}, {5, 226, 176, 91, 16}, {5, 225, 176, 91, 0}, // agreement one short
        {5, 226, 176, 90, 0},     {8, 200, 216, 56, 25},                       // the summed rule
        {7, 200, 216, 56, 0},     {7, 200, 226, 56, 22}, {4, 255, 255, 255, 0},
    };
    const MatchParams m = params();
    for (const Case& c : cases) {
        UnitMatch u = {};
        u.bestPairs = c.B;
        u.agreement = c.A;
        u.thirdOneRatio = c.T3;
        u.overlapArea = c.Ar;
        EXPECT_EQ(secondChanceScore(&u, &m), c.score) << c.B << " " << c.A << " " << c.T3 << " " << c.Ar;
    }
}

TEST(AcceptRules, PrimaryAcceptTables)
{
    struct Case {
        int32_t P, B, A, so, co, accept;
    };
    const Case cases[] = {
        {14, 14, 0, 0, 0, 1},   // 14 pairs accept whatever the agreement
        {6, 6, 250, 0, 0, 0},   // both tables at index 0: never
        {6, 10, 208, 0, 0, 1},  // second table, index 3: 207
        {6, 10, 208, 2, 0, 0},  // the score offset lowers the agreement
        {9, 9, 207, 0, 0, 1},   // first table, index 2: 201
        {9, 9, 207, 0, 2, 0},   // the count offset moves the index down
        {13, 13, 186, 0, 0, 1}, // index 6: 185
        {13, 13, 185, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const MatchParams m = params(0, c.so, c.co);
        UnitMatch u = {};
        u.pairs = c.P;
        u.bestPairs = c.B;
        u.agreement = c.A;
        u.overlapArea = 200;
        int32_t strong = -1, accept = -1, marginal = -1;
        primaryAcceptRule(&u, &m, 1, &strong, &accept, &marginal);
        EXPECT_EQ(accept, c.accept) << c.P << " " << c.B << " " << c.A;
        if (!accept) {
            EXPECT_EQ(strong, 0);
            EXPECT_EQ(marginal, 0);
        }
    }
}

TEST(AcceptRules, CountScoreIndexZeroNeverPasses)
{
    const MatchParams m = params(0, 0, 1);
    UnitMatch u = {};
    u.pairs = 4;
    u.bestPairs = 5; // 5 - 1 - 4 = 0
    u.agreement = 255;
    u.thirdOneRatio = 255;
    u.overlapArea = 255;
    int32_t strong = -1, pass = -1;
    countScoreRule(&u, &m, &strong, &pass);
    EXPECT_EQ(pass, 0);
    EXPECT_EQ(strong, 0);
    u.bestPairs = 6; // index 1
    countScoreRule(&u, &m, &strong, &pass);
    EXPECT_EQ(pass, 1);
}

TEST(AcceptRules, DefectImageRuleNeedsAProbeDefectLevel)
{
    UnitMatch u = {};
    u.unitDefectLevel = 5;
    u.closenessLevel = 3;
    u.scaleFlag = u.skewFlag = 1;
    DefectImageStats k = {};
    k.k00 = k.k11 = 400;
    k.areaShare = 255;
    k.both0OfAll = k.both1OfAll = 100;
    EXPECT_EQ(defectImageRule(&u, &k), 0);
    u.probeDefectLevel = 1;
    EXPECT_EQ(defectImageRule(&u, &k), 1);
}

TEST(AcceptRules, NearPlacementOfTypeZero)
{
    UnitHolder probe(allocFeatureUnit(1));
    probe.u->cols = 104;
    probe.u->rows = 88;
    struct Case {
        double degrees, dx;
        int32_t level;
        bool near;
    };
    // Level 2 of type 0: within 5 whole degrees, more than 82 % kept (level 1: 86 %, level 3: 78 %).
    const Case cases[] = {
        {0, 0, 2, true},    {4, 0, 2, true},  {7, 0, 2, false},  {355.5, 0, 2, true},
        {350, 0, 2, false}, {0, 18, 2, true}, {0, 19, 2, false}, {0, 22, 3, true},
        {0, 23, 3, false},  {0, 14, 1, true}, {0, 15, 1, false},
    };
    for (const Case& c : cases) {
        // A turn about the window centre and a shift along the rows.
        const double a = c.degrees * M_PI / 180, cx = 52, cy = 44;
        AffineQ8 t;
        t.a = static_cast<int32_t>(std::lround(std::cos(a) * 256));
        t.b = static_cast<int32_t>(std::lround(-std::sin(a) * 256));
        t.c = -t.b;
        t.d = t.a;
        t.tx = static_cast<int32_t>(std::lround((cx - (t.a * cx + t.b * cy) / 256.0 + c.dx) * 256));
        t.ty = static_cast<int32_t>(std::lround((cy - (t.c * cx + t.d * cy) / 256.0) * 256));
        EXPECT_EQ(isNearPlacement(&t, probe.u, c.level, 0), c.near)
            << c.degrees << " " << c.dx << " " << c.level;
    }
}
