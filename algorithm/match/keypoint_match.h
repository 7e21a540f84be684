// Keypoint correspondences between a stored unit S and a probe unit P: best-two tables of code
// distances, the ratio test and de-duplication that turn them into pair lists, the guided, band
// and probe-side searches, the enrolment search and the re-check of a transform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_descriptor.h"
#include "algorithm/preprocess/affine_q8.h"

constexpr uint32_t kPairListMax = 31;
// Keypoint maps are side x side bytes: row = keypoint of S, column = keypoint of P.
constexpr uint32_t kKeypointMapSide = 180;
constexpr uint32_t kKeypointMapBytes = kKeypointMapSide * kKeypointMapSide;
constexpr int32_t kBestTwoStart = 192;

// {index in S, index in P}; {-1, -1} is an empty entry.
struct KeypointPair {
    int32_t stored;
    int32_t probe;
};
static_assert(sizeof(KeypointPair) == 8 && offsetof(KeypointPair, probe) == 4);

struct BestTwoRow {
    int32_t best;
    int32_t second;
    int32_t bestIndex;
    int32_t secondIndex;
};
static_assert(sizeof(BestTwoRow) == 16);

// The six words handed in by the matchers.
struct CorrespondenceLimits {
    int32_t t0;       // limit of the first code half
    int32_t t1;       // limit of the whole 128-bit code
    int32_t ratioNum; // best x num must stay below second x den
    int32_t ratioDen;
    int32_t secondaryLimit; // set B: index limit of the secondary list
    int32_t centralLimit;   // limit of the central code distance
};
static_assert(sizeof(CorrespondenceLimits) == 24 && offsetof(CorrespondenceLimits, centralLimit) == 20);

struct RecheckCounts {
    int32_t inside;
    int32_t refound;
    int32_t refoundPercent;
    int32_t matchedPercent;
    int32_t meanDistance;
    int32_t weakClosePairs;
};
static_assert(sizeof(RecheckCounts) == 24 && offsetof(RecheckCounts, weakClosePairs) == 20);

void bestTwoReset(BestTwoRow* table, uint32_t n);
// Offers candidate k at distance d; equal distances never displace an earlier candidate.
void bestTwoOffer(BestTwoRow* row, int32_t d, int32_t k);

// Pair list of L entries from a best-two table of n rows whose candidates are keypoints of K.
void buildPairList(const KeypointRecord* K, const BestTwoRow* table, uint32_t n, uint32_t L,
                   const CorrespondenceLimits* limits, KeypointPair* out);

// Every search below returns 0, ALG_E_NULL for missing arguments, or ALG_E_UNSUPPORTED when a
// unit holds more keypoints than the maps and tables describe (its lists are then left empty).

// Set A: primary holds 31 pairs, map1/map2 (kKeypointMapBytes each) receive the distances and
// direct flags of every pair of keypoints of one kind (0xFF and 0 where the codes lie too far
// apart, for the later searches of the unit); pairs of different kinds are left as they are.
// Set B: primary holds two lists of L entries back to back (62 pairs of room), probeSide (31, may
// be null) the probe-side list; no maps.
uint32_t correspondenceSearch(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* probeSide,
                              KeypointPair* primary, const CorrespondenceLimits* limits, uint32_t sensorType,
                              uint8_t* map1, uint8_t* map2);
// Pairs that agree with T (probe to stored); set A reads map1, set B computes code distances.
uint32_t guidedSearch(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list, const AffineQ8* T,
                      const CorrespondenceLimits* limits, uint32_t sensorType, const uint8_t* map1);
uint32_t guidedSearchCentral(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list,
                             const AffineQ8* T, const CorrespondenceLimits* limits);
// list1: stored top band with probe bottom band; list2: stored bottom band with probe top band.
uint32_t bandCorrespondenceSearch(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list1,
                                  KeypointPair* list2, const CorrespondenceLimits* limits, uint32_t reserved,
                                  const uint8_t* map1, const uint8_t* map2);
uint32_t probeSidePairs(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list,
                        const CorrespondenceLimits* limits, const uint8_t* map1);
// 31 pairs over all keypoints, whole codes, no limits but the ratio test.
uint32_t enrolCorrespondence(const FeatureUnit* S, const FeatureUnit* P, KeypointPair* list);
// How well T (probe to stored) explains the probe's keypoints; taken holds one byte per stored
// keypoint (may be null: nothing is taken).
uint32_t recheckTransform(const FeatureUnit* S, const FeatureUnit* P, const AffineQ8* T, int32_t n,
                          RecheckCounts* counts, const uint8_t* taken, uint32_t sensorType);
