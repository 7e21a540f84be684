/*
 * Makes and reads the 8-bit grey pictures shown to the simulated sensor. A picture is either
 * computed with integer ridge arithmetic or decoded from a file held whole in memory, and can then
 * be cut or enlarged to a window. The decoders check the offsets they take from the file against
 * its size before reading there, gather the pixels in a local image, and hand it over after the
 * last check has passed. Their refusals go through one helper, which empties the caller's image.
 */
#include "sim/sim_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace diro::sim {
namespace {

constexpr int kMaxSide = 8192; // larger files are refused rather than allocated

// Integer square root, rounded down, found one result bit per round. For v = 10, bit starts at 4:
// 10 >= 4 leaves v = 6 and r = 4; then bit = 1, and 6 >= 5 leaves v = 1 and r = 2 + 1 = 3.
std::uint32_t ISqrt(std::uint64_t v)
{
    std::uint64_t r = 0;
    std::uint64_t bit = std::uint64_t{1} << 62;
    // For v = 0 the shifts bring bit to 0, which ends this loop and skips the next.
    while (bit > v)
        bit >>= 2;
    while (bit != 0) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return static_cast<std::uint32_t>(r);
}

// Lets a reader give up in one return statement. Either pointer may be null. The image is emptied
// even when it held an earlier picture, so that a stale one is not taken for the result.
bool Fail(std::string* error, const char* why, SimGreyImage* out)
{
    if (error) *error = why;
    if (out) *out = {};
    return false;
}

// Bounded little- or big-endian reads of a file held in memory.
class Reader {
public:
    Reader(std::span<const std::uint8_t> data, bool big) : data_(data), big_(big) {}
    bool Has(std::uint64_t off, std::uint64_t n) const
    {
        // Compares n with the room left after off, since off + n could wrap for large values.
        return off <= data_.size() && n <= data_.size() - off;
    }
    // Checks no bounds: the caller must have covered the bytes with Has or a size test. 2A 00 in
    // little-endian order and 00 2A in big-endian order both give 42.
    std::uint32_t U16(std::uint64_t off) const
    {
        const auto a = data_[off], b = data_[off + 1];
        return big_ ? (a << 8 | b) : (b << 8 | a);
    }
    std::uint32_t U32(std::uint64_t off) const
    {
        const std::uint32_t a = U16(off), b = U16(off + 2);
        return big_ ? (a << 16 | b) : (b << 16 | a);
    }
    std::span<const std::uint8_t> data() const { return data_; }

private:
    std::span<const std::uint8_t> data_;
    bool big_;
};

struct TiffField {
    bool present = false;
    std::vector<std::uint32_t> values;
};

// Reads the values of one 12-byte directory entry, which the caller must know to lie in the file.
// Values that fit in the four bytes at entry + 8 stand there themselves; otherwise these bytes
// hold their file offset. One 16-bit value (type 3) is read in place, while three need 6 bytes and
// are fetched from the offset.
bool TiffReadField(const Reader& r, std::uint64_t entry, TiffField* field)
{
    const std::uint32_t type = r.U16(entry + 2);
    const std::uint32_t count = r.U32(entry + 4);
    const unsigned size = type == 3 ? 2 : type == 4 ? 4 : 0;
    // The limit on count keeps the vector below at 65536 * 4 bytes, 256 KiB, whatever the file
    // claims.
    if (size == 0 || count == 0 || count > 65536) return false;
    std::uint64_t at = entry + 8;
    if (std::uint64_t{count} * size > 4) at = r.U32(entry + 8);
    if (!r.Has(at, std::uint64_t{count} * size)) return false;
    field->present = true;
    field->values.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
        field->values[i] = size == 2 ? r.U16(at + 2 * i) : r.U32(at + 4 * i);
    return true;
}

} // namespace

SimGreyImage SimImageSynthetic(int width, int height)
{
    SimGreyImage img;
    if (width <= 0 || height <= 0) return img;
    img.width = width;
    img.height = height;
    img.pixels.resize(static_cast<std::size_t>(width) * height);
    // Distances in 1/16 pixel from a core a little off centre, stretched vertically, with a slight
    // shear so that the rings turn into a whorl; ridge period 8 pixels.
    const int cx = width / 2 + width / 10, cy = height / 2 - height / 8;
    constexpr int kPeriod = 8 * 16;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A vertical step weighs 13 against 16 for a horizontal one, so the rings come out
            // taller than wide.
            const std::int64_t dx = (x - cx) * 16, dy = (y - cy) * 13;
            std::int64_t r = ISqrt(static_cast<std::uint64_t>(dx * dx + dy * dy));
            r += (dx * dy) / (16 * 16 * 12);
            r += ((x * 7 + y * 3) % 11) - 5; // small irregularity of the ridge edges
            // The remainder of a negative r is negative, and the corrections above can bring r
            // below zero near the core. Adding a period keeps phase in 0..127: r = -3 gives 125.
            const int phase = static_cast<int>(((r % kPeriod) + kPeriod) % kPeriod);
            // Folds the phase into a triangle wave, so that grey rises and falls without a jump.
            // Phase 0 gives 30, 64 gives 230, and 96 folds to 32 and gives 130.
            const int tri = phase < kPeriod / 2 ? phase : kPeriod - phase; // 0..64
            img.pixels[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(30 + tri * 200 / 64);
        }
    }
    return img;
}

