// The sensor bad-pixel check: pixels that hardly move between a base frame and a frame taken
// with a finger or test target on the sensor, while their neighbours answer, are dead.
#pragma once

#include <cstdint>

#include "algorithm/preprocess/preprocess_api.h"
#include "platform/export.h"

// 0, ALG_E_NULL (nothing written), ALG_E_NO_MEMORY (count not written). The map (rows x cols
// bytes of the config word) ends with 0 for a dead pixel and 1 otherwise.
uint32_t sensorCheckCore(const uint16_t* raw, const uint16_t* base, uint8_t* map, uint32_t* count,
                         uint32_t sensorConfig);
void responseMapAbs(const uint16_t* raw, const uint16_t* base, uint8_t* R, uint32_t rows, uint32_t cols,
                    uint32_t margin);
void responseMapSigned(const uint16_t* raw, const uint16_t* base, uint8_t* R, uint8_t* map, uint32_t rows,
                       uint32_t cols, uint32_t isFloating, uint32_t isCoating);
uint32_t enclosureTest(const uint8_t* R, uint8_t* map, uint32_t* count, uint32_t rows, uint32_t cols);

extern "C" {
// 0 or sensorCheckCore's code; 129 for a refused record. Both frames must hold the current
// sensor's pixels (length at least rows x cols x 2).
DIRO_EXPORT uint32_t nx_sensorCheck(const AlgImageData* raw, const AlgImageData* base, uint32_t* count,
                                    uint8_t* map);
}
