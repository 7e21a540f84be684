// The match records that the matchers, the acceptance rules and the template study share: the
// match parameters of one call, the match detail that the study reads afterwards and the
// caller's optional note; the security level word and the operations that fill the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/preprocess/affine_q8.h"

// Overlap-score threshold of the matchers before the score offset.
constexpr int32_t kMatchScoreBase = 207;

struct MatchParams {
    int32_t scoreOffset;
    int32_t countOffset;
    uint32_t minimumPairs; // 5
    uint32_t constant218;
    uint32_t studyFlag;
    uint32_t studyFlag2;
    CorrespondenceLimits limits;
    uint32_t areaRatio; // template area against 88 x 108, 1/256
    uint32_t allUnits;
    uint32_t singleUnit;
    uint32_t sensorType;
    uint32_t typeFlag; // 1 for sensor types 6, 7 and 63
    uint32_t probeStatus;
    uint32_t halfResolution;
    AffineQ8 start;
};
static_assert(offsetof(MatchParams, limits) == 24 && offsetof(MatchParams, areaRatio) == 48);
static_assert(offsetof(MatchParams, start) == 76 && sizeof(MatchParams) == 100);

struct MatchEntry {
    int32_t slot;
    AffineQ8 transform;
    int32_t value;
};
static_assert(sizeof(MatchEntry) == 32 && offsetof(MatchEntry, value) == 28);

struct MatchDetail {
    MatchEntry entries[kTemplateMaxUnits];
    uint32_t entryCount;
    uint32_t mainAccepted;
    int32_t bestSlot;
    int32_t bestCount;
    AffineQ8 bestTransform;
    int32_t bestMainCount;
    AffineQ8 transformToMain;
    uint32_t accepted;
    uint32_t strong;
    uint32_t securityWord;
};
static_assert(offsetof(MatchDetail, entryCount) == 1600 && offsetof(MatchDetail, bestTransform) == 1616);
static_assert(offsetof(MatchDetail, transformToMain) == 1644 && sizeof(MatchDetail) == 1680);

struct MatchNote {
    uint32_t word0;
    uint32_t word1;
    int32_t liveresult; // -1 from the caller, 1 when a liveness outlier was rejected
    AffineQ8 transform;
};
static_assert(offsetof(MatchNote, liveresult) == 8 && sizeof(MatchNote) == 36);

// 0, or ALG_E_UNSUPPORTED (both offsets 0, constant untouched) for an invalid word.
uint32_t decodeSecurityLevel(uint32_t sensorType, uint32_t word, int32_t* scoreOffset, int32_t* countOffset,
                             uint32_t* constant);
uint32_t initMatchParams(const FingerTemplate* tpl, MatchParams* params, uint32_t securityWord,
                         uint8_t studyMode);
void resetMatchDetail(MatchDetail* detail);
