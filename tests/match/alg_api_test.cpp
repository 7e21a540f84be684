// The enrolment and identification exports: their refusals, the session bookkeeping, and
// enrolment and identification on real prints (windows of the sensor's size cut by the test).
#include "algorithm/match/alg_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algorithm/preprocess/preprocess_state.h"
#include "print_units.h"
#include "support/tiff_image.h"

namespace {

constexpr uint32_t kCols = 108, kRows = 88;

AlgImageData imageRecord(std::vector<uint8_t>& px, int16_t cols = kCols, int16_t rows = kRows)
{
    AlgImageData d = {};
    d.data = px.data();
    d.cols = cols;
    d.rows = rows;
    d.bits = 8;
    d.channels = 1;
    d.frame_count = 1;
    d.length = static_cast<uint32_t>(px.size());
    d.quality = 60;
    d.coverage = 100;
    return d;
}

// Quality and coverage as the library measures them.
void measure(AlgImageData* d)
{
    QualityResult q = {};
    getQuality(d, &q);
}

struct Session {
    EnrolSession* s = nullptr;
    explicit Session(uint32_t capacity = 50) { s = enrolStartEx(&capacity); }
    ~Session()
    {
        if (s != nullptr) enrolFinish(s);
    }
    TemplateHandle* handle() const
    {
        TemplateHandle* h = nullptr;
        enrolGetTemplate(s, &h);
        return h;
    }
};

class AlgApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ppp_param_init(0), 0u); } // sensor type 0, 88 x 108
};

struct Print {
    GreyImage g;
    bool ok = false;
    explicit Print(const std::string& name) { ok = loadPrintImage(name, &g); }
};

// Eight windows of one impression, 18 to 30 pixels apart, cover the finger's centre.
constexpr double kEnrolOffsets[8][2] = {{96, 110}, {118, 110}, {96, 130}, {118, 132},
                                        {76, 100}, {140, 118}, {100, 88}, {80, 128}};

bool enrolPrint(Session& s, const GreyImage& g, double dx = 0, double dy = 0, uint32_t cols = kCols,
                uint32_t rows = kRows)
{
    // The same window centres whatever the window size.
    const double cx = (double(kCols) - cols) / 2, cy = (double(kRows) - rows) / 2;
    for (const auto& o : kEnrolOffsets) {
        std::vector<uint8_t> w = printWindow(g, o[0] + dx + cx, o[1] + dy + cy, 0, cols, rows);
        if (w.empty()) return false;
        AlgImageData d = imageRecord(w, static_cast<int16_t>(cols), static_cast<int16_t>(rows));
        measure(&d);
        QualityResult q = {};
        if (enrolAddImage(s.s, &d, nullptr, nullptr, &q) != 0) return false;
    }
    return s.s->progress == 100;
}

struct Outcome {
    uint32_t status;
    int32_t index;
    int32_t score;
};

Outcome identifyWindow(std::vector<uint8_t> w, TemplateHandle** cands, uint32_t n, uint32_t cols = kCols,
                       uint32_t rows = kRows)
{
    AlgImageData d = imageRecord(w, static_cast<int16_t>(cols), static_cast<int16_t>(rows));
    measure(&d);
    Outcome o = {0, -2, -999};
    QualityResult q = {};
    o.status = identifyImage(&d, nullptr, cands, n, &o.index, &o.score, &q, 0, 0, nullptr);
    return o;
}

// Sorts both score lists into one line for the test log, printed and returned.
std::string scoreLine(const std::string& what, std::vector<int32_t> genuine, std::vector<int32_t> impostor)
{
    std::sort(genuine.begin(), genuine.end());
    std::sort(impostor.begin(), impostor.end());
    std::string line = "[scores] " + what + " genuine:";
    for (int32_t v : genuine)
        line += " " + std::to_string(v);
    line += " | impostor:";
    for (int32_t v : impostor)
        line += " " + std::to_string(v);
    std::printf("%s\n", line.c_str());
    return line;
}

// Everything recognition may change in a template: hits, order, ring ages and counters.
std::vector<int64_t> templateState(const FingerTemplate* t)
{
    std::vector<int64_t> v;
    for (uint32_t k = 0; k < t->count; ++k)
        v.push_back(t->units[k]->hits), v.push_back(t->units[k]->state);
    for (int32_t o : t->orderTable)
        v.push_back(o);
    for (int32_t a : t->ages)
        v.push_back(a);
    v.push_back(t->acceptedMatches);
    return v;
}

} // namespace

