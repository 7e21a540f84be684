// Enrolment registration.
#include "algorithm/match/enrol_register.h"

#include "algorithm/match/block_mask.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/overlap_score.h"
#include "algorithm/match/relation_graph.h"
#include "algorithm/match/transform_estimate.h"
#include "algorithm/match/unit_coverage.h"

namespace {

// Adds a unit to a template and works out where it lies relative to the units already there.
// fingerFeatureRegister copies the unit into the next free slot, relateToStoredUnits writes one
// relation record per earlier slot, and updateEnrolOverlap uses those records to tie the unit to
// the main group. The group state lives in the template: mainIndex and mainValid select the main
// unit, mainMember marks the units in the group, and R(a, b) maps the later unit a into the
// earlier unit b. Records are appended slot by slot, so removeLastUnit can undo a registration by
// cutting the tail.
constexpr int32_t kPlacementThreshold = 205;
// Both limits are exclusive: a listed unit merges from a score of 209, while the units pulled in
// behind it need 206.
constexpr int32_t kMergeThreshold = 208;

struct PlacementRecord {
    uint32_t firstRelation;
    uint32_t listed;
    // The first `listed` entries are valid, in ascending order; each earlier slot appears at most
    // once, so the array cannot overflow.
    int32_t slots[kTemplateMaxUnits];
    ScoringParams params;
    int32_t threshold;
    uint32_t word;
    uint32_t newArea;
};

// R(a, b) for a > b, or null when the index leaves the relation array.
RelationRecord* rel(FingerTemplate* t, int32_t a, int32_t b)
{
    return a > b ? relationRecord(t->units, t->relations, a, b) : nullptr;
}

// Does nothing when the pair has no record, which includes a == b; linking the main unit to itself
// is therefore harmless.
void setRel(FingerTemplate* t, int32_t a, int32_t b, int32_t strength, const AffineQ8& tr)
{
    RelationRecord* r = rel(t, a, b);
    if (r != nullptr) *r = {strength, tr};
}

// Records R(i, m) := {0, T_i} or R(m, i) := {0, inv(T_i)} for a unit placed through the main unit.
void linkToMain(FingerTemplate* t, int32_t i, const AffineQ8& Ti)
{
    // Only the later unit of a pair holds a record, so for i < m the transform has to be inverted.
    // With m = 3, unit 1 is written to R(3, 1) as main-to-unit and unit 5 to R(5, 3) as
    // unit-to-main. Strength 0 marks a derived link: it passes the >= 0 tests but not those that
    // ask for 6 agreeing pairs.
    const int32_t m = t->mainIndex;
    if (i < m) {
        AffineQ8 inv;
        invertAffineQ8(&Ti, &inv);
        setRel(t, m, i, 0, inv);
    } else {
        setRel(t, i, m, 0, Ti);
    }
}

int32_t score(FingerTemplate* t, int32_t a, int32_t b, const AffineQ8& tr, const ScoringParams& p)
{
    return unitOverlapScore(t->units[a], t->units[b], &tr, &p, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr);
}

bool member(const FingerTemplate* t, int32_t u)
{
    return t->units[u] != nullptr && t->units[u]->mainMember != 0;
}

void placed(PlacementRecord* rec, int32_t slot)
{
    // Adds slot + 1 from bit 8 upwards, so slot 3 adds 0x400 and slot 0 still differs from no
    // placement. The low byte stays 0 for the new-area percentage.
    rec->word += (static_cast<uint32_t>(slot) % 256) * 256 + 256;
}

void storeFirstUnit(FingerTemplate* t, const FeatureUnit* N, uint32_t* word)
{
    FeatureUnit* u = t->units[0];
    copyFeatureUnit(N, u, t->enrolLimit);
    // Slot 0 has no earlier unit to relate to but still takes one record, so the records of unit 1
    // start one entry further on.
    if (t->relationsInUse < kTemplateRelations) t->relations[t->relationsInUse] = {-1, kIdentityAffineQ8};
    u->firstRelation = t->relationsInUse;
    ++t->relationsInUse;
    u->state = 0;
    u->ageRank = 0;
    u->replacements = 0;
    u->hits = 0;
    u->reserved23 = 0;
    u->mainMember = 0;
    ++t->count;
    *word += 100;
}

void relateToStoredUnits(FingerTemplate* t, int32_t k, const ScoringParams& params, int32_t* list,
                         uint32_t* n)
{
    *n = 0;
    for (int32_t j = 0; j < k; ++j) {
        // The index advances before any `continue`, so an unrelated unit still occupies its
        // record. Entry j of the block that starts at firstRelation therefore belongs to slot j.
        const uint32_t idx = t->relationsInUse++;
        if (idx >= kTemplateRelations) continue;
        RelationRecord* r = &t->relations[idx];
        *r = {-1, kIdentityAffineQ8};
        KeypointPair pairs[kPairListMax];
        enrolCorrespondence(t->units[j], t->units[k], pairs);
        int32_t p[2 * kPairListMax], q[2 * kPairListMax];
        uint32_t m = 0;
        for (const KeypointPair& e : pairs) {
            // A negative index on either side marks an entry without a match; the rest are packed
            // densely, with the new unit's points in p and the stored unit's in q. T therefore
            // maps unit k into unit j.
            if (e.stored < 0 || e.probe < 0) continue;
            const KeypointRecord& kp = t->units[k]->keypoints[e.probe];
            const KeypointRecord& kq = t->units[j]->keypoints[e.stored];
            p[2 * m] = kp.x;
            p[2 * m + 1] = kp.y;
            q[2 * m] = kq.x;
            q[2 * m + 1] = kq.y;
            ++m;
        }
        // The record keeps strength -1, which the rest of the file reads as "not related". No
        // count below 6 can satisfy enrolRelationHolds, so nothing is lost by stopping here.
        if (m < 5) continue;
        AffineQ8 T;
        uint8_t flags[kEstimateMaxPairs] = {};
        int32_t support;
        estimateTransformEnrol(p, q, m, &T, flags, &support);
        int32_t c = 0;
        for (uint32_t i = 0; i < m; ++i)
            c += flags[i] != 0;
        int32_t a = 0, o = 0;
        // With 4 or fewer agreeing pairs a and o stay 0, the relation fails, and the image
        // comparison is spared.
        if (c > 4)
            unitOverlapScore(t->units[k], t->units[j], &T, &params, nullptr, nullptr, &a, &o, 0, nullptr);
        // For example, c = 7 with a = 209 and o = 65 holds, and the same with a = 208 fails; c = 6
        // needs a >= 216, and c = 11 holds whatever the images say.
        if (enrolRelationHolds(c, a, o)) {
            *r = {c, T};
            list[(*n)++] = j;
        }
    }
}

// The listed slot with the strongest relation to k (the first among equals).
int32_t strongest(FingerTemplate* t, int32_t k, const int32_t* slots, uint32_t n)
{
    // The first slot is taken whatever its strength, so -1 comes back only for an empty list; both
    // callers pass at least one slot.
    int32_t best = -1, bestS = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const RelationRecord* r = rel(t, k, slots[i]);
        const int32_t s = r != nullptr ? r->strength : -1;
        if (best < 0 || s > bestS) {
            best = slots[i];
            bestS = s;
        }
    }
    return best;
}

