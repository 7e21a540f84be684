// Uncompressed grey TIFF reader for the tests.
#include "support/tiff_image.h"

#include <fstream>
#include <iterator>

#include "platform/endian.h"
namespace {

// Bounds-checked access to the file's bytes in either byte order. A read past the end gives 0 and
// clears `ok`, which is never set again, so a caller can do several reads and check once.
struct Reader {
    const std::vector<uint8_t>& b;
    bool little;
    bool ok = true;
    uint32_t u16(uint64_t at)
    {
        // Offsets are 64 bits wide so that the sum can't wrap: 0xFFFFFFFF + 2 stays beyond the
        // end.
        if (at + 2 > b.size()) return ok = false, 0;
        return little ? platform::LoadLe16(b.data() + at) : b[at] << 8 | b[at + 1];
    }
    uint32_t u32(uint64_t at)
    {
        if (at + 4 > b.size()) return ok = false, 0;
        return little ? platform::LoadLe32(b.data() + at)
                      : static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    }
    // Values of a SHORT or LONG entry.
    std::vector<uint32_t> values(uint64_t entry)
    {
        // A directory entry is 12 bytes: tag at 0, type at 2, count at 4, and the value or its
        // offset at 8.
        const uint32_t type = u16(entry + 2), count = u32(entry + 4);
        const uint32_t size = type == 3 ? 2 : type == 4 ? 4 : 0;
        std::vector<uint32_t> v;
        // The cap of 1048576 values keeps a damaged count from causing a huge loop.
        if (size == 0 || count == 0 || count > (1u << 20)) return ok = false, v;
        // Values that fit in 4 bytes sit in the entry itself: two SHORTs do, while two LONGs need
        // 8 bytes and are found through an offset.
        const uint64_t at = static_cast<uint64_t>(size) * count <= 4 ? entry + 8 : u32(entry + 8);
        for (uint32_t i = 0; i < count && ok; ++i)
            v.push_back(size == 2 ? u16(at + 2ull * i) : u32(at + 4ull * i));
        return v;
    }
};

} // namespace

bool readTiffGrey(const std::string& path, GreyImage* out, std::string* error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return *error = "cannot open " + path, false;
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // "II" means low byte first and "MM" high byte first; 8 bytes is the length of the TIFF
    // header.
    if (b.size() < 8 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')))
        return *error = "not a TIFF file", false;
    Reader r{b, b[0] == 'I'};
    if (r.u16(2) != 42) return *error = "not a TIFF file", false;
    const uint64_t ifd = r.u32(4);
    const uint32_t n = r.u16(ifd);
    // These hold when a tag is absent. One bit per sample is the TIFF default, so a file without
    // tag 258 is refused below.
    uint32_t width = 0, height = 0, bits = 1, samples = 1, compression = 1, rowsPerStrip = 0xFFFFFFFF;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        // Entries follow the 2-byte count: the third one (i = 2) starts at ifd + 26.
        const uint64_t e = ifd + 2 + 12ull * i;
        const uint32_t tag = r.u16(e);
        auto first = [&] {
            const auto v = r.values(e);
            return v.empty() ? 0u : v[0];
        };
        switch (tag) {
        case 256:
            width = first();
            break;
        case 257:
            height = first();
            break;
        case 258:
            bits = first();
            break;
        case 259:
            compression = first();
            break;
        case 273:
            offsets = r.values(e);
            break;
        case 277:
            samples = first();
            break;
        case 278:
            rowsPerStrip = first();
            break;
        case 279:
            counts = r.values(e);
            break;
        // Values of other tags are never read, so types that Reader doesn't know do no harm there.
        default:
            break;
        }
    }
    if (!r.ok) return *error = "damaged TIFF directory", false;
    if (bits != 8 || samples != 1 || compression != 1)
        return *error = "only uncompressed 8-bit grey images are read", false;
    if (width == 0 || height == 0 || offsets.empty() || offsets.size() != counts.size())
        return *error = "TIFF without image strips", false;
    (void)rowsPerStrip;
    // From here on `out` is overwritten, so its content counts only if the function returns true.
    out->cols = width;
    out->rows = height;
    out->pixels.clear();
    for (size_t s = 0; s < offsets.size(); ++s) {
        if (static_cast<uint64_t>(offsets[s]) + counts[s] > b.size())
            return *error = "strip past the file end", false;
        // Strips are joined in the order of the offset table, which need not be their order in the
        // file.
        out->pixels.insert(out->pixels.end(), b.begin() + offsets[s], b.begin() + offsets[s] + counts[s]);
    }
    if (out->pixels.size() < static_cast<size_t>(width) * height) return *error = "too few pixels", false;
    // Bytes after the last row are cut off, so the pixels always number width times height.
    out->pixels.resize(static_cast<size_t>(width) * height);
    return true;
}