TEST_F(AlgApi, SessionBookkeeping)
{
    uint32_t cap = 60;
    EnrolSession* s = enrolStartEx(&cap);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cap, 40u); // the type's capacity
    EXPECT_EQ(s->needed, 8);
    EXPECT_EQ(s->accepted, 0);
    EXPECT_EQ(enrolDeleteImage(s), 0u);
    EXPECT_EQ(s->accepted, 0);
    EXPECT_EQ(s->progress, 0u);
    EXPECT_EQ(enrolFinish(s), 0u);
    EXPECT_EQ(enrolStartEx(nullptr), nullptr);
    for (const uint32_t asked : {5u, 50u, 0xFFFFFFFFu}) { // -1 as a signed request
        uint32_t c = asked;
        EnrolSession* e = enrolStartEx(&c);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(c, asked == 5 ? 5u : 40u) << asked;
        enrolFinish(e);
    }
    EXPECT_EQ(enrolFinish(nullptr), NV_BAD_PARAM);
    TemplateHandle* h = nullptr;
    EXPECT_EQ(enrolGetTemplate(nullptr, &h), NV_BAD_PARAM);
}

TEST_F(AlgApi, RefusedImageRecordsLeaveTheSessionAlone)
{
    Session s;
    ASSERT_NE(s.s, nullptr);
    std::vector<uint8_t> px(kCols * kRows, 128), big(200 * 100, 128), small(96 * 96, 128);
    struct Case {
        const char* what;
        void (*edit)(AlgImageData*, std::vector<uint8_t>&, std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"16 bits", [](AlgImageData* d, auto&, auto&) { d->bits = 16; }},
        {"2 channels", [](AlgImageData* d, auto&, auto&) { d->channels = 2; }},
        {"no frame", [](AlgImageData* d, auto&, auto&) { d->frame_count = 0; }},
        {"no pixels", [](AlgImageData* d, auto&, auto&) { d->data = nullptr; }},
        {"zero columns", [](AlgImageData* d, auto&, auto&) { d->cols = 0; }},
        {"negative rows", [](AlgImageData* d, auto&, auto&) { d->rows = -88; }},
        {"short length", [](AlgImageData* d, auto&, auto&) { d->length = kCols * kRows - 1; }},
        {"coverage above 100", [](AlgImageData* d, auto&, auto&) { d->coverage = 101; }},
        {"quality above 100", [](AlgImageData* d, auto&, auto&) { d->quality = 200; }},
        {"more than 19,600 pixels",
         [](AlgImageData* d, auto& b, auto&) {
             d->data = b.data();
             d->cols = 200;
             d->rows = 100;
             d->length = 20000;
         }},
        {"not the sensor's size",
         [](AlgImageData* d, auto&, auto& sm) {
             d->data = sm.data();
             d->cols = 96;
             d->rows = 96;
             d->length = 96 * 96;
         }},
    };
    TemplateHandle* h = s.handle();
    for (const Case& c : cases) {
        AlgImageData d = imageRecord(px);
        c.edit(&d, big, small);
        QualityResult q = {7, 7};
        EXPECT_EQ(enrolAddImage(s.s, &d, nullptr, nullptr, &q), NV_BAD_PARAM) << c.what;
        EXPECT_EQ(s.s->accepted, 0) << c.what;
        EXPECT_EQ(h->tpl->count, 0u) << c.what;
        int32_t index = 5, score = 5;
        TemplateHandle* cands[] = {h};
        EXPECT_EQ(identifyImage(&d, nullptr, cands, 1, &index, &score, &q, 0, 0, nullptr), NV_BAD_PARAM)
            << c.what;
        EXPECT_EQ(index, -1) << c.what;
        EXPECT_EQ(score, 0) << c.what;
    }
    AlgImageData d = imageRecord(px);
    QualityResult q = {};
    int32_t index = 0, score = 0;
    TemplateHandle* cands[] = {h, nullptr};
    EXPECT_EQ(identifyImage(&d, nullptr, cands, 0, &index, &score, &q, 0, 0, nullptr), NV_BAD_PARAM);
    EXPECT_EQ(identifyImage(&d, nullptr, cands, 2, &index, &score, &q, 0, 0, nullptr), NV_BAD_PARAM);
    // An invalid security word fails as recognition fails, before any template is touched.
    EXPECT_EQ(identifyImage(&d, nullptr, cands, 1, &index, &score, &q, 0x101, 0, nullptr), NV_ALGO_FAILED);
    EXPECT_EQ(enrolAddImage(s.s, &d, nullptr, nullptr, nullptr), NV_BAD_PARAM);
}

