// A fingerprint image as the sensor reads it: a flat base frame of the bare sensor, and the raw
// frame of a finger whose print is the image. A finger lowers the reading where it touches, dark
// ridges most, so that the frame goes through the library's own calibration and preprocessing as
// a capture does.
#pragma once

#include <cstdint>
#include <vector>

namespace diro::host {

// Reading of the bare sensor (12-bit), and how far a finger can lower it.
constexpr uint16_t kPrintBaseLevel = 2400;
constexpr uint16_t kPrintContactDrop = 400; // touching at all
constexpr uint16_t kPrintRidgeDepth = 1600; // a black ridge on top of that

// The base frame of the bare sensor, `pixels` readings of kPrintBaseLevel.
std::vector<uint16_t> printBaseFrame(uint32_t pixels);

// The frame of a print window of cols x rows grey bytes (row by row, 0 black ridge, 255 white).
// A pixel with a ridge (grey below 100) within 4 pixels is touched and loses kPrintContactDrop;
// every pixel loses (255 - grey) / 255 of kPrintRidgeDepth.
std::vector<uint16_t> printFrame(const uint8_t* grey, uint32_t cols, uint32_t rows);

} // namespace diro::host
