// The in-process algorithm glue twins.
#include "driver/Common/Sgx/AlgModuleUnify.h"

#include <cstring>

#include "algorithm/match/alg_api.h"
#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "platform/endian.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

// Puts the capture logic in front of the preprocessing library: arguments are checked or adapted,
// the library is called, and its answer comes back as a result code. The two calls that take
// pixels, PreprocessorInit and PreProcessorUnify, give the library copies held in TeeBuffers,
// which are wiped and freed on return. Calibration data lives in the library and no state is kept
// here, so PreprocessLoadCalidata corrects a loaded blob in place through the library's own
// pointer. PreProcessorUnify does the main work, turning a 16-bit frame into an 8-bit image, a
// defect mask, and liveness and quality records.
constexpr UINT32 kVersionBufferBytes = 64;
// Library results that still deliver an image.
constexpr UINT32 kPreprocessWarnings[] = {50001, 10666, kPplibWarning};

// Only exact matches count. A warning code absent from the list makes PreProcessorUnify withhold
// the image and report kTeeAlgorithmFailed.
bool _IsPreprocessWarning(UINT32 code)
{
    for (UINT32 warning : kPreprocessWarnings)
        if (code == warning) return true;
    return false;
}

// The library's frame pipeline; the liveness switch is read from the liveness record, not taken
// from here.
UINT32 AlgPreprocess(const AlgImageData* input, const UINT32* enrolFlag, DefectMask* mask,
                     LivenessInfo* liveness, AlgImageData* output, QualityResult* quality,
                     UINT8 livenessSwitch, UINT8 mode)
{
    (void)livenessSwitch;
    // The cast keeps modes 0 to 127 as they are; a larger one arrives negative, for example 200 as
    // -56.
    return preprocessor(input, enrolFlag, mask, liveness, output, quality, static_cast<int8_t>(mode));
}

} // namespace

// The data pointer stays null until the caller sets it. The byte count comes from the parameter,
// not from header.length, and the header's result field is not carried over.
AlgImageData AlgImageRecordOf(const AlgImageHeader& header, UINT32 length)
{
    AlgImageData record = {};
    record.cols = header.cols;
    record.rows = header.rows;
    record.word = header.word;
    record.bits = header.bits;
    record.channels = header.channels;
    record.byte = header.byte;
    record.length = length;
    record.frame_count = header.frame_count;
    record.sensor_type = header.sensor_type;
    return record;
}

UINT32 PppParamInit(UINT32 presetIndex)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // Zero-filled, so the logged string is terminated as long as the library writes fewer than 64
    // bytes.
    char version[kVersionBufferBytes] = {};
    getAlgorithmVersion(version);
    LOG_PRINT(LOG_LEVEL_INFO, "algorithm version:%s", version);
    LOG_PRINT(LOG_LEVEL_DEBUG, "sensor type = %d", presetIndex);
    const UINT32 result = ppp_param_init(static_cast<int32_t>(presetIndex));
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

UINT32 PreprocessorInit(const void* record, UINT32 recordLength, const void* frame, UINT32 frameLength)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (record == nullptr || frame == nullptr || recordLength < kPreprocessInitColsOffset + 4) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    const auto* bytes = static_cast<const BYTE*>(record);
    const UINT32 rows = platform::LoadLe32(bytes + kPreprocessInitRowsOffset);
    const UINT32 cols = platform::LoadLe32(bytes + kPreprocessInitColsOffset);
    const UINT64 frameBytes = UINT64{rows} * cols * 2;
    // A zero row or column count gives a zero product and is refused here. A base frame of 100
    // rows and 80 columns needs 100 x 80 x 2 = 16000 bytes; a longer frame is accepted and its
    // excess ignored.
    if (frameBytes == 0 || frameBytes > frameLength) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    // The copy lives only until this function returns, so base.data must not be used after that.
    TeeBuffer copy(frameBytes);
    if (copy.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return static_cast<UINT32>(kTeeNoMemory);
    }
    std::memcpy(copy.get(), frame, frameBytes);
    PplibFrameRecord base = {};
    base.data = reinterpret_cast<const uint16_t*>(copy.get());
    base.rows = rows;
    base.cols = cols;
    const UINT32 result = preprocessor_init(&base);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

UINT32 PreprocessorExit()
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    preprocessor_exit();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

UINT32 PreprocessInitCalidata()
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    preprocess_init_calidata();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

