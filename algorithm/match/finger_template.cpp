// Finger template object.
#include "algorithm/match/finger_template.h"

#include <cstdlib>
#include <cstring>

#include "algorithm/preprocess/sort_extrema.h"

namespace {

// Makes, copies and frees finger templates and the feature units in them. newTemp takes its limits
// from the sensor type and allocates the unit slots and ring slots with their images up front, so
// the copy functions find units to fill; freeTemp takes all of this down again, also for a
// half-built template. A unit owns its images and keypoint array, so copies are deep. Two rules
// hold the copy functions together: keypointCount stays within keypointCapacity, and kind0Count is
// the length of the run of kind 0 records at the front, which partitionKeypointsByKind restores
// after a reordering.
void resetRelation(RelationRecord* r)
{
    r->strength = -1;
    r->transform = kIdentityAffineQ8;
}

// *dst := a copy of src (made when missing); no source releases the destination image.
void copyImageSlot(const AlgImage* src, AlgImage** dst)
{
    // An empty source also empties the destination, so no image of an earlier occupant stays
    // behind in a reused unit.
    if (src == nullptr) {
        if (*dst != nullptr) destroyImage(dst);
        return;
    }
    if (*dst == nullptr) *dst = createImage(src->cols, src->rows, src->type);
    copyImage(src, dst);
}

// Gives back a unit with all its images or null, so a caller tests one pointer instead of each
// image.
FeatureUnit* allocSlotUnit(const FingerTemplate* t)
{
    uint32_t c = t->cols, r = t->rows;
    if (t->halfResolution) {
        c /= 2;
        r /= 2;
    }
    FeatureUnit* u = allocFeatureUnit(t->enrolLimit);
    if (u == nullptr) return nullptr;
    // allocFeatureUnit leaves the records uncleared, so they are zeroed here for the full
    // enrolment limit.
    std::memset(u->keypoints, 0, static_cast<size_t>(t->enrolLimit) * sizeof(KeypointRecord));
    u->image1 = createImage(c, r, kAlgTypeBit);
    u->image2 = createImage(c, r, kAlgTypeBit);
    const bool third = !templateTraits(t).rulesSetB;
    if (third) u->image3 = createImage(c, r, kAlgTypeBit);
    // Eight columns share one byte, rounded up: 52 columns take (52 + 7) / 8 = 7 bytes per row.
    u->packedMask = createImage((c + 7) / 8, r, kAlgType8);
    // freeFeatureUnit sets u to null, so the return below reports the failure. image3 counts as
    // missing only when the rule set asks for it.
    if (u->image1 == nullptr || u->image2 == nullptr || (third && u->image3 == nullptr) ||
        u->packedMask == nullptr)
        freeFeatureUnit(&u);
    return u;
}

} // namespace

uint32_t templateUnitCols(uint32_t sensorType, uint32_t cols)
{
    const UnitColumns& u = SensorTraitsOf(sensorType).unitCols;
    // A zero in from marks a sensor type without a substitute width; its columns pass through
    // unchanged.
    return u.from != 0 && cols == u.from ? u.to : cols;
}

FeatureUnit* allocFeatureUnit(uint32_t keypointCapacity)
{
    auto* u = static_cast<FeatureUnit*>(std::calloc(1, sizeof(FeatureUnit)));
    if (u == nullptr) return nullptr;
    // A capacity of 0 still allocates one record, so a null pointer here can only mean that memory
    // ran out.
    u->keypoints = static_cast<KeypointRecord*>(nx_Malloc(
        static_cast<uint32_t>((keypointCapacity != 0 ? keypointCapacity : 1) * sizeof(KeypointRecord))));
    if (u->keypoints == nullptr) {
        std::free(u);
        return nullptr;
    }
    u->keypointCapacity = keypointCapacity;
    return u;
}

