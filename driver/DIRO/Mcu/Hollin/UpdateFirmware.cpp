// The Hollin firmware update's images, version tests and writes.
#include "driver/DIRO/Mcu/Hollin/UpdateFirmware.h"

#include <cstring>

#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Mcu/Hollin/Hollin.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/text.h"

// Compares the version an MCU reports with the names of the built-in images, and writes the
// application or the IAP when asked to. UpdateInApp, UpdateInIap and UpdateInTestiap only return a
// code and write no firmware; WriteApp and WriteIap do the writing and expect the caller to have
// followed that code. Both writers pack the image body into a blob, send it in pieces and reset
// the MCU, WriteApp only after the MCU has accepted a MAC of the blob. Tests and writers read the
// same table, gHollinFirmware, and pick the IAP through HollinIapImage, so the image compared is
// the image written while table and bus setting stay unchanged.
#define HOLLIN_CHECK_KEY_MAC 32u
#define HOLLIN_CHIP_TARSEL "TARSEL"
#define HOLLIN_CHIP_BRENLOE "Brenloe"

extern const BYTE RealtekAppImage[];
extern const UINT32 RealtekAppImageSize;
extern const BYTE HollinUsbIapImage[];
extern const UINT32 HollinUsbIapImageSize;
extern const BYTE HollinSpiIapImage[];
extern const UINT32 HollinSpiIapImageSize;

// The application image the driver carries is of another platform: an MCU of this one is told
// "platform is wrong" and is not updated.
const HollinAppFirmware AppFirmware = {RealtekAppImage, RealtekAppImageSize, 0};

// Read afresh on each call, and the images are borrowed, so whatever it points at must outlive the
// update. The app pointer is dereferenced without a test and must not be null.
HollinFirmwareImages gHollinFirmware = {&AppFirmware, HollinUsbIapImage, HollinUsbIapImageSize,
                                        HollinSpiIapImage, HollinSpiIapImageSize};

// While this is null GetChipName fails, and UpdateInApp then answers HOLLIN_UPDATE_MISMATCH for an
// MCU whose chip prefix differs from the application image's.
const FingerPrint* (*gHollinChipLookup)(UINT32 chipId) = nullptr;

// ---------------------------------------------------------------------------------------------
// Images and names

BOOL HollinImageVersion(const BYTE* image, UINT32 size, McuFirmwareVersion* version)
{
    char name[MCU_VERSION_NAME_SIZE];
    if (!FirmwareImageName(image, size, name, sizeof(name)) || !ExtractFirmwareVersion(name, version)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

void HollinIapImage(const BYTE** image, UINT32* size)
{
    // The bus comes from the driver's environment, not from the version the MCU reports; the tests
    // compare the bus digit separately.
    const bool spi = gEnviroment.spiBus != 0;
    *image = spi ? gHollinFirmware.spiIap : gHollinFirmware.usbIap;
    *size = spi ? gHollinFirmware.spiIapSize : gHollinFirmware.usbIapSize;
}

// The versions of the application image and of the IAP image for the bus, logged.
static BOOL _ImageVersions(McuFirmwareVersion* app, McuFirmwareVersion* iap)
{
    const BYTE* iapImage = nullptr;
    UINT32 iapSize = 0;
    HollinIapImage(&iapImage, &iapSize);
    // The first image without a usable name ends the work, so after FALSE one or both outputs may
    // be unset and the callers return before reading them.
    if (!HollinImageVersion(gHollinFirmware.app->image, gHollinFirmware.app->size, app)) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "new app version: %s", app->name);
    if (!HollinImageVersion(iapImage, iapSize, iap)) return FALSE;
    LOG_PRINT(LOG_LEVEL_INFO, "new iap version: %s", iap->name);
    return TRUE;
}

static bool _Same(const char* a, const char* b)
{
    return _stricmp(a, b) == 0;
}

// Two version numbers equal but for their first character (the bus digit).
static bool _SameFromSecond(const char* a, const char* b)
{
    // Stepping over the first character of an empty string would read behind its terminator, so an
    // empty number is compared whole and equals only another empty one. Otherwise "10020" and
    // "20020" count as the same.
    if (a[0] == '\0' || b[0] == '\0') return _Same(a, b);
    return _Same(a + 1, b + 1);
}

BOOL IsSecPlatform(const McuFirmwareVersion* version)
{
    return version != nullptr && _Same(version->platform, HOLLIN_PLATFORM_SEC);
}

// An IAP passes only with the secure platform name and one of the two known chip prefixes, both
// compared without regard to case. UpdateInApp asks this before it lets the application be erased,
// since the IAP is needed to write the next one.
BOOL IsIapLegal(const McuFirmwareVersion* iap)
{
    if (iap == nullptr) return FALSE;
    if (!IsSecPlatform(iap)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid platform(%s)", iap->platform);
        return FALSE;
    }
    if (!_Same(iap->chip, HOLLIN_CHIP_TARSEL) && !_Same(iap->chip, HOLLIN_CHIP_BRENLOE)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid prefix(%s)", iap->chip);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Version tests

static BOOL _CheckNewAppVersionOk(const char* current, const char* a, const char* b, UINT32 direction)
{
    if (current == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "read_version is NULL");
        return FALSE;
    }
    if (a == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "file_version is NULL");
        return FALSE;
    }
    if (b == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "other_file_version is NULL");
        return FALSE;
    }
    // Only A is held against the MCU's bus digit; B's first character is never looked at when the
    // lengths agree.
    if (current[0] != a[0]) {
        LOG_PRINT(LOG_LEVEL_ERROR, "USB/SPI not match");
        return FALSE;
    }
    const size_t lengthA = std::strlen(a);
    const size_t lengthB = std::strlen(b);
    // The longer number is the higher one, whatever its digits. With direction 0, A "100123"
    // against B "10099" gives TRUE here, while a text comparison from the third character would
    // put "0123" below "099".
    if (lengthA != lengthB) return (lengthA > lengthB) == (direction == 0);
    if (_stricmp(a, b) == 0) return TRUE;
    // The bus digit and the one after it are not compared.
    const size_t skip = lengthA < 2 ? lengthA : 2;
    // Both strings have the same length by now, so the skip stays inside B as well as A.
    const bool bGreater = _stricmp(b + skip, a + skip) > 0;
    // Direction says which side the application is on: 0 when it is A, 1 when it is B. A "10034"
    // and B "10029" with direction 0 compare "029" with "034", B is not greater, and the result is
    // TRUE; swapped and with direction 1, B is greater and the result is TRUE again.
    return bGreater == (direction != 0);
}