SimGreyImage SimImageFit(const SimGreyImage& src, int width, int height)
{
    SimGreyImage out;
    if (src.empty() || width <= 0 || height <= 0) return out;
    // Rounds up, so that the enlarged source covers the window. A 100 x 100 source and a 160 x 120
    // window give kx = ky = 2, an enlarged size of 200 x 200 and a corner at x0 = 20, y0 = 40;
    // window column 0 then reads source column 10, and column 159 reads 89.
    const int kx = (width + src.width - 1) / src.width, ky = (height + src.height - 1) / src.height;
    // One factor serves both directions, so the picture keeps its proportions.
    const int k = std::max({1, kx, ky});
    const int sw = src.width * k, sh = src.height * k;
    const int x0 = (sw - width) / 2, y0 = (sh - height) / 2;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.pixels[static_cast<std::size_t>(y) * width + x] =
                src.pixels[static_cast<std::size_t>((y + y0) / k) * src.width + (x + x0) / k];
    return out;
}

bool SimImageReadTiff(std::span<const std::uint8_t> file, SimGreyImage* out, std::string* error)
{
    if (file.size() < 8) return Fail(error, "tiff: file too short", out);
    const bool big = file[0] == 'M' && file[1] == 'M';
    if (!big && !(file[0] == 'I' && file[1] == 'I')) return Fail(error, "tiff: no byte-order mark", out);
    const Reader r(file, big);
    if (r.U16(2) != 42) return Fail(error, "tiff: bad magic number", out);
    const std::uint64_t ifd = r.U32(4);
    if (!r.Has(ifd, 2)) return Fail(error, "tiff: directory outside the file", out);
    const std::uint32_t entries = r.U16(ifd);
    if (!r.Has(ifd + 2, std::uint64_t{entries} * 12))
        return Fail(error, "tiff: directory outside the file", out);

    TiffField width, height, bits, compression, photometric, offsets, samples, rowsPerStrip, counts;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
        TiffField* field = nullptr;
        switch (r.U16(entry)) {
        case 256:
            field = &width;
            break;
        case 257:
            field = &height;
            break;
        case 258:
            field = &bits;
            break;
        case 259:
            field = &compression;
            break;
        case 262:
            field = &photometric;
            break;
        case 273:
            field = &offsets;
            break;
        case 277:
            field = &samples;
            break;
        case 278:
            field = &rowsPerStrip;
            break;
        case 279:
            field = &counts;
            break;
        default:
            break;
        }
        // Tags outside the switch are passed over before their type is looked at, so a file may
        // carry entries that TiffReadField would refuse. When a tag occurs twice, the later entry
        // replaces the earlier one.
        if (field && !TiffReadField(r, entry, field)) return Fail(error, "tiff: bad directory entry", out);
    }
    if (!width.present || !height.present || !offsets.present || !counts.present)
        return Fail(error, "tiff: missing image size or strips", out);
    const std::uint32_t w = width.values[0], h = height.values[0];
    // Must come before the pixels are reserved: it limits w * h to 8192 * 8192 bytes, 64 MiB.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return Fail(error, "tiff: bad image size", out);
    // The bit depth has to be stated, because TIFF's default is 1 bit; a missing sample count is
    // taken as one.
    if (!bits.present || bits.values[0] != 8 || (samples.present && samples.values[0] != 1))
        return Fail(error, "tiff: not an 8-bit grey image", out);
    if (compression.present && compression.values[0] != 1) return Fail(error, "tiff: compressed", out);
    const std::uint32_t photo = photometric.present ? photometric.values[0] : 1;
    if (photo > 1) return Fail(error, "tiff: not a grey image", out);
    if (offsets.values.size() != counts.values.size()) return Fail(error, "tiff: strip tables differ", out);

    SimGreyImage img;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    const std::size_t need = std::size_t{w} * h;
    img.pixels.reserve(need);
    // Strips are joined in table order until the picture is full. Bytes beyond need are cut off,
    // so a last strip that runs past the picture is accepted.
    for (std::size_t s = 0; s < offsets.values.size() && img.pixels.size() < need; ++s) {
        if (!r.Has(offsets.values[s], counts.values[s]))
            return Fail(error, "tiff: strip outside the file", out);
        const auto strip = file.subspan(offsets.values[s], counts.values[s]);
        const std::size_t take = std::min(strip.size(), need - img.pixels.size());
        img.pixels.insert(img.pixels.end(), strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (img.pixels.size() < need) return Fail(error, "tiff: strips hold too few pixels", out);
    if (photo == 0) // white is zero
        for (auto& p : img.pixels)
            p = static_cast<std::uint8_t>(255 - p);
    *out = std::move(img);
    return true;
}

bool SimImageReadBmp(std::span<const std::uint8_t> file, SimGreyImage* out, std::string* error)
{
    const Reader r(file, false);
    // The 14-byte file header and a 40-byte info header make 54 bytes, which covers the fixed
    // offsets read below.
    if (!r.Has(0, 54) || file[0] != 'B' || file[1] != 'M') return Fail(error, "bmp: not a bitmap file", out);
    const std::uint32_t pixelOffset = r.U32(10);
    const std::uint32_t headerSize = r.U32(14);
    if (headerSize < 40 || !r.Has(14, headerSize)) return Fail(error, "bmp: unsupported header", out);
    const auto w = static_cast<std::int32_t>(r.U32(18));
    const auto hRaw = static_cast<std::int32_t>(r.U32(22));
    const std::uint32_t planes = r.U16(26), bpp = r.U16(28), compression = r.U32(30);
    std::uint32_t colours = r.U32(46);
    if (planes != 1 || bpp != 8 || compression != 0)
        return Fail(error, "bmp: not an uncompressed 8-bit bitmap", out);
    // INT32_MIN has no positive counterpart in 32 bits, so it must be refused before the negation.
    if (hRaw == INT32_MIN) return Fail(error, "bmp: bad image size", out);
    const std::int32_t h = hRaw < 0 ? -hRaw : hRaw;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return Fail(error, "bmp: bad image size", out);
    if (colours == 0) colours = 256;
    if (colours > 256) return Fail(error, "bmp: bad palette size", out);
    // The palette follows a header whose length the file states, so a header longer than 40 bytes
    // moves it.
    const std::uint64_t paletteAt = 14 + std::uint64_t{headerSize};
    if (!r.Has(paletteAt, std::uint64_t{colours} * 4))
        return Fail(error, "bmp: palette outside the file", out);
    std::uint8_t grey[256] = {};
    for (std::uint32_t i = 0; i < colours; ++i) {
        const auto at = static_cast<std::size_t>(paletteAt + 4 * i);
        // Palette entries hold blue, green, red and an unused byte. The weights add up to 1000, so
        // white stays 255, and pure red becomes 255 * 299 / 1000 = 76.
        grey[i] =
            static_cast<std::uint8_t>((file[at + 2] * 299 + file[at + 1] * 587 + file[at] * 114) / 1000);
    }
    // Rows are padded to a multiple of four bytes: a width of 161 takes 164.
    const std::uint64_t stride = (static_cast<std::uint64_t>(w) + 3) & ~std::uint64_t{3};
    if (!r.Has(pixelOffset, stride * static_cast<std::uint64_t>(h)))
        return Fail(error, "bmp: pixels outside the file", out);

    SimGreyImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<std::size_t>(w) * h);
    for (std::int32_t y = 0; y < h; ++y) {
        const std::int32_t fileRow = hRaw < 0 ? y : h - 1 - y; // positive height: bottom-up
        const std::size_t at =
            pixelOffset + static_cast<std::size_t>(stride * static_cast<std::uint64_t>(fileRow));
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint8_t index = file[at + static_cast<std::size_t>(x)];
            // Entries of grey past the palette are 0, so without this test a stray index would
            // pass as black.
            if (index >= colours) return Fail(error, "bmp: pixel outside the palette", out);
            img.pixels[static_cast<std::size_t>(y) * w + x] = grey[index];
        }
    }
    *out = std::move(img);
    return true;
}

bool SimImageLoad(const std::string& path, SimGreyImage* out, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open the image file", out);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Data that does not start with BM goes to the TIFF reader, so an empty file is refused with a
    // tiff message.
    if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') return SimImageReadBmp(data, out, error);
    return SimImageReadTiff(data, out, error);
}

} // namespace diro::sim
