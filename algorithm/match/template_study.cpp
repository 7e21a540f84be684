// Template study of the main sensor types, the entry common to all types and the re-study of
// ring probes.
#include "algorithm/match/template_study.h"

#include <cstring>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/block_mask.h"
#include "algorithm/match/matcher_main.h"
#include "algorithm/match/matcher_setb.h"
#include "algorithm/match/relation_graph.h"
#include "algorithm/match/unit_coverage.h"
#include "algorithm/preprocess/alg_scratch.h"

namespace {

// Both floors gate the studyUnit path in templateStudyCore and the caching of probes in the ring;
// the set B path there does not test them. studyUnit tests the quality floor again before a
// replacement, because ring probes reach it through restudyRecentProbes.
constexpr uint32_t kStudyMinQuality = 16;
constexpr uint32_t kStudyMinCoverage = 66;

// Clamps the stored count by both the capacity and the array size, so loops up to this value stay
// inside units[] even when count or capacity is too large.
uint32_t unitCount(const FingerTemplate* t)
{
    const uint32_t cap = t->capacity < kTemplateMaxUnits ? t->capacity : kTemplateMaxUnits;
    return t->count < cap ? t->count : cap;
}

// Null covers a negative slot such as an unset bestSlot, a slot behind the stored units and an
// empty slot, so callers need just this one check.
FeatureUnit* unitAt(const FingerTemplate* t, int32_t s)
{
    if (s < 0 || static_cast<uint32_t>(s) >= unitCount(t)) return nullptr;
    return t->units[s];
}

// R(hi, lo), hi > lo: maps unit hi into unit lo.
RelationRecord* rel(FingerTemplate* t, uint32_t hi, uint32_t lo)
{
    // Unit k owns k consecutive records, one for each lower slot, starting at its firstRelation.
    // Three units appended to an empty template start at 0, 0 and 1, so R(2, 1) is record 1 + 1 =
    // 2. The sum is taken in 64 bits so that a large firstRelation cannot wrap round to a valid
    // index.
    if (hi >= kTemplateMaxUnits || t->units[hi] == nullptr) return nullptr;
    const uint64_t idx = uint64_t{t->units[hi]->firstRelation} + lo;
    return idx < kTemplateRelations ? &t->relations[idx] : nullptr;
}

void setRel(FingerTemplate* t, uint32_t hi, uint32_t lo, int32_t strength, const AffineQ8& T)
{
    if (RelationRecord* r = rel(t, hi, lo)) *r = {strength, T};
}

// Every record of unit r with the other stored units := {-1, identity}.
void resetUnitRelations(FingerTemplate* t, uint32_t r)
{
    // The records with lower slots lie in the row of r, those with higher slots in the rows of the
    // other units, hence two loops. Strength -1 marks a pair without a known transform, which
    // reframeUnitRelations leaves alone.
    const uint32_t n = unitCount(t);
    for (uint32_t j = 0; j < r; ++j)
        setRel(t, r, j, -1, kIdentityAffineQ8);
    for (uint32_t j = r + 1; j < n; ++j)
        setRel(t, j, r, -1, kIdentityAffineQ8);
}

// Unit r becomes the frame that X maps into the old frame of r: re-express its relations.
void reframeUnitRelations(FingerTemplate* t, uint32_t r, const AffineQ8& X)
{
    const uint32_t n = unitCount(t);
    // R(r, j) starts in the frame of r, so X is applied before it; R(j, r) ends in the frame of r,
    // so the inverse of X is applied after it. Swapping the two would misplace the neighbours of
    // r.
    const AffineQ8 invX = affineInverse(X);
    for (uint32_t j = 0; j < r; ++j)
        if (RelationRecord* R = rel(t, r, j); R != nullptr && R->strength >= 0)
            R->transform = affineCompose(R->transform, X);
    for (uint32_t j = r + 1; j < n; ++j)
        if (RelationRecord* R = rel(t, j, r); R != nullptr && R->strength >= 0)
            R->transform = affineCompose(invX, R->transform);
}

// A null source empties the destination, so a reused unit does not keep an image of its former
// content. An existing destination is reused; if creating one fails, it stays null and no error is
// reported.
void copyImageOrDrop(const AlgImage* src, AlgImage** dst)
{
    if (src == nullptr) {
        if (*dst != nullptr) destroyImage(dst);
        return;
    }
    if (*dst == nullptr) *dst = createImage(src->cols, src->rows, src->type);
    if (*dst != nullptr) copyImage(src, dst);
}

void copyProbeRecordWords(const FeatureUnit* probe, FeatureUnit* u)
{
    u->quality = probe->quality;
    u->coverage = probe->coverage;
    u->defectLevel = probe->defectLevel;
    u->liveness = probe->liveness;
}

// W(u): the main unit into unit u.
AffineQ8 fromMain(FingerTemplate* t, uint32_t u)
{
    // Needs mainIndex >= 0, which the caller checks. Records exist just from the higher to the
    // lower slot, so a main unit in the lower slot needs the inverse. The strength is not looked
    // at: a reset or missing record yields the identity.
    const uint32_t m = static_cast<uint32_t>(t->mainIndex);
    if (u == m) return kIdentityAffineQ8;
    const RelationRecord* r = m > u ? rel(t, m, u) : rel(t, u, m);
    if (r == nullptr) return kIdentityAffineQ8;
    return m > u ? r->transform : affineInverse(r->transform);
}

uint32_t unitImageCols(const FingerTemplate* t)
{
    return t->halfResolution ? t->cols / 2 : t->cols;
}

uint32_t unitImageRows(const FingerTemplate* t)
{
    return t->halfResolution ? t->rows / 2 : t->rows;
}

// The study of sensor types 9 and 10 through their relation graph.
int32_t studyTemplate(FingerTemplate* tpl, const FeatureUnit* probe, const MatchDetail* detail,
                      uint32_t* kind, uint32_t replaceAllowed)
{
    return studyTemplateSetB(tpl, probe, detail, kind, replaceAllowed);
}

// Clears the ages together with the units, since age -1 is what marks a ring slot as unused for
// restudyRecentProbes.
void freeRing(FingerTemplate* t)
{
    for (uint32_t i = 0; i < kTemplateRingUnits; ++i) {
        if (t->recentProbes[i] != nullptr) freeFeatureUnit(&t->recentProbes[i]);
        t->ages[i] = -1;
    }
}

} // namespace

