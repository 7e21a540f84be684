// Preprocessing entry points.
#include "algorithm/preprocess/preprocess_api.h"

#include <cstring>

#include "algorithm/preprocess/alg_scratch.h"
#include "algorithm/preprocess/preprocess_pipeline.h"
#include "algorithm/preprocess/preprocess_state.h"

extern "C" {

uint32_t preprocessor_init(const PplibFrameRecord* record)
{
    const AlgScratchScope scratch;
    if (record == nullptr) return kPplibBadParam;
    const PplibParams* p = preprocess_params();
    if (p->initialised == 0) return kPplibNotReady;
    const uint32_t config = preprocess_sensor_config();
    uint32_t* calibrated = preprocess_calibrated_flag();
    const uint32_t pixels = p->sensorRow * p->sensorCol;
    // The copy length comes from the record: it must be exactly one frame of the sensor.
    if (record->data != nullptr && static_cast<uint64_t>(record->rows) * record->cols != pixels)
        return kPplibBadParam;
    *calibrated = 0;
    if (record->data == nullptr) return 0xFFFFFFFF;

    AlgImage* image = nullptr;
    uint32_t quality = 0, coverage = 0;
    const uint32_t r = preprocess_frame(&image, record->data, static_cast<int32_t>(pixels * 2),
                                        preprocess_calib_param(), config, calibrated, p->thresholdSelectBmp,
                                        &quality, &coverage, nullptr, nullptr, nullptr, nullptr);
    destroyImage(&image);
    if (*calibrated == 1) return kPplibOk;
    // A refused base frame is a failure, not the pipeline's plain 0.
    return r != kPplibOk ? r : kPplibNotReady;
}

uint32_t preprocessor(const AlgImageData* input, const uint32_t* enrolFlag, DefectMask* mask,
                      LivenessInfo* liveness, AlgImageData* output, QualityResult* quality, int8_t mode)
{
    const AlgScratchScope scratch;
    if (input == nullptr || output == nullptr) return kPplibBadParam;
    const PplibParams* p = preprocess_params();
    if (p->initialised == 0 || *preprocess_calibrated_flag() != 1) return kPplibNotReady;
    const uint32_t pixels = p->sensorRow * p->sensorCol;
    // Both copy lengths come from the caller's records: the input must be one frame of the
    // sensor, and the output copy may not read past the image.
    if (input->data == nullptr || output->data == nullptr || input->length != pixels * 2 ||
        output->length > pixels)
        return kPplibBadParam;

    CalibParam* calib = preprocess_calib_param();
    calib->modeWord = mode == 1 ? 2 : 0;
    const uint32_t config = preprocess_sensor_config();
    QualityResult local{};
    QualityResult* q = quality != nullptr ? quality : &local;
    AlgImage* image = nullptr;
    const uint32_t r = preprocess_frame(&image, reinterpret_cast<const uint16_t*>(input->data),
                                        static_cast<int32_t>(input->length), calib, config,
                                        preprocess_calibrated_flag(), p->thresholdSelectBmp, &q->quality,
                                        &q->coverage, enrolFlag, mask, liveness, nullptr);
    if (r != kPplibNoMemory && r != kPplibBadParam) {
        output->quality = static_cast<uint8_t>(q->quality);
        output->coverage = static_cast<uint8_t>(q->coverage);
    }
    if (image != nullptr) {
        std::memcpy(output->data, image->data, output->length);
        destroyImage(&image);
    }
    return r;
}

} // extern "C"
