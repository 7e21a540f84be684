// Golden outputs of the algorithm library on the shared prints. Preprocessing, feature
// extraction, enrolment and identification run over fixed windows of real prints; every byte they
// hand out (images, masks, records, feature units, packed templates, scores) is folded into one
// digest per step and compared with the table below, which the library wrote before any of its
// speed work. A digest that changes is a result that changed: however the library computes, it
// must give the same bytes. The table is golden_outputs.txt beside this file; DIRO_GOLDEN_PRINT=1
// prints the lines of the digests the run got, in its format.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/feature_unit.h"
#include "algorithm/preprocess/alg_crc32.h"
#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "print_units.h"
#include "tools/diro-host/print_frame.h"

namespace {

#ifndef DIRO_GOLDEN_FILE
#error "the build passes DIRO_GOLDEN_FILE, the checked-in table of golden digests"
#endif

// The table: one line a step, its name and its digest in hex.
std::map<std::string, uint64_t> readGoldenTable()
{
    std::map<std::string, uint64_t> table;
    std::ifstream in(DIRO_GOLDEN_FILE);
    std::string step, hex;
    while (in >> step >> hex)
        table[step] = std::stoull(hex, nullptr, 16);
    return table;
}

// FNV-1a over 64 bits.
class Digest {
public:
    void bytes(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i)
            h_ = (h_ ^ b[i]) * 0x100000001b3ull;
    }
    // Only for records without padding.
    template <typename T> void value(const T& v)
    {
        static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>);
        bytes(&v, sizeof v);
    }
    void image(const AlgImage* img)
    {
        value(static_cast<uint8_t>(img != nullptr));
        if (img == nullptr) return;
        for (const uint32_t w : {img->cols, img->rows, img->step, img->size, img->type})
            value(w);
        bytes(img->data, img->size);
    }
    uint64_t get() const { return h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ull;
};

// Compares the steps of one test (their names start with the prefix) with the table; at the end
// every table entry of the prefix must have been met, so that no step goes missing unnoticed.
class GoldenCheck {
public:
    explicit GoldenCheck(std::string prefix) : prefix_(std::move(prefix))
    {
        static const std::map<std::string, uint64_t> table = readGoldenTable();
        EXPECT_FALSE(table.empty()) << "no golden digests in " << DIRO_GOLDEN_FILE;
        for (const auto& [step, digest] : table)
            if (step.rfind(prefix_, 0) == 0) expected_[step] = digest;
        print_ = std::getenv("DIRO_GOLDEN_PRINT") != nullptr;
    }
    ~GoldenCheck()
    {
        for (const auto& [step, digest] : expected_)
            if (met_.count(step) == 0) ADD_FAILURE() << "golden step " << step << " was not run";
    }
    GoldenCheck(const GoldenCheck&) = delete;
    GoldenCheck& operator=(const GoldenCheck&) = delete;

    void step(const std::string& name, const Digest& d)
    {
        const std::string full = prefix_ + name;
        if (print_) std::printf("%s %016llx\n", full.c_str(), static_cast<unsigned long long>(d.get()));
        met_.insert(full);
        const auto it = expected_.find(full);
        if (it == expected_.end()) {
            ADD_FAILURE() << "no golden digest for " << full;
            return;
        }
        EXPECT_EQ(d.get(), it->second) << full << " gives other bytes than the library did";
    }

private:
    std::string prefix_;
    std::map<std::string, uint64_t> expected_;
    std::set<std::string> met_;
    bool print_ = false;
};

struct Size {
    uint32_t cols, rows;
};

Size presetSize(int32_t preset)
{
    ppp_param_init(preset);
    return {preprocess_params()->sensorCol, preprocess_params()->sensorRow};
}

// A window of a print: its offset from the centre of the print.
struct Window {
    const char* print;
    int32_t dx, dy;
};