void decodeStudyMode(uint8_t mode, uint32_t* flag1, uint32_t* flag2)
{
    // Flag 1 permits study at all, flag 2 permits replacing stored units: mode 0 gives 0/0, mode 2
    // gives 1/0, and other modes, such as the 1 used by templateStudy, give 1/1.
    const uint32_t f1 = mode != 0 ? 1 : 0;
    const uint32_t f2 = mode != 0 && mode != 2 ? 1 : 0;
    if (flag1 != nullptr) *flag1 = f1;
    if (flag2 != nullptr) *flag2 = f2;
}

int32_t appendProbeUnit(const FeatureUnit* probe, FingerTemplate* t)
{
    const uint32_t k = t->count;
    // The unit in the slot must already be allocated. Both refusals come before the first write,
    // so a return of -1 leaves the template unchanged.
    if (k >= t->capacity || k >= kTemplateMaxUnits || t->units[k] == nullptr) return -1;
    if (uint64_t{t->relationsInUse} + k > kTemplateRelations) return -1;
    FeatureUnit* u = t->units[k];
    t->count = k + 1;
    // Must be set before the setRel loop below, which finds the records of unit k through
    // firstRelation. relationsInUse grows by k afterwards to reserve them.
    u->firstRelation = t->relationsInUse;
    copyImageOrDrop(probe->image1, &u->image1);
    copyImageOrDrop(probe->image2, &u->image2);
    copyImageOrDrop(probe->image3, &u->image3);
    std::memcpy(u->blockMap, probe->blockMap, kBlockMapBytes);
    if (probe->packedMask != nullptr) copyImageOrDrop(probe->packedMask, &u->packedMask);
    if (u->image4 != nullptr) destroyImage(&u->image4);
    copySmallestKeyKeypoints(probe, u, t->enrolLimit, templateTraits(t).rulesSetB ? 0 : 1);
    u->cols = probe->cols;
    u->rows = probe->rows;
    for (uint32_t j = 0; j < k; ++j)
        setRel(t, k, j, -1, kIdentityAffineQ8);
    ++t->appendCount;
    t->relationsInUse += k;
    t->orderTable[k] = static_cast<int32_t>(k);
    u->uniqueArea = 0;
    copyProbeRecordWords(probe, u);
    u->state = 1;
    u->replacements = 0;
    // The newest unit gets the highest rank so far; overwriteUnitImages keeps this order when a
    // unit is replaced.
    u->ageRank = k;
    return static_cast<int32_t>(k);
}