BOOL CheckNewAppVersionOk(const char* current, const char* a, const char* b, UINT32 direction)
{
    const BOOL result = _CheckNewAppVersionOk(current, a, b, direction);
    LOG_PRINT(LOG_LEVEL_INFO, "ret = %d", result);
    return result;
}

BOOL GetChipName(McuContext* context, char* name)
{
    if (context == nullptr || name == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The sensor is reset before its id is read, so a call disturbs a sensor in use. UpdateInApp
    // comes here only when the chip prefixes differ.
    if (!McuResetFingerPrint(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "reset Fingerprint failed");
        return FALSE;
    }
    UINT32 chipId = 0;
    if (!McuGetChipId(context, &chipId)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get chipId failed");
        return FALSE;
    }
    // The low byte of the id is dropped for the lookup: 0x12345 is looked up as 0x123. The error
    // line below still prints the full id.
    const FingerPrint* fingerPrint = gHollinChipLookup != nullptr ? gHollinChipLookup(chipId >> 8) : nullptr;
    if (fingerPrint == nullptr || fingerPrint->property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "finger print module not found, chipid: 0x%x", chipId);
        return FALSE;
    }
    // At most 47 bytes are copied, which leaves room for the terminator; the caller's buffer must
    // hold HOLLIN_CHIP_NAME_SIZE bytes.
    const size_t length = strnlen(fingerPrint->property->name, HOLLIN_CHIP_NAME_SIZE - 1);
    std::memcpy(name, fingerPrint->property->name, length);
    name[length] = '\0';
    return TRUE;
}

