// Recognition dispatch: the security level word, the match parameters and the refusals that
// come before any unit is touched.
#include "algorithm/match/recognize.h"

#include <gtest/gtest.h>

#include "print_units.h"

// The word holds two fields, one in the lowest four bits and one in bits 8 to 11. Either may be 0,
// 1 or 2, and at most one may be non-zero, so 0x101 and 0x003 are refused. The low field's offsets
// depend on the sensor type: word 0x002 gives (2, 4) for type 0 but (4, 3) for type 10.
TEST(Recognize, SecurityLevelWords)
{
    struct Case {
        uint32_t word, type, rc;
        int32_t so, co;
    };
    const Case cases[] = {
        {0x000, 0, ALG_OK, 0, 0},
        {0x001, 10, ALG_OK, 2, 2},
        {0x001, 2, ALG_OK, 0, 3},
        {0x002, 0, ALG_OK, 2, 4},
        {0x002, 10, ALG_OK, 4, 3},
        {0x100, 0, ALG_OK, -1, 0},
        {0x200, 10, ALG_OK, -2, 0},
        {0xF0F0, 0, ALG_OK, 0, 0},           // other bits are ignored
        {0x101, 0, ALG_E_UNSUPPORTED, 0, 0}, // both fields set
        {0x003, 0, ALG_E_UNSUPPORTED, 0, 0}, // a field above 2
        {0xF00, 0, ALG_E_UNSUPPORTED, 0, 0},
    };
    for (const Case& c : cases) {
        // Seeding with 99 shows that a refused word still writes 0 into both offsets.
        int32_t so = 99, co = 99;
        uint32_t constant = 0;
        EXPECT_EQ(decodeSecurityLevel(c.type, c.word, &so, &co, &constant), c.rc) << std::hex << c.word;
        EXPECT_EQ(so, c.so) << std::hex << c.word;
        EXPECT_EQ(co, c.co) << std::hex << c.word;
        EXPECT_EQ(constant, c.rc == ALG_OK ? 5u : 0u) << std::hex << c.word;
    }
}

// The area ratios fit cols * rows * 256 / 9504 rounded down, where 9504 is 108 * 88: 60 * 60 gives
// 96 and 80 * 64 gives 137.
TEST(Recognize, MatchParamsFollowTheTemplate)
{
    struct Case {
        uint32_t type, cols, rows;
        uint8_t study;
        uint32_t areaRatio, typeFlag, study1, study2;
        CorrespondenceLimits limits;
    };
    const Case cases[] = {
        {0, 108, 88, 0, 256, 0, 0, 0, {23, 47, 40, 38, -1, 16}},
        {63, 60, 60, 1, 96, 1, 1, 1, {23, 47, 40, 38, -1, 16}},
        {10, 80, 64, 2, 137, 0, 1, 0, {22, 45, 40, 38, 100, 16}},
        {9, 80, 64, 3, 137, 0, 1, 1, {22, 45, 40, 38, 120, 16}},
    };
    for (const Case& c : cases) {
        PrintTemplate t(10);
        // The fields are overwritten on a finished template, so the parameters have to follow what
        // the template holds when the call is made.
        t.t->sensorType = c.type;
        t.t->cols = c.cols;
        t.t->rows = c.rows;
        MatchParams p;
        ASSERT_EQ(initMatchParams(t.t, &p, 0, c.study), ALG_OK);
        EXPECT_EQ(p.areaRatio, c.areaRatio) << c.type;
        EXPECT_EQ(p.typeFlag, c.typeFlag) << c.type;
        EXPECT_EQ(p.studyFlag, c.study1) << c.type;
        EXPECT_EQ(p.studyFlag2, c.study2) << c.type;
        EXPECT_EQ(p.minimumPairs, 5u);
        EXPECT_EQ(p.allUnits, 1u);
        EXPECT_EQ(p.limits.t0, c.limits.t0);
        EXPECT_EQ(p.limits.t1, c.limits.t1);
        EXPECT_EQ(p.limits.secondaryLimit, c.limits.secondaryLimit) << c.type;
        EXPECT_EQ(p.start.a, 256);
        EXPECT_EQ(p.start.d, 256);
    }
}

// Checks run in a fixed order: sensor type and level word first, with the score and the unit
// states untouched, then the matcher of the rule set, which clears the score before it gives up
// for lack of keypoints.
TEST(Recognize, RefusalsBeforeAnyUnitIsTouched)
{
    struct Case {
        uint32_t type, word, rc;
        int32_t stateAfter; // of a unit whose state word was 5
    };
    const Case cases[] = {
        {4, 0, ALG_E_UNSUPPORTED, 5},     // unknown sensor type
        {0, 0x101, ALG_E_UNSUPPORTED, 5}, // invalid word
        {9, 0, ALG_E_NO_KEYPOINTS, 5},    // set B: no reset of skipped units, no probe keypoints
        {0, 0, ALG_E_NO_KEYPOINTS, 0},    // set A resets skipped units, then finds no probe keypoints
    };
    for (const Case& c : cases) {
        PrintTemplate t(10);
        t.t->sensorType = c.type;
        t.t->count = 1;
        t.t->orderTable[0] = 0;
        t.t->units[0]->state = 5;
        UnitHolder probe(allocFeatureUnit(10));
        probe.u->coverage = 100;
        MatchDetail detail;
        MatchNote note = {0, 0, -1, {}};
        // The value 77 tells a score that was cleared to 0 from one that was never written.
        int32_t score = 77;
        EXPECT_EQ(fingerFeatureRecognition(&score, probe.u, t.t, c.word, 0, &detail, &note, nullptr), c.rc)
            << c.type;
        EXPECT_EQ(t.t->units[0]->state, c.stateAfter) << c.type;
        if (c.rc == ALG_E_NO_KEYPOINTS) {
            EXPECT_EQ(score, 0);
            EXPECT_EQ(note.liveresult, c.type == 9 ? -1 : 0); // the set B matcher leaves the note alone
            EXPECT_EQ(detail.bestSlot, -1);
        } else {
            EXPECT_EQ(score, 77) << c.type;
        }
    }
}