void overwriteUnitImages(int32_t r, const AlgImage* image1, const AlgImage* image2, const AlgImage* image3,
                         const uint8_t* blockMap, FingerTemplate* t)
{
    FeatureUnit* u = unitAt(t, r);
    if (u == nullptr) return;
    ++t->replacementCount;
    ++u->replacements;
    copyImageOrDrop(image1, &u->image1);
    copyImageOrDrop(image2, &u->image2);
    copyImageOrDrop(image3, &u->image3);
    if (blockMap != nullptr) std::memcpy(u->blockMap, blockMap, kBlockMapBytes);
    if (u->image4 != nullptr) destroyImage(&u->image4);
    if (u->state != 0) u->state = 2;
    // The replaced unit becomes the youngest and the gap it leaves is closed, so ranks stay
    // distinct. With capacity 4 and ranks 0, 1, 2, 3, replacing the unit of rank 1 turns 2 and 3
    // into 1 and 2 and gives it rank 3.
    const uint32_t cap = t->capacity < kTemplateMaxUnits ? t->capacity : kTemplateMaxUnits;
    const uint32_t rank = u->ageRank;
    for (uint32_t k = 0; k < cap; ++k)
        if (t->units[k] != nullptr && t->units[k]->ageRank > rank) --t->units[k]->ageRank;
    u->ageRank = cap - 1;
    // The main unit keeps its records because relinkUnitToMain re-expresses them in the new frame;
    // resetting them here would lose the placement of the whole group.
    if (r != t->mainIndex) resetUnitRelations(t, static_cast<uint32_t>(r));
}

void replaceUnitWithProbe(const FeatureUnit* probe, FingerTemplate* t, int32_t r)
{
    FeatureUnit* u = unitAt(t, r);
    if (u == nullptr) return;
    copySmallestKeyKeypoints(probe, u, t->enrolLimit, templateTraits(t).rulesSetB ? 0 : 1);
    overwriteUnitImages(r, probe->image1, probe->image2, probe->image3, probe->blockMap, t);
    if (probe->packedMask != nullptr) copyImageOrDrop(probe->packedMask, &u->packedMask);
    copyProbeRecordWords(probe, u);
}

// T maps the new content of unit r into the main unit. For the main unit itself, T maps the new
// content into its old frame, so its existing relations are converted instead of replaced. A null
// T, an invalid slot or a missing main unit changes nothing.
void relinkUnitToMain(FingerTemplate* t, int32_t r, const AffineQ8* T)
{
    if (unitAt(t, r) == nullptr || T == nullptr || t->mainIndex < 0) return;
    const uint32_t ru = static_cast<uint32_t>(r), m = static_cast<uint32_t>(t->mainIndex);
    if (ru != m) {
        resetUnitRelations(t, ru);
        // The record always runs from the higher to the lower slot: with main unit 3 and r = 1 it
        // is R(3, 1), main into r, and so takes the inverse of T. Strength 0 is enough to make it
        // count as known.
        if (m > ru)
            setRel(t, m, ru, 0, affineInverse(*T));
        else
            setRel(t, ru, m, 0, *T);
    } else {
        reframeUnitRelations(t, ru, *T);
    }
}