UINT32 UpdateInApp(McuContext* context, const McuFirmwareVersion* current)
{
    McuFirmwareVersion app;
    McuFirmwareVersion iap;
    // The null test comes first, so the images are not parsed without a version to compare them
    // with.
    if (current == nullptr || !_ImageVersions(&app, &iap)) return HOLLIN_UPDATE_BAD_NAME;
    if (!_Same(current->platform, app.platform)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "platform is wrong");
        return HOLLIN_UPDATE_MISMATCH;
    }
    // A differing prefix alone does not rule the image out: the sensor's own model name may still
    // match it. On that path the numbers are not tested for equality, so an MCU with the right
    // number but another prefix can still be updated.
    if (!_Same(current->chip, app.chip)) {
        LOG_PRINT(LOG_LEVEL_WARN, "version prefix not match");
        char chipName[HOLLIN_CHIP_NAME_SIZE] = {};
        if (!GetChipName(context, chipName)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "get chipName failed");
            return HOLLIN_UPDATE_MISMATCH;
        }
        if (!_Same(chipName, app.chip)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "chipName: %s --- prefix: %s", chipName, app.chip);
            return HOLLIN_UPDATE_MISMATCH;
        }
    } else if (_SameFromSecond(current->number, app.number)) {
        return HOLLIN_UPDATE_NONE;
    }
    // The application is replaced only if a legal IAP is at hand and the application's number is
    // not below that IAP's; otherwise the MCU keeps what it runs.
    return IsIapLegal(&iap) && CheckNewAppVersionOk(current->number, app.number, iap.number, 0)
               ? HOLLIN_UPDATE_APP
               : HOLLIN_UPDATE_NONE;
}

UINT32 UpdateInIap(const McuFirmwareVersion* current)
{
    McuFirmwareVersion app;
    McuFirmwareVersion iap;
    if (current == nullptr || !_ImageVersions(&app, &iap)) return HOLLIN_UPDATE_BAD_NAME;
    if (!_Same(current->platform, iap.platform) || !_Same(current->chip, iap.chip))
        return HOLLIN_UPDATE_MISMATCH;
    // A differing number leads to an IAP write in either direction, older or newer, as long as the
    // bus digit agrees. The application is considered only once the MCU reports the built-in IAP's
    // number.
    if (!_Same(current->number, iap.number))
        return current->number[0] == iap.number[0] ? HOLLIN_WRITE_IAP : HOLLIN_UPDATE_MISMATCH;
    // The IAP is current: what is written next is the application, which must be this MCU's.
    if (!_Same(current->platform, app.platform) || !_Same(current->chip, app.chip)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "application image of another platform or chip: %s", app.name);
        return HOLLIN_UPDATE_MISMATCH;
    }
    // The IAP is passed as A and the application as B, hence direction 1, the reverse of
    // UpdateInApp.
    return IsSecPlatform(&iap) && CheckNewAppVersionOk(current->number, iap.number, app.number, 1)
               ? HOLLIN_WRITE_APP
               : HOLLIN_UPDATE_MISMATCH;
}

UINT32 UpdateInTestiap(const McuFirmwareVersion* current)
{
    const BYTE* image = nullptr;
    UINT32 size = 0;
    HollinIapImage(&image, &size);
    McuFirmwareVersion iap;
    if (current == nullptr || !HollinImageVersion(image, size, &iap)) return HOLLIN_UPDATE_BAD_NAME;
    LOG_PRINT(LOG_LEVEL_INFO, "new iap version: %s", iap.name);
    // The number is not compared, so a test IAP of the right chip is replaced whatever its
    // version. The platform is held against the plain name, not against the one in the IAP image.
    return _Same(current->chip, iap.chip) && _Same(current->platform, HOLLIN_PLATFORM)
               ? HOLLIN_WRITE_IAP
               : HOLLIN_UPDATE_MISMATCH;
}

// ---------------------------------------------------------------------------------------------
// Writes

// The blob of an image's body in a new buffer; NULL for an image without a body of its own.
static BYTE* _MakeBlob(const BYTE* image, UINT32 size, UINT32* blobLength)
{
    const BYTE* body = nullptr;
    UINT32 length = 0;
    // The bound keeps the blob length from overflowing and lets the body length pass to Crc32 as a
    // positive INT32.
    if (!FirmwareImageBody(image, size, &body, &length) || length > 0x7FFFFFFFu - HOLLIN_FW_BLOB_HEAD)
        return nullptr;
    auto* blob = static_cast<BYTE*>(galloc0(HOLLIN_FW_BLOB_HEAD + length));
    if (blob == nullptr) return nullptr;
    platform::StoreLe32(blob + 4, length);
    platform::StoreLe32(blob + 8, Crc32(body, static_cast<INT32>(length)));
    // The head's own checksum covers the length and the body checksum, so both must be stored
    // before it is computed.
    platform::StoreLe32(blob, Crc32(blob + 4, 8));
    std::memcpy(blob + HOLLIN_FW_BLOB_HEAD, body, length);
    *blobLength = HOLLIN_FW_BLOB_HEAD + length;
    // The caller owns the buffer and releases it with gfree; the length is set only on success.
    return blob;
}

