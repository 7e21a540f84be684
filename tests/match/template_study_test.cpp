// The template study: the append and replace rules on a small fixture, the ring of recent
// probes, and on real prints a packed template that still identifies its finger, learns from a
// matching probe and identifies it afterwards.
#include "algorithm/match/template_study.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/template_pack.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "print_units.h"
#include "support/tiff_image.h"

namespace {

// ---- fixture of sensor type 0 (104 x 88 units, 52 x 44 bit images) -----------------------------

void fillUnit(FeatureUnit* u, uint32_t seed, uint32_t quality, uint32_t coverage)
{
    u->cols = 104;
    u->rows = 88;
    // An image pointer may be null in a unit, so only the images present are cleared; the block
    // map is cleared without a test.
    for (AlgImage* img : {u->image1, u->image2, u->image3, u->packedMask})
        if (img != nullptr) std::memset(img->data, 0, img->size);
    std::memset(u->blockMap, 0, kBlockMapBytes);
    // At most 30 keypoints are written, and fewer when the unit has less room, so the loop stays
    // inside the keypoint array.
    const uint32_t n = u->keypointCapacity < 30 ? u->keypointCapacity : 30;
    for (uint32_t i = 0; i < n; ++i) {
        KeypointRecord& r = u->keypoints[i];
        std::memset(&r, 0, sizeof(r));
        // Positions are Q8 and stay inside the unit: x is 10 to 89 of 104, y is 10 to 79 of 88.
        // The seed shifts the pattern, so units can be told apart: keypoint 3 has x = 10 + 21 = 31
        // for seed 0, but 10 + (21 + 99) % 80 = 50 for the probe's seed 99.
        r.x = static_cast<uint16_t>((10 + (i * 7 + seed) % 80) * 256);
        r.y = static_cast<uint16_t>((10 + (i * 5 + seed) % 70) * 256);
        // Falling keys keep the records in descending order of sortKey, with record 0 the highest.
        r.sortKey = -static_cast<int32_t>(i);
    }
    u->keypointCount = static_cast<int32_t>(n);
    // The records were zeroed, so every keypoint counts as kind 0 and both counts must agree.
    u->kind0Count = n;
    u->quality = quality;
    u->coverage = coverage;
}

// Builds a unit outside any template; callers put it in a UnitHolder. Bit images are half the unit
// size each way, and a mask row of 52 bits needs 7 bytes. Seed 99 keeps its keypoints distinct
// from those of the template units, which are seeded with their slot number.
FeatureUnit* makeProbe(uint32_t quality, uint32_t coverage)
{
    FeatureUnit* p = allocFeatureUnit(150);
    p->image1 = createImage(52, 44, kAlgTypeBit);
    p->image2 = createImage(52, 44, kAlgTypeBit);
    p->image3 = createImage(52, 44, kAlgTypeBit);
    p->packedMask = createImage(7, 44, kAlgType8);
    fillUnit(p, 99, quality, coverage);
    return p;
}

// count units in a template of the capacity, all members of the group founded on unit 0.
FingerTemplate* makeTemplate(uint32_t capacity, uint32_t count, uint32_t bestQuality)
{
    FingerTemplate* t = nullptr;
    newTemp(&t, capacity, makeSensorConfig(0, 88, 108));
    for (uint32_t k = 0; k < count; ++k) {
        FeatureUnit* u = t->units[k];
        fillUnit(u, k, k == 0 ? bestQuality : 50, 100);
        // Relations are stored as a triangle: unit k owns k records, one for each lower unit,
        // starting at firstRelation. Units 0, 1 and 2 start at 0, 0 and 1, and three records are
        // then in use, so R(k, j) is at firstRelation + j.
        u->firstRelation = t->relationsInUse;
        t->relationsInUse += k;
        u->mainMember = 1;
        // Rank 0 is the oldest unit and the highest rank the newest.
        u->ageRank = k;
        t->orderTable[k] = static_cast<int32_t>(k);
        if (k > 0) t->relations[u->firstRelation] = {0, kIdentityAffineQ8}; // R(k, 0)
    }
    t->count = count;
    t->mainIndex = count > 0 ? 0 : -1;
    t->mainValid = count > 0 ? 1 : 0;
    return t;
}

// A match with every acceptance flag set and identity transforms, so the outcome of a study
// depends on quality, coverage, room and mode. A slot of -1 leaves the entry list empty but keeps
// the flags, which isolates the case of a strong match without a best unit.
MatchDetail strongMatchOn(int32_t slot)
{
    MatchDetail d;
    resetMatchDetail(&d);
    d.entryCount = slot >= 0 ? 1 : 0;
    if (slot >= 0) d.entries[0] = {slot, kIdentityAffineQ8, 0};
    d.mainAccepted = 1;
    d.bestSlot = slot;
    d.bestTransform = kIdentityAffineQ8;
    d.transformToMain = kIdentityAffineQ8;
    d.accepted = 1;
    d.strong = 1;
    return d;
}

// An age of -1 marks a free place in the ring, so the occupied places are the ones that differ
// from it.
uint32_t ringEntries(const FingerTemplate* t)
{
    return static_cast<uint32_t>(
        std::count_if(std::begin(t->ages), std::end(t->ages), [](int32_t a) { return a != -1; }));
}

} // namespace

