// The per-model operation set of the F family.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerChipConfig.h"
#include "platform/endian.h"

// Turns a model's constant description, and for the configuration the sensor's OTP bytes, into
// what the driver works with: the finger-detect set-up record, a checksummed chip configuration,
// event flags and the raw sample size. The configuration builder is the only function here that
// changes shared state: it stores tcode, diff, offset and DACs in the context for later captures
// and mode switches. It edits a heap copy, so the model's stored blob stays as it is and the
// caller owns the result.
#define TARSEL_INT_FLAG_1024 0x400u // a flag the event does not name; it passes through

BOOL TarselFSerModelGetFdtInitParam(FpContext* context, FdtInitParam* param, const TarselFSerModel* model)
{
    if (!CheckPointers(3, context, param, model)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BYTE record[TARSEL_FDT_INIT_PARAM_SIZE];
    std::memcpy(record, model->fdtInitParam, sizeof(record));
    UINT16 areas = 0;
    // Only the low byte of the register is kept, so 0x010C would give 12. A failed read or a zero
    // leaves the count the model stored.
    if (_TarselFSerGetFdtAreaNum(model->blob, &areas) && areas != 0) record[0] = static_cast<BYTE>(areas);
    std::memcpy(static_cast<void*>(param), record, sizeof(record));
    return TRUE;
}

BOOL TarselFSerModelGetChipConfig(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                                  UINT32* configSize, const TarselFSerModel* model)
{
    if (context == nullptr || otp == nullptr || otpSize == 0 || model == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (config == nullptr || configSize == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "out buffer is NULL");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "otpsize=%d", otpSize);

    // From here on these locals mean "edit this register", with 0 for "leave it", while the
    // context receives either the OTP values or the defaults.
    UINT16 tcode = 0, diff = 0;
    if (model->readTcode(otp, otpSize, &tcode, &diff)) {
        context->tcode = tcode;
        context->diff = diff;
    } else {
        LOG_PRINT(LOG_LEVEL_WARN, "use default tcode and diff, 0x%x, 0x%x", model->defaultTcode,
                  model->defaultDiff);
        context->tcode = model->defaultTcode;
        context->diff = model->defaultDiff;
        tcode = diff = 0; // the blob keeps its stored values
    }

    // When the model has no offset byte, or it cannot be read, context->fdtOffset keeps its
    // earlier value and the blob is not edited.
    UINT8 offset = 0;
    if (model->offsetByte >= 0) {
        if (_TarselFSerGetFdtOffsetFromOtp(otp, otpSize, static_cast<UINT8>(model->offsetByte), &offset)) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "get fdt offset: %d", offset);
            context->fdtOffset = offset;
        } else {
            LOG_PRINT(LOG_LEVEL_WARN, "get fdt offset faild");
            offset = 0;
        }
    }

    if (model->readDacs != nullptr) {
        UINT16 dacs[TARSEL_DAC_COUNT] = {};
        // DACs the OTP cannot give leave both sets as they were.
        if (model->readDacs(otp, otpSize, dacs, sizeof(dacs))) {
            std::memcpy(context->defaultDac, dacs, sizeof(dacs));
            std::memcpy(context->currentDac, dacs, sizeof(dacs));
        }
    }

    // The context is already updated here, so a failed allocation returns FALSE with the new
    // values in place and *config untouched.
    auto* blob = static_cast<ChipConfig*>(galloc(sizeof(ChipConfig)));
    if (blob == nullptr) return FALSE; // the allocator has said so
    std::memcpy(blob->bytes, model->blob, CHIP_CONFIG_SIZE);
    // The stored blob has 0 in its last word, so the copy needs its checksum even when no edit
    // follows. The sum leaves out that last word itself.
    platform::StoreLe16(blob->bytes + CHIP_CONFIG_SIZE - 2,
                        ChipConfigChecksum(blob->bytes, CHIP_CONFIG_WORDS - 1));
    // Each edit logs its own failure and leaves the blob valid.
    if (tcode != 0) _TarselFSerModifyImageTcode(blob->bytes, tcode, nullptr);
    // An OTP diff of 21 (0x15) gives the word 0x1580.
    if (diff != 0) _TarselFSerModifyFdtDelta(blob->bytes, TarselFSerThresholdWord(diff), nullptr);
    // A zero offset skips the edit, so the model's shift is never written on its own.
    if (offset != 0)
        _TarselFSerModifyFdtOffset(blob->bytes, static_cast<UINT16>(offset + model->offsetShift), nullptr);
    *config = blob;
    *configSize = CHIP_CONFIG_SIZE;
    return TRUE;
}

static UINT32 _TarselFSerIntFlag(UINT32 status, TarselIntMapping mapping)
{
    // The switch compares the whole word, so 3 (bits 1 and 2 together) falls to the default and
    // reads as a chip reset. 130, which is 128 with 2, is the one combination listed.
    const bool f = mapping == TARSEL_INT_MAP_F;
    switch (status) {
    case 0:
    case 32:
    case 64:
        return 0;
    case 1:
        return 1;
    case 2:
        return f ? FDT_FLAG_INTERRUPT : FDT_FLAG_DOWN;
    case 4:
        return 2;
    case 8:
        return 4;
    case 16:
        return 0x100;
    case 128:
    case 130:
        return FDT_FLAG_REVERSE;
    case 256:
        return f ? FDT_FLAG_CHIP_RESET : FDT_FLAG_BASE;
    case 512:
        return f ? FDT_FLAG_CHIP_RESET : FDT_FLAG_UP;
    case 1024:
        if (mapping == TARSEL_INT_MAP_STANDARD_1024) return TARSEL_INT_FLAG_1024;
        return FDT_FLAG_CHIP_RESET;
    default:
        return FDT_FLAG_CHIP_RESET;
    }
}

BOOL TarselFSerModelParseInt(FpContext* context, UINT32 status, UINT32* flags, TarselIntMapping mapping)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || flags == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *flags = _TarselFSerIntFlag(status, mapping);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselFSerModelGetImageSampleSize(FpContext* context, UINT32* size)
{
    const Property* property =
        context != nullptr && context->fingerPrint != nullptr ? context->fingerPrint->property : nullptr;
    // A payload of 0 is refused below, so no caller is given a size that covers just the 4 bytes
    // added for the CRC.
    const UINT32 payload = ImageRestructPayloadSize(property);
    if (size == nullptr || payload == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *size = payload + 4;
    return TRUE;
}
