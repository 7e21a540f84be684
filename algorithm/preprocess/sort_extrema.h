// Sorts, 11-wide running minimum and maximum of 16-bit planes, and binary erosion and dilation
// with a plus-shaped element of radius 2 on 0/255 byte masks.
#pragma once

#include <cstdint>

// A pair: key (signed 32-bit) in the low half, a second value (as a rule an index) in the high half.
constexpr uint64_t makePair(int32_t key, int32_t second)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(key)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(second)) << 32);
}
constexpr int32_t pairKey(uint64_t p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p));
}
constexpr int32_t pairSecond(uint64_t p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
}

// Ascending by key, equal keys ascending by the second value (both signed).
void insertionSortPairs(uint64_t* pairs, int32_t n);
void sortPairs(uint64_t* pairs, uint32_t n);
void quickSortU32(uint32_t* values, uint32_t n);

// Per pixel, the minimum and maximum over +/-5 pixels along its row (or column), clipped.
void minMaxFilterRows(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax);
void minMaxFilterCols(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax);
// The extrema over the cross of both windows: the smaller (larger) of the row and column results.
void minMaxFilterCross(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* outMin, uint16_t* outMax);

// Source and destination must be different arrays of rows x cols bytes.
void erodeCross(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols);
void dilateCross(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols);
// `times` erosions, each of the one before (times 0 gives the 0/255 mask of src).
void erodeCrossTimes(const uint8_t* src, uint8_t* dst, uint32_t rows, int32_t cols, uint32_t times);
