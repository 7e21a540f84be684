// Single acceptance rules of the main matcher, from their stated thresholds.
#include "algorithm/match/accept_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>

#include "print_units.h"

namespace {

// Fields not named here stay zero, probeStatus among them, so a test that needs a probe status
// must set it after the call. Without arguments the result is sensor type 0 with both offsets 0,
// where the thresholds quoted in the case tables apply unshifted.
MatchParams params(uint32_t type = 0, int32_t so = 0, int32_t co = 0)
{
    MatchParams m = {};
    m.sensorType = type;
    m.scoreOffset = so;
    m.countOffset = co;
    // Derived from the type, as the tables' "tf": set for 6, 7 and 63, clear otherwise. Types 2
    // and 62 therefore run with tf 0, yet a rule can still tell them from type 0 through
    // sensorType, as the type 62 rows of the quality rules show.
    m.typeFlag = type == 6 || type == 7 || type == 63;
    return m;
}

} // namespace

// Neighbouring rows differ by one small step in an input, so a threshold moved by one fails a row.
// Five pairs score at agreement 226 and area 91, but not at 225 or at 90. The summed rule adds
// agreement and third one ratio: 200 + 216 = 416 is enough for 8 pairs and not for 7, which do
// score at 200 + 226 = 426.
TEST(AcceptRules, SecondChanceScore)
{
    struct Case {
        // The expected scores agree with bestPairs * 100 / 31 in whole numbers: 5 gives 500 / 31 =
        // 16, 7 gives 22, 8 gives 25 and 31 gives 100. A refused unit scores 0, as with 4 pairs,
        // where 255 in the other three inputs does not help.
        int32_t B, A, T3, Ar, score;
    };
    const Case cases[] = {
        {31, 230, 180, 100, 100}, {5, 226, 176, 91, 16}, {5, 225, 176, 91, 0}, // agreement one short
        {5, 226, 176, 90, 0},     {8, 200, 216, 56, 25},                       // the summed rule
        {7, 200, 216, 56, 0},     {7, 200, 226, 56, 22}, {4, 255, 255, 255, 0},
    };
    const MatchParams m = params();
    for (const Case& c : cases) {
        // Zeroed anew for each row, so fields outside the four inputs are 0 and cannot carry over
        // from the row before.
        UnitMatch u = {};
        u.bestPairs = c.B;
        u.agreement = c.A;
        u.thirdOneRatio = c.T3;
        u.overlapArea = c.Ar;
        // The rows have no label, so the four inputs are printed to identify the one that failed.
        EXPECT_EQ(secondChanceScore(&u, &m), c.score) << c.B << " " << c.A << " " << c.T3 << " " << c.Ar;
    }
}

// The rows fit a table index of the count less 7, floored at 0: 9 gives 2, 10 gives 3, 13 gives 6,
// and 6 gives 0, which never accepts. The first table is entered by pairs, the second by
// bestPairs, and either can accept. The comparison is strict: at index 6 the bar is 185, so
// agreement 186 is accepted and 185 is not.
TEST(AcceptRules, PrimaryAcceptTables)
{
    struct Case {
        // so and co become the score and count offsets. With so 2 an agreement of 208 counts as
        // 206 and misses the bar of 207; with co 2 a count of 9 acts as 7, which lands on index 0
        // and is refused whatever the agreement.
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
        // Built inside the loop because the offsets belong to the row, unlike in the test above,
        // where one set of parameters serves all rows.
        const MatchParams m = params(0, c.so, c.co);
        UnitMatch u = {};
        u.pairs = c.P;
        u.bestPairs = c.B;
        u.agreement = c.A;
        // Held at one value for all rows, so the outcome depends on the counts, the agreement and
        // the offsets alone.
        u.overlapArea = 200;
        // Preset to a value that no check expects, so an output the rule failed to write on
        // refusal would show up instead of passing as 0.
        int32_t strong = -1, accept = -1, marginal = -1;
        primaryAcceptRule(&u, &m, 1, &strong, &accept, &marginal);
        EXPECT_EQ(accept, c.accept) << c.P << " " << c.B << " " << c.A;
        // A refusal must also clear the two side results, since a caller may read them without
        // looking at accept first. For accepted rows their values are left open here.
        if (!accept) {
            EXPECT_EQ(strong, 0);
            EXPECT_EQ(marginal, 0);
        }
    }
}

// The index of this rule is bestPairs less the count offset less 4. The test steps it from 0 to 1
// with everything else fixed, which pins the first count that can pass.
TEST(AcceptRules, CountScoreIndexZeroNeverPasses)
{
    const MatchParams m = params(0, 0, 1);
    UnitMatch u = {};
    u.pairs = 4;
    u.bestPairs = 5; // 5 - 1 - 4 = 0
    // The other inputs are set to 255 so that a refusal can only come from the index and not from
    // a missed bar.
    u.agreement = 255;
    u.thirdOneRatio = 255;
    u.overlapArea = 255;
    int32_t strong = -1, pass = -1;
    countScoreRule(&u, &m, &strong, &pass);
    EXPECT_EQ(pass, 0);
    EXPECT_EQ(strong, 0);
    // 6 - 1 - 4 = 1, the lowest index that can pass. Unit and outputs are reused, so pass has to
    // change from the 0 of the first call to 1.
    u.bestPairs = 6; // index 1
    countScoreRule(&u, &m, &strong, &pass);
    EXPECT_EQ(pass, 1);
}

// The unit and the statistics are set up to satisfy the rule in every respect but one, then the
// missing probe defect level is supplied. The second call proves that the first was refused for
// that reason and not for some other input.
TEST(AcceptRules, DefectImageRuleNeedsAProbeDefectLevel)
{
    UnitMatch u = {};
    // A high defect level on the unit side alone does not satisfy the rule; probeDefectLevel is
    // still 0 from the initialiser.
    u.unitDefectLevel = 5;
    u.closenessLevel = 3;
    u.scaleFlag = u.skewFlag = 1;
    // The fields not assigned below stay 0, and the same statistics go into both calls.
    DefectImageStats k = {};
    k.k00 = k.k11 = 400;
    k.areaShare = 255;
    k.both0OfAll = k.both1OfAll = 100;
    EXPECT_EQ(defectImageRule(&u, &k), 0);
    // Level 1 is already enough, and it is the only change between the two calls.
    u.probeDefectLevel = 1;
    EXPECT_EQ(defectImageRule(&u, &k), 1);
}

