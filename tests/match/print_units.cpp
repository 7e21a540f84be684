#include "print_units.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "algorithm/match/feature_unit.h"

bool loadPrintImage(const std::string& name, GreyImage* img)
{
    std::string err;
    return readTiffGrey(fingerprintDataDir() + "/" + name, img, &err);
}

std::vector<uint8_t> printWindow(const GreyImage& g, double x0, double y0, double degrees)
{
    const double cx = (kPrintCols - 1) / 2.0, cy = (kPrintRows - 1) / 2.0;
    const double a = degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    std::vector<uint8_t> win(kPrintCols * kPrintRows);
    for (uint32_t v = 0; v < kPrintRows; ++v)
        for (uint32_t u = 0; u < kPrintCols; ++u) {
            const double x = x0 + cx + ca * (u - cx) - sa * (v - cy);
            const double y = y0 + cy + sa * (u - cx) + ca * (v - cy);
            const double fx = std::floor(x), fy = std::floor(y);
            if (fx < 0 || fy < 0 || fx + 1 >= g.cols || fy + 1 >= g.rows) return {};
            const uint32_t ix = static_cast<uint32_t>(fx), iy = static_cast<uint32_t>(fy);
            const double wx = x - fx, wy = y - fy;
            auto p = [&](uint32_t xx, uint32_t yy) { return double(g.pixels[yy * g.cols + xx]); };
            const double val = (p(ix, iy) * (1 - wx) + p(ix + 1, iy) * wx) * (1 - wy) +
                               (p(ix, iy + 1) * (1 - wx) + p(ix + 1, iy + 1) * wx) * wy;
            win[v * kPrintCols + u] = static_cast<uint8_t>(std::lround(val));
        }
    // The preprocessing hands over full-contrast images with saturated ridges and valleys:
    // stretch the lower to the upper quartile over 0-255.
    std::vector<uint8_t> sorted(win);
    std::sort(sorted.begin(), sorted.end());
    const int32_t l = sorted[sorted.size() / 4], h = sorted[sorted.size() * 3 / 4];
    if (h > l)
        for (auto& px : win)
            px = static_cast<uint8_t>(std::clamp((px - l) * 255 / (h - l), 0, 255));
    return win;
}

FeatureUnit* printUnit(const FingerTemplate* t, const GreyImage& g, double x0, double y0, double degrees,
                       int32_t mode)
{
    constexpr uint32_t kCols = kPrintCols, kRows = kPrintRows;
    const std::vector<uint8_t> win = printWindow(g, x0, y0, degrees);
    if (win.empty()) return nullptr;
    AlgImage* img = createImage(kCols, kRows, kAlgType8);
    std::memcpy(img->data, win.data(), win.size());
    FeatureUnit* unit = nullptr;
    const uint32_t rc = getFeature(&unit, img, 60, 100, mode, t, 0, nullptr, nullptr, 0);
    destroyImage(&img);
    if (rc != ALG_OK && unit != nullptr) freeFeatureUnit(&unit);
    return rc == ALG_OK ? unit : nullptr;
}
