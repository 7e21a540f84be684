// Overlap scoring of 1-bit images and the mask-image scores.
#include "algorithm/match/overlap_score.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "algorithm/match/block_mask.h"

namespace {

// Image released at scope end.
struct ImageHolder {
    AlgImage* img = nullptr;
    ImageHolder() = default;
    explicit ImageHolder(AlgImage* i) : img(i) {}
    // A copy would destroy the same image twice.
    ImageHolder(const ImageHolder&) = delete;
    ImageHolder& operator=(const ImageHolder&) = delete;
    ~ImageHolder()
    {
        if (img != nullptr) destroyImage(&img);
    }
};

// Translations (t + 1) / 2 (truncating) for a half-resolution template.
AffineQ8 halfResolutionTransform(const AffineQ8& t, bool half)
{
    AffineQ8 r = t;
    if (half) {
        // Only the translations change, because halving both images leaves the linear part as it
        // is. 513 becomes 257, and -4 becomes -1. The 64-bit sum keeps the + 1 from overflowing.
        r.tx = static_cast<int32_t>((int64_t{t.tx} + 1) / 2);
        r.ty = static_cast<int32_t>((int64_t{t.ty} + 1) / 2);
    }
    return r;
}

// Offsets for half resolution, zero otherwise: entry 0 is added to the score of large overlaps,
// entry 1 to that of small ones, and entry 2 to the share of pairs where both are 1.
void setOffsets(int32_t* o, bool half)
{
    o[0] = half ? 3 : 0;
    o[1] = half ? 2 : 0;
    o[2] = half ? 3 : 0;
}

// Applies one row of a transform with 8 fraction bits and rounds to the nearest pixel: a = 256, b
// = 0, t = 384 and x = 2 make 3.5 pixels, returned as 4.
int64_t mapRounded(int32_t a, int32_t b, int32_t t, int64_t x, int64_t y)
{
    return (int64_t{a} * x + int64_t{b} * y + t + 128) >> 8;
}

// A byte view of an image: 1-bit images are unpacked, byte images used as they are.
struct ByteView {
    // Holds the unpacked copy of a 1-bit image and stays empty for a byte image, which is only
    // borrowed and must outlive the view.
    ImageHolder owned;
    // Stays null for a missing image, another type or a failed unpacking, so it must be tested
    // before use.
    const AlgImage* view = nullptr;
    explicit ByteView(const AlgImage* img)
    {
        if (img == nullptr || img->data == nullptr) return;
        if (img->type == kAlgTypeBit) {
            owned.img = unpackBitImage(img);
            view = owned.img;
        } else if (img->type == kAlgType8) {
            view = img;
        }
    }
};

// N is the sum of the four counts in k. The differences stay 0 unless they were asked for.
struct Counted {
    Contingency k{};
    uint32_t N = 0;
    uint32_t differences = 0;
};

// Warps byte image A (and its mask unless *cachedMask holds one) into B's frame and counts.
// 0 for an empty placement or missing memory; the cached mask is then released.
int32_t compareBytes(const AlgImage* A, const AlgImage* B, const AlgImage* maskA, const AlgImage* maskB,
                     AlgImage** cachedMask, const AffineQ8* t, int32_t warpOption, bool wantDiff,
                     Counted* out)
{
    // The frame goes in with the size of B as the clipping area and comes back with the position
    // of the warped piece inside B.
    FramePlacement frame = {B->cols, B->rows, 0, 0};
    AlgImage* warped = nullptr;
    AlgImage* newMask = nullptr;
    // A cached mask fits only while the size of A, the transform and the size of B stay the same,
    // since these decide the crop.
    const bool haveMask = *cachedMask != nullptr;
    if (!warpIntoFrame(A, haveMask ? nullptr : maskA, t, &warped, haveMask ? nullptr : &newMask, &frame,
                       warpOption) ||
        (!haveMask && newMask == nullptr)) {
        if (warped != nullptr) destroyImage(&warped);
        if (*cachedMask != nullptr) destroyImage(cachedMask);
        return 0;
    }
    // The new mask passes to the caller's slot, so the caller has to destroy it after its last
    // comparison.
    if (!haveMask) *cachedMask = newMask;
    ImageHolder w(warped);
    // The offsets go in as row first, then column.
    bitContingency(B, warped, maskB, *cachedMask, frame.y0, frame.x0, &out->k, &out->N,
                   wantDiff ? &out->differences : nullptr);
    return 1;
}

} // namespace