class Prints {
public:
    // False when a print cannot be read.
    bool load(const std::vector<Window>& windows)
    {
        for (const Window& w : windows)
            if (images_.count(w.print) == 0 && !loadPrintImage(w.print, &images_[w.print])) return false;
        return true;
    }
    const GreyImage& image(const char* print) const { return images_.at(print); }
    // The top-left corner of the window, kept inside the print with a column and a row to spare
    // (the bilinear window of printWindow reads one beyond).
    void corner(const Window& w, Size s, uint32_t* x0, uint32_t* y0) const
    {
        const GreyImage& g = image(w.print);
        const int64_t x = (static_cast<int64_t>(g.cols) - s.cols) / 2 + w.dx;
        const int64_t y = (static_cast<int64_t>(g.rows) - s.rows) / 2 + w.dy;
        *x0 = static_cast<uint32_t>(std::clamp<int64_t>(x, 0, static_cast<int64_t>(g.cols) - s.cols - 1));
        *y0 = static_cast<uint32_t>(std::clamp<int64_t>(y, 0, static_cast<int64_t>(g.rows) - s.rows - 1));
    }
    std::vector<uint8_t> grey(const Window& w, Size s) const
    {
        uint32_t x0, y0;
        corner(w, s, &x0, &y0);
        std::vector<uint8_t> px;
        cutWindow(image(w.print), x0, y0, s.cols, s.rows, &px);
        return px;
    }

private:
    std::map<std::string, GreyImage> images_;
};

void digestRecord(Digest* d, const AlgImageData& r)
{
    d->value(r.cols);
    d->value(r.rows);
    d->value(r.length);
    d->value(r.quality);
    d->value(r.coverage);
    d->bytes(r.data, r.length);
}

void digestUnit(Digest* d, const FeatureUnit* u)
{
    d->value(static_cast<uint8_t>(u != nullptr));
    if (u == nullptr) return;
    d->value(u->cols);
    d->value(u->rows);
    for (const AlgImage* img : {u->image1, u->image2, u->image3, u->image4, u->packedMask, u->defectImage})
        d->image(img);
    d->bytes(u->blockMap, sizeof(u->blockMap));
    d->value(u->keypointCount);
    if (u->keypointCount > 0) d->bytes(u->keypoints, sizeof(KeypointRecord) * u->keypointCount);
    for (const uint32_t w :
         {u->mainMember, u->firstRelation, u->kind0Count, u->quality, u->coverage,
          static_cast<uint32_t>(u->state), u->uniqueArea, u->ageRank, u->replacements, u->hits, u->reserved20,
          u->overlapCount, u->statusValue, u->defectLevel, u->defectFlag, u->keypointCapacity})
        d->value(w);
    d->value(u->reserved23);
    d->value(u->liveness);
}

void digestPacked(Digest* d, TemplateHandle* h)
{
    const uint32_t size = templateGetPackedSize(h);
    std::vector<uint8_t> blob(size);
    d->value(size);
    d->value(size == 0 ? NV_FAILED : templatePack(h, blob.data()));
    d->bytes(blob.data(), blob.size());
}

