// The words of a packed template that identification computes with: a template crafted with a
// value that no enrolment can give (the CRC fixed) is refused when it is read; the extremes an
// enrolment can give are read and identified against. The templates are enrolled from a real
// print in each sensor preset the main matcher serves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/template_pack.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "print_units.h"

namespace {

struct Preset {
    int32_t index;
    uint32_t cols, rows;
};

// The presets whose sensor types the main matcher serves, with their sensor sizes.
constexpr Preset kPresets[] = {{0, 108, 88}, {1, 176, 64}, {3, 132, 112}, {8, 96, 96}};

// Eight windows of one impression around the finger's centre (offsets of the window's corner for
// a 108 x 88 window; other sizes keep the same centres).
constexpr double kEnrolOffsets[8][2] = {{96, 110}, {118, 110}, {96, 130}, {118, 132},
                                        {76, 100}, {140, 118}, {100, 88}, {80, 128}};

// The packed template enrolled from the print in the preset, or empty.
std::vector<uint8_t> enrolPacked(const GreyImage& g, const Preset& p)
{
    uint32_t capacity = 50;
    EnrolSession* s = enrolStartEx(&capacity);
    if (s == nullptr) return {};
    const double cx = (108.0 - p.cols) / 2, cy = (88.0 - p.rows) / 2;
    for (const auto& o : kEnrolOffsets) {
        std::vector<uint8_t> w = printWindow(g, o[0] + cx, o[1] + cy, 0, p.cols, p.rows);
        if (w.empty()) break;
        AlgImageData d = printImageRecord(w, p.cols, p.rows);
        QualityResult q = {};
        enrolAddImage(s, &d, nullptr, nullptr, &q);
    }
    std::vector<uint8_t> packed;
    TemplateHandle* h = nullptr;
    if (s->progress == 100 && enrolGetTemplate(s, &h) == NV_OK) {
        packed.resize(templateGetPackedSize(h));
        if (templatePack(h, packed.data()) != NV_OK) packed.clear();
    }
    enrolFinish(s);
    return packed;
}

enum class Word { Quality, Coverage, DefectLevel };

void setWord(FeatureUnit* u, Word w, uint32_t v)
{
    switch (w) {
    case Word::Quality:
        u->quality = v;
        break;
    case Word::Coverage:
        u->coverage = v;
        break;
    case Word::DefectLevel:
        u->defectLevel = v;
        break;
    }
}

// The template with the word of every unit set to v, packed again (length and CRC follow).
std::vector<uint8_t> crafted(const std::vector<uint8_t>& packed, Word w, uint32_t v)
{
    TemplateHandle* h = nullptr;
    if (templateUnPack(packed.data(), static_cast<int32_t>(packed.size()), nullptr, &h) != NV_OK) return {};
    for (uint32_t k = 0; k < h->tpl->count; ++k)
        setWord(h->tpl->units[k], w, v);
    std::vector<uint8_t> b(templateGetPackedSize(h));
    if (templatePack(h, b.data()) != NV_OK) b.clear();
    templateDelete(h);
    return b;
}

} // namespace

TEST(TemplateValues, WordsNoEnrolmentGivesAreRefusedAndTheExtremesIdentify)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    struct Case {
        const char* what;
        Word word;
        uint32_t value;
        bool read;
    };
    const Case cases[] = {
        {"quality 0", Word::Quality, 0, true},
        {"quality 100", Word::Quality, 100, true},
        {"quality 101", Word::Quality, 101, false},
        {"quality 0x7FFFFFFF", Word::Quality, 0x7FFFFFFF, false},
        {"quality 0xFFFFFFFF", Word::Quality, 0xFFFFFFFF, false},
        {"coverage 100", Word::Coverage, 100, true},
        {"coverage 0x7FFFFFFF", Word::Coverage, 0x7FFFFFFF, false},
        {"defect level 255", Word::DefectLevel, 255, true},
        {"defect level 256", Word::DefectLevel, 256, false},
        {"defect level 0x7FFFFFFF", Word::DefectLevel, 0x7FFFFFFF, false},
    };
    for (const Preset& p : kPresets) {
        ASSERT_EQ(ppp_param_init(p.index), 0u);
        const std::vector<uint8_t> packed = enrolPacked(g, p);
        ASSERT_FALSE(packed.empty()) << "preset " << p.index;
        // A genuine probe: the centre of the enrolled area.
        std::vector<uint8_t> w =
            printWindow(g, 107 + (108.0 - p.cols) / 2, 110 + (88.0 - p.rows) / 2, 0, p.cols, p.rows);
        AlgImageData probe = printImageRecord(w, p.cols, p.rows);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("preset ") + std::to_string(p.index) + ", " + c.what);
            const std::vector<uint8_t> b = crafted(packed, c.word, c.value);
            ASSERT_FALSE(b.empty());
            TemplateHandle* h = nullptr;
            const uint32_t rc = templateUnPack(b.data(), static_cast<int32_t>(b.size()), nullptr, &h);
            EXPECT_EQ(rc, c.read ? NV_OK : TPL_E_FORMAT);
            if (h == nullptr) continue;
            EXPECT_TRUE(c.read) << "a refused template is handed out";
            int32_t index = -2, score = 0;
            QualityResult q = {};
            EXPECT_EQ(identifyImage(&probe, nullptr, &h, 1, &index, &score, &q, 0, 0, nullptr), NV_OK);
            // The probe is genuine: its match runs through the acceptance rules.
            EXPECT_EQ(index, 0);
            templateDelete(h);
        }
    }
    ppp_param_init(0);
}
