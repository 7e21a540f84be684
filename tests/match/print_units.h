// Feature units cut from the real fingerprint images, for the matching tests: windows of sensor
// type 0 (108 x 88) at chosen offsets, optionally turned about the window centre.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "algorithm/match/finger_template.h"
#include "support/test_data.h"
#include "support/tiff_image.h"

struct PrintTemplate {
    FingerTemplate* t = nullptr;
    explicit PrintTemplate(uint32_t capacity = 50, uint32_t type = 0, uint32_t rows = 88, uint32_t cols = 108)
    {
        newTemp(&t, capacity, makeSensorConfig(type, rows, cols));
    }
    PrintTemplate(const PrintTemplate&) = delete;
    PrintTemplate& operator=(const PrintTemplate&) = delete;
    ~PrintTemplate() { freeTemp(&t); }
};

struct UnitHolder {
    FeatureUnit* u = nullptr;
    UnitHolder() = default;
    explicit UnitHolder(FeatureUnit* p) : u(p) {}
    UnitHolder(const UnitHolder&) = delete;
    UnitHolder& operator=(const UnitHolder&) = delete;
    ~UnitHolder()
    {
        if (u != nullptr) freeFeatureUnit(&u);
    }
};

bool loadPrintImage(const std::string& name, GreyImage* img);

inline constexpr uint32_t kPrintCols = 108, kPrintRows = 88;

// Windows of sensor type 10.
inline constexpr uint32_t kSmallPrintCols = 80, kSmallPrintRows = 64;

// The 108 x 88 (or cols x rows) window whose pixel (u, v) shows image point
// (x0 + cx + cos a (u - cx) - sin a (v - cy), y0 + cy + sin a (u - cx) + cos a (v - cy)), cx, cy
// the window centre, bilinear, with its quartiles stretched over 0-255 as the preprocessing hands
// images over; empty when the window leaves the image.
std::vector<uint8_t> printWindow(const GreyImage& g, double x0, double y0, double degrees,
                                 uint32_t cols = kPrintCols, uint32_t rows = kPrintRows);

// The feature unit of printWindow(g, x0, y0, degrees, cols, rows); null when the window leaves
// the image or extraction fails.
FeatureUnit* printUnit(const FingerTemplate* t, const GreyImage& g, double x0, double y0, double degrees,
                       int32_t mode, uint32_t cols = kPrintCols, uint32_t rows = kPrintRows);

// The library's image record of a window, with its quality and coverage measured as the caller
// of the library does.
AlgImageData printImageRecord(std::vector<uint8_t>& px, uint32_t cols = kPrintCols,
                              uint32_t rows = kPrintRows);