// Scores an overlap by its share of both-0 pairs on a 256 scale plus a bonus for overlap size. The
// score counts only if enough pairs are both 1, because two mostly empty images would agree on
// zeros anyway.
int32_t overlapScoreRule(uint32_t N, uint32_t S, uint32_t k00, uint32_t k11, const int32_t* o)
{
    static constexpr int32_t kNone[3] = {0, 0, 0};
    if (o == nullptr) o = kNone;
    if (N == 0) return kOverlapUndecided;
    // S is the area of the probe image. More than half of it overlapping earns the full 38; less
    // earns 19 plus up to 19 in proportion.
    const int64_t n = N, half = S / 2;
    int64_t s;
    // With N = 500, S = 2000 and k00 = 400 this is 204 + 9 + 19 = 232. If k11 is 40, p is 20,
    // which is below 24, but 232 reaches 231 and so the score is still returned.
    if (half > 0 && n <= half)
        s = (n / 2 + int64_t{k00} * 256) / (n + 1) + n * 19 / half + o[1] + 19;
    else
        s = o[0] + 38 + (n / 2 + int64_t{k00} * 256) / n;
    const int64_t p = (n / 2 + int64_t{k11} * 256) / n + o[2];
    if (p > 23 || (s >= 231 && p >= 17)) return static_cast<int32_t>(s);
    return kOverlapUndecided;
}

// Computes the score as overlapScoreRule does, but also lets further evidence in the context make
// up for a low share of both-1 pairs. both1Ratio must be filled in before the call.
int32_t overlapScoreRuleStrict(uint32_t N, uint32_t S, uint32_t k00, uint32_t k11, OverlapContext* ctx)
{
    if (ctx == nullptr) return kOverlapUndecided;
    if (N == 0) return kOverlapUndecided;
    const int32_t* o = ctx->offsets;
    const int64_t n = N, half = S / 2;
    int64_t s;
    if (half > 0 && n <= half)
        s = (n / 2 + int64_t{k00} * 256) / (n + 1) + n * 19 / half + o[1] + 19;
    else
        s = o[0] + 38 + (n / 2 + int64_t{k00} * 256) / n;
    const int64_t p = (n / 2 + int64_t{k11} * 256) / n + o[2];
    // Stored before the decision, so the raw score can be read even when the result is undecided.
    // With N = 0 the old value stays.
    ctx->lastRawScore = static_cast<int32_t>(s);
    const int32_t ratio = ctx->both1Ratio, pairs = ctx->pairCount;
    // The least p is 24 without support, 20 with a ratio above 50, and 19 with one above 62. It is
    // 18 with 9 pairs, or with 8 pairs and a ratio above 40.
    if (p > 23 || (p > 18 && ratio > 62) || (p > 19 && ratio > 50) ||
        (p > 17 && ((ratio > 40 && pairs >= 8) || pairs >= 9)))
        return static_cast<int32_t>(s);
    if (s >= 231 && p >= 17) return static_cast<int32_t>(s);
    return kOverlapUndecided;
}

