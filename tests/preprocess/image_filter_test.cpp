/*
 * Checks the blur, box, Sobel and gradient energy filters against direct reference versions and
 * hand-worked pixels. refBlur and refBox restate the arithmetic without any speed-up, and both
 * read outside the image through refl, so the border rule is kept in one place. The final test
 * chains the blur, Sobel and box filters to rebuild the energy plane, so a change in one of them
 * can show up there as well. Expected values are exact, including the truncation after each pass,
 * so replacing truncation with rounding in a filter breaks them.
 */
#include "algorithm/preprocess/image_filter.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A 16-bit test image that frees itself.
struct Img {
    // Each object owns its image, so hand it on by reference and do not copy it. Tests pass &p to
    // filters that may put another image there, and the destructor frees whichever one p holds at
    // the end.
    AlgImage* p;
    Img(uint32_t cols, uint32_t rows, uint32_t type = 2) : p(createImage(cols, rows, type))
    {
        std::memset(p->data, 0, p->size);
    }
    ~Img() { destroyImage(&p); }
    uint16_t* px16() { return algPixels16(p); }
    // Returns a copy of the pixels, so a snapshot taken before an in-place filter keeps the source
    // values.
    std::vector<uint16_t> v16() const { return {algPixels16(p), algPixels16(p) + p->cols * p->rows}; }
    void fill16(uint16_t v) { std::fill(px16(), px16() + p->cols * p->rows, v); }
};

static int64_t refl(int64_t i, int64_t n)
{
    // A single pixel has to be handled first: with n = 1 the loop below would swing between -1 and
    // 1 for ever.
    if (n == 1) return 0;
    // The edge pixel is not repeated, so -1 maps to 1 and n to n - 2. The loop is needed when a
    // kernel is wider than the image: with n = 3, -7 goes to 7, -3, 3 and finally 1.
    while (i < 0 || i >= n)
        i = i < 0 ? -i : 2 * (n - 1) - i;
    return i;
}

// The two-pass rule written out directly, with a full intermediate plane.
static std::vector<uint16_t> refBlur(const std::vector<uint16_t>& s, int64_t cols, int64_t rows,
                                     const std::vector<int32_t>& kx, const std::vector<int32_t>& ky)
{
    const int64_t ax = (static_cast<int64_t>(kx.size()) - 1) / 2,
                  ay = (static_cast<int64_t>(ky.size()) - 1) / 2;
    std::vector<uint32_t> r(s.size());
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < cols; ++x) {
            // 32 bits are just enough: the largest preset sum is 65537, and 65535 * 65537 is 2^32
            // - 1.
            uint32_t sum = 0;
            for (size_t j = 0; j < kx.size(); ++j)
                sum +=
                    static_cast<uint32_t>(kx[j]) * s[y * cols + refl(x - ax + static_cast<int64_t>(j), cols)];
            // The first pass drops its fraction before the second reads it. Keeping the full sum
            // here would give slightly higher results than the filter.
            r[y * cols + x] = sum >> 16;
        }
    std::vector<uint16_t> out(s.size());
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < cols; ++x) {
            uint32_t sum = 0;
            for (size_t i = 0; i < ky.size(); ++i)
                sum +=
                    static_cast<uint32_t>(ky[i]) * r[refl(y - ay + static_cast<int64_t>(i), rows) * cols + x];
            out[y * cols + x] = static_cast<uint16_t>(sum >> 16);
        }
    return out;
}

static std::vector<int32_t> taps(int32_t id)
{
    // The pointer is used without a null check, so id must be one of the presets in the table
    // below.
    const PresetKernel* k = presetKernel(id);
    return {k->taps, k->taps + k->length};
}

