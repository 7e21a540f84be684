#include "algorithm/preprocess/liveness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/alg_crc32.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t config(uint32_t flags, uint32_t type, uint32_t rows, uint32_t cols)
{
    return flags | type << 3 | rows << 14 | cols << 23;
}

constexpr uint32_t kRows = 40, kCols = 48, kPixels = kRows * kCols;

// Calibration block and frame of a floating sensor; touched pixels get a ridge texture.
struct Scene {
    std::unique_ptr<CalibParam> calib = std::make_unique<CalibParam>();
    std::vector<uint16_t> frame = std::vector<uint16_t>(kPixels, 3000);
    explicit Scene(bool touched)
    {
        std::fill(calib->b, calib->b + kPixels, static_cast<uint16_t>(3000));
        for (uint32_t r = 0; r < kRows; ++r)
            for (uint32_t c = 0; c < kCols; ++c) {
                const uint32_t i = r * kCols + c;
                const bool ridge = (r + c) / 3 % 2 == 0;
                calib->normalised[i] = static_cast<uint16_t>(touched ? (ridge ? 9000 : 7000) : 0);
                if (touched && r >= 4 && r < kRows - 4 && c >= 4 && c < kCols - 4)
                    frame[i] = static_cast<uint16_t>(ridge ? 1500 : 2200);
            }
    }
};

struct ModelFile {
    std::string path;
    explicit ModelFile(const std::vector<uint8_t>& bytes)
    {
        path = ::testing::TempDir() + "liveness_model_" + std::to_string(reinterpret_cast<uintptr_t>(this)) +
               ".bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~ModelFile() { std::remove(path.c_str()); }
};

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    uint8_t b[4];
    platform::StoreLe32(b, x);
    v.insert(v.end(), b, b + 4);
}

// A model file with the given sections, each filled with one value.
std::vector<uint8_t>
modelBytes(const std::vector<std::pair<uint32_t, std::pair<uint32_t, int32_t>>>& sections)
{
    std::vector<uint8_t> v = {'L', 'V', 'M', 'D'};
    put32(v, kLivenessModelVersion);
    put32(v, static_cast<uint32_t>(sections.size()));
    for (const auto& [id, fill] : sections) {
        put32(v, id);
        put32(v, fill.first);
        for (uint32_t i = 0; i < fill.first; ++i)
            put32(v, static_cast<uint32_t>(fill.second));
    }
    put32(v, algCrc32(v.data(), static_cast<uint32_t>(v.size())));
    return v;
}

struct LivenessTest : ::testing::Test {
    void SetUp() override
    {
        unsetenv(kLivenessModelEnv);
        preprocess_liveness_model_reload();
    }
    void TearDown() override
    {
        unsetenv(kLivenessModelEnv);
        preprocess_liveness_model_reload();
    }
    static uint32_t use(const ModelFile& f)
    {
        setenv(kLivenessModelEnv, f.path.c_str(), 1);
        return preprocess_liveness_model_reload();
    }
};

TEST_F(LivenessTest, DisabledOrMissingRecordIsLeftAlone)
{
    Scene s(true);
    std::vector<uint8_t> fg(kPixels, 255);
    LivenessInfo info{11, 12, 13, 14, 15, 0, 17};
    const LivenessInfo before = info;
    preprocess_diagnostics(s.calib.get(), s.frame.data(), config(5, 0, kRows, kCols), fg.data(), 1, &info);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);
    preprocess_diagnostics(s.calib.get(), s.frame.data(), config(5, 0, kRows, kCols), fg.data(), 1, nullptr);
}

TEST_F(LivenessTest, TypesWithoutAModelGiveMinusOne)
{
    Scene s(true);
    for (const uint32_t type : {1u, 4u, 6u, 7u, 8u, 9u, 10u, 62u, 3u, 20u}) {
        EXPECT_EQ(preprocess_classifier_score(s.frame.data(), s.calib.get(), config(1, type, kRows, kCols)),
                  kLivenessNoModel)
            << type;
    }
}

