/*
 * Builds and decodes the packages exchanged between host and device, with no state kept between
 * calls. The builders for acknowledgements, notices, finger-detect messages and reconnect requests
 * go through SimPackageCommand, which appends the closing checksum byte; image messages add their
 * own head and omit that byte. Both routes share CommandHead for the front of the package.
 * Decoding runs the other way: the header is checked first, then the sizes, then the inner total,
 * and last the checksum, so each step may rely on the bounds proved before it.
 */
#include "sim/sim_package.h"

#include "platform/endian.h"

namespace diro::sim {
namespace {

constexpr std::size_t kMaxCommandPayload = 0xFFFF - 4; // header length n + 4 must fit 16 bits

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Header, command byte and the u16 total of a command package whose message (what follows the
// total, checksum included) is `total` bytes long.
std::vector<std::uint8_t> CommandHead(std::uint8_t cmd, std::size_t total)
{
    // The four zero bytes are placeholders that SimHeaderMake overwrites, so the command byte
    // lands at offset 4.
    std::vector<std::uint8_t> out(kSimHeaderSize);
    // The header counts the command byte and the two total bytes besides the message, hence the 3.
    // Callers must bound `total` first, because the cast would silently wrap.
    SimHeaderMake(kSimTypeCommand, 0, static_cast<std::uint16_t>(total + 3), out.data());
    out.reserve(kSimCommandHead + total);
    out.push_back(cmd);
    PutU16(out, static_cast<std::uint16_t>(total));
    return out;
}

// Folds the command and both bytes of the total into the checksum's start value, so builder and
// decoder cover the same fields.
std::uint8_t CountStart(std::uint8_t cmd, std::uint16_t total)
{
    return static_cast<std::uint8_t>(cmd + (total & 0xFF) + (total >> 8));
}

} // namespace

std::uint8_t SimChecksum(std::uint8_t start, std::span<const std::uint8_t> bytes, std::uint8_t base)
{
    unsigned sum = start;
    for (std::uint8_t b : bytes)
        sum += b;
    // The subtraction may wrap below zero; only the low byte counts. Acknowledging 0x32 with no
    // flag starts at 0xB0 + 3 = 0xB3, sums to 0xE5 and gives 0xC5.
    return static_cast<std::uint8_t>(base - (sum & 0xFF));
}

void SimHeaderMake(std::uint8_t type, std::uint8_t flags, std::uint16_t length, std::uint8_t out[4])
{
    out[0] = static_cast<std::uint8_t>(type << 4 | (flags & 0x0F));
    out[1] = static_cast<std::uint8_t>(length);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    // Must come last, as it sums the three bytes just written.
    out[3] = static_cast<std::uint8_t>(out[0] + out[1] + out[2]);
}

std::vector<std::uint8_t> SimPackageCommand(std::uint8_t cmd, std::span<const std::uint8_t> payload,
                                            bool checksum)
{
    if (payload.size() > kMaxCommandPayload - 1) return {};
    const auto total = static_cast<std::uint16_t>(payload.size() + 1);
    std::vector<std::uint8_t> out = CommandHead(cmd, total);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(checksum ? SimChecksum(CountStart(cmd, total), payload) : kSimNoChecksum);
    return out;
}

std::vector<std::uint8_t> SimPackageRaw(std::uint8_t cmd, std::span<const std::uint8_t> message)
{
    if (message.size() > kMaxCommandPayload) return {};
    std::vector<std::uint8_t> out = CommandHead(cmd, message.size());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::vector<std::uint8_t> SimPackageAck(std::uint8_t acked, bool powerLost)
{
    const std::uint8_t payload[2] = {acked, static_cast<std::uint8_t>(powerLost ? kSimAckPowerLost : 0)};
    return SimPackageCommand(kSimCmdAck, payload);
}

std::vector<std::uint8_t> SimPackageImage(std::uint8_t head0, std::span<const std::uint8_t> frame)
{
    // The image head shares the message limit with the frame, so its size is taken off before
    // anything is built.
    if (frame.size() > kMaxCommandPayload - kSimImageHead) return {};
    std::vector<std::uint8_t> out = CommandHead(kSimCmdImage, kSimImageHead + frame.size());
    out.push_back(head0);
    out.insert(out.end(), kSimImageHead - 1, 0);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::vector<std::uint8_t> SimPackageFingerDetect(std::uint8_t cmd, std::uint16_t interrupt,
                                                 std::uint16_t touch, std::span<const std::uint8_t> base)
{
    std::vector<std::uint8_t> payload;
    payload.reserve(4 + base.size());
    PutU16(payload, interrupt);
    PutU16(payload, touch);
    payload.insert(payload.end(), base.begin(), base.end());
    return SimPackageCommand(cmd, payload);
}

std::vector<std::uint8_t> SimPackageNotice(std::uint16_t value)
{
    std::uint8_t payload[2];
    platform::StoreLe16(payload, value);
    return SimPackageCommand(kSimCmdNotice, payload);
}

// With an empty payload the total is 1, for the checksum alone, which makes the smallest command
// package: A0 04 00 A4 D0 01 00 D9.
std::vector<std::uint8_t> SimPackageTlsReconnect()
{
    return SimPackageCommand(kSimCmdTlsReconnect, {});
}

SimDecode SimHeaderParse(std::span<const std::uint8_t> data, SimHeader* out)
{
    if (data.size() < kSimHeaderSize) return SimDecode::Incomplete;
    const std::uint8_t type = data[0] >> 4;
    if (type != kSimTypeCommand && type != kSimTypeTls) return SimDecode::BadType;
    // The operands promote to int, so the cast is what makes the sum wrap: A0 + 60 + 00 gives 00,
    // not 0x100.
    if (static_cast<std::uint8_t>(data[0] + data[1] + data[2]) != data[3]) return SimDecode::BadHeaderSum;
    if (out) *out = {type, static_cast<std::uint8_t>(data[0] & 0x0F), platform::LoadLe16(data.data() + 1)};
    return SimDecode::Ok;
}

// `out` may be null and is written only on Ok. The view's message points into `data`, so that
// buffer must outlive it.
SimDecode SimPackageDecode(std::span<const std::uint8_t> data, SimDirection direction, SimPackageView* out)
{
    SimHeader header{};
    const SimDecode h = SimHeaderParse(data, &header);
    if (h != SimDecode::Ok) return h;
    const std::size_t size = kSimHeaderSize + header.length;
    // Tested before completeness, so a command header announcing under 4 bytes is refused at once
    // instead of waiting for more. It also guarantees a total of at least 1 below.
    if (header.type == kSimTypeCommand && size < kSimMinPackage) return SimDecode::Short;
    if (data.size() < size) return SimDecode::Incomplete;

    SimPackageView view{header, 0, {}, false, size};
    if (header.type == kSimTypeTls) {
        // A record has no inner total or checksum here, so it is handed on whole, even when empty.
        view.message = data.subspan(kSimHeaderSize, header.length);
        if (out) *out = view;
        return SimDecode::Ok;
    }

    view.command = data[4];
    const auto total = platform::LoadLe16(data.data() + 5);
    // Once this holds, the message lies inside the bytes already known to be present.
    if (total != header.length - 3) return SimDecode::BadLength;
    const std::span<const std::uint8_t> message = data.subspan(kSimCommandHead, total);
    // The host clears bit 0 of a reply's command before it checks the sum, and takes image
    // messages as they are.
    const std::uint8_t cmd = direction == SimDirection::ToHost ? (view.command & 0xFE) : view.command;
    // Covers commands 0x20 to 0x2F; their last byte stays in the message.
    if (direction == SimDirection::ToHost && (cmd >> 4) == 2) {
        view.message = message;
    } else {
        view.message = message.first(total - 1);
        const std::uint8_t sum = message[total - 1];
        if (sum != kSimNoChecksum) {
            // Uses the masked command: a reply sent as 0x33 is summed as 0x32, while the view
            // still reports 0x33.
            if (SimChecksum(CountStart(cmd, total), view.message) != sum) return SimDecode::BadChecksum;
            view.checksummed = true;
        }
    }
    if (out) *out = view;
    return SimDecode::Ok;
}

const char* SimDecodeName(SimDecode result)
{
    switch (result) {
    case SimDecode::Ok:
        return "ok";
    case SimDecode::Incomplete:
        return "incomplete";
    case SimDecode::Short:
        return "short";
    case SimDecode::BadType:
        return "bad type";
    case SimDecode::BadHeaderSum:
        return "bad header sum";
    case SimDecode::BadLength:
        return "bad length";
    case SimDecode::BadChecksum:
        return "bad checksum";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

} // namespace diro::sim
