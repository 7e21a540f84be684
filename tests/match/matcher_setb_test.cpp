// The matcher of sensor types 9 and 10: its score codes, the confirmation of weak acceptances
// through the main group, the rescue by recent probes, and on real prints of sensor type 10
// (64 x 80 frames) a template that learns from its finger until the graph closes.
#include "algorithm/match/matcher_setb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/enrol_register.h"
#include "algorithm/match/keypoint_descriptor.h"
#include "algorithm/match/template_study.h"
#include "algorithm/match/unit_coverage.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "print_units.h"
#include "support/tiff_image.h"

namespace {

// Width 80, height 64. PrintTemplate takes rows before columns, while printUnit, printWindow and
// printImageRecord take columns first, so keep an eye on the order when passing these two.
constexpr uint32_t kCols = kSmallPrintCols, kRows = kSmallPrintRows;

// ---- the cross-check on a two-unit main group ----------------------------------------------

// A summary the extended count table accepts on its agreement word alone: pairs' 10 needs an
// agreement above 222.
CandidateSummary summary(int32_t agreement)
{
    CandidateSummary s = {};
    csWord(s, kCsPairs) = 10;
    csWord(s, kCsExtra) = 5;
    // The one word that varies between calls: 223 is the smallest agreement that passes on its
    // own, 222 fails.
    csWord(s, kCsAgreement) = agreement;
    csWord(s, kCsUnitQuality) = 90;
    csWord(s, kCsProbeQuality) = 80;
    csWord(s, kCsUnitCoverage) = 90;
    csWord(s, kCsProbeQuality2) = 80;
    return s;
}

// Unit 0 is the accepted unit, with an agreement of 223, a margin of one over the limit. Unit 1 is
// the other main unit and plays the check; each row changes its quality, state or agreement and
// expects the acceptance to stand (1) or fall (0).
TEST(SetBCrossCheck, OtherMainUnitsConfirmOrLowerTheAcceptedOne)
{
    struct Case {
        const char* what;
        uint32_t mainAccepted, strong, otherQuality;
        uint8_t otherState;
        int32_t otherAgreement;
        uint32_t confirmed;
    };
    // The agreements sit around the limit of 222 once the bonus is added: 215 + 10 = 225 confirms
    // and 205 + 10 = 215 refuses; under strong, 215 + 5 = 220 refuses; for the fair unit 210 + 15
    // = 225 confirms and 205 + 15 = 220 refuses. The rows with 150 would refuse if unit 1 were
    // consulted, so a result of 1 shows that it was left out.
    const Case cases[] = {
        {"no main unit accepted", 0, 0, 90, kSlotTried, 150, 1},
        {"close unit confirms with the bonus of 10", 1, 0, 90, kSlotTried, 215, 1},
        {"close unit refuses: lowered twice", 1, 0, 90, kSlotTried, 205, 0},
        {"strong: the bonus is only 5", 1, 1, 90, kSlotTried, 215, 0},
        {"fair unit confirms with the bonus of 15", 1, 0, 75, kSlotTried, 210, 1},
        {"fair unit refuses: lowered once", 1, 0, 75, kSlotTried, 205, 0},
        {"poor unit is no check: the unit's own summary", 1, 0, 60, kSlotTried, 150, 1},
        {"untried unit is no check", 1, 0, 90, kSlotUntried, 150, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new template for each row, so nothing the cross-check may change carries over to the
        // next one.
        PrintTemplate p(50, 10, kRows, kCols);
        FingerTemplate* t = p.t;
        // The template is set up by hand, without extraction or registration: the cross-check gets
        // its scores from sums and states, so the units need only their group, quality and
        // relation fields.
        t->count = 2;
        t->mainIndex = 0;
        t->mainValid = 1;
        t->units[0]->mainMember = t->units[1]->mainMember = 1;
        // The relation of unit j to an earlier unit i is stored at firstRelation + i, so with 0
        // here the pair (1, 0) is relations[0], filled below.
        t->units[1]->firstRelation = 0;
        t->units[1]->quality = c.otherQuality;
        t->relations[0] = {3, kIdentityAffineQ8}; // unit 1 lies on unit 0
        MatchDetail d;
        resetMatchDetail(&d);
        d.mainAccepted = c.mainAccepted;
        d.strong = c.strong;
        CandidateSummary sums[kTemplateMaxUnits] = {};
        uint8_t states[kTemplateMaxUnits] = {};
        sums[0] = summary(223);
        sums[1] = summary(c.otherAgreement);
        states[0] = kSlotAccepted;
        states[1] = c.otherState;
        // Neither 0 nor 1, so a call that leaves the output unwritten fails the row.
        uint32_t confirmed = 99;
        crossCheckAcceptedUnits(t, &d, sums, states, setBScoreRows(10), &confirmed);
        EXPECT_EQ(confirmed, c.confirmed);
    }
}

// ---- score codes on crafted units ----------------------------------------------------------

GreyImage* mine()
{
    // Loaded on the first call and shared by the tests that follow; a failed load is remembered
    // too and gives null on every call.
    static GreyImage g;
    static const bool ok = loadPrintImage("fvc2002_db3_b/101_1.tif", &g);
    return ok ? &g : nullptr;
}
// A second finger, used as the impostor and as the enrolled finger of the rescue test.
GreyImage* other()
{
    static GreyImage g;
    static const bool ok = loadPrintImage("fvc2002_db3_b/105_1.tif", &g);
    return ok ? &g : nullptr;
}

// GoogleTest builds a new fixture object for each test, so p_ starts empty and its hit counters
// start afresh, while the two loaded images are shared. A test first calls enrol, then cuts a
// probe with unitOf and passes it to match.
class SetBMatcher : public ::testing::Test {
protected:
    // The tests dereference mine() and other() without a check of their own, so this guard has to
    // come first.
    void SetUp() override { DIRO_REQUIRE_PRINTS(mine() != nullptr && other() != nullptr); }

    // The caller owns the result and puts it in a UnitHolder; it is null when the window leaves
    // the image or extraction fails.
    FeatureUnit* unitOf(const GreyImage& g, double x, double y, double degrees, int32_t mode)
    {
        return printUnit(p_.t, g, x, y, degrees, mode, kCols, kRows);
    }

    // Enrols windows of the print around (x, y) until the template holds n units.
    void enrol(const GreyImage& g, double x, double y, uint32_t n)
    {
        // The offsets walk a 3 x 3 grid of -12, 0, 12 across and -10, 0, 10 down: k = 5 gives (x +
        // 12, y). From k = 9 the positions repeat, and the limit of 40 tries ends the loop even if
        // the count stops growing.
        for (uint32_t k = 0; p_.t->count < n && k < 40; ++k) {
            UnitHolder u(unitOf(g, x + 12.0 * (k % 3) - 12, y + 10.0 * ((k / 3) % 3) - 10, 0, kExtractEnrol));
            if (u.u == nullptr) continue;
            uint32_t word = 0;
            // The count in the loop condition, not the result of this call, decides whether
            // another window is needed.
            fingerFeatureRegister(&word, u.u, p_.t);
        }
        ASSERT_EQ(p_.t->count, n);
    }

    // The parameters are built anew from the template for each call, and the probe's own status is
    // copied in afterwards. Callers hand over d without resetting it, even when reusing it, and
    // read it straight after the call. A study of 1 selects the study's matching, 0 plain
    // identification.
    int32_t match(FeatureUnit* probe, MatchDetail* d, uint32_t study = 0)
    {
        MatchParams mp;
        EXPECT_EQ(initMatchParams(p_.t, &mp, 0, static_cast<uint8_t>(study)), ALG_OK);
        mp.probeStatus = probe->statusValue;
        int32_t score = 0;
        EXPECT_EQ(matchTemplateSetB(&score, probe, p_.t, &mp, d, nullptr), ALG_OK);
        return score;
    }

    PrintTemplate p_{50, 10, kRows, kCols};
};

TEST_F(SetBMatcher, ProbeWithoutKeypointsIsAnError)
{
    enrol(*mine(), 110, 120, 2);
    // Allocated but never run through extraction, so it holds no keypoints.
    UnitHolder probe(allocFeatureUnit(10));
    MatchParams mp;
    ASSERT_EQ(initMatchParams(p_.t, &mp, 0, 0), ALG_OK);
    MatchDetail d;
    // A start value other than 0 shows that the matcher clears the score on the error path as
    // well.
    int32_t score = 7;
    EXPECT_EQ(matchTemplateSetB(&score, probe.u, p_.t, &mp, &d, nullptr), ALG_E_NO_KEYPOINTS);
    EXPECT_EQ(score, 0);
    // In these tests -2 marks an entry without an accepted unit, and -1 means no best slot.
    EXPECT_EQ(d.entries[0].value, -2);
    EXPECT_EQ(d.bestSlot, -1);
}

// Units of three keypoints never reach five pairs: nothing is scored, whatever the probe.
TEST_F(SetBMatcher, UnitsWithoutEnoughPairsGiveTheReasonCodes)
{
    // The units are registered with their full keypoints first and cut to three only afterwards.
    enrol(*mine(), 110, 120, 4);
    for (uint32_t k = 0; k < p_.t->count; ++k)
        p_.t->units[k]->keypointCount = 3;
    struct Case {
        uint32_t quality, coverage;
        int32_t score;
    };
    // With quality 60, coverage 100 gives the plain no-match code and coverage 40 the low-coverage
    // code; a quality of 10 at full coverage does not change the code.
    const Case cases[] = {{60, 100, kSetBNoMatch}, {60, 40, kSetBLowCoverage}, {10, 100, kSetBNoMatch}};
    for (const Case& c : cases) {
        UnitHolder probe(unitOf(*mine(), 110, 120, 3, kExtractIdentify));
        ASSERT_NE(probe.u, nullptr);
        // Overwritten after extraction, so the rows differ in these two values only and not in the
        // print.
        probe.u->quality = c.quality;
        probe.u->coverage = c.coverage;
        MatchDetail d;
        EXPECT_EQ(match(probe.u, &d), c.score) << c.quality << " " << c.coverage;
        EXPECT_EQ(d.accepted, 0u);
        for (uint32_t k = 0; k < p_.t->count; ++k) {
            EXPECT_EQ(d.entries[k].value, -2);
            EXPECT_EQ(p_.t->units[k]->hits, 0u);
        }
    }
}

TEST_F(SetBMatcher, GenuineProbeIsAcceptedAndCountedImpostorIsNot)
{
    enrol(*mine(), 110, 120, 6);
    // Shifted by (4, -4) from the centre of enrolment and turned by 5 degrees, so the probe
    // overlaps the enrolled windows without equalling one.
    UnitHolder genuine(unitOf(*mine(), 114, 116, 5, kExtractIdentify));
    ASSERT_NE(genuine.u, nullptr);
    MatchDetail d;
    const int32_t score = match(genuine.u, &d);
    ASSERT_GT(score, 0);
    EXPECT_TRUE(score == kSetBAccepted || score == kSetBConfirmed || score == kSetBStrong) << score;
    EXPECT_EQ(d.accepted, 1u);
    ASSERT_GE(d.bestSlot, 0);
    EXPECT_GE(d.entries[d.bestSlot].value, 0);
    EXPECT_EQ(p_.t->acceptedMatches, 1u);
    // Exactly one hit, on the best slot, because identification ends with the unit it accepts.
    EXPECT_EQ(p_.t->units[d.bestSlot]->hits, 1u);

    UnitHolder impostor(unitOf(*other(), 114, 116, 0, kExtractIdentify));
    ASSERT_NE(impostor.u, nullptr);
    // Matched against the same template, so the counter staying at 1 below shows that a refused
    // probe leaves it alone.
    EXPECT_LT(match(impostor.u, &d), 0);
    EXPECT_EQ(d.accepted, 0u);
    EXPECT_EQ(p_.t->acceptedMatches, 1u);
}

// Identification stops at the first accepted unit; the study's matching goes on past it.
TEST_F(SetBMatcher, IdentificationStopsAtTheFirstAcceptedUnit)
{
    enrol(*mine(), 110, 120, 6);
    UnitHolder genuine(unitOf(*mine(), 112, 118, 3, kExtractIdentify));
    ASSERT_NE(genuine.u, nullptr);
    // Sums the hits over all units; they accumulate over calls, so the second half of the test
    // compares differences.
    auto hits = [this] {
        uint32_t n = 0;
        for (uint32_t k = 0; k < p_.t->count; ++k)
            n += p_.t->units[k]->hits;
        return n;
    };
    MatchDetail d;
    ASSERT_GT(match(genuine.u, &d, 0), 0);
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(p_.t->acceptedMatches, 1u);
    uint32_t accepted = 0;
    for (uint32_t k = 0; k < p_.t->count; ++k)
        accepted += d.entries[k].value != -2;
    EXPECT_EQ(accepted, 1u);

    // Study mode decides by the extended tables: a strong acceptance ends as 111, and every
    // accepted unit is counted.
    const uint32_t before = hits();
    const int32_t score = match(genuine.u, &d, 1);
    ASSERT_GT(score, 0);
    // Comparing two conditions checks both directions: kSetBStrong appears if and only if the
    // detail is marked strong.
    EXPECT_EQ(score == kSetBStrong, d.strong == 1) << score;
    accepted = 0;
    for (uint32_t k = 0; k < p_.t->count; ++k)
        accepted += d.entries[k].value != -2;
    EXPECT_GE(accepted, 1u);
    EXPECT_EQ(hits() - before, accepted);
    // Both totals cover both calls: if the study accepted 4 units, each would stand at 1 + 4 = 5.
    EXPECT_EQ(p_.t->acceptedMatches, hits());
}

// The recent probes get one more chance, but only once the ring is frozen.
TEST_F(SetBMatcher, RecentProbesRescueOnlyAFrozenRing)
{
    // The stored units come from the other finger, so a positive result for a probe of mine() has
    // to come from the cached probe.
    enrol(*other(), 110, 120, 4);
    UnitHolder cached(unitOf(*mine(), 110, 120, 0, kExtractIdentify));
    ASSERT_NE(cached.u, nullptr);
    ASSERT_EQ(copyProbeToCacheUnit(p_.t, cached.u, p_.t->recentProbes[0]), 1);
    p_.t->ages[0] = 0;
    // The same probe runs twice against the same template, and only the frozen flag differs, so
    // the change of score is due to that flag.
    for (const uint32_t frozen : {0u, 1u}) {
        p_.t->ringFrozen = frozen;
        UnitHolder probe(unitOf(*mine(), 116, 124, 4, kExtractIdentify));
        ASSERT_NE(probe.u, nullptr);
        MatchDetail d;
        const int32_t score = match(probe.u, &d);
        EXPECT_EQ(score == kSetBRescued, frozen == 1) << score;
        EXPECT_EQ(d.accepted, 0u); // a rescue is no acceptance of a stored unit
    }
}

// Probes of the enrolled finger, studied one after another, fill a template of capacity 50;
// the study relates each to the units through the graph, which derives the missing relations.
TEST(SetBOnPrints, StudiedTemplateFillsAndClosesItsGraph)
{
    ASSERT_EQ(ppp_param_init(10), 0u);
    // A failed ASSERT returns from the test at once; the destructor still sets the parameters back
    // to 0 for the tests that run later.
    struct Reset {
        ~Reset() { ppp_param_init(0); }
    } reset;
    GreyImage g, o;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g) &&
                        loadPrintImage("fvc2002_db3_b/105_1.tif", &o));
    // The record points into w instead of copying it, so each vector must outlive the record made
    // from it.
    auto record = [](std::vector<uint8_t>& w) { return printImageRecord(w, kCols, kRows); };
    // Passed by pointer and checked after the call, since enrolStartEx can write back the capacity
    // it uses.
    uint32_t capacity = 50;
    EnrolSession* s = enrolStartEx(&capacity);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(capacity, 50u);
    // Four columns 16 pixels apart in two rows 18 apart: x from 100 to 148, y 110 and 128,
    // unturned.
    for (uint32_t k = 0; k < 8; ++k) {
        std::vector<uint8_t> w = printWindow(g, 100 + 16.0 * (k % 4), 110 + 18.0 * (k / 4), 0, kCols, kRows);
        AlgImageData d = record(w);
        QualityResult q = {};
        ASSERT_EQ(enrolAddImage(s, &d, nullptr, nullptr, &q), 0u) << k;
    }
    TemplateHandle* h = nullptr;
    ASSERT_EQ(enrolGetTemplate(s, &h), 0u);
    FingerTemplate* t = h->tpl;
    uint32_t studied = 0, strong = 0;
    // The 12 x 10 positions repeat after 120 probes, but 120 % 7 = 1 moves the angle on: (60, 80)
    // comes at -3 degrees for k = 0 and at -2 for k = 120. So the 600 tries are all different, and
    // the loop ends early once the template is full.
    for (uint32_t k = 0; t->count < t->capacity && k < 600; ++k) {
        const double x = 60 + 9.0 * (k % 12), y = 80 + 8.0 * ((k / 12) % 10), deg = double(k % 7) - 3;
        std::vector<uint8_t> w = printWindow(g, x, y, deg, kCols, kRows);
        if (w.empty()) continue;
        AlgImageData d = record(w);
        TemplateHandle* cands[] = {h};
        int32_t index = -2, score = 0;
        QualityResult q = {};
        if (identifyImage(&d, nullptr, cands, 1, &index, &score, &q, 0, 1, nullptr) != 0 || index != 0)
            continue;
        strong += score == kSetBStrong;
        uint32_t n = 0;
        // templateStudy gets neither probe nor template as an argument and works from what the
        // identification just before it left behind. Call it directly after a successful
        // identifyImage, with no other one in between.
        ASSERT_EQ(templateStudy(&n), 0u);
        studied += n != 0;
    }
    EXPECT_GT(strong, 0u);
    EXPECT_GT(studied, 0u);
    ASSERT_EQ(t->count, t->capacity) << "studied " << studied;
    // Each pair i < j is visited once, 50 x 49 / 2 = 1225 pairs for the full template; strength 2
    // marks a relation derived through the graph.
    uint32_t derived = 0;
    for (uint32_t j = 1; j < t->count; ++j)
        for (uint32_t i = 0; i < j; ++i)
            derived += t->relations[t->units[j]->firstRelation + i].strength == 2;
    EXPECT_GT(derived, 0u);