// Places the units matched by one probe relative to the main unit, using the probe as the link
// between them. Earlier relations of a matched unit other than the main one are discarded, and
// each matched unit joins the main group.
void reanchorMatchedUnits(FingerTemplate* t, const MatchDetail* d)
{
    if (t->mainIndex < 0) return;
    const uint32_t m = static_cast<uint32_t>(t->mainIndex);
    const uint32_t n = d->entryCount < kTemplateMaxUnits ? d->entryCount : kTemplateMaxUnits;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t s = d->entries[i].slot;
        FeatureUnit* u = unitAt(t, s);
        if (u == nullptr) continue;
        // Goes from unit s back into the probe, then on into the main unit. With pure shifts, a
        // probe that lies at 30 in the main unit and at 10 in unit s gives 30 - 10 = 20 for s into
        // main.
        const AffineQ8 X = affineCompose(d->transformToMain, affineInverse(d->entries[i].transform));
        u->mainMember = 1;
        const uint32_t su = static_cast<uint32_t>(s);
        if (su == m) {
            reframeUnitRelations(t, su, X);
        } else {
            resetUnitRelations(t, su);
            if (m < su)
                setRel(t, su, m, 0, X);
            else
                setRel(t, m, su, 0, affineInverse(X));
        }
    }
}

// Chooses the group member whose loss costs least. If the best matched unit has no unique area it
// is returned at once; otherwise the main unit is excluded and the smallest unique area wins, ties
// going to lower quality and then to the higher overlap count. Returns -1 when no replacement is
// worthwhile.
int32_t pickReplaceCandidate(const FeatureUnit* probe, const FingerTemplate* t, int32_t b, uint32_t M,
                             const AffineQ8* Tmain)
{
    const FeatureUnit* ub = unitAt(t, b);
    if (ub == nullptr) return -1;
    if (ub->uniqueArea == 0) return b;
    int32_t c = -1;
    uint32_t zeroAreas = 0;
    const uint32_t n = unitCount(t);
    for (uint32_t k = 0; k < n; ++k) {
        const FeatureUnit* u = t->units[k];
        if (u == nullptr || u->mainMember != 1) continue;
        // Counted before the main unit is skipped, so the main unit can be one of the three zero
        // areas required below.
        zeroAreas += u->uniqueArea == 0;
        if (static_cast<int32_t>(k) == t->mainIndex) continue;
        if (c < 0) {
            c = static_cast<int32_t>(k);
            continue;
        }
        const FeatureUnit* best = t->units[c];
        const bool better = u->uniqueArea < best->uniqueArea ||
                            (u->uniqueArea == best->uniqueArea &&
                             (u->quality < best->quality ||
                              (u->quality == best->quality && u->overlapCount > best->overlapCount)));
        if (better) c = static_cast<int32_t>(k);
    }
    if (c < 0) return -1;
    const FeatureUnit* uc = t->units[c];
    if (M != 0) {
        uint32_t a = newAreaOfUnit(t, probe, Tmain, c);
        // After many replacements the probe gets a bonus of 20. A candidate with unique area 50
        // against a new area of 35 is kept at 700 replacements, but given up at 701, where 50 is
        // compared with 55.
        if (t->replacementCount > 700) a += 20;
        return uc->uniqueArea > a ? -1 : c;
    }
    // Without an accepted main transform the probe's new area cannot be measured, so a candidate
    // is given up just when it has no unique area itself and at least three group members have
    // none.
    if (uc->uniqueArea != 0 || zeroAreas < 3) return -1;
    return c;
}