TEST_F(LivenessTest, EmptyMaskIsLiveWhateverTheWeights)
{
    // Frame equal to its base: nothing beyond the threshold, every histogram empty.
    Scene s(false);
    for (const uint32_t type : {0u, 2u, 5u, 63u}) {
        EXPECT_EQ(preprocess_classifier_score(s.frame.data(), s.calib.get(), config(1, type, kRows, kCols)),
                  kLivenessLive)
            << type;
    }
    // The diagnostics record of such a frame.
    std::vector<uint8_t> fg(kPixels, 0);
    LivenessInfo info{99, 99, 0xABCD, 99, 99, 1, 99};
    preprocess_diagnostics(s.calib.get(), s.frame.data(), config(5, 0, kRows, kCols), fg.data(), 0, &info);
    EXPECT_EQ(info.deviationScore, 0u);
    EXPECT_EQ(info.windowScore, 0u);
    EXPECT_EQ(info.unused, 0xABCDu);
    EXPECT_EQ(info.percentScore, 0u);
    EXPECT_EQ(info.modeWord, 0u);
    EXPECT_EQ(info.enable, 1u);
    EXPECT_EQ(info.decision, kLivenessLive);
}

TEST_F(LivenessTest, TouchedFrameWithoutModelIsNotAssessed)
{
    Scene s(true);
    std::vector<uint8_t> fg(kPixels, 0);
    for (uint32_t r = 6; r < kRows - 6; ++r)
        for (uint32_t c = 6; c < kCols - 6; ++c)
            fg[r * kCols + c] = 255;
    LivenessInfo info{0, 0, 0xABCD, 0, 0, 1, 99};
    preprocess_diagnostics(s.calib.get(), s.frame.data(), config(5, 0, kRows, kCols), fg.data(), 1, &info);
    EXPECT_EQ(info.decision, kLivenessNotAssessed);
    EXPECT_EQ(info.modeWord, 1u);
    EXPECT_LE(info.percentScore, 100u);
    EXPECT_GT(info.percentScore, 0u);
    // The window maxima are the ridge value.
    EXPECT_EQ(info.windowScore, 9000u);
    EXPECT_GT(info.deviationScore, 0u);
    EXPECT_EQ(info.unused, 0xABCDu);
}

TEST_F(LivenessTest, ModelFileDecides)
{
    Scene s(true);
    const uint32_t cfg = config(5, 0, kRows, kCols);
    // Strongly negative weights push the score below the limit; positive ones keep it live.
    {
        ModelFile f(modelBytes({{kLivenessSectionModel1 + 0, {kLbpBins, -8000000}}}));
        ASSERT_EQ(use(f), 0u);
        EXPECT_EQ(preprocess_classifier_score(s.frame.data(), s.calib.get(), cfg), kLivenessFake);
        // Type 2 has no table in this file.
        EXPECT_EQ(preprocess_classifier_score(s.frame.data(), s.calib.get(), config(5, 2, kRows, kCols)),
                  kLivenessNotAssessed);
    }
    {
        ModelFile f(modelBytes({{kLivenessSectionModel1 + 0, {kLbpBins, 5}}}));
        ASSERT_EQ(use(f), 0u);
        EXPECT_EQ(preprocess_classifier_score(s.frame.data(), s.calib.get(), cfg), kLivenessLive);
    }
    // Type 63: both models' sums negative is fake; either one non-negative is live.
    const uint32_t cfg63 = config(1, 63, kRows, kCols);
    auto type63 = [&](int32_t lbp, int32_t code) {
        std::vector<std::pair<uint32_t, std::pair<uint32_t, int32_t>>> sec = {
            {kLivenessSectionFilters, {kLivenessFilterCoeffs, 1}}};
        for (uint32_t b = 0; b < kLivenessBands; ++b) {
            sec.push_back({kLivenessSectionModel2Lbp + b, {kLbpBins, lbp}});
            sec.push_back({kLivenessSectionModel2Code + b, {kFilterCodeBins, code}});
        }
        ModelFile f(modelBytes(sec));
        EXPECT_EQ(use(f), 0u);
        return preprocess_classifier_score(s.frame.data(), s.calib.get(), cfg63);
    };
    // Type 63 reads the frame with coating off: T0 700, the ridge answers 1500 and 800.
    EXPECT_EQ(type63(-3, -3), kLivenessFake);
    EXPECT_EQ(type63(-3, 3), kLivenessLive);
    EXPECT_EQ(type63(3, -3), kLivenessLive);
}