// B and maskB are addressed in their own frame, shifted by the offsets from the warped frame, so
// only the overlapping part is walked.
void bitContingency(const AlgImage* B, const AlgImage* warpedA, const AlgImage* maskB,
                    const AlgImage* warpedMaskA, int32_t rowOffset, int32_t colOffset, Contingency* counts,
                    uint32_t* N, uint32_t* differences)
{
    // Outputs are cleared first, so each early return leaves zeros and not old counts.
    if (counts != nullptr) *counts = {};
    if (N != nullptr) *N = 0;
    if (differences != nullptr) *differences = 0;
    if (B == nullptr || warpedA == nullptr || maskB == nullptr || warpedMaskA == nullptr || counts == nullptr)
        return;
    const int64_t wc = warpedA->cols, wr = warpedA->rows;
    ImageHolder diff;
    if (differences != nullptr) {
        diff.img = createImage(warpedA->cols, warpedA->rows, kAlgType8);
        // Rows skipped by the loop are never written, so the difference image has to start as
        // zeros.
        if (diff.img != nullptr) std::memset(diff.img->data, 0, diff.img->size);
    }
    // The columns where both images and both masks have a pixel, in the warped frame.
    int64_t xBegin = -int64_t{colOffset}, xEnd = wc;
    if (xBegin < 0) xBegin = 0;
    xEnd = std::min(
        {xEnd, int64_t{warpedMaskA->cols}, int64_t{B->cols} - colOffset, int64_t{maskB->cols} - colOffset});
    // Counted without branches on the pixels: the pairs where both values are 0 or 1 and both
    // masks are set, those among them where the warped value is 1, the stored value is 1, both are 1.
    uint32_t n = 0, ones = 0, storedOnes = 0, both = 0;
    uint8_t* diffData = diff.img != nullptr ? diff.img->data : nullptr;
    for (int64_t y = 0; y < wr; ++y) {
        const int64_t by = y + rowOffset;
        if (by < 0 || by >= B->rows || by >= maskB->rows) continue;
        if (y >= warpedMaskA->rows) continue;
        const uint8_t* rowA = warpedA->data + y * wc;
        const uint8_t* rowMaskA = warpedMaskA->data + y * warpedMaskA->cols;
        const int64_t rowB = by * B->cols + colOffset, rowMaskB = by * maskB->cols + colOffset;
        for (int64_t x = xBegin; x < xEnd; ++x) {
            const uint32_t a = rowA[x], b = B->data[rowB + x];
            // The test a < 2 also drops pixels outside the warped source, which are filled with
            // 255. The warped mask cannot do this alone, as its own fill of 255 is non-zero and
            // would pass.
            const uint32_t valid = (a < 2) & (b < 2) & (maskB->data[rowMaskB + x] != 0) & (rowMaskA[x] != 0);
            n += valid;
            ones += valid & a;
            storedOnes += valid & b;
            both += valid & a & b;
            if (diffData != nullptr) diffData[y * wc + x] = (valid & (a != b)) != 0 ? 255 : 0;
        }
    }
    // The first digit is the warped value, the second the stored one. For n = 100, ones = 40,
    // storedOnes = 30 and both = 20, the counts are k11 20, k10 20, k01 10 and k00 50.
    counts->k11 = both;
    counts->k10 = ones - both;
    counts->k01 = storedOnes - both;
    counts->k00 = n - ones - storedOnes + both;
    if (N != nullptr) *N = n;
    if (diff.img != nullptr) {
        // Erosion followed by dilation removes differences one pixel thin, such as ridge edges
        // slightly out of line, so only thicker patches are counted.
        erodeBinary(diff.img, 2, 1);
        dilateBinary(diff.img, 2, 1);
        uint32_t d = 0;
        for (uint32_t i = 0; i < diff.img->size; ++i)
            d += diff.img->data[i] != 0;
        *differences = d;
    }
}

int32_t warpIntoFrame(const AlgImage* A, const AlgImage* maskA, const AffineQ8* t, AlgImage** warpedA,
                      AlgImage** warpedMask, FramePlacement* frame, int32_t warpOption)
{
    if (A == nullptr || A->data == nullptr || t == nullptr || warpedA == nullptr || frame == nullptr)
        return 0;
    if (A->cols == 0 || A->rows == 0 || frame->cols == 0 || frame->rows == 0) return 0;
    // An affine map takes the image into a parallelogram, so its four corners are enough to bound
    // it.
    const int64_t xs[2] = {0, int64_t{A->cols} - 1}, ys[2] = {0, int64_t{A->rows} - 1};
    int64_t minX = INT64_MAX, maxX = INT64_MIN, minY = INT64_MAX, maxY = INT64_MIN;
    for (int64_t y : ys)
        for (int64_t x : xs) {
            const int64_t mx = mapRounded(t->a, t->b, t->tx, x, y), my = mapRounded(t->c, t->d, t->ty, x, y);
            minX = mx < minX ? mx : minX;
            maxX = mx > maxX ? mx : maxX;
            minY = my < minY ? my : minY;
            maxY = my > maxY ? my : maxY;
        }
    const int64_t x0 = minX < 0 ? 0 : minX, y0 = minY < 0 ? 0 : minY;
    const int64_t x1 = maxX > int64_t{frame->cols} - 1 ? int64_t{frame->cols} - 1 : maxX;
    const int64_t y1 = maxY > int64_t{frame->rows} - 1 ? int64_t{frame->rows} - 1 : maxY;
    // The mapped image misses the frame entirely; nothing was allocated, and the frame is
    // unchanged.
    if (x0 > x1 || y0 > y1) return 0;
    const uint32_t w = static_cast<uint32_t>(x1 - x0 + 1), h = static_cast<uint32_t>(y1 - y0 + 1);
    AffineQ8 shifted = *t;
    // The output starts at (x0, y0) of the frame, so the translation is reduced by that origin in
    // 1/256 pixels. An unrotated shift of 20 pixels has tx = 5120 and x0 = 20, which leaves 0.
    shifted.tx = static_cast<int32_t>(int64_t{t->tx} - x0 * 256);
    shifted.ty = static_cast<int32_t>(int64_t{t->ty} - y0 * 256);
    auto warpOne = [&](const AlgImage* src) -> AlgImage* {
        // A 1-bit source is warped into bytes, because the fill value 255 has no place in one bit.
        AlgImage* dst = createImage(w, h, src->type == kAlgTypeBit ? kAlgType8 : src->type);
        if (dst == nullptr) return nullptr;
        // 255 marks pixels the warp does not write; bitContingency leaves them out of the count.
        std::memset(dst->data, 255, dst->size);
        warpAffineBilinear(src, dst, &shifted, src->rows, src->cols, h, w, warpOption);
        return dst;
    };
    *warpedA = warpOne(A);
    if (*warpedA == nullptr) return 0;
    if (warpedMask != nullptr && maskA != nullptr && maskA->data != nullptr) {
        *warpedMask = warpOne(maskA);
        // Both images or none: the finished one is released, so a failing call leaves the caller
        // nothing to destroy.
        if (*warpedMask == nullptr) {
            destroyImage(warpedA);
            return 0;
        }
    }
    // The position is written only on success; cols and rows keep the size of the whole frame, not
    // of the piece.
    frame->x0 = static_cast<int32_t>(x0);
    frame->y0 = static_cast<int32_t>(y0);
    return 1;
}

