// Feeds arbitrary bytes to the image readers: those of diro-host (BMP and TIFF, told apart by the
// first bytes as diro-host does) and those of the simulated sensor's image source. An image that
// is read must hold exactly its rows x cols pixels; one that is refused says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sim/sim_image.h"
#include "tools/diro-host/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> b(data, data + size);
    Grey g;
    std::string why;
    if (decodeImage(b, &g, &why)) {
        if (g.cols == 0 || g.rows == 0 || g.px.size() != size_t{g.cols} * g.rows) std::abort();
    } else if (why.empty()) {
        std::abort();
    }

    const std::span<const uint8_t> file(data, size);
    for (auto read : {diro::sim::SimImageReadBmp, diro::sim::SimImageReadTiff}) {
        diro::sim::SimGreyImage img;
        std::string error;
        if (read(file, &img, &error)) {
            if (img.width <= 0 || img.height <= 0 ||
                img.pixels.size() != size_t(img.width) * size_t(img.height))
                std::abort();
        } else if (!img.empty() || error.empty()) {
            std::abort();
        }
    }
    return 0;
}
