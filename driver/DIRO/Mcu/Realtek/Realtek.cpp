// The Realtek MCU back end.
#include "driver/DIRO/Mcu/Realtek/Realtek.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "driver/Common/Crc.h"
#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/PskUnify.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/Io.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/Realtek/RealtekIap.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/text.h"
#include "seclibs/sourceall/sourcecode/seccipher.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

// USB writes go out in blocks of exactly this size. McuWriteRaw pads the last block with zeros, so
// a receiver cannot take the number of bytes on the wire for the message length.
#define REALTEK_USB_BLOCK 64u
#define REALTEK_PLATFORM "RTSEC"
#define REALTEK_ERASE_ARGUMENT 50u
#define REALTEK_EC_ACK_TIMEOUT_MS 500u
#define REALTEK_EC_DATA_TIMEOUT_MS 1000u
#define REALTEK_NV7450_TYPE_INDEX 11u
// Bounds each of the two loops of _ProcessPsk separately. A start-up that ends without a key can
// therefore make six key checks and three key writes.
#define REALTEK_PSK_TRIES 3u
#define REALTEK_ERASE_PAUSE_MS 100u
// Room beyond the caller's output size in a key read. An answer somewhat longer than the output
// can still be received, recognised as too long and reported as REALTEK_ERR_ANSWER_SIZE. With an
// output of 100 bytes the answer buffer has 164.
#define REALTEK_PSK_ANSWER_SLACK 64u
#define REALTEK_PSK_WRITE_ANSWER_SIZE 512u
#define REALTEK_ERR_ANSWER_SIZE (-0x900002) // an item answer longer than the output or without a body

// The block writer behind McuWriteRaw on USB. It is a variable, so another writer with the same
// signature can be put here. McuWriteRaw reads it once per call and treats null as a failed write.
IoWriteRawFn gMcuUsbPipeWrite = UsbWriteRaw;

// ---------------------------------------------------------------------------------------------
// Framing

BOOL McuWriteRaw(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length)
{
    if (context == nullptr || ioTarget == nullptr || buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // SPI gets the whole buffer in one call, with no blocks and no padding. Everything below is
    // for USB.
    if (gEnviroment.spiBus) return SpiWriteRaw(context, ioTarget, buffer, length);
    IoWriteRawFn write = gMcuUsbPipeWrite;
    UINT32 sent = 0;
    // Each pass copies at most 64 bytes into a fresh zeroed block and sends the full block. For
    // 130 bytes the blocks carry 64, 64 and 2 data bytes, the last followed by 62 zeros. Only the
    // data bytes are added to the sent count, so the loop ends exactly at length. A length of 0
    // sends nothing and succeeds, and a failure part-way leaves the earlier blocks already sent.
    while (sent < length) {
        BYTE block[REALTEK_USB_BLOCK] = {};
        const UINT32 count = length - sent < REALTEK_USB_BLOCK ? length - sent : REALTEK_USB_BLOCK;
        std::memcpy(block, buffer + sent, count);
        if (write == nullptr || !write(context, ioTarget, block, REALTEK_USB_BLOCK)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "bytes to send: %d, bytes send: %d", length, sent);
            return FALSE;
        }
        sent += count;
    }
    return TRUE;
}

// Packages go out on USB only.
static BOOL _WriteUsbPackage(McuContext* context, WDFIOTARGET ioTarget, const BYTE* package, UINT32 length)
{
    if (!gEnviroment.usbBus) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
        return FALSE;
    }
    return McuWriteRaw(context, ioTarget, package, length);
}

// The command writer of the I/O table. It only checks its arguments: McuWriteCmdPackage builds the
// package and gets _WriteUsbPackage as the way out, which leads to McuWriteRaw. The payload
// pointer must not be null even when the length is 0. A null ioTarget is not tested here but
// refused by McuWriteRaw.
static BOOL SendCmd(PVOID context, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload, UINT32 length,
                    UINT32 checksum)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || payload == nullptr || length > MCU_PACKAGE_MAX_PAYLOAD) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BOOL result = McuWriteCmdPackage(static_cast<McuContext*>(context), ioTarget, cmd, payload, length,
                                           checksum, _WriteUsbPackage);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// The TLS counterpart of SendCmd, with the same way out through _WriteUsbPackage. A record may
// have at most 65,535 bytes. A longer one is refused as a whole and never split here.
static BOOL WriteTls(PVOID context, WDFIOTARGET ioTarget, const BYTE* record, UINT32 length)
{
    if (context == nullptr || ioTarget == nullptr || record == nullptr || length > 0xFFFFu) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return McuWriteTlsPackage(static_cast<McuContext*>(context), ioTarget, record, length, _WriteUsbPackage);
}

// ---------------------------------------------------------------------------------------------
// Receive path

static BOOL RecvPackage(McuContext* context, const BYTE* bytes, UINT32 length)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Nothing received is no error: the call succeeds without touching the message being
    // assembled.
    if (bytes == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "empty package");
        return TRUE;
    }
    // A package that comes while a message is half received is refused.
    if (!McuRecvPackage(context, bytes, length, FALSE)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Built-in firmware images

extern const BYTE RealtekAppImage[];
extern const UINT32 RealtekAppImageSize;
extern const BYTE RealtekIapImage[];
extern const UINT32 RealtekIapImageSize;

// The self-check and the update steps reach the images through this table and not through the
// arrays. Whoever points an entry at another image must change the size with it, because the
// checks of the image rely on the pair.
RealtekFirmwareImages gRealtekFirmware = {RealtekAppImage, RealtekAppImageSize, RealtekIapImage,
                                          RealtekIapImageSize};

// Handed to McuForceUpdateOnce by _UpdateFirmware. It lives outside the MCU context, so it keeps
// its value when a re-enumeration frees the context and creates a new one.
UINT32 gRealtekForcedUpdateDone = 0;

// The parsed name of a built-in image.
static BOOL _ImageVersion(const BYTE* image, UINT32 size, McuFirmwareVersion* version)
{
    char name[MCU_VERSION_NAME_SIZE];
    return FirmwareImageName(image, size, name, sizeof(name)) && ExtractFirmwareVersion(name, version);
}

// ---------------------------------------------------------------------------------------------
// Operations

static BOOL InterruptIsr(McuContext* context)
{
    (void)context;
    LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
    return FALSE;
}

// Only the low byte of the argument is sent: REALTEK_ERASE_ARGUMENT goes out as 0x32, and 0x132
// would do the same. No answer buffer is given and the data time-out is 0, so TRUE rests on the
// acknowledgement alone and carries no report of how the erase ended.
BOOL RTSMcuEraseApp(McuContext* context, UINT32 argument)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE payload[2] = {0x00, static_cast<BYTE>(argument & 0xFF)};
    BOOL result = IoHubMcuSendCmd(GetIoHub(context), kMcuCmdEraseApp, payload, sizeof(payload), nullptr,
                                  nullptr, GetAckTimeout(context), 0);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return result;
}

