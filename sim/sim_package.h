// The wire unit between the host and the companion MCU: a 4-byte header, then a command package
// or a TLS record.
//
//   header   byte 0 = type << 4 | flags, bytes 1-2 = u16 count of the bytes after the header,
//            byte 3 = (byte 0 + byte 1 + byte 2) mod 256
//   command  cmd, u16 (n + 1), payload[n], checksum
//   checksum (0xAA - (cmd + lo(n + 1) + hi(n + 1) + sum of the payload)) mod 256, or the fixed
//            0x88 for an unprotected package
//
// Towards the host every package travels in one bulk-in transfer; towards the device it is cut
// into zero-padded 64-byte bulk-out pieces. Image messages (class 2) carry no checksum byte: the
// frame's own CRC-32 closes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace diro::sim {

inline constexpr std::uint8_t kSimTypeCommand = 0xA;
inline constexpr std::uint8_t kSimTypeTls = 0xB;
inline constexpr std::uint8_t kSimFlagClearHead = 0x02; // TLS record behind a 9-byte clear head
inline constexpr std::size_t kSimHeaderSize = 4;
inline constexpr std::size_t kSimCommandHead = 7; // header, command byte, u16 total
inline constexpr std::size_t kSimMinPackage = 8;
inline constexpr std::size_t kSimUsbPiece = 64;
inline constexpr std::uint8_t kSimChecksumBase = 0xAA;
inline constexpr std::uint8_t kSimNoChecksum = 0x88;
inline constexpr std::size_t kSimImageHead = 5;

// Message commands the simulator sends on its own.
inline constexpr std::uint8_t kSimCmdAck = 0xB0;
inline constexpr std::uint8_t kSimCmdImage = 0x20;
inline constexpr std::uint8_t kSimCmdNotice = 0xC0;
inline constexpr std::uint8_t kSimCmdTlsReconnect = 0xD0;
inline constexpr std::uint8_t kSimAckPowerLost = 0x02; // bit 1 of the acknowledgement's flag byte
inline constexpr std::uint8_t kSimImageBoot = 0xAA;    // image head byte 0 of a boot image

// (base - ((start + sum of bytes) mod 256)) mod 256.
std::uint8_t SimChecksum(std::uint8_t start, std::span<const std::uint8_t> bytes,
                         std::uint8_t base = kSimChecksumBase);

void SimHeaderMake(std::uint8_t type, std::uint8_t flags, std::uint16_t length, std::uint8_t out[4]);

// A command package; `checksum` false writes 0x88 in place of the checksum. The payload must fit
// the u16 counts (at most 65,531 bytes); a longer one gives an empty vector.
std::vector<std::uint8_t> SimPackageCommand(std::uint8_t cmd, std::span<const std::uint8_t> payload,
                                            bool checksum = true);
// A command package whose message is taken as it is, with no checksum byte (image messages).
std::vector<std::uint8_t> SimPackageRaw(std::uint8_t cmd, std::span<const std::uint8_t> message);
// The class-11 acknowledgement of `acked`.
std::vector<std::uint8_t> SimPackageAck(std::uint8_t acked, bool powerLost);
// A class-2 image message: 5 head bytes (byte 0 = `head0`, the rest 0) and the raw frame.
std::vector<std::uint8_t> SimPackageImage(std::uint8_t head0, std::span<const std::uint8_t> frame);
// A finger-detect message (command 0x32, 0x34 or 0x36): u16 interrupt word, u16 touch value, base.
std::vector<std::uint8_t> SimPackageFingerDetect(std::uint8_t cmd, std::uint16_t interrupt,
                                                 std::uint16_t touch, std::span<const std::uint8_t> base);
// An interrupt notice (0xC0) with its u16 value.
std::vector<std::uint8_t> SimPackageNotice(std::uint16_t value);
// The request to (re)open the secure channel (0xD0).
std::vector<std::uint8_t> SimPackageTlsReconnect();

enum class SimDecode {
    Ok,
    Incomplete,   // fewer bytes than the header announces (or than a header)
    Short,        // a command package of fewer than 8 bytes
    BadType,      // neither 0xA nor 0xB
    BadHeaderSum, // header check byte wrong
    BadLength,    // the inner u16 total disagrees with the header length
    BadChecksum,  // message checksum wrong
};

// Which side wrote the package: the host checks replies with bit 0 of the command cleared and
// takes image messages unchecked; the device checks every command package as written.
enum class SimDirection { ToDevice, ToHost };

struct SimHeader {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint16_t length;
};

struct SimPackageView {
    SimHeader header;
    std::uint8_t command;                  // command packages: byte 4 as sent
    std::span<const std::uint8_t> message; // command packages: the bytes after the total, checksum
                                           // excluded when there is one; TLS: the record
    bool checksummed;                      // false for 0x88 and for image messages
    std::size_t size;                      // bytes of the whole package
};

// Reads and checks the 4 header bytes at the start of `data`.
SimDecode SimHeaderParse(std::span<const std::uint8_t> data, SimHeader* out);
// Decodes the package at the start of `data`; bytes after it (padding) are not looked at.
SimDecode SimPackageDecode(std::span<const std::uint8_t> data, SimDirection direction, SimPackageView* out);

const char* SimDecodeName(SimDecode result);

} // namespace diro::sim
