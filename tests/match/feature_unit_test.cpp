#include "algorithm/match/feature_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/match/keypoint_detect.h"
#include "print_units.h"

namespace {

struct TemplateGuard {
    FingerTemplate* t = nullptr;
    explicit TemplateGuard(uint32_t config) { newTemp(&t, 50, config); }
    ~TemplateGuard() { freeTemp(&t); }
};

AlgImage* imageOf(const std::vector<uint8_t>& px, uint32_t cols, uint32_t rows)
{
    AlgImage* img = createImage(cols, rows, kAlgType8);
    std::memcpy(img->data, px.data(), px.size());
    return img;
}

TEST(KeypointDetection, FlatImageHasNone)
{
    std::vector<uint8_t> flat(104 * 88, 140);
    AlgImage* img = imageOf(flat, 104, 88);
    ExtractParams p = {0, 150, 300, 40, 0, 110078, 32, 4, 32, 1};
    std::vector<KeypointRecord> out(150);
    int32_t n = -1;
    detectKeypoints(img, img, out.data(), &n, &p);
    EXPECT_EQ(n, 0);
    destroyImage(&img);
}

TEST(KeypointDetection, FinalRoundingAndBands)
{
    struct Case {
        uint16_t y;
        int16_t orientation;
        uint16_t wantY;
        int16_t wantOrientation;
        uint32_t band;
    };
    // 88 rows: the bottom band starts at 88 x 256 - 5120 = 17408.
    const Case cases[] = {
        {5107, 0, 5104, 0, 1},     // 19.95 px
        {5112, 127, 5120, 0, 0},   // 19.97 px
        {5000, 128, 5008, 256, 1}, // a half rounds away from zero
        {9000, -128, 9008, -256, 0}, {9000, -127, 9008, 0, 0}, {17400, 12700, 17408, 12800, 2},
    };
    for (const auto& c : cases) {
        KeypointRecord r{};
        r.x = 1000;
        r.y = c.y;
        r.orientation = c.orientation;
        finishKeypointRecord(&r, 88, false);
        EXPECT_EQ(r.y, c.wantY) << c.y;
        EXPECT_EQ(r.x, 1008);
        EXPECT_EQ(r.orientation, c.wantOrientation) << c.orientation;
        EXPECT_EQ(r.band, c.band) << c.y;
        finishKeypointRecord(&r, 88, true);
        EXPECT_EQ(r.band, 0u);
    }
}

TEST(KeypointDetection, OffsetSolve)
{
    // Diagonal Hessian 2, gradient (-2, 4, 0): offsets (1, -2, 0) in Q12.
    const int32_t H[3][3] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
    const int32_t g[3] = {-2, 4, 0};
    int32_t off[3];
    solveOffset3x3(H, g, off);
    EXPECT_EQ(off[0], 4096);
    EXPECT_EQ(off[1], -8192);
    EXPECT_EQ(off[2], 0);
    const int32_t Z[3][3] = {};
    solveOffset3x3(Z, g, off);
    EXPECT_EQ(off[0] | off[1] | off[2], 0);
    const int32_t small[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const int32_t big[3] = {-1000, 0, 0}; // numerator 10 bits longer than the determinant
    solveOffset3x3(small, big, off);
    EXPECT_EQ(off[0], 16777215);
}

// Round Gaussian spots on a grey ground, each at a whole pixel: by symmetry the scale-space
// extremum of a spot sits at its centre with no sub-pixel offset. A bright spot's centre
// cross is above 640 (kind 1), a dark one's below; the first 20 rows form the top band and the
// last 20 the bottom band. A straight ridge has no curvature along itself and fails the edge
// test everywhere; the kept points are those with the largest difference of Gaussians, which
// grows with a spot's height.
TEST(KeypointDetection, SpotsGiveTheirCentresKindsAndBands)
{
    struct Spot {
        int32_t x, y, height; // height below 0: a dark spot
    };
    struct Want {
        int32_t x, y;
        uint16_t kind;
        uint32_t band;
    };
    struct Case {
        const char* what;
        std::vector<Spot> spots;
        int32_t ridge; // 0 none, 1 along the rows at y 50, 2 along the columns at x 60
        int32_t limit;
        std::vector<Want> want;
    };
    const std::vector<Spot> four = {{30, 44, 100}, {70, 12, 90}, {52, 74, 80}, {75, 44, -70}};
    const Case cases[] = {
        {"four spots", four, 0, 150, {{30, 44, 1, 0}, {70, 12, 1, 1}, {52, 74, 1, 2}, {75, 44, 0, 0}}},
        {"the two highest of four", four, 0, 2, {{30, 44, 1, 0}, {70, 12, 1, 1}}},
        {"a spot beside a ridge along the rows", {{30, 14, 100}}, 1, 150, {{30, 14, 1, 1}}},
        {"a spot beside a ridge along the columns", {{30, 14, 100}}, 2, 150, {{30, 14, 1, 1}}},
    };
    constexpr uint32_t kCols = 104, kRows = 88;
    constexpr double kSigma = 2.5, kRidgeSigma = 2.0; // a ridge of 2 px is an extremum across scales
    for (const Case& c : cases) {
        std::vector<uint8_t> px(kCols * kRows);
        for (uint32_t y = 0; y < kRows; ++y) {
            for (uint32_t x = 0; x < kCols; ++x) {
                double v = 128;
                for (const Spot& s : c.spots) {
                    const double dx = double(x) - s.x, dy = double(y) - s.y;
                    v += s.height * std::exp(-(dx * dx + dy * dy) / (2 * kSigma * kSigma));
                }
                const double across = c.ridge == 1 ? double(y) - 50 : double(x) - 60;
                if (c.ridge != 0) v += 100 * std::exp(-across * across / (2 * kRidgeSigma * kRidgeSigma));
                px[y * kCols + x] = static_cast<uint8_t>(std::lround(v));
            }
        }
        AlgImage* img = imageOf(px, kCols, kRows);
        ExtractParams p = {0, c.limit, 300, 40, 0, 110078, 32, 4, 32, 1};
        std::vector<KeypointRecord> out(150);
        int32_t n = -1;
        detectKeypoints(img, img, out.data(), &n, &p);
        destroyImage(&img);
        ASSERT_EQ(n, static_cast<int32_t>(c.want.size())) << c.what;
        for (const Want& w : c.want) {
            const auto it = std::find_if(out.begin(), out.begin() + n, [&w](const KeypointRecord& r) {
                return r.x == w.x * 256 && r.y == w.y * 256;
            });
            ASSERT_NE(it, out.begin() + n) << c.what << ": no point at " << w.x << ", " << w.y;
            EXPECT_EQ(it->flags & 1, w.kind) << c.what << " " << w.x << ", " << w.y;
            EXPECT_EQ(it->band, w.band) << c.what << " " << w.x << ", " << w.y;
        }
    }
}

// Gaussian spots on a grey ground of 128; sx and sy are the spot's widths along the rows and
// the columns (a spot with sx > sy is drawn out along the rows).
struct EllipticSpot {
    int32_t x, y, height;
    double sx, sy;
};

std::vector<uint8_t> spotPixels(uint32_t cols, uint32_t rows, const std::vector<EllipticSpot>& spots)
{
    std::vector<uint8_t> px(cols * rows);
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            double v = 128;
            for (const EllipticSpot& s : spots) {
                const double dx = double(x) - s.x, dy = double(y) - s.y;
                v += s.height * std::exp(-dx * dx / (2 * s.sx * s.sx) - dy * dy / (2 * s.sy * s.sy));
            }
            px[y * cols + x] = static_cast<uint8_t>(std::lround(v));
        }
    }
    return px;
}