// A touched frame whose type lacks some of its tables: without the weights a score needs the
// decision is not assessed, unless another score of the type decides.
TEST_F(LivenessTest, TouchedFramesWithoutTheirTables)
{
    Scene s(true);
    using Sections = std::vector<std::pair<uint32_t, std::pair<uint32_t, int32_t>>>;
    Sections lbp63;
    for (uint32_t b = 0; b < kLivenessBands; ++b)
        lbp63.push_back({kLivenessSectionModel2Lbp + b, {kLbpBins, 3}});
    const struct {
        const char* what;
        Sections sections; // empty: no model file
        uint32_t flags, type;
        int32_t decision;
    } cases[] = {
        {"type 0, no file", {}, 5, 0, kLivenessNotAssessed},
        {"type 2, no file", {}, 5, 2, kLivenessNotAssessed},
        {"type 5, no file (its split threshold keeps no pixel of the scene)", {}, 5, 5, kLivenessLive},
        {"type 63, no file", {}, 1, 63, kLivenessNotAssessed},
        {"type 63, filters only",
         {{kLivenessSectionFilters, {kLivenessFilterCoeffs, 1}}},
         1,
         63,
         kLivenessNotAssessed},
        {"type 63, pattern tables only", lbp63, 1, 63, kLivenessLive},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ModelFile> f;
        if (!c.sections.empty()) {
            f = std::make_unique<ModelFile>(modelBytes(c.sections));
            ASSERT_EQ(use(*f), 0u) << c.what;
        } else {
            unsetenv(kLivenessModelEnv);
            ASSERT_EQ(preprocess_liveness_model_reload(), 0u);
        }
        EXPECT_EQ(
            preprocess_classifier_score(s.frame.data(), s.calib.get(), config(c.flags, c.type, kRows, kCols)),
            c.decision)
            << c.what;
    }
}

TEST_F(LivenessTest, DamagedModelFilesAreRefused)
{
    Scene s(true);
    std::vector<uint8_t> good = modelBytes({{kLivenessSectionModel1 + 0, {kLbpBins, 5}}});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        auto b = good;
        b[20] ^= 1;
        cases.push_back({"flipped bit", b});
    }
    {
        auto b = good;
        b.resize(b.size() - 9);
        cases.push_back({"truncated", b});
    }
    cases.push_back({"wrong count", modelBytes({{kLivenessSectionModel1 + 0, {kLbpBins - 1, 5}}})});
    cases.push_back({"unknown section", modelBytes({{0x999, {4, 5}}})});
    cases.push_back({"type without a model", modelBytes({{kLivenessSectionModel1 + 1, {kLbpBins, 5}}})});
    cases.push_back({"repeated section", modelBytes({{kLivenessSectionModel1 + 0, {kLbpBins, 5}},
                                                     {kLivenessSectionModel1 + 0, {kLbpBins, 5}}})});
    cases.push_back({"empty", {}});
    for (const auto& c : cases) {
        ModelFile f(c.bytes);
        EXPECT_EQ(use(f), ALG_E_FAILED) << c.what;
        EXPECT_EQ(preprocess_classifier_score(s.frame.data(), s.calib.get(), config(5, 0, kRows, kCols)),
                  kLivenessNotAssessed)
            << c.what;
    }
    setenv(kLivenessModelEnv, "/nonexistent/dir/model.bin", 1);
    EXPECT_EQ(preprocess_liveness_model_reload(), ALG_E_FAILED);
}