// Finds the group unit that the probe covers most and the covered share of the unit image in
// percent. The main unit can be chosen here, unlike in pickReplaceCandidate; units in state 5 are
// passed over. On equal overlap the lower slot stays.
void pickReplaceByOverlap(const FingerTemplate* t, const FeatureUnit* /*probe*/, const AffineQ8* Tmain,
                          int32_t* slot, uint32_t* percent)
{
    *slot = -1;
    *percent = 0;
    if (t->mainIndex < 0) return;
    auto* mt = const_cast<FingerTemplate*>(t); // the relation reads do not write
    const uint32_t c = unitImageCols(t), r = unitImageRows(t);
    const uint32_t n = unitCount(t);
    uint32_t bestN = 0;
    RowSpans spans;
    for (uint32_t k = 0; k < n; ++k) {
        const FeatureUnit* u = t->units[k];
        if (u == nullptr || u->mainMember != 1 || u->state == 5) continue;
        AffineQ8 X = affineCompose(fromMain(mt, k), *Tmain);
        // The transforms are in full-resolution pixels while the spans are computed on the halved
        // image size, so the shift is halved too; the linear part does not depend on the scale.
        if (t->halfResolution) {
            X.tx >>= 1;
            X.ty >>= 1;
        }
        const uint32_t covered = overlapRowSpans(r, c, r, c, &X, &spans);
        if (*slot < 0 || covered > bestN) {
            bestN = covered;
            *slot = static_cast<int32_t>(k);
        }
    }
    const uint64_t area = uint64_t{c} * r;
    *percent = area == 0 ? 0 : static_cast<uint32_t>(uint64_t{bestN} * 100 / area);
    // The percentage is rounded down, so a tiny overlap counts as none: of 25600 pixels, 255
    // covered give 0 and no slot, 256 give 1.
    if (*percent == 0) *slot = -1;
}

// Appends while a slot is free and otherwise looks for a unit to replace. Returns the slot that
// now holds the probe, or -1 if it was not stored; a failed append does not fall back to
// replacement.
int32_t studyUnit(FingerTemplate* t, const FeatureUnit* probe, const MatchDetail* d, uint32_t* kind,
                  uint32_t replaceAllowed)
{
    const int32_t b = d->bestSlot;
    FeatureUnit* ub = unitAt(t, b);
    if (ub == nullptr) return -1;
    const uint32_t M = d->mainAccepted;
    const AffineQ8& Tmain = d->transformToMain;
    int32_t r = -1;
    if (t->count < t->capacity) {
        r = appendProbeUnit(probe, t);
        if (r < 0) return -1;
        *kind = kStudyAppended;
        FeatureUnit* ur = t->units[r];
        ur->hits = ub->hits;
        ur->mainMember = ub->mainMember;
        if (t->mainValid == 0) {
            t->mainIndex = b;
            ub->mainMember = 1;
            ur->mainMember = 1;
            t->mainValid = 1;
            // The recognition had no main unit to map into, so its transform to the main unit
            // is still the identity. The group is founded on unit b: the probe's transform to
            // the main unit is its best transform, and the matched units are placed through it.
            MatchDetail founding = *d;
            founding.transformToMain = d->bestTransform;
            relinkUnitToMain(t, r, &founding.transformToMain);
            if (d->entryCount >= 1) reanchorMatchedUnits(t, &founding);
        } else if (ub->mainMember == 1) {
            relinkUnitToMain(t, r, &Tmain);
        }
        // Stitching first runs on the append that takes the last free slot; from then on
        // templateStudyCore refreshes it through updateStitching.
        if (t->count == t->capacity) stitchUnits(t);
        return r;
    }
    if (!replaceAllowed || probe->quality < kStudyMinQuality) return -1;
    // A good unit blocks much poorer probes: for quality 80 the probe needs more than 48, so 49
    // passes. Units below 60 set no limit beyond kStudyMinQuality.
    if (ub->quality >= 60 && !(uint64_t{probe->quality} * 10 > uint64_t{ub->quality} * 6)) return -1;

    r = pickReplaceCandidate(probe, t, b, M, &Tmain);
    uint32_t candidate = kStudyReplacedByArea;
    // Second chance by overlap when no unit is dispensable by area: the probe must cover 80
    // percent of a group unit, or 60 percent once there were more than 1000 replacements.
    if (r < 0 && M != 0) {
        int32_t s = -1;
        uint32_t p = 0;
        pickReplaceByOverlap(t, probe, &Tmain, &s, &p);
        if (s < 0 || (p < 80 && !(p >= 60 && t->replacementCount > 1000))) return -1;
        r = s;
        candidate = kStudyReplacedByOverlap;
    }
    // Without a main transform the best matched unit is the one reference left, so the probe must
    // cover more than 80 percent of it: of 10000 pixels, 8000 are refused and 8001 accepted.
    if (r < 0 && M == 0) {
        RowSpans spans;
        const uint32_t n = overlapRowSpans(t->rows, t->cols, t->rows, t->cols, &d->bestTransform, &spans);
        if (!(uint64_t{n} * 100 > uint64_t{t->cols} * t->rows * 80)) return -1;
        r = b;
        candidate = kStudyReplacedByOverlap;
    }
    FeatureUnit* ur = unitAt(t, r);
    if (ur == nullptr) return -1;
    if (M == 1) {
        *kind = candidate;
        ur->hits = ub->hits;
        // The relink has to follow the replacement, whose reset of the unit's relations would
        // otherwise wipe the new link to the main unit.
        replaceUnitWithProbe(probe, t, r);
        relinkUnitToMain(t, r, &Tmain);
    } else if (probe->coverage + 10 >= ub->coverage) {
        *kind = kStudyReplacedOutside;
        replaceUnitWithProbe(probe, t, r);
        ur->mainMember = 0;
    } else {
        return -1;
    }
    if (*kind >= kStudyReplacedByOverlap) stitchUnits(t);
    return r;
}