UINT32 PreprocessLoadCalidata(const void* buffer, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const UINT32 result = preprocess_load_calidata(buffer, length);
    // The frame count of a stored blob is not covered by its checksums; the gain update averages
    // with it, so it is held to the count the update itself never exceeds.
    CalibParam* calib = preprocess_calib_param();
    // The count is looked at only after a successful load. Bounding it is not an error: the caller
    // still gets 0, and only the log shows that the value was changed.
    if (result == 0 && calib->framenum > kGainMaxFramenum) {
        LOG_PRINT(LOG_LEVEL_WARN, "framenum %u of the calibration data bounded to %u", calib->framenum,
                  kGainMaxFramenum);
        calib->framenum = kGainMaxFramenum;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

UINT32 PreprocessGetCalidataLen(UINT32* length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (length == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return static_cast<UINT32>(SEC_ERR_INVALID_PARAM);
    }
    *length = preprocess_get_calidata_len();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

UINT32 PreprocessSaveCalidata(void* buffer, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // The library takes the capacity by pointer. It gets a local variable, so anything it writes
    // back is dropped; callers learn the blob's size from PreprocessGetCalidataLen.
    UINT32 capacity = length;
    const UINT32 result = preprocess_save_calidata(buffer, &capacity);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Pixels and mask go through private buffers, but liveness and quality are the caller's own
// records and are passed straight on, so whatever the library leaves in them stays there even when
// the call fails.
INT32 PreProcessorUnify(const AlgImageHeader* header, UINT32 headerLength, const void* frame,
                        UINT32 frameLength, const UINT32* enrolFlag, void* mask, UINT32 maskLength,
                        LivenessInfo* liveness, UINT32 livenessLength, void* output, UINT32 outputLength,
                        QualityResult* quality, UINT8 livenessSwitch, UINT8 mode)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // Every length the copies below use is checked against the buffer it reads or fills.
    if (header == nullptr || frame == nullptr || enrolFlag == nullptr || mask == nullptr ||
        liveness == nullptr || output == nullptr || quality == nullptr ||
        headerLength < sizeof(AlgImageHeader) || maskLength < kPreprocessMaskBytes ||
        livenessLength < sizeof(LivenessInfo) || header->length == 0 || header->length > frameLength ||
        outputLength > header->length / 2) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // Two raw bytes become one output byte, so a raw frame of 16000 bytes yields 8000.
    const UINT32 outLength = header->length / 2;
    TeeBuffer maskWork(sizeof(DefectMask));
    TeeBuffer inData(header->length);
    TeeBuffer outData(outLength);
    // A TeeBuffer of size 0 holds a null pointer. A header length of 1 gives outLength 0, so a
    // null outData counts as a failed allocation only when bytes were asked for.
    if (maskWork.get() == nullptr || inData.get() == nullptr ||
        (outLength != 0 && outData.get() == nullptr)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return kTeeNoMemory;
    }
    AlgImageData in = AlgImageRecordOf(*header, header->length);
    std::memcpy(inData.get(), frame, header->length);
    in.data = inData.get();
    AlgImageData out = {};
    out.length = outLength;
    out.frame_count = header->frame_count;
    out.sensor_type = header->sensor_type;
    out.data = outData.get();

    UINT32 code = AlgPreprocess(&in, enrolFlag, reinterpret_cast<DefectMask*>(maskWork.get()), liveness, &out,
                                quality, livenessSwitch, mode);
    LOG_PRINT(LOG_LEVEL_DEBUG, "quality = %d, coverage = %d", quality->quality, quality->coverage);
    // Copied before the code is examined, so the caller gets the mask on failure too. The work
    // buffer is a whole DefectMask because the library is handed that type; only its leading part
    // goes out.
    std::memcpy(mask, maskWork.get(), kPreprocessMaskBytes);
    // Must come before the error test below: clearing a warning code is what lets the image be
    // copied out.
    if (_IsPreprocessWarning(code)) {
        LOG_PRINT(LOG_LEVEL_WARN, "preprocessor warning, ret = 0x%x", code);
        code = 0;
    }
    INT32 result = 0;
    if (code != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "preprocessor error, ret = 0x%x", code);
        result = kTeeAlgorithmFailed;
    } else if (outputLength != 0) {
        // outputLength may be less than outLength, in which case the caller gets only the start of
        // the image.
        std::memcpy(output, outData.get(), outputLength);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

UINT32 GetTptOverlapRate(const void*, const void*, const void*, UINT32, UINT32, UINT32*)
{
    return 100;
}
