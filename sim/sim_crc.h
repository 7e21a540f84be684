// Checksums the simulated sensor puts on its data: the CRC-8 that protects the OTP bytes and the
// CRC-32 that closes every raw frame. Written here, independent of the driver's own copies, so
// that each side checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace diro::sim {

// CRC-8: polynomial 0x07, most significant bit first, initial value 0, result complemented.
// "123456789" gives 0x0B; no bytes give 0xFF.
std::uint8_t SimCrc8(std::span<const std::uint8_t> data);

// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, initial value 0xFFFFFFFF,
// no final XOR. "123456789" gives 0x0376E6E7; no bytes give 0xFFFFFFFF.
std::uint32_t SimCrc32(std::span<const std::uint8_t> data);

// Stores a frame CRC in the sensor's order: bits 15-8, 7-0, 31-24, 23-16.
void SimFrameCrcStore(std::uint32_t crc, std::uint8_t out[4]);

} // namespace diro::sim