// Runs the detector on the detail and blurred pixels (one size) and returns the kept records.
std::vector<KeypointRecord> detect(const std::vector<uint8_t>& detail, const std::vector<uint8_t>& blurred,
                                   uint32_t cols, uint32_t rows, const ExtractParams& p)
{
    AlgImage* d = imageOf(detail, cols, rows);
    AlgImage* b = imageOf(blurred, cols, rows);
    std::vector<KeypointRecord> out(600);
    std::memset(out.data(), 0xAB, out.size() * sizeof(KeypointRecord));
    int32_t n = -1;
    detectKeypoints(d, b, out.data(), &n, &p);
    destroyImage(&d);
    destroyImage(&b);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// The record at whole pixel (x, y), or null.
const KeypointRecord* pointAt(const std::vector<KeypointRecord>& k, int32_t x, int32_t y)
{
    const auto it = std::find_if(
        k.begin(), k.end(), [x, y](const KeypointRecord& r) { return r.x == x * 256 && r.y == y * 256; });
    return it == k.end() ? nullptr : &*it;
}

// A spot drawn out along one axis is mirror-symmetric about both axes through its centre, so
// every gradient at angle O has a twin of the same length at -O (the mirror across the row)
// and one at pi - O (across the column). The histogram bin of an angle is
// floor((476116 - 36 O) / 25736) = floor(18.5 - O / 10 degrees), so the twins make
// s[b] = s[36 - b] and, around the bin of +-90 degrees, s[9 - k] = s[9 + k]; around 0 and 180
// degrees, s[18 - k] = s[18 + k]. The parabola offset ((s[b-1] - s[b+1]) 512 - d / 2) / d is
// then (-d / 2) / d, which truncates to 0, and the orientation is exactly that of a bin centre.
//
// Set A doubles the histogram (bins b and b + 18 get the same votes), so s repeats every 18
// bins, the first peak lies in 0..17 and the orientation comes from peak + 18:
// - drawn out along the rows, the gradients point across them (+-90 degrees, bins 9 and 27):
//   b = 27, p = 27 x 512 = 13824, theta = ((13824 x 25736) / 36) >> 9 = 19302, and
//   19302 - 12868 = 6434, stored as (6434 + 128) AND NOT 255 = 6400;
// - drawn out along the columns, the gradients lie along the rows (0 and 180 degrees, bins 18
//   and 0): the first peak is bin 0, b = 18, p = 9216, theta = 12868, orientation 0.
// A flat detail image leaves every gradient 0 while the blurred one still has the spot: all
// bins are 0, the first peak is bin 0, d = 0 gives offset 0 and the orientation is 0 again; the
// descriptor histogram is all 0, so every code bit (bytes 16-55) is 0.
TEST(KeypointDetection, OrientationsOfSymmetricSpotsAndCodesOfAFlatDetail)
{
    constexpr uint32_t kCols = 104, kRows = 88;
    const ExtractParams p = {0, 150, 300, 40, 0, 110078, 32, 4, 32, 1};
    struct Case {
        const char* what;
        EllipticSpot spot;
        bool flatDetail;
        int16_t orientation;
    };
    const Case cases[] = {
        {"bright, along the rows", {50, 44, 100, 4.0, 2.0}, false, 6400},
        {"dark, along the rows", {50, 44, -90, 4.0, 2.0}, false, 6400},
        {"bright, along the columns", {50, 44, 100, 2.0, 4.0}, false, 0},
        {"bright, round, flat detail", {50, 44, 100, 2.5, 2.5}, true, 0},
    };
    for (const Case& c : cases) {
        const auto px = spotPixels(kCols, kRows, {c.spot});
        const std::vector<uint8_t> flat(kCols * kRows, 128);
        const auto k = detect(c.flatDetail ? flat : px, px, kCols, kRows, p);
        // A drawn-out spot also has a pair of surround extrema beside its long sides.
        const KeypointRecord* it = pointAt(k, c.spot.x, c.spot.y);
        ASSERT_NE(it, nullptr) << c.what;
        EXPECT_EQ(it->flags, c.spot.height > 0 ? 1 : 0) << c.what;
        EXPECT_EQ(it->orientation, c.orientation) << c.what;
        if (c.flatDetail) {
            EXPECT_EQ(k.size(), 1u) << c.what;
            for (uint32_t b = 16; b < 56; ++b)
                EXPECT_EQ(kpBytes(it)[b], 0) << c.what << " byte " << b;
        }
    }
}

// Set B (sensor type 10) keeps a direction, not a line: its histogram is not doubled and every
// bin that is a strict local maximum of at least 0.8 of the peak gives an orientation, in bin
// order. A bright spot drawn out along the rows has its gradients pointing at its centre from
// above (+90 degrees, bin 9) and from below (-90 degrees, bin 27) with equal weight, so bin 9
// gives theta = ((9 x 512 x 25736) / 36) >> 9 = 6434, orientation 6434 - 12868 = -6434, stored
// as -((128 + 6434) AND NOT 255) = -6400, and bin 27 gives 19302 - 12868 = 6434, stored 6400.
// Both are peaks (neither is secondary); flags carry the kind and the index times 4, and the
// band is 0 even in the top rows. With a limit of 1 the two equal keys sort by index, so the
// first is kept. A flat detail image leaves no bin a strict maximum: no orientation, no point.
TEST(KeypointDetection, SetBGivesOneSpotBothDirections)
{
    constexpr uint32_t kCols = 80, kRows = 64;
    const EllipticSpot spot = {40, 12, 100, 4.0, 2.0};
    const auto px = spotPixels(kCols, kRows, {spot});
    ExtractParams p = {10, 120, 300, 40, 0, 110078, 64, 2, 32, 1};
    const auto both = detect(px, px, kCols, kRows, p);
    ASSERT_EQ(both.size(), 2u);
    const int16_t want[2] = {-6400, 6400};
    for (uint16_t i = 0; i < 2; ++i) {
        EXPECT_EQ(both[i].x, spot.x * 256) << i;
        EXPECT_EQ(both[i].y, spot.y * 256) << i;
        EXPECT_EQ(both[i].flags, 1 + 4 * i) << i;
        EXPECT_EQ(both[i].orientation, want[i]) << i;
        EXPECT_EQ(both[i].band, 0u) << i;
    }
    EXPECT_EQ(both[0].sortKey, both[1].sortKey);
    p.keypointLimit = 1;
    const auto one = detect(px, px, kCols, kRows, p);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].orientation, -6400);
    EXPECT_EQ(one[0].flags, 1);
    p.keypointLimit = 120;
    const std::vector<uint8_t> flat(kCols * kRows, 128);
    EXPECT_TRUE(detect(flat, px, kCols, kRows, p).empty());
}