uint32_t freeFeatureUnit(FeatureUnit** unit)
{
    // The caller's pointer is set to null at the end, so a second call on the same slot stops here
    // with ALG_E_NULL.
    if (unit == nullptr || *unit == nullptr) return ALG_E_NULL;
    FeatureUnit* u = *unit;
    destroyImage(&u->image1);
    destroyImage(&u->image2);
    destroyImage(&u->image3);
    destroyImage(&u->image4);
    destroyImage(&u->packedMask);
    destroyImage(&u->defectImage);
    // The keypoint array goes before the unit, because its address is held in the unit.
    algWipeFree(u->keypoints);
    algWipeFree(u);
    *unit = nullptr;
    return ALG_OK;
}

uint32_t newTemp(FingerTemplate** out, uint32_t requestedCapacity, uint32_t sensorConfig)
{
    if (out == nullptr) return ALG_E_NULL;
    *out = nullptr;
    // Zeroed memory matters for the failure path: slots not reached yet are null, and freeTemp
    // skips them.
    auto* t = static_cast<FingerTemplate*>(std::calloc(1, sizeof(FingerTemplate)));
    if (t == nullptr) return ALG_E_NO_MEMORY;

    const uint32_t type = sensorConfigType(sensorConfig);
    const TemplateTypeLimits& lim = SensorTraitsOf(type).limits;
    t->sensorType = type;
    // The width is mapped with the stored type, after sensorConfigType may have turned it into 0,
    // so type and columns agree.
    t->cols = templateUnitCols(type, sensorConfigCols(sensorConfig));
    t->rows = sensorConfigRows(sensorConfig);
    t->halfResolution = lim.halfResolution;
    t->smoothing = lim.smoothing;
    t->enrolLimit = lim.enrolLimit;
    t->identifyLimit = lim.identifyLimit;
    // The smaller value wins: a request for 60 units under a limit of 40 gives 40.
    t->capacity = lim.capacity < requestedCapacity ? lim.capacity : requestedCapacity;
    t->count = 0;
    t->relationsInUse = 0;

    bool ok = true;
    // The loop ends at the first failed unit; ok then also keeps the ring loop from allocating
    // more.
    for (uint32_t i = 0; i < t->capacity && ok; ++i)
        ok = (t->units[i] = allocSlotUnit(t)) != nullptr;
    for (uint32_t i = 0; i < kTemplateRingUnits; ++i) {
        // An age of -1 marks a ring slot as empty although its unit exists; countRecentProbes
        // relies on this.
        t->ages[i] = -1;
        if (ok) ok = (t->recentProbes[i] = allocSlotUnit(t)) != nullptr;
    }
    if (!ok) {
        freeTemp(&t);
        return ALG_E_NO_MEMORY;
    }
    t->ringFrozen = 0;
    t->updateCount = 0;
    for (auto& r : t->relations)
        resetRelation(&r);
    t->mainIndex = -1;
    t->reserved15 = -1;
    t->reserved16 = -1;
    t->mainValid = 0;
    // With -1 in each position, orderedSlot finds no unit until an order has been written.
    for (auto& o : t->orderTable)
        o = -1;
    t->reserved19 = -1;
    std::memcpy(t->version, kTemplateVersion, sizeof(kTemplateVersion));
    *out = t;
    return ALG_OK;
}

uint32_t freeTemp(FingerTemplate** tpl)
{
    if (tpl == nullptr || *tpl == nullptr) return ALG_E_NULL;
    FingerTemplate* t = *tpl;
    // The capacity is bounded again here, so the walk cannot run past the units array.
    const uint32_t cap = t->capacity < kTemplateMaxUnits ? t->capacity : kTemplateMaxUnits;
    for (uint32_t i = 0; i < cap; ++i)
        if (t->units[i] != nullptr) freeFeatureUnit(&t->units[i]);
    for (auto& p : t->recentProbes)
        if (p != nullptr) freeFeatureUnit(&p);
    algWipeFree(t);
    *tpl = nullptr;
    return ALG_OK;
}

const char* getTempVersion(const FingerTemplate* tpl)
{
    // The string lies inside the template and is valid only until freeTemp.
    return tpl == nullptr ? nullptr : tpl->version;
}