// A template of a sensor type the library cannot extract for fails as the extraction does, as
// enrolment for that type does.
TEST_F(AlgApi, SensorTypeWithoutAMatcherFailsAsItsExtraction)
{
    for (const uint32_t type : {1u, 4u, 8u}) {
        SCOPED_TRACE(type);
        FingerTemplate* t = nullptr;
        ASSERT_EQ(newTemp(&t, 10, makeSensorConfig(type, 60, 128)), ALG_OK);
        TemplateHandle h = {t};
        TemplateHandle* cands[] = {&h};
        std::vector<uint8_t> px(128 * 60, 128);
        AlgImageData d = imageRecord(px, 128, 60);
        QualityResult q = {};
        int32_t index = 0, score = 0;
        EXPECT_EQ(identifyImage(&d, nullptr, cands, 1, &index, &score, &q, 0, 0, nullptr), ALG_E_FAILED);
        EXPECT_EQ(index, -1);
        freeTemp(&t);
    }
}

TEST_F(AlgApi, CapacityZeroAcceptsNoImage)
{
    Print p("fvc2002_db3_b/101_1.tif");
    DIRO_REQUIRE_PRINTS(p.ok);
    Session s(0);
    ASSERT_NE(s.s, nullptr);
    std::vector<uint8_t> w = printWindow(p.g, 96, 110, 0);
    AlgImageData d = imageRecord(w);
    QualityResult q = {};
    EXPECT_EQ(enrolAddImage(s.s, &d, nullptr, nullptr, &q), NV_ALGO_FAILED);
    EXPECT_EQ(s.s->accepted, 0);
}

TEST_F(AlgApi, EnrolmentProgressAndTheNinthImage)
{
    Print p("fvc2002_db3_b/101_1.tif");
    DIRO_REQUIRE_PRINTS(p.ok);
    Session s;
    ASSERT_NE(s.s, nullptr);
    for (int32_t i = 0; i < 8; ++i) {
        std::vector<uint8_t> w = printWindow(p.g, kEnrolOffsets[i][0], kEnrolOffsets[i][1], 0);
        AlgImageData d = imageRecord(w);
        QualityResult q = {};
        ASSERT_EQ(enrolAddImage(s.s, &d, nullptr, nullptr, &q), 0u) << i;
        EXPECT_EQ(q.quality, 60u);
        EXPECT_EQ(q.coverage, 100u);
        EXPECT_EQ(s.s->accepted, i + 1);
        EXPECT_EQ(s.s->progress, std::min<uint32_t>((i + 1) * 100 / 8, 100));
        if (i == 0) {
            EXPECT_EQ(s.s->overlap, 0u); // nothing to overlap yet
            EXPECT_EQ(s.s->covered, 0u);
        }
    }
    std::vector<uint8_t> w = printWindow(p.g, 110, 120, 0);
    AlgImageData d = imageRecord(w);
    d.quality = 42;
    QualityResult q = {};
    EXPECT_EQ(enrolAddImage(s.s, &d, nullptr, nullptr, &q), 0u);
    EXPECT_EQ(q.quality, 42u);
    EXPECT_EQ(s.s->accepted, 8);
    EXPECT_EQ(s.s->progress, 100u);
    EXPECT_EQ(s.handle()->tpl->count, 8u);
    // Taking the last image back lowers the progress again.
    EXPECT_EQ(enrolDeleteImage(s.s), 0u);
    EXPECT_EQ(s.s->accepted, 7);
    EXPECT_EQ(s.s->progress, 87u);
    EXPECT_EQ(s.handle()->tpl->count, 7u);
}