// Every step from the levels to the codes reads pixels only relative to the point, so the same
// pattern moved by whole pixels (well inside the image) gives the same points moved by as much,
// with the same kinds, orientations, keys, bands and code bytes. The pattern, a bright spot with
// a dark one beside it, has no symmetry that could hide a point read at the wrong place.
TEST(KeypointDetection, MovedPatternGivesMovedPointsAndTheSameCodes)
{
    struct Case {
        const char* what;
        uint32_t cols, rows;
        ExtractParams p;
    };
    const Case cases[] = {
        {"set A", 104, 88, {0, 150, 300, 40, 0, 110078, 32, 4, 32, 1}},
        {"set B", 80, 64, {10, 120, 300, 40, 0, 110078, 64, 2, 32, 1}},
    };
    constexpr int32_t kDx = 7, kDy = -5;
    for (const Case& c : cases) {
        const int32_t x0 = static_cast<int32_t>(c.cols) / 2 - 6, y0 = static_cast<int32_t>(c.rows) / 2 + 2;
        auto pattern = [&c](int32_t x, int32_t y) {
            return spotPixels(c.cols, c.rows, {{x, y, 100, 2.5, 2.5}, {x + 6, y + 3, -60, 2.0, 2.0}});
        };
        const auto a = pattern(x0, y0), b = pattern(x0 + kDx, y0 + kDy);
        const auto ka = detect(a, a, c.cols, c.rows, c.p), kb = detect(b, b, c.cols, c.rows, c.p);
        ASSERT_GT(ka.size(), 0u) << c.what;
        ASSERT_EQ(ka.size(), kb.size()) << c.what;
        bool coded = false;
        for (size_t i = 0; i < ka.size(); ++i) {
            EXPECT_EQ(kb[i].x, ka[i].x + kDx * 256) << c.what << " " << i;
            EXPECT_EQ(kb[i].y, ka[i].y + kDy * 256) << c.what << " " << i;
            EXPECT_EQ(kb[i].flags, ka[i].flags) << c.what << " " << i;
            // Set B writes no codes past byte 39.
            const size_t bytes = c.p.sensorType == 10 ? 34 : 50;
            EXPECT_EQ(std::memcmp(kpBytes(&kb[i]) + 6, kpBytes(&ka[i]) + 6, bytes), 0) << c.what << " " << i;
            for (uint32_t j = 16; j < 40; ++j)
                coded = coded || kpBytes(&ka[i])[j] != 0;
        }
        EXPECT_TRUE(coded) << c.what;
    }
}

