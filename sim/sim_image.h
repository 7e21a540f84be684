// The fingerprint image source of the simulated sensor: what lies on the sensor while a finger
// is down. Synthetic ridges by default; an 8-bit grey TIFF (uncompressed) or BMP (8-bit,
// uncompressed, palette) file when given. Grey values: 0 black (ridge), 255 white (valley).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace diro::sim {

struct SimGreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // row-major, width * height

    bool empty() const { return pixels.empty(); }
};

// A deterministic whorl-like ridge pattern (integer arithmetic only) of the given size.
SimGreyImage SimImageSynthetic(int width, int height);

// Cuts the centred window of the given size out of `src`; an image smaller than that in either
// direction is first enlarged by the smallest integer factor that covers the window.
SimGreyImage SimImageFit(const SimGreyImage& src, int width, int height);

// Readers of the two file formats; on failure they return false with a reason in `error` and
// leave `out` empty.
bool SimImageReadTiff(std::span<const std::uint8_t> file, SimGreyImage* out, std::string* error);
bool SimImageReadBmp(std::span<const std::uint8_t> file, SimGreyImage* out, std::string* error);
// Reads a file of either format (told apart by their first bytes).
bool SimImageLoad(const std::string& path, SimGreyImage* out, std::string* error);

} // namespace diro::sim