static BOOL _WriteFw(McuContext* context, const BYTE* data, UINT32 length, UINT32 area)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    BYTE piece[HOLLIN_FW_PIECE_HEAD + HOLLIN_FW_PIECE];
    BOOL result = TRUE;
    UINT32 sent = 0;
    while (sent < length) {
        // Repeated before each piece, so it covers the whole transfer and not just its start.
        if (context->device != nullptr) ActivateDevice(context->device, TRUE);
        // A body of 1000 bytes makes a blob of 1012, sent as pieces of 256, 256, 256 and 244 bytes
        // at offsets 0, 256, 512 and 768. The offsets count from the blob's head, not from the
        // body.
        const UINT32 count = length - sent < HOLLIN_FW_PIECE ? length - sent : HOLLIN_FW_PIECE;
        platform::StoreLe32(piece, sent);
        platform::StoreLe32(piece + 4, count);
        platform::StoreLe32(piece + 8, area);
        std::memcpy(piece + HOLLIN_FW_PIECE_HEAD, data + sent, count);
        if (!IoHubMcuSendCmd(GetIoHub(context), kMcuCmdWriteFw, piece, HOLLIN_FW_PIECE_HEAD + count, nullptr,
                             nullptr, GetAckTimeout(context), GetDataInTimeout(context))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            result = FALSE;
            // The first failed piece ends the transfer without a retry, and a later call starts
            // again at offset 0.
            break;
        }
        sent += count;
        LOG_PRINT(LOG_LEVEL_TRACE, "total: 0x%x, bytes left: 0x%x", length, length - sent);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Steps 3 to 6 of WriteApp: the MCU's check of the blob written, and its reset into it.
static BOOL _CheckApp(McuContext* context, const BYTE* blob, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_INFO, "check firmware...");
    BYTE mac[HOLLIN_CHECK_KEY_MAC] = {};
    // Without the check key there is no check: the MCU has not taken the application.
    if (!McuFirmwareMac(blob, length, mac)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "the application was written but not checked: not taken");
        return FALSE;
    }
    BYTE answer[4] = {};
    UINT32 answerLength = sizeof(answer);
    const BOOL sent = IoHubMcuSendCmd(GetIoHub(context), kMcuCmdCheckFw, mac, sizeof(mac), answer,
                                      &answerLength, GetAckTimeout(context), GetDataInTimeout(context));
    // Wiped before the result is looked at, so that a failed command leaves no MAC on the stack
    // either.
    SecureZeroMemory(mac, sizeof(mac));
    if (!sent) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // A short answer counts as a refusal, and the length is tested first because the load needs
    // all four bytes.
    if (answerLength < sizeof(answer) || platform::LoadLe32(answer) == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check firmware failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "check firmware suc");
    LOG_PRINT(LOG_LEVEL_INFO, "update app suc, reset mcu...");
    // A failed reset is only logged: the MCU has accepted the application by then, so the result
    // stays TRUE.
    if (!McuResetMcu(context, 0)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return TRUE;
}

BOOL WriteApp(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const HollinAppFirmware* app = gHollinFirmware.app;
    // The image is checked before anything is sent, so a damaged one leaves the MCU untouched.
    if (!CheckFirmware(app->image, app->size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check app crc failed, do not update");
        return FALSE;
    }
    UINT32 length = 0;
    BYTE* blob = _MakeBlob(app->image, app->size, &length);
    BOOL result = blob != nullptr && _WriteFw(context, blob, length, HOLLIN_AREA_APP);
    if (!result)
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    else
        result = _CheckApp(context, blob, length);
    // The blob must live until _CheckApp is done, because the MAC is taken over the same bytes
    // that were written.
    gfree(blob);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL WriteIap(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE* image = nullptr;
    UINT32 size = 0;
    HollinIapImage(&image, &size);
    UINT32 length = 0;
    // An image that fails its check gives no blob, and the null blob then skips the write and
    // leads to the failure branch.
    BYTE* blob = CheckFirmware(image, size) ? _MakeBlob(image, size, &length) : nullptr;
    const BOOL result = blob != nullptr && _WriteFw(context, blob, length, HOLLIN_AREA_IAP);
    if (result) {
        LOG_PRINT(LOG_LEVEL_INFO, "update iap suc");
        // No check command follows an IAP write; the reset comes directly after the last piece,
        // and its failure does not change the result.
        if (!McuResetMcu(context, 0)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
    gfree(blob);
    return result;
}