// Sensor types 6 and 7 search again with the second kernel set when the first pass ends with 60
// or fewer candidates, and keep only the second pass's points. The detector follows the flag
// word; a 104 x 88 image keeps the wide-image fallback out. Round spots 11 px apart, bright and
// dark in a chequer so that the surrounds of neighbours cancel between them, are one candidate
// each, at its centre (by symmetry), in either pass. With 60 the second pass runs: the same
// centres, with other difference-of-Gaussian values as keys (other kernels). With 61 the first
// pass stands and the flag changes nothing.
TEST(KeypointDetection, SecondPassOnlyForSixtyOrFewer)
{
    constexpr uint32_t kCols = 104, kRows = 88;
    // Per spot count: the key at the first spot's centre without and with the flag.
    int32_t firstKey[2] = {}, againKey[2] = {};
    for (const int32_t spots : {60, 61}) {
        std::vector<EllipticSpot> grid;
        for (int32_t i = 0; i < spots; ++i) {
            const int32_t cx = i % 9, cy = i / 9;
            grid.push_back({8 + 11 * cx, 9 + 11 * cy, (cx + cy) % 2 != 0 ? -100 : 100, 2.0, 2.0});
        }
        const auto px = spotPixels(kCols, kRows, grid);
        ExtractParams p = {6, 150, 300, 40, 0, 110078, 32, 4, 32, 1};
        const auto first = detect(px, px, kCols, kRows, p);
        p.secondPass = 1;
        const auto again = detect(px, px, kCols, kRows, p);
        ASSERT_EQ(first.size(), static_cast<size_t>(spots));
        ASSERT_EQ(again.size(), static_cast<size_t>(spots));
        int32_t sameKeys = 0;
        for (size_t i = 0; i < grid.size(); ++i) {
            const EllipticSpot& s = grid[i];
            const KeypointRecord* at[2] = {};
            for (int32_t pass = 0; pass < 2; ++pass) {
                at[pass] = pointAt(pass == 0 ? first : again, s.x, s.y);
                ASSERT_NE(at[pass], nullptr) << spots << ": no point at " << s.x << ", " << s.y;
                EXPECT_EQ(at[pass]->flags, s.height > 0 ? 1 : 0) << s.x << ", " << s.y;
            }
            sameKeys += at[0]->sortKey == at[1]->sortKey;
            if (i == 0) {
                firstKey[spots - 60] = at[0]->sortKey;
                againKey[spots - 60] = at[1]->sortKey;
            }
        }
        if (spots == 61) {
            EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(KeypointRecord)), 0);
        } else {
            EXPECT_LT(sameKeys, spots);
        }
    }
    // The 61st spot lies far beyond the reach of every kernel from the first: without the flag
    // both images give the first spot the first pass's key, with it only the 61-spot image does.
    EXPECT_EQ(firstKey[0], firstKey[1]);
    EXPECT_EQ(againKey[1], firstKey[1]);
    EXPECT_NE(againKey[0], firstKey[0]);
}