// One pass of the window filter on a copy padded with zeros (allocated to the image's size, so
// any image the library makes fits).
static void windowPass(AlgImage* img, uint32_t k, bool erode)
{
    // Reading from the padded copy lets the image be changed in place without later pixels seeing
    // new values, and spares bounds tests at the edges.
    const uint32_t pad = k / 2, pc = img->cols + k, pr = img->rows + k;
    std::vector<uint8_t> p(static_cast<size_t>(pc) * pr, 0);
    for (uint32_t y = 0; y < img->rows; ++y)
        std::memcpy(&p[(y + pad) * static_cast<size_t>(pc) + pad],
                    img->data + static_cast<size_t>(y) * img->cols, img->cols);
    // The window reaches one further up and left than down and right: size 2 covers -1 to 0, size
    // 4 covers -2 to 1. An odd size acts like the even one below it, so size 3 works as 2 and size
    // 1 changes nothing.
    const int32_t lo = -static_cast<int32_t>(k / 2), hi = static_cast<int32_t>(k / 2) - 1;
    for (uint32_t y = 0; y < img->rows; ++y)
        for (uint32_t x = 0; x < img->cols; ++x) {
            uint8_t& out = img->data[static_cast<size_t>(y) * img->cols + x];
            bool all = true, any = false;
            for (int32_t dy = lo; dy <= hi; ++dy)
                for (int32_t dx = lo; dx <= hi; ++dx) {
                    const uint8_t v =
                        p[static_cast<size_t>(static_cast<int32_t>(y + pad) + dy) * pc + (x + pad) + dx];
                    all = all && v != 0;
                    any = any || v == 255;
                }
            // Erosion only clears pixels of 255. Since the padding is 0, set pixels in the first
            // row and column are cleared for size 2.
            if (erode) {
                if (out == 255 && !all) out = 0;
            } else if (out == 255 || any) {
                out = 255;
            }
        }
}

// Each pass starts from the result of the one before. Images of another type, or a size of 0, are
// left unchanged.
void erodeBinary(AlgImage* img, uint32_t size, uint32_t passes)
{
    if (img == nullptr || img->data == nullptr || img->type != kAlgType8 || size == 0) return;
    for (uint32_t i = 0; i < passes; ++i)
        windowPass(img, size, true);
}

// With size 2 the dilation grows down and right, so a 2 x 2 patch eroded to its lower right pixel
// is four pixels again, one step further down and right.
void dilateBinary(AlgImage* img, uint32_t size, uint32_t passes)
{
    if (img == nullptr || img->data == nullptr || img->type != kAlgType8 || size == 0) return;
    for (uint32_t i = 0; i < passes; ++i)
        windowPass(img, size, false);
}