TEST(PresetKernels, TableShapesAndSums)
{
    struct Row {
        int32_t id, length, sum, centre;
    };
    // The sums are not all 65536. Ids 6, 8, 200, 201 and 206 fall short and darken a flat image
    // slightly, while 202, 203, 204, 207 and 208 add up to 65537.
    const Row rows[] = {
        {0, 9, 65536, 21790},    {1, 7, 65536, 28430},    {2, 9, 65536, 22564},    {3, 11, 65536, 17910},
        {4, 13, 65536, 14218},   {5, 15, 65536, 11294},   {6, 3, 65535, 21845},    {7, 5, 65536, 26386},
        {8, 15, 65535, 4369},    {9, 5, 65536, 19142},    {10, 3, 65536, 51576},   {100, 9, 65536, 22736},
        {101, 7, 65536, 29666},  {102, 9, 65536, 23544},  {103, 11, 65536, 18688}, {104, 13, 65536, 14834},
        {105, 15, 65536, 11780}, {200, 9, 65534, 21790},  {201, 5, 65535, 42683},  {202, 7, 65537, 38067},
        {203, 7, 65537, 33919},  {204, 7, 65537, 30219},  {205, 7, 65536, 26926},  {206, 9, 65535, 23985},
        {207, 9, 65537, 21371},  {208, 11, 65537, 19037},
    };
    for (const auto& r : rows) {
        const PresetKernel* k = presetKernel(r.id);
        ASSERT_NE(k, nullptr) << r.id;
        EXPECT_EQ(k->length, r.length) << r.id;
        int32_t sum = 0;
        for (int i = 0; i < k->length; ++i) {
            sum += k->taps[i];
            EXPECT_EQ(k->taps[i], k->taps[k->length - 1 - i]) << r.id; // symmetric
            if (i < k->length / 2) {
                EXPECT_LE(k->taps[i], k->taps[i + 1]) << r.id; // rising to the centre
            }
        }
        // The table keeps 15 slots for a kernel, and those past its length must stay zero.
        for (int i = k->length; i < 15; ++i)
            EXPECT_EQ(k->taps[i], 0) << r.id;
        EXPECT_EQ(sum, r.sum) << r.id;
        EXPECT_EQ(k->taps[k->length / 2], r.centre) << r.id;
    }
    EXPECT_EQ(taps(0)[0], 84);
    EXPECT_EQ(taps(105)[0], 82);
    EXPECT_EQ(taps(202)[0], 2);
    // Ids just outside the three groups 0..10, 100..105 and 200..208 must give null, not a
    // neighbouring kernel.
    for (int32_t id : {-1, 11, 99, 106, 199, 209, 1000})
        EXPECT_EQ(presetKernel(id), nullptr) << id;
}

TEST(GaussianKernel, ZeroSigmaAndUnitSigma)
{
    int32_t k[5];
    getGaussianKernel(5, 0, k);
    EXPECT_EQ(std::vector<int32_t>(k, k + 5), (std::vector<int32_t>{0, 0, 65536, 0, 0}));
    // Sigma counts 65536 as 1.0, so this is a sigma of one, and its five taps equal preset 7.
    getGaussianKernel(5, 65536, k);
    EXPECT_EQ(std::vector<int32_t>(k, k + 5), taps(7));
    int32_t one[1];
    // A single tap carries the full weight whatever the sigma, which makes that pass an identity.
    getGaussianKernel(1, 12345, one);
    EXPECT_EQ(one[0], 65536);
    // A tiny sigma is a single tap, not a wrapped-around flat kernel.
    int32_t tiny[7];
    getGaussianKernel(7, 1, tiny);
    EXPECT_EQ(std::vector<int32_t>(tiny, tiny + 7), (std::vector<int32_t>{0, 0, 0, 65536, 0, 0, 0}));
}

TEST(GaussianBlur16, FlatImagesAndTheImpulse)
{
    Img a(12, 9);
    a.fill16(25600);
    gaussianBlur16(a.p, &a.p, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 7, 0, 0);
    for (uint16_t v : a.v16())
        ASSERT_EQ(v, 25600);
    a.fill16(25600);
    gaussianBlur16(a.p, &a.p, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 6, 0, 0);
    // Preset 6 sums to 65535, so each pass loses one: 25600 * 65535 >> 16 is 25599, and the second
    // pass gives 25598.
    for (uint16_t v : a.v16())
        ASSERT_EQ(v, 25598);
    EXPECT_EQ(a.p->type, 2u);

    Img imp(7, 7), out(7, 7);
    imp.px16()[3 * 7 + 3] = 65280;
    gaussianBlur16(imp.p, &out.p, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 10, 0, 0);
    const std::vector<uint16_t> o = out.v16();
    // Preset 10 has a centre of 51576 and sides of 6980. The row pass turns 65280 into 51374 in
    // the middle and 6952 beside it; the column pass then gives 40430 at the centre, 5471 on the
    // four direct neighbours and 740 on the corners.
    EXPECT_EQ(o[3 * 7 + 3], 40430);
    for (int k : {2 * 7 + 3, 4 * 7 + 3, 3 * 7 + 2, 3 * 7 + 4})
        EXPECT_EQ(o[k], 5471);
    for (int k : {2 * 7 + 2, 2 * 7 + 4, 4 * 7 + 2, 4 * 7 + 4})
        EXPECT_EQ(o[k], 740);
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(imp.v16()[3 * 7 + 3], 65280); // the source is untouched
}

