// Transform refinement by label maps and transform geometry.
#include "algorithm/match/transform_refine.h"

#include "algorithm/match/keypoint_match.h"
#include "algorithm/preprocess/fixed_math.h"

namespace {

using i128 = __int128;

int32_t clamp32(i128 v)
{
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Q12 angle of (cosine, sine) in 0 .. 2 pi.
int32_t angleOf(int32_t cosine, int32_t sine)
{
    int32_t x = cosine;
    const int32_t y = sine;
    int32_t a = cordicAtan2(&y, &x);
    if (a < 0) a += kQ12TwoPi;
    return a;
}

// Capping at kKeypointMapSide keeps the pair array in refitFromLabelMaps large enough. Missing
// keypoints count as 0, so loops over them do nothing.
int32_t keypointsOf(const FeatureUnit* u)
{
    if (u == nullptr || u->keypoints == nullptr || u->keypointCount <= 0) return 0;
    return u->keypointCount > static_cast<int32_t>(kKeypointMapSide) ? static_cast<int32_t>(kKeypointMapSide)
                                                                     : u->keypointCount;
}

// Kind-0 keypoints come first in the array, so this count is also the index of the first other
// one. A count outside 0 .. n treats all keypoints as kind 0. u must not be null.
int32_t kind0Of(const FeatureUnit* u)
{
    const int32_t n = keypointsOf(u);
    const int32_t k0 = static_cast<int32_t>(u->kind0Count);
    return k0 < 0 || k0 > n ? n : k0;
}

} // namespace

// refineByLabelMaps leaves its maps in ctx for later calls, so the owner of ctx releases them
// after the last one. A failed creation can leave just one map, hence the separate tests.
void refineContextRelease(RefineContext* ctx)
{
    if (ctx == nullptr) return;
    if (ctx->labelsKind0 != nullptr) destroyImage(&ctx->labelsKind0);
    if (ctx->labelsOther != nullptr) destroyImage(&ctx->labelsOther);
}

// Marks a square of side 2 * radius + 1 around each keypoint with its index; where squares
// overlap, the later keypoint wins. Indices count from the pointer passed in, so a caller painting
// part of an array must add the offset back.
void paintKeypointLabels(AlgImage* map, const KeypointRecord* keypoints, int32_t count, int32_t radius)
{
    if (map == nullptr || map->data == nullptr || map->type != kAlgType16) return;
    int16_t* px = reinterpret_cast<int16_t*>(map->data);
    const int32_t cols = static_cast<int32_t>(map->cols), rows = static_cast<int32_t>(map->rows);
    for (int32_t i = 0; i < cols * rows; ++i)
        px[i] = -1;
    if (keypoints == nullptr) return;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t x = (keypoints[k].x + 128) >> 8, y = (keypoints[k].y + 128) >> 8;
        for (int32_t yy = y - radius; yy <= y + radius; ++yy)
            for (int32_t xx = x - radius; xx <= x + radius; ++xx)
                if (xx >= 0 && yy >= 0 && xx < cols && yy < rows)
                    px[yy * cols + xx] = static_cast<int16_t>(k);
    }
}

// t maps the probe onto the stored unit, so stored keypoints go through its inverse to reach the
// map painted from the probe. Two of them may hit the same label, so pairs are not one to one.
// Hits beyond capacity are missing from paired, while inside still counts them.
int32_t collectLabelPairs(const KeypointRecord* stored, const AffineQ8* t, int32_t count, const AlgImage* map,
                          LabelPair* pairs, int32_t capacity, int32_t* inside, int32_t* paired)
{
    int32_t nIn = 0, n = 0;
    if (stored != nullptr && t != nullptr && map != nullptr && map->data != nullptr &&
        map->type == kAlgType16) {
        AffineQ8 v;
        invertAffineQ8(t, &v);
        const int16_t* px = reinterpret_cast<const int16_t*>(map->data);
        for (int32_t k = 0; k < count; ++k) {
            const int64_t x = stored[k].x, y = stored[k].y;
            const int64_t mx = (((int64_t{v.a} * x + int64_t{v.b} * y + 128) >> 8) + v.tx + 128) >> 8;
            const int64_t my = (((int64_t{v.c} * x + int64_t{v.d} * y + 128) >> 8) + v.ty + 128) >> 8;
            if (mx < 0 || my < 0 || mx >= map->cols || my >= map->rows) continue;
            ++nIn;
            const int16_t label = px[my * map->cols + mx];
            if (label < 0) continue;
            if (pairs != nullptr && n < capacity) pairs[n++] = {k, label};
        }
    }
    if (inside != nullptr) *inside = nIn;
    if (paired != nullptr) *paired = n;
    return n;
}

