// The BMP and TIFF readers of diro-host.
#include "tools/diro-host/image_file.h"

#include <algorithm>
#include <utility>

#include "platform/endian.h"

// Uncompressed BMP of 8 (palette), 24 or 32 bits a pixel.
bool decodeBmp(const std::vector<uint8_t>& b, Grey* g, std::string* why)
{
    // 14 bytes of file header plus the 40 of the smallest info header accepted; the fixed fields
    // read below all lie within them.
    if (b.size() < 54) return *why = "short BMP header", false;
    const uint32_t offset = platform::LoadLe32(b.data() + 10), hdr = platform::LoadLe32(b.data() + 14);
    const int32_t w = static_cast<int32_t>(platform::LoadLe32(b.data() + 18)),
                  h = static_cast<int32_t>(platform::LoadLe32(b.data() + 22));
    const uint32_t bpp = platform::LoadLe16(b.data() + 28), compression = platform::LoadLe32(b.data() + 30);
    if (hdr < 40) return *why = "BMP header is not an info header", false;
    // The lower bound on h also makes the negation below safe, and the limits keep the image to
    // 4096 x 4096 = 16777216 pixels.
    if (w <= 0 || h == 0 || w > 4096 || h > 4096 || h < -4096) return *why = "unusable BMP size", false;
    if (compression != 0 || (bpp != 8 && bpp != 24 && bpp != 32))
        return *why = "BMP is compressed or not 8/24/32-bit", false;
    const uint32_t cols = static_cast<uint32_t>(w), rows = static_cast<uint32_t>(h < 0 ? -h : h);
    // Rows are padded to a multiple of four bytes: 10 pixels of 24 bits take 30 bytes, and (30 +
    // 3) & ~3 gives 32.
    const uint64_t stride = (uint64_t{cols} * bpp / 8 + 3) & ~uint64_t{3};
    // The offset is compared first so that the unsigned subtraction cannot wrap.
    if (offset > b.size() || stride * rows > b.size() - offset)
        return *why = "BMP pixels run past the file", false;
    if (14 + uint64_t{hdr} > offset) return *why = "BMP pixels overlap the header", false;
    // All 256 entries of four bytes must be present, since a pixel byte can index any of them.
    if (bpp == 8 && (14 + uint64_t{hdr} + 1024 > offset)) return *why = "BMP palette missing", false;
    const uint8_t* palette = b.data() + 14 + hdr;
    g->cols = cols;
    g->rows = rows;
    g->px.resize(size_t{cols} * rows);
    for (uint32_t y = 0; y < rows; ++y) {
        // A positive height means the bottom row is stored first: with 3 rows, output row 0 comes
        // from stored row 2. A negative height means top to bottom.
        const uint8_t* row = b.data() + offset + stride * (h < 0 ? y : rows - 1 - y);
        for (uint32_t x = 0; x < cols; ++x) {
            const uint8_t* p = bpp == 8 ? palette + 4 * row[x] : row + x * (bpp / 8);
            // The bytes are blue, green, red. The weights add up to 256, so white stays 255 after
            // the shift.
            g->px[size_t{y} * cols + x] = static_cast<uint8_t>((p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8);
        }
    }
    return true;
}

// Uncompressed 8-bit one-sample TIFF, either byte order, in strips. Each strip must lie inside
// the file and clear of the header, the directory and the strip tables; the strips may be stored
// in any order, strip k holding the rows after those of strip k - 1.
bool decodeTiff(const std::vector<uint8_t>& b, Grey* g, std::string* why)
{
    if (b.size() < 8) return *why = "short TIFF header", false;
    const bool little = b[0] == 'I';
    // Neither reader checks bounds; the code must prove that an offset lies in the file before
    // using them.
    auto u16 = [&](uint64_t o) -> uint32_t {
        return little ? platform::LoadLe16(b.data() + o) : (b[o] << 8 | b[o + 1]);
    };
    auto u32 = [&](uint64_t o) -> uint32_t {
        return little ? platform::LoadLe32(b.data() + o)
                      : (uint32_t{b[o]} << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3]);
    };
    const uint64_t ifd = u32(4);
    if (ifd < 8 || ifd + 2 > b.size()) return *why = "bad TIFF directory", false;
    const uint32_t n = u16(ifd);
    // The entries and the offset of the next directory.
    const uint64_t ifdEnd = ifd + 2 + uint64_t{n} * 12 + 4;
    if (ifdEnd > b.size()) return *why = "bad TIFF directory", false;
    // A table of SHORT or LONG values, inside the entry when it fits there.
    struct Table {
        uint64_t at = 0;
        uint32_t count = 0, size = 0;
    } offsets, counts;
    // These values stand when a tag is absent; the huge rows per strip then puts the whole image
    // in one strip.
    uint32_t cols = 0, rows = 0, bits = 8, spp = 1, comp = 1, rowsPerStrip = 0xFFFFFFFF;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t e = ifd + 2 + uint64_t{i} * 12;
        const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        // A SHORT fills the first two bytes of the four-byte field. In a big-endian file 8 is
        // stored as 00 08 00 00, which would read as 524288 if taken as a LONG.
        const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) cols = value;
        if (tag == 257) rows = value;
        if (tag == 258) bits = value;
        if (tag == 259) comp = value;
        if (tag == 277) spp = value;
        if (tag == 278) rowsPerStrip = value;
        if (tag == 273 || tag == 279) {
            Table& t = tag == 273 ? offsets : counts;
            t.count = count;
            // Size 0 marks a type that is not supported; the table check below refuses it.
            t.size = type == 3 ? 2 : type == 4 ? 4 : 0;
            // Two SHORT values take 4 bytes and sit in the entry; three take 6, so the field holds
            // their file offset instead.
            t.at = uint64_t{count} * t.size <= 4 ? e + 8 : u32(e + 8);
        }
    }
    if (cols == 0 || rows == 0 || cols > 4096 || rows > 4096) return *why = "unusable TIFF size", false;
    if (bits != 8 || spp != 1 || comp != 1 || offsets.count == 0)
        return *why = "TIFF is not uncompressed 8-bit grey", false;
    if (rowsPerStrip == 0) return *why = "bad TIFF strips", false;
    // Regions that no strip may overlap: the header, the directory, tables stored outside it.
    std::vector<std::pair<uint64_t, uint64_t>> taken = {{0, 8}, {ifd, ifdEnd}};
    for (const Table* t : {&offsets, &counts}) {
        if (t->count == 0) continue;
        // Computed in 64 bits, so a huge count cannot wrap round and pass the check. entry()
        // relies on this check for its reads.
        const uint64_t end = t->at + uint64_t{t->count} * t->size;
        if (t->size == 0 || t->at < 8 || end > b.size()) return *why = "bad TIFF strips", false;
        taken.emplace_back(t->at, end);
    }
    if (counts.count != 0 && counts.count != offsets.count)
        return *why = "TIFF strip offsets and byte counts disagree", false;
    auto entry = [&](const Table& t, uint32_t k) -> uint64_t {
        return t.size == 2 ? u16(t.at + 2 * uint64_t{k}) : u32(t.at + 4 * uint64_t{k});
    };
    const size_t total = size_t{cols} * rows;
    g->cols = cols;
    g->rows = rows;
    g->px.clear();
    g->px.reserve(total);
    for (uint32_t k = 0; k < offsets.count; ++k) {
        const uint64_t off = entry(offsets, k);
        // Without byte counts a strip holds its rows per strip.
        const uint64_t first = uint64_t{k} * rowsPerStrip;
        // With 100 columns, 50 rows and 20 rows per strip, the strips hold 2000, 2000 and 1000
        // bytes; a further one would hold none.
        const uint64_t len = counts.count != 0 ? entry(counts, k)
                             : first >= rows   ? 0
                                               : std::min<uint64_t>(rowsPerStrip, rows - first) * cols;
        const std::string strip = "TIFF strip " + std::to_string(k);
        if (off > b.size() || len > b.size() - off)
            return *why = strip + " lies past the end of the file", false;
        // Ranges exclude their end, so a strip may start right where a region stops; empty strips
        // are exempt.
        for (const auto& [from, to] : taken)
            if (len != 0 && off < to && from < off + len)
                return *why = strip + (from == 0 ? " overlaps the header" : " overlaps the directory"), false;
        // Bytes beyond the image are dropped, which also keeps the pixel count from passing
        // `total` and the subtraction from wrapping.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(len, total - g->px.size()));
        g->px.insert(g->px.end(), b.begin() + static_cast<std::ptrdiff_t>(off),
                     b.begin() + static_cast<std::ptrdiff_t>(off + take));
    }
    if (g->px.size() != total) return *why = "TIFF strips hold fewer pixels than the image", false;
    return true;
}

// Chooses the reader by the leading bytes, with 42 placed according to the byte order. On failure
// *why is set, and *g may already be partly filled.
bool decodeImage(const std::vector<uint8_t>& b, Grey* g, std::string* why)
{
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return decodeBmp(b, g, why);
    if (b.size() >= 4 &&
        ((b[0] == 'I' && b[1] == 'I' && b[2] == 42) || (b[0] == 'M' && b[1] == 'M' && b[3] == 42)))
        return decodeTiff(b, g, why);
    return *why = "neither BMP nor TIFF", false;
}