TEST(TemplateStudy, ModesFlags)
{
    struct Case {
        uint8_t mode;
        uint32_t f1, f2;
    };
    // As the cases of the next test show, f1 allows studying at all and f2 allows replacing as
    // well. Mode 2 sets only f1, while 3 and 255 act like 1. Both outputs start at 9, so a value
    // left unwritten would fail.
    for (const Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 1, 0}, Case{3, 1, 1}, Case{255, 1, 1}}) {
        uint32_t f1 = 9, f2 = 9;
        decodeStudyMode(c.mode, &f1, &f2);
        EXPECT_EQ(f1, c.f1) << int(c.mode);
        EXPECT_EQ(f2, c.f2) << int(c.mode);
    }
}

TEST(TemplateStudy, AppendAndReplaceRules)
{
    // The inputs come first: capacity, count and bestQuality build the template, bestSlot the
    // match, quality and coverage the probe. A wantSlot of -1 means that no unit was written.
    struct Case {
        const char* what;
        uint32_t capacity, count, bestQuality;
        int32_t bestSlot;
        uint32_t quality, coverage;
        uint8_t mode;
        uint32_t wantKind;
        int32_t wantSlot;
        uint32_t wantCount, wantRing, wantFrozen;
    };
    // Each row changes little from the first, so a failure points at one rule. The last two rows
    // enclose the replacement limit: against a best unit of quality 70, a probe of 40 is refused
    // and one of 43 is taken. A full template freezes its ring even when the study changes
    // nothing.
    const Case cases[] = {
        {"room: appended", 5, 2, 50, 0, 60, 100, 1, kStudyAppended, 2, 3, 0, 0},
        {"mode 0 studies nothing", 5, 2, 50, 0, 60, 100, 0, kStudyNothing, -1, 2, 0, 0},
        {"mode 2 appends while there is room", 5, 2, 50, 0, 60, 100, 2, kStudyAppended, 2, 3, 0, 0},
        {"quality 15 is neither studied nor cached", 5, 2, 50, 0, 15, 100, 1, kStudyNothing, -1, 2, 0, 0},
        {"coverage 65 is neither studied nor cached", 5, 2, 50, 0, 60, 65, 1, kStudyNothing, -1, 2, 0, 0},
        {"no best unit: cached in the ring", 5, 2, 50, -1, 60, 100, 1, kStudyNothing, -1, 2, 1, 0},
        {"no best unit, quality 15: not cached", 5, 2, 50, -1, 15, 100, 1, kStudyNothing, -1, 2, 0, 0},
        {"filling the last slot freezes the ring", 3, 2, 50, 0, 60, 100, 1, kStudyAppended, 2, 3, 0, 1},
        {"full, mode 2 never replaces", 3, 3, 50, 0, 60, 100, 2, kStudyNothing, -1, 3, 0, 1},
        {"full, 40 against 70 does not replace", 3, 3, 70, 0, 40, 100, 1, kStudyNothing, -1, 3, 0, 1},
        {"full, 43 against 70 replaces", 3, 3, 70, 0, 43, 100, 1, kStudyReplacedByArea, 0, 3, 0, 1},
    };
    for (const Case& c : cases) {
        FingerTemplate* t = makeTemplate(c.capacity, c.count, c.bestQuality);
        ASSERT_NE(t, nullptr);
        UnitHolder probe(makeProbe(c.quality, c.coverage));
        const MatchDetail d = strongMatchOn(c.bestSlot);
        const uint32_t replacements = t->replacementCount;
        // The 77s show that both results are written on every path, including the rows that study
        // nothing, which must also return 0.
        StudyResult res = {77, 77};
        EXPECT_EQ(templateStudyCore(t, probe.u, &d, &res, c.mode), 0u) << c.what;
        EXPECT_EQ(res.nUpdate, c.wantKind) << c.what;
        EXPECT_EQ(res.nReplaceIdx, c.wantSlot) << c.what;
        EXPECT_EQ(t->count, c.wantCount) << c.what;
        EXPECT_EQ(ringEntries(t), c.wantRing) << c.what;
        EXPECT_EQ(t->ringFrozen, c.wantFrozen) << c.what;
        // Freezing must also drop the cached probes: no unit pointer may remain, and the wanted
        // ring count in these rows is 0.
        if (c.wantFrozen) {
            for (const FeatureUnit* p : t->recentProbes)
                EXPECT_EQ(p, nullptr) << c.what;
        }
        // The slot must now hold the probe's content. Quality alone could agree by chance, so a
        // keypoint position is compared too; the new unit must also belong to the main group.
        if (c.wantSlot >= 0) {
            const FeatureUnit* u = t->units[c.wantSlot];
            EXPECT_EQ(u->quality, c.quality) << c.what;
            EXPECT_EQ(u->keypointCount, probe.u->keypointCount) << c.what;
            EXPECT_EQ(u->keypoints[3].x, probe.u->keypoints[3].x) << c.what;
            EXPECT_EQ(u->mainMember, 1u) << c.what;
        }
        if (c.wantKind == kStudyAppended) {
            const FeatureUnit* u = t->units[c.wantSlot];
            EXPECT_EQ(u->state, 1) << c.what;
            EXPECT_EQ(t->orderTable[c.wantSlot], c.wantSlot) << c.what;
            EXPECT_EQ(t->appendCount, 1u) << c.what;
            // Placed against the main unit through the transform to it.
            EXPECT_EQ(t->relations[u->firstRelation].strength, 0) << c.what;
        }
        // This relies on the order of the result kinds: nothing and appended come below
        // kStudyReplacedOutside, and the replacing kinds start there. Only those raise the
        // counter.
        EXPECT_EQ(t->replacementCount, replacements + (c.wantKind >= kStudyReplacedOutside ? 1 : 0))
            << c.what;
        freeTemp(&t);
    }
}