// Places unit k through its strongest relative j in the group by chaining k to j and j to the main
// unit. affineCompose applies its second argument first.
void joinMainGroup(FingerTemplate* t, int32_t k, const int32_t* slots, uint32_t n, PlacementRecord* rec,
                   AffineQ8* Tkm)
{
    const int32_t j = strongest(t, k, slots, n), m = t->mainIndex;
    const RelationRecord* rkj = rel(t, k, j);
    if (rkj == nullptr) return;
    const AffineQ8 A = rkj->transform;
    // Already the answer when j is the main unit itself.
    AffineQ8 T = A;
    if (j > m) {
        const RelationRecord* r = rel(t, j, m);
        if (r != nullptr) T = affineCompose(r->transform, A);
    } else if (j < m) {
        // Here the record belongs to the main unit and maps main to j, so it is inverted before
        // use.
        const RelationRecord* r = rel(t, m, j);
        if (r != nullptr) T = affineCompose(affineInverse(r->transform), A);
    }
    if (j != m) {
        RelationRecord* rkm = rel(t, k, m);
        if (rkm != nullptr) {
            rkm->transform = T;
            // A measured strength is kept although the transform is replaced; only "not related"
            // is raised to 0, so that the link counts as usable.
            if (rkm->strength < 0) rkm->strength = 0;
        }
    }
    t->units[k]->mainMember = 1;
    *Tkm = T;
    placed(rec, j);
}