// Warps imageA over imageB, counts the pairs and derives all measures from that one count. It
// returns 0 without writing an output if the images cannot be compared. After success
// ctx->warpedMaskA holds the warped mask for the next call, and the caller must release it in the
// end.
int32_t overlapSimilarityScore(OverlapContext* ctx, int32_t mode, int32_t* score, int32_t* share,
                               int32_t* agreement, int32_t* differences)
{
    if (ctx == nullptr || ctx->imageA == nullptr || ctx->imageB == nullptr || ctx->maskB == nullptr) return 0;
    ByteView A(ctx->imageA), B(ctx->imageB);
    // A mask warped by an earlier call stands in for maskA, so maskA is required only when there
    // is none.
    if (A.view == nullptr || B.view == nullptr ||
        (ctx->warpedMaskA == nullptr && (ctx->maskA == nullptr || ctx->maskA->data == nullptr))) {
        if (ctx->warpedMaskA != nullptr) destroyImage(&ctx->warpedMaskA);
        return 0;
    }
    Counted c;
    if (!compareBytes(A.view, B.view, ctx->maskA, ctx->maskB, &ctx->warpedMaskA, &ctx->transform,
                      ctx->warpOption, differences != nullptr, &c))
        return 0;
    const uint64_t S = uint64_t{ctx->imageA->cols} * ctx->imageA->rows;
    const Contingency& k = c.k;
    // Overlap as a part of the whole image A on a 256 scale, with masked-out pixels counted in the
    // area.
    if (share != nullptr) *share = S != 0 ? static_cast<int32_t>((S / 2 + uint64_t{c.N} * 256) / S) : 0;
    // Agreement is the both-0 share among pairs that are not both 1. With k00 = 800 and k01 = k10
    // = 50, g is 227.
    const int64_t z = int64_t{k.k01} + k.k10 + k.k00;
    int64_t g = z > 0 ? (int64_t{k.k00} * 256 + z / 2) / (z + 1) : 0;
    const int64_t p11 = (int64_t{k.k11} * 256 + c.N / 2) / (int64_t{c.N} + 1);
    // Too few both-1 pairs cost 3 plus half the shortfall: p11 = 10 takes off 5 and p11 = 0 takes
    // off 10. The result can be negative.
    if (p11 < 15) g = g - ((15 - p11) >> 1) - 3;
    if (agreement != nullptr) *agreement = static_cast<int32_t>(g);
    if (differences != nullptr) *differences = static_cast<int32_t>(c.differences);
    int32_t s;
    if (mode == 0) {
        s = overlapScoreRule(c.N, static_cast<uint32_t>(S), k.k00, k.k11, ctx->offsets);
    } else {
        // A negative ratio means not yet computed. It is filled from the first image pair and
        // kept, so a second call with the same context is judged by the first pair's ratio.
        if (ctx->both1Ratio < 0)
            ctx->both1Ratio =
                static_cast<int32_t>(int64_t{k.k11} * 256 / (int64_t{k.k11} + 1 + k.k01 + k.k10));
        s = overlapScoreRuleStrict(c.N, static_cast<uint32_t>(S), k.k00, k.k11, ctx);
    }
    if (score != nullptr) *score = s;
    return 1;
}