// The application erase, tried once more after a failure.
static BOOL _EraseAppTwice(McuContext* context)
{
    if (RTSMcuEraseApp(context, REALTEK_ERASE_ARGUMENT)) return TRUE;
    LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return RTSMcuEraseApp(context, REALTEK_ERASE_ARGUMENT);
}

// The erase after which the MCU comes back in its loader: the device re-enumerates.
static BOOL _EraseAppForLoader(McuContext* context, UINT32* reenum, const char* failedText,
                               const char* doneText)
{
    // *reenum is raised only after an erase that succeeded. After two failures it keeps its value,
    // so the caller is not told to expect a re-enumeration that will not come.
    if (!_EraseAppTwice(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s", failedText);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "%s", doneText);
    *reenum = 1;
    return TRUE;
}

// Everything that can fail without touching the MCU comes before the first erase: reading and
// parsing its version, comparing the platform, and parsing the name of the built-in image. An MCU
// of another platform, or a built-in image whose name cannot be read, therefore ends in FALSE with
// the application still in place.
static BOOL _SelfCheck(McuContext* context, UINT32* reenum)
{
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "firmware version: %s", text);
    McuFirmwareVersion mcu;
    if (!ExtractFirmwareVersion(text, &mcu)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (_stricmp(mcu.platform, REALTEK_PLATFORM) != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "platform not match, %s <=> %s", mcu.platform, REALTEK_PLATFORM);
        return FALSE;
    }
    McuFirmwareVersion image;
    if (!_ImageVersion(gRealtekFirmware.app, gRealtekFirmware.appSize, &image)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The loader, the test loader included: the firmware update goes on from here. Erasing the
    // application of a test loader would re-enumerate the device at every start.
    if (IsIapMode(&mcu)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "In IAP continue.");
        return TRUE;
    }
    if (_stricmp(mcu.mode, "APP") == 0) {
        // The test is for sameness and not for order. Any other version number leads to the erase,
        // after which the update in loader mode writes the built-in application.
        if (IsSameVersionNumber(mcu.name, image.name)) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "APP is same.");
            return TRUE;
        }
        LOG_PRINT(LOG_LEVEL_INFO, "erase APP...");
        return _EraseAppForLoader(context, reenum, "erase app failed", "erase APP done");
    }
    // A test build of the application.
    return _EraseAppForLoader(context, reenum, "erase TESTAPP/FARFRRAPP failed",
                              "erase TESTAPP/FARFRRAPP done");
}

