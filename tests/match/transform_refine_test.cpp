/*
 * Runs hand-built transforms, keypoints and label maps through the refinement functions and
 * compares the results with values worked out beforehand. A transform is written {a, b, tx, c, d,
 * ty} and maps (x, y) to (a x + b y + tx, c x + d y + ty). In the linear part 256 stands for 1.0,
 * and in the shift it stands for one pixel. Fits and label pairing lead from probe coordinates to
 * stored ones, and the last test chains such a result through the relations between units. The
 * tests share no state.
 */
#include "algorithm/match/transform_refine.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

// Cosine and sine are rounded to Q8 separately, so a turn is only nearly rigid: 30 degrees gives
// 222 and 128, a length of 256.3. tx and ty are taken as Q8 already.
AffineQ8 rotation(double deg, double scale = 1.0, int32_t tx = 0, int32_t ty = 0)
{
    const double a = deg * M_PI / 180.0;
    const int32_t c = static_cast<int32_t>(std::lround(256 * scale * std::cos(a)));
    const int32_t s = static_cast<int32_t>(std::lround(256 * scale * std::sin(a)));
    return {c, -s, tx, s, c, ty};
}

TEST(TransformRefine, GeometryOfTransforms)
{
    struct Case {
        AffineQ8 t;
        int32_t scale, folded, rotation;
    };
    // The folded angle is the distance to the nearest half turn, so 150 gives 30 and 270 gives 90,
    // while the rotation keeps the full circle. Scale is Q8: 1.2 x 256 = 307.2, read as 307.
    const Case cases[] = {
        {kIdentityAffineQ8, 256, 0, 0}, {rotation(90), 256, 90, 90},   {rotation(30), 256, 30, 30},
        {rotation(150), 256, 30, 150},  {rotation(-90), 256, 90, 270}, {rotation(10, 1.2), 307, 10, 10},
    };
    for (const auto& c : cases) {
        int32_t scale = -1, folded = -1, skew = -1, deg = -1;
        transformGeometry(&c.t, &scale, &folded, &skew);
        EXPECT_EQ(scale, c.scale) << c.rotation;
        EXPECT_NEAR(folded, c.folded, 1) << c.rotation;
        EXPECT_LE(skew, 300) << c.rotation; // rotations keep their columns orthogonal
        ASSERT_EQ(transformRotationDeg(&c.t, &deg), ALG_OK);
        EXPECT_NEAR(deg, c.rotation, 1);
    }
    // The skew is the cosine between the columns times 65536: 0.2425 x 65536 is about 15894. Scale
    // and folded angle are passed as null because both outputs are optional.
    const AffineQ8 sheared = {256, 64, 0, 0, 256, 0};
    int32_t skew = 0;
    transformGeometry(&sheared, nullptr, nullptr, &skew);
    EXPECT_NEAR(skew, 15894, 60); // cos = 64 / sqrt(64^2 + 256^2) = 0.2425
    int32_t deg;
    EXPECT_EQ(transformRotationDeg(nullptr, &deg), ALG_E_NULL);
}