TEST(AcceptRules, NearPlacementOfTypeZero)
{
    UnitHolder probe(allocFeatureUnit(1));
    // The window size fixes where the shift limits fall, so the dx values in the table hold for
    // 104 columns only. At level 3, 22 keeps 78.8 % and 23 keeps 77.9 %, on either side of 78 %;
    // at level 1, 14 keeps 86.5 % and 15 keeps 85.6 %, around 86 %.
    probe.u->cols = 104;
    probe.u->rows = 88;
    struct Case {
        // Angles run through the full circle, so a small turn the other way is written close to
        // 360: 355.5 is a turn of -4.5 degrees and is near, 350 is -10 degrees and is not. A rule
        // that compared the raw angle with 5 would refuse the first.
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
        // The coefficients are fixed point with 256 for 1.0. A turn of 4 degrees gives a = 255 and
        // b = -18 after rounding.
        AffineQ8 t;
        t.a = static_cast<int32_t>(std::lround(std::cos(a) * 256));
        t.b = static_cast<int32_t>(std::lround(-std::sin(a) * 256));
        // Taken from the rounded a and b instead of being computed again, so the matrix keeps the
        // exact form of a turn, with equal diagonal terms and opposite off-diagonal ones.
        t.c = -t.b;
        t.d = t.a;
        // The translation sends the window centre to itself plus dx. It uses the rounded
        // coefficients, which keeps their rounding error from moving the centre. At 4 degrees and
        // no shift, tx is 52 * 256 - (255 * 52 - 18 * 44) = 844; with no turn and dx 18 it is 18 *
        // 256 = 4608.
        t.tx = static_cast<int32_t>(std::lround((cx - (t.a * cx + t.b * cy) / 256.0 + c.dx) * 256));
        t.ty = static_cast<int32_t>(std::lround((cy - (t.c * cx + t.d * cy) / 256.0) * 256));
        EXPECT_EQ(isNearPlacement(&t, probe.u, c.level, 0), c.near)
            << c.degrees << " " << c.dx << " " << c.level;
    }
}

// ---- the veto cascade: one table per rule, each comparison met on both of its sides ------------

namespace {

// A unit far from every veto: many pairs, high agreement and third one ratio (t = 460), a large
// overlap, good quality and coverage, no defects, not near the identity.
UnitMatch clearUnit()
{
    // Zeroing leaves the skew, scale and strong skew flags, both defect levels and the closeness
    // level at 0, so a row has to switch on each of these conditions itself. Changing a value set
    // below can affect many rows at once, because they rely on it for whatever they do not
    // mention.
    UnitMatch u = {};
    u.pairs = u.bestPairs = 20;
    // Stands for a decided overlap; rows called undecided replace it with 128.
    u.overlapScore = 200;
    // The tables' t is agreement plus third one ratio, here 230 + 230 = 460. Most rows reach their
    // t by lowering the ratio only, so "t 389" is 230 + 159. A row that also changes the agreement
    // adjusts the ratio to match.
    u.agreement = 230;
    u.thirdOneRatio = 230;
    u.overlapArea = 200;
    u.refoundPercent = 50;
    u.matchedPercent = 60;
    u.keypointFreeScore = 200;
    u.probeQuality = u.unitQuality = 100;
    u.probeCoverage = u.unitCoverage = 100;
    return u;
}

// One case of a rule: what the unit changes from clearUnit, the sensor type, the flags it comes in
// with and goes out with, and the probe defect flag where the rule reads one.
struct RuleCase {
    const char* what;
    // A plain function pointer, so the lambdas in the tables must not capture anything. It edits a
    // unit that already holds the clearUnit values and need only name what differs.
    void (*set)(UnitMatch&);
    uint32_t type;
    // The incoming flags matter because the rules update them in place: a veto can only be
    // observed on a flag that comes in as 1, and some rules apply only to a weak or an accepted
    // unit.
    int32_t strongIn, acceptIn;
    int32_t strong, accept;
    // The default lets rows leave out the last value; only the quality rules are given it.
    uint32_t probeDefectFlag = 0;
};

// Runs a table against a rule through an adapter with one fixed signature, because the rules
// themselves take different arguments. Offsets and probe status stay 0 here, so tests of those
// have loops of their own.
template <typename Rule> void runRuleCases(std::initializer_list<RuleCase> cases, Rule rule)
{
    for (const RuleCase& c : cases) {
        // A fresh unit for each row keeps the rows independent of their order.
        UnitMatch u = clearUnit();
        c.set(u);
        const MatchParams m = params(c.type);
        int32_t strong = c.strongIn, accept = c.acceptIn;
        // strong and accept are both input and output: what the rule leaves alone must come back
        // as it went in, and the checks below cover that as well as the changes.
        rule(u, m, c.probeDefectFlag, &strong, &accept);
        EXPECT_EQ(strong, c.strong) << c.what;
        EXPECT_EQ(accept, c.accept) << c.what;
    }
}

} // namespace

