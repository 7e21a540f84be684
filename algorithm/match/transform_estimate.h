// Transforms from keypoint pairs: the hypothesise-and-verify triplet search of the matchers, the
// plain triplet search of enrolment and the least-squares refit over the inliers. Points are two
// i32 (x, y) in Q8 pixels; transforms map side A onto side B.
#pragma once

#include <cstdint>

#include "algorithm/preprocess/affine_q8.h"

constexpr uint32_t kEstimateMaxPairs = 31;
constexpr int32_t kSupportNone = 1638400;   // 5 pixels squared in Q8 units
constexpr int32_t kInlierResidual = 409600; // 2.5 pixels squared

// transform, flags (kEstimateMaxPairs bytes) and support of the best triplet; an all-zero
// transform when none was found. n above kEstimateMaxPairs is taken as kEstimateMaxPairs.
void estimateTransformTriplets(const int32_t* a, const int32_t* b, const int32_t* angleA,
                               const int32_t* angleB, uint32_t n, AffineQ8* out, uint8_t* flags,
                               int32_t* support, int32_t minInliers, int32_t halfTurn);
void estimateTransformEnrol(const int32_t* a, const int32_t* b, uint32_t n, AffineQ8* out, uint8_t* flags,
                            int32_t* support);
// Replaces *t when the refit's mean residual is below bound and it keeps at least as many pairs.
void fitAffineLeastSquares(const int32_t* a, const int32_t* b, const uint8_t* flags, uint32_t n,
                           int32_t bound, AffineQ8* t);
