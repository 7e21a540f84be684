// Unit coverage bookkeeping and the recent-probe ring.
#include "algorithm/match/unit_coverage.h"

#include <bit>
#include <cstring>

#include "algorithm/match/block_mask.h"
#include "algorithm/match/overlap_score.h"

namespace {

// V(u): unit u to the main unit.
AffineQ8 toMain(const FingerTemplate* t, uint32_t u)
{
    // Callers get here only after isMember has passed, which rules out a negative mainIndex before
    // this cast.
    const uint32_t m = static_cast<uint32_t>(t->mainIndex);
    AffineQ8 out = kIdentityAffineQ8;
    if (u == m) return out;
    const RelationRecord* r = pairRelation(t, m, u);
    // Without a relation record the unit is treated as lying exactly on the main unit.
    if (r == nullptr) return out;
    // A record maps the higher-numbered unit of a pair to the lower one. With main 3 and u 1 it
    // leads away from the main unit and is inverted; with main 1 and u 3 it already leads to it.
    if (m > u)
        invertAffineQ8(&r->transform, &out);
    else
        out = r->transform;
    return out;
}

// W(u): the main unit to unit u.
AffineQ8 fromMain(const FingerTemplate* t, uint32_t u)
{
    const uint32_t m = static_cast<uint32_t>(t->mainIndex);
    AffineQ8 out = kIdentityAffineQ8;
    if (u == m) return out;
    const RelationRecord* r = pairRelation(t, m, u);
    if (r == nullptr) return out;
    // The test mirrors toMain: here the record already has the wanted direction when the main unit
    // has the higher index.
    if (m > u)
        out = r->transform;
    else
        invertAffineQ8(&r->transform, &out);
    return out;
}

void halve(AffineQ8* t, bool half)
{
    // Only the translations depend on the pixel grid; the linear entries hold at either
    // resolution. The shift rounds down, so -3 becomes -2.
    if (!half) return;
    t->tx >>= 1;
    t->ty >>= 1;
}

uint32_t unitCount(const FingerTemplate* t)
{
    const uint32_t cap = t->capacity < kTemplateMaxUnits ? t->capacity : kTemplateMaxUnits;
    return t->count < cap ? t->count : cap;
}

bool isMember(const FingerTemplate* t, uint32_t u)
{
    // The caller keeps u below unitCount, because units[u] is read before mainIndex is checked.
    return t->mainValid != 0 && t->units[u] != nullptr && t->units[u]->mainMember != 0 && t->mainIndex >= 0 &&
           static_cast<uint32_t>(t->mainIndex) < unitCount(t);
}

// A work copy of a packed mask, made or re-made to the source's size.
bool copyMask(const AlgImage* src, AlgImage** work)
{
    if (src == nullptr || src->data == nullptr) return false;
    // The work image is kept between calls and replaced only when its shape or type differs. If
    // creation fails, *work is left null, so the caller's cleanup still holds.
    if (*work == nullptr || (*work)->cols != src->cols || (*work)->rows != src->rows ||
        (*work)->type != src->type) {
        if (*work != nullptr) destroyImage(work);
        *work = createImage(src->cols, src->rows, src->type);
        if (*work == nullptr) return false;
    }
    std::memcpy((*work)->data, src->data, src->size);
    return true;
}

} // namespace

uint32_t countMaskBits(const AlgImage* packed)
{
    if (packed == nullptr || packed->data == nullptr) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < packed->size; ++i)
        n += static_cast<uint32_t>(std::popcount(packed->data[i]));
    // Tiny remainders count as nothing: 19 set bits give 0, 20 give 20.
    return n < kMaskBitsFloor ? 0 : n;
}

uint32_t newAreaOfUnit(const FingerTemplate* tpl, const FeatureUnit* N, const AffineQ8* T, int32_t k)
{
    if (tpl == nullptr || N == nullptr || T == nullptr) return 0;
    AlgImage* M = nullptr;
    if (!copyMask(N->packedMask, &M)) return 0;
    const bool half = tpl->halfResolution != 0;
    const uint32_t c = half ? tpl->cols / 2 : tpl->cols, r = half ? tpl->rows / 2 : tpl->rows;
    RowSpans spans;
    for (uint32_t u = 0; u < unitCount(tpl); ++u) {
        // Slot k is left out so that a unit about to be replaced does not hide area from its
        // replacement.
        if (static_cast<int32_t>(u) == k || !isMember(tpl, u) || tpl->units[u]->state == 5) continue;
        const AffineQ8 w = fromMain(tpl, u);
        AffineQ8 X;
        // T takes N to the main unit and w goes on to u, so X places N directly on u. Halving
        // comes after composing, as both inputs are in full-resolution units.
        composeAffineQ8(&w, T, &X);
        halve(&X, half);
        overlapRowSpans(r, c, r, c, &X, &spans);
        clearRowSpans(M, &spans);
    }
    // Each covering member has cleared its share of M, so overlaps between members are not
    // subtracted twice.
    const uint32_t n = countMaskBits(M);
    destroyImage(&M);
    return n;
}

