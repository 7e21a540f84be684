/*
 * Tests 2 x 3 transforms in fixed point, where 256 stands for 1.0 in the linear terms and for one
 * pixel in the translation, and the bilinear image warp that applies them. Transforms are made
 * rigid, inverted, composed and solved from point pairs, with exact results where the arithmetic
 * allows and small tolerances where rounding enters. The warp tests then use known transforms on
 * small single-channel images to check edges, fill value and refusals.
 */
#include "algorithm/preprocess/affine_q8.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/preprocess/fixed_math.h"

// Compares raw bytes, so it relies on the struct having no padding. Like the printer below, it
// stands at global scope beside the type so that the test macros find it by argument-dependent
// lookup.
static bool operator==(const AffineQ8& x, const AffineQ8& y)
{
    return std::memcmp(&x, &y, sizeof(x)) == 0;
}

static std::ostream& operator<<(std::ostream& os, const AffineQ8& t)
{
    return os << "{" << t.a << "," << t.b << "," << t.tx << "," << t.c << "," << t.d << "," << t.ty << "}";
}

namespace {

// The angle is in radians with 4096 as 1.0. Shifting by 6 turns a sine or cosine of 16384 into
// 256. The sine is shifted first and negated afterwards, which keeps b exactly equal to -c;
// shifting a negated value could round differently.
static AffineQ8 rigid(int32_t angleQ12, int32_t tx, int32_t ty)
{
    int32_t s, c;
    cordicSinCos(angleQ12, &s, &c);
    return {c >> 6, -(s >> 6), tx, s >> 6, c >> 6, ty};
}

TEST(AffineQ8, RigidifyCases)
{
    // Scale is dropped and translation kept: a diagonal of 512 becomes 256 while 10 and 20 stay.
    // An all-zero linear part has no direction and becomes the identity.
    const std::pair<AffineQ8, AffineQ8> cases[] = {
        {{512, 0, 10, 0, 512, 20}, {256, 0, 10, 0, 256, 20}},
        {{0, 0, -7, 0, 0, 9}, {256, 0, -7, 0, 256, 9}},
        {{256, 0, 0, 0, 256, 0}, {256, 0, 0, 0, 256, 0}},
        {{0, -512, 3, 512, 0, 4}, {0, -255, 3, 255, 0, 4}}, // 90 degrees, scaled by 2 (sine term truncates)
        {{300, -10, 0, 30, 200, 0}, {256, -19, 0, 19, 256, 0}},
    };
    for (const auto& [in, want] : cases) {
        AffineQ8 t = in;
        rigidifyAffineQ8(&t);
        EXPECT_EQ(t, want) << in;
    }
    // The collinear sentinel entries stay defined.
    AffineQ8 t{536870911, 536870911, 0, 536870911, 536870911, 0};
    rigidifyAffineQ8(&t);
    // Just the rigid shape is checked here, not particular values.
    EXPECT_EQ(t.a, t.d);
    EXPECT_EQ(t.b, -t.c);
}

TEST(AffineQ8, InvertTranslationAndSingular)
{
    AffineQ8 out;
    const AffineQ8 shift{256, 0, 256, 0, 256, -512};
    invertAffineQ8(&shift, &out);
    EXPECT_EQ(out, (AffineQ8{256, 0, -256, 0, 256, 512}));
    // The determinant is 256 * 256 - 512 * 128 = 0, so there is no inverse and the output must
    // equal the input.
    const AffineQ8 singular{256, 512, 5, 128, 256, 6};
    invertAffineQ8(&singular, &out);
    EXPECT_EQ(out, singular);
    invertAffineQ8(&shift, &out);
    // Input and output are the same object, so the inputs must be read before any of them is
    // overwritten.
    invertAffineQ8(&out, &out); // in place
    EXPECT_EQ(out, shift);
}

TEST(AffineQ8, ComposeWithInverseIsIdentityWithinOneUnit)
{
    // -6434 is close to minus a quarter turn, since pi/2 * 4096 is about 6434.
    for (int32_t angle : {0, 500, 3000, -6434, 12000, -11000}) {
        for (auto [tx, ty] : {std::pair{0, 0}, {2560, -1280}, {-17000, 9000}}) {
            const AffineQ8 t = rigid(angle, tx, ty);
            AffineQ8 inv, id;
            invertAffineQ8(&t, &inv);
            composeAffineQ8(&t, &inv, &id);
            EXPECT_NEAR(id.a, 256, 1) << t;
            EXPECT_NEAR(id.d, 256, 1) << t;
            EXPECT_NEAR(id.b, 0, 1) << t;
            EXPECT_NEAR(id.c, 0, 1) << t;
            EXPECT_NEAR(id.tx, 0, 2) << t;
            EXPECT_NEAR(id.ty, 0, 2) << t;
            // These hold exactly despite the tolerances above, because the composed result is made
            // rigid again.
            EXPECT_EQ(id.a, id.d);
            EXPECT_EQ(id.b, -id.c);
        }
    }
}

TEST(AffineQ8, ComposeAppliesTheSecondArgumentFirst)
{
    const AffineQ8 rot90{0, -256, 0, 256, 0, 0};   // (x, y) -> (-y, x)
    const AffineQ8 shift{256, 0, 2560, 0, 256, 0}; // x + 10 pixels
    AffineQ8 out;
    // Made rigid, the quarter turn keeps a sine term of 255 (the division truncates toward zero).
    composeAffineQ8(&rot90, &shift, &out); // shift, then rotate: (x, y) -> (-y, x + 10)
    // The shift of 2560 in x passes through the rotation and ends up in ty. In the opposite order
    // below it is added last and stays in tx.
    EXPECT_EQ(out, (AffineQ8{0, -255, 0, 255, 0, 2560}));
    composeAffineQ8(&shift, &rot90, &out); // rotate, then shift: (x, y) -> (-y + 10, x)
    EXPECT_EQ(out, (AffineQ8{0, -255, 2560, 255, 0, 0}));
}

TEST(AffineQ8, SolveRecoversATransformFromThreePoints)
{
    const AffineQ8 t = rigid(1500, 3000, -700);
    const int32_t src[3][2] = {{10 * 256, 12 * 256}, {80 * 256, 20 * 256}, {30 * 256, 90 * 256}};
    int32_t dst[3][2];
    for (int i = 0; i < 3; ++i) {
        // 64-bit coordinates make the products 64-bit too. A product of two values scaled by 256
        // is scaled by 65536, so the translation is multiplied by 256 before the sum is divided.
        const int64_t x = src[i][0], y = src[i][1];
        dst[i][0] = static_cast<int32_t>((t.a * x + t.b * y + t.tx * 256) / 256);
        dst[i][1] = static_cast<int32_t>((t.c * x + t.d * y + t.ty * 256) / 256);
    }
    AffineQ8 out;
    solveAffine3Points(&out, src[0], src[1], src[2], dst[0], dst[1], dst[2]);
    // One unit is allowed on the linear terms. The translation gets 40 units, about 0.16 pixel,
    // because an error in a linear term is multiplied by the coordinates.
    EXPECT_NEAR(out.a, t.a, 1);
    EXPECT_NEAR(out.b, t.b, 1);
    EXPECT_NEAR(out.c, t.c, 1);
    EXPECT_NEAR(out.d, t.d, 1);
    // Points in Q8 pixels give the translation in Q8 pixels as well.
    EXPECT_NEAR(out.tx, t.tx, 40);
    EXPECT_NEAR(out.ty, t.ty, 40);

    // A one-pixel right triangle moved by (1, 2) pixels, which must come out exactly.
    const int32_t s1[2] = {0, 0}, s2[2] = {256, 0}, s3[2] = {0, 256};
    const int32_t d1[2] = {256, 512}, d2[2] = {512, 512}, d3[2] = {256, 768};
    solveAffine3Points(&out, s1, s2, s3, d1, d2, d3);
    EXPECT_EQ(out, (AffineQ8{256, 0, 256, 0, 256, 512}));

    // The three source points lie on one line, so they do not determine a transform and the linear
    // terms take the sentinel value.
    const int32_t c1[2] = {0, 0}, c2[2] = {256, 256}, c3[2] = {512, 512};
    solveAffine3Points(&out, c1, c2, c3, d1, d2, d3);
    EXPECT_EQ(out.a, 536870911);
    EXPECT_EQ(out.b, 536870911);
    EXPECT_EQ(out.c, 536870911);
    EXPECT_EQ(out.d, 536870911);
}

// Owns a zeroed single-channel image and destroys it at scope exit. Copying it would destroy the
// same image twice.
struct Image8 {
    AlgImage* img;
    Image8(uint32_t cols, uint32_t rows) : img(createImage(cols, rows, 1))
    {
        std::memset(img->data, 0, img->size);
    }
    ~Image8() { destroyImage(&img); }
    uint8_t& at(uint32_t x, uint32_t y) { return img->data[y * img->cols + x]; }
};

TEST(WarpAffine, IdentityCopiesAllButTheLastRowAndColumn)
{
    Image8 src(6, 5), dst(6, 5);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            src.at(x, y) = static_cast<uint8_t>(7 * x + 40 * y + (x * y) % 3);
    // Sizes are passed as rows, then columns, while createImage takes columns first.
    warpAffineBilinear(src.img, dst.img, &kIdentityAffineQ8, 5, 6, 5, 6, 0);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 6; ++x) {
            // The last column is averaged with the pixel below and the last row with the pixel to
            // the right; the corner keeps its own value. At (5, 0) the source holds 35 and the
            // pixel below 77, so 56 is expected.
            int want = src.at(x, y);
            if (x == 5 && y < 4)
                want = (src.at(x, y) + src.at(x, y + 1)) / 2;
            else if (y == 4 && x < 5)
                want = (src.at(x, y) + src.at(x + 1, y)) / 2;
            EXPECT_EQ(dst.at(x, y), want) << x << "," << y;
        }
}