// A veto here takes away strong but leaves the unit accepted. Each vetoed row is followed by rows
// that move one quantity just past its bound and keep strong. Where the agreement moves, the third
// one ratio moves the opposite way to hold t: 215 + 205 and 216 + 204 are both 420, so only the
// agreement can explain the different result. An undecided overlap with 10 pairs and 14 % matched
// stays strong, but loses it once the unit is also skewed.
TEST(AcceptRules, OverlapVetoRules)
{
    // clang-format off
    runRuleCases({
        {"clear unit stays strong", [](UnitMatch&) {}, 0, 1, 1, 1, 1},
        {"not strong: nothing to veto", [](UnitMatch& u) { u.bestPairs = 5; u.thirdOneRatio = 100; }, 0, 0, 1, 0, 1},
        {"B 10, T3 179", [](UnitMatch& u) { u.bestPairs = 10; u.thirdOneRatio = 179; }, 0, 1, 1, 0, 1},
        {"B 10, T3 180", [](UnitMatch& u) { u.bestPairs = 10; u.thirdOneRatio = 180; }, 0, 1, 1, 1, 1},
        {"B 11, T3 179", [](UnitMatch& u) { u.bestPairs = 11; u.thirdOneRatio = 179; }, 0, 1, 1, 1, 1},
        {"Ar 44, B 8, t 440", [](UnitMatch& u) { u.overlapArea = 44; u.bestPairs = 8; u.thirdOneRatio = 210; }, 0, 1, 1, 0, 1},
        {"Ar 45, B 8, t 440", [](UnitMatch& u) { u.overlapArea = 45; u.bestPairs = 8; u.thirdOneRatio = 210; }, 0, 1, 1, 1, 1},
        {"Ar 44, B 9, t 440", [](UnitMatch& u) { u.overlapArea = 44; u.bestPairs = 9; u.thirdOneRatio = 210; }, 0, 1, 1, 1, 1},
        {"Ar 44, B 8, t 447", [](UnitMatch& u) { u.overlapArea = 44; u.bestPairs = 8; u.thirdOneRatio = 217; }, 0, 1, 1, 1, 1},
        {"Ar 127, P 7, t 410", [](UnitMatch& u) { u.overlapArea = 127; u.pairs = 7; u.thirdOneRatio = 180; }, 0, 1, 1, 0, 1},
        {"Ar 128, P 7, t 410", [](UnitMatch& u) { u.overlapArea = 128; u.pairs = 7; u.thirdOneRatio = 180; }, 0, 1, 1, 1, 1},
        {"Ar 127, P 8, t 410", [](UnitMatch& u) { u.overlapArea = 127; u.pairs = 8; u.thirdOneRatio = 180; }, 0, 1, 1, 1, 1},
        {"Ar 127, P 7, t 411", [](UnitMatch& u) { u.overlapArea = 127; u.pairs = 7; u.thirdOneRatio = 181; }, 0, 1, 1, 1, 1},
        {"few of few pairs, t 420", [](UnitMatch& u) { u.pairs = 7; u.bestPairs = 12; u.agreement = 215; u.refoundPercent = 65; u.thirdOneRatio = 205; }, 0, 1, 1, 0, 1},
        {"few of few pairs, A 216", [](UnitMatch& u) { u.pairs = 7; u.bestPairs = 12; u.agreement = 216; u.refoundPercent = 65; u.thirdOneRatio = 204; }, 0, 1, 1, 1, 1},
        {"few of few pairs, R 66", [](UnitMatch& u) { u.pairs = 7; u.bestPairs = 12; u.agreement = 215; u.refoundPercent = 66; u.thirdOneRatio = 205; }, 0, 1, 1, 1, 1},
        {"few of few pairs, t 421", [](UnitMatch& u) { u.pairs = 7; u.bestPairs = 12; u.agreement = 215; u.refoundPercent = 65; u.thirdOneRatio = 206; }, 0, 1, 1, 1, 1},
        {"B 16, t 400", [](UnitMatch& u) { u.bestPairs = 16; u.thirdOneRatio = 170; }, 0, 1, 1, 0, 1},
        {"B 16, t 401", [](UnitMatch& u) { u.bestPairs = 16; u.thirdOneRatio = 171; }, 0, 1, 1, 1, 1},
        {"B 17, t 400", [](UnitMatch& u) { u.bestPairs = 17; u.thirdOneRatio = 170; }, 0, 1, 1, 1, 1},
        {"scaled, P 6, B 14, t 409, M 19", [](UnitMatch& u) { u.scaleFlag = 1; u.pairs = 6; u.bestPairs = 14; u.thirdOneRatio = 179; u.matchedPercent = 19; }, 0, 1, 1, 0, 1},
        {"scaled, P 6, B 14, t 409, M 20", [](UnitMatch& u) { u.scaleFlag = 1; u.pairs = 6; u.bestPairs = 14; u.thirdOneRatio = 179; u.matchedPercent = 20; }, 0, 1, 1, 1, 1},
        {"undecided, strong skew", [](UnitMatch& u) { u.overlapScore = 128; u.strongSkewFlag = 1; }, 0, 1, 1, 0, 1},
        {"decided, strong skew", [](UnitMatch& u) { u.strongSkewFlag = 1; }, 0, 1, 1, 1, 1},
        {"undecided, P 10", [](UnitMatch& u) { u.overlapScore = 128; u.pairs = 10; u.matchedPercent = 14; }, 0, 1, 1, 1, 1},
        {"undecided, P 9, M 14", [](UnitMatch& u) { u.overlapScore = 128; u.pairs = 9; u.matchedPercent = 14; }, 0, 1, 1, 0, 1},
        {"undecided, P 9, M 15", [](UnitMatch& u) { u.overlapScore = 128; u.pairs = 9; u.matchedPercent = 15; }, 0, 1, 1, 1, 1},
        {"undecided, P 10 skewed, M 14", [](UnitMatch& u) { u.overlapScore = 128; u.pairs = 10; u.skewFlag = 1; u.matchedPercent = 14; }, 0, 1, 1, 0, 1},
        // Sensor types 6, 7 and 63.
        {"tf 1: P 7, A 218, R 65, t 420", [](UnitMatch& u) { u.pairs = 7; u.agreement = 218; u.refoundPercent = 65; u.thirdOneRatio = 202; }, 6, 1, 1, 0, 1},
        {"tf 1: P 7, A 219, R 65, t 420", [](UnitMatch& u) { u.pairs = 7; u.agreement = 219; u.refoundPercent = 65; u.thirdOneRatio = 201; }, 6, 1, 1, 1, 1},
        {"tf 1: P 8, A 218, R 65, t 420", [](UnitMatch& u) { u.pairs = 8; u.agreement = 218; u.refoundPercent = 65; u.thirdOneRatio = 202; }, 6, 1, 1, 1, 1},
        {"tf 1: B 17, t 400 is not vetoed", [](UnitMatch& u) { u.bestPairs = 17; u.thirdOneRatio = 170; u.pairs = 17; }, 6, 1, 1, 1, 1},
        {"tf 1: undecided, t 389, B 14", [](UnitMatch& u) { u.overlapScore = 128; u.bestPairs = u.pairs = 14; u.thirdOneRatio = 159; }, 6, 1, 1, 0, 1},
        {"tf 1: undecided, t 389, B 15", [](UnitMatch& u) { u.overlapScore = 128; u.bestPairs = u.pairs = 15; u.thirdOneRatio = 159; }, 6, 1, 1, 1, 1},
        {"tf 1: t 389, B 12, M 19, R 39", [](UnitMatch& u) { u.bestPairs = u.pairs = 12; u.thirdOneRatio = 159; u.matchedPercent = 19; u.refoundPercent = 39; }, 6, 1, 1, 0, 1},
        {"tf 1: t 389, B 12, M 19, R 40", [](UnitMatch& u) { u.bestPairs = u.pairs = 12; u.thirdOneRatio = 159; u.matchedPercent = 19; u.refoundPercent = 40; }, 6, 1, 1, 1, 1},
        {"tf 1: t 389, B 12, M 20, R 39", [](UnitMatch& u) { u.bestPairs = u.pairs = 12; u.thirdOneRatio = 159; u.matchedPercent = 20; u.refoundPercent = 39; }, 6, 1, 1, 1, 1},
        {"tf 1: t 389, B 13, M 19, R 39", [](UnitMatch& u) { u.bestPairs = u.pairs = 13; u.thirdOneRatio = 159; u.matchedPercent = 19; u.refoundPercent = 39; }, 6, 1, 1, 1, 1},
        {"tf 1: t 390, B 12, M 19, R 39", [](UnitMatch& u) { u.bestPairs = u.pairs = 12; u.thirdOneRatio = 160; u.matchedPercent = 19; u.refoundPercent = 39; }, 6, 1, 1, 1, 1},
    }, [](const UnitMatch& u, const MatchParams& m, uint32_t, int32_t* strong, int32_t*) {
        // The rule receives only strong, so the accept column of this table repeats the incoming
        // value.
        overlapVetoRules(&u, &m, strong);
    });
    // clang-format on
}

