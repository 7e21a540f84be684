/*
 * Checks the simulator from two sides: the chip, with its frames, registers and OTP, and the
 * images that feed it. A grey image is read from TIFF or BMP or made synthetically, fitted to the
 * sensor's size, and packed by the chip into a frame of 12-bit pixels with a CRC behind them.
 * Expected values are worked out here independently, by unpacking frames, recomputing checksums
 * and building small image files byte by byte. Each test makes its own chip, so none depends on
 * the order of the others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "sim/sim_chip.h"
#include "sim/sim_crc.h"
#include "sim/sim_image.h"
#include "support/test_data.h"

namespace diro::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the ranges, both ends included, in the order given and takes one CRC over the result. The
// order of the ranges therefore matters as much as their bounds.
std::uint8_t Crc8Of(const Bytes& otp, std::initializer_list<std::pair<int, int>> ranges)
{
    Bytes buf;
    for (auto [a, b] : ranges)
        for (int i = a; i <= b; ++i)
            buf.push_back(otp[static_cast<std::size_t>(i)]);
    return SimCrc8(buf);
}

TEST(SimChip, FrameSizesAndCrcPlacementPerModel)
{
    // Four pixels take six bytes, so the 108 x 88 frame of 0x2202 has 9504 * 3 / 2 = 14256 bytes
    // and 4 of trailer, 14260. The size does not always follow from the image: 80 x 64 pixels
    // would give 7684, while the frame of 0x2504 has 10564.
    const struct {
        std::uint16_t chipId;
        std::size_t sample;
    } cases[] = {{0x2202, 14260}, {0x220C, 14260}, {0x220F, 7684}, {0x2208, 14788},
                 {0x2205, 22180}, {0x2504, 10564}, {0x220E, 11524}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chipId);
        const SimChipModel* m = SimChipModelFind(c.chipId);
        ASSERT_NE(m, nullptr);
        SimChip chip(*m, 1);
        const Bytes frame = chip.Frame(SimImageSynthetic(m->width, m->height), true, 0);
        ASSERT_EQ(frame.size(), c.sample);
        // The CRC covers what comes before the last four bytes and not the trailer itself.
        const std::size_t n = frame.size() - 4;
        const std::uint32_t crc = SimCrc32(std::span(frame).first(n));
        // Bits 15-8, 7-0, 31-24, 23-16: neither plain big- nor little-endian.
        EXPECT_EQ(frame[n], static_cast<std::uint8_t>(crc >> 8));
        EXPECT_EQ(frame[n + 1], static_cast<std::uint8_t>(crc));
        EXPECT_EQ(frame[n + 2], static_cast<std::uint8_t>(crc >> 24));
        EXPECT_EQ(frame[n + 3], static_cast<std::uint8_t>(crc >> 16));
    }
    EXPECT_EQ(SimChipModelFind(0x1234), nullptr);
}

TEST(SimChip, PixelPacking)
{
    const std::uint16_t p[4] = {0x143, 0x872, 0xB65, 0xA9C};
    std::uint8_t out[6];
    SimPackPixels4(p, out);
    // Byte 0 holds the low digit of pixel 1 above the high digit of pixel 0: 0x872 and 0x143 give
    // 0x21. Byte 1 is the rest of pixel 0, 0x43, and byte 3 the rest of pixel 1, 0x87. In the
    // second half the shared byte comes last: 0xCB holds 0xC of 0xA9C and 0xB of 0xB65.
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}));
}

TEST(SimChip, FrameShowsFingerOnlyWhileDown)
{
    const SimChipModel& m = *SimChipModelFind(0x220C);
    SimChip chip(m, 1);
    const SimGreyImage ridges = SimImageSynthetic(m.width, m.height);
    // Takes the first two pixels of each group of four, which is enough to measure contrast. The
    // bound leaves out the four trailer bytes, which would otherwise be read as pixels.
    auto unpack = [](const Bytes& f) {
        std::vector<int> px;
        for (std::size_t i = 0; i + 6 <= f.size() - 4; i += 6) {
            px.push_back((f[i] & 0x0F) << 8 | f[i + 1]);
            px.push_back(f[i + 3] << 4 | f[i] >> 4);
        }
        return px;
    };
    const auto bare = unpack(chip.Frame(ridges, false, 3));
    const auto touched = unpack(chip.Frame(ridges, true, 3));
    auto spread = [](const std::vector<int>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return *hi - *lo;
    };
    // The bare sensor shows slight variation and no ridges, though the same ridge image is passed
    // in both calls.
    EXPECT_LT(spread(bare), 16);
    EXPECT_GT(spread(touched), 600);
    EXPECT_EQ(chip.Frame(ridges, true, 3), chip.Frame(ridges, true, 3)); // deterministic
}

TEST(SimChip, ChipIdRegisterReadsAsTheHostExpects)
{
    SimChip chip(*SimChipModelFind(0x220C), 0x01);
    const Bytes wire = chip.ReadRegisters(kSimRegChipId, 4);
    EXPECT_EQ(wire, (Bytes{0x0C, 0x01, 0x00, 0x22})); // each word high byte first
    // The host swaps the bytes of each word and takes a little-endian u32 above a revision byte.
    const std::uint32_t id = wire[1] | wire[0] << 8 | wire[3] << 16 | wire[2] << 24;
    EXPECT_EQ(id >> 8, 0x220Cu);

    // The id register ignores writes, so the next read gives the same bytes.
    chip.WriteRegisters(kSimRegChipId, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(chip.ReadRegisters(kSimRegChipId, 4), wire);
    // Writes take the low byte of a word first and reads give the high byte first: 0x34, 0x12 is
    // stored as 0x1234 and read back as 0x12, 0x34. The second word goes to the register that
    // follows.
    chip.WriteRegisters(0x220, Bytes{0x34, 0x12, 0x78, 0x56});
    EXPECT_EQ(chip.Register(0x220), 0x1234);
    EXPECT_EQ(chip.ReadRegisters(0x220, 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
    chip.Reset();
    EXPECT_EQ(chip.Register(0x220), 0);
}

TEST(SimChip, OtpPassesTheModelCheck)
{
    for (const SimChipModel& m : SimChipModels()) {
        SCOPED_TRACE(m.name);
        const Bytes otp = SimChip(m, 1).Otp();
        ASSERT_EQ(otp.size(), m.otpSize);
        switch (m.otp) {
        case SimOtpLayout::Family32:
        case SimOtpLayout::Family32OffsetVote: {
            Bytes seen = otp;
            // For this layout the checksums are taken with byte 17 as zero. The change is made on
            // a copy, and `otp` keeps the byte the chip delivers.
            if (m.otp == SimOtpLayout::Family32OffsetVote) seen[17] = 0;
            EXPECT_NE(seen[28], 0xC0);
            // Byte 30 is the check byte, so the ranges leave it out.
            EXPECT_EQ(Crc8Of(seen, {{0, 19}, {26, 29}, {31, 31}}), otp[30]);
            // Only the long layout may hold, or the host zeroes bytes 26..28.
            EXPECT_NE(Crc8Of(seen, {{0, 19}, {29, 29}, {31, 31}}), otp[30]);
            // A plain byte sum over the shorter range must not match byte 30 either, or the OTP
            // would pass under a second rule as well.
            unsigned sum = 0;
            for (int i = 0; i < 20; ++i)
                sum += seen[static_cast<std::size_t>(i)];
            EXPECT_NE((sum + seen[29] + seen[31]) & 0xFF, otp[30]);
            // The two bytes are complements of each other, and the next check rules out the pair 0
            // and 255.
            EXPECT_EQ(otp[22] + otp[23], 255);
            EXPECT_NE(otp[22], 0);
            break;
        }
        case SimOtpLayout::J32:
            // Byte 17 is left out of this layout's checksum.
            EXPECT_EQ(Crc8Of(otp, {{0, 16}, {18, 19}, {29, 29}, {31, 31}}), otp[30]);
            break;
        case SimOtpLayout::H64:
            // Some check bytes are covered by others: byte 22 lies in the range behind byte 63,
            // and byte 62 in the one behind byte 61. Whoever builds such an OTP must fill 22 and
            // 62 first.
            EXPECT_EQ(Crc8Of(otp, {{50, 53}}), otp[62]);
            EXPECT_EQ(Crc8Of(otp, {{46, 49}}), otp[22]);
            EXPECT_EQ(Crc8Of(otp, {{22, 27}, {29, 35}, {40, 49}}), otp[63]);
            EXPECT_EQ(Crc8Of(otp, {{11, 21}, {28, 28}, {50, 59}, {62, 62}}), otp[61]);
            EXPECT_EQ(Crc8Of(otp, {{0, 10}, {36, 39}}), otp[60]);
            break;
        case SimOtpLayout::Hs64:
            // Differs from H64 in four bytes: 20, 21, 54 and 55 count towards byte 63 here and not
            // towards byte 61. Check bytes 22 and 62 again have to be filled before 63 and 61.
            EXPECT_EQ(Crc8Of(otp, {{50, 53}}), otp[62]);
            EXPECT_EQ(Crc8Of(otp, {{46, 49}}), otp[22]);
            EXPECT_EQ(Crc8Of(otp, {{0, 10}, {36, 39}}), otp[60]);
            EXPECT_EQ(Crc8Of(otp, {{11, 19}, {28, 28}, {50, 53}, {56, 59}, {62, 62}}), otp[61]);
            EXPECT_EQ(Crc8Of(otp, {{20, 27}, {29, 35}, {40, 49}, {54, 55}}), otp[63]);
            break;
        }
    }
}

// A minimal uncompressed grey TIFF of either byte order with one strip.
Bytes MakeTiff(bool big, int w, int h, std::uint16_t photometric, const Bytes& pixels)
{
    Bytes out;
    auto u16 = [&](std::uint32_t v) {
        if (big)
            out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else
            out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    auto u32 = [&](std::uint32_t v) {
        if (big) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    out.insert(out.end(), big ? std::initializer_list<std::uint8_t>{'M', 'M'}
                              : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(42);
    u32(8);
    // The pixels follow the directory directly: 8 + 2 + 7 * 12 + 4 = 98. `entries` must match the
    // number of entry() calls below, or the strip offset points to the wrong place.
    const std::uint32_t entries = 7, dataAt = 8 + 2 + entries * 12 + 4;
    u16(entries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        // A 16-bit value stands at the front of its four-byte field in either byte order, so the
        // padding comes after it. Written as one 32-bit number, it would land in the wrong half of
        // a big-endian file.
        if (type == 3) {
            u16(value);
            u16(0);
        } else
            u32(value);
    };
    // The entries stand in ascending tag order, as TIFF requires.
    entry(256, 4, static_cast<std::uint32_t>(w));
    entry(257, 4, static_cast<std::uint32_t>(h));
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, photometric);
    entry(273, 4, dataAt);
    entry(279, 4, static_cast<std::uint32_t>(pixels.size()));
    u32(0);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// A bottom-up 8-bit BMP with a grey palette.
Bytes MakeBmp(int w, int h, const Bytes& pixels)
{
    // Rows are padded to a multiple of four bytes: a width of 3 gives 4.
    const int stride = (w + 3) & ~3;
    // 54 bytes of headers and 256 palette entries of four bytes put the pixels at 1078. The zero
    // fill supplies the header fields not set below and the row padding.
    Bytes out(54 + 1024 + static_cast<std::size_t>(stride * h), 0);
    out[0] = 'B';
    out[1] = 'M';
    platform::StoreLe32(out.data() + 2, static_cast<std::uint32_t>(out.size()));
    platform::StoreLe32(out.data() + 10, 54 + 1024);
    platform::StoreLe32(out.data() + 14, 40);
    platform::StoreLe32(out.data() + 18, static_cast<std::uint32_t>(w));
    platform::StoreLe32(out.data() + 22, static_cast<std::uint32_t>(h));
    out[26] = 1;
    out[28] = 8;
    for (int i = 0; i < 256; ++i)
        out[54 + 4 * i] = out[55 + 4 * i] = out[56 + 4 * i] = static_cast<std::uint8_t>(i);
    // The top row of `pixels` goes to the end of the file. With 3 x 2 pixels, row 0 starts at 1078
    // + 4 and row 1 at 1078.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[54 + 1024 + static_cast<std::size_t>((h - 1 - y) * stride + x)] =
                pixels[static_cast<std::size_t>(y * w + x)];
    return out;
}

TEST(SimImage, ReadersGiveTopDownGreyPixels)
{
    const Bytes px = {10, 20, 30, 40, 50, 60}; // 3 x 2
    for (bool big : {false, true}) {
        SimGreyImage img;
        std::string error;
        ASSERT_TRUE(SimImageReadTiff(MakeTiff(big, 3, 2, 1, px), &img, &error)) << error;
        EXPECT_EQ(img.width, 3);
        EXPECT_EQ(img.height, 2);
        EXPECT_EQ(img.pixels, px);
    }
    SimGreyImage inverted;
    ASSERT_TRUE(SimImageReadTiff(MakeTiff(false, 3, 2, 0, px), &inverted, nullptr));
    // Photometric 0 means that white is zero, so the reader inverts: 255 - 10 = 245. This call
    // also shows that the error pointer may be null.
    EXPECT_EQ(inverted.pixels[0], 245);

    SimGreyImage bmp;
    std::string error;
    ASSERT_TRUE(SimImageReadBmp(MakeBmp(3, 2, px), &bmp, &error)) << error;
    EXPECT_EQ(bmp.pixels, px);
}

TEST(SimImage, ReadersRefuseDamagedFiles)
{
    const Bytes px(12, 100);
    const Bytes tiff = MakeTiff(false, 4, 3, 1, px);
    const Bytes bmp = MakeBmp(4, 3, px);
    struct Case {
        const char* name;
        Bytes file;
        bool isTiff;
    };
    // The changes after the table find their cases by index, so new cases belong at the end. A
    // TIFF cut to 20 bytes ends inside its first directory entry, which runs from byte 10 to 21.
    std::vector<Case> cases = {
        {"empty tiff", {}, true},
        {"tiff cut in its strip", Bytes(tiff.begin(), tiff.end() - 1), true},
        {"tiff cut in its directory", Bytes(tiff.begin(), tiff.begin() + 20), true},
        {"tiff of 16-bit pixels", MakeTiff(false, 4, 3, 1, px), true},
        {"tiff of zero width", MakeTiff(false, 0, 3, 1, px), true},
        {"bmp cut in its pixels", Bytes(bmp.begin(), bmp.end() - 1), false},
        {"bmp of 24-bit pixels", bmp, false},
        {"bmp with a huge palette", bmp, false},
    };
    // Skips the header, the entry count and two entries, then goes 8 bytes into the third: offset
    // 42, the low byte of a little-endian value.
    cases[3].file[8 + 2 + 2 * 12 + 8] = 16; // BitsPerSample value
    cases[6].file[28] = 24;
    // Bytes 46 and 47 are the low half of the colour count, which becomes 65535 where 8-bit pixels
    // can use 256.
    cases[7].file[46] = 0xFF;
    cases[7].file[47] = 0xFF;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimGreyImage img;
        // Starts with a width that is not 0, so the last check shows that a failed read clears the
        // image it was given.
        img.width = 1;
        std::string error;
        EXPECT_FALSE(c.isTiff ? SimImageReadTiff(c.file, &img, &error)
                              : SimImageReadBmp(c.file, &img, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(img.empty());
        EXPECT_EQ(img.width, 0);
    }
}

TEST(SimImage, FitCutsLargeImagesAndEnlargesSmallOnes)
{
    SimGreyImage src;
    src.width = 4;
    src.height = 4;
    for (int i = 0; i < 16; ++i)
        src.pixels.push_back(static_cast<std::uint8_t>(i));
    // The window starts at (4 - 2) / 2 = 1 in both directions, so its first pixel is 1 * 4 + 1 =
    // 5.
    const SimGreyImage cut = SimImageFit(src, 2, 2);
    EXPECT_EQ(cut.pixels, (Bytes{5, 6, 9, 10})); // the centre window
    // Doubling gives 8 x 8, which covers 6 x 8 with two columns to spare, one cut on each side.
    // The last pixel is at column 6, row 7 of the enlarged image, which is column 3, row 3 of the
    // source: 15.
    const SimGreyImage big = SimImageFit(src, 6, 8);
    ASSERT_EQ(big.pixels.size(), 48u);
    EXPECT_EQ(big.pixels[0], 0);          // enlarged twice, window at x 1, y 0
    EXPECT_EQ(big.pixels[5 + 7 * 6], 15); // bottom-right pixel
}

TEST(SimImage, SyntheticRidgesAreDeterministicWithContrast)
{
    const SimGreyImage a = SimImageSynthetic(108, 88), b = SimImageSynthetic(108, 88);
    EXPECT_EQ(a.pixels, b.pixels);
    // The set is sorted, so its first and last elements are the darkest and the brightest level.
    const std::set<std::uint8_t> levels(a.pixels.begin(), a.pixels.end());
    EXPECT_GT(levels.size(), 50u);
    EXPECT_LT(*levels.begin(), 60);
    EXPECT_GT(*levels.rbegin(), 200);
}

TEST(SimImage, RealFingerprintFileFitsTheFrame)
{
    const std::string path = fingerprintDataDir() + "/fvc2002_db3_b/101_1.tif";
    DIRO_REQUIRE_PRINTS(std::filesystem::exists(path));
    SimGreyImage img;
    std::string error;
    ASSERT_TRUE(SimImageLoad(path, &img, &error)) << error;
    EXPECT_EQ(img.width, 300);
    EXPECT_EQ(img.height, 300);
    // Both sides are larger than the frame, so the image is cut and not enlarged, down to 108 * 88
    // = 9504 pixels.
    const SimGreyImage fitted = SimImageFit(img, 108, 88);
    EXPECT_EQ(fitted.pixels.size(), 108u * 88u);
}

} // namespace
} // namespace diro::sim