// Unlike UpdateFirmware, this does not clear *reenum. The caller must set it to 0 beforehand,
// because the check writes it only when an erase has succeeded.
static BOOL SelfCheck(McuContext* context, UINT32* reenum)
{
    LOG_PRINT(LOG_LEVEL_INFO, "enter");
    if (context == nullptr || reenum == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BOOL result = _SelfCheck(context, reenum);
    LOG_PRINT(LOG_LEVEL_INFO, "exit");
    return result;
}

// The first value is sent twice, around the second: (1, 0) goes out as the bytes 1, 0, 1. Both
// values are cut to their low byte. The time-outs are fixed ones of this command and do not follow
// those of the context.
static BOOL SetEcCtrl(McuContext* context, UINT32 first, UINT32 second)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE payload[3] = {static_cast<BYTE>(first), static_cast<BYTE>(second), static_cast<BYTE>(first)};
    if (!IoHubMcuSendCmd(GetIoHub(context), kMcuCmdEcCtrl, payload, sizeof(payload), nullptr, nullptr,
                         REALTEK_EC_ACK_TIMEOUT_MS, REALTEK_EC_DATA_TIMEOUT_MS)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

static BOOL SwitchToSleepMode(McuContext* context, McuSleepParam* param)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, param)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (gEnviroment.spiBus) {
        LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
        return FALSE;
    }
    // The mode byte has two parts. The base is 0x60 for the sensor type with index 11 and 0x00 for
    // the others, also when no property is set. Then 0x08 is added when fdtWake is exactly 1, and
    // 0x0C for every other value. Type 11 with fdtWake 1 gives 0x68, and another type with fdtWake
    // 0 gives 0x0C.
    BYTE code = context->property != nullptr && context->property->typeIndex == REALTEK_NV7450_TYPE_INDEX
                    ? 0x60
                    : 0x00;
    code |= param->fdtWake == 1 ? 0x08 : 0x0C;
    // The command is sent with a two-byte answer buffer, but the content is not looked at. The
    // result tells only whether the exchange worked.
    BYTE answer[2] = {};
    UINT32 answerLength = sizeof(answer);
    BOOL result = IoHubMcuSendCmd(GetIoHub(context), kMcuCmdSleepMode, &code, 1, answer, &answerLength,
                                  GetAckTimeout(context), GetDataInTimeout(context));
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Firmware update

#define REALTEK_FW_CHUNK 256u
#define REALTEK_FW_CHUNK_HEAD 8u      // u32 offset, u32 length
#define REALTEK_FW_MAX_LENGTH 0xDFF0u // the loader keeps the rest of the application area
#define REALTEK_FW_CHECK_SIZE 44u     // u32 0, u32 length, u32 CRC-32, HMAC-SHA-256
#define REALTEK_FW_KEY_SIZE 32u
#define REALTEK_PSK_BUFFER 64u
#define REALTEK_UPDATE_APP_TRIES 5u
#define REALTEK_IAP_NAME_BUFFER 64u
#define REALTEK_IAP_TAG_BYTE 4094u // bytes 4,094 and 4,095 of the loader's body must be erased

// The request names the number of bytes wanted: the length of the built-in loader's name plus its
// CRC, since this is the size of the flag block UpdateIAP writes. The buffer is cleared first, so
// the bytes an answer does not reach are zero. The caller must offer at least the requested size,
// which ProcessIap makes sure of with its limit on the name.
BOOL McuGetIapVersion(McuContext* context, BYTE* buffer, UINT32 size)
{
    if (context == nullptr || buffer == nullptr || gRealtekFirmware.iap == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    std::memset(buffer, 0, size);
    const BYTE payload[2] = {static_cast<BYTE>(gRealtekFirmware.iap[0] + FIRMWARE_IMAGE_CRC_SIZE), 0};
    UINT32 answerLength = size;
    return IoHubMcuSendCmd(GetIoHub(context), kMcuCmdIapVersion, payload, sizeof(payload), buffer,
                           &answerLength, GetAckTimeout(context), GetDataInTimeout(context));
}

// Sends two zero bytes and waits for the acknowledgement only. Once the loader is gone the MCU
// needs UpdateIapByRealtek before it can take an application again, so this belongs at the end of
// a check that found the loader wrong.
BOOL McuEraseIap(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE payload[2] = {0, 0};
    return IoHubMcuSendCmd(GetIoHub(context), kMcuCmdEraseIap, payload, sizeof(payload), nullptr, nullptr,
                           GetAckTimeout(context), 0);
}

// The loader's check with the application current: the flag block the MCU holds must be the
// built-in loader's name followed by the CRC-32 of the name; otherwise the loader is erased (the
// MCU then comes back in its download mode and gets the loader again).
static BOOL ProcessIap(McuContext* context, UINT32* reenum)
{
    const BYTE* iap = gRealtekFirmware.iap;
    // This limit keeps the three 64-byte buffers below within bounds. Name and CRC together fit
    // the answer, and a name that leaves room for the CRC also leaves a zero byte behind it, so
    // both names can be logged as strings.
    if (iap == nullptr || iap[0] + FIRMWARE_IMAGE_CRC_SIZE > REALTEK_IAP_NAME_BUFFER) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 n = iap[0];
    char fileName[REALTEK_IAP_NAME_BUFFER] = {};
    std::memcpy(fileName, iap + FIRMWARE_IMAGE_NAME_AT, n);
    BYTE answer[REALTEK_IAP_NAME_BUFFER] = {};
    const BOOL result = McuGetIapVersion(context, answer, sizeof(answer));
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // The answer is a name and a binary CRC: only the name's bytes are shown, as a text.
    char mcuName[REALTEK_IAP_NAME_BUFFER] = {};
    std::memcpy(mcuName, answer, n);
    LOG_PRINT(LOG_LEVEL_INFO, "iapVerMcu:%s------iapVerFile:%s", mcuName, fileName);
    // Both tests are needed. The comparison shows that the name is that of the built-in loader,
    // and the CRC shows that the flag block was written completely. The CRC is taken over the
    // MCU's own bytes, so a matching name with a damaged end still leads to the erase.
    if (std::memcmp(answer, fileName, n) == 0 && CheckFirmware(answer, n + FIRMWARE_IMAGE_CRC_SIZE)) {
        LOG_PRINT(LOG_LEVEL_INFO, "current firmware IAP version is up to date and crc check OK");
        return result;
    }
    const BOOL erased = McuEraseIap(context);
    if (!erased) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    *reenum = 1;
    return erased;
}

// Sends the body in 256-byte chunks, each with its offset and length, keeping the device powered.
static BOOL _WriteFw(McuContext* context, const BYTE* bytes, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    BYTE record[REALTEK_FW_CHUNK_HEAD + REALTEK_FW_CHUNK];
    BOOL result = TRUE;
    UINT32 written = 0;
    // Each record is a u32 offset, a u32 length and the data. A body of 592 bytes goes out as
    // offsets 0, 256 and 512 with lengths 256, 256 and 80, the last record being 88 bytes long.
    // The offset advances only after a chunk was accepted. A failure ends the transfer, and a new
    // attempt begins at offset 0 again.
    while (written < length) {
        if (context->device != nullptr) ActivateDevice(context->device, TRUE);
        const UINT32 chunk = length - written < REALTEK_FW_CHUNK ? length - written : REALTEK_FW_CHUNK;
        platform::StoreLe32(record, written);
        platform::StoreLe32(record + 4, chunk);
        std::memcpy(record + REALTEK_FW_CHUNK_HEAD, bytes + written, chunk);
        if (!IoHubMcuSendCmd(GetIoHub(context), kMcuCmdWriteFw, record, REALTEK_FW_CHUNK_HEAD + chunk,
                             nullptr, nullptr, GetAckTimeout(context), GetDataInTimeout(context))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            result = FALSE;
            break;
        }
        written += chunk;
        LOG_PRINT(LOG_LEVEL_TRACE, "total: 0x%x, bytes left: 0x%x", length, length - written);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// The preset key and the check key are wiped before they leave the stack.
BOOL McuFirmwareMac(const BYTE* body, UINT32 length, BYTE mac[32])
{
    BYTE psk[REALTEK_PSK_BUFFER] = {};
    UINT32 pskLength = 0;
    // A preset key that cannot be read does not end the method here. It is passed on with length
    // 0, and the status of the key derivation decides.
    if (PresetPskPskGet(psk, sizeof(psk), &pskLength) != SEC_OK) pskLength = 0;
    BYTE key[REALTEK_FW_KEY_SIZE] = {};
    // The derivation has two forms with the same arguments and the same status: the enclave call
    // and the in-process GetPmkHmac. Both write the 32-byte check key into the same local buffer,
    // so the steps after this do not depend on which one ran.
    const UINT32 status = SGX_SELECT_TWIN(
        "GetPmkHmac", kSgxCallFailed,
        [&](sgx_enclave_id_t id, UINT32* result) { return EcallGetPmkHmac(id, result, psk, pskLength, key); },
        [&] { return GetPmkHmac(psk, pskLength, key); });
    // Wiped before the status is looked at, so the failure path is covered too. The key buffer
    // below is wiped in the same way, after both branches have joined.
    SecureZeroMemory(psk, sizeof(psk));
    BOOL result = FALSE;
    if (status != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "production_get_pmk_hmac filaed with error:%x", status);
    } else {
        const INT32 hmac = SecHmacSha256(key, sizeof(key), body, length, mac);
        if (hmac != SEC_OK)
            LOG_PRINT(LOG_LEVEL_ERROR, "SecHmacSha256 filaed with error:%x", static_cast<UINT32>(hmac));
        else
            result = TRUE;
    }
    SecureZeroMemory(key, sizeof(key));
    return result;
}

// Writes the application and has the MCU check it. Without the check key or its HMAC the MCU is
// not asked to check and the write counts as failed: the MCU stays in its loader.
static BOOL _UpdateApp(McuContext* context)
{
    const BYTE* image = gRealtekFirmware.app;
    const UINT32 size = gRealtekFirmware.appSize;
    const BYTE* body = nullptr;
    UINT32 length = 0;
    // The order matters: the image's checksum is verified before its body is located, so nothing
    // is sent from a damaged image.
    if (!CheckFirmware(image, size) || !FirmwareImageBody(image, size, &body, &length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "firmware length: 0x%x", length);
    // The shortened length is used for everything that follows: the chunks, the length field, the
    // CRC-32 and the HMAC. They must all cover the same bytes, or the MCU's check would fail. At
    // the limit of 57,328 bytes there are 224 chunks, the last of 240 bytes.
    if (length > REALTEK_FW_MAX_LENGTH) {
        LOG_PRINT(LOG_LEVEL_WARN, "truncate firmware length to 0x%x", REALTEK_FW_MAX_LENGTH);
        length = REALTEK_FW_MAX_LENGTH;
    }
    if (!_WriteFw(context, body, length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "check firmware...");
    // The fields fill the record exactly: zero at 0, the length at 4, the CRC-32 at 8 and the
    // 32-byte HMAC from 12 to 43. A change to one of them must keep REALTEK_FW_CHECK_SIZE in step.
    BYTE record[REALTEK_FW_CHECK_SIZE] = {};
    platform::StoreLe32(record + 4, length);
    platform::StoreLe32(record + 8, Crc32(body, static_cast<INT32>(length)));
    if (!McuFirmwareMac(body, length, record + 12)) return FALSE;
    BYTE answer[4] = {};
    UINT32 answerLength = sizeof(answer);
    if (!IoHubMcuSendCmd(GetIoHub(context), kMcuCmdCheckFw, record, sizeof(record), answer, &answerLength,
                         GetAckTimeout(context), GetDataInTimeout(context))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The MCU answers a little-endian u32 in which 0 means that the check failed. The buffer
    // starts as zeros, so an answer without content counts as a failure and not as a success.
    if (platform::LoadLe32(answer) == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check firmware failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "check firmware suc");
    LOG_PRINT(LOG_LEVEL_INFO, "update app suc, reset mcu...");
    // A failed reset is only logged. The MCU has already accepted the application, and reporting a
    // failure would make _UpdateFirmware write the whole image again.
    if (!McuResetMcu(context, 0)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return TRUE;
}

static BOOL UpdateApp(McuContext* context, UINT32* updated)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || updated == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *updated = 0;
    const BOOL result = _UpdateApp(context);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// One call does one step, chosen by the mode the MCU reports, and *reenum asks for the next round.
// An outdated application is erased in the first round, the loader then gets the new one in the
// second, and in the third the application is current and ProcessIap looks at the loader.
static BOOL _UpdateFirmware(McuContext* context, UINT32* reenum)
{
    // The built-in application is verified before any branch can erase the one in the MCU. Without
    // this, a damaged image would cost the device its working application with nothing to replace
    // it.
    if (!CheckFirmware(gRealtekFirmware.app, gRealtekFirmware.appSize)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    char text[MCU_VERSION_NAME_SIZE];
    McuFirmwareVersion mcu;
    McuFirmwareVersion image;
    if (!McuGetFirmwareVersion(context, text, sizeof(text)) || !ExtractFirmwareVersion(text, &mcu) ||
        !_ImageVersion(gRealtekFirmware.app, gRealtekFirmware.appSize, &image)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "cur firmware version: %s", mcu.name);
    LOG_PRINT(LOG_LEVEL_INFO, "new app version: %s", image.name);
    if (_stricmp(mcu.mode, "APP") == 0) {
        // The forced update is asked for only when the versions are the same. With different
        // versions the update happens anyway, and the flag is not handed over.
        if (IsSameVersionNumber(mcu.name, image.name) && !McuForceUpdateOnce(&gRealtekForcedUpdateDone)) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "current firmware APP version is up to date, no need to update");
            return ProcessIap(context, reenum);
        }
        LOG_PRINT(LOG_LEVEL_INFO, "erase APP...");
        return _EraseAppForLoader(context, reenum, "erase app failed", "erase APP done");
    }
    if (IsIapMode(&mcu)) {
        LOG_PRINT(LOG_LEVEL_INFO, "update APP...");
        // Each try writes the complete image and has it checked again. Nothing is carried over
        // from a failed try. After the fifth failure *reenum is still 0 and the MCU stays in its
        // loader, where a later start can repeat the update.
        for (UINT32 retry = 0; retry < REALTEK_UPDATE_APP_TRIES; ++retry) {
            UINT32 updated = 0;
            if (UpdateApp(context, &updated)) {
                LOG_PRINT(LOG_LEVEL_INFO, "update APP done");
                *reenum = 1;
                return TRUE;
            }
            LOG_PRINT(LOG_LEVEL_ERROR, "updateAPP failed, retryCount:%d", retry);
        }
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (_stricmp(mcu.mode, "TESTAPP") == 0 || _stricmp(mcu.mode, "FARFRRAPP") == 0)
        return _EraseAppForLoader(context, reenum, "erase TESTAPP/FARFRRAPP failed",
                                  "erase TESTAPP/FARFRRAPP done");
    // A mode that is none of those above is left alone: success, with *reenum still 0.
    return TRUE;
}

static BOOL UpdateFirmware(McuContext* context, UINT32* reenum)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || reenum == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *reenum = 0;
    // *reenum was cleared just before, so the branches of _UpdateFirmware that need no
    // re-enumeration can leave it as it is.
    const BOOL result = _UpdateFirmware(context, reenum);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Writes a loader image together with the flag block that ProcessIap later compares: the name
// followed by the CRC-32 of the name. The body must have at least 4,096 bytes, because the two
// bytes at 4,094 and 4,095 are read, and both must be 0xFF. The image's own checksum is not
// verified here, so the caller does that first, as UpdateIapByRealtek does.
BOOL UpdateIAP(WDFUSBDEVICE usbDevice, const BYTE* image, UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "Entry");
    const BYTE* body = nullptr;
    UINT32 bodyLength = 0;
    BOOL result = FALSE;
    if (!FirmwareImageBody(image, size, &body, &bodyLength)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (bodyLength <= REALTEK_IAP_TAG_BYTE + 1 || body[REALTEK_IAP_TAG_BYTE] != 0xFF ||
               body[REALTEK_IAP_TAG_BYTE + 1] != 0xFF) {
        LOG_PRINT(LOG_LEVEL_ERROR, "IAP data not conform to the regulation!");
    } else {
        const UINT32 n = image[0];
        // The block exists only for the duration of the download and is freed right after it, so
        // IapDownload must not keep the pointer. If the allocation fails, nothing is downloaded
        // and the result stays FALSE.
        auto* flag = static_cast<BYTE*>(galloc0(n + FIRMWARE_IMAGE_CRC_SIZE));
        if (flag != nullptr) {
            std::memcpy(flag, image + FIRMWARE_IMAGE_NAME_AT, n);
            platform::StoreLe32(flag + n, Crc32(flag, static_cast<INT32>(n)));
            result = IapDownload(usbDevice, body, bodyLength, flag, n + FIRMWARE_IMAGE_CRC_SIZE);
            gfree(flag);
        }
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "Exit:0x%x", result);
    return result;
}

// Works with the USB device alone and needs no MCU context or command hub. The image is verified
// once for both tries, since a second look at the same bytes would give the same answer. A
// download that fails is repeated once from the start, and the second failure is final.
NTSTATUS UpdateIapByRealtek(WDFUSBDEVICE usbDevice)
{
    const BYTE* image = gRealtekFirmware.iap;
    const UINT32 size = gRealtekFirmware.iapSize;
    if (!CheckFirmware(image, size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check IAP firmware failed");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (UpdateIAP(usbDevice, image, size)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "update IAP success!");
        return STATUS_SUCCESS;
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "Update IAP failed! Try again!");
    if (UpdateIAP(usbDevice, image, size)) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "update IAP twice success!");
        return STATUS_SUCCESS;
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "Update IAP twice failed!");
    return STATUS_INVALID_DEVICE_STATE;
}

// ---------------------------------------------------------------------------------------------
// Key check at start-up

static UINT32 _Magnitude(UINT32 result)
{
    // Error codes are negative numbers carried in an unsigned type, and the log shows them without
    // the sign: 0xFF6FFFFE, which is -0x900002, is logged as 0x900002. Zero and positive results
    // pass unchanged. The subtraction is unsigned, so it is defined even for 0x80000000, which
    // maps to itself.
    return static_cast<INT32>(result) < 0 ? 0u - result : result;
}

// The enclave call and the in-process check take the same length and return the same kind of
// status, with 0 for a valid key. Callers compare with 0 and otherwise hand the value to
// _McuHoldsNoValidKey, which has to tell a failed call from an answer of the MCU.
static UINT32 _CheckKey(UINT32 sealedLength)
{
    auto ecall = [sealedLength](sgx_enclave_id_t id, UINT32* result) {
        return EcallPresetPskIsValidR(id, result, sealedLength);
    };
    auto twin = [sealedLength] { return PresetPskIsValidR(sealedLength); };
    return SGX_SELECT_TWIN("PresetPskIsValidR", kSgxCallFailed, ecall, twin);
}

// True for the results of a check that mean the MCU holds no key this machine can use: its items
// are missing, unreadable or do not match. A failure here (memory, a setting, the enclave call)
// says nothing about the MCU.
static bool _McuHoldsNoValidKey(UINT32 result)
{
    // The check returns its codes as UINT32. They are cast back so that they match the negative
    // constants below.
    switch (static_cast<INT32>(result)) {
    case SEC_ERR_PROVISION:       // the MCU's item does not match
    case SEC_ERR_PROTECT:         // its sealed key does not open on this machine
    case SEC_ERR_MCU_READ:        // it has no such item, or does not answer
    case SEC_ERR_MCU_DATA_FORMAT: // it answers another item
    case REALTEK_ERR_ANSWER_SIZE: // it answers too much or nothing
        return true;
    default:
        return false;
    }
}

// Steps 2 to 7 of the key check: TRUE with a valid key handed on. On FALSE, *mcuRefused tells
// whether the last failure was the MCU's answer (a refused write, or a fresh key it does not hold
// correctly) rather than a failure on this side.
static BOOL _ProcessPsk(McuContext* context, McuFirmwareVersion* version, bool* mcuRefused)
{
    // The version is read and parsed first because McuWriteKey needs it, and ProcessPsk later
    // takes the mode from it. The early returns leave *mcuRefused as the caller set it, which is
    // false, so none of them can lead to an erase.
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get firmware version fail");
        return FALSE;
    }
    if (!ExtractFirmwareVersion(text, version)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "cur firmware version: %s", text);
    UINT32 sealedLength = 0;
    if (!McuSealedKeyLength(&sealedLength)) return FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "sgxPskLen =%d", sealedLength);
    LOG_PRINT(LOG_LEVEL_INFO, "1.check psk if valid(total times:%d)", REALTEK_PSK_TRIES);
    // The key is checked up to three times before anything is written, so one failed exchange does
    // not replace a key that is good. These failures are logged only and do not set *mcuRefused,
    // since the writes below still have to be tried.
    for (UINT32 attempt = 1; attempt <= REALTEK_PSK_TRIES; ++attempt) {
        LOG_PRINT(LOG_LEVEL_INFO, "check times: %d", attempt);
        const UINT32 check = _CheckKey(sealedLength);
        if (check == 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "psk is valid!");
            return TRUE;
        }
        LOG_PRINT(LOG_LEVEL_ERROR, "production_check_psk_is_valid failed with ret:0x%x.", _Magnitude(check));
    }
    // A write counts only when the check after it succeeds. *mcuRefused is overwritten by each
    // failure, so the last one decides. If the MCU refuses the first two writes and the third
    // fails here for lack of memory, it ends as false and the application is kept.
    for (UINT32 attempt = 1; attempt <= REALTEK_PSK_TRIES; ++attempt) {
        LOG_PRINT(LOG_LEVEL_INFO, "3.write psk to mcu(times:%d)(total times:%d)", attempt, REALTEK_PSK_TRIES);
        const UINT32 write = McuWriteKey(version, sealedLength);
        if (write != 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "production_write_key excute failed with ret:0x%x.",
                      _Magnitude(write));
            *mcuRefused = static_cast<INT32>(write) == SEC_ERR_MCU_WRITE;
            continue;
        }
        LOG_PRINT(LOG_LEVEL_INFO, "4.write psk successfully ,check again");
        const UINT32 check = _CheckKey(sealedLength);
        if (check == 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "psk is valid!");
            return TRUE;
        }
        LOG_PRINT(LOG_LEVEL_ERROR, "production_check_psk_is_valid excute failed with ret:0x%x.",
                  _Magnitude(check));
        *mcuRefused = _McuHoldsNoValidKey(check);
    }
    return FALSE;
}

// Without a key the MCU holds validly, the application is erased so that the MCU restarts in its
// loader, where the next start-up updates the firmware and provisions a key. Only the MCU's own
// answer leads there: a version that cannot be read or a key that cannot be made here ends the
// start-up with the failure, and the next start tries again.
static BOOL ProcessPsk(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The version is read below only when mcuRefused is true. That can happen only after
    // _ProcessPsk has parsed it, so the empty value is never taken for a mode.
    McuFirmwareVersion version{};
    bool mcuRefused = false;
    const BOOL result = _ProcessPsk(context, &version, &mcuRefused);
    if (!result) {
        LOG_PRINT(LOG_LEVEL_INFO, "check if in iap or app");
        if (!mcuRefused) {
            LOG_PRINT(LOG_LEVEL_ERROR,
                      "no valid key, the failure was not the MCU's: its application is kept");
        } else if (!IsIapMode(&version)) {
            LOG_PRINT(LOG_LEVEL_INFO, "Not in IAP/TESTIAP mode, call set iap API");
            BOOL erased = RTSMcuEraseApp(context, REALTEK_ERASE_ARGUMENT);
            if (!erased) {
                LOG_PRINT(LOG_LEVEL_WARN, "erase app failed, retry...");
                erased = RTSMcuEraseApp(context, REALTEK_ERASE_ARGUMENT);
                if (!erased) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            }
            if (erased) {
                LOG_PRINT(LOG_LEVEL_INFO, "Send IAP mode command successfully, realtek will reset");
                Sleep(REALTEK_ERASE_PAUSE_MS);
            }
        }
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "Exit ret:%d", result);
    // The result stays FALSE even when the erase worked: there is still no usable key, and this
    // start-up cannot go on.
    return result;
}

// ---------------------------------------------------------------------------------------------
// Key items

// The MCU context of the running stack: the key items are enclave out-call targets and carry no
// context of their own.
static McuContext* _RunningMcu()
{
    // Null while no MCU context is registered in the loader table. Both key item methods test for
    // it before they use the result.
    return static_cast<McuContext*>(DevLoaderContext.mcuContext);
}

// A key command with the context's time-outs, sent once more after a failure.
static BOOL _SendKeyCommand(McuContext* context, UINT16 cmd, const BYTE* payload, UINT32 length, BYTE* answer,
                            UINT32* answerLength)
{
    // *answerLength is the capacity on entry and the received length on return. It is saved here
    // and put back before each try, as the first one may have changed it and the second would then
    // run with the wrong capacity. Only a failed exchange is repeated. An answer with an error
    // status counts as a success here and is judged by the caller.
    const UINT32 capacity = *answerLength;
    for (int attempt = 0; attempt < 2; ++attempt) {
        *answerLength = capacity;
        if (IoHubMcuSendCmd(GetIoHub(context), cmd, payload, length, answer, answerLength,
                            GetAckTimeout(context), GetDataInTimeout(context)))
            return TRUE;
    }
    return FALSE;
}

// Steps 4 to 7 of a read: the MCU's answer into the output and the cache.
static INT32 _ReadFromMcu(McuContext* context, UINT32 type, const BYTE* head, UINT32 headLength, BYTE* output,
                          UINT32 outputSize, UINT32* outputLength)
{
    LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] ! Read from cache failed, will read from mcu.");
    UINT32 answerLength = outputSize + REALTEK_PSK_ANSWER_SLACK;
    auto* answer = static_cast<BYTE*>(galloc0(answerLength));
    if (answer == nullptr) return SEC_ERR_NO_MEMORY;
    // The length variable is overwritten by the exchange, so the full size is kept for the wipe at
    // the end. It must cover the whole buffer and not only the part the last answer filled.
    const UINT32 capacity = answerLength;
    INT32 ret = SEC_OK;
    if (!_SendKeyCommand(context, kMcuCmdPskRead, head, headLength, answer, &answerLength)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Read from MCU failed.");
        ret = SEC_ERR_MCU_READ;
    } else {
        LOG_PRINT(LOG_LEVEL_TRACE, "2.parase return data");
        // The answer is one status byte followed by the item, so it needs at least 2 bytes. The
        // limit applies to the answer with its status byte: for an output of 100 bytes, answers of
        // 2 to 100 bytes are taken and give items of 1 to 99 bytes. A 33-byte answer with status 0
        // yields a 32-byte item.
        if (answerLength > outputSize || answerLength < 2) {
            LOG_PRINT(LOG_LEVEL_ERROR, "Output buffer is too small,RecvDataLen = %u,OutputLen=%u",
                      answerLength, outputSize);
            ret = REALTEK_ERR_ANSWER_SIZE;
        } else if (answer[0] != 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "MCU return execution failed error num: %d.", answer[0]);
            ret = SEC_ERR_MCU_READ;
        } else {
            *outputLength = answerLength - 1;
            std::memcpy(output, answer + 1, *outputLength);
            // The caller already has its item, so a failed update of the cache does not change the
            // result. An item type without a slot, or one larger than a slot, is simply fetched
            // from the MCU at each read.
            const INT32 cached = ProductionUpdateCache(type, output, *outputLength);
            if (cached != SEC_OK)
                LOG_PRINT(LOG_LEVEL_ERROR,
                          "[FAILED] ! This is not critical error, update cache failed. ret:0x%x",
                          _Magnitude(static_cast<UINT32>(cached)));
        }
    }
    SecureZeroMemory(answer, capacity);
    gfree(answer);
    return ret;
}

