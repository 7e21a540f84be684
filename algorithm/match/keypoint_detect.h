// Scale-space keypoint detection: difference-of-Gaussian extrema, sub-pixel refinement,
// contrast and edge tests, orientations from gradient histograms, selection up to a limit and
// the descriptors of the kept points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/match/keypoint_descriptor.h"
#include "algorithm/preprocess/alg_image.h"

// Per candidate: refined position, scale and orientation peak.
struct ScaleRecord {
    int32_t x;
    int32_t y;
    uint32_t sigma; // Q16
    uint32_t peak;
    uint32_t value;
    uint16_t secondary;
};

// An extremum whose refinement failed (rule set A keeps them as a fallback).
struct ExtremumRecord {
    int32_t x;
    int32_t y;
    int32_t s;
    int32_t D;
    uint16_t xq8;
    uint16_t yq8;
    uint32_t sigma; // Q16
};

constexpr uint32_t kDetectMaxCandidates = 600;

// Writes up to params->keypointLimit records with their descriptors. Both images 8-bit and of one
// size; images of more than 19,600 pixels give no keypoints.
void detectKeypoints(const AlgImage* detail, const AlgImage* blurred, KeypointRecord* out, int32_t* count,
                     const ExtractParams* params);

// Final rounding of a kept record: position to 1/16 pixel, orientation to a multiple of 256, band.
void finishKeypointRecord(KeypointRecord* r, uint32_t rows, bool setB);

// H x offset = -g by Cramer's rule; offsets in Q12.
void solveOffset3x3(const int32_t H[3][3], const int32_t g[3], int32_t offset[3]);
