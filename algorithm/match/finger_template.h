// The finger template: up to 50 feature units, the relations that place them, the main group,
// the matching order and the ring of recent probes; the operations that make, copy and free
// templates and units (with the limits of the sensor type's traits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/keypoint_descriptor.h"
#include "algorithm/preprocess/affine_q8.h"
#include "algorithm/preprocess/alg_image.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/sensor_traits.h"

constexpr uint32_t kTemplateMaxUnits = 50;
constexpr uint32_t kTemplateRelations = 1 + kTemplateMaxUnits * (kTemplateMaxUnits - 1) / 2; // 1,226
constexpr uint32_t kTemplateRingUnits = 20;
constexpr uint32_t kBlockMapBytes = 200;
constexpr char kTemplateVersion[] = "Tarsel_v_3.00.21.01";

struct RelationRecord {
    int32_t strength; // -1 unrelated, 0 through the main unit, 2 along the graph, else agreeing pairs
    AffineQ8 transform;
};
static_assert(sizeof(RelationRecord) == 28 && offsetof(RelationRecord, transform) == 4);

struct FeatureUnit {
    uint32_t cols;
    uint32_t rows;
    AlgImage* image1;
    AlgImage* image2;
    AlgImage* image3;
    AlgImage* image4;
    uint8_t blockMap[kBlockMapBytes];
    int32_t keypointCount;
    KeypointRecord* keypoints;
    uint32_t mainMember;
    uint32_t firstRelation;
    uint32_t kind0Count;
    uint32_t quality;
    uint32_t coverage;
    int32_t state; // 0 enrolled, 1 appended, 2 replaced, -1 cached probe, 5 skipped
    uint32_t uniqueArea;
    uint32_t ageRank;
    uint32_t replacements;
    uint32_t hits;
    uint32_t reserved20;
    AlgImage* packedMask;
    uint32_t overlapCount;
    uint64_t reserved23;
    uint32_t statusValue;
    uint32_t defectLevel;
    uint32_t defectFlag;
    AlgImage* defectImage;
    LivenessInfo liveness;
    // Records the keypoint array holds; every write into the array stays below it.
    uint32_t keypointCapacity;
};

struct FingerTemplate {
    uint32_t sensorType;
    uint32_t cols;
    uint32_t rows;
    uint32_t halfResolution;
    uint32_t smoothing;
    uint32_t enrolLimit;
    uint32_t identifyLimit;
    uint32_t count;
    uint32_t capacity;
    uint32_t relationsInUse;
    FeatureUnit* units[kTemplateMaxUnits];
    RelationRecord relations[kTemplateRelations];
    uint32_t reserved13[2];
    int32_t mainIndex;
    int32_t reserved15;
    int32_t reserved16;
    uint32_t mainValid;
    int32_t orderTable[kTemplateMaxUnits];
    int32_t reserved19;
    char version[64];
    char text[1024];
    uint32_t acceptedMatches;
    uint32_t replacementCount;
    uint32_t appendCount;
    uint32_t reserved25;
    uint64_t reserved26;
    FeatureUnit* recentProbes[kTemplateRingUnits];
    int32_t ages[kTemplateRingUnits];
    uint32_t ringFrozen;
    uint32_t updateCount;
};

// Units the template holds, at most 50.
inline uint32_t storedUnitCount(const FingerTemplate* tpl)
{
    return tpl->count < kTemplateMaxUnits ? tpl->count : kTemplateMaxUnits;
}

// The order-table entry at position i, or -1 when it does not name a stored unit.
inline int32_t orderedSlot(const FingerTemplate* tpl, uint32_t i)
{
    const int32_t s = tpl->orderTable[i];
    if (s < 0 || static_cast<uint32_t>(s) >= storedUnitCount(tpl) || tpl->units[s] == nullptr) return -1;
    return s;
}

// The record of the unit pair hi > lo: unit hi's run of records starts at its firstRelation. Null
// for an index out of range, an empty unit hi and a record beyond the table.
inline RelationRecord* relationRecord(FeatureUnit* const* units, RelationRecord* relations, int64_t hi,
                                      int64_t lo)
{
    if (hi < 0 || lo < 0 || hi >= static_cast<int64_t>(kTemplateMaxUnits) || units[hi] == nullptr)
        return nullptr;
    const uint64_t idx = uint64_t{units[hi]->firstRelation} + static_cast<uint64_t>(lo);
    return idx < kTemplateRelations ? &relations[idx] : nullptr;
}

inline const RelationRecord* relationRecord(FeatureUnit* const* units, const RelationRecord* relations,
                                            int64_t hi, int64_t lo)
{
    return relationRecord(units, const_cast<RelationRecord*>(relations), hi, lo);
}

// The record of units a and b in either order.
inline RelationRecord* pairRelation(FingerTemplate* t, int64_t a, int64_t b)
{
    return a > b ? relationRecord(t->units, t->relations, a, b)
                 : relationRecord(t->units, t->relations, b, a);
}

inline const RelationRecord* pairRelation(const FingerTemplate* t, int64_t a, int64_t b)
{
    return pairRelation(const_cast<FingerTemplate*>(t), a, b);
}

// What the library knows of the template's sensor type.
inline const SensorTraits& templateTraits(const FingerTemplate* tpl)
{
    return SensorTraitsOf(tpl->sensorType);
}

// Fields of the SensorConfig word.
constexpr uint32_t sensorConfigType(uint32_t config)
{
    const uint32_t t = (config >> 3) & 0x3F;
    return SensorTraitsOf(t).storedAsType0 ? 0 : t;
}
constexpr uint32_t sensorConfigRows(uint32_t config)
{
    return (config >> 14) & 0x1FF;
}
constexpr uint32_t sensorConfigCols(uint32_t config)
{
    return config >> 23;
}
constexpr uint32_t makeSensorConfig(uint32_t type, uint32_t rows, uint32_t cols)
{
    return (type & 0x7FF) << 3 | (rows & 0x1FF) << 14 | (cols & 0x1FF) << 23;
}

// Unit columns for the type: 108 becomes 104 for type 0 (and 20), 118 becomes 120 for type 63.
uint32_t templateUnitCols(uint32_t sensorType, uint32_t cols);

uint32_t newTemp(FingerTemplate** out, uint32_t requestedCapacity, uint32_t sensorConfig);
uint32_t freeTemp(FingerTemplate** tpl);
// A zeroed unit with an uncleared keypoint array of that many records and no images.
FeatureUnit* allocFeatureUnit(uint32_t keypointCapacity);
uint32_t freeFeatureUnit(FeatureUnit** unit);
const char* getTempVersion(const FingerTemplate* tpl);
void copyFeatureUnit(const FeatureUnit* src, FeatureUnit* dst, uint32_t limit);
void copySmallestKeyKeypoints(const FeatureUnit* src, FeatureUnit* dst, uint32_t n, int32_t clear);
void partitionKeypointsByKind(FeatureUnit* unit);
int32_t copyProbeToCacheUnit(const FingerTemplate* tpl, const FeatureUnit* src, FeatureUnit* ring);
uint32_t countRecentProbes(const FingerTemplate* tpl, uint32_t* cache, uint32_t* extra);