    // The full template still tells its finger from another.
    TemplateHandle* cands[] = {h};
    // Turned by 6 degrees, outside the -3 to 3 of the studied probes, so this exact window was
    // never studied.
    std::vector<uint8_t> w = printWindow(g, 112, 118, 6, kCols, kRows),
                         x = printWindow(o, 112, 118, 0, kCols, kRows);
    AlgImageData dg = record(w), di = record(x);
    int32_t index = -2, score = 0;
    QualityResult q = {};
    ASSERT_EQ(identifyImage(&dg, nullptr, cands, 1, &index, &score, &q, 0, 0, nullptr), 0u);
    EXPECT_GT(score, 0);
    ASSERT_EQ(identifyImage(&di, nullptr, cands, 1, &index, &score, &q, 0, 0, nullptr), 0u);
    EXPECT_LE(score, 0);
    // index still holds the result of the genuine probe before this call, so -1 shows that a
    // refusal overwrites it.
    EXPECT_EQ(index, -1);

    // Packed and read back it keeps its units and its finger.
    std::vector<uint8_t> packed(templateGetPackedSize(h));
    ASSERT_FALSE(packed.empty());
    ASSERT_EQ(templatePack(h, packed.data()), 0u);
    TemplateHandle* back = nullptr;
    ASSERT_EQ(templateUnPack(packed.data(), static_cast<int32_t>(packed.size()), nullptr, &back), 0u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tpl->count, t->count);
    EXPECT_EQ(back->tpl->sensorType, 10u);
    TemplateHandle* unpacked[] = {back};
    std::vector<uint8_t> w2 = printWindow(g, 112, 118, 6, kCols, kRows);
    AlgImageData dg2 = record(w2);
    ASSERT_EQ(identifyImage(&dg2, nullptr, unpacked, 1, &index, &score, &q, 0, 0, nullptr), 0u);
    EXPECT_GT(score, 0);
    EXPECT_EQ(index, 0);
    // The unpacked handle is separate from the session and is deleted on its own; the session ends
    // last, after the final use of h and t.
    templateDelete(back);
    enrolFinish(s);
}

} // namespace