// Scores the image1 pair and, where both units have one, the image2 pair under the same masks and
// transform. The outputs report both, and the return value is the one to use. A failed second
// comparison does not fail the call.
int32_t unitOverlapScore(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                         const ScoringParams* params, int32_t* score1, int32_t* score2, int32_t* agreement,
                         int32_t* share, int32_t pairCount, int32_t* differences)
{
    // Cleared before the checks; the other outputs stay unwritten when the call returns 0.
    if (differences != nullptr) *differences = 0;
    if (probe == nullptr || unit == nullptr || t == nullptr || params == nullptr) return 0;
    if (probe->image1 == nullptr || unit->image1 == nullptr) return 0;
    const bool half = params->halfResolution != 0;
    const int32_t mode = params->mode;
    ImageHolder maskA(expandBlockMask(probe->blockMap, half, probe->rows, probe->cols));
    ImageHolder maskB(expandBlockMask(unit->blockMap, half, unit->rows, unit->cols));
    if (maskA.img == nullptr || maskB.img == nullptr) return 0;

    OverlapContext ctx = {};
    ctx.imageA = probe->image1;
    ctx.imageB = unit->image1;
    ctx.maskA = maskA.img;
    ctx.maskB = maskB.img;
    ctx.warpedMaskA = nullptr;
    ctx.transform = halfResolutionTransform(*t, half);
    setOffsets(ctx.offsets, half);
    ctx.warpOption = params->warpOption;
    ctx.pairCount = pairCount;
    // Marks the ratio as not computed, so the first comparison fills it in.
    ctx.both1Ratio = -1;
    const bool wantDiff = differences != nullptr;

    int32_t s1 = 0, sh = 0, g1 = 0, d1 = 0;
    if (!overlapSimilarityScore(&ctx, mode, &s1, &sh, &g1, wantDiff ? &d1 : nullptr)) return 0;
    bool second = false;
    int32_t s2 = 0, g2 = 0, d2 = 0;
    // The second comparison reuses the mask warped by the first, which relies on image2 having the
    // size of image1.
    if (probe->image2 != nullptr && unit->image2 != nullptr) {
        ctx.imageA = probe->image2;
        ctx.imageB = unit->image2;
        second = overlapSimilarityScore(&ctx, mode, &s2, nullptr, &g2, wantDiff ? &d2 : nullptr) != 0;
    }
    if (ctx.warpedMaskA != nullptr) destroyImage(&ctx.warpedMaskA);

    int32_t g = g1, d = d1;
    // In mode 1 the better agreement wins. Without a difference count it must also have s1 above
    // 220; with one, the larger count is taken as well.
    if (second) {
        if (wantDiff) {
            d = d1 > d2 ? d1 : d2;
            if (mode == 1 && g2 > g) g = g2;
        } else if (mode == 1 && g2 > g1 && s1 > 220) {
            g = g2;
        }
    } else {
        s2 = 0;
    }
    if (score1 != nullptr) *score1 = s1;
    if (score2 != nullptr) *score2 = s2;
    if (agreement != nullptr) *agreement = g;
    if (share != nullptr) *share = sh;
    if (differences != nullptr) *differences = d;
    // The second score replaces the first only with good agreement of its own: s1 = 210 and s2 =
    // 235 give 235 when g2 is 200, but 210 when g2 is 190.
    if (second && s2 > s1 && g2 > 195) return s2;
    return s1;
}

// Compares the image3 pair and writes only the three third fields of the match, and those only on
// success.
int32_t thirdPairContingency(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                             const ScoringParams* params, UnitMatch* match)
{
    if (probe == nullptr || unit == nullptr || t == nullptr || params == nullptr || match == nullptr)
        return 0;
    if (probe->image3 == nullptr || unit->image3 == nullptr) return 0;
    const bool half = params->halfResolution != 0;
    const AffineQ8 T = halfResolutionTransform(*t, half);
    ImageHolder maskA(expandBlockMask(probe->blockMap, half, probe->rows, probe->cols));
    ImageHolder maskB(expandBlockMask(unit->blockMap, half, unit->rows, unit->cols));
    ByteView A(probe->image3), B(unit->image3);
    if (maskA.img == nullptr || maskB.img == nullptr || A.view == nullptr || B.view == nullptr) return 0;
    AlgImage* cached = nullptr;
    Counted c;
    // A failed comparison has already released the cached mask, so only the success path destroys
    // it.
    if (!compareBytes(A.view, B.view, maskA.img, maskB.img, &cached, &T, params->warpOption, false, &c))
        return 0;
    destroyImage(&cached);
    // M leaves out the both-1 pairs and K the both-0 pairs, so neither ratio is raised by the
    // other kind of agreement. With k00 = 120, k11 = 40 and k01 = k10 = 20, the results are 205,
    // 192 and 128.
    const int64_t N = c.N, M = int64_t{c.k.k10} + c.k.k01 + c.k.k00, K = int64_t{c.k.k11} + c.k.k10 + c.k.k01;
    match->thirdAgreement =
        N >= 1 ? static_cast<int32_t>((N / 2 + (int64_t{c.k.k11} + c.k.k00) * 256) / N) : 0;
    match->thirdZeroRatio = M >= 1 ? static_cast<int32_t>((M / 2 + int64_t{c.k.k00} * 256) / M) : 0;
    match->thirdOneRatio = K >= 1 ? static_cast<int32_t>((K / 2 + int64_t{c.k.k11} * 256) / K) : 0;
    return 1;
}