// Works through a queue of changed slots, starting with r0. Each cached probe is matched against
// the target slot alone; a strong match is studied into the template, and the slot it lands in is
// queued as a further target, so one new unit can draw in several older probes.
uint32_t restudyRecentProbes(FingerTemplate* t, int32_t r0, uint32_t securityWord, uint32_t* flag)
{
    *flag = 0;
    MatchParams params;
    const uint32_t rc = initMatchParams(t, &params, securityWord, 1);
    if (rc != ALG_OK) return rc;
    params.allUnits = 0;
    int32_t queue[kTemplateRingUnits];
    uint32_t head = 0, tail = 1;
    queue[0] = r0;
    // Equal indices also arise when the queue is full, but each push uses up one ring probe. As
    // long as the study adds none, a full queue means that no probe is left to match, and stopping
    // loses nothing.
    while (head != tail) {
        const int32_t target = queue[head];
        head = (head + 1) % kTemplateRingUnits;
        for (uint32_t p = 0; p < kTemplateRingUnits; ++p) {
            if (t->ages[p] == -1 || t->recentProbes[p] == nullptr) continue;
            FeatureUnit* probe = t->recentProbes[p];
            params.singleUnit = static_cast<uint32_t>(target);
            MatchDetail local;
            resetMatchDetail(&local);
            int32_t score = 0;
            if (templateTraits(t).rulesSetB)
                matchTemplateSetB(&score, probe, t, &params, &local, nullptr);
            else
                matchTemplateSetA(&score, probe, t, &params, &local, nullptr);
            if (!local.strong) continue;
            uint32_t kind = 0;
            const int32_t s = templateTraits(t).rulesSetB
                                  ? studyTemplate(t, probe, &local, &kind, params.studyFlag2)
                                  : studyUnit(t, probe, &local, &kind, params.studyFlag2);
            // Here a probe that could not be stored keeps its age and can be tried against later
            // targets; under set B it is retired below even when its study failed.
            if (!templateTraits(t).rulesSetB && s < 0) continue;
            *flag = s >= 0 ? kStudyFromRing : 0;
            // Closes the gap in the age order: removing age 1 from 0, 1, 2, 3 turns 2 and 3 into 1
            // and 2. Unused slots at -1 are not touched.
            const int32_t age = t->ages[p];
            for (int32_t& a : t->ages)
                if (a > age) --a;
            t->ages[p] = -1;
            if (s < 0) continue;
            queue[tail] = s;
            tail = (tail + 1) % kTemplateRingUnits;
            // The target itself now holds another print, so the remaining probes must be compared
            // with its new content; it has just been queued again for that.
            if (s == target) break;
        }
    }
    return ALG_OK;
}