// Least squares for a rotation with uniform scale and a shift, probe onto stored, so a = d and b =
// -c. P sums dot products and Q cross products, which give the cosine and sine parts once the
// means are taken out.
void fitRigidTransform(const KeypointRecord* stored, const KeypointRecord* probe, const LabelPair* pairs,
                       int32_t count, AffineQ8* out)
{
    if (stored == nullptr || probe == nullptr || pairs == nullptr || out == nullptr || count < 1) return;
    // Sums in 128 bits: the products of the closed-form solution exceed 64 bits for wide inputs.
    i128 sxb = 0, syb = 0, sxa = 0, sya = 0, B = 0, P = 0, Q = 0;
    for (int32_t i = 0; i < count; ++i) {
        const i128 xb = probe[pairs[i].probe].x, yb = probe[pairs[i].probe].y;
        const i128 xa = stored[pairs[i].stored].x, ya = stored[pairs[i].stored].y;
        sxb += xb;
        syb += yb;
        sxa += xa;
        sya += ya;
        B += xb * xb + yb * yb;
        P += xb * xa + yb * ya;
        Q += xb * ya - yb * xa;
    }
    const i128 n = count;
    const i128 mxb = (sxb + 128) >> 8, myb = (syb + 128) >> 8, mxa = (sxa + 128) >> 8, mya = (sya + 128) >> 8;
    const i128 Pp = (P + 32768) >> 16, Qp = (Q + 32768) >> 16, Bp = (B + 32768) >> 16;
    // D is n times the spread of the probe points about their mean: (0, 0) and (10, 0) give 2 *
    // 100 - 10 * 10 = 100. If all points coincide on a whole pixel, D is 0 and *out keeps what the
    // caller put there.
    const i128 D = Bp * n - (mxb * mxb + myb * myb);
    if (D == 0) return;
    const i128 two35 = i128{1} << 35;
    // inv is 2^35 / D, so the shift by 27 below leaves Q8. With D = 100 and a pure shift between
    // the points, a is 100 * inv >> 27 = 256, or 1.0.
    const i128 inv = (D / 2 + two35) / D;
    const i128 a = ((n * Pp - mya * myb - mxa * mxb) * inv) >> 27;
    const i128 c = ((n * Qp - mya * mxb + myb * mxa) * inv) >> 27;
    const i128 K = (inv * (mxb * mxb + myb * myb) + two35) / n;
    const i128 tx = (inv * myb * Qp - inv * mxb * Pp + K * mxa) >> 27;
    const i128 ty = (-inv * mxb * Qp - inv * myb * Pp + K * mya) >> 27;
    out->a = out->d = clamp32(a);
    out->c = clamp32(c);
    out->b = clamp32(-c);
    out->tx = clamp32(tx);
    out->ty = clamp32(ty);
}

void refitFromLabelMaps(const FeatureUnit* stored, const FeatureUnit* probe, const AffineQ8* t, AffineQ8* out,
                        const AlgImage* labelsKind0, const AlgImage* labelsOther)
{
    if (t == nullptr || out == nullptr) return;
    *out = *t;
    if (stored == nullptr || probe == nullptr) return;
    const int32_t sn = keypointsOf(stored), s0 = kind0Of(stored), p0 = kind0Of(probe);
    LabelPair pairs[kKeypointMapSide];
    // Each kind is looked up in its own map, so a kind-0 keypoint never pairs with one of another
    // kind.
    int32_t n =
        collectLabelPairs(stored->keypoints, t, s0, labelsKind0, pairs, kKeypointMapSide, nullptr, nullptr);
    const int32_t m = collectLabelPairs(stored->keypoints + s0, t, sn - s0, labelsOther, pairs + n,
                                        static_cast<int32_t>(kKeypointMapSide) - n, nullptr, nullptr);
    // Indices of the second group are relative to its start. With s0 = 40 and p0 = 30, the pair
    // (2, 5) becomes (42, 35).
    for (int32_t i = n; i < n + m; ++i) {
        pairs[i].stored += s0;
        pairs[i].probe += p0;
    }
    n += m;
    // Labels index the probe's groups; a label beyond the probe's keypoints cannot be paired.
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i)
        if (pairs[i].probe < keypointsOf(probe)) pairs[kept++] = pairs[i];
    if (kept > 2) fitRigidTransform(stored->keypoints, probe->keypoints, pairs, kept, out);
}

