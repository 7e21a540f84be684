// The thresholds of three preprocessing steps, each checked at, just below and just above its
// boundary: the choice between the direct and the detrended rendering, the envelope stretch with
// its low-contrast record, and the defect masks of coated sensors. Every expected value follows
// from the rule by hand; the arithmetic is given beside the cases.
#include "algorithm/preprocess/preprocess_pipeline.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/defect_stats.h"
#include "algorithm/preprocess/image_status.h"

namespace {

std::unique_ptr<TouchMaskRecord> fullTouch(uint32_t rows, uint32_t cols)
{
    auto t = std::make_unique<TouchMaskRecord>();
    t->rows = rows;
    t->cols = cols;
    t->touchedPercent = 100;
    std::memset(t->mask, 255, static_cast<size_t>(rows) * cols);
    return t;
}

// Coated geometries: the envelope stretch then works on the plane itself, without smoothing.
SensorGeometry coatedGeometry(uint32_t rows, uint32_t cols, uint32_t type)
{
    return {cols, rows, rows * cols, 1, 0, 1, type, 0};
}

// ---------------------------------------------------------------------------------------------
// Rendering selection.
//
// A selection frame is `lines` lines of kLineLength pixels along the banding axis (rows on the
// row axis, columns on the column axis), fully touched.
//
// Normalised plane: lines alternate 6000 / 4000 in opposite phase (6000 where line + k is even),
// except `flat` lines of 5000 from line 10 on, 7 lines apart; every line is lifted by 300 x
// (line % 7), which the (unmasked) mean removal takes away again. After it every line-wise and
// cross-line window holds 6000 and 4000, so U = 6000 and L = 4000 everywhere and the detrended
// rendering is 0 (6000), 255 (4000) or 255 - 1000 x 255 / 2000 = 128 (flat lines). Its line
// means in Q8 are 1020 x 256 / 8 = 32640 and 1024 x 256 / 8 = 32768: each flat line adds two
// steps of 128, so its banding m2 = flat.
//
// Direct plane: per line a level that zigzags by steps summing to m (line means in Q8 are
// 256 x level, so its banding is m), plus +-80 either aligned with the detrended pattern (their
// similarity is then about 255) or crosswise (++-- along the line, orthogonal to it: similarity 0).
constexpr uint32_t kLineLength = 8;
constexpr uint32_t kSelectLines = 2001;

uint32_t axisOf(uint32_t type)
{
    return (type == 0 || type == 2 || type == 3 || type == 20) ? kAxisRows : kAxisCols;
}

struct SelectFrame {
    uint32_t axis;
    uint32_t lines;
    SensorGeometry g;
    std::unique_ptr<CalibParam> calib = std::make_unique<CalibParam>();
    std::unique_ptr<TouchMaskRecord> touch;