// Runs the study after a match and reports what was done and in which slot. A null template, probe
// or detail is not an error: the result is kStudyNothing with slot -1.
uint32_t templateStudyCore(FingerTemplate* t, FeatureUnit* probe, const MatchDetail* d, StudyResult* result,
                           uint8_t mode)
{
    uint32_t f1 = 0, f2 = 0;
    decodeStudyMode(mode, &f1, &f2);
    int32_t r = -1;
    uint32_t kind = kStudyNothing;
    if (t == nullptr || probe == nullptr || d == nullptr) {
        if (result != nullptr) *result = {kind, r};
        return ALG_OK;
    }
    uint32_t flag = 0;
    if (templateTraits(t).rulesSetB) {
        if (d->strong && f1) r = studyTemplate(t, probe, d, &kind, f2);
        if (!t->ringFrozen) {
            if (r >= 0 && f2) {
                restudyRecentProbes(t, r, d->securityWord, &flag);
                if (flag == kStudyFromRing) kind = kStudyFromRing;
            }
            if (kind > 3) {
                // An update that came from the ring weighs double. Above 50 the ring is closed for
                // good: a count of 49 goes to 51 and freezes it, while a single step to 50 does
                // not.
                t->updateCount += kind == kStudyFromRing ? 2 : 1;
                if (t->updateCount > 50) {
                    t->ringFrozen = 1;
                    for (int32_t& a : t->ages)
                        a = -1;
                }
            }
        }
    } else {
        // Runs before the study, so that a replacement is chosen from relations and areas that
        // already include this match. It does not depend on the mode, so mode 0 still refines the
        // placement.
        if (d->entryCount >= 1 && d->mainAccepted == 1) {
            reanchorMatchedUnits(t, d);
            if (t->count == t->capacity) updateStitching(t);
        }
        if (d->strong && f1 && probe->quality >= kStudyMinQuality && probe->coverage >= kStudyMinCoverage) {
            r = studyUnit(t, probe, d, &kind, f2);
            if (!t->ringFrozen && r >= 0) {
                restudyRecentProbes(t, r, d->securityWord, &flag);
                if (flag == kStudyFromRing) kind = kStudyFromRing;
            }
        }
        // Comes after the restudy, which may still need the cached probes, and before the caching
        // below, which a frozen ring prevents. Once the template is full, the ring is released.
        if (t->count == t->capacity && !t->ringFrozen) {
            t->ringFrozen = 1;
            freeRing(t);
        }
        // Keeps a strong probe that found no place, so that restudyRecentProbes can try it again
        // when a later unit is stored.
        if (f1 && r == -1 && d->strong == 1 && !t->ringFrozen && probe->coverage >= kStudyMinCoverage &&
            probe->quality >= kStudyMinQuality)
            cacheRecentProbe(probe, t, t->recentProbes, t->ages, static_cast<int32_t>(kTemplateRingUnits));
        if (d->accepted) {
            reorderUnitsByHits(t);
            ++t->acceptedMatches;
        }
    }
    if (result != nullptr) *result = {kind, r};
    return ALG_OK;
}

extern "C" {

// Studies the probe kept from the last identification into the template it matched, with
// replacement allowed, and reports the study kind through nUpdate. The probe is released on every
// return path, including the one for a null nUpdate; with no match or no probe the result is 0 and
// NV_OK.
uint32_t templateStudy(uint32_t* nUpdate)
{
    const AlgScratchScope scratch;
    AlgLastIdentify* last = algLastIdentify();
    if (nUpdate == nullptr) {
        if (last->probe != nullptr) freeFeatureUnit(&last->probe);
        return NV_BAD_PARAM;
    }
    *nUpdate = 0;
    if (last->matched != nullptr && last->probe != nullptr) {
        StudyResult res = {kStudyNothing, -1};
        templateStudyCore(last->matched, last->probe, &last->detail, &res, 1);
        *nUpdate = res.nUpdate;
    }
    if (last->probe != nullptr) freeFeatureUnit(&last->probe);
    return NV_OK;
}

} // extern "C"
