// F-series image, manual base and navigation base through the MCU.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"
#include "platform/memory.h"

// Fetches images, finger-detect bases and navigation bases through the MCU, and arms finger
// detection. The image slots end in one function that either sends four DAC words with the command
// or uses the plain image command. A manual base is measured by arming the chip in manual mode and
// reading its reply, which is handed out raw, as finger-down thresholds, or both. A navigation
// base is cut from a fresh image, inside the SGX enclave or by the same routine outside it, and
// the temporary buffers are wiped on every path.
#define TARSEL_HU_IMAGE_PAYLOAD 10u // 01 00 and four DAC words

// Gives null when any link of the chain is missing, so callers need a single test before they use
// the context or the property.
static const Property* _TarselFSerProperty(const FpContext* context)
{
    if (context == nullptr || context->fingerPrint == nullptr) return nullptr;
    return context->fingerPrint->property;
}

// The image command with four DAC words after its 2-byte head.
static BOOL _TarselFSerMcuSendDacImage(FpContext* context, const UINT16* dacs, BYTE* buffer, UINT32 capacity,
                                       UINT32 ackTimeout, UINT32 dataInTimeout)
{
    // The bytes after the head start as zero and the loop fills them: 2 + 4 x 2 = 10 bytes, each
    // DAC low byte first, so 0x0123 goes out as 23 01.
    BYTE payload[TARSEL_HU_IMAGE_PAYLOAD] = {0x01, 0x00};
    for (UINT32 i = 0; i < FP_MCU_DAC_COUNT; ++i) {
        platform::StoreLe16(payload + 2 + 2 * i, dacs[i]);
        LOG_PRINT(LOG_LEVEL_TRACE, "image set dac[%d]: 0x%x", i, dacs[i]);
    }
    LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "param", payload, sizeof(payload), 16);
    // A copy, because the command takes the length by address. The callers learn only whether the
    // command succeeded, not this length.
    UINT32 length = capacity;
    if (!IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_IMAGE, payload, sizeof(payload), buffer, &length,
                         ackTimeout, dataInTimeout)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// Sends the context's DACs whatever the image layout, with timeouts chosen by the caller. The
// capacity isn't compared with the image size here, so the caller has to provide a large enough
// buffer.
BOOL _HUGetImage(FpContext* context, BYTE* buffer, UINT32 capacity, UINT32 ackTimeout, UINT32 dataInTimeout)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (!_TarselFSerMcuSendDacImage(context, context->defaultDac, buffer, capacity, ackTimeout,
                                    dataInTimeout))
        return FALSE;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselFSerMcuGetImageWith(FpContext* context, const UINT16* dacs, BYTE* buffer, UINT32 capacity)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _TarselFSerProperty(context);
    if (property == nullptr || buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Tested before anything is sent. A larger buffer is fine, and TarselFSerGetNavBase relies on
    // that when it adds room for sealing.
    if (capacity < FpGetImageSize(property)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return FALSE;
    }
    const UINT32 ack = GetAckTimeout(context);
    const UINT32 dataIn = GetDataInTimeout(context);
    // Null DACs select the plain image command; otherwise the four words travel in the command's
    // payload.
    const BOOL ok = dacs != nullptr
                        ? _TarselFSerMcuSendDacImage(context, dacs, buffer, capacity, ack, dataIn)
                        : _FpMcuGetImage(GetIoHub(context), buffer, capacity, ack, dataIn, nullptr);
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselFSerMcuGetImage(FpContext* context, HvImageRequest* reserved, BYTE* buffer, UINT32 capacity)
{
    (void)reserved; // the HV series' image request; the F family has none
    const Property* property = _TarselFSerProperty(context);
    // Only the H layout takes its DACs from the context. When the property is missing this is
    // false, so the context isn't dereferenced below and the called function reports the error.
    const bool dacHeader = property != nullptr && property->typeIndex == IMAGE_LAYOUT_H;
    return TarselFSerMcuGetImageWith(context, dacHeader ? context->defaultDac : nullptr, buffer, capacity);
}

BOOL TarselFSerGetImageForMP(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer, UINT32 capacity)
{
    (void)purpose;
    (void)reserved;
    return TarselFSerMcuGetImage(context, nullptr, buffer, capacity);
}

BOOL TarselFSerMcuGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw,
                                   UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity)
{
    return TarselFSerMcuManualBaseWith(context, base, baseSize, raw, rawCapacity, converted,
                                       convertedCapacity, nullptr);
}