// Genuine windows of the other seven impressions of the enrolled finger against windows of
// other fingers, in both data sets. The probes are a 3 x 3 grid of windows, 30 pixels apart, cut
// at the enrolled area's place in each impression. The finger lies 25 to 170 pixels away from
// there in most impressions (the registrations of the next test), so most of these windows
// share little or nothing with the eight enrolled ones: the majority test is on the impression
// that lies best over the enrolled area. The score distributions go to the test log.
TEST_F(AlgApi, GenuineImpressionsMatchAndImpostorsDoNot)
{
    struct SetCase {
        const char* folder;
        double enrolDx, enrolDy;
    };
    const SetCase sets[] = {{"fvc2002_db3_b", 0, 0}, {"fvc2002_db1_b", 44, 37}};
    for (const SetCase& sc : sets) {
        Print enrolled(std::string(sc.folder) + "/101_1.tif");
        DIRO_REQUIRE_PRINTS(enrolled.ok);
        Session s;
        ASSERT_NE(s.s, nullptr);
        ASSERT_TRUE(enrolPrint(s, enrolled.g, sc.enrolDx, sc.enrolDy)) << sc.folder;
        TemplateHandle* cands[] = {s.handle()};
        const double cx = 107 + sc.enrolDx, cy = 110 + sc.enrolDy; // centre window of the enrolled area

        std::vector<int32_t> genuine, impostor;
        int32_t bestHits = 0, impressionsMatched = 0;
        for (int32_t imp = 2; imp <= 8; ++imp) {
            Print p(std::string(sc.folder) + "/101_" + std::to_string(imp) + ".tif");
            ASSERT_TRUE(p.ok);
            int32_t hits = 0;
            for (const double dy : {-30.0, 0.0, 30.0})
                for (const double dx : {-30.0, 0.0, 30.0}) {
                    Outcome o = identifyWindow(printWindow(p.g, cx + dx, cy + dy, 0), cands, 1);
                    ASSERT_TRUE(o.status == 0 || o.status == ALG_E_FAILED || o.status == NV_ALGO_FAILED)
                        << o.status;
                    if (o.status != 0) continue;
                    genuine.push_back(o.score);
                    EXPECT_EQ(o.index, o.score > 0 ? 0 : -1);
                    hits += o.score > 0;
                }
            bestHits = std::max(bestHits, hits);
            impressionsMatched += hits > 0;
        }
        for (int32_t finger = 102; finger <= 110; ++finger)
            for (int32_t imp = 1; imp <= 2; ++imp) {
                Print p(std::string(sc.folder) + "/" + std::to_string(finger) + "_" + std::to_string(imp) +
                        ".tif");
                ASSERT_TRUE(p.ok);
                Outcome o = identifyWindow(printWindow(p.g, cx, cy, 0), cands, 1);
                if (o.status != 0) continue;
                impostor.push_back(o.score);
                EXPECT_LE(o.score, 0) << sc.folder << " finger " << finger << "_" << imp;
                EXPECT_EQ(o.index, -1);
            }
        const std::string line = scoreLine(sc.folder, genuine, impostor);
        RecordProperty(std::string(sc.folder) + "_scores", line);
        EXPECT_GE(impostor.size(), 16u);
        EXPECT_GE(bestHits, 5) << line; // most of the 9 windows
        EXPECT_GE(impressionsMatched, 3) << line;
    }
}