void blockMaskOverlap(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t, int32_t half,
                      int32_t* share, int32_t* pixels)
{
    if (share != nullptr) *share = 0;
    if (pixels != nullptr) *pixels = 0;
    if (probe == nullptr || unit == nullptr || t == nullptr) return;
    ImageHolder a(expandBlockMask(probe->blockMap, half, probe->rows, probe->cols));
    ImageHolder b(expandBlockMask(unit->blockMap, half, unit->rows, unit->cols));
    if (a.img == nullptr || b.img == nullptr) return;
    const AffineQ8 T = halfResolutionTransform(*t, half != 0);
    int64_t count = 0, S = 0;
    // Each foreground pixel of the probe is mapped to its nearest unit pixel. No image is warped,
    // which is enough for a count.
    for (uint32_t y = 0; y < a.img->rows; ++y)
        for (uint32_t x = 0; x < a.img->cols; ++x) {
            if (a.img->data[y * a.img->cols + x] == 0) continue;
            ++S;
            const int64_t mx = mapRounded(T.a, T.b, T.tx, x, y), my = mapRounded(T.c, T.d, T.ty, x, y);
            if (mx < 0 || my < 0 || mx >= b.img->cols || my >= b.img->rows) continue;
            count += b.img->data[my * b.img->cols + mx] != 0;
        }
    // Half-resolution pixels each stand for four full ones, so the count is comparable in both
    // modes.
    if (pixels != nullptr) *pixels = static_cast<int32_t>(half ? count * 4 : count);
    // The share is relative to the probe's foreground S, not to its whole area.
    if (share != nullptr) *share = S >= 1 ? static_cast<int32_t>((S / 2 + count * 256) / S) : 0;
}

void maskedOverlapScore(const FeatureUnit* probe, const FeatureUnit* unit, const AlgImage* maskA,
                        const AffineQ8* t, const ScoringParams* params, int32_t* score, int32_t* agreement,
                        int32_t* share)
{
    // Only the score is preset; agreement and share keep the caller's values when nothing can be
    // compared.
    if (score != nullptr) *score = 0;
    if (probe == nullptr || unit == nullptr || maskA == nullptr || t == nullptr || params == nullptr) return;
    const bool half = params->halfResolution != 0;
    ImageHolder maskB(expandBlockMask(unit->blockMap, half, unit->rows, unit->cols));
    if (maskB.img == nullptr) return;
    // Zero initialisation leaves warpedMaskA null, which makes the comparison warp the caller's
    // mask. That mask is only read and stays with the caller.
    OverlapContext ctx = {};
    ctx.imageA = probe->image1;
    ctx.imageB = unit->image1;
    ctx.maskA = maskA;
    ctx.maskB = maskB.img;
    ctx.transform = halfResolutionTransform(*t, half);
    setOffsets(ctx.offsets, half);
    ctx.warpOption = params->warpOption;
    ctx.pairCount = 0;
    ctx.both1Ratio = -1;
    int32_t s = 0;
    if (overlapSimilarityScore(&ctx, params->mode, &s, share, agreement, nullptr) && score != nullptr)
        *score = s;
    if (ctx.warpedMaskA != nullptr) destroyImage(&ctx.warpedMaskA);
}

// Scores the overlap with the surroundings of the paired keypoints blanked out, so the result
// rests on areas that did not already contribute to the pairing.
int32_t keypointFreeOverlapScore(const FeatureUnit* probe, const FeatureUnit* unit, const KeypointPair* pairs,
                                 int32_t count, const AffineQ8* t, const ScoringParams* params,
                                 int32_t* agreement, int32_t* share)
{
    if (probe == nullptr || unit == nullptr || t == nullptr || params == nullptr) return 0;
    const bool half = params->halfResolution != 0;
    ImageHolder mask(expandBlockMask(probe->blockMap, half, probe->rows, probe->cols));
    if (mask.img == nullptr) return 0;
    const int32_t cols = static_cast<int32_t>(mask.img->cols), rows = static_cast<int32_t>(mask.img->rows);
    const int32_t probeCount = probe->keypoints != nullptr ? probe->keypointCount : 0;
    // The list is read up to kPairListMax even if count is larger. Without pairs nothing is
    // blanked and the whole foreground is scored.
    for (int32_t i = 0; pairs != nullptr && i < count && i < static_cast<int32_t>(kPairListMax); ++i) {
        const int32_t j = pairs[i].probe;
        if (j < 0 || j >= probeCount) continue;
        // Keypoints have 8 fraction bits at full resolution, and one more shift halves them: 25600
        // is pixel 100, or 50 in the half-size mask.
        const int32_t shift = half ? 9 : 8;
        const int32_t px = probe->keypoints[j].x >> shift, py = probe->keypoints[j].y >> shift;
        // A 10 x 10 square: a keypoint at 100 clears 95 to 104, clipped at the mask's edges.
        for (int32_t y = py - 5; y <= py + 4; ++y)
            for (int32_t x = px - 5; x <= px + 4; ++x)
                if (x >= 0 && y >= 0 && x < cols && y < rows) mask.img->data[y * cols + x] = 0;
    }
    int32_t s = 0;
    maskedOverlapScore(probe, unit, mask.img, t, params, &s, agreement, share);
    return s;
}