BOOL TarselFSerMcuSwitchToFdtWith(FpContext* context, const UINT16* dacs, UINT32 mode, const BYTE* base,
                                  UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // No reply buffer is given and the data timeout is 0, because arming only waits for the
    // acknowledgement. Mode, base and size are passed on unchecked.
    const BOOL ok = _FpMcuSwitchToFdtModeDacs(GetIoHub(context), dacs, mode, base, size, nullptr, nullptr,
                                              GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return ok;
}

BOOL TarselFSerMcuManualBaseWith(FpContext* context, const BYTE* base, UINT32 baseSize, BYTE* raw,
                                 UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity,
                                 const UINT16* dacs)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _TarselFSerProperty(context);
    if (property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Guards the fixed arrays on the stack below, and the test on the property's own size does the
    // same for the reply.
    if (baseSize > TARSEL_FSER_MAX_BASE_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
        return FALSE;
    }
    const UINT32 expected = property->fdtBaseSize;
    // A size of 0 is allowed and sends no arming words; any other size must be the model's own.
    if ((baseSize != 0 && baseSize != expected) || expected > TARSEL_FSER_MAX_BASE_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, baseSize: %d", baseSize);
        return FALSE;
    }
    // The measured base is copied whole into each output, so a given output must hold it.
    if ((raw != nullptr && rawCapacity < expected) ||
        (converted != nullptr && convertedCapacity < expected)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return FALSE;
    }

    BYTE arm[TARSEL_FSER_MAX_BASE_SIZE] = {};
    // Keeps the threshold byte and sets the low byte to 0x80: 0x9612 becomes 0x9680, while a word
    // already in threshold form stays the same. With a null base and a size other than 0, the
    // words sent are zeros.
    if (base != nullptr)
        for (UINT32 at = 0; at + 2 <= baseSize; at += 2)
            platform::StoreLe16(arm + at,
                                static_cast<UINT16>((platform::LoadLe16(base + at) & 0xFF00) | 0x80));
    BYTE reply[TARSEL_FSER_MAX_BASE_SIZE] = {};
    // Goes in as the room in the reply and comes back as the length received.
    UINT32 received = expected;
    if (!_FpMcuSwitchToFdtModeDacs(GetIoHub(context), dacs, FP_FDT_MODE_MANUAL, arm, baseSize, reply,
                                   &received, GetAckTimeout(context), GetDataInTimeout(context))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // A short reply would leave zeros at the end of the buffer that would pass for measured
    // values, so any other length fails before the outputs are written.
    if (received != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad reply length: %u <=> %u", received, expected);
        return FALSE;
    }
    // Either output may be null. For a measured word of 0x012C, raw receives 0x012C and converted
    // 0x9680.
    if (raw != nullptr) std::memcpy(raw, reply, expected);
    if (converted != nullptr) {
        std::memcpy(converted, reply, expected);
        _TarselFSerConvertFdtDownBase(converted, expected);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselFSerGetNavBase(FpContext* context, BYTE* buffer, UINT32 capacity,
                          const TarselFSerNavWindow* window)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _TarselFSerProperty(context);
    const FpInterf* interf =
        context != nullptr && context->fingerPrint != nullptr ? context->fingerPrint->fpInterf : nullptr;
    if (property == nullptr || interf == nullptr || buffer == nullptr || window == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Two bytes a pixel plus the room sealing adds: a window of 14 rows by 108 columns needs 3024
    // bytes and gSealIncreaseLen on top.
    const UINT32 navSize = window->rows * window->columns * 2 + gSealIncreaseLen;
    if (capacity < navSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small: %d", capacity);
        return FALSE;
    }
    // The image buffer needs the sealing room too, since the cut is told this full size.
    const UINT32 imageSize = FpGetImageSize(property) + gSealIncreaseLen;
    auto* image = static_cast<BYTE*>(galloc(imageSize));
    auto* nav = static_cast<BYTE*>(galloc(navSize));
    // The chain stops at the first failure, so no image is requested unless both buffers exist and
    // the model has an image operation. Going through the table lets each transport use its own.
    BOOL ok = image != nullptr && nav != nullptr && interf->FpGetImage != nullptr &&
              interf->FpGetImage(context, nullptr, image, imageSize);
    if (ok) {
        // The cut lands in a buffer of its own, so that a failed one leaves the caller's as it was.
        const UINT32 result = SGX_SELECT_TWIN(
            "NavBaseFromImageUnify", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                // Both branches must pass the same window values in the same order, or the result
                // would depend on whether the enclave is in use.
                return EcallNavBaseFromImageUnify(id, out, image, imageSize, window->width, nav, navSize,
                                                  window->rows, window->columns, window->startRow,
                                                  window->startColumn, window->rowStep);
            },
            [&] {
                return NavBaseFromImageUnify(reinterpret_cast<UINT16*>(image), imageSize, window->width, nav,
                                             navSize, window->rows, window->columns, window->startRow,
                                             window->startColumn, window->rowStep);
            });
        // Only 0 counts as success, and the caller's buffer is written only then.
        ok = result == 0;
        if (ok) std::memcpy(buffer, nav, navSize);
    }
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // Reached on success and on failure alike. Both buffers can hold fingerprint data, so each is
    // wiped before it is freed; the null test covers the case where only one allocation succeeded.
    for (auto [memory, size] : {std::pair{image, imageSize}, std::pair{nav, navSize}}) {
        if (memory == nullptr) continue;
        platform::SecureZero(memory, size);
        gfree(memory);
    }
    if (ok) LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return ok;
}
