// Keypoint records and their binary codes: the rotated gradient-orientation-histogram descriptor
// around a keypoint, its Hadamard, Walsh and median codes, Hamming distances and the fixed
// rearrangement of the code bytes that the correspondence search relies on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"

// Code bytes 16-55 of a keypoint record; b[i] is record byte 16 + i. Bit j of a field that
// starts at record byte s is bit j mod 8 of byte s + j / 8.
struct BinaryDescriptor {
    uint8_t b[40];
};
static_assert(sizeof(BinaryDescriptor) == 40);

struct KeypointRecord {
    uint16_t flags;      // bit 0 bright centre (the kind); bits 2-15 the index (rule set B only)
    uint16_t x;          // Q8 pixels
    uint16_t y;          // Q8 pixels
    int16_t orientation; // Q12 radians
    int32_t sortKey;     // -|difference-of-Gaussian value|
    uint32_t band;       // 1 top rows, 2 bottom rows, else 0
    BinaryDescriptor code;
};
static_assert(sizeof(KeypointRecord) == 56);
static_assert(offsetof(KeypointRecord, x) == 2 && offsetof(KeypointRecord, y) == 4 &&
              offsetof(KeypointRecord, orientation) == 6);
static_assert(offsetof(KeypointRecord, sortKey) == 8 && offsetof(KeypointRecord, band) == 12 &&
              offsetof(KeypointRecord, code) == 16);

// Record byte offsets of the code fields.
constexpr uint32_t kKpHadamard128 = 16; // set B: Walsh-128
constexpr uint32_t kKpMedian = 32;      // set B: 64-bit median code at 32-39
constexpr uint32_t kKpMedianVariant = 36;
constexpr uint32_t kKpHadamard32 = 40;
constexpr uint32_t kKpMedianCentral = 44;
constexpr uint32_t kKpCentralVariant = 48;

// Parameters of one extraction (ten signed words).
struct ExtractParams {
    int32_t sensorType;
    int32_t keypointLimit;
    int32_t candidateCap;
    int32_t edgeRatio;
    int32_t secondPass;
    int32_t descriptorScale; // Q16
    int32_t medianBits1;
    int32_t medianStride1;
    int32_t medianBits2;
    int32_t medianStride2;
};
static_assert(sizeof(ExtractParams) == 40 && offsetof(ExtractParams, descriptorScale) == 20);

constexpr uint32_t kHadamardOrder = 128;

// Record byte access.
inline uint8_t* kpBytes(KeypointRecord* r)
{
    return reinterpret_cast<uint8_t*>(r);
}
inline const uint8_t* kpBytes(const KeypointRecord* r)
{
    return reinterpret_cast<const uint8_t*>(r);
}
// Little-endian 32-bit word at a record byte offset.
uint32_t kpWord(const KeypointRecord* r, uint32_t offset);
void kpSetWord(KeypointRecord* r, uint32_t offset, uint32_t value);

// 128 x 128 Sylvester-Hadamard matrix of +1/-1.
void buildHadamardMatrix(int16_t* area);
// n x n table (row stride n): W[i][j] ~ 512 exp(-(i^2 + j^2) k / 65536).
void gaussianWeightTable(int32_t* table, uint32_t n, uint64_t k);
// The same table for n of 1 to 33, from a cache of the tables asked for last (valid until 16 other
// tables were asked for); null for any other n.
const int32_t* cachedWeightTable(uint32_t n, uint64_t k);
// Differing bits of two arrays of n words; 0 for n < 1.
uint32_t hammingDistance(const uint32_t* a, const uint32_t* b, int32_t n);

// Adds one weighted sample to the 6 x 6 x 8 accumulation grid (X, Y in Q9 cell units offset by
// one cell and a half, p in Q12 orientation bins).
void addDescriptorSample(uint32_t* grid, int32_t X, int32_t Y, int32_t p, int32_t e);
// The 128 descriptor values around (x, y) at cell width 3 sigma, turned by the orientation a.
void accumulateDescriptor(uint32_t* out, int32_t x, int32_t y, uint32_t sigma, int32_t a, const AlgImage* O,
                          const AlgImage* M);

// In-place n-point transform (n a power of 2), 16-bit wrap-around, Sylvester order.
void walshHadamardTransform(int16_t* v, uint32_t n);
void hadamardCode128(const uint16_t* q, const int16_t* H, KeypointRecord* r);
void hadamardCode32(const uint16_t* q, const int16_t* H, KeypointRecord* r);
void walshCode128(const uint16_t* q, KeypointRecord* r);
// ORs the median code of n values (m bits at stride d) into the bytes at target.
void medianCode(uint8_t* target, const uint16_t* values, uint32_t n, uint32_t m, uint32_t d);
// Clip at 0.2 of the norm and square root, then the codes of the field set: which = 0 the
// whole descriptor (bytes 16-39), 1 the central one (bytes 40-47).
void normalizeDescriptor(const uint32_t* v, uint32_t n, int32_t which, const ExtractParams* params,
                         const int16_t* H, KeypointRecord* r);

// Fills the record's code bytes from the angle and magnitude images; H is null for set B.
void computeDescriptor(KeypointRecord* r, int32_t x, int32_t y, uint32_t sigma, const AlgImage* O,
                       const AlgImage* M, const int16_t* H, const ExtractParams* params);

// Mode of an extraction.
constexpr int32_t kExtractEnrol = 0;
constexpr int32_t kExtractIdentify = 1;

// Set A records: bytes 16-23 := the half-turn-invariant half of the 128-bit code, 24-31 := the
// half that inverts; in identify mode the variant fields are filled, in enrol mode cleared.
void scrambleDescriptor(KeypointRecord* r, int32_t mode);
// Undoes scrambleDescriptor on bytes 16-31 and clears bytes 36-39 (for the packed writer).
void scrambleDescriptorForPack(KeypointRecord* r);