// Impressions of one finger lie up to 170 pixels apart on the sensor that took them, so windows
// cut at the same place of each impression mostly show different parts of the finger (above).
// Here each probe window is placed over the enrolled area through the registration of its
// impression on the enrolled one (first = R(angle) x other + (tx, ty), fitted to within about
// 2 pixels from hundreds of window matches), and turned with it. Impressions 4, 6 and 8 of the
// first set are left out: they show another part of the finger, or too little of it, for any
// window to register.
TEST_F(AlgApi, WindowsOverTheEnrolledAreaMatch)
{
    struct Registration {
        const char* folder;
        int32_t impression;
        double degrees, tx, ty;
    };
    const Registration regs[] = {
        {"fvc2002_db3_b", 2, 0.4, 28.3, 25.1},     {"fvc2002_db3_b", 3, -2.9, 28.9, 1.2},
        {"fvc2002_db3_b", 5, -11.9, -40.8, -74.2}, {"fvc2002_db3_b", 7, -3.5, 16.6, -61.0},
        {"fvc2002_db1_b", 2, 2.3, 40.7, 75.8},     {"fvc2002_db1_b", 3, 0.3, 60.8, 59.9},
        {"fvc2002_db1_b", 4, 11.8, 62.0, -64.3},   {"fvc2002_db1_b", 5, -4.7, 7.0, 167.1},
        {"fvc2002_db1_b", 6, 8.4, -14.2, -131.3},  {"fvc2002_db1_b", 7, 16.2, -34.4, -25.6},
        {"fvc2002_db1_b", 8, 5.5, 78.1, 4.8},
    };
    struct SetCase {
        const char* folder;
        double enrolDx, enrolDy;
    };
    const SetCase sets[] = {{"fvc2002_db3_b", 0, 0}, {"fvc2002_db1_b", 44, 37}};
    const double hx = (kCols - 1) / 2.0, hy = (kRows - 1) / 2.0;
    for (const SetCase& sc : sets) {
        Print enrolled(std::string(sc.folder) + "/101_1.tif");
        DIRO_REQUIRE_PRINTS(enrolled.ok);
        Session s;
        ASSERT_NE(s.s, nullptr);
        ASSERT_TRUE(enrolPrint(s, enrolled.g, sc.enrolDx, sc.enrolDy)) << sc.folder;
        TemplateHandle* cands[] = {s.handle()};
        // Centre of the enrolled area in the enrolled impression.
        const double ex = 107 + hx + sc.enrolDx, ey = 110 + hy + sc.enrolDy;
        int32_t tried = 0, hits = 0;
        std::string line = std::string("[placed] ") + sc.folder;
        for (const Registration& r : regs) {
            if (std::string(r.folder) != sc.folder) continue;
            Print p(std::string(sc.folder) + "/101_" + std::to_string(r.impression) + ".tif");
            ASSERT_TRUE(p.ok);
            const double a = -r.degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
            int32_t n = 0, h = 0;
            for (const double dy : {-20.0, 0.0, 20.0})
                for (const double dx : {-25.0, 0.0, 25.0}) {
                    // The enrolled point, taken back into this impression.
                    const double qx = ex + dx - r.tx, qy = ey + dy - r.ty;
                    const double px = ca * qx - sa * qy, py = sa * qx + ca * qy;
                    std::vector<uint8_t> w = printWindow(p.g, px - hx, py - hy, -r.degrees);
                    if (w.empty()) continue; // runs off this impression
                    Outcome o = identifyWindow(w, cands, 1);
                    ASSERT_TRUE(o.status == 0 || o.status == ALG_E_FAILED || o.status == NV_ALGO_FAILED)
                        << o.status;
                    ++n;
                    h += o.status == 0 && o.score > 0;
                }
            line += " " + std::to_string(r.impression) + ":" + std::to_string(h) + "/" + std::to_string(n);
            tried += n;
            hits += h;
        }
        std::printf("%s\n", line.c_str());
        RecordProperty(std::string(sc.folder) + "_placed", line);
        EXPECT_GE(tried, 27) << line;
        EXPECT_GT(hits * 3, tried * 2) << line; // more than two in three
    }
}

// The first candidate that matches wins; later ones are not tried, earlier ones are left as a
// non-matching identification leaves them.
TEST_F(AlgApi, SecondOfThreeCandidatesMatches)
{
    Print mine("fvc2002_db3_b/101_1.tif"), other("fvc2002_db3_b/105_1.tif"), probe("fvc2002_db3_b/101_1.tif");
    DIRO_REQUIRE_PRINTS(mine.ok && other.ok);
    Session a, b, c;
    ASSERT_TRUE(enrolPrint(a, other.g));
    ASSERT_TRUE(enrolPrint(b, mine.g));
    ASSERT_TRUE(enrolPrint(c, mine.g));
    TemplateHandle* cands[] = {a.handle(), b.handle(), c.handle()};
    const std::vector<int64_t> third = templateState(c.handle()->tpl);
    // A window between the enrolled ones, turned a little: not one of the enrolled images.
    Outcome o = identifyWindow(printWindow(probe.g, 107, 118, 8), cands, 3);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.index, 1) << o.score;
    EXPECT_GT(o.score, 0);
    EXPECT_EQ(algLastIdentify()->matched, b.handle()->tpl);
    EXPECT_EQ(templateState(c.handle()->tpl), third);
}