bool cutWindow(const GreyImage& src, uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows,
               std::vector<uint8_t>* out)
{
    // The sums are taken in 64 bits, so a large x0 or y0 can't wrap round and pass the check.
    if (static_cast<uint64_t>(x0) + cols > src.cols || static_cast<uint64_t>(y0) + rows > src.rows)
        return false;
    out->resize(static_cast<size_t>(cols) * rows);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x)
            (*out)[y * cols + x] = src.pixels[(y0 + y) * src.cols + x0 + x];
    return true;
}

// Lays the file out as header, pixel strips, directory and, with more than one strip, the tables
// of offsets and byte counts. Sizes that don't fit together give an empty vector.
std::vector<uint8_t> tiffGreyBytes(uint32_t cols, uint32_t rows, const std::vector<uint8_t>& pixels,
                                   uint32_t strips, bool backwards, TiffParts* parts)
{
    if (cols == 0 || rows == 0 || strips == 0 || strips > rows ||
        pixels.size() != static_cast<size_t>(cols) * rows)
        return {};
    // Low-byte-first header; the last four bytes are filled in once the directory's place is
    // known.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 0, 0, 0, 0};
    auto put16 = [&](uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto set32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const uint32_t perStrip = rows / strips;
    std::vector<uint32_t> offsets(strips), counts(strips);
    for (uint32_t k = 0; k < strips; ++k) {
        const uint32_t s = backwards ? strips - 1 - k : k;
        // The last strip takes the remainder: 7 rows in 3 strips are split 2, 2 and 3.
        const uint32_t first = s * perStrip, last = s + 1 == strips ? rows : first + perStrip;
        // Indexed by strip and not by position, so with `backwards` the table keeps the image
        // order while its offsets fall.
        offsets[s] = static_cast<uint32_t>(b.size());
        counts[s] = (last - first) * cols;
        b.insert(b.end(), pixels.begin() + first * cols, pixels.begin() + last * cols);
    }
    const uint32_t directory = static_cast<uint32_t>(b.size());
    set32(4, directory);
    // Width, height, 8 bits, no compression, black is zero, the strips, one sample, rows, bytes.
    const uint32_t entries = 9, tables = directory + 2 + entries * 12 + 4;
    // Each row is tag, type and value, in ascending tag order as TIFF demands. The tables start
    // 114 bytes after the directory: 2 for the count, 9 * 12 for entries and 4 for the closing
    // offset.
    const uint32_t tags[entries][3] = {{256, 4, cols}, {257, 4, rows},     {258, 3, 8},
                                       {259, 3, 1},    {262, 3, 1},        {273, 4, tables},
                                       {277, 3, 1},    {278, 4, perStrip}, {279, 4, tables + 4 * strips}};
    put16(entries);
    for (const auto& t : tags) {
        const bool table = t[0] == 273 || t[0] == 279;
        put16(t[0]);
        put16(t[1]);
        put32(table ? strips : 1);
        // A single value fits in the entry itself, the same rule by which Reader::values looks for
        // it.
        if (table && strips == 1) {
            put32(t[0] == 273 ? offsets[0] : counts[0]);
        } else if (t[1] == 3) {
            // A SHORT fills the first two bytes of the four-byte field; the others are padding.
            put16(t[2]);
            put16(0);
        } else {
            put32(t[2]);
        }
    }
    // A zero offset says that no further directory follows.
    put32(0);
    if (strips > 1) {
        // Offsets come first, because tag 279 points 4 * strips bytes behind them.
        for (uint32_t v : offsets)
            put32(v);
        for (uint32_t v : counts)
            put32(v);
    }
    if (parts != nullptr) {
        parts->directory = directory;
        // Where the offsets are stored: with one strip, in the value field of the sixth entry, at
        // directory + 70.
        parts->stripOffsets = strips > 1 ? tables : directory + 2 + 5 * 12 + 8;
        parts->strips = offsets;
    }
    return b;
}

bool writeTiffGrey(const std::string& path, uint32_t cols, uint32_t rows, const std::vector<uint8_t>& pixels)
{
    const std::vector<uint8_t> b = tiffGreyBytes(cols, rows, pixels);
    // Bad dimensions give no bytes, and then no file is created.
    return !b.empty() && writeBytes(path, b);
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // If the file couldn't be opened, the stream is already in a failed state, the write does
    // nothing and this gives false.
    return static_cast<bool>(f);
}
