/*
 * Checks the rules that accept or reject a match candidate for sensor types 9 and 10: the score
 * table lookup, the count rule that uses the table, and the geometry rule. A helper builds a
 * candidate summary whose words fail the table tests, and the cases of the two rule tests change
 * only the words they are about. The count rule writes its accept and strong results from scratch
 * and may lower a counter that the caller keeps between calls. The geometry rule starts from
 * results already set to 1 and is tested for what it takes away.
 */
#include "algorithm/match/accept_rules_setb.h"

#include <initializer_list>
#include <utility>

#include <gtest/gtest.h>

#include "print_units.h"

namespace {

// A summary of a clean, well-covered candidate with every table test failing; cases set words.
CandidateSummary summary(std::initializer_list<std::pair<int32_t, int32_t>> words)
{
    // Words not set below start at 0, among them the difference, the re-found count, the best
    // pairs and the unit defect. A case that needs one of them has to name it.
    CandidateSummary s{};
    csWord(s, kCsPairs) = 5;
    csWord(s, kCsExtra) = 5;
    csWord(s, kCsScore) = 100;
    csWord(s, kCsScoreExtra) = 100;
    csWord(s, kCsAgreement) = 100;
    csWord(s, kCsAgreementExtra) = 100;
    csWord(s, kCsOverlapPixels) = 3000;
    csWord(s, kCsUnitQuality) = 60;
    csWord(s, kCsProbeQuality) = 60;
    csWord(s, kCsUnitCoverage) = 50;
    csWord(s, kCsProbeQuality2) = 50;
    // The case's words come last, so they replace the defaults above.
    for (const auto& [k, v] : words)
        csWord(s, k) = v;
    return s;
}

// A row is indexed by column from 0 to 15. Types 0 and 63 have no table and get a null pointer, so
// a caller has to check the type or the pointer before indexing.
TEST(SetBRules, ScoreTablesOfBothTypes)
{
    // Spot values of each row: (type, row, column, value).
    const int32_t cells[][4] = {
        {9, 0, 0, 229},  {9, 0, 8, 210},  {9, 1, 7, 194},   {9, 2, 6, 219},   {9, 3, 10, 190},
        {9, 4, 9, 216},  {9, 5, 15, 210}, {10, 0, 11, 222}, {10, 0, 12, 209}, {10, 1, 4, 223},
        {10, 2, 3, 220}, {10, 3, 7, 214}, {10, 3, 15, 192}, {10, 4, 0, 237},  {10, 5, 9, 214},
    };
    for (const auto& c : cells) {
        const auto* rows = setBScoreRows(static_cast<uint32_t>(c[0]));
        ASSERT_NE(rows, nullptr);
        EXPECT_EQ(rows[c[1]][c[2]], c[3]) << c[0] << " r" << c[1] << " c" << c[2];
    }
    EXPECT_EQ(setBScoreRows(0), nullptr);
    EXPECT_EQ(setBScoreRows(63), nullptr);
}

// Table limits are strict, and the column is the pair count less 5. With the default 5 pairs, type
// 9 reads row 0 column 0, which is 229: a score of 230 is accepted and 229 is not. For type 10, 17
// pairs select column 12, which holds 209, so a score of 210 passes.
TEST(SetBRules, CountTableRule)
{
    using W = std::initializer_list<std::pair<int32_t, int32_t>>;
    // The counter is passed in and out. It moves only in extended mode, and strong is set when it
    // reaches 0. With the same words, a counter of 2 becomes 1 without strong and a counter of 1
    // becomes 0 with strong, so an ordinary candidate needs two such calls, while one with many
    // extra pairs can get there in one.
    struct Case {
        const char* name;
        uint32_t type, extended;
        W words;
        int32_t counterIn;
        uint32_t accept, strong;
        int32_t counterOut;
    };
    // Accept and strong are decided separately: a candidate may be accepted while the extra words
    // leave the counter as it was, as when the extra score is 235 and not 236. The same 14 extra
    // pairs with extra words 228 and 220 clear the counter for type 9 but only count down by one
    // for type 10, so the two types must not share that step.
    const Case cases[] = {
        {"nothing passes", 9, 0, {}, 2, 0, 0, 2},
        {"pairs 21 need no table", 9, 0, {{kCsPairs, 21}}, 2, 1, 0, 2},
        {"pairs 20 do", 9, 0, {{kCsPairs, 20}}, 2, 0, 0, 2},
        {"type 9 score above 229", 9, 0, {{kCsScore, 230}}, 2, 1, 0, 2},
        {"type 9 score at 229", 9, 0, {{kCsScore, 229}}, 2, 0, 0, 2},
        {"type 9 agreement above 227", 9, 0, {{kCsAgreement, 228}}, 2, 1, 0, 2},
        {"type 9 combined", 9, 0, {{kCsScore, 228}, {kCsAgreement, 225}}, 2, 1, 0, 2},
        {"type 10 score at 231", 10, 0, {{kCsScore, 231}}, 2, 0, 0, 2},
        {"type 10 pairs 17 column 12", 10, 0, {{kCsPairs, 17}, {kCsScore, 210}}, 2, 1, 0, 2},
        {"large difference of good images", 9, 0, {{kCsPairs, 21}, {kCsDifference, 500}}, 2, 0, 0, 2},
        {"large difference, weak probe",
         9,
         0,
         {{kCsPairs, 21}, {kCsDifference, 500}, {kCsProbeQuality, 40}},
         2,
         1,
         0,
         2},
        // Covered and good, only the first test passes: the difference limit of pairs' 5 is 90.
        {"difference over limit",
         9,
         0,
         {{kCsScore, 230},
          {kCsUnitCoverage, 90},
          {kCsProbeQuality2, 90},
          {kCsUnitQuality, 80},
          {kCsProbeQuality, 80},
          {kCsDifference, 90}},
         2,
         0,
         0,
         2},
        {"difference under limit",
         9,
         0,
         {{kCsScore, 230},
          {kCsUnitCoverage, 90},
          {kCsProbeQuality2, 90},
          {kCsUnitQuality, 80},
          {kCsProbeQuality, 80},
          {kCsDifference, 89}},
         2,
         1,
         0,
         2},
        {"second test passes, no difference limit",
         9,
         0,
         {{kCsScore, 237},
          {kCsUnitCoverage, 90},
          {kCsProbeQuality2, 90},
          {kCsUnitQuality, 80},
          {kCsProbeQuality, 80},
          {kCsDifference, 400}},
         2,
         1,
         0,
         2},
        // Extended mode.
        {"ext pairs 19", 9, 1, {{kCsPairs, 19}}, 2, 1, 0, 2},
        {"ext agreement above Y", 9, 1, {{kCsAgreement, 230}}, 2, 1, 0, 2},
        {"ext re-found grows the count", 9, 1, {{kCsPairs, 15}, {kCsRefound, 80}}, 2, 1, 0, 2},
        {"ext defects stop", 9, 1, {{kCsBestPairs, 18}, {kCsUnitDefect, 1}}, 2, 0, 0, 2},
        {"ext best pairs 18", 9, 1, {{kCsBestPairs, 18}}, 2, 1, 0, 2},
        {"ext best pairs 17 has no X limit", 9, 1, {{kCsBestPairs, 17}, {kCsAgreement, 250}}, 2, 1, 0, 2},
        {"ext best pairs 17, good probe", 9, 1, {{kCsBestPairs, 17}, {kCsAgreement, 199}}, 2, 0, 0, 2},
        {"ext best pairs 17, weak probe", 9, 1, {{kCsBestPairs, 17}, {kCsProbeQuality, 40}}, 2, 1, 0, 2},
        {"ext Y less 5 by best pairs",
         9,
         1,
         {{kCsBestPairs, 10}, {kCsProbeQuality, 40}, {kCsAgreement, 218}},
         2,
         1,
         0,
         2},
        {"ext at Y less 5",
         9,
         1,
         {{kCsBestPairs, 10}, {kCsProbeQuality, 40}, {kCsAgreement, 217}},
         2,
         0,
         0,
         2},
        // Step 4: extra' 5, word 4 above row 4 and agreement word above 214.
        {"counter 1 drops to 0",
         9,
         1,
         {{kCsPairs, 19}, {kCsScoreExtra, 236}, {kCsAgreementExtra, 215}, {kCsDifference, 100}},
         1,
         1,
         1,
         0},
        {"counter 2 drops to 1",
         9,
         1,
         {{kCsPairs, 19}, {kCsScoreExtra, 236}, {kCsAgreementExtra, 215}, {kCsDifference, 100}},
         2,
         1,
         0,
         1},
        {"within row 4 and 5 stops",
         9,
         1,
         {{kCsPairs, 19}, {kCsScoreExtra, 235}, {kCsAgreementExtra, 215}, {kCsDifference, 100}},
         1,
         1,
         0,
         1},
        {"many extra pairs are strong at once",
         9,
         1,
         {{kCsPairs, 19}, {kCsExtra, 14}, {kCsAgreementExtra, 215}, {kCsDifference, 100}},
         2,
         1,
         1,
         0},
        {"far above the table resets the counter",
         10,
         1,
         {{kCsPairs, 19},
          {kCsExtra, 14},
          {kCsScoreExtra, 240},
          {kCsAgreementExtra, 240},
          {kCsDifference, 100}},
         2,
         1,
         1,
         0},
        {"type 9 resets above 13 extra pairs",
         9,
         1,
         {{kCsPairs, 19},
          {kCsExtra, 14},
          {kCsScoreExtra, 228},
          {kCsAgreementExtra, 220},
          {kCsDifference, 100}},
         2,
         1,
         1,
         0},
        {"close to the table counts down",
         10,
         1,
         {{kCsPairs, 19},
          {kCsExtra, 14},
          {kCsScoreExtra, 228},
          {kCsAgreementExtra, 220},
          {kCsDifference, 100}},
         2,
         1,
         0,
         1},
        {"basic mode never strong",
         9,
         0,
         {{kCsPairs, 21}, {kCsExtra, 14}, {kCsAgreementExtra, 215}, {kCsDifference, 100}},
         1,
         1,
         0,
         1},
    };
    for (const auto& c : cases) {
        const CandidateSummary s = summary(c.words);
        int32_t counter = c.counterIn;
        // The value 9 is neither result, so a path that left strong or accept unwritten would fail
        // the comparison.
        uint32_t strong = 9, accept = 9;
        countTableRule(c.type, c.extended, &s, &counter, setBScoreRows(c.type), &strong, &accept);
        EXPECT_EQ(accept, c.accept) << c.name;
        EXPECT_EQ(strong, c.strong) << c.name;
        EXPECT_EQ(counter, c.counterOut) << c.name;
    }
}

// Builds a pure translation in fixed point with 256 as one: the diagonal is 1.0 and a shift of 14
// pixels is stored as 3584. A shift of (0, 0) is the identity.
AffineQ8 shiftQ8(int32_t dx, int32_t dy)
{
    AffineQ8 t{};
    t.a = t.d = 256;
    t.tx = dx * 256;
    t.ty = dy * 256;
    return t;
}

// How strict the rule is depends on how near the placement is to the identity. One defect level
// refuses an identity placement, costs only the strong result at level 1, and a sum of three still
// keeps strong at level 0 if the other words are good.
TEST(SetBRules, GeometryRule)
{
    using W = std::initializer_list<std::pair<int32_t, int32_t>>;
    struct Case {
        const char* name;
        int32_t dx; // 0: identity (level 3), 14: level 1, 30: level 0
        uint32_t probeDefect, unitDefect, flag;
        W words;
        uint32_t accept, strong;
    };
    // Passes at all three shifts when no defect is set, so a refusal in a case that uses these
    // words comes from its defect fields or flag.
    const W good = {{kCsAgreement, 230}, {kCsPairs, 15}, {kCsDifference, 50}, {kCsOverlapPixels, 3000}};
    const Case cases[] = {
        {"clean far placement", 30, 0, 0, 0, good, 1, 1},
        {"agreement below 200", 30, 0, 0, 0, {{kCsAgreement, 199}}, 0, 0},
        {"weak and different",
         30,
         0,
         0,
         0,
         {{kCsAgreement, 202}, {kCsPairs, 11}, {kCsDifference, 371}},
         0,
         0},
        {"defect flag at level 1", 14, 0, 0, 1, good, 0, 0},
        {"defect flag at level 0", 30, 0, 0, 1, good, 1, 1},
        {"identity with a defect", 0, 1, 0, 0, good, 0, 0},
        {"identity, few differences", 0, 0, 0, 0, good, 1, 1},
        {"identity, differences over the scaled limit",
         0,
         0,
         0,
         0,
         {{kCsAgreement, 226}, {kCsPairs, 15}, {kCsDifference, 190}, {kCsOverlapPixels, 3000}},
         0,
         0},
        {"level 1 with 351 differences",
         14,
         0,
         0,
         0,
         {{kCsAgreement, 230}, {kCsPairs, 15}, {kCsDifference, 351}, {kCsOverlapPixels, 3000}},
         0,
         0},
        {"level 1 defects lose strength", 14, 1, 0, 0, good, 1, 0},
        {"two defect levels, few pixels",
         30,
         1,
         1,
         0,
         {{kCsAgreement, 230}, {kCsPairs, 8}, {kCsDifference, 50}, {kCsOverlapPixels, 1400}},
         0,
         0},
        {"three defect levels keep strength at level 0", 30, 2, 1, 0, good, 1, 1},
        {"three defect levels, many differences",
         30,
         2,
         1,
         0,
         {{kCsAgreement, 223}, {kCsPairs, 15}, {kCsDifference, 220}, {kCsOverlapPixels, 3000}},
         1,
         0},
    };
    for (const auto& c : cases) {
        UnitHolder probe(allocFeatureUnit(4)), unit(allocFeatureUnit(4));
        // Both units have the same size, so the shift alone sets how far they overlap: 14 leaves
        // 50 of 64 columns in common and 30 leaves 34. The overlap pixel word is set by the case
        // and is not derived from the shift.
        for (FeatureUnit* u : {probe.u, unit.u}) {
            u->cols = 64;
            u->rows = 80;
            u->quality = 60;
        }
        probe.u->defectLevel = c.probeDefect;
        unit.u->defectLevel = c.unitDefect;
        // The flag is set on the probe only; the defect levels are set on both sides and count
        // together, so 2 and 1 make the three levels named in the cases.
        probe.u->defectFlag = c.flag;
        CandidateSummary s = summary(c.words);
        csWord(s, kCsUnitQuality) = csWord(s, kCsProbeQuality) = 60;
        const AffineQ8 t = shiftQ8(c.dx, 0);
        // Both start at 1 because the rule can only be seen to withdraw a result that is already
        // there.
        uint32_t strong = 1, accept = 1;
        geometryRuleB(unit.u, probe.u, &s, &t, &strong, &accept);
        EXPECT_EQ(accept, c.accept) << c.name;
        EXPECT_EQ(strong, c.strong) << c.name;
    }
}

} // namespace