TEST(TemplateStudy, ReplacedUnitIsRelinkedAndAged)
{
    FingerTemplate* t = makeTemplate(3, 3, 70);
    UnitHolder probe(makeProbe(50, 100));
    MatchDetail d = strongMatchOn(1);
    // A shift of 2 pixels in x and -1 in y, in Q8. It differs from the identity in the match
    // entry, so the relation checked below can only have come from transformToMain.
    d.transformToMain = {256, 0, 512, 0, 256, -256};
    d.entries[0].transform = kIdentityAffineQ8;
    t->units[1]->hits = 4;
    StudyResult res = {};
    templateStudyCore(t, probe.u, &d, &res, 1);
    ASSERT_EQ(res.nReplaceIdx, 1) << res.nUpdate;
    const FeatureUnit* u = t->units[1];
    EXPECT_EQ(u->replacements, 1u);
    EXPECT_EQ(u->ageRank, 2u); // the newest of capacity 3
    // Ranks stay a permutation: unit 1 moves from 1 to 2, and unit 2, which was newer, moves down
    // from 2 to 1.
    EXPECT_EQ(t->units[2]->ageRank, 1u);
    const RelationRecord& r = t->relations[u->firstRelation]; // R(1, 0): unit 1 into the main unit
    EXPECT_EQ(r.strength, 0);
    EXPECT_EQ(r.transform.tx, 512);
    EXPECT_EQ(r.transform.ty, -256);
    freeTemp(&t);
}