// Overwrites an existing unit with a deep copy. uniqueArea, overlapCount, reserved23, statusValue,
// defectFlag and defectImage are not copied and keep the destination's values.
void copyFeatureUnit(const FeatureUnit* src, FeatureUnit* dst, uint32_t limit)
{
    if (src == nullptr || dst == nullptr || src == dst) return;
    copyImageSlot(src->image1, &dst->image1);
    copyImageSlot(src->image2, &dst->image2);
    copyImageSlot(src->image3, &dst->image3);
    std::memcpy(dst->blockMap, src->blockMap, kBlockMapBytes);
    // Unlike the three images above, a missing mask in the source leaves the destination's mask in
    // place.
    if (src->packedMask != nullptr) copyImageSlot(src->packedMask, &dst->packedMask);
    // image4 is not carried over; the old one is dropped because it belonged to the replaced
    // contents.
    if (dst->image4 != nullptr) destroyImage(&dst->image4);

    uint32_t n = src->keypointCount > 0 ? static_cast<uint32_t>(src->keypointCount) : 0;
    // The count is the least of source count, limit and room: 150 records with limit 120 and
    // capacity 128 give 120.
    if (n > limit) n = limit;
    if (n > dst->keypointCapacity) n = dst->keypointCapacity;
    if (n != 0 && dst->keypoints != nullptr && src->keypoints != nullptr)
        std::memcpy(dst->keypoints, src->keypoints, n * sizeof(KeypointRecord));
    dst->keypointCount = dst->keypoints != nullptr ? static_cast<int32_t>(n) : 0;
    // Kind 0 records come first, so cutting the array cuts them last: 90 of them in a copy of 80
    // records leave 80.
    dst->kind0Count = src->kind0Count < n ? src->kind0Count : n;

    dst->liveness = src->liveness;
    dst->defectLevel = src->defectLevel;
    // The copy addresses the same run of relation records as the source, which matters when it
    // goes into another slot.
    dst->firstRelation = src->firstRelation;
    dst->quality = src->quality;
    dst->coverage = src->coverage;
    dst->mainMember = src->mainMember;
    dst->ageRank = src->ageRank;
    dst->replacements = src->replacements;
    dst->hits = src->hits;
    dst->state = src->state;
    dst->reserved20 = src->reserved20;
    dst->cols = src->cols;
    dst->rows = src->rows;
}

void copySmallestKeyKeypoints(const FeatureUnit* src, FeatureUnit* dst, uint32_t n, int32_t clear)
{
    if (src == nullptr || dst == nullptr || src == dst) return;
    if (dst->keypoints == nullptr) {
        dst->keypoints = static_cast<KeypointRecord*>(
            nx_Malloc(static_cast<uint32_t>((n != 0 ? n : 1) * sizeof(KeypointRecord))));
        if (dst->keypoints == nullptr) {
            dst->keypointCapacity = 0;
            dst->keypointCount = 0;
            return;
        }
        dst->keypointCapacity = n;
    }
    // The array is not enlarged; an existing smaller one lowers n.
    if (n > dst->keypointCapacity) n = dst->keypointCapacity;
    const uint32_t count =
        src->keypointCount > 0 && src->keypoints != nullptr ? static_cast<uint32_t>(src->keypointCount) : 0;
    if (count > n) {
        auto* pairs = static_cast<uint64_t*>(nx_Malloc(count * sizeof(uint64_t)));
        if (pairs == nullptr) {
            dst->keypointCount = 0;
            dst->kind0Count = 0;
            return;
        }
        // Each key travels with its record's index, so the sort moves 8-byte pairs and not whole
        // records.
        for (uint32_t i = 0; i < count; ++i)
            pairs[i] = makePair(src->keypoints[i].sortKey, static_cast<int32_t>(i));
        sortPairs(pairs, count);
        for (uint32_t m = 0; m < n; ++m) {
            const KeypointRecord& s = src->keypoints[pairSecond(pairs[m])];
            KeypointRecord& d = dst->keypoints[m];
            // The header without the band and the codes up to byte 39; the rest is cleared
            // rather than left from whatever the record held before.
            std::memset(&d, 0, sizeof(d));
            std::memcpy(kpBytes(&d), kpBytes(&s), 12);
            std::memcpy(kpBytes(&d) + 16, kpBytes(&s) + 16, 24);
        }
        std::free(pairs);
        dst->keypointCount = static_cast<int32_t>(n);
        // Key order mixes the kinds, so the front run and kind0Count have to be rebuilt.
        partitionKeypointsByKind(dst);
    } else {
        // When everything fits, whole records are copied in source order, and the source's
        // kind0Count still holds.
        if (count != 0) std::memcpy(dst->keypoints, src->keypoints, count * sizeof(KeypointRecord));
        dst->keypointCount = static_cast<int32_t>(count);
        dst->kind0Count = src->kind0Count < count ? src->kind0Count : count;
    }
    if (clear) {
        for (int32_t i = 0; i < dst->keypointCount; ++i) {
            kpSetWord(&dst->keypoints[i], kKpMedianVariant, 0);
            std::memset(kpBytes(&dst->keypoints[i]) + kKpCentralVariant, 0, 8);
        }
    }
}

