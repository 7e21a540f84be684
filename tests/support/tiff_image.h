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

// Writes pixels (cols x rows, row by row) as an uncompressed 8-bit grey TIFF of one strip.
bool writeTiffGrey(const std::string& path, uint32_t cols, uint32_t rows, const std::vector<uint8_t>& pixels);