// Unlike the overlap vetoes, a veto here clears strong and accept together. Some rules depend on
// the incoming flags: a unit that comes in unaccepted keeps its strong flag under numbers that
// would reject an accepted one, and the type 0 rule at 34 % matched rejects a weak accept but not
// a strong one. The last count rules are skipped for tf 1, where 9 pairs with t 384 are kept.
TEST(AcceptRules, FinalVetoRules)
{
    // Adapts the rule to the signature runRuleCases calls; the probe defect flag is dropped
    // because this rule does not take it.
    auto rule = [](const UnitMatch& u, const MatchParams& m, uint32_t, int32_t* strong, int32_t* accept) {
        finalVetoRules(&u, &m, strong, accept);
    };
    // clang-format off
    runRuleCases({
        {"clear unit is kept", [](UnitMatch&) {}, 0, 1, 1, 1, 1},
        {"skewed, t 389, b 14", [](UnitMatch& u) { u.skewFlag = 1; u.bestPairs = 14; u.thirdOneRatio = 159; }, 0, 1, 1, 0, 0},
        {"skewed, t 390, b 14", [](UnitMatch& u) { u.skewFlag = 1; u.bestPairs = 14; u.thirdOneRatio = 160; }, 0, 1, 1, 1, 1},
        {"skewed, t 389, b 15", [](UnitMatch& u) { u.skewFlag = 1; u.bestPairs = 15; u.thirdOneRatio = 159; }, 0, 1, 1, 1, 1},
        {"P 6, t 389, b 14", [](UnitMatch& u) { u.pairs = 6; u.bestPairs = 14; u.thirdOneRatio = 159; }, 0, 1, 1, 0, 0},
        {"P 7, t 389, b 14", [](UnitMatch& u) { u.pairs = 7; u.bestPairs = 14; u.thirdOneRatio = 159; }, 0, 1, 1, 1, 1},
        {"undecided without a probe status", [](UnitMatch& u) { u.overlapScore = 128; }, 0, 1, 1, 1, 1},
        {"undecided, T3 174, P 12, Ar 179", [](UnitMatch& u) { u.overlapScore = 128; u.thirdOneRatio = 174; u.pairs = 12; u.overlapArea = 179; }, 0, 1, 1, 0, 0},
        {"undecided, T3 175, P 12, Ar 179", [](UnitMatch& u) { u.overlapScore = 128; u.thirdOneRatio = 175; u.pairs = 12; u.overlapArea = 179; }, 0, 1, 1, 1, 1},
        {"undecided, T3 174, P 13, Ar 179", [](UnitMatch& u) { u.overlapScore = 128; u.thirdOneRatio = 174; u.pairs = 13; u.overlapArea = 179; }, 0, 1, 1, 1, 1},
        {"undecided, T3 174, P 12, Ar 180", [](UnitMatch& u) { u.overlapScore = 128; u.thirdOneRatio = 174; u.pairs = 12; u.overlapArea = 180; }, 0, 1, 1, 1, 1},
        {"p 5 < b, d 202, T3 201", [](UnitMatch& u) { u.pairs = 5; u.agreement = 202; u.thirdOneRatio = 201; }, 0, 1, 1, 0, 0},
        {"p 5 < b, d 203, T3 201", [](UnitMatch& u) { u.pairs = 5; u.agreement = 203; u.thirdOneRatio = 201; }, 0, 1, 1, 1, 1},
        {"p 5 < b, d 202, T3 202", [](UnitMatch& u) { u.pairs = 5; u.agreement = 202; u.thirdOneRatio = 202; }, 0, 1, 1, 1, 1},
        {"Ar 127, p 6, t 400", [](UnitMatch& u) { u.overlapArea = 127; u.pairs = 6; u.thirdOneRatio = 170; }, 0, 1, 1, 0, 0},
        {"Ar 127, p 6, t 401", [](UnitMatch& u) { u.overlapArea = 127; u.pairs = 6; u.thirdOneRatio = 171; }, 0, 1, 1, 1, 1},
        {"Ar 128, p 6, t 400", [](UnitMatch& u) { u.overlapArea = 128; u.pairs = 6; u.thirdOneRatio = 170; }, 0, 1, 1, 1, 1},
        {"not accepted: the accepted rules are skipped", [](UnitMatch& u) { u.overlapArea = 127; u.pairs = 6; u.thirdOneRatio = 170; }, 0, 1, 0, 1, 0},
        {"Ar 104, b 15, t 394", [](UnitMatch& u) { u.overlapArea = 104; u.bestPairs = 15; u.pairs = 15; u.thirdOneRatio = 164; }, 0, 1, 1, 0, 0},
        {"Ar 105, b 15, t 394", [](UnitMatch& u) { u.overlapArea = 105; u.bestPairs = 15; u.pairs = 15; u.thirdOneRatio = 164; }, 0, 1, 1, 1, 1},
        {"Ar 104, b 16, t 394", [](UnitMatch& u) { u.overlapArea = 104; u.bestPairs = 16; u.pairs = 16; u.thirdOneRatio = 164; }, 0, 1, 1, 1, 1},
        {"p 9, t 384, d 204", [](UnitMatch& u) { u.pairs = 9; u.agreement = 204; u.thirdOneRatio = 180; }, 0, 1, 1, 0, 0},
        {"p 9, t 384, d 205", [](UnitMatch& u) { u.pairs = 9; u.agreement = 205; u.thirdOneRatio = 179; }, 0, 1, 1, 1, 1},
        {"p 9, t 385, d 204", [](UnitMatch& u) { u.pairs = 9; u.agreement = 204; u.thirdOneRatio = 181; }, 0, 1, 1, 1, 1},
        {"p 10, t 384, d 204", [](UnitMatch& u) { u.pairs = 10; u.agreement = 204; u.thirdOneRatio = 180; }, 0, 1, 1, 1, 1},
        {"tf 1 skips the last rules: p 9, t 384", [](UnitMatch& u) { u.pairs = 9; u.agreement = 204; u.thirdOneRatio = 180; }, 6, 1, 1, 1, 1},
        {"type 0 weak accept, M 34", [](UnitMatch& u) { u.matchedPercent = 34; u.pairs = 9; u.bestPairs = 17; u.agreement = 210; u.thirdOneRatio = 204; }, 0, 0, 1, 0, 0},
        {"type 0 weak accept, M 35", [](UnitMatch& u) { u.matchedPercent = 35; u.pairs = 9; u.bestPairs = 17; u.agreement = 210; u.thirdOneRatio = 204; }, 0, 0, 1, 0, 1},
        {"type 0 weak accept, d 211", [](UnitMatch& u) { u.matchedPercent = 34; u.pairs = 9; u.bestPairs = 17; u.agreement = 211; u.thirdOneRatio = 203; }, 0, 0, 1, 0, 1},
        {"type 0 weak accept, t 415", [](UnitMatch& u) { u.matchedPercent = 34; u.pairs = 9; u.bestPairs = 17; u.agreement = 210; u.thirdOneRatio = 205; }, 0, 0, 1, 0, 1},
        {"type 0 strong accept, M 34", [](UnitMatch& u) { u.matchedPercent = 34; u.pairs = 9; u.bestPairs = 17; u.agreement = 210; u.thirdOneRatio = 204; }, 0, 1, 1, 1, 1},
        {"type 2 weak accept, M 34", [](UnitMatch& u) { u.matchedPercent = 34; u.pairs = 9; u.bestPairs = 17; u.agreement = 210; u.thirdOneRatio = 204; }, 2, 0, 1, 0, 1},
    }, rule);
    // clang-format on

    // A probe status rejects an undecided overlap only.
    for (const auto& [score, kept] : {std::pair{128, 0}, std::pair{200, 1}}) {
        UnitMatch u = clearUnit();
        // 128 is undecided and 200 decided. The table above already shows that 128 without a probe
        // status is kept, so the rejection here needs both conditions.
        u.overlapScore = score;
        MatchParams m = params(0);
        // Set by hand, as params leaves it 0.
        m.probeStatus = 1;
        int32_t strong = 1, accept = 1;
        finalVetoRules(&u, &m, &strong, &accept);
        EXPECT_EQ(strong, kept) << score;
        EXPECT_EQ(accept, kept) << score;
    }

    // The offsets: d := A - so, b and p less the count offset (t 180 + d, p < 10 and d < 205 reject).
    struct Offsets {
        // kept is the expected accept flag; P and A are given before the offsets are taken off.
        int32_t P, A, so, co, kept;
    };
    // With A 206 and so 2, d is 204 and t is 180 + 204 = 384, so the unit is rejected. The
    // unshifted sum, 386, would have passed, which shows that the offset enters t as well as d.
    // With so 1, d is 205 and t is 385, and the unit is kept. In the last row co 1 turns 10 pairs
    // into 9, below the bound of 10.
    for (const Offsets& c : {Offsets{9, 206, 0, 0, 1}, Offsets{9, 206, 2, 0, 0}, Offsets{9, 206, 1, 0, 1},
                             Offsets{10, 204, 0, 0, 1}, Offsets{10, 204, 0, 1, 0}}) {
        UnitMatch u = clearUnit();
        u.pairs = c.P;
        u.agreement = c.A;
        // Chosen so that d and t cross their bounds at the same agreement: 204 gives 384 and 205
        // gives 385.
        u.thirdOneRatio = 180;
        const MatchParams m = params(0, c.so, c.co);
        int32_t strong = 1, accept = 1;
        finalVetoRules(&u, &m, &strong, &accept);
        EXPECT_EQ(accept, c.kept) << c.P << " " << c.A << " " << c.so << " " << c.co;
    }
}