TEST(GaussianBlur16, MatchesTheTwoPassRuleOnRandomImages)
{
    std::mt19937 rng(21);
    // Several sizes are narrower than the longest kernels, so the reflection has to fold more than
    // once.
    const std::pair<uint32_t, uint32_t> sizes[] = {{140, 140}, {17, 23}, {3, 40}, {40, 2}, {1, 9}, {5, 5}};
    for (auto [cols, rows] : sizes) {
        Img src(cols, rows);
        for (uint32_t i = 0; i < cols * rows; ++i)
            src.px16()[i] = static_cast<uint16_t>(rng());
        const std::vector<uint16_t> s = src.v16();
        for (int32_t id : {0, 5, 6, 8, 10, 105, 202, 208}) {
            Img dst(cols, rows);
            gaussianBlur16(src.p, &dst.p, makeSize(0xFFFFFFFF, 0xFFFFFFFF), id, 0, 0);
            EXPECT_EQ(dst.v16(), refBlur(s, cols, rows, taps(id), taps(id)))
                << id << " " << cols << "x" << rows;
        }
        // Computed kernels, in place; different sigmas on the two axes.
        Img inPlace(cols, rows);
        std::memcpy(inPlace.p->data, src.p->data, src.p->size);
        gaussianBlur16(inPlace.p, &inPlace.p, makeSize(5, 7), -1, 3 * 65536, 65536);
        // Computed kernels shrink to one tap along an axis that is one pixel long. Presets do not:
        // the loop above expects their full length there too, so a tap sum other than 65536 still
        // changes the values.
        std::vector<int32_t> kx(cols == 1 ? 1 : 5), ky(rows == 1 ? 1 : 7);
        getGaussianKernel(static_cast<uint32_t>(kx.size()), 3 * 65536, kx.data());
        getGaussianKernel(static_cast<uint32_t>(ky.size()), 65536, ky.data());
        EXPECT_EQ(inPlace.v16(), refBlur(s, cols, rows, kx, ky)) << cols << "x" << rows;
    }
}

TEST(GaussianBlur16, OneRowImageOnlyGetsTheRowPass)
{
    Img src(9, 1);
    for (uint32_t i = 0; i < 9; ++i)
        src.px16()[i] = static_cast<uint16_t>(i * i * 500);
    const std::vector<uint16_t> s = src.v16();
    gaussianBlur16(src.p, &src.p, makeSize(5, 5), -1, 65536, 65536);
    std::vector<int32_t> k(5);
    getGaussianKernel(5, 65536, k.data());
    // The single tap of 65536 leaves the row result unchanged, which stands for the missing column
    // pass.
    EXPECT_EQ(src.v16(), refBlur(s, 9, 1, k, {65536}));
}

TEST(GaussianBlur16, UnusableKernelsCopyAndWrongTypesDoNothing)
{
    Img src(6, 6), dst(6, 6);
    for (uint32_t i = 0; i < 36; ++i)
        src.px16()[i] = static_cast<uint16_t>(i * 1000);
    const struct {
        uint64_t size;
        int32_t id;
    } copies[] = {{makeSize(1, 1), -1}, {makeSize(0, 5), -1}, {makeSize(4, 5), -1},
                  {makeSize(5, 4), -1}, {makeSize(1, 1), 7},  {makeSize(3, 3), 42}};
    for (const auto& c : copies) {
        // The fill value differs from the source, so a call that wrote nothing would be noticed.
        dst.fill16(7);
        gaussianBlur16(src.p, &dst.p, c.size, c.id, 65536, 65536);
        EXPECT_EQ(dst.v16(), src.v16()) << c.id;
        EXPECT_EQ(dst.p->type, 2u);
    }
    // Type 1 is the 8-bit format. Such a source is not even copied, so the destination keeps its
    // 7.
    Img eight(6, 6, 1);
    dst.fill16(7);
    gaussianBlur16(eight.p, &dst.p, makeSize(3, 3), 7, 0, 0);
    EXPECT_EQ(dst.v16()[0], 7);
}

TEST(GaussianBlur16, DestinationOfAnotherSizeBecomesACopyFirst)
{
    Img src(10, 8);
    src.fill16(1000);
    src.px16()[44] = 60000;
    // The filter gets the address of this pointer and may replace the image. The pointer must
    // therefore be read again after the call, and the final image is the one to destroy.
    AlgImage* dst = createImage(3, 2, 2);
    gaussianBlur16(src.p, &dst, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 7, 0, 0);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->cols, 10u);
    EXPECT_EQ(dst->rows, 8u);
    const std::vector<uint16_t> want = refBlur(src.v16(), 10, 8, taps(7), taps(7));
    EXPECT_EQ(std::vector<uint16_t>(algPixels16(dst), algPixels16(dst) + 80), want);
    destroyImage(&dst);
}

