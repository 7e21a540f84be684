// A small reader (and writer) of uncompressed 8-bit grey TIFF images, for the fingerprint test
// data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GreyImage {
    uint32_t cols = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> pixels; // row by row
};

// False (with a reason) for files that are not 8-bit, one-sample, uncompressed TIFF.
bool readTiffGrey(const std::string& path, GreyImage* out, std::string* error);

// A cols x rows window whose top-left corner is (x0, y0); false when it does not fit.
bool cutWindow(const GreyImage& src, uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows,
               std::vector<uint8_t>* out);

// Where tiffGreyBytes put the parts of the file.
struct TiffParts {
    uint32_t directory = 0;       // the directory's offset
    uint32_t stripOffsets = 0;    // offset of the table of strip offsets (LONGs, little-endian)
    std::vector<uint32_t> strips; // offset of each strip
};

// Pixels (cols x rows, row by row) as an uncompressed 8-bit grey little-endian TIFF of `strips`
// strips of equal rows (the last takes the rest): the header, the strips (stored last strip first
// when `backwards`), then the directory and the strip tables.
std::vector<uint8_t> tiffGreyBytes(uint32_t cols, uint32_t rows, const std::vector<uint8_t>& pixels,
                                   uint32_t strips = 1, bool backwards = false, TiffParts* parts = nullptr);

// Writes pixels (cols x rows, row by row) as an uncompressed 8-bit grey TIFF of one strip.
bool writeTiffGrey(const std::string& path, uint32_t cols, uint32_t rows, const std::vector<uint8_t>& pixels);

// Writes the bytes as the file's whole content.
bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