TEST(TransformRefine, PlausibleLinearParts)
{
    struct Case {
        AffineQ8 t;
        int32_t upper, lower;
        bool plausible;
    };
    // The eigenvalues of the squared linear part must lie strictly between lower x 256 and upper x
    // 256. Identity gives 65536 = 256 x 256, so a bound of 256 on either side refuses it. Halving
    // one axis gives 16384, below 163 x 256 = 41728. In the last case the products need more than
    // 32 bits.
    const Case cases[] = {
        {kIdentityAffineQ8, 300, 200, true},
        {kIdentityAffineQ8, 300, 256, false},
        {kIdentityAffineQ8, 256, 200, false},
        {rotation(40, 1.1), 401, 163, true},
        {rotation(0, 1.3), 401, 163, false}, // eigenvalue 1.69 x 65536 above 401 x 256
        {{256, 0, 0, 0, 128, 0}, 401, 163, false},
        {{0, 0, 0, 0, 0, 0}, 401, 163, false},
        {{536870911, 536870911, 0, 536870911, 536870911, 0}, 401, 163, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTransformPlausible(&c.t, c.upper, c.lower), c.plausible) << c.t.a << " " << c.t.d;
}

TEST(TransformRefine, NearIdentityOnlyForMarkedProbes)
{
    EXPECT_FALSE(isNearIdentity(&kIdentityAffineQ8, 0, 0));
    EXPECT_TRUE(isNearIdentity(&kIdentityAffineQ8, 1, 0));
    EXPECT_FALSE(isNearIdentity(&kIdentityAffineQ8, 4, 0));
    // Each linear entry is at most 25 from identity (281 and 231), and 1792 is exactly 7 pixels.
    // The next transform is one Q8 step further, 1793, and is refused.
    const AffineQ8 edge = {281, 20, 1792, -20, 231, -1792};
    EXPECT_TRUE(isNearIdentity(&edge, 3, 0));
    const AffineQ8 far = {256, 0, 1793, 0, 256, 0};
    EXPECT_FALSE(isNearIdentity(&far, 2, 0));
}

TEST(TransformRefine, RigidFitRecoversARotationAndShift)
{
    // Probe points turned by 12 degrees and shifted by (9.5, -4) onto the stored points.
    const double a = 12 * M_PI / 180.0;
    KeypointRecord probe[6] = {}, stored[6] = {};
    LabelPair pairs[6];
    const double pts[6][2] = {{20, 15}, {70, 20}, {40, 60}, {85, 70}, {15, 75}, {55, 40}};
    for (int i = 0; i < 6; ++i) {
        probe[i].x = static_cast<uint16_t>(pts[i][0] * 256);
        probe[i].y = static_cast<uint16_t>(pts[i][1] * 256);
        // The shift of 9.5 keeps x positive: point (15, 75) turns to x = -0.92 and lands at 8.58.
        // A negative value would not fit the unsigned coordinate.
        const double x = std::cos(a) * pts[i][0] - std::sin(a) * pts[i][1] + 9.5;
        const double y = std::sin(a) * pts[i][0] + std::cos(a) * pts[i][1] - 4;
        stored[i].x = static_cast<uint16_t>(std::lround(x * 256));
        stored[i].y = static_cast<uint16_t>(std::lround(y * 256));
        pairs[i] = {i, i};
    }
    AffineQ8 t = kIdentityAffineQ8;
    fitRigidTransform(stored, probe, pairs, 6, &t);
    EXPECT_NEAR(t.a, 256 * std::cos(a), 2);
    EXPECT_NEAR(t.c, 256 * std::sin(a), 2);
    // These two are exact, unlike the entries above: the fit has one cosine and one sine to place,
    // so no shear or uneven scale can appear.
    EXPECT_EQ(t.b, -t.c);
    EXPECT_EQ(t.a, t.d);
    for (int i = 0; i < 6; ++i) {
        // The mapping takes and returns whole pixels although the transform is Q8, hence the
        // tolerance of one pixel.
        const int32_t p[2] = {static_cast<int32_t>(pts[i][0]), static_cast<int32_t>(pts[i][1])};
        int32_t q[2];
        affineMapPointQ8(p, q, &t);
        EXPECT_NEAR(q[0], stored[i].x / 256.0, 1.0);
        EXPECT_NEAR(q[1], stored[i].y / 256.0, 1.0);
    }
    // Coincident points leave the transform as it was.
    AffineQ8 same = {1, 2, 3, 4, 5, 6};
    // Three pairs of the same keypoint have no spread, so no angle can be derived from them.
    const LabelPair one[3] = {{0, 0}, {0, 0}, {0, 0}};
    fitRigidTransform(stored, probe, one, 3, &same);
    EXPECT_EQ(same.a, 1);
    EXPECT_EQ(same.ty, 6);
}

TEST(TransformRefine, LabelMapsPairKeypointsOfOneKind)
{
    // Probe keypoints 0-1 of kind 0, 2 of kind 1; stored keypoints at the same places.
    KeypointRecord kp[3] = {};
    const uint16_t xy[3][2] = {{20 * 256, 20 * 256}, {60 * 256, 30 * 256}, {40 * 256, 50 * 256}};
    for (int i = 0; i < 3; ++i) {
        kp[i].x = xy[i][0];
        kp[i].y = xy[i][1];
    }
    AlgImage* k0 = createImage(104, 88, kAlgType16);
    AlgImage* k1 = createImage(104, 88, kAlgType16);
    paintKeypointLabels(k0, kp, 2, kLabelRadius);
    paintKeypointLabels(k1, kp + 2, 1, kLabelRadius);
    const int16_t* l0 = reinterpret_cast<const int16_t*>(k0->data);
    // Labels are keypoint indices, addressed as row x 104 + column. Two columns from a keypoint
    // still carry its index; three columns away is -1, meaning no keypoint.
    EXPECT_EQ(l0[20 * 104 + 22], 0);
    EXPECT_EQ(l0[30 * 104 + 58], 1);
    EXPECT_EQ(l0[20 * 104 + 23], -1);
    LabelPair pairs[3];
    int32_t inside = 0, paired = 0;
    // The shift is smaller than the label radius, so (20, 20) moves to (21, 20) and still hits
    // label 0.
    const AffineQ8 shift = {256, 0, 256, 0, 256, 0}; // probe + 1 pixel = stored
    EXPECT_EQ(collectLabelPairs(kp, &shift, 2, k0, pairs, 3, &inside, &paired), 2);
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(pairs[1].stored, 1);
    EXPECT_EQ(pairs[1].probe, 1);
    // With two units of three keypoints the refit has three pairs; with two it keeps the input.
    FeatureUnit s = {}, p = {};
    s.keypoints = p.keypoints = kp;
    s.keypointCount = p.keypointCount = 3;
    s.kind0Count = p.kind0Count = 2;
    AffineQ8 out;
    refitFromLabelMaps(&s, &p, &shift, &out, k0, k1);
    EXPECT_NEAR(out.a, 256, 1);
    EXPECT_NEAR(out.tx, 0, 40); // the same places: the refit drops the wrong shift
    // Now only the two kind 0 pairs remain, too few for a refit, so the shift of 256 must come
    // back unchanged.
    s.keypointCount = p.keypointCount = 2;
    refitFromLabelMaps(&s, &p, &shift, &out, k0, k1);
    EXPECT_EQ(out.tx, 256);
    destroyImage(&k0);
    destroyImage(&k1);
}

TEST(TransformRefine, TransformToTheMainUnit)
{
    FeatureUnit u0 = {}, u1 = {}, u2 = {};
    u1.firstRelation = 1;
    u2.firstRelation = 2;
    FeatureUnit* units[kTemplateMaxUnits] = {&u0, &u1, &u2};
    static RelationRecord rel[kTemplateRelations];
    // The relation of unit u to a lower unit j sits at firstRelation + j, here 2 + 0.
    rel[2] = {8, {256, 0, 10 * 256, 0, 256, 0}}; // R(2, 0): unit 2 to unit 0, +10 columns
    const AffineQ8 probeTo2 = {256, 0, 3 * 256, 0, 256, 256};
    AffineQ8 out;
    transformToMainUnit(units, rel, &probeTo2, 2, 0, &out);
    EXPECT_EQ(out.tx, 13 * 256);
    EXPECT_EQ(out.ty, 256);
    const AffineQ8 probeTo0 = {256, 0, 13 * 256, 0, 256, 256};
    // Going from unit 0 to unit 2 needs the stored relation inverted: 13 - 10 = 3 columns. With
    // equal units, below, the input passes through.
    transformToMainUnit(units, rel, &probeTo0, 0, 2, &out);
    EXPECT_EQ(out.tx, 3 * 256);
    transformToMainUnit(units, rel, &probeTo0, 1, 1, &out);
    EXPECT_EQ(out.tx, 13 * 256);
}

} // namespace
