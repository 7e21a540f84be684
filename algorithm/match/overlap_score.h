// Overlap scoring of two feature units under a probe-to-unit transform: the probe's 1-bit images
// are warped into the unit's frame, both are restricted to their foreground masks and the four
// combinations of pixel values are counted. Scores are plain integers (128 = undecided); shares,
// ratios and agreements are in 1/256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/finger_template.h"
#include "algorithm/match/keypoint_match.h"
#include "algorithm/match/unit_match.h"
#include "algorithm/preprocess/affine_q8.h"
#include "algorithm/preprocess/alg_image.h"

constexpr int32_t kOverlapUndecided = 128;

// The three words the matchers hand down.
struct ScoringParams {
    int32_t halfResolution;
    int32_t warpOption; // border of the bilinear warp
    int32_t mode;       // 0 plain rule, 1 strict rule
};
static_assert(sizeof(ScoringParams) == 12);

struct OverlapContext {
    const AlgImage* imageA; // probe side, 1-bit
    const AlgImage* imageB; // stored side, 1-bit
    const AlgImage* maskA;
    const AlgImage* maskB;
    AlgImage* warpedMaskA; // cached after the first comparison
    AffineQ8 transform;
    int32_t offsets[3];
    int32_t warpOption;
    int32_t pairCount;
    int32_t both1Ratio; // -1 until computed
    int32_t lastRawScore;
};

struct Contingency {
    uint32_t k00, k01, k10, k11; // k_ab: a the warped probe value, b the stored value
};

struct DefectImageStats {
    int32_t k00, k01, k10, k11;
    int32_t both1OfAll;
    int32_t both1OfNonBoth0;
    int32_t both0OfAll;
    int32_t both0OfNonBoth1;
    int32_t agreeOfAll;
    int32_t areaShare;
    int32_t dominantValue;
    int32_t keyScore;
    int32_t keyAgreement;
};
static_assert(sizeof(DefectImageStats) == 52 && offsetof(DefectImageStats, keyAgreement) == 48);

// Where the warped probe lies in the stored frame.
struct FramePlacement {
    uint32_t cols; // stored frame
    uint32_t rows;
    int32_t x0; // placement origin, written by warpIntoFrame
    int32_t y0;
};

int32_t overlapScoreRule(uint32_t N, uint32_t S, uint32_t k00, uint32_t k11, const int32_t* offsets);
int32_t overlapScoreRuleStrict(uint32_t N, uint32_t S, uint32_t k00, uint32_t k11, OverlapContext* ctx);

// Byte images: values 0/1 count, 255 marks pixels outside the source.
void bitContingency(const AlgImage* B, const AlgImage* warpedA, const AlgImage* maskB,
                    const AlgImage* warpedMaskA, int32_t rowOffset, int32_t colOffset, Contingency* counts,
                    uint32_t* N, uint32_t* differences);
// 1, or 0 for an empty placement (nothing is made then); the warped images are the caller's.
int32_t warpIntoFrame(const AlgImage* A, const AlgImage* maskA, const AffineQ8* t, AlgImage** warpedA,
                      AlgImage** warpedMask, FramePlacement* frame, int32_t warpOption);
// Window 2 (the pixel, left, up, up-left), passes rounds; 0/255 byte images.
void erodeBinary(AlgImage* img, uint32_t size, uint32_t passes);
void dilateBinary(AlgImage* img, uint32_t size, uint32_t passes);

int32_t overlapSimilarityScore(OverlapContext* ctx, int32_t mode, int32_t* score, int32_t* share,
                               int32_t* agreement, int32_t* differences);
int32_t unitOverlapScore(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                         const ScoringParams* params, int32_t* score1, int32_t* score2, int32_t* agreement,
                         int32_t* share, int32_t pairCount, int32_t* differences);
int32_t thirdPairContingency(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                             const ScoringParams* params, UnitMatch* match);
void blockMaskOverlap(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t, int32_t half,
                      int32_t* share, int32_t* pixels);
void maskedOverlapScore(const FeatureUnit* probe, const FeatureUnit* unit, const AlgImage* maskA,
                        const AffineQ8* t, const ScoringParams* params, int32_t* score, int32_t* agreement,
                        int32_t* share);
int32_t keypointFreeOverlapScore(const FeatureUnit* probe, const FeatureUnit* unit, const KeypointPair* pairs,
                                 int32_t count, const AffineQ8* t, const ScoringParams* params,
                                 int32_t* agreement, int32_t* share);
int32_t defectImageStats(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                         const ScoringParams* params, DefectImageStats* stats);
int32_t defectImageKeyScore(const FeatureUnit* probe, const FeatureUnit* unit, const AffineQ8* t,
                            int32_t value, const ScoringParams* params, int32_t* agreement, int32_t* share);