// A template without a main group: the study founds it on the best unit and places the
// matched units through the probe's best transform, so the relations already stored between
// them keep their meaning.
TEST(TemplateStudy, FoundedMainGroupKeepsTheStoredRelations)
{
    constexpr int32_t kPx = 256; // one pixel in Q8
    // The affine is stored by rows with 256 as one, so the third and sixth values are the
    // translation.
    auto shift = [](int32_t x, int32_t y) { return AffineQ8{256, 0, x * kPx, 0, 256, y * kPx}; };
    FingerTemplate* t = makeTemplate(5, 3, 50);
    for (uint32_t k = 0; k < 3; ++k)
        t->units[k]->mainMember = 0;
    t->mainIndex = -1;
    t->mainValid = 0;
    // R(2, 1) is the second record of unit 2. It is held by reference so that the checks after the
    // study read the record in place.
    RelationRecord& r21 = t->relations[t->units[2]->firstRelation + 1];
    // Strength starts at 2, so finding 0 later shows that the study rewrote the record and arrived
    // at the same transform.
    r21 = {2, shift(5, 0)}; // unit 2 into unit 1
    UnitHolder probe(makeProbe(60, 100));
    MatchDetail d = strongMatchOn(1);
    d.mainAccepted = 0;
    d.bestTransform = shift(12, -7); // the probe into unit 1
    d.entries[0].transform = d.bestTransform;
    // The numbers are consistent: (7, -7) followed by R(2, 1) = (5, 0) gives (12, -7), the probe
    // into unit 1. Working back, (12, -7) minus (7, -7) must return (5, 0).
    d.entries[1] = {2, shift(7, -7), 0}; // the probe into unit 2: R(2, 1) applied after it
    d.entryCount = 2;
    StudyResult res = {};
    EXPECT_EQ(templateStudyCore(t, probe.u, &d, &res, 1), 0u);
    ASSERT_EQ(res.nUpdate, kStudyAppended);
    ASSERT_EQ(res.nReplaceIdx, 3);
    EXPECT_EQ(t->mainValid, 1u);
    EXPECT_EQ(t->mainIndex, 1);
    // Unit 0 is not among the match entries, so its membership is not checked here.
    for (uint32_t k : {1u, 2u, 3u})
        EXPECT_EQ(t->units[k]->mainMember, 1u) << k;
    EXPECT_EQ(r21.strength, 0);
    EXPECT_EQ(r21.transform.tx, 5 * kPx);
    EXPECT_EQ(r21.transform.ty, 0);
    const RelationRecord& r31 = t->relations[t->units[3]->firstRelation + 1]; // the probe into unit 1
    EXPECT_EQ(r31.strength, 0);
    EXPECT_EQ(r31.transform.tx, 12 * kPx);
    EXPECT_EQ(r31.transform.ty, -7 * kPx);
    freeTemp(&t);
}

// ---- real prints -------------------------------------------------------------------------------