int32_t defectImageKeyScore(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                            int32_t value, const ScoringParams* params, int32_t* agreement, int32_t* share)
{
    if (probe == nullptr || probe->defectImage == nullptr || probe->defectImage->data == nullptr) return 0;
    if (unit == nullptr || t == nullptr || params == nullptr) return 0;
    const bool half = params->halfResolution != 0;
    ImageHolder mask(expandBlockMask(probe->blockMap, half, probe->rows, probe->cols));
    if (mask.img == nullptr) return 0;
    const AlgImage* d = probe->defectImage;
    // Mask and defect image are matched pixel by pixel without scaling; where one is larger, the
    // excess is left as it is.
    for (uint32_t y = 0; y < mask.img->rows && y < d->rows; ++y)
        for (uint32_t x = 0; x < mask.img->cols && x < d->cols; ++x)
            if (d->data[y * d->cols + x] == value) mask.img->data[y * mask.img->cols + x] = 0;
    int32_t s = 0;
    maskedOverlapScore(probe, unit, mask.img, t, params, &s, agreement, share);
    return s;
}

// Compares the probe's defect image with itself moved by the transform, then scores the overlap
// without one of its two values. Every path returns 0, so the results are read from the stats
// alone.
int32_t defectImageStats(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                         const ScoringParams* params, DefectImageStats* stats)
{
    if (stats == nullptr) return 0;
    std::memset(stats, 0, sizeof(*stats));
    if (probe == nullptr || probe->defectImage == nullptr || probe->defectImage->data == nullptr ||
        t == nullptr || params == nullptr)
        return 0;
    const AlgImage* d = probe->defectImage;
    if (d->type != kAlgType8 || d->cols == 0 || d->rows == 0) return 0;
    // A mask of ones lets every pixel of the defect image take part.
    ImageHolder ones(createImage(d->cols, d->rows, kAlgType8));
    if (ones.img == nullptr) return 0;
    std::memset(ones.img->data, 1, ones.img->size);
    const AffineQ8 T = halfResolutionTransform(*t, params->halfResolution != 0);
    AlgImage* cached = nullptr;
    Counted c;
    // If the moved image misses the frame, the counts stay 0 and the measures below still come out
    // defined.
    if (compareBytes(d, d, ones.img, ones.img, &cached, &T, params->warpOption, false, &c))
        destroyImage(&cached);
    const int64_t k00 = c.k.k00, k01 = c.k.k01, k10 = c.k.k10, k11 = c.k.k11;
    // The added 1 keeps the divisions valid when no pair was counted.
    const int64_t S = k00 + k01 + k10 + k11 + 1;
    stats->k00 = static_cast<int32_t>(k00);
    stats->k01 = static_cast<int32_t>(k01);
    stats->k10 = static_cast<int32_t>(k10);
    stats->k11 = static_cast<int32_t>(k11);
    stats->both1OfAll = static_cast<int32_t>(k11 * 256 / S);
    stats->both1OfNonBoth0 = static_cast<int32_t>(k11 * 256 / (k01 + k10 + k11 + 1));
    stats->both0OfAll = static_cast<int32_t>(k00 * 256 / S);
    stats->both0OfNonBoth1 = static_cast<int32_t>(k00 * 256 / (k00 + k01 + k10 + 1));
    stats->agreeOfAll = static_cast<int32_t>((k00 + k11) * 256 / S);
    stats->areaShare = static_cast<int32_t>(S * 256 / (int64_t{d->cols} * d->rows));
    // This is the value to be masked out: 1 when both-0 pairs are at least as many as both-1
    // pairs, else 0. The key score therefore rests on the pixels holding the more frequent value.
    stats->dominantValue = k00 >= k11 ? 1 : 0;
    stats->keyScore =
        defectImageKeyScore(probe, unit, t, stats->dominantValue, params, &stats->keyAgreement, nullptr);
    return 0;
}