TEST(FeatureUnit, UnsupportedTypesMakeNoUnit)
{
    std::vector<uint8_t> px(64 * 64, 100);
    AlgImage* img = imageOf(px, 64, 64);
    for (uint32_t type : {1u, 4u, 5u, 8u}) {
        TemplateGuard g(makeSensorConfig(type, 64, 64));
        ASSERT_NE(g.t, nullptr);
        FeatureUnit* u = nullptr;
        EXPECT_EQ(getFeature(&u, img, 50, 80, kExtractEnrol, g.t, 0, nullptr, nullptr, 0), ALG_E_UNSUPPORTED)
            << type;
        EXPECT_EQ(u, nullptr);
    }
    TemplateGuard g(makeSensorConfig(0, 200, 108));
    std::vector<uint8_t> big(108 * 200, 100); // 21,600 pixels: above the frame limit
    AlgImage* large = imageOf(big, 108, 200);
    FeatureUnit* u = nullptr;
    EXPECT_EQ(getFeature(&u, large, 50, 80, kExtractEnrol, g.t, 0, nullptr, nullptr, 0), ALG_E_UNSUPPORTED);
    EXPECT_EQ(u, nullptr);
    destroyImage(&img);
    destroyImage(&large);
}

TEST(FeatureUnit, PadWidthTo8)
{
    std::vector<uint8_t> px(118 * 2), crop(108 * 2);
    for (uint32_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<uint8_t>(i % 118 + 1);
    for (uint32_t i = 0; i < crop.size(); ++i)
        crop[i] = static_cast<uint8_t>(i % 108 + 1);
    AlgImage* a = imageOf(px, 118, 2);
    AlgImage* p = padWidthTo8(a, 1);
    ASSERT_EQ(p->cols, 120u);
    EXPECT_EQ(p->data[0], 1);
    EXPECT_EQ(p->data[1], 1);
    EXPECT_EQ(p->data[2], 2);
    EXPECT_EQ(p->data[119], 118);
    EXPECT_EQ(p->data[118], 118);
    AlgImage* b = imageOf(crop, 108, 2);
    AlgImage* c = padWidthTo8(b, 0);
    ASSERT_EQ(c->cols, 104u);
    EXPECT_EQ(c->data[0], 3); // centre crop: columns 2 .. 105
    EXPECT_EQ(c->data[103], 106);
    EXPECT_EQ(c->data[104], 3);
    for (AlgImage* i : {a, p, b, c})
        destroyImage(&i);
}

TEST(FeatureUnit, StatusMarker)
{
    const uint32_t cols = 20, rows = 3;
    auto marked = [&](uint32_t bn, uint32_t bn1, uint32_t bn2, uint32_t bn3, uint32_t bn4) {
        std::vector<uint8_t> px(cols * rows, 100);
        for (uint32_t i = 0; i < cols - 8; ++i)
            px[i] = static_cast<uint8_t>(100 | (i & 1));
        const uint32_t n = cols - 8;
        px[n] = static_cast<uint8_t>(100 | bn);
        px[n + 1] = static_cast<uint8_t>(100 | bn1);
        px[n + 2] = static_cast<uint8_t>(100 | bn2);
        px[n + 3] = static_cast<uint8_t>(100 | bn3);
        px[n + 4] = static_cast<uint8_t>(100 | bn4);
        px[cols + 5] = 101; // a set bit in the map rows
        return px;
    };
    struct Case {
        uint32_t b[5];
        uint32_t status;
        int32_t hasMap;
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 0}, 1, 0}, {{0, 1, 0, 0, 0}, 3, 0}, {{1, 1, 0, 0, 0}, 2, 0},
        {{0, 0, 0, 1, 0}, 4, 0}, {{1, 0, 1, 0, 1}, 9, 1},
    };
    for (const auto& c : cases) {
        const auto px = marked(c.b[0], c.b[1], c.b[2], c.b[3], c.b[4]);
        uint8_t* map = nullptr;
        uint32_t status = 99;
        EXPECT_EQ(readStatusMarker(px.data(), &map, rows, cols, &status), c.hasMap);
        EXPECT_EQ(status, c.status);
        if (map != nullptr) {
            EXPECT_EQ(map[3], 1);        // first row all 1
            EXPECT_EQ(map[cols + 5], 1); // least significant bits elsewhere
            EXPECT_EQ(map[cols + 6], 0);
            std::free(map);
        }
    }
    std::vector<uint8_t> plain(cols * rows, 100); // even 0 / odd 1 broken at column 1
    uint8_t* map = nullptr;
    uint32_t status = 99;
    EXPECT_EQ(readStatusMarker(plain.data(), &map, rows, cols, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(map, nullptr);
}

TEST(FeatureUnit, MarkedKeypointsNeedFiftyZeros)
{
    const uint32_t cols = 30, rows = 30;
    for (uint32_t zeros : {49u, 50u}) {
        std::vector<uint8_t> map(cols * rows, 1);
        // A 3 x 3 block of zeros around (5, 5), the rest far away.
        for (uint32_t y = 4; y <= 6; ++y)
            for (uint32_t x = 4; x <= 6; ++x)
                map[y * cols + x] = 0;
        for (uint32_t i = 0, placed = 9; placed < zeros; i += 3)
            if (map[cols * 20 + i % 30 + (i / 30) * cols] != 0) {
                map[cols * 20 + i % 30 + (i / 30) * cols] = 0;
                ++placed;
            }
        KeypointRecord k[2] = {};
        k[0].x = 5 * 256;
        k[0].y = 5 * 256;
        k[1].x = 15 * 256;
        k[1].y = 10 * 256;
        int32_t n = 2;
        dropMarkedKeypoints(k, map.data(), &n, cols, rows, 2);
        EXPECT_EQ(n, zeros < 50 ? 2 : 1) << zeros;
        EXPECT_EQ(k[0].x, zeros < 50 ? 5 * 256 : 15 * 256);
    }
}

struct DefectCase {
    uint32_t type, coverage;
    uint8_t level;
    uint32_t stored;
};

TEST(FeatureUnit, DefectLevelAndImage)
{
    const DefectCase cases[] = {{0, 64, 3, 1}, {0, 65, 3, 3}, {2, 64, 3, 3}, {0, 30, 1, 1}};
    for (const auto& c : cases) {
        const uint32_t rows = c.type == 0 ? 88 : 112, cols = c.type == 0 ? 108 : 132;
        TemplateGuard g(makeSensorConfig(c.type, rows, cols));
        std::vector<uint8_t> px(rows * cols);
        for (uint32_t i = 0; i < px.size(); ++i)
            px[i] = static_cast<uint8_t>((i % cols / 4) % 2 ? 200 : 50);
        AlgImage* img = imageOf(px, cols, rows);
        std::vector<uint8_t> defect(19608, 0);
        defect[0] = c.level;
        defect[1] = 1;
        defect[5 * cols + 40] = 9;
        FeatureUnit* u = nullptr;
        ASSERT_EQ(getFeature(&u, img, 50, c.coverage, kExtractEnrol, g.t, 0, defect.data(), nullptr, 0),
                  ALG_OK);
        EXPECT_EQ(u->defectLevel, c.stored) << c.type << "/" << c.coverage;
        EXPECT_EQ(u->defectFlag, 1u);
        ASSERT_NE(u->defectImage, nullptr);
        EXPECT_EQ(u->defectImage->cols, g.t->cols / 2);
        for (uint32_t i = 0; i < u->defectImage->size; ++i)
            ASSERT_LE(u->defectImage->data[i], 1);
        freeFeatureUnit(&u);
        destroyImage(&img);
    }
}

// --- Real fingerprint windows -------------------------------------------------------------------

// The preprocessing hands over full-contrast images; stretch the raw window the same way.
void stretchContrast(std::vector<uint8_t>* px)
{
    const auto [lo, hi] = std::minmax_element(px->begin(), px->end());
    const int32_t a = *lo, b = *hi;
    if (b <= a) return;
    for (auto& v : *px)
        v = static_cast<uint8_t>((v - a) * 255 / (b - a));
}

FeatureUnit* extract(const FingerTemplate* t, const GreyImage& g, uint32_t x0, uint32_t y0, int32_t mode)
{
    std::vector<uint8_t> win;
    if (!cutWindow(g, x0, y0, 108, 88, &win)) return nullptr;
    stretchContrast(&win);
    AlgImage* img = imageOf(win, 108, 88);
    LivenessInfo live{1, 2, 0, 4, 5, 6, -1};
    FeatureUnit* u = nullptr;
    const uint32_t rc = getFeature(&u, img, 60, 100, mode, t, 0, nullptr, &live, 0);
    destroyImage(&img);
    return rc == ALG_OK ? u : nullptr;
}

TEST(FeatureUnitOnPrints, UnitOfSensorType0)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    TemplateGuard t(makeSensorConfig(0, 88, 108));
    FeatureUnit* u = extract(t.t, g, 96, 110, kExtractIdentify);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->cols, 104u);
    EXPECT_EQ(u->rows, 88u);
    EXPECT_EQ(u->image1->size, 286u);
    EXPECT_EQ(u->liveness.decision, -1);
    EXPECT_GT(u->keypointCount, 10);
    EXPECT_LE(u->keypointCount, 150);
    uint32_t kind0 = 0;
    bool variants = false;
    for (int32_t i = 0; i < u->keypointCount; ++i) {
        const KeypointRecord& k = u->keypoints[i];
        EXPECT_EQ(k.x % 16, 0);
        EXPECT_EQ(k.y % 16, 0);
        EXPECT_EQ(k.orientation % 256, 0);
        EXPECT_GE(k.orientation, 0);
        EXPECT_LT(k.orientation, 12868);
        EXPECT_LT(k.x, 104 * 256);
        EXPECT_LT(k.y, 88 * 256);
        kind0 += (k.flags & 1) == 0;
        variants = variants || kpWord(&k, kKpMedianVariant) != 0 || kpWord(&k, kKpCentralVariant) != 0;
        if (i > 0) {
            EXPECT_LE(k.flags & 1, i < static_cast<int32_t>(u->kind0Count) ? 0 : 1);
        }
    }
    EXPECT_EQ(u->kind0Count, kind0);
    EXPECT_TRUE(variants);

    FeatureUnit* e = extract(t.t, g, 96, 110, kExtractEnrol);
    ASSERT_NE(e, nullptr);
    for (int32_t i = 0; i < e->keypointCount; ++i) {
        EXPECT_EQ(kpWord(&e->keypoints[i], kKpMedianVariant), 0u);
        EXPECT_EQ(kpWord(&e->keypoints[i], kKpCentralVariant), 0u);
        EXPECT_EQ(kpWord(&e->keypoints[i], kKpCentralVariant + 4), 0u);
    }
    freeFeatureUnit(&u);
    freeFeatureUnit(&e);
}