// Reads one key item, from the cache if possible. Every other result of the cache leads to the
// MCU, be it an empty slot, an unknown type or a slot larger than the output. After the arguments
// are accepted, *outputLength is 0 unless an item was delivered.
INT32 PresetPskReadR(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                     UINT32* outputLength)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "entry");
    McuContext* context = _RunningMcu();
    // The item type is the head's first u32; the answer buffer adds its slack to the size.
    if (head == nullptr || headLength < 4 || output == nullptr || outputLength == nullptr ||
        outputSize == 0 || outputSize > IO_HUB_MAX_CMD_INPUT || context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Input invalid parameters input");
        return SEC_ERR_INVALID_PARAM;
    }
    *outputLength = 0;
    LOG_PRINT(LOG_LEVEL_DEBUG, "OutputLen= %u", outputSize);
    const UINT32 type = platform::LoadLe32(head);
    INT32 ret = ProductionReadCache(type, output, outputSize, outputLength);
    if (ret == SEC_OK) {
        // The items are key material: their length is logged, never their bytes.
        LOG_PRINT(LOG_LEVEL_DUMP, "read from cache[0x%x]", *outputLength);
        LOG_PRINT(LOG_LEVEL_TRACE, "read from cache done");
    } else {
        ret = _ReadFromMcu(context, type, head, headLength, output, outputSize, outputLength);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "Exit Ret:0x%x.", _Magnitude(static_cast<UINT32>(ret)));
    return ret;
}