static std::vector<uint16_t> refBox(const std::vector<uint16_t>& s, int64_t cols, int64_t rows, int rx,
                                    int ry)
{
    // The reciprocal is truncated as well, so means come out low: an area of 9 gives 7281 and an
    // area of 225 gives 291.
    const uint32_t factor = 65536u / static_cast<uint32_t>((2 * rx + 1) * (2 * ry + 1));
    std::vector<uint16_t> out(s.size());
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < cols; ++x) {
            int32_t box = 0;
            // Pixels are added as signed 16-bit values, so anything from 32768 up would count as
            // negative; the inputs used here stay far below that.
            for (int dy = -ry; dy <= ry; ++dy)
                for (int dx = -rx; dx <= rx; ++dx)
                    box += static_cast<int16_t>(s[refl(y + dy, rows) * cols + refl(x + dx, cols)]);
            out[y * cols + x] = static_cast<uint16_t>((static_cast<uint32_t>(box) * factor) >> 16);
        }
    return out;
}

TEST(BoxFilter16, MatchesTheTruncatedMeanAndLimitsTheRadius)
{
    std::mt19937 rng(4);
    Img src(30, 24);
    for (uint32_t i = 0; i < 720; ++i)
        src.px16()[i] = static_cast<uint16_t>(rng() % 1021);
    const std::vector<uint16_t> s = src.v16();
    for (auto [rx, ry] : {std::pair{1, 1}, {7, 7}, {3, 11}, {15, 15}}) {
        Img dst(30, 24);
        boxFilter16(src.p, &dst.p, rx, ry);
        EXPECT_EQ(dst.v16(), refBox(s, 30, 24, rx, ry)) << rx << "," << ry;
    }
    Img big(30, 24), capped(30, 24);
    // Both radii are capped at 15 separately, so 40 and 99 must give the same plane as 15 and 15.
    boxFilter16(src.p, &big.p, 40, 99);
    boxFilter16(src.p, &capped.p, 15, 15);
    EXPECT_EQ(big.v16(), capped.v16());

    Img flat(20, 20);
    flat.fill16(1000);
    boxFilter16(flat.p, &flat.p, 7, 7);
    // This works out to 999, one below the flat input of 1000, because 65536 / 225 was cut from
    // 291.27 to 291.
    EXPECT_EQ(flat.v16()[210], (225u * 1000u * 291u) >> 16); // the 15 x 15 factor is 291

    Img copy(30, 24);
    // A radius of zero on one axis is enough to turn the call into a copy; the 3 on the other axis
    // has no effect.
    boxFilter16(src.p, &copy.p, 0, 3);
    EXPECT_EQ(copy.v16(), s);
    // A source narrower than the radius is read by repeated reflection, inside its pixels.
    Img narrow(3, 2), nout(3, 2);
    narrow.fill16(500);
    boxFilter16(narrow.p, &nout.p, 7, 7);
    EXPECT_EQ(nout.v16(), refBox(narrow.v16(), 3, 2, 7, 7));
}

TEST(Sobel, RampsAndBorders)
{
    Img src(6, 5, 1), gx(6, 5), gy(6, 5);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            src.p->data[y * 6 + x] = static_cast<uint8_t>(3 * x + 10 * y);
    sobelX8(src.p, gx.p);
    sobelY8(src.p, gy.p);
    const std::vector<uint16_t> x = gx.v16(), y = gy.v16();
    for (uint32_t r = 0; r < 5; ++r)
        for (uint32_t c = 0; c < 6; ++c) {
            // Inside the ramp the difference across two columns is 6, and the weights 1, 2, 1 make
            // it 24; down the rows 20 becomes 80. On the border the reflected neighbours are
            // equal, so the gradient across that border is 0.
            EXPECT_EQ(x[r * 6 + c], (c == 0 || c == 5) ? 0 : 24) << r << "," << c;
            EXPECT_EQ(y[r * 6 + c], (r == 0 || r == 4) ? 0 : 80) << r << "," << c;
        }
    // Falling edge: negative values in 16 bits; the row above the first is row 1.
    Img e(4, 3, 1), ex(4, 3);
    const uint8_t px[12] = {200, 200, 0, 0, 200, 200, 0, 0, 255, 255, 255, 0};
    std::memcpy(e.p->data, px, 12);
    sobelX8(e.p, ex.p);
    EXPECT_EQ(static_cast<int16_t>(ex.v16()[1]), 2 * -200 + -200 + -200);
    // The row below the last is row 1 again, so -200 counts twice beside 2 * -255, which makes
    // -910.
    EXPECT_EQ(static_cast<int16_t>(ex.v16()[2 * 4 + 2]), 2 * -255 + -200 + -200);
}