// A refusal in any candidate comes before recognition has touched the others.
TEST_F(AlgApi, RefusedCandidateLeavesTheOthersUnchanged)
{
    Print mine("fvc2002_db3_b/101_1.tif");
    DIRO_REQUIRE_PRINTS(mine.ok);
    Session a;
    ASSERT_TRUE(enrolPrint(a, mine.g));
    // A template of another sensor size.
    FingerTemplate* other = nullptr;
    ASSERT_EQ(newTemp(&other, 40, makeSensorConfig(62, 96, 96)), ALG_OK);
    TemplateHandle otherHandle = {other};
    const std::vector<int64_t> before = templateState(a.handle()->tpl);
    TemplateHandle* cands[] = {a.handle(), &otherHandle};
    Outcome o = identifyWindow(printWindow(mine.g, 150, 150, 0), cands, 2);
    EXPECT_EQ(o.status, NV_BAD_PARAM);
    EXPECT_EQ(templateState(a.handle()->tpl), before);
    freeTemp(&other);
}

// A matched template that the caller deletes is forgotten: the next study cannot reach it.
TEST_F(AlgApi, DeletedTemplateIsForgotten)
{
    Print mine("fvc2002_db3_b/101_1.tif");
    DIRO_REQUIRE_PRINTS(mine.ok);
    auto* s = new Session;
    ASSERT_TRUE(enrolPrint(*s, mine.g));
    TemplateHandle* cands[] = {s->handle()};
    Outcome o = identifyWindow(printWindow(mine.g, 107, 118, 8), cands, 1);
    ASSERT_EQ(o.status, 0u);
    ASSERT_GT(o.score, 0);
    EXPECT_EQ(algLastIdentify()->matched, s->handle()->tpl);
    delete s; // enrolFinish frees the template
    EXPECT_EQ(algLastIdentify()->matched, nullptr);
    uint32_t n = 7;
    templateStudy(&n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(algLastIdentify()->probe, nullptr);
}

// The units of one template as probes against another.
TEST_F(AlgApi, TemplateAgainstTemplate)
{
    Print mine("fvc2002_db3_b/101_1.tif"), other("fvc2002_db3_b/106_1.tif");
    DIRO_REQUIRE_PRINTS(mine.ok && other.ok);
    Session a, b, c;
    ASSERT_TRUE(enrolPrint(a, mine.g));
    ASSERT_TRUE(enrolPrint(b, mine.g, 9, 7)); // the same finger, shifted windows
    ASSERT_TRUE(enrolPrint(c, other.g));
    int32_t index = -2;
    EXPECT_EQ(identifytemplate(a.handle(), b.handle(), nullptr, &index), 0u);
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 8);
    EXPECT_EQ(identifytemplate(a.handle(), c.handle(), nullptr, &index), 0u);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(identifytemplate(a.handle(), nullptr, nullptr, &index), NV_BAD_PARAM);
    EXPECT_EQ(identifytemplate(a.handle(), b.handle(), nullptr, nullptr), NV_BAD_PARAM);
    EXPECT_EQ(identifyUpdate(), 0u);
}

TEST_F(AlgApi, VersionAndQualityQueries)
{
    char buf[64];
    std::memset(buf, 0x5A, sizeof(buf));
    EXPECT_EQ(getAlgorithmVersion(buf), 0u);
    EXPECT_STREQ(buf, "Tarsel_v_3.00.21.01");
    EXPECT_EQ(buf[20], 0x5A); // 20 bytes written, no more
    EXPECT_EQ(getAlgorithmVersion(nullptr), NV_BAD_PARAM);

    Print p("fvc2002_db3_b/101_1.tif");
    DIRO_REQUIRE_PRINTS(p.ok);
    std::vector<uint8_t> w = printWindow(p.g, 96, 110, 0);
    AlgImageData d = imageRecord(w);
    d.quality = d.coverage = 0;
    QualityResult q = {};
    getQuality(&d, &q);
    EXPECT_GT(q.quality, 0u);
    EXPECT_LE(q.coverage, 100u);
    EXPECT_EQ(d.quality, q.quality);
    EXPECT_EQ(d.coverage, q.coverage);
    // Refused records leave the result alone.
    QualityResult untouched = {11, 22};
    AlgImageData bad = d;
    bad.data = nullptr;
    getQuality(&bad, &untouched);
    bad = d;
    bad.length = 10;
    getQuality(&bad, &untouched);
    EXPECT_EQ(untouched.coverage, 11u);
    EXPECT_EQ(untouched.quality, 22u);
    getQuality(&d, nullptr);
}

