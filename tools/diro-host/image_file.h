// The image files diro-host reads: uncompressed BMP (8 bits with a palette, 24 or 32 bits) and
// uncompressed 8-bit grey TIFF, decoded to grey pixels. Both readers take the file's bytes and
// refuse, with the reason, every size, offset or strip that lies outside the file or over its
// header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Grey {
    uint32_t cols = 0, rows = 0;
    std::vector<uint8_t> px;
};

bool decodeBmp(const std::vector<uint8_t>& b, Grey* g, std::string* why);
bool decodeTiff(const std::vector<uint8_t>& b, Grey* g, std::string* why);
// The reader that the first bytes name; "neither BMP nor TIFF" otherwise.
bool decodeImage(const std::vector<uint8_t>& b, Grey* g, std::string* why);