// These rules have two strengths: some only clear strong, others clear accept too, and several do
// both in steps as t falls. With q, the sum of probe and unit quality, at 40 + 79 = 119 and L 2, t
// 420 keeps both flags, 410 clears strong, and 409 clears both. L is the closeness level; cp and
// cu are probe and unit coverage. In the defective unit pair at L 2, t 396 escapes the rejection
// but still loses strong to the plain rule for up to 16 pairs.
TEST(AcceptRules, QualityVetoRules)
{
    // The one adapter that passes the probe defect flag on. It is separate from the defect levels:
    // with both levels at 1, L 1 and t 405, strong is lost when the flag is set and kept when it
    // is not.
    auto rule = [](const UnitMatch& u, const MatchParams& m, uint32_t flag, int32_t* strong,
                   int32_t* accept) { qualityVetoRules(&u, &m, flag, strong, accept); };
    // clang-format off
    runRuleCases({
        {"clear unit is kept", [](UnitMatch&) {}, 0, 1, 1, 1, 1},
        {"tf 1: t 410, P 11", [](UnitMatch& u) { u.thirdOneRatio = 180; u.pairs = 11; }, 6, 1, 1, 0, 1},
        {"tf 1: t 411, P 11", [](UnitMatch& u) { u.thirdOneRatio = 181; u.pairs = 11; }, 6, 1, 1, 1, 1},
        {"tf 1: t 410, P 12", [](UnitMatch& u) { u.thirdOneRatio = 180; u.pairs = 12; }, 6, 1, 1, 1, 1},
        {"tf 0: t 410, P 11", [](UnitMatch& u) { u.thirdOneRatio = 180; u.pairs = 11; }, 0, 1, 1, 1, 1},
        {"Ar 44, scaled", [](UnitMatch& u) { u.overlapArea = 44; u.scaleFlag = 1; }, 0, 1, 1, 0, 0},
        {"Ar 45, scaled", [](UnitMatch& u) { u.overlapArea = 45; u.scaleFlag = 1; }, 0, 1, 1, 1, 1},
        {"Ar 44, t 424", [](UnitMatch& u) { u.overlapArea = 44; u.thirdOneRatio = 194; }, 0, 1, 1, 0, 0},
        {"Ar 44, t 425", [](UnitMatch& u) { u.overlapArea = 44; u.thirdOneRatio = 195; }, 0, 1, 1, 1, 1},
        {"cp 49, scaled", [](UnitMatch& u) { u.probeCoverage = 49; u.scaleFlag = 1; }, 0, 1, 1, 0, 0},
        {"cp 50, scaled", [](UnitMatch& u) { u.probeCoverage = 50; u.scaleFlag = 1; }, 0, 1, 1, 1, 1},
        {"cp 49, L 2", [](UnitMatch& u) { u.probeCoverage = 49; u.closenessLevel = 2; }, 0, 1, 1, 0, 0},
        {"cp 49, L 0, no geometry flag", [](UnitMatch& u) { u.probeCoverage = 49; }, 0, 1, 1, 1, 1},
        {"skewed, L 1", [](UnitMatch& u) { u.skewFlag = 1; u.closenessLevel = 1; }, 0, 1, 1, 0, 0},
        {"skewed, L 0", [](UnitMatch& u) { u.skewFlag = 1; }, 0, 1, 1, 1, 1},
        {"strong skew, t 419, P 11", [](UnitMatch& u) { u.strongSkewFlag = 1; u.thirdOneRatio = 192; u.pairs = 11; }, 0, 1, 1, 0, 1},
        {"strong skew, t 420, P 11", [](UnitMatch& u) { u.strongSkewFlag = 1; u.thirdOneRatio = 193; u.pairs = 11; }, 0, 1, 1, 1, 1},
        {"strong skew, t 419, P 12", [](UnitMatch& u) { u.strongSkewFlag = 1; u.thirdOneRatio = 192; u.pairs = 12; }, 0, 1, 1, 1, 1},
        {"L 1, qp 14", [](UnitMatch& u) { u.closenessLevel = 1; u.probeQuality = 14; }, 0, 1, 1, 0, 1},
        {"L 1, qp 15", [](UnitMatch& u) { u.closenessLevel = 1; u.probeQuality = 15; }, 0, 1, 1, 1, 1},
        {"L 0, qp 14", [](UnitMatch& u) { u.probeQuality = 14; }, 0, 1, 1, 1, 1},
        {"L 2, P 12, t 420", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 12; u.thirdOneRatio = 190; }, 0, 1, 1, 0, 1},
        {"L 2, P 12, t 421", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 12; u.thirdOneRatio = 191; }, 0, 1, 1, 1, 1},
        {"L 2, P 13, t 420", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 13; u.thirdOneRatio = 190; }, 0, 1, 1, 1, 1},
        {"L 2, P 16, t 400", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 16; u.thirdOneRatio = 170; }, 0, 1, 1, 0, 1},
        {"L 2, P 17, t 400", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 17; u.thirdOneRatio = 170; }, 0, 1, 1, 1, 1},
        {"L 2, defective unit, P 16, t 395", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 16; u.unitDefectLevel = 1; u.thirdOneRatio = 165; }, 0, 1, 1, 0, 0},
        {"L 2, defective unit, P 16, t 396", [](UnitMatch& u) { u.closenessLevel = 2; u.pairs = 16; u.unitDefectLevel = 1; u.thirdOneRatio = 166; }, 0, 1, 1, 0, 1},
        {"L 3, type 0, t 419", [](UnitMatch& u) { u.closenessLevel = 3; u.thirdOneRatio = 189; }, 0, 1, 1, 0, 1},
        {"L 3, type 0, t 420", [](UnitMatch& u) { u.closenessLevel = 3; u.thirdOneRatio = 190; }, 0, 1, 1, 1, 1},
        {"L 3, type 2, t 419", [](UnitMatch& u) { u.closenessLevel = 3; u.thirdOneRatio = 189; }, 2, 1, 1, 1, 1},
        {"L 0, t 369", [](UnitMatch& u) { u.thirdOneRatio = 139; }, 0, 1, 1, 0, 0},
        {"L 0, t 370", [](UnitMatch& u) { u.thirdOneRatio = 140; }, 0, 1, 1, 1, 1},
        {"L 1, t 379", [](UnitMatch& u) { u.closenessLevel = 1; u.thirdOneRatio = 149; }, 0, 1, 1, 0, 0},
        {"L 1, t 380", [](UnitMatch& u) { u.closenessLevel = 1; u.thirdOneRatio = 150; }, 0, 1, 1, 1, 1},
        {"probe defect, L 1, qu - qp 31", [](UnitMatch& u) { u.probeDefectLevel = 1; u.closenessLevel = 1; u.probeQuality = 69; }, 0, 1, 1, 0, 1},
        {"probe defect, L 1, qu - qp 30", [](UnitMatch& u) { u.probeDefectLevel = 1; u.closenessLevel = 1; u.probeQuality = 70; }, 0, 1, 1, 1, 1},
        {"both defects, L 3, t 419", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 3; u.thirdOneRatio = 189; }, 0, 1, 1, 0, 0},
        {"both defects, L 3, t 420", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 3; u.thirdOneRatio = 190; }, 0, 1, 1, 1, 1},
        {"both defects, L 2, t 399", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 2; u.thirdOneRatio = 169; }, 0, 1, 1, 0, 0},
        {"both defects, L 2, t 400", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 2; u.thirdOneRatio = 170; }, 0, 1, 1, 1, 1},
        {"type 62 defective probe, t 409, P 11", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 3; u.pairs = 11; u.thirdOneRatio = 179; }, 62, 1, 1, 0, 0, 1},
        {"type 62 defective probe, t 410, P 11", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 3; u.pairs = 11; u.thirdOneRatio = 180; }, 62, 1, 1, 1, 1, 1},
        {"type 62 defective probe, t 409, P 12", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 3; u.pairs = 12; u.thirdOneRatio = 179; }, 62, 1, 1, 1, 1, 1},
        {"type 62 without the defect flag", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 3; u.pairs = 11; u.thirdOneRatio = 179; }, 62, 1, 1, 1, 1, 0},
        {"type 0 defective probe, t 409, P 11", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 3; u.pairs = 11; u.thirdOneRatio = 179; }, 0, 1, 1, 1, 1, 1},
        {"defect flag, L 1, t 404", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 1; u.thirdOneRatio = 174; }, 0, 1, 1, 0, 0, 1},
        {"defect flag, L 1, t 405", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 1; u.thirdOneRatio = 175; }, 0, 1, 1, 0, 1, 1},
        {"defect flag, L 1, t 412", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 1; u.thirdOneRatio = 182; }, 0, 1, 1, 1, 1, 1},
        {"no defect flag, L 1, t 405", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.closenessLevel = 1; u.thirdOneRatio = 175; }, 0, 1, 1, 1, 1, 0},
        {"defect flag, L 0, P 15, t 399", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.pairs = 15; u.thirdOneRatio = 169; }, 0, 1, 1, 0, 0, 1},
        {"defect flag, L 0, P 16, t 399", [](UnitMatch& u) { u.probeDefectLevel = u.unitDefectLevel = 1; u.pairs = 16; u.thirdOneRatio = 169; }, 0, 1, 1, 1, 1, 1},
        {"q 119, L 2, t 409", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 79; u.closenessLevel = 2; u.thirdOneRatio = 179; }, 0, 1, 1, 0, 0},
        {"q 119, L 2, t 410", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 79; u.closenessLevel = 2; u.thirdOneRatio = 180; }, 0, 1, 1, 0, 1},
        {"q 119, L 2, t 420", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 79; u.closenessLevel = 2; u.thirdOneRatio = 190; }, 0, 1, 1, 1, 1},
        {"q 120, L 2, t 409", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 80; u.closenessLevel = 2; u.thirdOneRatio = 179; }, 0, 1, 1, 1, 1},
        {"qp 34, L 2", [](UnitMatch& u) { u.probeQuality = 34; u.closenessLevel = 2; }, 0, 1, 1, 0, 0},
        {"qp 35, L 2", [](UnitMatch& u) { u.probeQuality = 35; u.closenessLevel = 2; }, 0, 1, 1, 1, 1},
        {"q 79, L 1, t 399", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 39; u.closenessLevel = 1; u.thirdOneRatio = 169; }, 0, 1, 1, 0, 0},
        {"q 79, L 1, t 400", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 39; u.closenessLevel = 1; u.thirdOneRatio = 170; }, 0, 1, 1, 0, 1},
        {"q 79, L 1, t 405", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 39; u.closenessLevel = 1; u.thirdOneRatio = 175; }, 0, 1, 1, 1, 1},
        {"q 80, L 1, t 399", [](UnitMatch& u) { u.probeQuality = 40; u.unitQuality = 40; u.closenessLevel = 1; u.thirdOneRatio = 169; }, 0, 1, 1, 1, 1},
        {"low quality and coverage, L 3", [](UnitMatch& u) { u.probeQuality = u.unitQuality = 40; u.probeCoverage = u.unitCoverage = 80; u.closenessLevel = 3; }, 0, 1, 1, 0, 0},
        {"low quality, cu 85, L 3", [](UnitMatch& u) { u.probeQuality = u.unitQuality = 40; u.probeCoverage = 80; u.unitCoverage = 85; u.closenessLevel = 3; }, 0, 1, 1, 1, 1},
        {"qp 29, cp 59, L 1, t 404", [](UnitMatch& u) { u.probeQuality = 29; u.unitQuality = 40; u.probeCoverage = 59; u.closenessLevel = 1; u.thirdOneRatio = 174; }, 0, 1, 1, 0, 0},
        {"qp 29, cp 59, L 1, t 405", [](UnitMatch& u) { u.probeQuality = 29; u.unitQuality = 40; u.probeCoverage = 59; u.closenessLevel = 1; u.thirdOneRatio = 175; }, 0, 1, 1, 0, 1},
        {"qp 29, cp 59, L 1, t 410", [](UnitMatch& u) { u.probeQuality = 29; u.unitQuality = 40; u.probeCoverage = 59; u.closenessLevel = 1; u.thirdOneRatio = 180; }, 0, 1, 1, 1, 1},
        {"qp 29, cp 60, L 1, t 404", [](UnitMatch& u) { u.probeQuality = 29; u.unitQuality = 40; u.probeCoverage = 60; u.closenessLevel = 1; u.thirdOneRatio = 174; }, 0, 1, 1, 0, 1},
    }, rule);
    // clang-format on
}