// Starts the group with the older unit j as main unit. R(k, j) already maps k to main, so no
// record has to change; if either check fails, the template stays without a group.
void foundMainGroup(FingerTemplate* t, int32_t k, const int32_t* slots, uint32_t n, PlacementRecord* rec,
                    AffineQ8* Tkm)
{
    const int32_t j = strongest(t, k, slots, n);
    const RelationRecord* r = rel(t, k, j);
    if (r == nullptr || r->strength < 6) return;
    if (score(t, k, j, r->transform, rec->params) <= rec->threshold) return;
    t->mainIndex = j;
    t->units[k]->mainMember = 1;
    t->units[j]->mainMember = 1;
    t->mainValid = 1;
    *Tkm = r->transform;
    placed(rec, j);
}

// Reports on a unit that stays outside the group: its new area is what its best-covering relative
// leaves uncovered. With an area of 10000 and covers of 7000 and 8200, the second wins with 1800.
// If no relative passes the threshold, the full area and slot 0 are reported.
void smallestNonOverlap(FingerTemplate* t, int32_t k, const int32_t* slots, uint32_t n, PlacementRecord* rec)
{
    const uint32_t area = t->cols * t->rows;
    int32_t bestSlot = -1;
    uint32_t bestD = 0;
    RowSpans spans;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t j = slots[i];
        const RelationRecord* r = rel(t, k, j);
        if (r == nullptr || score(t, k, j, r->transform, rec->params) <= rec->threshold) continue;
        const uint32_t covered = overlapRowSpans(t->rows, t->cols, t->rows, t->cols, &r->transform, &spans);
        // The clamp keeps the unsigned difference from wrapping.
        const uint32_t d = covered < area ? area - covered : 0;
        if (bestSlot < 0 || d < bestD) {
            bestSlot = j;
            bestD = d;
        }
    }
    rec->newArea = bestSlot >= 0 ? bestD : area;
    placed(rec, bestSlot >= 0 ? bestSlot : 0);
}

// Walks down from j and pulls in units that reach the group through j or through units attached on
// the way. Slots enter the chain in descending order, so each entry is later than i and R(entry,
// i) is a valid pair.
void attachEarlierUnits(FingerTemplate* t, const AffineQ8& Tj, int32_t j, const ScoringParams& params,
                        int32_t threshold)
{
    // Chain entries and their transforms to the main unit.
    int32_t chain[kTemplateMaxUnits];
    AffineQ8 toMain[kTemplateMaxUnits];
    int32_t len = 0;
    chain[len] = j;
    toMain[len++] = Tj;
    for (int32_t i = j - 1; i >= 0; --i) {
        if (member(t, i)) continue;
        int32_t at = -1;
        // The latest attached entry is tried first, and the first link that passes wins, not the
        // best one.
        for (int32_t e = len - 1; e >= 0; --e) {
            const RelationRecord* r = rel(t, chain[e], i);
            if (r != nullptr && r->strength >= 0 && score(t, chain[e], i, r->transform, params) > threshold) {
                at = e;
                break;
            }
        }
        if (at < 0) continue;
        // acc maps chain entry w to unit i. A record R(e, w) maps the earlier entry e to w, so it
        // is applied before acc; the walk normally ends at j.
        AffineQ8 acc = rel(t, chain[at], i)->transform;
        int32_t w = at;
        for (int32_t e = at - 1; e >= 0; --e) {
            const RelationRecord* r = rel(t, chain[e], chain[w]);
            if (r != nullptr && r->strength >= 0) {
                acc = affineCompose(acc, r->transform);
                w = e;
            }
        }
        // Place i through the entry the walk reached (j unless a link was missing).
        const AffineQ8 Ti = affineCompose(toMain[w], affineInverse(acc));
        t->units[i]->mainMember = 1;
        linkToMain(t, i, Ti);
        chain[len] = i;
        toMain[len++] = Ti;
    }
}

