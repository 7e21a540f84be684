// HV-series image, finger-detect and manual-base commands through the MCU.
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"

#include <cstring>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/TarselHVSerUnify.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvDacAdj.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSer.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"

// Builds the HV-series command payloads, sends them through IoHubMcuSendCmd and passes the result
// back to the caller. An image capture writes register 0x022C, sends the image command, optionally
// runs one DAC adjustment step on the new image, then writes the register again; the adjusted
// words stay in the caller's array, ready for the next capture. Finger-detect and manual-base
// commands share one payload builder and differ in their code byte, command number and whether a
// reply is read. Model differences are decided at run time from the property's typeIndex.
#define HV_DAC_HEADER_SIZE (TARSEL_HV_DAC_COUNT * 2u)
#define HV_SETUP_ADJUSTING 0x05u // register 0x022C's low byte while the adjustment runs
#define HV_SETUP_PLAIN 0x0Au

// A NULL result covers both a missing context and a context without its chip model, so callers
// need one test before they read the property.
static const Property* _HvProperty(const FpContext* context)
{
    if (context == nullptr || context->fingerPrint == nullptr) return nullptr;
    return context->fingerPrint->property;
}

static bool _HvIsHu(const FpContext* context)
{
    const Property* property = _HvProperty(context);
    return property != nullptr && property->typeIndex == IMAGE_LAYOUT_HU_HV;
}

// The low byte goes first: HV_SETUP_PLAIN with high byte 0x03 is sent as 0A 03.
static BOOL _HvWriteSetup(FpContext* context, BYTE low, BYTE high)
{
    const BYTE value[2] = {low, high};
    return FpMcuWriteReg(context, HV_REG_IMAGE_SETUP, value, sizeof(value));
}

// The four low DACs as a command header.
static UINT32 _HvLowDacHeader(const FpContext* context, BYTE header[HV_DAC_HEADER_SIZE])
{
    // DAC i takes bytes 2i and 2i + 1, so four DACs fill the 8-byte header; a DAC of 151 (0x0097)
    // is stored as 97 00. The context is read without a test, so callers must have checked it.
    for (UINT32 i = 0; i < TARSEL_HV_DAC_COUNT; ++i)
        platform::StoreLe16(header + 2 * i, context->dacL[i]);
    return HV_DAC_HEADER_SIZE;
}

// The header of the manual-base command: HuHv's four low DACs, FnHv none.
static UINT32 _HvDacHeader(const FpContext* context, BYTE header[HV_DAC_HEADER_SIZE])
{
    // A size of 0 leaves the header buffer unused: _HvFdtPayload then puts the base directly after
    // the flag.
    return _HvIsHu(context) ? _HvLowDacHeader(context, header) : 0;
}

// code, flag, the header when given, then the base when given.
static std::vector<BYTE> _HvFdtPayload(BYTE code, BYTE flag, const BYTE* header, UINT32 headerSize,
                                       const BYTE* base, UINT32 baseSize)
{
    // With a full base both models reach 26 bytes: FnHv manual base is 2 + 24 (12 areas), HuHv is
    // 2 + 8 header bytes + 16 (8 areas).
    std::vector<BYTE> payload = {code, flag};
    if (header != nullptr && headerSize != 0) payload.insert(payload.end(), header, header + headerSize);
    // Pointer and size are both tested because the manual-base path passes a valid pointer with
    // size 0 when no base is to be sent.
    if (base != nullptr && baseSize != 0) payload.insert(payload.end(), base, base + baseSize);
    return payload;
}