TEST(LivenessScores, PercentScoreNeedsMoreThanEightRows)
{
    std::vector<uint16_t> N(8 * 30, 5000);
    std::vector<uint8_t> K(8 * 30, 255);
    for (size_t i = 0; i < N.size(); i += 2)
        N[i] = 9000;
    EXPECT_EQ(preprocess_percent_score(N.data(), K.data(), 8, 30), 0u);
    std::vector<uint16_t> N9(9 * 30, 9000);
    std::vector<uint8_t> K9(9 * 30, 255);
    N9[4 * 30 + 10] = 200; // one low pixel; the rest sits in the top bin
    EXPECT_GT(preprocess_percent_score(N9.data(), K9.data(), 9, 30), 90u);
}

TEST(LivenessScores, LbpCoOccurrenceBins)
{
    // A vertical step: left half 100, right half 200. Radius 1: a pixel just left of the step
    // sees its right neighbour brighter (code 1).
    const uint32_t rows = 10, cols = 10;
    std::vector<uint16_t> P(rows * cols, 100);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 5; c < cols; ++c)
            P[r * cols + c] = 200;
    std::vector<uint8_t> L(rows * cols, 1);
    std::vector<uint32_t> bins(1024);
    preprocess_lbp_histogram(P.data(), L.data(), rows, cols, 1, 2, bins.data());
    // Centre codes: 1 in column 4, 0 elsewhere. Valid pixels: rows/cols 2..7 for the neighbours
    // (all four in L and in the frame), then displacement 2 keeps rows 4..5 .. cols 4..5 of those.
    uint64_t total = 0;
    for (const uint32_t b : bins)
        total += b;
    EXPECT_GT(total, 0u);
    // Direction 0 (displaced 2 to the right) from a code-1 pixel lands on code 0.
    EXPECT_GT(bins[0 * 256 + 16 * 1 + 0], 0u);
    // Direction 2 (displaced 2 up) from a code-1 pixel lands on code 1.
    EXPECT_GT(bins[2 * 256 + 16 * 1 + 1], 0u);
    // An empty mask gives nothing.
    std::vector<uint8_t> none(rows * cols, 0);
    preprocess_lbp_histogram(P.data(), none.data(), rows, cols, 1, 2, bins.data());
    for (const uint32_t b : bins)
        ASSERT_EQ(b, 0u);
}

// The co-occurrence histogram written out from its definition: codes of the pixels whose four
// neighbours at radius q lie in the frame and, like the pixel, in the mask; pairs at the four
// displacements of d.
std::vector<uint32_t> plainLbp(const std::vector<uint16_t>& P, const std::vector<uint8_t>& L, int64_t rows,
                               int64_t cols, int64_t q, int64_t d)
{
    auto in = [&](int64_t r, int64_t c) { return r >= 0 && r < rows && c >= 0 && c < cols; };
    auto coded = [&](int64_t r, int64_t c, uint32_t* code) {
        const int64_t nb[4][2] = {{0, q}, {-q, 0}, {0, -q}, {q, 0}};
        if (!in(r, c) || r < q || r >= rows - q || c < q || c >= cols - q || L[r * cols + c] == 0)
            return false;
        *code = 0;
        for (int k = 0; k < 4; ++k) {
            const int64_t rr = r + nb[k][0], cc = c + nb[k][1];
            if (L[rr * cols + cc] == 0) return false;
            *code |= (P[rr * cols + cc] > P[r * cols + c] ? 1u : 0u) << k;
        }
        return true;
    };
    std::vector<uint32_t> bins(1024, 0);
    const int64_t disp[4][2] = {{0, d}, {-d, d}, {-d, 0}, {-d, -d}};
    for (int64_t r = d; r < rows - d; ++r)
        for (int64_t c = d; c < cols - d; ++c) {
            uint32_t a, b;
            if (!coded(r, c, &a)) continue;
            for (int k = 0; k < 4; ++k)
                if (coded(r + disp[k][0], c + disp[k][1], &b)) ++bins[256 * k + 16 * a + b];
        }
    return bins;
}