INT32 PresetPskWriteR(const BYTE* items, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "Entry ");
    McuContext* context = _RunningMcu();
    if (items == nullptr || length == 0 || context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Input invalid parameters input");
        return SEC_ERR_INVALID_PARAM;
    }
    // The cache is emptied before the write and whatever its outcome. The next read must come from
    // the MCU, or a check after the write would be done on the old items.
    CleanPskCache();
    LOG_PRINT(LOG_LEVEL_TRACE, "1.SendDataToDeviceEx");
    BYTE answer[REALTEK_PSK_WRITE_ANSWER_SIZE] = {};
    UINT32 answerLength = sizeof(answer);
    INT32 ret = SEC_OK;
    // A failed exchange, an empty answer and an error status all end in SEC_ERR_MCU_WRITE. This is
    // the code for which _ProcessPsk takes a failed write as the MCU's refusal, so a failure on
    // this side must not use it.
    if (!_SendKeyCommand(context, kMcuCmdPskWrite, items, length, answer, &answerLength)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] SendDataToDeviceEx excute failed.");
        ret = SEC_ERR_MCU_WRITE;
    } else if (answerLength == 0) {
        // Without its status byte the answer says nothing about the write.
        LOG_PRINT(LOG_LEVEL_ERROR, "MCU answer without status");
        ret = SEC_ERR_MCU_WRITE;
    } else if (answer[0] != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "MCU return execution failed:%d.", answer[0]);
        ret = SEC_ERR_MCU_WRITE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit ret:%x", _Magnitude(static_cast<UINT32>(ret)));
    return ret;
}

