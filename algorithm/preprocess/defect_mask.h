// Defect masks of coating sensors: detection in one frame, the merge over the masks of the last
// well-covered frames (the defect ring) and the ring's serialised history.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/defect_stats.h"
#include "algorithm/preprocess/preprocess_planes.h"

constexpr uint32_t kDefectRingSlots = 5;
constexpr uint32_t kDefectRingSlotBytes = 15000; // masks of up to this many pixels fit

// Mask values.
constexpr uint8_t kDefectStrong = 255;
constexpr uint8_t kDefectWeak = 128;

struct DefectRing {
    uint8_t result; // last merge: 1 or 0 once four or five masks are held, else 0xFF or 0
    uint8_t count;  // masks held, 0..5
    uint8_t next;   // slot the next mask goes to, 0..4
    uint8_t slots[kDefectRingSlots][kDefectRingSlotBytes];
};
static_assert(sizeof(DefectRing) == 75003);
static_assert(offsetof(DefectRing, next) == 2 && offsetof(DefectRing, slots) == 3);

// The process's ring.
DefectRing* preprocess_defect_ring();

// Serialised history: marker, CRC of the L bytes from offset 9, L, a zero byte, the ring header
// and the held masks at two bits a pixel.
constexpr uint8_t kDefectHistoryMarker = 0x87;
constexpr uint32_t kDefectHistoryMaxBytes = 40960;
constexpr uint32_t kDefectHistoryHeaderBytes = 13;
constexpr uint32_t kDefectHistoryOffsetCrc = 1;
constexpr uint32_t kDefectHistoryOffsetLength = 5;
constexpr uint32_t kDefectHistoryOffsetBody = 9;
constexpr uint32_t kDefectHistoryOffsetRing = 10;
constexpr int32_t kDefectHistoryRefused = -65530;

// Level 0..3 of the frame; out (rows x cols bytes, cleared by the caller) holds the defects for
// levels 1-3 and is all 0 for level 0. diff = max(0, base - raw).
int32_t detectDefectMask(const uint16_t* diff, const TouchMaskRecord* touch, uint8_t previousResult,
                         uint8_t* out, int32_t sensorType);
int32_t detectStrongDefects(const DefectStats* stats, const uint16_t* diff, const uint16_t* crossMax,
                            const uint16_t* crossMin, const uint16_t* contrast, const uint8_t* area,
                            uint8_t* out);
int32_t detectWeakDefects(const DefectStats* stats, const uint16_t* diff, const uint16_t* crossMin,
                          const uint16_t* contrast, const uint8_t* area, uint8_t* out);

// 1 or -1 when the merged mask in out survives, 0 when it is cleared; the result also goes to
// ring->result (0xFF for -1).
int32_t mergeDefectMask(const uint8_t* newMask, uint8_t* out, DefectRing* ring, int32_t cols, int32_t rows,
                        int32_t percent, int32_t level, int32_t mode);

// Bytes a serialised ring of count masks takes for the sensor of the config word.
uint32_t defectHistoryBytes(uint32_t count, uint32_t sensorConfig);
// 0; ALG_E_UNSUPPORTED when the capacity is too small for the ring (nothing written).
uint32_t saveDefectHistory(const DefectRing* ring, uint32_t sensorConfig, uint8_t* blob, int32_t capacity,
                           uint32_t* length);
// 0; kDefectHistoryRefused (with an empty ring) for a damaged or foreign history. The blob holds
// kDefectHistoryMaxBytes bytes.
int32_t loadDefectHistory(const uint8_t* blob, uint32_t sensorConfig, DefectRing* ring);
// The bounds check of loadDefectHistory without the CRC: 0 when every field that the loader
// indexes with (L, mask count, next slot) fits the sensor of the config word and the stored
// length (L + 9, at most kDefectHistoryMaxBytes), else kDefectHistoryRefused.
int32_t checkDefectHistoryBounds(const uint8_t* blob, uint32_t storedLength, uint32_t sensorConfig);