// Refits ctx->transform and replaces *t and the match fields only if the refit agrees better;
// ALG_OK is also returned when nothing changed. The maps are painted once from the probe and label
// radius, so release ctx before either changes.
uint32_t refineByLabelMaps(const FeatureUnit* stored, RefineContext* ctx, AffineQ8* t, UnitMatch* match,
                           uint32_t sensorType)
{
    if (stored == nullptr || ctx == nullptr || ctx->probe == nullptr || t == nullptr || match == nullptr)
        return ALG_E_NULL;
    const FeatureUnit* probe = ctx->probe;
    if (ctx->labelsKind0 == nullptr || ctx->labelsOther == nullptr) {
        refineContextRelease(ctx);
        ctx->labelsKind0 = createImage(stored->cols, stored->rows, kAlgType16);
        ctx->labelsOther = createImage(stored->cols, stored->rows, kAlgType16);
        if (ctx->labelsKind0 == nullptr || ctx->labelsOther == nullptr) {
            refineContextRelease(ctx);
            return ALG_E_NO_MEMORY;
        }
        const int32_t p0 = kind0Of(probe), pn = keypointsOf(probe);
        paintKeypointLabels(ctx->labelsKind0, probe->keypoints, p0, ctx->labelRadius);
        paintKeypointLabels(ctx->labelsOther, probe->keypoints + p0, pn - p0, ctx->labelRadius);
    }
    AffineQ8 refit;
    refitFromLabelMaps(stored, probe, &ctx->transform, &refit, ctx->labelsKind0, ctx->labelsOther);
    const bool setB = SensorTraitsOf(sensorType).rulesSetB;
    int32_t agreement = 0, share = 0, diff = 0;
    const int32_t s = unitOverlapScore(probe, stored, &refit, &ctx->params, nullptr, nullptr, &agreement,
                                       &share, ctx->pairCount, setB ? &diff : nullptr);
    // 0 means the refit does not place the probe in the unit at all; it never replaces anything.
    if (s == kOverlapUndecided || s == 0) return ALG_OK;
    if (match->overlapScore != kOverlapUndecided && agreement <= match->agreement) return ALG_OK;
    match->overlapScore = s;
    match->agreement = agreement;
    // Rule set B packs two values: diff 3 and share 200 give 196808, which can be split again only
    // while share is below 65536. Otherwise share is scaled by a Q8 ratio: 80 at 128 gives 40.
    match->overlapArea =
        setB ? static_cast<int32_t>(static_cast<uint32_t>(diff) * 65536u + static_cast<uint32_t>(share))
             : static_cast<int32_t>((int64_t{share} * ctx->areaRatio) >> 8);
    recheckTransform(stored, probe, &refit, match->bestPairs, &match->recheck, match->taken, sensorType);
    match->refoundPercent = match->recheck.refoundPercent;
    match->matchedPercent = match->recheck.matchedPercent;
    *t = refit;
    return ALG_OK;
}

void transformGeometry(const AffineQ8* t, int32_t* scale, int32_t* foldedAngle, int32_t* skew)
{
    if (t == nullptr) return;
    const int64_t a = t->a, b = t->b, c = t->c, d = t->d;
    const uint32_t c0 = isqrt64(static_cast<uint64_t>(a * a + c * c));
    const uint32_t c1 = isqrt64(static_cast<uint64_t>(b * b + d * d));
    if (scale != nullptr) *scale = static_cast<int32_t>((uint64_t{c0} + c1) >> 1);
    int32_t folded = 0, sk = 0;
    if (c0 != 0) {
        const int32_t cosine = static_cast<int32_t>(a * 256 / c0), sine = static_cast<int32_t>(c * 256 / c0);
        // 917 / 65536 turns Q12 radians into degrees: 6434 gives 90. Folding then ignores
        // direction: 350 becomes 170 and then 10. A converted value of 360 ends as 0.
        int32_t deg = static_cast<int32_t>((int64_t{angleOf(cosine, sine)} * 917) >> 16);
        if (deg >= 180) deg -= 180;
        folded = deg < 180 - deg ? deg : 180 - deg;
        const uint32_t root = isqrt64(uint64_t{c0} * c0 * (uint64_t{c1} * c1));
        const int64_t dot = a * b + c * d;
        // The absolute cosine between the two columns in Q16: 0 when they are perpendicular, near
        // 65536 when parallel.
        if (root != 0) sk = static_cast<int32_t>((dot < 0 ? -dot : dot) * 65536 / root);
    }
    if (foldedAngle != nullptr) *foldedAngle = folded;
    if (skew != nullptr) *skew = sk;
}