TEST(FeatureUnitOnPrints, KeypointLimitOfTheTemplateHolds)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    TemplateGuard t(makeSensorConfig(0, 88, 108));
    FeatureUnit* full = extract(t.t, g, 96, 110, kExtractEnrol);
    ASSERT_NE(full, nullptr);
    ASSERT_GT(full->keypointCount, 12);
    // A smaller limit keeps the strongest candidates (some of which may then lie off the
    // foreground and go): every kept key is among the 12 strongest of the full run.
    t.t->enrolLimit = 12;
    FeatureUnit* cut = extract(t.t, g, 96, 110, kExtractEnrol);
    ASSERT_NE(cut, nullptr);
    EXPECT_GT(cut->keypointCount, 0);
    EXPECT_LE(cut->keypointCount, 12);
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < full->keypointCount; ++i)
        keys.push_back(full->keypoints[i].sortKey);
    std::sort(keys.begin(), keys.end());
    for (int32_t i = 0; i < cut->keypointCount; ++i)
        EXPECT_LE(cut->keypoints[i].sortKey, keys[11]) << i;
    // A unit handed in again with a shorter array never receives more than it holds.
    t.t->enrolLimit = 150;
    FeatureUnit* reuse = allocFeatureUnit(5);
    ASSERT_EQ(getFeature(&reuse, nullptr, 0, 0, 0, t.t, 0, nullptr, nullptr, 0), ALG_E_NULL);
    std::vector<uint8_t> win;
    ASSERT_TRUE(cutWindow(g, 96, 110, 108, 88, &win));
    stretchContrast(&win);
    AlgImage* img = imageOf(win, 108, 88);
    ASSERT_EQ(getFeature(&reuse, img, 60, 100, kExtractEnrol, t.t, 0, nullptr, nullptr, 0), ALG_OK);
    EXPECT_LE(reuse->keypointCount, 5);
    destroyImage(&img);
    freeFeatureUnit(&reuse);
    freeFeatureUnit(&full);
    freeFeatureUnit(&cut);
}