// A length of 0 marks the slot as empty, so zeroing the memory is enough to clear it.
// ProductionUpdateCache keeps the length within the size of data, and readers copy that many bytes
// without testing it again.
struct ProductionSlot {
    BYTE data[PRODUCTION_CACHE_SIZE];
    UINT32 length; // 0: empty
};

struct ProductionCacheRecord {
    ProductionSlot pskSgx;
    ProductionSlot pskHash;
    ProductionSlot pmkHmac;
};

// The out-calls that use the cache run on any thread.
static std::mutex gProductionCacheLock;
// Static storage starts as zeros, so all slots are empty until the first update. Every access goes
// through gProductionCacheLock.
static ProductionCacheRecord ProductionCache;

// The pointer leads into the shared cache. The caller must hold gProductionCacheLock before the
// call and for as long as it uses the slot. An unknown type gives null.
static ProductionSlot* _CacheSlot(UINT32 type)
{
    switch (type) {
    case PRODUCTION_PSK_SGX:
        return &ProductionCache.pskSgx;
    case PRODUCTION_PSK_HASH:
        return &ProductionCache.pskHash;
    case PRODUCTION_PMK_HMAC:
        return &ProductionCache.pmkHmac;
    default:
        return nullptr;
    }
}

INT32 ProductionReadCache(UINT32 type, BYTE* output, UINT32 outputSize, UINT32* outputLength)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "=> production_read_cache");
    LOG_PRINT(LOG_LEVEL_DEBUG, "data_type:%0x", type);
    INT32 result = SEC_OK;
    // Held until the return, so the length test and the copy see the same item even if another
    // thread updates or clears the cache.
    std::lock_guard guard(gProductionCacheLock);
    ProductionSlot* slot = _CacheSlot(type);
    if (output == nullptr || outputLength == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Input invalid parameters.");
        result = SEC_ERR_INVALID_PARAM;
    } else if (slot == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] ! Input invalid data type:0x%x.", type);
        *outputLength = 0;
        result = SEC_ERR_INVALID_PARAM;
    } else if (slot->length == 0) {
        if (type == PRODUCTION_PSK_SGX)
            LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] ! read from psk sgx tlv cache failed, cache is empty.");
        else if (type == PRODUCTION_PSK_HASH)
            LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] ! read from psk hash cache failed, cache is empty.");
        else
            LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] ! read from pmk hmac cache failed, cache is empty.");
        result = -0x500408;
    } else if (slot->length > outputSize) {
        LOG_PRINT(LOG_LEVEL_ERROR,
                  "[FAILED] ! output buffer too small, there is %d byts data, but only %d bytes buffer.",
                  slot->length, outputSize);
        result = SEC_ERR_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(output, slot->data, slot->length);
        *outputLength = slot->length;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "<= production_read_cache");
    return result;
}