void attachLaterUnits(FingerTemplate* t, const AffineQ8& Tj, int32_t j, const ScoringParams& params,
                      int32_t threshold)
{
    // Stops at count - 2 because the last slot is the new unit, already in the group. Unlike the
    // earlier units, these need a direct relation to j.
    for (int32_t i = j + 1; i <= static_cast<int32_t>(t->count) - 2; ++i) {
        if (member(t, i)) continue;
        const RelationRecord* r = rel(t, i, j);
        if (r == nullptr || r->strength < 0 || score(t, i, j, r->transform, params) <= threshold) continue;
        const AffineQ8 Ti = affineCompose(Tj, r->transform);
        t->units[i]->mainMember = 1;
        linkToMain(t, i, Ti);
    }
}

// Needs unit k in the group with R(k, m) holding its transform to main. Each listed unit j is then
// placed by going j to k and k to main.
void mergeIntoMainGroup(FingerTemplate* t, int32_t k, const int32_t* slots, uint32_t n, PlacementRecord* rec)
{
    const int32_t m = t->mainIndex;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t j = slots[i];
        const RelationRecord* rkj = rel(t, k, j);
        const RelationRecord* rkm = rel(t, k, m);
        if (rkj == nullptr || rkm == nullptr) continue;
        const AffineQ8 A = rkj->transform;
        if (score(t, k, j, A, rec->params) <= kMergeThreshold) continue;
        const AffineQ8 T = affineCompose(rkm->transform, affineInverse(A));
        // The list was split before merging began, so j may already have joined behind an earlier
        // entry; it is then placed again, directly through k.
        t->units[j]->mainMember = 1;
        if (j > m)
            setRel(t, j, m, 0, T);
        else
            setRel(t, m, j, 0, affineInverse(T));
        attachEarlierUnits(t, T, j, rec->params, kPlacementThreshold);
        attachLaterUnits(t, T, j, rec->params, kPlacementThreshold);
    }
}

void updateEnrolOverlap(FingerTemplate* t, int32_t k, PlacementRecord* rec)
{
    // Split before any flag changes. When foundMainGroup then picks a main unit, that unit is
    // still in `others`, and mergeIntoMainGroup uses it to pull in its own older relatives.
    int32_t members[kTemplateMaxUnits], others[kTemplateMaxUnits];
    uint32_t nm = 0, no = 0;
    for (uint32_t i = 0; i < rec->listed; ++i) {
        const int32_t s = rec->slots[i];
        if (member(t, s))
            members[nm++] = s;
        else
            others[no++] = s;
    }
    AffineQ8 Tkm = kIdentityAffineQ8;
    if (nm > 0)
        joinMainGroup(t, k, members, nm, rec, &Tkm);
    else if (t->mainValid == 0)
        foundMainGroup(t, k, rec->slots, rec->listed, rec, &Tkm);
    if (no > 0) {
        if (t->mainValid == 0 || !member(t, k))
            smallestNonOverlap(t, k, others, no, rec);
        else
            mergeIntoMainGroup(t, k, others, no, rec);
    }
    if (t->mainValid == 1 && member(t, k)) {
        const uint32_t a = newAreaOfUnit(t, t->units[k], &Tkm, k);
        // Half resolution halves both axes, so one counted pixel stands for four in the full area
        // that the percentage is taken from.
        rec->newArea = t->halfResolution ? a * 4 : a;
    }
    // Finds the nearest earlier unit whose state is not 5; it counts as the previous unit for the
    // top byte.
    int32_t j = k - 1;
    while (j >= 0 && t->units[j]->state == 5)
        --j;
    if (j < 0) return;
    const RelationRecord* r = rel(t, k, j);
    if (r == nullptr || r->strength < 6) return;
    RowSpans spans;
    const uint64_t area = uint64_t{t->cols} * t->rows;
    const uint64_t covered = overlapRowSpans(t->rows, t->cols, t->rows, t->cols, &r->transform, &spans);
    const uint64_t uncovered = covered < area ? area - covered : 0;
    // The + 1 avoids a zero divisor and caps the result at 99: 3000 uncovered of 10000 gives 29. A
    // top byte of 100 thus means that no usable relation to the previous unit was found.
    rec->word = (rec->word & 0x00FFFFFFu) | static_cast<uint32_t>((uncovered * 100 / (area + 1)) << 24);
}

} // namespace