TEST(LivenessScores, LbpHistogramEqualsItsDefinitionOnRandomPlanes)
{
    std::mt19937 rng(8);
    const std::pair<uint32_t, uint32_t> sizes[] = {{88, 108}, {64, 80}, {17, 9}, {5, 40}, {3, 3}};
    for (auto [rows, cols] : sizes)
        for (const uint32_t holes : {0u, 5u, 60u}) { // percent of pixels off the mask
            std::vector<uint16_t> P(rows * cols);
            std::vector<uint8_t> L(rows * cols);
            for (size_t i = 0; i < P.size(); ++i) {
                P[i] = static_cast<uint16_t>(rng() % 40);
                L[i] = rng() % 100 < holes ? 0 : 1;
            }
            for (const auto& [q, d] : {std::pair{1u, 2u}, {2u, 4u}, {4u, 8u}}) {
                std::vector<uint32_t> bins(1024, 7);
                preprocess_lbp_histogram(P.data(), L.data(), rows, cols, q, d, bins.data());
                EXPECT_EQ(bins, plainLbp(P, L, rows, cols, q, d)) << rows << "x" << cols << " q=" << q;
            }
        }
}

// The window score by its definition: the lower median of the largest N in every 12 x 12 window, 6
// apart, that has more than 108 pixels in K; pixels outside K count 0.
uint32_t plainWindowScore(const std::vector<uint8_t>& K, const std::vector<uint16_t>& N, uint32_t rows,
                          uint32_t cols)
{
    if (rows <= 12 || cols <= 12) return 0;
    std::vector<uint16_t> maxima;
    for (uint32_t top = 0; top < rows - 12; top += 6)
        for (uint32_t left = 0; left < cols - 12; left += 6) {
            uint32_t in = 0;
            uint16_t mx = 0;
            for (uint32_t r = top; r < top + 12; ++r)
                for (uint32_t c = left; c < left + 12; ++c)
                    if (K[r * cols + c] != 0) {
                        ++in;
                        mx = std::max(mx, N[r * cols + c]);
                    }
            if (in > 108) maxima.push_back(mx);
        }
    if (maxima.size() < 2) return 0;
    // The lower median, in the order of signed 16-bit values.
    std::sort(maxima.begin(), maxima.end(),
              [](uint16_t a, uint16_t b) { return static_cast<int16_t>(a) < static_cast<int16_t>(b); });
    return maxima[(maxima.size() - 1) / 2];
}

TEST(LivenessScores, WindowScoreEqualsItsDefinitionOnRandomPlanes)
{
    std::mt19937 rng(31);
    const std::pair<uint32_t, uint32_t> sizes[] = {{88, 108}, {64, 80}, {13, 13},
                                                   {19, 40},  {30, 18}, {12, 50}};
    for (auto [rows, cols] : sizes)
        for (const uint32_t holes : {0u, 10u, 30u}) { // percent of pixels off K
            std::vector<uint16_t> N(rows * cols);
            std::vector<uint8_t> K(rows * cols);
            for (size_t i = 0; i < N.size(); ++i) {
                N[i] = static_cast<uint16_t>(rng());
                K[i] = rng() % 100 < holes ? 0 : static_cast<uint8_t>(1 + rng() % 255);
            }
            EXPECT_EQ(preprocess_window_score(K.data(), N.data(), rows, cols),
                      plainWindowScore(K, N, rows, cols))
                << rows << "x" << cols << " holes " << holes;
        }
}

} // namespace