uint32_t transformRotationDeg(const AffineQ8* t, int32_t* degrees)
{
    if (t == nullptr || degrees == nullptr) return ALG_E_NULL;
    const int64_t a = t->a, c = t->c;
    // Adding 1 avoids a division by zero when the first column is zero.
    const int64_t r = int64_t{isqrt64(static_cast<uint64_t>(a * a + c * c))} + 1;
    int32_t deg = static_cast<int32_t>(
        (int64_t{angleOf(static_cast<int32_t>(a * 256 / r), static_cast<int32_t>(c * 256 / r))} * 917) >> 16);
    // An angle just below a full turn, such as 25735, converts to 360 and must wrap to 0.
    if (deg >= 360) deg -= 360;
    *degrees = deg;
    return ALG_OK;
}

// The limits are inclusive: about 0.1 on the diagonal, 0.08 off it and 7 pixels of shift. A probe
// status outside 1 .. 3 never counts as near identity.
bool isNearIdentity(const AffineQ8* t, uint32_t probeStatus, uint32_t /*sensorType*/)
{
    if (t == nullptr || probeStatus < 1 || probeStatus > 3) return false;
    auto within = [](int64_t v, int64_t lim) { return v <= lim && v >= -lim; };
    return within(int64_t{t->a} - 256, 25) && within(t->b, 20) && within(t->tx, 1792) && within(t->c, 20) &&
           within(int64_t{t->d} - 256, 25) && within(t->ty, 1792);
}

// Bounds both singular values without a square root. The squared scales are (tr +- sqrt(delta)) /
// 2, and comparing lo and hi with delta holds them between 256 * lower and 256 * upper. With 163
// and 401, scales from about 0.80 to 1.25 pass. Mirror images are not detected.
bool isTransformPlausible(const AffineQ8* t, int32_t upper, int32_t lower)
{
    if (t == nullptr) return false;
    const i128 a = t->a, b = t->b, c = t->c, d = t->d;
    const i128 s11 = a * a + b * b, s12 = a * c + b * d, s22 = c * c + d * d;
    const i128 tr = s11 + s22;
    const i128 lo = i128{512} * lower - tr, hi = i128{512} * upper - tr;
    // Squaring loses the sign, so lo and hi must be checked here before their squares are
    // compared.
    if (tr < 0 || lo > 0 || hi < 0) return false;
    // Past these tests the trace is at most 512 x upper, so the squares below stay in range.
    const i128 delta = tr * tr - 4 * (s11 * s22 - s12 * s12);
    if (delta < 0) return false;
    return lo * lo > delta && hi * hi > delta;
}

// point and out may be the same array, as both coordinates are read before the first write.
void affineMapPointQ8(const int32_t* point, int32_t* out, const AffineQ8* t)
{
    if (point == nullptr || out == nullptr || t == nullptr) return;
    const int64_t x = point[0], y = point[1];
    out[0] = static_cast<int32_t>((int64_t{t->a} * x + int64_t{t->b} * y + t->tx + 128) >> 8);
    out[1] = static_cast<int32_t>((int64_t{t->c} * x + int64_t{t->d} * y + t->ty + 128) >> 8);
}

// A relation record is looked up with the larger slot first and maps it onto the smaller. Slot 5
// with main slot 2 uses it directly; slot 2 with main slot 5 uses its inverse. Without a record
// *out is just *t, and the caller gets no sign of it.
void transformToMainUnit(FeatureUnit* const* units, const RelationRecord* relations, const AffineQ8* t,
                         int32_t slot, int32_t mainSlot, AffineQ8* out)
{
    if (t == nullptr || out == nullptr) return;
    *out = *t;
    if (units == nullptr || relations == nullptr || slot == mainSlot) return;
    if (slot > mainSlot) {
        const RelationRecord* r = relationRecord(units, relations, slot, mainSlot);
        if (r != nullptr) composeAffineQ8(&r->transform, t, out);
    } else {
        const RelationRecord* r = relationRecord(units, relations, mainSlot, slot);
        if (r == nullptr) return;
        AffineQ8 inv;
        invertAffineQ8(&r->transform, &inv);
        composeAffineQ8(&inv, t, out);
    }
}