// Swaps from both ends until the kinds are separated; order within a kind is not kept. Kinds 1, 0,
// 1, 0 become 0, 0, 1, 1 with kind0Count 2.
void partitionKeypointsByKind(FeatureUnit* unit)
{
    if (unit == nullptr || unit->keypoints == nullptr || unit->keypointCount <= 0) {
        if (unit != nullptr) unit->kind0Count = 0;
        return;
    }
    KeypointRecord* k = unit->keypoints;
    auto kind = [k](int32_t i) { return (kpBytes(&k[i])[0] & 3) != 0; };
    int32_t front = 0, back = unit->keypointCount - 1;
    while (front < back) {
        while (front < back && !kind(front))
            ++front;
        while (front < back && kind(back))
            --back;
        if (front < back) {
            const KeypointRecord tmp = k[front];
            k[front] = k[back];
            k[back] = tmp;
            ++front;
            --back;
        }
    }
    // When the two ends meet on one record, the loop has not counted it yet. After a last swap
    // they may have crossed instead, and front is already the count.
    if (front == back && !kind(front)) ++front;
    unit->kind0Count = static_cast<uint32_t>(front);
}

int32_t copyProbeToCacheUnit(const FingerTemplate* tpl, const FeatureUnit* src, FeatureUnit* ring)
{
    if (tpl == nullptr || src == nullptr || ring == nullptr) return -1;
    ring->cols = src->cols;
    ring->rows = src->rows;
    copyImageSlot(src->image1, &ring->image1);
    copyImageSlot(src->image2, &ring->image2);
    copyImageSlot(src->image3, &ring->image3);
    std::memcpy(ring->blockMap, src->blockMap, kBlockMapBytes);
    if (src->packedMask != nullptr) copyImageSlot(src->packedMask, &ring->packedMask);
    // The template's limit bounds the cached keypoints, and the variant fields are cleared unless
    // rule set B applies.
    copySmallestKeyKeypoints(src, ring, tpl->enrolLimit, templateTraits(tpl).rulesSetB ? 0 : 1);
    ring->defectLevel = src->defectLevel;
    ring->liveness = src->liveness;
    ring->quality = src->quality;
    ring->coverage = src->coverage;
    // These values describe a unit's place within a template, which a cached probe does not have
    // yet.
    ring->uniqueArea = 0;
    ring->ageRank = 0;
    ring->reserved20 = 0;
    ring->overlapCount = 0;
    ring->reserved23 = 0;
    ring->state = -1;
    return 1;
}

uint32_t countRecentProbes(const FingerTemplate* tpl, uint32_t* cache, uint32_t* extra)
{
    if (tpl == nullptr || cache == nullptr || extra == nullptr) return ALG_E_NULL;
    uint32_t n = 0;
    for (int32_t age : tpl->ages)
        n += age > -1;
    // With 7 occupied slots the result is cache 7 and extra 0 while the ring is open. Once frozen
    // it is cache 0, with extra 7 under rule set B and 0 otherwise.
    if (!tpl->ringFrozen) {
        *cache = n;
        *extra = 0;
    } else {
        *cache = 0;
        *extra = templateTraits(tpl).rulesSetB ? n : 0;
    }
    return ALG_OK;
}