TEST(GradientEnergyMap, FlatImageAndRidgeStripes)
{
    Img flat(40, 30, 1), mask(40, 30, 1);
    std::memset(flat.p->data, 128, flat.p->size);
    std::memset(mask.p->data, 7, mask.p->size);
    EXPECT_EQ(gradientEnergyMap(flat.p, mask.p, 1, 100, 255), 0u);
    // The mask was filled with 7, so zeros prove that unmarked pixels are written as well.
    for (uint32_t i = 0; i < mask.p->size; ++i)
        ASSERT_EQ(mask.p->data[i], 0);

    // Ridges on the left half only.
    Img ridges(40, 30, 1);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            ridges.p->data[y * 40 + x] = (x < 20 && (x / 3) % 2) ? 230 : 20;
    std::memset(mask.p->data, 7, mask.p->size);
    // With 0 as the third argument the mask is left alone, yet the returned fraction must equal
    // that of the call that fills it.
    const uint32_t untouched = gradientEnergyMap(ridges.p, mask.p, 0, 100, 255);
    for (uint32_t i = 0; i < mask.p->size; ++i)
        ASSERT_EQ(mask.p->data[i], 7);
    const uint32_t frac = gradientEnergyMap(ridges.p, mask.p, 1, 100, 255);
    EXPECT_EQ(frac, untouched);
    uint32_t marked = 0;
    for (uint32_t i = 0; i < mask.p->size; ++i) {
        ASSERT_TRUE(mask.p->data[i] == 0 || mask.p->data[i] == 255);
        marked += mask.p->data[i] == 255;
    }
    // The result is the marked share of the 40 x 30 = 1200 pixels with 65536 as one, rounded down;
    // 600 marked pixels would give 32768.
    EXPECT_EQ(frac, (marked << 16) / 1200);
    EXPECT_GT(marked, 300u);
    EXPECT_LT(marked, 900u);
    EXPECT_EQ(mask.p->data[5 * 40 + 5], 255);
    EXPECT_EQ(mask.p->data[5 * 40 + 38], 0);
}

// The energy plane is the 15 x 15 box mean of |gy| / 2 + |gx| / 2 over the Sobel gradients of
// the 8-bit plane smoothed with preset 7: built here from those public pieces, on random planes
// whose sizes reach the edge rows and columns and the smallest planes.
TEST(GradientEnergyPlane, MatchesItsPiecesOnRandomImages)
{
    std::mt19937 rng(33);
    const std::pair<uint32_t, uint32_t> sizes[] = {{108, 88}, {3, 3}, {4, 9}, {17, 3},
                                                   {2, 5},    {6, 1}, {1, 1}};
    for (auto [cols, rows] : sizes) {
        const uint32_t n = cols * rows;
        Img src(cols, rows, 1), wide(cols, rows), smooth(cols, rows, 1), gx(cols, rows), gy(cols, rows),
            sum(cols, rows), box(cols, rows);
        for (uint32_t i = 0; i < n; ++i) {
            // About a quarter of the pixels are forced to 0 or 255 by column parity or index,
            // which produces strong edges among the random values.
            src.p->data[i] = static_cast<uint8_t>(rng() % 4 ? rng() : (i % 2) * 255);
            // The blur works on 16-bit pixels, so the byte is moved to the upper half and brought
            // back by the shift below, which drops the fraction.
            wide.px16()[i] = static_cast<uint16_t>(src.p->data[i] << 8);
        }
        gaussianBlur16(wide.p, &wide.p, makeSize(0xFFFFFFFF, 0xFFFFFFFF), 7, 0, 0);
        for (uint32_t i = 0; i < n; ++i)
            smooth.p->data[i] = static_cast<uint8_t>(wide.px16()[i] >> 8);
        sobelX8(smooth.p, gx.p);
        sobelY8(smooth.p, gy.p);
        for (uint32_t i = 0; i < n; ++i)
            sum.px16()[i] = static_cast<uint16_t>(std::abs(static_cast<int16_t>(gy.px16()[i])) / 2 +
                                                  std::abs(static_cast<int16_t>(gx.px16()[i])) / 2);
        boxFilter16(sum.p, &box.p, 7, 7);
        std::vector<uint16_t> energy(n);
        ASSERT_TRUE(gradientEnergyPlane(src.p, energy.data()));
        EXPECT_EQ(energy, box.v16()) << cols << "x" << rows;
    }
}

} // namespace
