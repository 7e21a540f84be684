// Separable fixed-point filters over 16-bit images (preset or computed Gaussian kernels), the box
// filter, the 3x3 Sobel derivatives and the gradient-energy foreground mask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithm/preprocess/alg_image.h"

// A 1-D kernel of Q16 taps: length, then 15 slots (taps first, zeros after).
struct PresetKernel {
    int32_t length;
    int32_t taps[15];
};
static_assert(sizeof(PresetKernel) == 64 && offsetof(PresetKernel, taps) == 4);

// The preset of that id (0-10, 100-105, 200-208); null for any other id.
const PresetKernel* presetKernel(int32_t id);

// Type code of a 16-bit one-channel image while the filter engine runs over it.
constexpr uint32_t kFilterFormat16U = 0x42FF0002;

// Packs a kernel size, the first value in the low half.
constexpr uint64_t makeSize(uint32_t width, uint32_t height)
{
    return static_cast<uint64_t>(width) | (static_cast<uint64_t>(height) << 32);
}

// A Q16 Gaussian kernel of n taps for a Q16 sigma, written to taps[0..n-1].
void getGaussianKernel(uint32_t n, uint32_t sigma, int32_t* taps);

// *dst := separable blur of src (src and *dst may be the same image). A kernel id >= 0 takes
// that preset for both axes; a negative id computes kernels of the packed size from the sigmas
// (Q16). When the sizes of the images differ, *dst is first replaced by a copy of src
// (copyImage), which may re-create it.
void gaussianBlur16(AlgImage* src, AlgImage** dst, uint64_t ksize, int32_t kernelId, uint32_t sigmaX,
                    uint32_t sigmaY);
// The same blur of a plane of cols x rows values into out (which may be in): false, with out
// unchanged, when out of memory.
bool gaussianBlurPlane16(const uint16_t* in, uint16_t* out, uint32_t cols, uint32_t rows, uint64_t ksize,
                         int32_t kernelId, uint32_t sigmaX, uint32_t sigmaY);
// *dst := mean over (2 rx + 1) x (2 ry + 1), radii limited to 15; radii below 1 copy.
void boxFilter16(const AlgImage* src, AlgImage** dst, int32_t rx, int32_t ry);
// Horizontal and vertical 3x3 Sobel derivative of an 8-bit image into a signed 16-bit image of
// the same size.
void sobelX8(const AlgImage* src, AlgImage* dst);
void sobelY8(const AlgImage* src, AlgImage* dst);
// Q16 fraction of the pixels whose smoothed gradient energy exceeds threshold; when write is
// not 0 those mask pixels become value and the others 0.
uint32_t gradientEnergyMap(const AlgImage* src, AlgImage* mask, int32_t write, uint16_t threshold,
                           uint8_t value);
// The plane that gradientEnergyMap thresholds: per pixel the 15 x 15 mean of the gradient energy
// of the smoothed image (src is 8-bit with cols x rows pixels, energy holds as many values).
// False when out of memory.
bool gradientEnergyPlane(const AlgImage* src, uint16_t* energy);
// gradientEnergyMap's fraction and mask from that plane, so that one plane serves thresholds.
uint32_t gradientEnergyThreshold(const uint16_t* energy, uint64_t pixels, AlgImage* mask, int32_t write,
                                 uint16_t threshold, uint8_t value);
