/*
 * Cuts turned windows out of scanned prints and turns them into the inputs of the matching tests.
 * printWindow does the resampling and the contrast stretch; printUnit runs its pixels through
 * feature extraction, and printImageRecord wraps such pixels for the library's image interface. A
 * window that leaves the scan comes back empty, which printUnit passes on as null.
 */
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

std::vector<uint8_t> printWindow(const GreyImage& g, double x0, double y0, double degrees, uint32_t cols,
                                 uint32_t rows)
{
    // The centre lies between pixels for even sizes, 39.5 for 80 columns; at 0 degrees pixel (u,
    // v) is simply (x0 + u, y0 + v).
    const double cx = (cols - 1) / 2.0, cy = (rows - 1) / 2.0;
    const double a = degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    std::vector<uint8_t> win(size_t{cols} * rows);
    for (uint32_t v = 0; v < rows; ++v)
        for (uint32_t u = 0; u < cols; ++u) {
            const double x = x0 + cx + ca * (u - cx) - sa * (v - cy);
            const double y = y0 + cy + sa * (u - cx) + ca * (v - cy);
            const double fx = std::floor(x), fy = std::floor(y);
            // Interpolation also reads the right and lower neighbours, so both must exist; a
            // single pixel outside rejects the whole window.
            if (fx < 0 || fy < 0 || fx + 1 >= g.cols || fy + 1 >= g.rows) return {};
            const uint32_t ix = static_cast<uint32_t>(fx), iy = static_cast<uint32_t>(fy);
            const double wx = x - fx, wy = y - fy;
            auto p = [&](uint32_t xx, uint32_t yy) { return double(g.pixels[yy * g.cols + xx]); };
            const double val = (p(ix, iy) * (1 - wx) + p(ix + 1, iy) * wx) * (1 - wy) +
                               (p(ix, iy + 1) * (1 - wx) + p(ix + 1, iy + 1) * wx) * wy;
            win[v * cols + u] = static_cast<uint8_t>(std::lround(val));
        }
    // The preprocessing hands over full-contrast images with saturated ridges and valleys:
    // stretch the lower to the upper quartile over 0-255.
    std::vector<uint8_t> sorted(win);
    std::sort(sorted.begin(), sorted.end());
    // For 80 x 64 pixels these are the sorted values 1280 and 3840. With l = 100 and h = 150, a
    // grey of 120 becomes 20 x 255 / 50 = 102. If both are equal the window stays as it is, which
    // avoids a division by zero.
    const int32_t l = sorted[sorted.size() / 4], h = sorted[sorted.size() * 3 / 4];
    if (h > l)
        for (auto& px : win)
            px = static_cast<uint8_t>(std::clamp((px - l) * 255 / (h - l), 0, 255));
    return win;
}

FeatureUnit* printUnit(const FingerTemplate* t, const GreyImage& g, double x0, double y0, double degrees,
                       int32_t mode, uint32_t cols, uint32_t rows)
{
    const std::vector<uint8_t> win = printWindow(g, x0, y0, degrees, cols, rows);
    if (win.empty()) return nullptr;
    AlgImage* img = createImage(cols, rows, kAlgType8);
    std::memcpy(img->data, win.data(), win.size());
    FeatureUnit* unit = nullptr;
    const uint32_t rc = getFeature(&unit, img, 60, 100, mode, t, 0, nullptr, nullptr, 0);
    destroyImage(&img);
    // A unit left behind by a failed extraction is freed here, so the caller owns only what is
    // returned.
    if (rc != ALG_OK && unit != nullptr) freeFeatureUnit(&unit);
    return rc == ALG_OK ? unit : nullptr;
}

AlgImageData printImageRecord(std::vector<uint8_t>& px, uint32_t cols, uint32_t rows)
{
    AlgImageData d = {};
    // Borrowed, not copied: px must stay alive and keep its size while the record is in use.
    d.data = px.data();
    d.cols = static_cast<int16_t>(cols);
    d.rows = static_cast<int16_t>(rows);
    d.bits = 8;
    d.channels = 1;
    d.frame_count = 1;
    d.length = static_cast<uint32_t>(px.size());
    QualityResult q = {};
    getQuality(&d, &q);
    return d;
}