TEST(WarpAffine, RoundTripThroughATransformAndItsInverse)
{
    Image8 src(20, 16), mid(20, 16), back(20, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 20; ++x)
            src.at(x, y) = static_cast<uint8_t>((x * 37 + y * 91) % 251);
    // 90 degrees about the origin, then (18, 1): stays inside the 20 x 16 frame for the middle.
    const AffineQ8 t{0, -256, 18 * 256, 256, 0, 1 * 256};
    AffineQ8 inv;
    invertAffineQ8(&t, &inv);
    warpAffineBilinear(src.img, mid.img, &t, 16, 20, 16, 20, 0);
    warpAffineBilinear(mid.img, back.img, &inv, 16, 20, 16, 20, 0);
    int checked = 0;
    for (uint32_t y = 2; y < 14; ++y)
        for (uint32_t x = 4; x < 15; ++x) {
            // The source pixel landed inside the intermediate frame away from its last row and column.
            const int mx = 18 - static_cast<int>(y), my = static_cast<int>(x) + 1;
            if (mx < 0 || mx >= 19 || my < 0 || my >= 15) continue;
            EXPECT_EQ(back.at(x, y), src.at(x, y)) << x << "," << y;
            ++checked;
        }
    // Guards against the skip above quietly emptying the test; 120 pixels are compared.
    EXPECT_GT(checked, 50);
}