// A liveness model file of fixed pseudo-random weights for every table, so that the classifier
// runs every histogram it has (the filter bank too) and its decision depends on them.
class LivenessModelFile {
public:
    LivenessModelFile()
    {
        std::vector<uint8_t> v = {'L', 'V', 'M', 'D'};
        auto put = [&v](uint32_t w) {
            for (int k = 0; k < 4; ++k)
                v.push_back(static_cast<uint8_t>(w >> (8 * k)));
        };
        struct Section {
            uint32_t id, count;
            int32_t range;
        };
        std::vector<Section> sections = {{kLivenessSectionFilters, kLivenessFilterCoeffs, 9}};
        for (const uint32_t type : {0u, 1u, 2u})
            sections.push_back({kLivenessSectionModel1 + (type == 0   ? 0
                                                          : type == 1 ? 2
                                                                      : 5),
                                kLbpBins, 2000});
        for (uint32_t band = 0; band < kLivenessBands; ++band) {
            sections.push_back({kLivenessSectionModel2Lbp + band, kLbpBins, 2000});
            sections.push_back({kLivenessSectionModel2Code + band, kFilterCodeBins, 2000});
        }
        put(kLivenessModelVersion);
        put(static_cast<uint32_t>(sections.size()));
        uint32_t x = 12345;
        for (const Section& s : sections) {
            put(s.id);
            put(s.count);
            for (uint32_t i = 0; i < s.count; ++i) {
                x = x * 1103515245u + 12345u;
                put(static_cast<uint32_t>(static_cast<int32_t>((x >> 8) % (2 * s.range + 1)) - s.range));
            }
        }
        put(algCrc32(v.data(), static_cast<uint32_t>(v.size())));
        path_ = (std::filesystem::temp_directory_path() / ("diro-golden-model-" + std::to_string(getpid())))
                    .string();
        writeBytes(path_, v);
        setenv(kLivenessModelEnv, path_.c_str(), 1);
        ok_ = preprocess_liveness_model_reload() == ALG_OK;
    }
    ~LivenessModelFile()
    {
        unsetenv(kLivenessModelEnv);
        preprocess_liveness_model_reload();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    LivenessModelFile(const LivenessModelFile&) = delete;
    LivenessModelFile& operator=(const LivenessModelFile&) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// The preprocessing from a fresh start: parameters of the preset, calibration data, gain state
// and defect ring as after loading the library.
void startPreprocessing(int32_t preset)
{
    ppp_param_init(preset);
    preprocessor_exit();
    preprocess_init_calidata();
    preprocess_gain_state_clear();
    std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
}

uint32_t takeBase(Size s)
{
    std::vector<uint16_t> base = diro::host::printBaseFrame(s.cols * s.rows);
    PplibFrameRecord rec{};
    rec.data = base.data();
    rec.rows = s.rows;
    rec.cols = s.cols;
    return preprocessor_init(&rec);
}

// The raw frame of a print window through the preprocessing (the image in *px, its record in
// *out): the pipeline's result.
uint32_t preprocessWindow(const Prints& prints, const Window& w, Size s, const uint32_t* enrolFlag,
                          DefectMask* mask, LivenessInfo* live, QualityResult* q, int8_t mode,
                          std::vector<uint8_t>* px, AlgImageData* out)
{
    const uint32_t n = s.cols * s.rows;
    std::vector<uint16_t> frame = diro::host::printFrame(prints.grey(w, s).data(), s.cols, s.rows);
    AlgImageData in{};
    in.data = reinterpret_cast<uint8_t*>(frame.data());
    in.cols = static_cast<int16_t>(s.cols);
    in.rows = static_cast<int16_t>(s.rows);
    in.bits = 16;
    in.channels = 1;
    in.length = n * 2;
    in.frame_count = 1;
    px->assign(n, 0xA5);
    *out = in;
    out->data = px->data();
    out->bits = 8;
    out->length = n;
    return preprocessor(&in, enrolFlag, mask, live, out, q, mode);
}

// Windows of the preprocessing runs: centres, the edge of the finger (partly touched), and the
// bare background of the optical prints (nothing touched).
const std::vector<Window> kPreprocessWindows = {
    {"fvc2002_db1_b/101_1.tif", 0, 0},      {"fvc2002_db1_b/102_1.tif", 0, 0},
    {"fvc2002_db1_b/103_2.tif", -90, 0},    {"fvc2002_db1_b/104_3.tif", 0, -140},
    {"fvc2002_db1_b/105_1.tif", 20, 30},    {"fvc2002_db1_b/106_4.tif", -200, -200},
    {"fvc2002_db3_b/101_1.tif", 0, 0},      {"fvc2002_db3_b/102_2.tif", 30, -20},
    {"fvc2002_db3_b/103_1.tif", -120, 100}, {"fvc2002_db3_b/104_5.tif", 0, 0},
    {"fvc2002_db1_b/107_2.tif", 60, 60},    {"fvc2002_db3_b/105_3.tif", -40, 0},
};

struct GoldenTest : ::testing::Test {
    void TearDown() override
    {
        uint32_t n = 0;
        templateStudy(&n);
        preprocessor_exit();
        preprocess_gain_state_clear();
        std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
    }
};

// Four rounds over the windows, so that the gain learns past its first frames; the frames vary
// the enrolment flag, the mode, and whether a mask and a liveness record are asked for.
TEST_F(GoldenTest, Preprocessing)
{
    Prints prints;
    DIRO_REQUIRE_PRINTS(prints.load(kPreprocessWindows));
    LivenessModelFile model;
    ASSERT_TRUE(model.ok());
    GoldenCheck check("pre/");
    for (const int32_t preset : {0, 3, 5, 7, 8, 10}) {
        const Size s = presetSize(preset);
        startPreprocessing(preset);
        const std::string p = std::to_string(preset) + "/";
        {
            Digest d;
            d.value(takeBase(s));
            check.step(p + "base", d);
        }
        for (uint32_t k = 0; k < 4 * kPreprocessWindows.size(); ++k) {
            const Window& w = kPreprocessWindows[k % kPreprocessWindows.size()];
            auto mask = std::make_unique<DefectMask>();
            std::memset(mask->bytes, 0x5A, sizeof(mask->bytes));
            LivenessInfo live{1, 2, 3, 4, 5, k % 7 == 6 ? 0u : 1u, 6};
            QualityResult q{77, 77};
            const uint32_t enrol = k % 3 == 0 ? 1 : 0;
            std::vector<uint8_t> px;
            AlgImageData out;
            const uint32_t rc = preprocessWindow(prints, w, s, k % 5 == 4 ? nullptr : &enrol,
                                                 k % 8 == 7 ? nullptr : mask.get(), &live, &q,
                                                 static_cast<int8_t>(k % 9 == 8 ? 1 : 0), &px, &out);
            Digest d;
            d.value(rc);
            d.value(q);
            digestRecord(&d, out);
            d.bytes(mask->bytes, sizeof(mask->bytes));
            d.value(live);
            char name[16];
            std::snprintf(name, sizeof name, "%02u", k);
            check.step(p + name, d);
        }
        std::vector<uint8_t> blob(preprocess_get_calidata_len());
        uint32_t length = static_cast<uint32_t>(blob.size());
        Digest d;
        d.value(preprocess_save_calidata(blob.data(), &length));
        d.bytes(blob.data(), length);
        check.step(p + "calidata", d);
    }
}

// Sensor types with a matcher: the preset and the prints of its windows.
struct MatchPreset {
    int32_t preset;
    const char* set;
};

// Windows of each preset's sensor type, extracted for enrolment and for identification. (The
// windows are whole pixels of the prints: no floating point goes into the inputs.)
TEST_F(GoldenTest, FeatureExtraction)
{
    const std::vector<Window> windows = {
        {"fvc2002_db1_b/101_1.tif", 0, 0},     {"fvc2002_db1_b/102_3.tif", 25, -10},
        {"fvc2002_db1_b/108_6.tif", -30, 40},  {"fvc2002_db1_b/104_2.tif", -95, 0},
        {"fvc2002_db3_b/101_2.tif", 0, 0},     {"fvc2002_db3_b/106_7.tif", 15, 20},
        {"fvc2002_db3_b/110_8.tif", -20, -30}, {"fvc2002_db3_b/103_4.tif", 0, 110},
    };
    Prints prints;
    DIRO_REQUIRE_PRINTS(prints.load(windows));
    GoldenCheck check("feature/");
    for (const int32_t preset : {0, 1, 3, 7, 8, 10}) {
        const Size s = presetSize(preset);
        const uint32_t type = preprocess_params()->sensorType;
        PrintTemplate t(50, type, s.rows, s.cols);
        ASSERT_NE(t.t, nullptr) << preset;
        for (size_t k = 0; k < windows.size(); ++k) {
            uint32_t x0, y0;
            prints.corner(windows[k], s, &x0, &y0);
            for (const int32_t mode : {kExtractEnrol, kExtractIdentify}) {
                UnitHolder u(printUnit(t.t, prints.image(windows[k].print), x0, y0, 0, mode, s.cols, s.rows));
                Digest d;
                digestUnit(&d, u.u);
                char name[48];
                std::snprintf(name, sizeof name, "%d/%zu/%s", preset, k,
                              mode == kExtractEnrol ? "enrol" : "identify");
                check.step(name, d);
            }
        }
    }
}

// The matcher's image of a print window as diro-host hands it over: the window's raw frame
// through the preprocessing, with the defect mask and the liveness record it made.
struct Capture {
    uint32_t rc;
    std::vector<uint8_t> px;
    DefectMask mask;
    LivenessInfo live;
    AlgImageData image;
};

std::unique_ptr<Capture> capture(const Prints& prints, const Window& w, Size s, bool enrol)
{
    auto c = std::make_unique<Capture>();
    std::memset(&c->mask, 0, sizeof(c->mask));
    c->live = {};
    c->live.enable = 1;
    const uint32_t flag = enrol ? 1 : 0;
    QualityResult q{};
    c->rc = preprocessWindow(prints, w, s, &flag, &c->mask, &c->live, &q, 0, &c->px, &c->image);
    return c;
}

// Five fingers enrolled from impressions 1-4 (two windows each), then every impression 5-8 of
// them identified against all five templates and studied; the templates are packed after the
// enrolment and after the identifications. The images come as diro-host makes them, through
// one calibration on a flat base.
TEST_F(GoldenTest, EnrolmentAndIdentification)
{
    const MatchPreset presets[] = {{0, "fvc2002_db1_b"}, {10, "fvc2002_db3_b"}, {7, "fvc2002_db1_b"}};
    GoldenCheck check("match/");
    for (const MatchPreset& mp : presets) {
        const Size s = presetSize(mp.preset);
        const int32_t fingerBase = mp.preset == 7 ? 106 : 101;
        std::vector<std::string> names;
        for (int32_t f = 0; f < 5; ++f)
            for (int32_t i = 1; i <= 8; ++i)
                names.push_back(std::string(mp.set) + "/" + std::to_string(fingerBase + f) + "_" +
                                std::to_string(i) + ".tif");
        std::vector<Window> all;
        for (const std::string& n : names)
            all.push_back({n.c_str(), 0, 0});
        Prints prints;
        DIRO_REQUIRE_PRINTS(prints.load(all));
        const int32_t sx = static_cast<int32_t>(s.cols / 7), sy = static_cast<int32_t>(s.rows / 7);
        const std::string p = std::to_string(mp.preset) + "/";
        startPreprocessing(mp.preset);
        ASSERT_EQ(takeBase(s), 0u) << mp.preset;

        std::vector<EnrolSession*> sessions;
        std::vector<TemplateHandle*> handles;
        for (int32_t f = 0; f < 5; ++f) {
            uint32_t capacity = 50;
            EnrolSession* session = enrolStartEx(&capacity);
            ASSERT_NE(session, nullptr);
            sessions.push_back(session);
            for (int32_t k = 0; k < 8; ++k) {
                const Window w = {all[f * 8 + k / 2].print, k % 2 ? sx : 0, k % 2 ? sy : 0};
                const auto c = capture(prints, w, s, true);
                QualityResult q{};
                Digest d;
                d.value(c->rc);
                d.value(enrolAddImage(session, &c->image, &c->mask, &c->live, &q));
                d.value(q);
                for (const uint32_t v : {static_cast<uint32_t>(session->accepted), session->progress,
                                         session->overlap, session->covered})
                    d.value(v);
                check.step(p + "enrol/" + std::to_string(f) + "/" + std::to_string(k), d);
            }
            TemplateHandle* h = nullptr;
            enrolGetTemplate(session, &h);
            handles.push_back(h);
            Digest d;
            digestPacked(&d, h);
            check.step(p + "template/" + std::to_string(f), d);
        }

        for (int32_t f = 0; f < 5; ++f)
            for (int32_t i = 4; i < 8; ++i) {
                const auto c = capture(prints, all[f * 8 + i], s, false);
                int32_t index = 7, score = 7;
                QualityResult q{};
                uint32_t updates = 99;
                Digest d;
                d.value(c->rc);
                d.value(identifyImage(&c->image, &c->mask, handles.data(), 5, &index, &score, &q, 0, 1,
                                      &c->live));
                d.value(index);
                d.value(score);
                d.value(q);
                d.value(templateStudy(&updates));
                d.value(updates);
                check.step(p + "identify/" + std::to_string(f) + "/" + std::to_string(i), d);
            }
        for (int32_t f = 0; f < 5; ++f) {
            Digest d;
            digestPacked(&d, handles[f]);
            check.step(p + "studied/" + std::to_string(f), d);
        }
        for (EnrolSession* session : sessions)
            enrolFinish(session);
    }
}

} // namespace
