// Checksums of the driver's own data.
//
// Crc32: polynomial 0x04C11DB7 processed most significant bit first, no reflection, initial value
// 0xFFFFFFFF, no final XOR ("123456789" gives 0x0376E6E7). Used for the named-record file, raw
// sensor frames, the token backup and MCU data.
// Crc8: polynomial 0x07, most significant bit first, initial value 0, result complemented
// ("123456789" gives 0x0B). Used for the chip's one-time-programmable bytes.
#pragma once

#include "platform/types.h"

// Prepares the CRC-32 table; the table is built at compile time, so any thread may call Crc32 at
// any time and this has nothing left to do.
void Crc32InitTable();

// The CRC-32 of length bytes; a length of 0 (or below) gives 0xFFFFFFFF.
UINT32 Crc32(const void* data, INT32 length);

// TRUE when the CRC-32 of the first total - 4 bytes equals the value stored in the last 4 bytes as
// two big-endian halves, the low half first (bits 15-8, 7-0, 31-24, 23-16). A total below 4 (or a
// NULL frame) gives FALSE without reading.
BOOL Crc32CheckFrame(const void* frame, UINT16 total);

// The CRC-8 of length bytes; a length of 0 gives 0xFF.
UINT8 Crc8(const void* data, UINT8 length);