INT32 ProductionUpdateCache(UINT32 type, const BYTE* bytes, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "=> production_update_cache");
    if (bytes == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    // An item that is too long is refused before the slot is touched, so the item stored there
    // stays valid.
    if (length > PRODUCTION_CACHE_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR,
                  "[FAILED] ! Input buffer too large, Max cahce size is %d byts data, but input %d bytes.",
                  PRODUCTION_CACHE_SIZE, length);
        return SEC_ERR_INVALID_PARAM;
    }
    std::lock_guard guard(gProductionCacheLock);
    ProductionSlot* slot = _CacheSlot(type);
    if (slot == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] ! Input invalid data type:0x%x.", type);
        return SEC_ERR_INVALID_PARAM;
    }
    // Data and length change under one lock, so a reader never sees the new length with old data.
    // A length of 0 leaves the slot empty.
    std::memcpy(slot->data, bytes, length);
    slot->length = length;
    if (type == PRODUCTION_PSK_SGX)
        LOG_PRINT(LOG_LEVEL_TRACE, "update PRODUCTION_PSK_SGX");
    else if (type == PRODUCTION_PSK_HASH)
        LOG_PRINT(LOG_LEVEL_TRACE, "update PRODUCTION_PSK_HASH");
    else
        LOG_PRINT(LOG_LEVEL_TRACE, "update PRODUCTION_PMK_HMAC");
    LOG_PRINT(LOG_LEVEL_TRACE, "<= production_update_cache");
    return SEC_OK;
}