namespace {

constexpr uint32_t kCols = 108, kRows = 88;

// Window positions as x, y pairs. The first four surround (107, 118), where the tests later take a
// probe that was never enrolled itself.
constexpr double kEnrolOffsets[8][2] = {{96, 110}, {118, 110}, {96, 130}, {118, 132},
                                        {76, 100}, {140, 118}, {100, 88}, {80, 128}};

// The packed form of an enrolment of eight windows; empty when enrolment fails.
std::vector<uint8_t> enrolPacked(const GreyImage& g, uint32_t capacity)
{
    EnrolSession* s = enrolStartEx(&capacity);
    if (s == nullptr) return {};
    std::vector<uint8_t> packed;
    bool ok = true;
    for (const auto& o : kEnrolOffsets) {
        std::vector<uint8_t> w = printWindow(g, o[0], o[1], 0);
        AlgImageData d = printImageRecord(w);
        QualityResult q = {};
        // After the first failure the short circuit stops further images from reaching the
        // session, and the result stays empty.
        ok = ok && !w.empty() && enrolAddImage(s, &d, nullptr, nullptr, &q) == 0;
    }
    TemplateHandle* h = nullptr;
    // Eight accepted windows must bring progress to 100 before a template is asked for. A failed
    // pack clears the buffer, so callers need only test for empty.
    if (ok && s->progress == 100 && enrolGetTemplate(s, &h) == 0) {
        packed.resize(templateGetPackedSize(h));
        if (templatePack(h, packed.data()) != NV_OK) packed.clear();
    }
    enrolFinish(s);
    return packed;
}

// Deletes the template at scope exit, also when an assertion leaves the test early. Use it in
// place: a copy would pass the same pointer to templateDelete twice.
struct Handle {
    TemplateHandle* h = nullptr;
    ~Handle() { templateDelete(h); }
};

std::vector<uint8_t> packHandle(TemplateHandle* h)
{
    std::vector<uint8_t> b(templateGetPackedSize(h));
    EXPECT_EQ(templatePack(h, b.data()), NV_OK);
    return b;
}

int32_t identify(const GreyImage& g, double x, double y, double degrees, TemplateHandle* h, uint8_t mode)
{
    std::vector<uint8_t> w = printWindow(g, x, y, degrees);
    AlgImageData d = printImageRecord(w);
    TemplateHandle* cands[] = {h};
    // Index starts at -2, so a value left unwritten is not taken for candidate 0. Anything but
    // success on that candidate returns -1000, which lets callers test simply for a score above 0
    // or not.
    int32_t index = -2, score = 0;
    QualityResult q = {};
    const uint32_t rc = identifyImage(&d, nullptr, cands, 1, &index, &score, &q, 0, mode, nullptr);
    return rc == 0 && index == 0 ? score : -1000;
}

class StudyOnPrints : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on the
        // initialised parameters.
        ASSERT_EQ(ppp_param_init(0), 0u);
        // In this database the number before the underscore is the finger, so 101 and 105 are
        // different fingers and must not match each other.
        DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &mine) &&
                            loadPrintImage("fvc2002_db3_b/105_1.tif", &other));
    }
    GreyImage mine, other;
};

} // namespace

TEST_F(StudyOnPrints, PackedTemplateIdentifiesItsFinger)
{
    const std::vector<uint8_t> b1 = enrolPacked(mine, 50);
    ASSERT_FALSE(b1.empty());
    Handle h;
    ASSERT_EQ(templateUnPack(b1.data(), static_cast<int32_t>(b1.size()), nullptr, &h.h), NV_OK);
    EXPECT_EQ(h.h->tpl->count, 8u);
    // Mode 0 identifies without offering the probe for study, so the template stays as it was
    // read. The window is also turned by 8 degrees, so this is not a repeat of an enrolled image.
    EXPECT_GT(identify(mine, 107, 118, 8, h.h, 0), 0);
    EXPECT_LE(identify(other, 107, 118, 0, h.h, 0), 0);
    // Once read, the packed form is a fixed point of the reader and the writer.
    const std::vector<uint8_t> b2 = packHandle(h.h);
    Handle h2;
    ASSERT_EQ(templateUnPack(b2.data(), static_cast<int32_t>(b2.size()), nullptr, &h2.h), NV_OK);
    EXPECT_EQ(packHandle(h2.h), b2);
}