TEST(FeatureUnitOnPrints, KeypointsSurviveASmallShift)
{
    GreyImage g;
    DIRO_REQUIRE_PRINTS(loadPrintImage("fvc2002_db3_b/101_1.tif", &g));
    TemplateGuard t(makeSensorConfig(0, 88, 108));
    struct Shift {
        uint32_t x0, y0;
        int32_t dx, dy;
    };
    const Shift shifts[] = {{96, 110, 2, 1}, {96, 110, -1, 2}, {120, 90, 1, -1}};
    for (const auto& s : shifts) {
        FeatureUnit* a = extract(t.t, g, s.x0, s.y0, kExtractEnrol);
        FeatureUnit* b = extract(t.t, g, s.x0 + s.dx, s.y0 + s.dy, kExtractEnrol);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        int32_t considered = 0, found = 0;
        for (int32_t i = 0; i < a->keypointCount; ++i) {
            // Where the point should be in b, in pixels; points near b's border may be lost.
            const double x = a->keypoints[i].x / 256.0 - s.dx, y = a->keypoints[i].y / 256.0 - s.dy;
            if (x < 10 || y < 10 || x > 104 - 10 || y > 88 - 10) continue;
            ++considered;
            for (int32_t j = 0; j < b->keypointCount; ++j) {
                const double ex = b->keypoints[j].x / 256.0 - x, ey = b->keypoints[j].y / 256.0 - y;
                if (ex * ex + ey * ey <= 2.0 * 2.0) {
                    ++found;
                    break;
                }
            }
        }
        EXPECT_GE(considered, 8) << s.dx << "," << s.dy;
        EXPECT_GE(found * 10, considered * 6)
            << found << " of " << considered << " at " << s.dx << "," << s.dy;
        freeFeatureUnit(&a);
        freeFeatureUnit(&b);
    }
}

} // namespace