void stitchUnits(FingerTemplate* tpl)
{
    if (tpl == nullptr) return;
    const uint32_t count = unitCount(tpl);
    if (count == 0) return;
    const bool half = tpl->halfResolution != 0;
    const uint32_t c = half ? tpl->cols / 2 : tpl->cols, r = half ? tpl->rows / 2 : tpl->rows;
    for (uint32_t u = 0; u < count; ++u) {
        FeatureUnit* unit = tpl->units[u];
        // Existing packed masks are kept; a changed blockMap has no effect here until packedMask
        // is null again.
        if (unit == nullptr || unit->packedMask != nullptr) continue;
        AlgImage* bytes = expandBlockMask(unit->blockMap, half, tpl->rows, tpl->cols);
        if (bytes == nullptr) continue;
        packByteMask(bytes, &unit->packedMask);
        destroyImage(&bytes);
    }
    AlgImage* M = nullptr;
    RowSpans spans;
    const uint64_t fullArea = uint64_t{tpl->rows} * tpl->cols;
    for (uint32_t u = 0; u < count; ++u) {
        FeatureUnit* unit = tpl->units[u];
        if (unit == nullptr) continue;
        unit->overlapCount = 0;
        // These defaults stay for non-members and for units whose mask cannot be made or copied:
        // no overlaps and the whole mask area as unique.
        unit->uniqueArea = c * r;
        if (!isMember(tpl, u) || !copyMask(unit->packedMask, &M)) continue;
        const AffineQ8 v = toMain(tpl, u);
        for (uint32_t o = 0; o < count; ++o) {
            if (o == u || !isMember(tpl, o)) continue;
            const AffineQ8 w = fromMain(tpl, o);
            AffineQ8 X;
            composeAffineQ8(&w, &v, &X);
            halve(&X, half);
            uint64_t n = overlapRowSpans(r, c, r, c, &X, &spans);
            clearRowSpans(M, &spans);
            // At half resolution one mask pixel stands for four full ones, and fullArea is in full
            // pixels. For an 80 x 80 template, 700 halved pixels become 2800 and pass the 40%
            // limit of 2560; 640 give exactly 2560 and do not.
            if (half) n *= 4;
            if (n * 100 > fullArea * 40) ++unit->overlapCount;
        }
        // Unlike n above, this area stays in mask pixels, so it is not scaled by four at half
        // resolution.
        unit->uniqueArea = countMaskBits(M);
    }
    if (M != nullptr) destroyImage(&M);
}

uint32_t updateStitching(FingerTemplate* tpl)
{
    if (tpl == nullptr) return ALG_E_NULL;
    if (!templateTraits(tpl).rulesSetB) stitchUnits(tpl);
    return ALG_OK;
}

int32_t cacheRecentProbe(const FeatureUnit* probe, FingerTemplate* tpl, FeatureUnit** ring, int32_t* ages,
                         int32_t n)
{
    if (probe == nullptr || tpl == nullptr || ring == nullptr || ages == nullptr || n < 1) return 0;
    int32_t newest = 0, oldest = 0;
    bool occupied = false;
    // An age of -1 marks an empty slot. Being the lowest value, it makes empty slots the first
    // choice for storing.
    for (int32_t i = 0; i < n; ++i) {
        if (ages[i] > ages[newest]) newest = i;
        if (ages[i] < ages[oldest]) oldest = i;
        occupied = occupied || ages[i] != -1;
    }
    if (!tpl->ringFrozen && occupied && ring[newest] != nullptr) {
        const ScoringParams params = {static_cast<int32_t>(tpl->halfResolution), 0, 0};
        const int32_t s = unitOverlapScore(probe, ring[newest], &kIdentityAffineQ8, &params, nullptr, nullptr,
                                           nullptr, nullptr, 10, nullptr);
        // A probe that scores above 190 against the newest entry at the identity placement is
        // dropped, leaving ring and ages as they were.
        if (s > 190) return 0;
    }
    // A frozen ring has released its units: there is nothing to store into.
    if (ring[oldest] == nullptr) return 0;
    copyProbeToCacheUnit(tpl, probe, ring[oldest]);
    // Ages run from 0 up to n - 1, the newest highest. With n = 3 they fill as 0,-1,-1 then 0,1,-1
    // then 0,1,2; the next store lowers all to -1,0,1 and sets the reused slot, giving 2,0,1.
    if (ages[newest] != n - 1) {
        ages[oldest] = ages[newest] + 1;
    } else {
        for (int32_t i = 0; i < n; ++i)
            if (ages[i] != -1) --ages[i];
        ages[oldest] = n - 1;
    }
    return 1;
}
