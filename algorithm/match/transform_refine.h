// Transform refinement from all keypoints (label maps and a least-squares similarity fit) and
// the small measurements of a transform that the acceptance rules use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/overlap_score.h"
#include "algorithm/match/unit_match.h"
#include "algorithm/preprocess/affine_q8.h"
#include "algorithm/preprocess/alg_image.h"

struct RefineContext {
    const FeatureUnit* probe;
    AffineQ8 transform; // the caller's transform
    ScoringParams params;
    int32_t pairCount;
    int32_t labelRadius;   // 2
    AlgImage* labelsKind0; // 16-bit, -1 where no probe keypoint is near; made on first use
    AlgImage* labelsOther;
    uint32_t areaRatio; // of the match parameters, 1/256
};

struct LabelPair {
    int32_t stored;
    int32_t probe;
};
static_assert(sizeof(LabelPair) == 8);

constexpr int32_t kLabelRadius = 2;

// A context for refining placements of probe; its label maps are made on first use.
inline RefineContext refineContextFor(const FeatureUnit* probe, const ScoringParams& params,
                                      uint32_t areaRatio)
{
    RefineContext ctx = {};
    ctx.probe = probe;
    ctx.params = params;
    ctx.labelRadius = kLabelRadius;
    ctx.areaRatio = areaRatio;
    return ctx;
}

// Releases the label maps of a context.
void refineContextRelease(RefineContext* ctx);

void paintKeypointLabels(AlgImage* map, const KeypointRecord* keypoints, int32_t count, int32_t radius);
// Appends {stored index, label} for stored keypoints that land on a label; returns the pairs
// written (at most capacity).
int32_t collectLabelPairs(const KeypointRecord* stored, const AffineQ8* t, int32_t count, const AlgImage* map,
                          LabelPair* pairs, int32_t capacity, int32_t* inside, int32_t* paired);
void fitRigidTransform(const KeypointRecord* stored, const KeypointRecord* probe, const LabelPair* pairs,
                       int32_t count, AffineQ8* out);
void refitFromLabelMaps(const FeatureUnit* stored, const FeatureUnit* probe, const AffineQ8* t, AffineQ8* out,
                        const AlgImage* labelsKind0, const AlgImage* labelsOther);
// 0, ALG_E_NULL, or ALG_E_NO_MEMORY when the label maps cannot be made.
uint32_t refineByLabelMaps(const FeatureUnit* stored, RefineContext* ctx, AffineQ8* t, UnitMatch* match,
                           uint32_t sensorType);

// Scale (Q8), folded angle (degrees 0-90) and skew (Q16 |cosine| between the columns).
void transformGeometry(const AffineQ8* t, int32_t* scale, int32_t* foldedAngle, int32_t* skew);
// Rotation in degrees 0-359: 0, or ALG_E_NULL.
uint32_t transformRotationDeg(const AffineQ8* t, int32_t* degrees);
bool isNearIdentity(const AffineQ8* t, uint32_t probeStatus, uint32_t sensorType);
// Both eigenvalues of M Mt (M the linear part, Q16) strictly between 256 lower and 256 upper.
bool isTransformPlausible(const AffineQ8* t, int32_t upper, int32_t lower);
// Integer pixel point (x, y) through t, rounded.
void affineMapPointQ8(const int32_t* point, int32_t* out, const AffineQ8* t);
// Probe-to-unit transform of slot carried on to the main slot through the relation records.
void transformToMainUnit(FeatureUnit* const* units, const RelationRecord* relations, const AffineQ8* t,
                         int32_t slot, int32_t mainSlot, AffineQ8* out);
