// The in-process HV-series twins.
#include "driver/Common/Sgx/TarselHVSerUnify.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvBase.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvDacAdj.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

#define HV_CHIP_TYPE_FNHV 24u
#define HV_CHIP_TYPE_HUHV 29u

INT32 HVDacDynamicAdjustInitUnify(UINT16 dacOtp, UINT16 tcodeOtp)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property& property = gTeeState.property;
    UINT32 chipType = 0;
    if (property.typeIndex == IMAGE_LAYOUT_HU_HV) {
        chipType = HV_CHIP_TYPE_HUHV;
    } else if (property.typeIndex == IMAGE_LAYOUT_FN_HV) {
        chipType = HV_CHIP_TYPE_FNHV;
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "sensor not support!");
        return kHvDacSensorNotSupported;
    }
    // Filled by position: height comes before width, and tcode before the DAC, the reverse of this
    // function's parameters. Both are UINT16, so a swap would compile unnoticed.
    const DacDynamicAdjustInitParam param = {chipType, property.height, property.width,
                                             tcodeOtp, dacOtp,          DAC_ADJUST_TYPE_POSITIVE};
    // Nothing is returned from the set-up, so 0 below does not prove that it took the values; the
    // adjustment step tests that itself.
    HVDacDynamicAdjustArgInit(&param);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

INT32 HVDacDynamicAdjustUnify(const void* image, const void* baseImage, UINT32 size, UINT16 rows,
                              UINT16 columns, UINT16* dac, UINT64 reserved, UINT16 defaultDac)
{
    (void)reserved;
    DacDynamicAdjustArg state = {};
    HVDacDynamicGetAdjustArg(&state);
    // Computed in 64 bits because 65535 x 65535 x 2 is 8,589,672,450, which would wrap in 32 bits
    // and could pass the size test.
    const UINT64 stepBytes = UINT64{rows} * columns * 2;
    const UINT64 stateBytes = UINT64{state.row} * state.col * 2;
    // The caller's window and the dimensions kept in the state are tested separately, since they
    // come from different sources and either may be the larger.
    if (image == nullptr || baseImage == nullptr || dac == nullptr || stepBytes > size || stateBytes > size) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // Without a set-up (tcode 0 or no OTP details) a step would hand back DAC 0.
    if (!HVDacDynamicAdjustReady()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "dac adjust not initialised");
        return SEC_ERR_INVALID_PARAM;
    }
    // Both buffers take the full size, so image and baseImage must each have that many readable
    // bytes, even when the window is smaller.
    TeeBuffer first(size), second(size);
    if (first.get() == nullptr || second.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return kTeeNoMemory;
    }
    std::memcpy(first.get(), image, size);
    std::memcpy(second.get(), baseImage, size);
    // Starts from the DAC in the state and is updated in place by the step. The caller's *dac is
    // assigned only afterwards, so the early returns leave it alone.
    auto current = static_cast<UINT16>(state.dac_data_h_dynamic);
    HVDefaultDacDynamicAdjust(reinterpret_cast<const UINT16*>(first.get()),
                              reinterpret_cast<const UINT16*>(second.get()), rows, columns, &current,
                              defaultDac);
    *dac = current;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

INT32 HvIsImageBaseVaild(UINT8 rows, UINT8 columns, const void* image, const void* base, UINT32 size,
                         UINT16 threshold)
{
    (void)size;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const UINT32 bytes = gTeeState.imageBytes;
    // The product cannot overflow: 255 x 255 x 2 is 130,050.
    if (image == nullptr || base == nullptr || UINT32{rows} * columns * 2 > bytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return 0;
    }
    // The copies take the kept image byte count, not the size argument, so both inputs must have
    // that many readable bytes.
    TeeBuffer first(bytes), second(bytes);
    if (first.get() == nullptr || second.get() == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "malloc error!");
        return kTeeNoMemory;
    }
    std::memcpy(first.get(), image, bytes);
    std::memcpy(second.get(), base, bytes);
    // The result shares the return value with kTeeNoMemory, so callers should compare it with 1.
    const UINT8 valid = is_img_base_valid(rows, columns, reinterpret_cast<const UINT16*>(first.get()),
                                          reinterpret_cast<const UINT16*>(second.get()), threshold);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return valid;
}