// Covers how the rules are chained. A unit not yet accepted goes to the primary rule; with 6 pairs
// and 6 best pairs that rule sits at index 0 and refuses, which hands the decision to the count
// rule. The vetoes come afterwards and can weaken or reject what was accepted. A unit accepted on
// entry skips the count rule, so area 84 does not cost it its flags. Matched 60 % gives a strong
// of 2 and 30 % gives 1, hence the 30 in most rows.
TEST(AcceptRules, DecisionPipeline)
{
    // The pipeline takes no probe defect flag, so that argument is ignored.
    auto rule = [](const UnitMatch& u, const MatchParams& m, uint32_t, int32_t* strong, int32_t* accept) {
        decisionPipeline(&u, &m, strong, accept);
    };
    // clang-format off
    runRuleCases({
        {"primary rule accepts strongly", [](UnitMatch& u) { u.matchedPercent = 30; }, 0, 0, 0, 1, 1},
        {"primary rule's strong 2 is kept", [](UnitMatch&) {}, 0, 0, 0, 2, 1},
        {"final veto rejects the primary accept: d 204", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = 9; u.agreement = 204; u.thirdOneRatio = 180; }, 0, 0, 0, 0, 0},
        {"primary accept kept: d 205", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = 9; u.agreement = 205; u.thirdOneRatio = 180; }, 0, 0, 0, 0, 1},
        {"count rule passes strongly", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = u.bestPairs = 6; }, 0, 0, 0, 1, 1},
        {"count rule passes, Ar 94 not strong", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = u.bestPairs = 6; u.overlapArea = 94; }, 0, 0, 0, 0, 1},
        {"count rule refuses Ar 84", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = u.bestPairs = 6; u.overlapArea = 84; }, 0, 0, 0, 0, 0},
        {"count rule's strong replaces the given one", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = u.bestPairs = 6; u.overlapArea = 84; }, 0, 1, 0, 0, 0},
        {"accepted on entry: no count rule", [](UnitMatch& u) { u.matchedPercent = 30; u.pairs = u.bestPairs = 6; u.overlapArea = 84; }, 0, 1, 1, 1, 1},
        {"overlap veto weakens, accept stays", [](UnitMatch& u) { u.matchedPercent = 30; u.overlapScore = 128; u.strongSkewFlag = 1; }, 0, 0, 0, 0, 1},
    }, rule);
    // clang-format on
}