// Sensor type 10 (64 x 80 frames, rule set B): windows of that size cut from the same prints,
// the probes placed over the enrolled area through the registrations above.
class AlgApiSetB : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ppp_param_init(10), 0u); }
    void TearDown() override { ppp_param_init(0); }
};

TEST_F(AlgApiSetB, GenuineWindowsMatchAndImpostorsDoNot)
{
    constexpr uint32_t cols = kSmallPrintCols, rows = kSmallPrintRows;
    const double hx = (cols - 1) / 2.0, hy = (rows - 1) / 2.0;
    struct Registration {
        int32_t impression;
        double degrees, tx, ty;
    };
    struct SetCase {
        const char* folder;
        double enrolDx, enrolDy;
        std::vector<Registration> regs;
    };
    const SetCase sets[] = {
        {"fvc2002_db3_b",
         0,
         0,
         {{2, 0.4, 28.3, 25.1}, {3, -2.9, 28.9, 1.2}, {5, -11.9, -40.8, -74.2}, {7, -3.5, 16.6, -61.0}}},
        {"fvc2002_db1_b",
         44,
         37,
         {{2, 2.3, 40.7, 75.8},
          {3, 0.3, 60.8, 59.9},
          {4, 11.8, 62.0, -64.3},
          {7, 16.2, -34.4, -25.6},
          {8, 5.5, 78.1, 4.8}}},
    };
    for (const SetCase& sc : sets) {
        Print enrolled(std::string(sc.folder) + "/101_1.tif");
        DIRO_REQUIRE_PRINTS(enrolled.ok);
        Session s;
        ASSERT_NE(s.s, nullptr);
        ASSERT_TRUE(enrolPrint(s, enrolled.g, sc.enrolDx, sc.enrolDy, cols, rows)) << sc.folder;
        ASSERT_EQ(s.handle()->tpl->sensorType, 10u);
        TemplateHandle* cands[] = {s.handle()};
        const double ex = 107 + (kCols - 1) / 2.0 + sc.enrolDx, ey = 110 + (kRows - 1) / 2.0 + sc.enrolDy;
        std::vector<int32_t> genuine, impostor;
        for (const Registration& r : sc.regs) {
            Print p(std::string(sc.folder) + "/101_" + std::to_string(r.impression) + ".tif");
            ASSERT_TRUE(p.ok);
            const double a = -r.degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
            for (const double dy : {-15.0, 0.0, 15.0})
                for (const double dx : {-20.0, 0.0, 20.0}) {
                    const double qx = ex + dx - r.tx, qy = ey + dy - r.ty;
                    const double px = ca * qx - sa * qy, py = sa * qx + ca * qy;
                    std::vector<uint8_t> w = printWindow(p.g, px - hx, py - hy, -r.degrees, cols, rows);
                    if (w.empty()) continue;
                    Outcome o = identifyWindow(w, cands, 1, cols, rows);
                    ASSERT_TRUE(o.status == 0 || o.status == NV_ALGO_FAILED) << o.status;
                    if (o.status != 0) continue;
                    genuine.push_back(o.score);
                    EXPECT_EQ(o.index, o.score > 0 ? 0 : -1);
                }
        }
        for (int32_t finger = 102; finger <= 110; ++finger)
            for (int32_t imp = 1; imp <= 2; ++imp) {
                Print p(std::string(sc.folder) + "/" + std::to_string(finger) + "_" + std::to_string(imp) +
                        ".tif");
                ASSERT_TRUE(p.ok);
                for (const double dx : {-20.0, 20.0}) {
                    Outcome o = identifyWindow(printWindow(p.g, ex + dx - hx, ey - hy, 0, cols, rows), cands,
                                               1, cols, rows);
                    if (o.status != 0) continue;
                    impostor.push_back(o.score);
                    EXPECT_LE(o.score, 0) << sc.folder << " finger " << finger << "_" << imp;
                    EXPECT_EQ(o.index, -1);
                }
            }
        const auto hits = std::count_if(genuine.begin(), genuine.end(), [](int32_t v) { return v > 0; });
        const std::string line = scoreLine(sc.folder, genuine, impostor);
        RecordProperty(std::string(sc.folder) + "_setb_scores", line);
        EXPECT_GE(genuine.size(), 27u) << line;
        EXPECT_GE(impostor.size(), 30u) << line;
        EXPECT_GT(hits * 2, static_cast<std::ptrdiff_t>(genuine.size())) << line; // most genuine windows
    }
}
