// The algorithm library's own CRC-32 forms: the standard reflected CRC-32 of packed templates and
// of the defect history, and the unfinished (no final inversion) form of the calibration planes.
#pragma once

#include <cstdint>

// The 256-entry table of the standard reflected CRC-32: each byte value reflected, run through
// eight most-significant-bit-first steps of 0x04C11DB7 in the top byte, the result reflected.
void buildCrc32Table(uint32_t table[256]);

// Standard CRC-32 (initial value 0xFFFFFFFF, final inversion); 0 for no bytes.
uint32_t algCrc32(const void* data, uint32_t len);

// Bitwise reflected CRC (0xEDB88320) from the given initial value without final inversion;
// a length of 0 or less returns the initial value.
uint32_t preprocess_crc32(uint32_t init, const void* data, int32_t len);
