// Library queries: the matching library's version and the quality of an 8-bit image.
#include "algorithm/match/alg_api.h"

#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/preprocess_state.h"

extern "C" {

void getQuality(AlgImageData* image, QualityResult* quality)
{
    const AlgScratchScope scratch;
    if (image == nullptr || image->data == nullptr || quality == nullptr) return;
    if (image->cols <= 0 || image->rows <= 0) return;
    const uint32_t cols = static_cast<uint32_t>(image->cols), rows = static_cast<uint32_t>(image->rows);
    if (cols * rows > kAlgMaxPixels || image->length < cols * rows) return;
    // The caller's pixels, read in place.
    AlgImage view = {cols, rows, cols, cols * rows, kAlgType8, image->data};
    const uint32_t config = preprocess_sensor_config();
    const uint32_t type = sensorConfigType(config);
    uint32_t q = 0, c = SensorTraitsOf(type).wholeFrameCoverage ? cols * rows : 0;
    computeQualityCoverage(&view, config, &q, &c);
    // Coverage is a percent: a whole-frame preset stays 100 rather than the low byte of a count.
    if (c > 100) c = 100;
    quality->quality = q & 0xFF;
    quality->coverage = c;
    image->quality = static_cast<uint8_t>(q);
    image->coverage = static_cast<uint8_t>(c);
}

uint32_t getAlgorithmVersion(char* buffer)
{
    if (buffer == nullptr) return NV_BAD_PARAM;
    // The version is a constant of the template object; no template is made for it.
    static_assert(sizeof(kTemplateVersion) == 20);
    for (uint32_t i = 0; i < sizeof(kTemplateVersion); ++i)
        buffer[i] = kTemplateVersion[i];
    return NV_OK;
}

} // extern "C"