TEST_F(StudyOnPrints, StudiedProbeIsAppendedAndTheFingerStillMatches)
{
    const std::vector<uint8_t> b = enrolPacked(mine, 50);
    ASSERT_FALSE(b.empty());
    Handle h;
    ASSERT_EQ(templateUnPack(b.data(), static_cast<int32_t>(b.size()), nullptr, &h.h), NV_OK);
    ASSERT_GT(identify(mine, 107, 118, 8, h.h, 1), 0);
    // A window between the enrolled ones matches strongly: the study appends it.
    ASSERT_NE(algLastIdentify()->detail.strong, 0u);
    uint32_t n = 99;
    // The study takes no handle: it works on the probe and template of the last identification.
    // That call must therefore use a studying mode, and no other identification may come between
    // the two.
    EXPECT_EQ(templateStudy(&n), NV_OK);
    EXPECT_EQ(algLastIdentify()->probe, nullptr);
    EXPECT_EQ(n, kStudyAppended);
    EXPECT_EQ(h.h->tpl->count, 9u);
    EXPECT_EQ(h.h->tpl->appendCount, 1u);
    uint32_t again = 99; // the probe is gone: the second call studies nothing
    EXPECT_EQ(templateStudy(&again), NV_OK);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(templateStudy(nullptr), NV_BAD_PARAM);

    // A new place and angle, in mode 0, show that the added unit neither spoils matching nor lets
    // the other finger in.
    EXPECT_GT(identify(mine, 100, 112, -6, h.h, 0), 0);
    EXPECT_LE(identify(other, 107, 118, 0, h.h, 0), 0);
    // The studied template packs and reads back.
    const std::vector<uint8_t> studied = packHandle(h.h);
    Handle back;
    ASSERT_EQ(templateUnPack(studied.data(), static_cast<int32_t>(studied.size()), nullptr, &back.h), NV_OK);
    EXPECT_EQ(back.h->tpl->count, h.h->tpl->count);
    // The window that was studied must still match after the round trip through the packed form.
    EXPECT_GT(identify(mine, 107, 118, 8, back.h, 0), 0);
}

// A full template of eight windows replaces one of them with a strongly matching probe.
TEST_F(StudyOnPrints, FullTemplateReplacesAUnitAndStillMatches)
{
    const std::vector<uint8_t> b = enrolPacked(mine, 8);
    ASSERT_FALSE(b.empty());
    Handle h;
    ASSERT_EQ(templateUnPack(b.data(), static_cast<int32_t>(b.size()), nullptr, &h.h), NV_OK);
    // Capacity 8 with eight windows leaves no room, so the study can only replace. This must hold
    // before the probe is taken, or it would be appended.
    ASSERT_EQ(h.h->tpl->count, h.h->tpl->capacity);
    const uint32_t replacements = h.h->tpl->replacementCount;
    ASSERT_GT(identify(mine, 110, 120, 5, h.h, 1), 0);
    uint32_t n = 99;
    EXPECT_EQ(templateStudy(&n), NV_OK);
    // Which replacement rule applies depends on the prints, so any kind in the range is accepted;
    // the count must stay at 8 while the replacement counter rises by one.
    EXPECT_GE(n, kStudyReplacedOutside);
    EXPECT_LE(n, kStudyReplacedByArea);
    EXPECT_EQ(h.h->tpl->count, 8u);
    EXPECT_EQ(h.h->tpl->replacementCount, replacements + 1) << n;
    EXPECT_EQ(h.h->tpl->ringFrozen, 1u);
    EXPECT_GT(identify(mine, 107, 118, 8, h.h, 0), 0);
}
