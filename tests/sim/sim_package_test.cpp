/*
 * Pins the byte format of the simulator's packages by comparing encoder output with hand-written
 * hex and running the decoder over good and spoiled packages. The tables give the wire bytes as
 * text, which Hex turns into the byte vectors that encoder and decoder work with. Most checks
 * depend on the direction passed to the decoder, since host and device sum a message by different
 * rules. The last test fixes the two CRCs and the byte order in which a frame's CRC is stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_crc.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte and skips blanks between pairs. The extra step inside the loop passes
// the second digit, and the bound leaves out a single digit at the end.
Bytes Hex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ') continue;
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return out;
}

struct WireCase {
    const char* name;
    Bytes encoded;
    const char* wire;
    SimDirection direction;
    std::uint8_t command;
    const char* message; // what the decoder hands on, checksum dropped
};

TEST(SimPackage, WorkedExamplesAreByteExact)
{
    // In a command package the outer length counts what follows the 4-byte header, the inner one
    // the payload plus checksum. The header's fourth byte sums the first three: A0 + 08 + 00 = A8.
    // The last byte brings the message to 0xAA modulo 256: for the chip-id read 82 + 06 + 04 = 8C,
    // and 8C + 1E = AA.
    const std::uint8_t nop[4] = {0, 0, 0, 0};
    const std::uint8_t chipIdRead[5] = {0x00, 0x00, 0x00, 0x04, 0x00};
    const std::uint8_t sleep[1] = {0x6C};
    const std::uint8_t chipId[4] = {0x34, 0x12, 0x00, 0x56};
    const WireCase cases[] = {
        {"nop", SimPackageCommand(0x00, nop), "A0 08 00 A8 00 05 00 00 00 00 00 A5", SimDirection::ToDevice,
         0x00, "00 00 00 00"},
        {"chip-id read", SimPackageCommand(0x82, chipIdRead), "A0 09 00 A9 82 06 00 00 00 00 04 00 1E",
         SimDirection::ToDevice, 0x82, "00 00 00 04 00"},
        {"sleep", SimPackageCommand(0x92, sleep), "A0 05 00 A5 92 02 00 6C AA", SimDirection::ToDevice, 0x92,
         "6C"},
        {"ack", SimPackageAck(0x00, false), "A0 06 00 A6 B0 03 00 00 00 F7", SimDirection::ToHost, 0xB0,
         "00 00"},
        {"ack, power lost", SimPackageAck(0x00, true), "A0 06 00 A6 B0 03 00 00 02 F5", SimDirection::ToHost,
         0xB0, "00 02"},
        {"chip-id reply", SimPackageCommand(0x82, chipId), "A0 08 00 A8 82 05 00 34 12 00 56 87",
         SimDirection::ToHost, 0x82, "34 12 00 56"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, Hex(c.wire));
        SimPackageView view{};
        // Held in a variable because the view's message points to bytes it does not own; a
        // temporary would be gone before the checks below.
        const Bytes wire = Hex(c.wire);
        ASSERT_EQ(SimPackageDecode(wire, c.direction, &view), SimDecode::Ok);
        EXPECT_EQ(view.command, c.command);
        EXPECT_EQ(Bytes(view.message.begin(), view.message.end()), Hex(c.message));
        EXPECT_TRUE(view.checksummed);
        EXPECT_EQ(view.size, wire.size());
    }
}

TEST(SimPackage, UnprotectedFormCarries0x88AndDecodesUnchecked)
{
    const std::uint8_t payload[2] = {0x12, 0x34};
    // With the checksum switched off the last byte is the fixed mark 88. A real sum would have
    // ended in CD, since 94 + 03 + 12 + 34 = DD.
    const Bytes wire = SimPackageCommand(0x94, payload, false);
    EXPECT_EQ(wire, Hex("A0 06 00 A6 94 03 00 12 34 88"));
    SimPackageView view{};
    ASSERT_EQ(SimPackageDecode(wire, SimDirection::ToDevice, &view), SimDecode::Ok);
    EXPECT_FALSE(view.checksummed);
    EXPECT_EQ(view.message.size(), 2u);
}

TEST(SimPackage, DecoderRefusesMalformedPackages)
{
    // Each row is right but for the named fault. The type rows carry matching header sums, C0 + 08
    // = C8, and the inner total of 6 contradicts the outer 8, which calls for 5. Incomplete means
    // more bytes may still come, unlike the refusals.
    struct Case {
        const char* name;
        const char* wire;
        SimDecode expected;
    } cases[] = {
        {"fewer bytes than a header", "A0 08", SimDecode::Incomplete},
        {"fewer bytes than announced", "A0 08 00 A8 00 05 00 00 00", SimDecode::Incomplete},
        {"command package below 8 bytes", "A0 03 00 A3 00 02 00", SimDecode::Short},
        {"type 0xC", "C0 08 00 C8 00 05 00 00 00 00 00 A5", SimDecode::BadType},
        {"type 0", "00 08 00 08 00 05 00 00 00 00 00 A5", SimDecode::BadType},
        {"header sum", "A0 08 00 A9 00 05 00 00 00 00 00 A5", SimDecode::BadHeaderSum},
        {"inner total disagrees", "A0 08 00 A8 00 06 00 00 00 00 00 A5", SimDecode::BadLength},
        {"message sum", "A0 08 00 A8 00 05 00 00 00 00 01 A5", SimDecode::BadChecksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SimPackageDecode(Hex(c.wire), SimDirection::ToDevice, nullptr), c.expected);
    }
}

TEST(SimPackage, HostSideRulesClearBitZeroAndSkipImageChecksum)
{
    // The host sums a reply with bit 0 of its command cleared.
    Bytes reply = SimPackageCommand(0x82, Hex("34 12"));
    // The checksum was made for 82. The host's rule turns 83 back into 82 and the sum fits; the
    // device's rule sums 83 as it stands and gets AB instead of AA.
    reply[4] = 0x83;
    EXPECT_EQ(SimPackageDecode(reply, SimDirection::ToHost, nullptr), SimDecode::Ok);
    EXPECT_EQ(SimPackageDecode(reply, SimDirection::ToDevice, nullptr), SimDecode::BadChecksum);

    // An image message has no checksum byte: the whole message after the total is image.
    const Bytes frame = Hex("01 02 03 04 05 06");
    const Bytes image = SimPackageImage(kSimImageBoot, frame);
    // The inner total 0B is 5 head bytes plus 6 frame bytes, with nothing added for a checksum.
    EXPECT_EQ(image, Hex("A0 0E 00 AE 20 0B 00 AA 00 00 00 00 01 02 03 04 05 06"));
    SimPackageView view{};
    ASSERT_EQ(SimPackageDecode(image, SimDirection::ToHost, &view), SimDecode::Ok);
    EXPECT_EQ(view.message.size(), kSimImageHead + frame.size());
    EXPECT_FALSE(view.checksummed);
}

TEST(SimPackage, UnsolicitedMessages)
{
    // The value goes out low byte first, 01 02, and C0 + 03 + 01 + 02 + E4 ends in AA.
    EXPECT_EQ(SimPackageNotice(0x0201), Hex("A0 06 00 A6 C0 03 00 01 02 E4"));
    // Without payload the inner total is 1, the checksum alone. At 8 bytes this is the smallest
    // package the decoder takes as a command.
    EXPECT_EQ(SimPackageTlsReconnect(), Hex("A0 04 00 A4 D0 01 00 D9"));
    const Bytes fdt = SimPackageFingerDetect(0x32, 0x0002, 0x0FFF, Hex("50 01 53 01"));
    EXPECT_EQ(fdt, Hex("A0 0C 00 AC 32 09 00 02 00 FF 0F 50 01 53 01 BA"));
    for (const Bytes& wire : {SimPackageNotice(7), SimPackageTlsReconnect(), fdt})
        EXPECT_EQ(SimPackageDecode(wire, SimDirection::ToHost, nullptr), SimDecode::Ok);
}

TEST(SimPackage, TlsRecordIsHandedOnWhole)
{
    // A TLS package has the 4-byte header and no command, inner length or checksum, so 7 bytes are
    // accepted here where a command package of that size is refused.
    Bytes wire(4);
    SimHeaderMake(kSimTypeTls, 0, 3, wire.data());
    wire.insert(wire.end(), {0x17, 0x03, 0x03});
    SimPackageView view{};
    ASSERT_EQ(SimPackageDecode(wire, SimDirection::ToDevice, &view), SimDecode::Ok);
    EXPECT_EQ(view.header.type, kSimTypeTls);
    EXPECT_EQ(Bytes(view.message.begin(), view.message.end()), Hex("17 03 03"));
}

TEST(SimCrc, CheckValuesAndFrameOrder)
{
    const std::string digits = "123456789";
    const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(digits.data()),
                                          digits.size());
    EXPECT_EQ(SimCrc8(d), 0x0B);
    EXPECT_EQ(SimCrc8({}), 0xFF);
    // This is the known check value of CRC-32/MPEG-2, which is neither reflected nor inverted at
    // the end; the common zip CRC-32 would fail here.
    EXPECT_EQ(SimCrc32(d), 0x0376E6E7u);
    EXPECT_EQ(SimCrc32({}), 0xFFFFFFFFu);
    std::uint8_t stored[4];
    SimFrameCrcStore(0x11223344u, stored);
    // The low half comes first, but each half is stored high byte first.
    EXPECT_EQ(Bytes(stored, stored + 4), Hex("33 44 11 22"));
}

} // namespace
} // namespace diro::sim