TEST(WarpAffine, OutsideTheWindowTakesTheFillValueAndRefusesShortBuffers)
{
    Image8 src(8, 8), dst(8, 8);
    std::memset(src.img->data, 200, 64);
    // The warp takes its fill value from the destination's first pixel, so this has to be set
    // before the call.
    dst.at(0, 0) = 9; // fill value
    // A shift of 100 pixels puts an 8-pixel-wide image wholly out of reach.
    const AffineQ8 far{256, 0, 100 * 256, 0, 256, 0};
    warpAffineBilinear(src.img, dst.img, &far, 8, 8, 8, 8, 0);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(dst.img->data[i], 9);
    // A border that leaves no window at all keeps the fill value instead of dividing by zero.
    warpAffineBilinear(src.img, dst.img, &kIdentityAffineQ8, 8, 8, 8, 8, 5);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(dst.img->data[i], 9);
    // Stated sizes larger than the blocks are refused.
    dst.at(3, 3) = 1;
    warpAffineBilinear(src.img, dst.img, &kIdentityAffineQ8, 8, 8, 9, 9, 0);
    EXPECT_EQ(dst.at(3, 3), 1);
}

// Words from a damaged template can be anything: the inversion stays defined (the sanitizer build
// flags any overflow) and a rigid transform still inverts exactly.
TEST(AffineQ8, InvertStaysDefinedForExtremeWords)
{
    // The minimum is written as a subtraction because the literal 2147483648 does not fit in an
    // int.
    const int32_t big = 0x7FFFFFFF, small = -0x7FFFFFFF - 1;
    const AffineQ8 cases[] = {{big, small, big, small, big, small},
                              {1, big, small, big, 2, big},
                              {big, 0, small, 0, 1, big}};
    for (const AffineQ8& t : cases) {
        AffineQ8 r{};
        // The result is not compared: for such words only the absence of undefined arithmetic
        // counts.
        invertAffineQ8(&t, &r);
    }
    const AffineQ8 shift = {256, 0, 1000, 0, 256, -500};
    AffineQ8 back{};
    invertAffineQ8(&shift, &back);
    EXPECT_EQ(back.tx, -1000);
    EXPECT_EQ(back.ty, 500);
}

} // namespace
