// The MCU side's CRC-32 family.
#include "driver/DIRO/Mcu/McuCrc32.h"

#include <array>

#include "platform/crc32.h"
#include "platform/endian.h"

// Entry i: i shifted eight times, least significant bit first, with the reflected polynomial.
static constexpr std::array<UINT32, 256> _ReflectedTable()
{
    std::array<UINT32, 256> table{};
    // Runs at compile time, so the table costs no start-up code; the assertion below pins two
    // known entries.
    for (UINT32 i = 0; i < 256; ++i) {
        UINT32 r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
        table[i] = r;
    }
    return table;
}

static constexpr std::array<UINT32, 256> kReflectedTable = _ReflectedTable();
static_assert(kReflectedTable[1] == 0x77073096u && kReflectedTable[128] == 0xEDB88320u);

// Moves bit i to position bits - 1 - i, for at most 32 bits: 0x01 over 8 bits becomes 0x80.
UINT32 McuCrc32Reflect(UINT32 value, UINT8 bits)
{
    UINT32 result = 0;
    for (UINT8 i = 0; i < bits && i < 32; ++i)
        if (value & (1u << i)) result |= 1u << (bits - 1 - i);
    return result;
}

void McuCrc32Init(UINT32* accumulator)
{
    if (accumulator != nullptr) *accumulator = 0xFFFFFFFFu;
}

void McuCrc32UpdateMsb(UINT32* accumulator, const void* buffer, UINT32 length)
{
    if (accumulator == nullptr || buffer == nullptr) return;
    const auto* bytes = static_cast<const BYTE*>(buffer);
    UINT32 crc = *accumulator;
    for (UINT32 i = 0; i < length; ++i) {
        // The table works from the top bit down, so each byte is mirrored first: 0x31 enters as
        // 0x8C.
        const UINT32 t = McuCrc32Reflect(bytes[i], 8);
        crc = platform::Crc32MsbTable[(t ^ (crc >> 24)) & 0xFF] ^ (crc << 8);
    }
    *accumulator = crc;
}

void McuCrc32Update(UINT32* accumulator, const void* buffer, UINT32 length)
{
    McuCrc32UpdateMsb(accumulator, buffer, length);
}

// Mirrors the register once more and complements it, which is why it must end only runs of the
// most-significant-bit-first update. A NULL output still leaves the finished CRC in the
// accumulator.
void McuCrc32Final(UINT32* accumulator, BYTE output[4])
{
    if (accumulator == nullptr) return;
    *accumulator = ~McuCrc32Reflect(*accumulator, 32);
    if (output == nullptr) return;
    platform::StoreLe32(output, *accumulator);
}

// Shifts right, so the bytes enter unmirrored and the register needs no mirroring at the end.
void McuCrc32Be(UINT32* accumulator, const void* buffer, UINT32 length)
{
    if (accumulator == nullptr || buffer == nullptr) return;
    const auto* bytes = static_cast<const BYTE*>(buffer);
    UINT32 crc = *accumulator;
    for (UINT32 i = 0; i < length; ++i)
        crc = (crc >> 8) ^ kReflectedTable[(crc ^ bytes[i]) & 0xFF];
    *accumulator = crc;
}

void McuCrc32FinalBe(UINT32* accumulator, BYTE output[4])
{
    if (accumulator == nullptr) return;
    *accumulator = ~*accumulator;
    if (output == nullptr) return;
    // 0xCBF43926 is stored as CB F4 39 26, where McuCrc32Final stores 26 39 F4 CB.
    for (int i = 0; i < 4; ++i)
        output[i] = static_cast<BYTE>(*accumulator >> (24 - 8 * i));
}

// A length of 0 with a valid pointer gives the CRC 0.
BOOL McuCrc32(const void* buffer, UINT32 length, UINT32* result)
{
    if (buffer == nullptr || result == nullptr) return FALSE;
    UINT32 crc;
    BYTE stored[4];
    McuCrc32Init(&crc);
    McuCrc32Update(&crc, buffer, length);
    McuCrc32Final(&crc, stored);
    *result = platform::LoadLe32(stored);
    return TRUE;
}