uint32_t fingerFeatureRegister(uint32_t* word, const FeatureUnit* unit, FingerTemplate* tpl)
{
    // Cleared before the checks, so each error return leaves 0 in the caller's word.
    if (word != nullptr) *word = 0;
    if (word == nullptr || unit == nullptr || tpl == nullptr) return ALG_E_NULL;
    const uint32_t cap = tpl->capacity < kTemplateMaxUnits ? tpl->capacity : kTemplateMaxUnits;
    if (tpl->count >= cap) return ALG_E_TEMPLATE_FULL;
    if (unit->keypointCount <= 0 || unit->keypoints == nullptr) return ALG_E_NO_KEYPOINTS;
    const int32_t k = static_cast<int32_t>(tpl->count);
    if (tpl->units[k] == nullptr) return ALG_E_NULL;
    // A template read from outside may carry a relation count that leaves no room for this unit's
    // records; refuse rather than write past the array.
    if (uint64_t{tpl->relationsInUse} + (k == 0 ? 1 : static_cast<uint32_t>(k)) > kTemplateRelations)
        return ALG_E_TEMPLATE_FULL;

    if (k == 0) {
        uint32_t w = 0x64000000;
        storeFirstUnit(tpl, unit, &w);
        *word = w;
    } else {
        FeatureUnit* u = tpl->units[k];
        copyFeatureUnit(unit, u, tpl->enrolLimit);
        u->state = 0;
        // Must be taken before relateToStoredUnits advances relationsInUse, since R(k, j) is
        // looked up from it.
        u->firstRelation = tpl->relationsInUse;
        u->replacements = 0;
        u->hits = 0;
        u->ageRank = static_cast<uint32_t>(k);
        u->reserved23 = 0;
        u->mainMember = 0;
        // Raised before placement because attachLaterUnits derives its upper bound from count.
        tpl->count = static_cast<uint32_t>(k) + 1;

        const ScoringParams params = {static_cast<int32_t>(tpl->halfResolution),
                                      templateTraits(tpl).overlapWarpBorder, 0};
        PlacementRecord rec = {};
        relateToStoredUnits(tpl, k, params, rec.slots, &rec.listed);
        if (rec.listed == 0) {
            *word = kRegisterWordFresh;
        } else {
            rec.firstRelation = u->firstRelation;
            rec.params = params;
            rec.threshold = kPlacementThreshold;
            rec.word = 0x64000000;
            rec.newArea = tpl->cols * tpl->rows;
            updateEnrolOverlap(tpl, k, &rec);
            *word =
                static_cast<uint32_t>(uint64_t{rec.newArea} * 100 / (uint64_t{tpl->cols} * tpl->rows + 1)) +
                rec.word;
        }
    }
    for (uint32_t i = 0; i < kTemplateMaxUnits; ++i)
        tpl->orderTable[i] = i < tpl->count ? static_cast<int32_t>(i) : -1;
    // The unit that fills the template triggers the closing work over the whole relation graph.
    if (tpl->count >= cap) {
        closeRelationGraph(tpl, nullptr);
        updateStitching(tpl);
    }
    return ALG_OK;
}

uint32_t removeLastUnit(FingerTemplate* tpl)
{
    if (tpl == nullptr) return ALG_E_NULL;
    if (tpl->count == 0) return ALG_E_UNSUPPORTED;
    const uint32_t k = tpl->count - 1;
    FeatureUnit* u = k < kTemplateMaxUnits ? tpl->units[k] : nullptr;
    if (u != nullptr) {
        // The stored first relation and the count in use may come from a read template: stay
        // inside the relation array.
        const uint32_t first = u->firstRelation < kTemplateRelations ? u->firstRelation : kTemplateRelations;
        const uint32_t end =
            tpl->relationsInUse < kTemplateRelations ? tpl->relationsInUse : kTemplateRelations;
        // The last unit's records are the tail of the array, so resetting from its first record
        // onwards touches no other unit's relations.
        for (uint32_t i = first; i < end; ++i)
            tpl->relations[i] = {-1, kIdentityAffineQ8};
        tpl->relationsInUse = first;
    }
    tpl->count = k;
    // The remaining members were placed relative to the unit now gone, so their flags are dropped
    // and a later registration can found a new group.
    if (static_cast<int32_t>(k) == tpl->mainIndex) {
        tpl->mainValid = 0;
        for (uint32_t i = 0; i < k && i < kTemplateMaxUnits; ++i)
            if (tpl->units[i] != nullptr) tpl->units[i]->mainMember = 0;
    }
    updateStitching(tpl);
    return ALG_OK;
}