static BOOL _HvMcuGetImage(IoHub* hub, const HvImageRequest* request, BYTE* buffer, UINT32 size,
                           UINT32 ackTimeout, UINT32 dataInTimeout)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // The DAC limit must be checked before the payload is filled: the array has room for 2 + 2 * 4
    // = 10 bytes and the loop below trusts dacCount.
    if (hub == nullptr || buffer == nullptr || request == nullptr || request->dacCount > HV_IMAGE_MAX_DACS ||
        (request->dacCount != 0 && request->dacWords == nullptr)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BYTE mode = request->plainMode != 0 ? HV_IMAGE_MODE_PLAIN : HV_IMAGE_MODE_REVERSE;
    // Bit 6 is independent of the capture mode: plain 0x01 becomes 0x41 and reverse 0x81 becomes
    // 0xC1.
    mode = static_cast<BYTE>(request->modeBit6 != 0 ? mode | HV_IMAGE_MODE_BIT6 : mode & ~HV_IMAGE_MODE_BIT6);
    BYTE payload[2 + 2 * HV_IMAGE_MAX_DACS] = {mode, request->selectFirst != 0 ? request->selectA
                                                                               : request->selectB};
    for (UINT32 i = 0; i < request->dacCount; ++i) {
        platform::StoreLe16(payload + 2 + 2 * i, request->dacWords[i]);
        LOG_PRINT(LOG_LEVEL_TRACE, "image set dac[%d]: 0x%x", i, request->dacWords[i]);
    }
    UINT32 length = size;
    // Only the DAC words in use are sent, so the payload is 4 bytes with one DAC and 10 with four.
    if (!IoHubMcuSendCmd(hub, FP_MCU_CMD_IMAGE, payload, 2u + 2u * request->dacCount, buffer, &length,
                         ackTimeout, dataInTimeout)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselHvSerMcuGetImage(FpContext* context, HvImageRequest* request, BYTE* buffer, UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _HvProperty(context);
    if (property == nullptr || buffer == nullptr || request == nullptr ||
        (property->typeIndex != IMAGE_LAYOUT_FN_HV && property->typeIndex != IMAGE_LAYOUT_HU_HV)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "GetIoHub return NULL");
        return FALSE;
    }
    // Tested before the first register write, so a refused buffer leaves the chip's image set-up
    // untouched.
    if (size < FpGetImageSize(property)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return FALSE;
    }
    const bool hu = property->typeIndex == IMAGE_LAYOUT_HU_HV;
    // Whatever the caller put in these three fields is overwritten; it picks the row select only
    // through selectFirst. Since dacCount is set here too, dacWords must hold one word on FnHv and
    // four on HuHv.
    request->selectA = hu ? 3 : 6;
    request->selectB = hu ? 1 : 16;
    request->dacCount = hu ? 4 : 1;

    // hvOtpFlag affects only the register value written before the capture; whether the adjustment
    // step runs afterwards depends on adjustDac alone.
    const bool adjusting = request->adjustDac != 0 && context->hvOtpFlag != 0;
    if (!_HvWriteSetup(context, adjusting ? HV_SETUP_ADJUSTING : HV_SETUP_PLAIN, 0x03)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (!_HvMcuGetImage(hub, request, buffer, size, GetAckTimeout(context), GetDataInTimeout(context))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // A failed step leaves the DAC words as they were; the image stands either way.
    if (request->adjustDac != 0)
        TarselHvSerDynamicAdjustDac(context, buffer, request->baseImage, request->dacWords, size);
    // The low byte returns to the plain value whether or not an adjustment ran, and the high byte
    // goes from 0x03 to 0x02. If this write fails the caller gets FALSE although the buffer
    // already holds the image and the DAC words may have changed.
    if (!_HvWriteSetup(context, HV_SETUP_PLAIN, 0x02)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselHvSerMcuGetImageForMP(FpContext* context, INT32 purpose, PVOID baseImage, BYTE* buffer,
                                 UINT32 size)
{
    // The interface table is tested as well because the DAC set is fetched through one of its
    // slots.
    if (context == nullptr || context->fingerPrint == nullptr || context->fingerPrint->fpInterf == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The zeroed request leaves adjustDac at 0, so no adjustment step follows and the base image
    // set below is carried but not read.
    HvImageRequest request = {};
    request.plainMode = 1;
    request.baseImage = static_cast<const BYTE*>(baseImage);
    UINT32 dacPurpose = HV_DAC_PURPOSE_FLAT;
    // Purposes 1 and 2 give row select 6 on FnHv and 3 on HuHv; any other value leaves selectFirst
    // at 0, which gives 16 and 1.
    if (purpose == 1 || purpose == 2) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "openshort get image");
        request.selectFirst = 1;
        dacPurpose = HV_DAC_PURPOSE_OPEN_SHORT;
    } else {
        LOG_PRINT(LOG_LEVEL_DEBUG, "flatend get image");
    }
    // Four words are enough for either model; FnHv sends only the first.
    UINT16 dacs[TARSEL_HV_DAC_COUNT] = {};
    const FpInterf* interf = context->fingerPrint->fpInterf;
    // An image without its DAC set would be taken at DAC 0.
    if (interf->FpGetDacByPurpose == nullptr || !interf->FpGetDacByPurpose(context, dacPurpose, dacs)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    request.dacWords = dacs;
    return TarselHvSerMcuGetImage(context, &request, buffer, size);
}

// Finger-detect down (mode 1) or up (mode 2); no reply is awaited.
static BOOL _HvMcuSwitchToFdtMode(IoHub* hub, UINT32 mode, const BYTE* header, UINT32 headerSize,
                                  const BYTE* base, UINT32 baseSize, UINT32 ackTimeout)
{
    // This test also catches a context without a hub, since the caller passes the result of
    // GetIoHub on unchecked.
    if (hub == nullptr || (mode != FP_FDT_MODE_DOWN && mode != FP_FDT_MODE_UP)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const bool down = mode == FP_FDT_MODE_DOWN;
    const bool present = base != nullptr && baseSize != 0;
    if (present)
        LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, down ? "switch to fdt down" : "switch to fdt up", base, baseSize, 16);
    // The flag and the base size come from the same test, so a flag of 1 means base bytes follow
    // and 0 means the payload ends after the header.
    const std::vector<BYTE> payload = _HvFdtPayload(down ? HV_FDT_CODE_DOWN : HV_FDT_CODE_UP, present ? 1 : 0,
                                                    header, headerSize, base, present ? baseSize : 0);
    // The shift binds tighter than the OR: down (1) sets bit 1 of the command and up (2) sets bit
    // 2.
    const UINT16 cmd = static_cast<UINT16>(FP_MCU_CMD_FDT_BASE | mode << 1);
    const BOOL ok = IoHubMcuSendCmd(hub, cmd, payload.data(), static_cast<UINT32>(payload.size()), nullptr,
                                    nullptr, ackTimeout, 0);
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return ok;
}

static BOOL _HuHvSwitchToFdt(FpContext* context, UINT32 mode, const BYTE* base, UINT32 baseSize)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // The context must be tested before the header is built, because that reads its low DACs.
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BYTE header[HV_DAC_HEADER_SIZE] = {};
    const UINT32 headerSize = _HvLowDacHeader(context, header);
    if (!_HvMcuSwitchToFdtMode(GetIoHub(context), mode, header, headerSize, base, baseSize,
                               GetAckTimeout(context))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL HuHvSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 baseSize)
{
    return _HuHvSwitchToFdt(context, FP_FDT_MODE_DOWN, base, baseSize);
}

BOOL HuHvSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 baseSize)
{
    return _HuHvSwitchToFdt(context, FP_FDT_MODE_UP, base, baseSize);
}

static BOOL _HvMcuGetFdtManualBase(IoHub* hub, UINT32 plainCode, const BYTE* header, UINT32 headerSize,
                                   const BYTE* base, UINT32 baseSize, BYTE* reply, UINT32* replySize,
                                   UINT32 ackTimeout, UINT32 dataInTimeout)
{
    // A base pointer is required even when baseSize is 0; the caller meets this with its own
    // zero-filled buffer.
    if (hub == nullptr || base == nullptr || reply == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Unlike the down and up commands, the flag is 1 here whatever the base size.
    const std::vector<BYTE> payload =
        _HvFdtPayload(plainCode != 0 ? HV_FDT_CODE_MANUAL_PLAIN : HV_FDT_CODE_MANUAL, 1, header, headerSize,
                      base, baseSize);
    LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, "switch to fdt manual", base, baseSize, 16);
    const UINT16 cmd = static_cast<UINT16>(FP_MCU_CMD_FDT_BASE | FP_FDT_MODE_MANUAL << 1);
    // replySize carries the buffer's capacity in and the received byte count out, which the caller
    // compares with the expected size.
    if (!IoHubMcuSendCmd(hub, cmd, payload.data(), static_cast<UINT32>(payload.size()), reply, replySize,
                         ackTimeout, dataInTimeout)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

BOOL TarselHvSerMcuGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* out,
                                    UINT32 outSize, BYTE* reserved, UINT32 plainCode)
{
    (void)reserved;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _HvProperty(context);
    if (property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 expected = property->fdtBaseSize;
    // With 24 bytes expected, 26 stops here as not supported, 12 stops at the next test as
    // invalid, and 0 and 24 pass.
    if (baseSize > expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
        return FALSE;
    }
    if (baseSize != 0 && baseSize != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, baseSize: %d", baseSize);
        return FALSE;
    }
    // The measured base is copied whole into a given output, so one that cannot hold it is refused.
    if ((outSize != 0 || out != nullptr) && outSize < expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
        return FALSE;
    }
    if (plainCode > 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, OutBufferSize2: %d", plainCode);
        return FALSE;
    }
    // Working on own buffers means a NULL base with the full size is sent as zeros, and the
    // caller's output stays unwritten until the reply length has been checked.
    std::vector<BYTE> arm(expected, 0), reply(expected, 0);
    if (base != nullptr) std::memcpy(arm.data(), base, expected);
    BYTE header[HV_DAC_HEADER_SIZE] = {};
    const UINT32 headerSize = _HvDacHeader(context, header);
    UINT32 received = expected;
    BOOL ok =
        _HvMcuGetFdtManualBase(GetIoHub(context), plainCode, header, headerSize, arm.data(), baseSize,
                               reply.data(), &received, GetAckTimeout(context), GetDataInTimeout(context));
    // A short answer would hand the caller zero words for a measurement.
    if (ok && received != expected) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad reply length: %u <=> %u", received, expected);
        ok = FALSE;
    }
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (out != nullptr) std::memcpy(out, reply.data(), expected);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselHvSerDynamicAdjustDac(FpContext* context, const BYTE* image, const BYTE* baseImage,
                                 UINT16* dacWords, UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _HvProperty(context);
    if (property == nullptr || image == nullptr || baseImage == nullptr || dacWords == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT16 rows = property->height, columns = property->width;
    // The step works on a copy of the first word, so a failure leaves the caller's DAC words
    // unchanged.
    UINT16 dac = dacWords[0];
    // Both branches take the same arguments and update the same local DAC; only the place of
    // execution differs. The result starts as a failure value, and anything but 0 ends the step
    // below.
    const UINT32 result = SGX_SELECT_TWIN(
        "HVDacDynamicAdjustUnify", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallHVDacDynamicAdjustUnify(id, out, image, baseImage, size, rows, columns, &dac, 0,
                                                kHvDefaultDacH);
        },
        [&] {
            return HVDacDynamicAdjustUnify(image, baseImage, size, rows, columns, &dac, 0, kHvDefaultDacH);
        });
    if (result != 0) return FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "calibrated dac_h:0x%x default_dac_h:0x%x", dac, kHvDefaultDacH);
    if (property->typeIndex != IMAGE_LAYOUT_HU_HV) {
        dacWords[0] = dac;
    } else {
        // HuHv updates the whole set from the one new DAC, so dacWords must have four entries
        // here, while FnHv needs only one.
        dynamic_dac_adjust_set_dacH(dac, dacWords);
        LOG_PRINT(LOG_LEVEL_TRACE, "current dac value: 0x%x 0x%x 0x%x 0x%x", dacWords[0], dacWords[1],
                  dacWords[2], dacWords[3]);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}