    SelectFrame(uint32_t type, uint32_t lineCount)
        : axis(axisOf(type)), lines(lineCount),
          g(axis == kAxisRows ? coatedGeometry(lines, kLineLength, type)
                              : coatedGeometry(kLineLength, lines, type)),
          touch(fullTouch(g.rows, g.cols))
    {
    }
    size_t at(uint32_t line, uint32_t k) const
    {
        return axis == kAxisRows ? static_cast<size_t>(line) * kLineLength + k
                                 : static_cast<size_t>(k) * lines + line;
    }
    static bool flatLine(uint32_t line, uint32_t flat)
    {
        return line >= 10 && (line - 10) % 7 == 0 && (line - 10) / 7 < flat;
    }
    uint8_t detrendedAt(uint32_t line, uint32_t k, uint32_t flat) const
    {
        return flatLine(line, flat) ? 128 : (line + k) % 2 != 0 ? 255 : 0;
    }
    void fill(uint32_t m, uint32_t flat, bool aligned)
    {
        const uint32_t steps = lines - 1, q = m / steps, r = m % steps;
        int32_t level = 128;
        for (uint32_t line = 0; line < lines; ++line) {
            if (line > 0) {
                const uint32_t i = line - 1;
                const int32_t s = static_cast<int32_t>(q + (i < r ? 1 : 0));
                level += i % 2 == 0 ? s : -s;
            }
            for (uint32_t k = 0; k < kLineLength; ++k) {
                const bool odd = (line + k) % 2 != 0;
                const int32_t z = aligned ? (odd ? 1 : -1) : ((k / 2) % 2 == 0 ? 1 : -1);
                calib->direct[at(line, k)] = static_cast<uint8_t>(level + 80 * z);
                const uint32_t v = flatLine(line, flat) ? 5000 : odd ? 4000 : 6000;
                calib->normalised[at(line, k)] = static_cast<uint16_t>(v + 300 * (line % 7));
            }
        }
    }
};

struct SelectCase {
    const char* what;
    uint32_t type;
    uint32_t m;    // banding of the direct rendering
    uint32_t flat; // banding of the detrended rendering
    bool aligned;  // similar renderings (similarity about 255) or not (0)
    uint32_t thr;
    bool rendered; // the detrended plane is made (m >= thr)
    bool take;
};

TEST(SelectRendering, BandLimitsAndRules)
{
    // Band limits (lo, hi): (2000, 4000) by default, (1600, 3200) for type 62, (3100, 6200) for
    // types 6, 7, 9 and 10. Rules with t = thr: below lo m2 < (t x 205) >> 8 and sim < 235; from
    // lo m2 < ((m - lo) x t x 179 / (hi - lo) + t x 205) >> 8; from hi
    // m2 < 2 t (m - hi) / (hi - lo) + ((t x 384) >> 8); from hi + lo always.
    const SelectCase cases[] = {
        {"m below thr: direct, nothing rendered", 0, 5, 0, false, 6, false, false},
        {"m at thr, m2 3 < (5 x 205) >> 8 = 4", 0, 5, 3, false, 5, true, true},
        {"m at thr, m2 4 at (5 x 205) >> 8", 0, 5, 4, false, 5, true, false},
        {"m above thr", 0, 6, 3, false, 5, true, true},
        {"m2 35 < (46 x 205) >> 8 = 36", 0, 100, 35, false, 46, true, true},
        {"m2 36 at (46 x 205) >> 8", 0, 100, 36, false, 46, true, false},
        {"below lo similar renderings stay direct", 0, 5, 0, true, 5, true, false},
        {"lo - 1 similar: direct", 0, 1999, 0, true, 2, true, false},
        {"lo similar: (0 + 410) >> 8 = 1, similarity no longer counts", 0, 2000, 0, true, 2, true, true},
        {"569 x 179 / 2000 = 50; (50 + 205) >> 8 = 0", 0, 2569, 0, false, 1, true, false},
        {"570 x 179 / 2000 = 51; (51 + 205) >> 8 = 1", 0, 2570, 0, false, 1, true, true},
        {"hi - 1: (1999 x 2 x 179 / 2000 + 410) >> 8 = (357 + 410) >> 8 = 2", 0, 3999, 2, false, 2, true,
         false},
        {"hi: (2 x 384) >> 8 = 3", 0, 4000, 2, false, 2, true, true},
        {"hi: (171 x 384) >> 8 = 256, m2 256", 0, 4000, 256, false, 171, true, false},
        {"hi: (171 x 384) >> 8 = 256, m2 255", 0, 4000, 255, false, 171, true, true},
        {"2 x 999 / 2000 + 1 = 1", 0, 4999, 1, false, 1, true, false},
        {"2 x 1000 / 2000 + 1 = 2", 0, 5000, 1, false, 1, true, true},
        {"hi + lo - 1: 2 x 1999 / 2000 + 1 = 2 <= m2 3", 0, 5999, 3, false, 1, true, false},
        {"hi + lo: always", 0, 6000, 3, false, 1, true, true},
        {"type 1 (column axis) lo - 1", 1, 1999, 0, true, 2, true, false},
        {"type 1 lo", 1, 2000, 0, true, 2, true, true},
        {"type 62 lo - 1", 62, 1599, 0, true, 2, true, false},
        {"type 62 lo", 62, 1600, 0, true, 2, true, true},
        {"type 62 hi - 1: (1599 x 358 / 1600 + 410) >> 8 = 2", 62, 3199, 2, false, 2, true, false},
        {"type 62 hi", 62, 3200, 2, false, 2, true, true},
        {"type 6 lo - 1", 6, 3099, 0, true, 2, true, false},
        {"type 6 lo", 6, 3100, 0, true, 2, true, true},
        {"type 7 lo - 1", 7, 3099, 0, true, 2, true, false},
        {"type 7 lo", 7, 3100, 0, true, 2, true, true},
        {"type 9 lo - 1", 9, 3099, 0, true, 2, true, false},
        {"type 9 lo", 9, 3100, 0, true, 2, true, true},
        {"type 10 lo - 1", 10, 3099, 0, true, 2, true, false},
        {"type 10 lo", 10, 3100, 0, true, 2, true, true},
        {"type 6 hi - 1: (3099 x 358 / 3100 + 410) >> 8 = 2", 6, 6199, 2, false, 2, true, false},
        {"type 6 hi", 6, 6200, 2, false, 2, true, true},
    };
    for (const auto& c : cases) {
        SelectFrame f(c.type, kSelectLines);
        f.fill(c.m, c.flat, c.aligned);
        const uint32_t n = f.g.pixels;
        std::memset(f.calib->detrended, 0x5A, n);
        f.calib->modeWord = 7;
        AlgImage* out = createImage(f.g.cols, f.g.rows, kAlgType8);
        ASSERT_NE(out, nullptr);
        std::memset(out->data, 0xEE, n);
        preprocess_select_rendering(f.calib.get(), c.thr, f.axis, out, &f.g, f.touch.get());

        EXPECT_EQ(f.calib->modeWord, c.take ? 1u : 0u) << c.what;
        std::vector<uint8_t> detrended(n, 0x5A);
        if (c.rendered)
            for (uint32_t line = 0; line < f.lines; ++line)
                for (uint32_t k = 0; k < kLineLength; ++k)
                    detrended[f.at(line, k)] = f.detrendedAt(line, k, c.flat);
        EXPECT_EQ(std::memcmp(f.calib->detrended, detrended.data(), n), 0) << c.what;
        const uint8_t* want = c.take ? detrended.data() : f.calib->direct;
        EXPECT_EQ(std::memcmp(out->data, want, n), 0) << c.what;
        destroyImage(&out);
    }
}

TEST(SelectRendering, SimilarityLimitBelowLo)
{
    // 6 lines of 8: direct = 128 + b(line) + 80 z + k w with b = 0, 1, 0, 0, 0, 0 (banding
    // m = 2 = thr), z = +-1 following the detrended pattern, w = ++--++-- crosswise; m2 = 0 <
    // (2 x 205) >> 8 = 1, so the similarity alone decides. Means 6152 / 48 -> 128 and
    // 6120 / 48 -> 127 (deviations 128 / -127 of the detrended): Sxy = 6120 x 80 + 4 = 489604,
    // Sxx = 8 + 48 (6400 + k^2), Syy = 24 (128^2 + 127^2) = 780312, and sim = 256 Sxy /
    // isqrt(Sxx Syy): k = 33: 125338624 / 529628 = 236; k = 34: / 531992 = 235; k = 35: / 534415
    // = 234.
    const struct {
        int32_t k;
        int32_t sim;
        bool take;
    } cases[] = {{33, 236, false}, {34, 235, false}, {35, 234, true}};
    for (const auto& c : cases) {
        SelectFrame f(0, 6);
        f.fill(0, 0, true);
        for (uint32_t line = 0; line < 6; ++line)
            for (uint32_t k = 0; k < kLineLength; ++k) {
                const int32_t z = (line + k) % 2 != 0 ? 1 : -1, w = (k / 2) % 2 == 0 ? 1 : -1;
                f.calib->direct[f.at(line, k)] = static_cast<uint8_t>(128 + (line == 1) + 80 * z + c.k * w);
            }
        AlgImage* out = createImage(f.g.cols, f.g.rows, kAlgType8);
        ASSERT_NE(out, nullptr);
        preprocess_select_rendering(f.calib.get(), 2, f.axis, out, &f.g, f.touch.get());
        EXPECT_EQ(
            preprocess_masked_similarity(f.calib->direct, f.calib->detrended, f.touch->mask, 6, kLineLength),
            c.sim);
        EXPECT_EQ(f.calib->modeWord, c.take ? 1u : 0u) << c.k;
        EXPECT_EQ(std::memcmp(out->data, c.take ? f.calib->detrended : f.calib->direct, 48), 0) << c.k;
        destroyImage(&out);
    }
}

TEST(SelectRendering, MaskedMeanRemovalBelow96Percent)
{
    // One row of 8 with pixel 7 outside the mask. Unmasked removal (96 % and more): mean
    // 45000 / 8 = 5625, the row becomes 5375 3375 5375 3375 5375 3375 5375 8375; pixels 0 and 1
    // see 5375 / 3375 (0, 255), pixels 2-6 also see 8375: 5375 gives 2000 x 255 / 5000 = 102 ->
    // 153. Masked removal (below 96 %): mean 36000 / 7 = 5142 over the mask, 5858 / 3858 and 5000
    // outside: 0 and 255 everywhere. Banding 0 >= thr 0 renders it; nothing is taken.
    const uint8_t unmasked[8] = {0, 255, 153, 255, 153, 255, 153, 255};
    const uint8_t masked[8] = {0, 255, 0, 255, 0, 255, 0, 255};
    const struct {
        uint16_t percent;
        const uint8_t* want;
    } cases[] = {{96, unmasked}, {100, unmasked}, {95, masked}, {0, masked}};
    for (const auto& c : cases) {
        SensorGeometry g = coatedGeometry(1, 8, 0);
        auto calib = std::make_unique<CalibParam>();
        auto touch = fullTouch(1, 8);
        touch->mask[7] = 0;
        touch->touchedPercent = c.percent;
        const uint16_t row[8] = {6000, 4000, 6000, 4000, 6000, 4000, 6000, 9000};
        std::memcpy(calib->normalised, row, sizeof(row));
        std::memset(calib->direct, 100, 8);
        AlgImage* out = createImage(8, 1, kAlgType8);
        ASSERT_NE(out, nullptr);
        preprocess_select_rendering(calib.get(), 0, kAxisRows, out, &g, touch.get());
        EXPECT_EQ(std::memcmp(calib->detrended, c.want, 8), 0) << c.percent;
        EXPECT_EQ(calib->modeWord, 0u);
        destroyImage(&out);
    }
}

// ---------------------------------------------------------------------------------------------
// Envelope stretch. Planes of up to 6 pixels along a line have one 11-pixel window covering the
// whole line; a single row has no diagonal neighbours, so U and L are its running extrema.

std::vector<uint8_t> stretch(uint32_t rows, uint32_t cols, const std::vector<uint16_t>& plane,
                             const std::vector<uint8_t>& mask, ContrastRecord* record)
{
    SensorGeometry g = coatedGeometry(rows, cols, 0);
    auto touch = fullTouch(rows, cols);
    std::memcpy(touch->mask, mask.data(), mask.size());
    std::vector<uint8_t> out(plane.size(), 0xEE);
    EXPECT_TRUE(preprocess_envelope_stretch(plane.data(), out.data(), &g, touch.get(), record));
    return out;
}

TEST(EnvelopeStretch, WindowClampAndFlatEnvelope)
{
    const struct {
        const char* what;
        uint32_t rows, cols;
        std::vector<uint16_t> plane;
        std::vector<uint8_t> mask;
        std::vector<uint8_t> out;
    } cases[] = {
        // Pixels 0-5 see column 0 (L 0, U 500), 6-11 see column 11 (L 500, U 1000).
        {"window of 11",
         1,
         12,
         {0, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 1000},
         std::vector<uint8_t>(12, 255),
         {255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 0}},
        // A line shorter than 11: pixels 4 and 5 see columns 0 and 9 (500 x 255 / 1000 = 127 ->
        // 128), pixels 1-3 only column 0, pixels 6-9 only column 9.
        {"window of 11 on a short line",
         1,
         10,
         {0, 500, 500, 500, 500, 500, 500, 500, 500, 1000},
         std::vector<uint8_t>(10, 255),
         {255, 0, 0, 0, 128, 128, 255, 255, 255, 0}},
        // U 1000, L 0: 333 x 255 / 1000 = 84 -> 171; pixel 1 is outside the mask.
        {"scale and mask", 1, 5, {0, 1000, 333, 1000, 0}, {255, 0, 255, 255, 255}, {255, 255, 171, 0, 255}},
        {"flat envelope renders 0", 1, 3, {777, 777, 777}, {255, 255, 255}, {0, 0, 0}},
        // Centre: its maxPlane is 1000 but the diagonal (0,0) has 100, so U = 100, L = 0 and
        // 500 x 255 / 100 = 1275 clamps to 255 -> 0 (128 without the diagonals).
        {"diagonal upper envelope, clamped high",
         3,
         3,
         {100, 0, 0, 0, 500, 1000, 0, 0, 0},
         std::vector<uint8_t>(9, 255),
         {0, 255, 255, 255, 0, 0, 255, 255, 255}},
        // Centre: minPlane 0, diagonals (0,0) and (2,0) 900: L = 900, U = 1000, (500 - 900) x
        // 255 / 100 = -1020 clamps to 0 -> 255 (128 without the diagonals).
        {"diagonal lower envelope, clamped low",
         3,
         3,
         {900, 1000, 1000, 1000, 500, 0, 1000, 1000, 1000},
         std::vector<uint8_t>(9, 255),
         {255, 0, 0, 0, 255, 255, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stretch(c.rows, c.cols, c.plane, c.mask, nullptr), c.out) << c.what;

    // Each diagonal on its own: 100 in one corner, 1000 in the far column and row, so only
    // that corner's maxPlane (100) lies below the centre's; the centre renders 0 (128 without it).
    const uint16_t corner[3][3] = {{100, 0, 0}, {0, 500, 1000}, {0, 0, 1000}};
    for (const bool flipRows : {false, true})
        for (const bool flipCols : {false, true}) {
            std::vector<uint16_t> plane(9);
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k)
                    plane[r * 3 + k] = corner[flipRows ? 2 - r : r][flipCols ? 2 - k : k];
            EXPECT_EQ(stretch(3, 3, plane, std::vector<uint8_t>(9, 255), nullptr)[4], 0)
                << flipRows << flipCols;
        }
}

TEST(EnvelopeStretch, LowContrastRecord)
{
    // One row of 14: 1000 with 1010 at column 3 and 1000 + x at column 13. Pixels 0-7 see
    // columns up to 12: U - L = 10; pixels 8-13 see column 13: U - L = x. Low contrast is
    // U - L < 50 inside the mask; the flag needs more than 14 / 5 = 2 such pixels and then every
    // mask pixel adds to bin min(U - L, 199).
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const struct {
        const char* what;
        uint16_t x;
        std::vector<int> mask;
        uint32_t count, flag;
        std::vector<std::pair<uint32_t, uint32_t>> bins; // bin, count
    } cases[] = {
        {"x 49 is low", 49, all, 14, 1, {{10, 8}, {49, 6}}},
        {"x 50 is not", 50, all, 8, 1, {{10, 8}, {50, 6}}},
        {"bin 198", 198, all, 8, 1, {{10, 8}, {198, 6}}},
        {"bin 199", 199, all, 8, 1, {{10, 8}, {199, 6}}},
        {"200 goes to bin 199", 200, all, 8, 1, {{10, 8}, {199, 6}}},
        {"2 low pixels do not set the flag", 100, {0, 1, 8, 9, 10, 11, 12, 13}, 2, 0, {}},
        {"3 low pixels do", 100, {0, 1, 2, 8, 9, 10, 11, 12, 13}, 3, 1, {{10, 3}, {100, 6}}},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> plane(14, 1000);
        plane[3] = 1010;
        plane[13] = static_cast<uint16_t>(1000 + c.x);
        std::vector<uint8_t> mask(14, 0);
        for (const int i : c.mask)
            mask[i] = 255;
        auto R = std::make_unique<ContrastRecord>();
        std::memset(R.get(), 0xAB, sizeof(*R));
        const std::vector<uint8_t> out = stretch(1, 14, plane, mask, R.get());

        EXPECT_EQ(R->lowCount, c.count) << c.what;
        EXPECT_EQ(R->flag, c.flag) << c.what;
        EXPECT_EQ(R->pixels, 14u) << c.what;
        EXPECT_EQ(R->lowBin, 100u) << c.what;
        EXPECT_EQ(R->highBin, 100u) << c.what;
        uint32_t hist[200] = {};
        for (const auto& [b, k] : c.bins)
            hist[b] = k;
        EXPECT_EQ(std::memcmp(R->histogram, hist, sizeof(hist)), 0) << c.what;
        for (int i = 0; i < 14; ++i) {
            const bool low = mask[i] != 0 && (i < 8 || c.x < 50);
            EXPECT_EQ(R->lowPlane[i], low ? 255 : 0) << c.what << " " << i;
            // In the mask: 0 at the envelope's top (columns 3 and 13), 255 at its bottom.
            const uint8_t want = mask[i] == 0 ? 255 : (i == 3 || i == 13) ? 0 : 255;
            EXPECT_EQ(out[i], want) << c.what << " " << i;
        }
        EXPECT_EQ(R->lowPlane[14], 0) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// The pipeline (preset 0: 88 x 108, type 0, floating, coated; row axis).

constexpr uint32_t kRows = 88, kCols = 108, kPixels = kRows * kCols;
constexpr uint32_t kConfig = (kCols << 23) | (kRows << 14) | 5u;

struct PipelineRun {
    std::unique_ptr<CalibParam> calib = std::make_unique<CalibParam>();
    AlgImage* image = nullptr;
    uint32_t calibrated = 0, quality = 0, coverage = 0, status = 0xFFFF;
    uint32_t result = 0;

    PipelineRun()
    {
        preprocess_gain_state_clear();
        std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
    }
    ~PipelineRun() { destroyImage(&image); }
    // A flat base frame, then a frame with the given drop (base - frame) per pixel.
    void run(uint16_t base, const std::vector<uint16_t>& drop, uint32_t thr, DefectMask* defects)
    {
        const std::vector<uint16_t> b(kPixels, base);
        ASSERT_EQ(preprocess_frame(&image, b.data(), kPixels * 2, calib.get(), kConfig, &calibrated, thr,
                                   &quality, &coverage, nullptr, nullptr, nullptr, nullptr),
                  kPplibOk);
        ASSERT_EQ(calibrated, 1u);
        std::vector<uint16_t> f(kPixels);
        for (uint32_t i = 0; i < kPixels; ++i)
            f[i] = static_cast<uint16_t>(base - drop[i]);
        result = preprocess_frame(&image, f.data(), kPixels * 2, calib.get(), kConfig, &calibrated, thr,
                                  &quality, &coverage, nullptr, defects, nullptr, &status);
        ASSERT_NE(image, nullptr);
    }
};

struct Rect {
    int32_t row, col, rows, cols;
};

std::vector<uint16_t> dropPlane(uint16_t background, uint16_t value, const std::vector<Rect>& rects)
{
    std::vector<uint16_t> d(kPixels, background);
    for (const Rect& r : rects)
        for (int32_t y = r.row; y < r.row + r.rows; ++y)
            for (int32_t x = r.col; x < r.col + r.cols; ++x)
                d[y * kCols + x] = value;
    return d;
}

// A touch of 50 x 70 (rows 20-69, columns 20-89) whose drop alternates by row: 1000 on odd rows,
// 600 on even ones. It covers 36 % (no gain fold; the normalised plane is the drop), the touch
// threshold is 800 / 5 = 160. Pixels in rows 26-63 and columns 26-83 see U 1000 and L 600 and
// render 0 and 255; each of the 37 row steps there changes the row mean by at least
// (58 - 12) x 255 / 108 = 108, so the direct banding (touch rows 20-69) is at least
// 37 x 108 x 87 / 49 = 7094 > 6000 = hi + lo. Mean removal over the mask flattens every row:
// the detrended rendering is 0 in the touch, 255 outside.
std::vector<uint16_t> stripedTouch()
{
    std::vector<uint16_t> d(kPixels, 0);
    for (uint32_t r = 20; r < 70; ++r)
        for (uint32_t c = 20; c < 90; ++c)
            d[r * kCols + c] = r % 2 != 0 ? 1000 : 600;
    return d;
}

bool inTouch(uint32_t r, uint32_t c)
{
    return r >= 20 && r < 70 && c >= 20 && c < 90;
}

// The reference check may write its status marker into the pixels' lowest bits.
uint8_t high7(uint8_t v)
{
    return v & 0xFE;
}

TEST(PipelineThresholds, SelectionTakesTheDetrendedRenderingOfABandedTouch)
{
    PipelineRun p;
    p.run(3000, stripedTouch(), 800, nullptr);
    EXPECT_EQ(p.calib->modeWord, 1u);
    for (uint32_t r = 1; r < kRows; ++r)
        for (uint32_t c = 0; c < kCols; ++c)
            ASSERT_EQ(high7(p.image->data[r * kCols + c]), inTouch(r, c) ? 0 : 254) << r << "," << c;
}

TEST(PipelineThresholds, ThresholdAboveTheBandingKeepsTheDirectEnvelopeStretch)
{
    PipelineRun p;
    p.run(3000, stripedTouch(), 0xFFFFFFFF, nullptr);
    EXPECT_EQ(p.calib->modeWord, 0u);
    const uint8_t* img = p.image->data;
    for (uint32_t r = 26; r < 64; ++r)
        for (uint32_t c = 26; c < 84; ++c)
            ASSERT_EQ(high7(img[r * kCols + c]), r % 2 != 0 ? 0 : 254) << r << "," << c;
    for (uint32_t r = 1; r < kRows; ++r)
        for (uint32_t c = 0; c < kCols; ++c)
            if (!inTouch(r, c)) {
                ASSERT_EQ(high7(img[r * kCols + c]), 254) << r << "," << c;
            }
    // Row 22 (600): its window of rows 17-27 and its diagonals reach the untouched rows: L 0,
    // 255 - 600 x 255 / 1000 = 102. Row 24: the diagonal in row 25 (rows 20-30) has L 600.
    EXPECT_EQ(high7(img[22 * kCols + 50]), 102);
    EXPECT_EQ(high7(img[24 * kCols + 50]), 254);
}

TEST(PipelineThresholds, FlatTouchIsMarkedAsWeakContrast)
{
    // A full touch dropping 100 everywhere (not a full cover: 100 is not above 100): U = L, the
    // direct rendering is 0, every pixel is low contrast (9504 > 9504 / 5) in bin 0, coverage
    // and quality are 0 and the histogram test marks the image.
    PipelineRun p;
    p.run(3000, std::vector<uint16_t>(kPixels, 100), 800, nullptr);
    EXPECT_EQ(p.result, kPplibWarning);
    EXPECT_EQ(p.status, kImageStatusWeakContrast);
    EXPECT_EQ(p.quality, 0u);
    EXPECT_EQ(p.calib->modeWord, 0u);
    EXPECT_EQ(std::vector<uint8_t>(p.calib->direct, p.calib->direct + kPixels),
              std::vector<uint8_t>(kPixels, 0));
}

// ---------------------------------------------------------------------------------------------
// Defect masks: marking rules with hand-set statistics.

struct DefectPlanes {
    int32_t rows, cols;
    std::vector<uint16_t> diff, crossMax, crossMin, contrast;
    std::vector<uint8_t> area;
    DefectPlanes(int32_t r, int32_t c, uint16_t d, uint16_t con, uint16_t min)
        : rows(r), cols(c), diff(r * c, d), crossMax(r * c, 0), crossMin(r * c, min), contrast(r * c, con),
          area(r * c, 255)
    {
    }
    void set(int32_t y, int32_t x, uint16_t d, uint16_t con, uint16_t min)
    {
        diff[y * cols + x] = d;
        contrast[y * cols + x] = con;
        crossMin[y * cols + x] = min;
    }
    int32_t strong(const DefectStats& st, std::vector<uint8_t>& out) const
    {
        out.assign(rows * cols, 0xEE);
        return detectStrongDefects(&st, diff.data(), crossMax.data(), crossMin.data(), contrast.data(),
                                   area.data(), out.data());
    }
    int32_t weak(const DefectStats& st, std::vector<uint8_t>& out) const
    {
        out.assign(rows * cols, 0xEE);
        return detectWeakDefects(&st, diff.data(), crossMin.data(), contrast.data(), area.data(), out.data());
    }
};

// Statistics of a size x size frame with margin 6: M = Mn = 1000, C 100, max threshold 5000,
// min threshold 500, no variance. The strong rules use Dm 800: 3M - 2Dm = 1400, 2M - Dm = 1200,
// (M - Dm) / 2 + M = 1100. The weak rules use Dm 1201: lowA = (-201 x 3) / 2 + 1000 = -301 +
// 1000 = 699 (toward zero), lowB = 1000 - 201 / 2 = 900.
constexpr int32_t kStrongDm = 800, kWeakDm = 1201;

DefectStats defectStats(int32_t size, int32_t meanDiff)
{
    DefectStats s{};
    s.rows = s.cols = size;
    s.margin = 6;
    s.contrastLimit = 50;
    s.meanCrossMax = s.meanCrossMin = 1000;
    s.meanDiff = meanDiff;
    s.meanContrast = 100;
    s.maxThreshold = 5000;
    s.minThreshold = 500;
    return s;
}

// One probe pixel in a 13 x 13 frame with the statistics of the case.
struct StrongProbe {
    const char* what;
    int32_t maxFlag, maxThreshold, maxVariance, minVariance, contrastVariance, contrastThreshold,
        meanContrast;
    uint16_t d, c;
    bool marked;
    int32_t y = 6, x = 6;
};

struct WeakProbe {
    const char* what;
    int32_t meanDiff, maxVariance, minVariance, contrastVariance, contrastThreshold, sensorType, previous;
    uint16_t d, c, min;
    bool marked;
    int32_t y = 6, x = 6;
};

template <typename Probe>
void expectProbe(const Probe& c, int32_t result, const std::vector<uint8_t>& out, uint8_t value)
{
    EXPECT_EQ(result, c.marked ? 1 : 0) << c.what;
    std::vector<uint8_t> want(13 * 13, 0);
    if (c.marked) want[c.y * 13 + c.x] = value;
    EXPECT_EQ(out, want) << c.what;
}

TEST(DefectRules, StrongMarkingRules)
{
    const StrongProbe cases[] = {
        // what                       flag  thr  maxV  minV  conV   ct     C     d    c  marked
        {"nothing", 0, 5000, 0, 0, 0, 0, 100, 0, 0, false},
        // maxFlag 0: d > threshold and c > C.
        {"flag 0: d 501, c 101", 0, 500, 0, 0, 0, 0, 100, 501, 101, true},
        {"flag 0: d at 500", 0, 500, 0, 0, 0, 0, 100, 500, 101, false},
        {"flag 0: c at 100", 0, 500, 0, 0, 0, 0, 100, 501, 100, false},
        {"flag 1: c > C no longer counts", 1, 500, 0, 0, 0, 0, 100, 501, 101, false},
        // maxFlag 1: d > threshold and c < contrastLimit 50.
        {"flag 1: c 49", 1, 500, 0, 0, 0, 0, 100, 501, 49, true},
        {"flag 1: c at 50", 1, 500, 0, 0, 0, 0, 100, 501, 50, false},
        {"flag 1: d at 500", 1, 500, 0, 0, 0, 0, 100, 500, 49, false},
        // d > threshold, 2c > 3C and maxVariance > 3500 (C 100 and 101: both parities of 3C).
        {"2 x 151 > 300, variance 3501", 1, 500, 3501, 0, 0, 0, 100, 501, 151, true},
        {"2 x 150 at 300", 1, 500, 3501, 0, 0, 0, 100, 501, 150, false},
        {"2 x 152 > 303", 1, 500, 3501, 0, 0, 0, 101, 501, 152, true},
        {"2 x 151 < 303", 1, 500, 3501, 0, 0, 0, 101, 501, 151, false},
        {"variance at 3500", 1, 500, 3500, 0, 0, 0, 100, 501, 151, false},
        {"d at threshold", 1, 500, 3501, 0, 0, 0, 100, 500, 151, false},
        // d > 3M - 2Dm and c > C.
        {"d 1401, c 101", 0, 5000, 0, 0, 0, 0, 100, 1401, 101, true},
        {"d at 1400", 0, 5000, 0, 0, 0, 0, 100, 1400, 101, false},
        {"c at 100", 0, 5000, 0, 0, 0, 0, 100, 1401, 100, false},
        // d > 2M - Dm and c > 2C.
        {"d 1201, c 201", 0, 5000, 0, 0, 0, 0, 100, 1201, 201, true},
        {"d at 1200", 0, 5000, 0, 0, 0, 0, 100, 1200, 201, false},
        {"c at 200", 0, 5000, 0, 0, 0, 0, 100, 1201, 200, false},
        // maxVariance > 4500 and d > (M - Dm) / 2 + M.
        {"variance 4501, d 1101", 0, 5000, 4501, 0, 0, 0, 100, 1101, 0, true},
        {"d at 1100", 0, 5000, 4501, 0, 0, 0, 100, 1100, 0, false},
        {"variance at 4500", 0, 5000, 4500, 0, 0, 0, 100, 1101, 0, false},
        // strict (variances summing above 5000 with a contrast variance above 1800), d > M,
        // c < thrC; thrC = min(contrast threshold, 200) below a contrast variance of 10000.
        // C 1000 keeps the other rules out.
        {"strict: sum 5001, c 199 < 200", 0, 5000, 2000, 1200, 1801, 300, 1000, 1001, 199, true},
        {"strict: d at M", 0, 5000, 2000, 1201, 1801, 300, 1000, 1000, 199, false},
        {"strict: c at 200", 0, 5000, 2000, 1201, 1801, 300, 1000, 1001, 200, false},
        {"not strict: sum at 5000", 0, 5000, 2000, 1199, 1801, 300, 1000, 1001, 199, false},
        {"not strict: contrast variance 1800", 0, 5000, 2000, 1202, 1800, 300, 1000, 1001, 199, false},
        {"contrast variance 10000: thrC 300", 0, 5000, 2000, 0, 10000, 300, 1000, 1001, 299, true},
        {"contrast variance 10000: c at 300", 0, 5000, 2000, 0, 10000, 300, 1000, 1001, 300, false},
        {"contrast variance 9999: thrC 200", 0, 5000, 2000, 0, 9999, 300, 1000, 1001, 250, false},
        {"threshold 150 below 200", 0, 5000, 2000, 1201, 1801, 150, 1000, 1001, 149, true},
        {"c at threshold 150", 0, 5000, 2000, 1201, 1801, 150, 1000, 1001, 150, false},
        // The window: margin 6 <= y, x <= 13 - 6 = 7.
        {"window corner 7,7", 0, 5000, 0, 0, 0, 0, 100, 1401, 101, true, 7, 7},
        {"row 5", 0, 5000, 0, 0, 0, 0, 100, 1401, 101, false, 5, 6},
        {"column 5", 0, 5000, 0, 0, 0, 0, 100, 1401, 101, false, 6, 5},
        {"row 8", 0, 5000, 0, 0, 0, 0, 100, 1401, 101, false, 8, 7},
        {"column 8", 0, 5000, 0, 0, 0, 0, 100, 1401, 101, false, 7, 8},
    };
    for (const auto& c : cases) {
        DefectPlanes p(13, 13, 0, 0, 0);
        p.set(c.y, c.x, c.d, c.c, 0);
        DefectStats st = defectStats(13, kStrongDm);
        st.maxFlag = c.maxFlag;
        st.maxThreshold = c.maxThreshold;
        st.maxVariance = c.maxVariance;
        st.minVariance = c.minVariance;
        st.contrastVariance = c.contrastVariance;
        st.contrastThreshold = c.contrastThreshold;
        st.meanContrast = c.meanContrast;
        std::vector<uint8_t> out;
        const int32_t result = p.strong(st, out);
        expectProbe(c, result, out, kDefectStrong);
    }
}

TEST(DefectRules, WeakMarkingRules)
{
    // Every other pixel: d 5000, c 1000, cross minimum 1000 (never
    // marked); c 1000 keeps the low-contrast rule and a cross minimum of 1000 the strict rule
    // out unless a case lowers them.
    const WeakProbe cases[] = {
        // what                          Dm  maxV  minV   conV   ct type prev    d     c   min  marked
        {"nothing", 1201, 0, 0, 0, 0, 0, 0, 1000, 1000, 1000, false},
        {"d 698 < lowA 699", 1201, 0, 0, 0, 0, 0, 0, 698, 1000, 1000, true},
        {"d at lowA 699 (not -302 + 1000)", 1201, 0, 0, 0, 0, 0, 0, 699, 1000, 1000, false},
        {"Dm 801: lowA 298 + 1000", 801, 0, 0, 0, 0, 0, 0, 1297, 1000, 1000, true},
        {"Dm 801: d at 1298", 801, 0, 0, 0, 0, 0, 0, 1298, 1000, 1000, false},
        // Low contrast rule (maxVariance > 4500, or contrast variance > 10000 with maxVariance
        // > 2000): d < lowB 900 and c < min(threshold, 200).
        {"variance 4501: d 899, c 199", 1201, 4501, 0, 0, 300, 0, 0, 899, 199, 1000, true},
        {"d at lowB 900", 1201, 4501, 0, 0, 300, 0, 0, 900, 199, 1000, false},
        {"c at 200", 1201, 4501, 0, 0, 300, 0, 0, 899, 200, 1000, false},
        {"variance at 4500", 1201, 4500, 0, 0, 300, 0, 0, 899, 199, 1000, false},
        {"threshold 150", 1201, 4501, 0, 0, 150, 0, 0, 899, 149, 1000, true},
        {"c at 150", 1201, 4501, 0, 0, 150, 0, 0, 899, 150, 1000, false},
        {"contrast variance 10001", 1201, 2001, 0, 10001, 300, 0, 0, 899, 199, 1000, true},
        {"contrast variance at 10000", 1201, 2001, 0, 10000, 300, 0, 0, 899, 199, 1000, false},
        {"variance at 2000", 1201, 2000, 0, 10001, 300, 0, 0, 899, 199, 1000, false},
        // Strict: d < lowB and cross minimum < min threshold 500.
        {"variance 4001", 1201, 4001, 0, 0, 0, 0, 0, 899, 1000, 499, true},
        {"variance at 4000", 1201, 4000, 0, 0, 0, 0, 0, 899, 1000, 499, false},
        {"strict: d at lowB", 1201, 4001, 0, 0, 0, 0, 0, 900, 1000, 499, false},
        {"strict: cross minimum at 500", 1201, 4001, 0, 0, 0, 0, 0, 899, 1000, 500, false},
        {"min variance 2001, variance 1001", 1201, 1001, 2001, 0, 0, 0, 0, 899, 1000, 499, true},
        {"min variance at 2000", 1201, 1001, 2000, 0, 0, 0, 0, 899, 1000, 499, false},
        {"variance at 1000", 1201, 1000, 2001, 0, 0, 0, 0, 899, 1000, 499, false},
        {"min variance 1501, variance 2001", 1201, 2001, 1501, 0, 0, 0, 0, 899, 1000, 499, true},
        {"min variance at 1500", 1201, 2001, 1500, 0, 0, 0, 0, 899, 1000, 499, false},
        {"variance at 2000 (min 1501)", 1201, 2000, 1501, 0, 0, 0, 0, 899, 1000, 499, false},
        {"type 20: no variance pairs", 1201, 2001, 2001, 0, 0, 20, 0, 899, 1000, 499, false},
        {"previous defect, variance 2001", 1201, 2001, 0, 0, 0, 0, 1, 899, 1000, 499, true},
        {"previous defect, variance 2000", 1201, 2000, 0, 0, 0, 0, 1, 899, 1000, 499, false},
        {"no previous defect", 1201, 2001, 0, 0, 0, 0, 0, 899, 1000, 499, false},
        {"type 20 with a previous defect", 1201, 2001, 0, 0, 0, 20, 1, 899, 1000, 499, true},
        {"window corner 7,7", 1201, 0, 0, 0, 0, 0, 0, 698, 1000, 1000, true, 7, 7},
        {"row 8", 1201, 0, 0, 0, 0, 0, 0, 698, 1000, 1000, false, 8, 7},
        {"column 5", 1201, 0, 0, 0, 0, 0, 0, 698, 1000, 1000, false, 6, 5},
    };
    for (const auto& c : cases) {
        DefectPlanes p(13, 13, 5000, 1000, 1000);
        p.set(c.y, c.x, c.d, c.c, c.min);
        DefectStats st = defectStats(13, kWeakDm);
        st.meanDiff = c.meanDiff;
        st.maxVariance = c.maxVariance;
        st.minVariance = c.minVariance;
        st.contrastVariance = c.contrastVariance;
        st.contrastThreshold = c.contrastThreshold;
        st.sensorType = c.sensorType;
        st.previousResult = c.previous;
        std::vector<uint8_t> out;
        const int32_t result = p.weak(st, out);
        expectProbe(c, result, out, kDefectWeak);
    }
}

// ---------------------------------------------------------------------------------------------
// Defect masks: the counts that decide whether marks grow, are credible and how they grade.

// A rectangle painted with one drop, contrast and cross minimum.
struct Paint {
    Rect r;
    uint16_t d, c, min;
};

// A frame of rows x rows: the painted rectangles, then `scattered` single marks at
// (8 + 4 i, 8 + 4 j), `perRow` a row, apart by more than a closing joins (each stays a component
// of its own).
struct CountCase {
    const char* what;
    int32_t rows, result, maxVariance, scattered, perRow;
    std::vector<Paint> paint;
};

void paintFrame(DefectPlanes& p, const CountCase& c, const Paint& mark)
{
    for (const Paint& q : c.paint)
        for (int32_t y = q.r.row; y < q.r.row + q.r.rows; ++y)
            for (int32_t x = q.r.col; x < q.r.col + q.r.cols; ++x)
                p.set(y, x, q.d, q.c, q.min);
    for (int32_t k = 0; k < c.scattered; ++k)
        p.set(8 + 4 * (k / c.perRow), 8 + 4 * (k % c.perRow), mark.d, mark.c, mark.min);
}

TEST(DefectCounts, StrongGrowthAndCredibility)
{
    // Marks are d 1401 with c 101 (rule 3M - 2Dm); unmarked d >= M 1000 (c 0) is what growth
    // takes in; everything else is 0.
    auto mark = [](Rect r) { return Paint{r, 1401, 101, 0}; };
    auto plain = [](Rect r, uint16_t d) { return Paint{r, d, 0, 0}; };
    // Growth needs more than 20 marks: 20 or 21 in row 15 (from column 10), a candidate above.
    const std::vector<Paint> row20 = {mark({15, 10, 1, 20}), plain({14, 20, 1, 1}, 1000)};
    std::vector<Paint> row21 = row20, row21low = row20;
    row21.push_back(mark({16, 10, 1, 1}));
    row21low.push_back(mark({16, 10, 1, 1}));
    row21low.push_back(plain({14, 20, 1, 1}, 999));
    // Growth from fewer than 100 marks to 1001 pixels or more is not credible: a region of
    // 25 x 40 (+ 1) of d 1000 with 99 or 100 marks in it.
    const std::vector<Paint> region = {plain({12, 10, 25, 40}, 1000), mark({20, 10, 2, 40})};
    std::vector<Paint> grown1000 = region, grown1001 = region, grown1001of100 = region;
    grown1000.push_back(mark({22, 10, 1, 19}));
    grown1001.push_back(mark({22, 10, 1, 19}));
    grown1001.push_back(plain({37, 10, 1, 1}, 1000));
    grown1001of100.push_back(mark({22, 10, 1, 20}));
    grown1001of100.push_back(plain({37, 10, 1, 1}, 1000));
    // From 101 pixels on, the pixels per component (after two closings) must reach 50.
    const std::vector<Paint> blocks150 = {mark({10, 10, 5, 10}), mark({10, 30, 5, 10}),
                                          mark({30, 10, 5, 10})};
    std::vector<Paint> blocks149 = blocks150;
    blocks149.push_back(plain({30, 10, 1, 1}, 0));
    const CountCase cases[] = {
        // what                      rows result variance scattered perRow paint
        {"20 marks do not grow", 40, 20, 0, 0, 1, row20},
        {"21 marks take in d 1000", 40, 22, 0, 0, 1, row21},
        {"21 marks leave d 999", 40, 21, 0, 0, 1, row21low},
        {"99 marks grown to 1001", 60, 0, 0, 0, 1, grown1001},
        {"99 marks grown to 1000", 60, 1000, 0, 0, 1, grown1000},
        {"100 marks grown to 1001", 60, 1001, 0, 0, 1, grown1001of100},
        // Up to 100 pixels are taken as they are; 101 single ones (at most 71 components are
        // counted) are not credible.
        {"100 scattered marks", 60, 100, 0, 100, 10, {}},
        {"101 scattered marks", 60, 0, 0, 101, 10, {}},
        {"3 blocks of 50: 150 / 3 = 50", 60, 150, 0, 0, 1, blocks150},
        {"blocks of 50, 50, 49: 149 / 3 = 49", 60, 0, 0, 0, 1, blocks149},
    };
    for (const auto& c : cases) {
        DefectPlanes p(c.rows, c.rows, 0, 0, 0);
        paintFrame(p, c, mark({}));
        std::vector<uint8_t> out;
        EXPECT_EQ(p.strong(defectStats(c.rows, kStrongDm), out), c.result) << c.what;
    }
}

TEST(DefectCounts, WeakGrowthAndCredibility)
{
    // Marks are d 698 (< lowA 699); d 800 is below Mn 1000 (what growth takes in) but not marked;
    // the rest is d 1000. Strict (maxVariance 4001) marks with a cross minimum below 500 only,
    // which no pixel has.
    auto mark = [](Rect r) { return Paint{r, 698, 1000, 1000}; };
    auto plain = [](Rect r, uint16_t d) { return Paint{r, d, 1000, 1000}; };
    // Growth needs more than 100 marks: 100 or 101 in rows 12-16 (+ 1), a candidate above.
    const std::vector<Paint> marks100 = {mark({12, 10, 5, 20}), plain({11, 20, 1, 1}, 800)};
    std::vector<Paint> marks101 = marks100;
    marks101.push_back(mark({17, 10, 1, 1}));
    // Strict frames with 451 marks or more need 100 pixels per component.
    const std::vector<Paint> blocks = {mark({10, 10, 10, 10}), mark({10, 30, 10, 10}), mark({10, 50, 10, 10}),
                                       mark({30, 10, 10, 10}), mark({30, 30, 10, 10})};
    std::vector<Paint> blocks499 = blocks;
    blocks499.push_back(plain({30, 30, 1, 1}, 1000));
    const CountCase cases[] = {
        // what                                  rows result variance scattered perRow paint
        {"100 marks do not grow", 40, 100, 0, 0, 1, marks100},
        {"101 marks take in d 800", 40, 102, 0, 0, 1, marks101},
        {"strict, 450 scattered", 100, 450, 4001, 450, 22, {}},
        {"strict, 451 scattered", 100, 0, 4001, 451, 22, {}},
        {"not strict, 451 scattered", 100, 451, 4000, 451, 22, {}},
        {"strict, 5 blocks of 100: 500 / 5 = 100", 100, 500, 4001, 0, 1, blocks},
        {"strict, 499 in 5 blocks: 99", 100, 0, 4001, 0, 1, blocks499},
    };
    for (const auto& c : cases) {
        DefectPlanes p(c.rows, c.rows, 1000, 1000, 1000);
        paintFrame(p, c, mark({}));
        DefectStats st = defectStats(c.rows, kWeakDm);
        st.maxVariance = c.maxVariance;
        std::vector<uint8_t> out;
        EXPECT_EQ(p.weak(st, out), c.result) << c.what;
        // A count that is not credible leaves its marks behind; a credible one is all 128.
        if (c.result == 0) continue;
        int32_t marked = 0;
        for (const uint8_t v : out) {
            ASSERT_TRUE(v == 0 || v == kDefectWeak) << c.what;
            marked += v != 0;
        }
        EXPECT_EQ(marked, c.result) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Defect grading of whole 88 x 108 frames (type 0, full touch; statistics window rows 6-81,
// columns 6-101: 7296 pixels; marking window rows 6-82, columns 6-102).
//
// Strong defects: blocks of drop 3000 in a drop of 1000, at most 10 rows high, so every cross
// window also sees 1000: the cross minimum is 1000 everywhere, contrast is 2000 in the blocks'
// cross neighbourhood (a h x w block has hw + 10h + 10w pixels there) and 0 elsewhere. With two
// 10 x 50 blocks and a pixel (1001): M = (7296 + 2 x 2221) x 1000 / 7296 = 1608, Dm = 1274,
// C = 608, 3M - 2Dm = 2276 < 3000, so every block pixel is marked, and no threshold reaches
// down to 1000. The contrast histogram has less than a third above its split: no flag, no
// bimodal test. The weak rule has Mn 1000 and lowA, lowB <= 1000: nothing.
//
// Weak defects: thin dips of drop 100. The cross maximum is 1000 everywhere (M 1000, no
// variance: no strong mark and no strict weak rule); lowA = Mn - 1.5 (Dm - Mn) stays above 100:
// 451 pixels: Mn 874, Dm 944, lowA 769; 2001 pixels (two full-width bands, a 10 x 6 block and a
// pixel): Mn 3623100 / 7296 = 496, Dm 5513100 / 7296 = 755, lowA 496 - 777 / 2 = 108.

const Rect kBlock10{15, 20, 10, 10}, kBlockA{15, 20, 10, 50}, kBlockB{45, 20, 10, 50}, kPixel{70, 50, 1, 1};
const Rect kDip45{20, 30, 10, 45}, kDipPixel{60, 50, 1, 1}, kBand1{12, 0, 10, 108}, kBand2{32, 0, 10, 108},
    kDip6{52, 40, 10, 6}, kDipPixel2{75, 50, 1, 1};

struct GradeCase {
    const char* what;
    bool strong;
    std::vector<Rect> rects;
    int32_t level;
    int32_t zeros = 0; // pixels of the first rectangle (row by row) that do not drop at all
};

const GradeCase kGradeCases[] = {
    {"100 strong", true, {kBlock10}, 0},
    {"101 strong", true, {kBlock10, kPixel}, 1},
    {"500 strong", true, {kBlockA}, 1},
    {"501 strong", true, {kBlockA, kPixel}, 2},
    {"1000 strong", true, {kBlockA, kBlockB}, 2},
    {"1001 strong", true, {kBlockA, kBlockB, kPixel}, 3},
    {"450 weak", false, {kDip45}, 0},
    {"451 weak", false, {kDip45, kDipPixel}, 1},
    {"2000 weak (2 x 970 + 60 in the window)", false, {kBand1, kBand2, kDip6}, 1},
    {"2001 weak", false, {kBand1, kBand2, kDip6, kDipPixel2}, 2},
    // 450 weak pixels (level 0) of which k do not drop: with the cross minimum 0 or 100 on 1000
    // window pixels and 1000 on the rest, the minimum run's Otsu variance is about 230^2 x 0.14 x
    // 0.86 = 6300, above 4001, so k grades: 51-200 level 1, 201-400 level 2, more level 3.
    {"50 without drop", false, {kDip45}, 0, 50},
    {"51 without drop", false, {kDip45}, 1, 51},
    {"200 without drop", false, {kDip45}, 1, 200},
    {"201 without drop", false, {kDip45}, 2, 201},
    {"400 without drop", false, {kDip45}, 2, 400},
    {"401 without drop", false, {kDip45}, 3, 401},
};

std::vector<uint8_t> gradeMask(const GradeCase& c)
{
    std::vector<uint8_t> want(kPixels, 0);
    if (c.level == 0) return want;
    for (const Rect& r : c.rects)
        for (int32_t y = r.row; y < r.row + r.rows; ++y)
            for (int32_t x = r.col; x < r.col + r.cols; ++x)
                if (y >= 6 && y <= 82 && x >= 6 && x <= 102)
                    want[y * kCols + x] = c.strong ? kDefectStrong : kDefectWeak;
    return want;
}

TEST(DefectGrading, LevelsByTheCountsOfStrongAndWeakDefects)
{
    auto touch = fullTouch(kRows, kCols);
    for (const auto& c : kGradeCases) {
        std::vector<uint16_t> d = dropPlane(1000, c.strong ? 3000 : 100, c.rects);
        for (int32_t k = 0; k < c.zeros; ++k) {
            const Rect& r = c.rects[0];
            d[(r.row + k / r.cols) * kCols + r.col + k % r.cols] = 0;
        }
        std::vector<uint8_t> out(kPixels, 0);
        EXPECT_EQ(detectDefectMask(d.data(), touch.get(), 0, out.data(), 0), c.level) << c.what;
        EXPECT_EQ(out, gradeMask(c)) << c.what;
    }
}

TEST(PipelineThresholds, DefectStepOfTheFrame)
{
    // The frame drops 1000 with strong blocks dropping 3000 from a base of 3500. The merged mask
    // of the first frame survives above 400 pixels; with fewer than four masks held the answer
    // is provisional (-1), after which the ring's result goes back to 0. The history holds one
    // mask: 9 + 4 + 2376 bytes.
    const struct {
        const char* what;
        std::vector<Rect> rects;
        uint8_t level, flag;
        bool survives;
    } cases[] = {
        {"501 pixels", {kBlockA, kPixel}, 2, 1, true},
        {"400 pixels", {{15, 20, 10, 40}}, 1, 0, false},
        {"100 pixels", {kBlock10}, 0, 0, false},
    };
    for (const auto& c : cases) {
        PipelineRun p;
        auto defects = std::make_unique<DefectMask>();
        std::memset(defects.get(), 0xEE, sizeof(*defects));
        p.run(3500, dropPlane(1000, 3000, c.rects), 800, defects.get());
        std::vector<uint8_t> want(kDefectMaskBytes, 0);
        if (c.survives)
            for (const Rect& r : c.rects)
                for (int32_t y = r.row; y < r.row + r.rows; ++y)
                    for (int32_t x = r.col; x < r.col + r.cols; ++x)
                        want[y * kCols + x] = kDefectStrong;
        want[kDefectMaskLevelByte] = c.level;
        want[kDefectMaskFlagByte] = c.flag;
        EXPECT_EQ(std::vector<uint8_t>(defects->bytes, defects->bytes + kDefectMaskBytes), want) << c.what;
        const DefectRing* ring = preprocess_defect_ring();
        EXPECT_EQ(ring->count, 1) << c.what;
        EXPECT_EQ(ring->result, 0) << c.what;
        EXPECT_EQ(p.calib->defectHistoryLength, 2389u) << c.what;
    }
}

TEST(PipelineThresholds, DefectStepLoadsTheStoredHistory)
{
    // Four stored masks of the same defect: the fifth frame agrees with all of them (at least
    // 4 / 2 + 1), the ring then holds five and the answer is final (1) and kept.
    const GradeCase defect = {"501 strong", true, {kBlockA, kPixel}, 2};
    const std::vector<uint8_t> mask = gradeMask(defect);
    auto stored = std::make_unique<DefectRing>();
    std::memset(stored.get(), 0, sizeof(*stored));
    for (int k = 0; k < 4; ++k)
        std::memcpy(stored->slots[k], mask.data(), kPixels);
    stored->count = 4;
    stored->next = 4;
    stored->result = 1;

    PipelineRun p;
    uint32_t length = 0;
    ASSERT_EQ(saveDefectHistory(stored.get(), kConfig, p.calib->defectHistory, kCalibHistoryBytes, &length),
              ALG_OK);
    p.calib->defectHistoryLength = length + 9;
    auto defects = std::make_unique<DefectMask>();
    p.run(3500, dropPlane(1000, 3000, defect.rects), 800, defects.get());
    EXPECT_EQ(defects->bytes[kDefectMaskLevelByte], 2);
    EXPECT_EQ(defects->bytes[kDefectMaskFlagByte], 1);
    EXPECT_EQ(defects->bytes[kBlockA.row * kCols + kBlockA.col], kDefectStrong);
    const DefectRing* ring = preprocess_defect_ring();
    EXPECT_EQ(ring->count, 5);
    EXPECT_EQ(ring->result, 1);
    EXPECT_EQ(p.calib->defectHistoryLength, 9u + 4 + 5 * 2376);
}

} // namespace
