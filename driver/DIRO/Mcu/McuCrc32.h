// The MCU side's CRC-32: the standard reflected CRC-32 (polynomial 0x04C11DB7, input and output
// reflected, initial value 0xFFFFFFFF, final XOR 0xFFFFFFFF; "123456789" gives 0xCBF43926).
// Two incremental forms reach the same value: a most-significant-bit-first table fed with
// bit-reversed bytes (stored little-endian), and a reflected table (stored big-endian). Not to be
// confused with Crc32 of the platform base, which neither reflects nor inverts.
#pragma once

#include "platform/types.h"

// One shot: FALSE for a NULL buffer (the result is not written); otherwise the CRC is written to
// *result and TRUE returned.
BOOL McuCrc32(const void* buffer, UINT32 length, UINT32* result);

void McuCrc32Init(UINT32* accumulator);
// Most-significant-bit-first update (McuCrc32UpdateMsb).
void McuCrc32Update(UINT32* accumulator, const void* buffer, UINT32 length);
void McuCrc32UpdateMsb(UINT32* accumulator, const void* buffer, UINT32 length);
// Ends an McuCrc32Update run: the accumulator takes the CRC, stored little-endian at `output`.
void McuCrc32Final(UINT32* accumulator, BYTE output[4]);
// Reflected update.
void McuCrc32Be(UINT32* accumulator, const void* buffer, UINT32 length);
// Ends an McuCrc32Be run: the accumulator takes the CRC, stored most significant byte first.
void McuCrc32FinalBe(UINT32* accumulator, BYTE output[4]);
// The low `bits` bits of the value in reverse order; higher bits are 0.
UINT32 McuCrc32Reflect(UINT32 value, UINT8 bits);