// The closeness level is worked out from the transform during the call, so rows choose it through
// dx and not through the unit. In the labels ms is the sum of the two defect levels, 2 + 2 = 4,
// and g comes off the agreement for a geometry flag: 196 with the scale flag counts as 195.
TEST(AcceptRules, ConsistencyVeto)
{
    UnitHolder probe(allocFeatureUnit(1));
    // Each pixel of shift costs 1 / 104 of the window. A shift of 16 keeps 84.6 %, enough for type
    // 0 at levels 2 and 3 (82 % and 78 %), while types 2 and 3 need 87 % and 83 %, so only level 3
    // remains and the closeness level is 1.
    probe.u->cols = 104;
    probe.u->rows = 88;
    // A shift along the rows sets the closeness level of sensor type 0: within 14 pixels it is
    // near at every level (3), 15-18 at levels 2 and 3 (2), 19-22 at level 3 only (1), beyond none.
    // Types 2 and 3 allow 5 % less loss: a shift of 16 is near at level 3 only.
    struct Case {
        const char* what;
        // Whole pixels; the loop scales them to the transform's fixed point.
        int32_t dx;
        void (*set)(UnitMatch&);
        // status goes to probeStatus. When it is set, the rules ahead of the keypoint-free score
        // still run but the score itself is not taken.
        uint32_t type, status;
        // The same veto can come from different places, which the scored column tells apart. With
        // quality 15, an undecided overlap and 12 best pairs, the unit is vetoed before the score;
        // with 13 it passes that rule and is vetoed after the score was taken.
        int32_t veto, level;
        bool scored; // whether the keypoint-free score was taken
    };
    // clang-format off
    const Case cases[] = {
        {"L 3, clear", 0, [](UnitMatch&) {}, 0, 0, 0, 3, false},
        {"L 2, clear", 16, [](UnitMatch&) {}, 0, 0, 0, 2, false},
        {"L 1, clear", 20, [](UnitMatch&) {}, 0, 0, 0, 1, false},
        {"L 0, clear", 30, [](UnitMatch&) {}, 0, 0, 0, 0, false},
        {"strong skew, ms 4, A 199", 30, [](UnitMatch& u) { u.strongSkewFlag = 1; u.unitDefectLevel = u.probeDefectLevel = 2; u.agreement = 199; }, 0, 0, 1, 0, false},
        {"strong skew, ms 4, A 200", 30, [](UnitMatch& u) { u.strongSkewFlag = 1; u.unitDefectLevel = u.probeDefectLevel = 2; u.agreement = 200; }, 0, 0, 0, 0, false},
        {"strong skew, ms 3, A 199", 30, [](UnitMatch& u) { u.strongSkewFlag = 1; u.unitDefectLevel = 2; u.probeDefectLevel = 1; u.agreement = 199; }, 0, 0, 0, 0, false},
        {"type 0, ms 4, L 1", 20, [](UnitMatch& u) { u.unitDefectLevel = u.probeDefectLevel = 2; }, 0, 0, 1, 1, false},
        {"type 0, ms 4, L 0", 30, [](UnitMatch& u) { u.unitDefectLevel = u.probeDefectLevel = 2; }, 0, 0, 0, 0, false},
        {"type 2, ms 4, L 1", 16, [](UnitMatch& u) { u.unitDefectLevel = u.probeDefectLevel = 2; }, 2, 0, 0, 1, false},
        {"qp 5, cp 49, L 1", 20, [](UnitMatch& u) { u.probeQuality = 5; u.probeCoverage = 49; }, 0, 0, 1, 1, false},
        {"qp 6, cp 49, L 1", 20, [](UnitMatch& u) { u.probeQuality = 6; u.probeCoverage = 49; }, 0, 0, 0, 1, false},
        {"qp 5, cp 49, L 0", 30, [](UnitMatch& u) { u.probeQuality = 5; u.probeCoverage = 49; }, 0, 0, 0, 0, false},
        {"qp 5, cp 79, ms 2, L 1", 20, [](UnitMatch& u) { u.probeQuality = 5; u.probeCoverage = 79; u.unitDefectLevel = u.probeDefectLevel = 1; }, 0, 0, 1, 1, false},
        {"qp 5, cp 80, ms 2, L 1", 20, [](UnitMatch& u) { u.probeQuality = 5; u.probeCoverage = 80; u.unitDefectLevel = u.probeDefectLevel = 1; u.bestPairs = 25; }, 0, 0, 0, 1, false},
        {"both defects, qp 2", 30, [](UnitMatch& u) { u.probeQuality = 2; u.unitDefectLevel = u.probeDefectLevel = 1; }, 0, 0, 1, 0, false},
        {"both defects, qp 3", 30, [](UnitMatch& u) { u.probeQuality = 3; u.unitDefectLevel = u.probeDefectLevel = 1; }, 0, 0, 0, 0, false},
        {"unit defect only, qp 2", 30, [](UnitMatch& u) { u.probeQuality = 2; u.unitDefectLevel = 1; }, 0, 0, 0, 0, false},
        {"qp 15, L 3, undecided, B 12", 0, [](UnitMatch& u) { u.probeQuality = 15; u.overlapScore = 128; u.bestPairs = 12; }, 0, 0, 1, 3, false},
        {"qp 15, L 3, undecided, B 13", 0, [](UnitMatch& u) { u.probeQuality = 15; u.overlapScore = 128; u.bestPairs = 13; u.probeCoverage = 100; u.unitQuality = 50; }, 0, 0, 1, 3, true},
        {"qp 50, qu 49, P 5, L 3", 0, [](UnitMatch& u) { u.probeQuality = 50; u.unitQuality = 49; u.pairs = 5; }, 0, 0, 1, 3, false},
        {"qp 50, qu 50, P 5, L 3", 0, [](UnitMatch& u) { u.probeQuality = 50; u.unitQuality = 50; u.pairs = 5; }, 0, 0, 0, 3, false},
        {"qp 50, qu 49, P 6, L 3", 0, [](UnitMatch& u) { u.probeQuality = 50; u.unitQuality = 49; u.pairs = 6; }, 0, 0, 0, 3, false},
        {"close and weak: L 3, A - g 195", 0, [](UnitMatch& u) { u.agreement = 196; u.scaleFlag = 1; }, 0, 0, 1, 3, false},
        {"L 3, A - g 196", 0, [](UnitMatch& u) { u.agreement = 197; u.scaleFlag = 1; }, 0, 0, 0, 3, false},
        {"L 1, cp 29, qp 29", 20, [](UnitMatch& u) { u.probeCoverage = 29; u.probeQuality = 29; }, 0, 0, 1, 1, false},
        {"L 1, cp 30, qp 29", 20, [](UnitMatch& u) { u.probeCoverage = 30; u.probeQuality = 29; }, 0, 0, 0, 1, false},
        {"L 1, cp 29, qp 30", 20, [](UnitMatch& u) { u.probeCoverage = 29; u.probeQuality = 30; }, 0, 0, 0, 1, false},
        {"L 0, cp 29, qp 29", 30, [](UnitMatch& u) { u.probeCoverage = 29; u.probeQuality = 29; }, 0, 0, 0, 0, false},
        // The gate: best pairs up to the limit and qp below 90 go on to the keypoint-free score.
        // Without a stored unit that score and its agreement are 0, far below every bar.
        {"gate: L 2, B 18, qp 89", 16, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 89; }, 0, 0, 1, 2, true},
        {"gate: L 2, B 19, qp 89", 16, [](UnitMatch& u) { u.bestPairs = 19; u.probeQuality = 89; }, 0, 0, 0, 2, false},
        {"gate: L 2, B 18, qp 90", 16, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 90; }, 0, 0, 0, 2, false},
        {"gate: type 3 limit 16, B 17", 0, [](UnitMatch& u) { u.bestPairs = 17; u.probeQuality = 89; }, 3, 0, 0, 3, false},
        {"gate: type 3 limit 16, B 16", 0, [](UnitMatch& u) { u.bestPairs = 16; u.probeQuality = 89; }, 3, 0, 1, 3, true},
        {"gate: L 3, qp 49, B 21", 0, [](UnitMatch& u) { u.bestPairs = 21; u.probeQuality = 49; }, 0, 0, 1, 3, true},
        {"gate: L 3, qp 49, B 22", 0, [](UnitMatch& u) { u.bestPairs = 22; u.probeQuality = 49; }, 0, 0, 0, 3, false},
        {"gate: L 3, qp 50, B 19", 0, [](UnitMatch& u) { u.bestPairs = 19; u.probeQuality = 50; }, 0, 0, 0, 3, false},
        {"gate: L 3, qp 24, B 24", 0, [](UnitMatch& u) { u.bestPairs = 24; u.probeQuality = 24; }, 0, 0, 1, 3, true},
        {"gate: L 3, qp 24, B 25", 0, [](UnitMatch& u) { u.bestPairs = 25; u.probeQuality = 24; }, 0, 0, 0, 3, false},
        {"gate: ms 1, L 2, B 24", 16, [](UnitMatch& u) { u.unitDefectLevel = 1; u.bestPairs = 24; u.probeQuality = 89; }, 0, 0, 1, 2, true},
        {"gate: ms 1, L 2, B 25", 16, [](UnitMatch& u) { u.unitDefectLevel = 1; u.bestPairs = 25; u.probeQuality = 89; }, 0, 0, 0, 2, false},
        {"cp 39 stops before the score", 16, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 89; u.probeCoverage = 39; }, 0, 0, 0, 2, false},
        {"cp 40 goes on", 16, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 89; u.probeCoverage = 40; }, 0, 0, 1, 2, true},
        {"a probe status stops before the score", 16, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 89; }, 0, 1, 0, 2, false},
        // L 1 with a high agreement keeps the unit whatever the keypoint-free score says.
        {"L 1, ms 0, a1 206", 20, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 89; u.agreement = 206; }, 0, 0, 0, 1, true},
        {"L 1, ms 0, a1 205", 20, [](UnitMatch& u) { u.bestPairs = 18; u.probeQuality = 89; u.agreement = 205; }, 0, 0, 1, 1, true},
        {"L 1, ms 1, a1 220", 20, [](UnitMatch& u) { u.unitDefectLevel = 1; u.bestPairs = 20; u.probeQuality = 89; u.agreement = 220; }, 0, 0, 0, 1, true},
        {"L 1, ms 1, a1 219", 20, [](UnitMatch& u) { u.unitDefectLevel = 1; u.bestPairs = 20; u.probeQuality = 89; u.agreement = 219; }, 0, 0, 1, 1, true},
    };
    // clang-format on
    const ScoringParams sp = {0, 0, 1};
    for (const Case& c : cases) {
        UnitMatch u = clearUnit();
        c.set(u);
        // These three are set after the row's own changes, so neither clearUnit nor a row can
        // supply the expected result. A level of 0 to 3 afterwards must have been written by the
        // call.
        u.closenessLevel = -1;
        // -1 marks a score not taken. It has to differ from 0, because 0 is what a score that was
        // taken comes out as in this setup.
        u.keypointFreeScore = -1;
        u.keypointFreeAgreement = -1;
        MatchParams m = params(c.type);
        m.probeStatus = c.status;
        // An identity turn with a shift of dx columns: 16 becomes 16 * 256 = 4096. The initialiser
        // depends on the field order, with the horizontal translation third, between the two rows
        // of the matrix.
        const AffineQ8 t = {256, 0, c.dx * 256, 0, 256, 0};
        EXPECT_EQ(consistencyVeto(&u, &m, nullptr, probe.u, &t, &sp, 0, nullptr), c.veto) << c.what;
        // Checked for vetoed units too, so the level has to be stored before the first rule that
        // can end the call early, such as the strong skew one.
        EXPECT_EQ(u.closenessLevel, c.level) << c.what;
        // Shows whether the call got as far as the keypoint-free score. It keeps the gate rows
        // honest: a unit stopped at the gate and one that passed the score's bars would both
        // return 0.
        EXPECT_EQ(u.keypointFreeScore, c.scored ? 0 : -1) << c.what;
        EXPECT_EQ(u.keypointFreeAgreement, c.scored ? 0 : -1) << c.what;
    }
}