void CleanPskCache()
{
    LOG_PRINT(LOG_LEVEL_TRACE, "Will Clear the cache buffer.");
    std::lock_guard guard(gProductionCacheLock);
    // One wipe removes the key bytes and sets the three lengths to 0, which makes all slots empty.
    // SecureZeroMemory is used because an ordinary fill could be removed as a store that nobody
    // reads.
    SecureZeroMemory(&ProductionCache, sizeof(ProductionCache));
}

namespace {

// The enclave's out-calls 6 and 7 and the in-process key provisioning reach this back end's key
// items through the out-call target table.
[[maybe_unused]] const bool kRealtekOcallTargetsFilled = [] {
    // This runs during static initialisation, for the side effect alone; the bool only gives the
    // lambda a reason to run. The table must therefore need no run-time initialisation of its own,
    // which could come later and undo these entries.
    gSgxOcallTargets.presetPskReadR = PresetPskReadR;
    gSgxOcallTargets.presetPskWriteR = PresetPskWriteR;
    return true;
}();

} // namespace

// ---------------------------------------------------------------------------------------------
// Descriptor and tables

static McuContext* CreateContext(McuCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    // This back end adds no fields to the common context, so it asks for the plain size. A back
    // end with a larger context has to pass its own size and keep McuContext at the start.
    McuContext* context = _McuCreateContext(sizeof(McuContext), param);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

static void FreeContext(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    McuFreeContext(context);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

// The raw entries are stubs. Outgoing data takes the two package writers, which reach McuWriteRaw
// through _WriteUsbPackage and not through this table.
const McuIo RealtekMcuIo = {
    IoReadRawStub,
    IoWriteRawStub,
    SendCmd,
    WriteTls,
};

const McuParser RealtekMcuParser = {
    McuParseFdt,        McuParseMsg,    McuParseRegRw,      McuParseChipConfig,
    McuParseUpdateFw,   McuParseOther,  McuParseNotice,     McuParseTlsConn,
    McuParseProduction, McuParseTlsPov, ParseAlgResultStub, nullptr,
};

// The entries are matched by position only. Several neighbours have the same signature, so two
// exchanged lines may still compile and then call the wrong operation. The entry for the loader
// update is a stub, since UpdateIapByRealtek needs a USB device and not a context.
const McuInterf RealtekMcuInterf = {
    RecvPackage,    InterruptIsr,        SelfCheck,        McuGetCapacites,   McuSendNop,
    McuResetMcu,    McuResetFingerPrint, McuResetFpAndMcu, McuGetChipId,      McuGetFirmwareVersion,
    McuGetPovImage, McuGetEcGpioStatus,  RTSMcuEraseApp,   McuUpdateIapStub,  UpdateApp,
    UpdateFirmware, ProcessPsk,          McuStartTls,      McuStopTls,        McuGetTlsStatusStub,
    McuSetDrvState, McuSetPovCfg,        SetEcCtrl,        SwitchToSleepMode, McuWakeUp,
    McuSetSsoStub,  PovImageCheck,       nullptr,
};

const McuDescriptor RealtekMcuDescriptor = {
    CreateContext, FreeContext,   McuSetEventCallbacks, McuSetFp,
    McuGetIoHub,   &RealtekMcuIo, &RealtekMcuParser,    &RealtekMcuInterf,
};
