// The STM32 MCU back end.
#include "driver/DIRO/Mcu/Stm32/Stm32.h"

#include <atomic>
#include <cstring>

#include "driver/Common/Crc.h"
#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/Hollin/Hollin.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/text.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

#define STM32_ERASE_ARGUMENT 50u
#define STM32_ERASE_PAUSE_MS 200u
#define STM32_VERSION_TRIES 5u
#define STM32_VERSION_TIMEOUT_MS 2000u
#define STM32_VERSION_PAUSE_MS 100u
#define STM32_TLS_HEAD 3u   // command, u16 n in front of a decrypted message
#define STM32_KEY_PROBE 48u // room for the longest pre-shared key

// ---------------------------------------------------------------------------------------------
// Framing

// One package on the bus, once no interrupt read holds it: one SPB write on SPI, 64-byte blocks
// on USB.
static BOOL _WritePackage(McuContext* context, WDFIOTARGET ioTarget, const BYTE* package, UINT32 length)
{
    HollinSpiWriteClaim claim(context);
    return McuWriteRaw(context, ioTarget, package, length);
}

static BOOL SendCmd(PVOID transportContext, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload,
                    UINT32 length, UINT32 checksum)
{
    auto* context = static_cast<McuContext*>(transportContext);
    if (context == nullptr || payload == nullptr || length > MCU_PACKAGE_MAX_PAYLOAD) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (!gEnviroment.powerManaged && !gEnviroment.powerCallbackRunning) ActivateDevice(context->device, TRUE);
    return McuWriteCmdPackage(context, ioTarget, cmd, payload, length, checksum, _WritePackage);
}

static BOOL WriteTls(PVOID transportContext, WDFIOTARGET ioTarget, const BYTE* record, UINT32 length)
{
    auto* context = static_cast<McuContext*>(transportContext);
    if (context == nullptr || ioTarget == nullptr || record == nullptr || length > 0xFFFFu) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return McuWriteTlsPackage(context, ioTarget, record, length, _WritePackage);
}

// ---------------------------------------------------------------------------------------------
// Secure channel receive

// The plaintext of the record the ring holds: the byte count, or 0 / a negative code.
static INT32 _TlsRead(BYTE* plain, UINT16 capacity)
{
    UINT32 state = 0;
    return static_cast<INT32>(SGX_SELECT_TWIN(
        "NvTlsReadForStm32", 0,
        [&](sgx_enclave_id_t id, UINT32* out) {
            return EcallNvTlsReadForStm32(id, out, plain, capacity, &state);
        },
        [&] { return NvTlsReadForStm32(plain, capacity, &state); }));
}

// The decrypted command package body in `plain` (`read` bytes) as the current message, with its
// checksum byte, so that the receive path's checksum rule applies to it as to any command package.
static BOOL _TakePlainMessage(DataIn* dataIn, const BYTE* plain, INT32 read)
{
    if (read < static_cast<INT32>(STM32_TLS_HEAD)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tls decrypted (%d bytes), no message", read);
        return FALSE;
    }
    const UINT16 cmd = plain[0] & 0xFE;
    const UINT32 total = platform::LoadLe16(plain + 1);
    const UINT32 held = static_cast<UINT32>(read) - STM32_TLS_HEAD;
    LOG_PRINT(LOG_LEVEL_DEBUG, "tls decrypted (%d bytes), cmd: 0x%x, len: %d", read, cmd, total);
    // The length field is the MCU's word; the bytes are what the record held.
    if (total == 0 || total > held) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tls message of %d bytes announced, %d decrypted", total, held);
        return FALSE;
    }
    DataInInit(dataIn, cmd, total, nullptr, 0);
    return DataInWrite(dataIn, plain + STM32_TLS_HEAD, total);
}

// One TLS package (the caller checked that the buffer holds it). While the handshake runs the
// record waits in the ring for the endpoint; afterwards it is decrypted at once into the current
// message.
static BOOL _RecvTlsPackage(McuContext* context, const BYTE* package)
{
    DataIn* dataIn = context->curDataIn;
    if (dataIn == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "CurDataIn is NULL");
        return FALSE;
    }
    const UINT32 length = platform::LoadLe16(package + 1);
    const BYTE* record = package + MCU_PACKAGE_HEADER_SIZE;
    if (length == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "empty tls record");
        return FALSE;
    }
    // A start, stop or handshake step holding the endpoint means the channel is not up.
    UINT32 state = 0;
    const BOOL held = McuTlsTryEnterEndpoint();
    if (held) state = McuTlsState();
    LOG_PRINT(LOG_LEVEL_DEBUG, "tls_state = 0x%x", state);
    if (state < SEC_TLS_STATE_HANDSHAKE_OVER) {
        if (held) McuTlsLeaveEndpoint();
        if (!McuTlsRingPut(context, record, length)) return FALSE;
        LOG_PRINT(LOG_LEVEL_INFO, "tls handshake package");
        McuTlsSignalHandshake(context);
        return TRUE;
    }

    const UINT32 capacity = 2 * length < 0xFFFFu ? 2 * length : 0xFFFFu;
    auto* plain = static_cast<BYTE*>(galloc0(capacity));
    INT32 read = 0;
    if (plain != nullptr && McuTlsRingPut(context, record, length))
        read = _TlsRead(plain, static_cast<UINT16>(capacity));
    McuTlsLeaveEndpoint();
    BOOL result = FALSE;
    if (plain == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (read < 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, "nv_tls_read failed, error: 0x%x", read);
        _McuStartTlsAsync(context);
    } else {
        result = _TakePlainMessage(dataIn, plain, read);
    }
    if (plain != nullptr) {
        SecureZeroMemory(plain, capacity);
        gfree(plain);
    }
    return result;
}

// A TLS package, with the receive rules of the command packages: a half message is dropped, the
// header checked, the record taken only while the channel is set up, and the complete message
// checked and handed to the pool.
static BOOL _RecvTlsPackageBody(McuContext* context, const BYTE* bytes, UINT32 length)
{
    DataIn* dataIn = context->curDataIn;
    if (dataIn != nullptr && dataIn->bytesRecved != 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "sub-package is not supported, clear");
        DataInClear(dataIn);
    }
    if (!McuCheckPackageHeader(bytes)) return FALSE;
    if (!McuTlsFlag(&context->tlsInited)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tls not inited");
        return FALSE;
    }
    if (length < platform::LoadLe16(bytes + 1) + MCU_PACKAGE_HEADER_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "sub-package is not supported");
        return FALSE;
    }
    if (dataIn == nullptr) {
        dataIn = DataInCreate();
        if (dataIn == nullptr) return FALSE;
        context->curDataIn = dataIn;
    }
    if (!_RecvTlsPackage(context, bytes)) return FALSE;
    if (dataIn->total == 0 || dataIn->bytesRecved < dataIn->total) return TRUE; // a handshake record
    LOG_PRINT(LOG_LEVEL_DEBUG, "recv completed, cmd: 0x%x, len: %d", dataIn->cmd, dataIn->total);
    if (!McuCheckMessage(dataIn)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check sum failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "checksum ok");
    context->curDataIn = nullptr;
    McuSchedulePackage(context, dataIn);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Receive path

// Command packages take the common receive with a half message dropped; records are this
// MCU's own.
static BOOL _RecvPackage(McuContext* context, const BYTE* bytes, UINT32 length)
{
    if (length < MCU_PACKAGE_MIN_SIZE || (bytes[0] >> 4) != MCU_PACKAGE_TYPE_TLS)
        return McuRecvPackage(context, bytes, length, TRUE);
    if (_RecvTlsPackageBody(context, bytes, length)) return TRUE;
    if (context->curDataIn != nullptr) DataInClear(context->curDataIn);
    std::atomic_ref(context->refusedPackages).fetch_add(1u, std::memory_order_relaxed);
    return FALSE;
}

static BOOL RecvPackage(McuContext* context, const BYTE* bytes, UINT32 length)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (bytes == nullptr || length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "empty package");
        return TRUE;
    }
    if (!_RecvPackage(context, bytes, length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// The package the MCU holds on an interrupt: its header, then exactly the body it announces.
static BOOL _InterruptRead(McuContext* context, WDFIOTARGET spbTarget)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "recv header...");
    BYTE header[MCU_PACKAGE_HEADER_SIZE] = {};
    if (!NT_SUCCESS(SpbPeripheralRead2(spbTarget, header, sizeof(header), 0))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (!McuCheckPackageHeader(header)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // The MCU keeps offering the bytes behind a header it sent wrong: one more read takes them.
        BYTE dropped[MCU_PACKAGE_HEADER_SIZE] = {};
        SpbPeripheralRead2(spbTarget, dropped, sizeof(dropped), 0);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "recv body...");
    const UINT32 length = platform::LoadLe16(header + 1);
    const UINT32 size = MCU_PACKAGE_HEADER_SIZE + length;
    auto* package = static_cast<BYTE*>(galloc0(size));
    if (package == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    std::memcpy(package, header, sizeof(header));
    BOOL result = length == 0 ||
                  NT_SUCCESS(SpbPeripheralRead2(spbTarget, package + MCU_PACKAGE_HEADER_SIZE, length, 0));
    if (!result)
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    else
        result = RecvPackage(context, package, size);
    SecureZeroMemory(package, size);
    gfree(package);
    return result;
}

static BOOL InterruptIsr(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    HollinSpiReadClaim claim(context);
    return _InterruptRead(context, IoHubGetIoTarget(GetIoHub(context)));
}

// ---------------------------------------------------------------------------------------------
// Operations

// The reset line pulsed low. Without a reset line (on USB) the reset command restarts the MCU.
static BOOL HardResetMcu(McuContext* context)
{
    if (context->gpioTarget == nullptr) {
        LOG_PRINT(LOG_LEVEL_WARN, "gpio target not set, reset mcu by command");
        return McuResetMcu(context, 1);
    }
    return HollinHardResetMcu(context, 0);
}

// Reads and splits the version text.
static BOOL _ReadVersion(McuContext* context, McuFirmwareVersion* version)
{
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) return FALSE;
    return ExtractFirmwareVersion(text, version);
}

static BOOL SelfCheck(McuContext* context, UINT32* reenum)
{
    (void)reenum;
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
        LOG_PRINT(LOG_LEVEL_WARN, "get firmware version failed, reset mcu...");
        HardResetMcu(context);
        if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "firmware version: %s", text);
    McuFirmwareVersion version;
    if (!ExtractFirmwareVersion(text, &version)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (_stricmp(version.platform, STM32_PLATFORM) != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "platform not match, %s <=> %s", version.platform, STM32_PLATFORM);
        return FALSE;
    }
    return TRUE;
}

// The no-operation, waiting for nothing; also the wake-up.
static BOOL SendNop(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE payload[4] = {0, 0, 0, 0};
    const BOOL result =
        IoHubMcuSendCmd(GetIoHub(context), kMcuCmdNop, payload, sizeof(payload), nullptr, nullptr, 0, 0);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return result;
}

// The sleep command with the finger-detect base: 0x03, 0x01, then the base in a buffer of the
// chip's base size.
static BOOL SwitchToSleepMode(McuContext* context, McuSleepParam* param)
{
    if (context == nullptr || param == nullptr || param->fdtBase == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const UINT32 baseSize = context->property != nullptr ? context->property->fdtBaseSize : 0;
    const UINT32 size = baseSize + STM32_SLEEP_HEAD;
    auto* payload = static_cast<BYTE*>(galloc0(size));
    if (payload == nullptr) return FALSE;
    payload[0] = 0x03;
    payload[1] = 0x01;
    std::memcpy(payload + STM32_SLEEP_HEAD, param->fdtBase,
                param->fdtBaseSize < baseSize ? param->fdtBaseSize : baseSize);
    const BOOL result =
        IoHubMcuSendCmd(GetIoHub(context), kMcuCmdSleep, payload, size, nullptr, nullptr, 0, 0);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    gfree(payload);
    return result;
}

// No key reaches this MCU's context unless one was handed over: without it there is no channel.
static BOOL StartTls(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BYTE key[STM32_KEY_PROBE] = {};
    UINT32 keyLength = 0;
    // The channel's transport and key hand-over work on the loader's running MCU context.
    const bool running = static_cast<McuContext*>(DevLoaderContext.mcuContext) == context;
    if (!running || PresetPskPskGet(key, sizeof(key), &keyLength) != SEC_OK || keyLength == 0) {
        SecureZeroMemory(key, sizeof(key));
        LOG_PRINT(LOG_LEVEL_ERROR, "no pre-shared key provisioned, no secure channel");
        return FALSE;
    }
    SecureZeroMemory(key, sizeof(key));
    return McuStartTls(context);
}

// ---------------------------------------------------------------------------------------------
// Firmware update

extern const BYTE Stm32AppImage[];
extern const UINT32 Stm32AppImageSize;

Stm32FirmwareImage gStm32Firmware = {Stm32AppImage, Stm32AppImageSize};
UINT32 gStm32ForcedUpdateDone = 0;

static BOOL _WriteFw(McuContext* context, const BYTE* data, UINT32 length)
{
    BYTE piece[STM32_FW_PIECE_HEAD + STM32_FW_PIECE];
    UINT32 sent = 0;
    BOOL result = TRUE;
    while (result && sent < length) {
        const UINT32 count = length - sent < STM32_FW_PIECE ? length - sent : STM32_FW_PIECE;
        platform::StoreLe32(piece, sent);
        platform::StoreLe32(piece + 4, count);
        std::memcpy(piece + STM32_FW_PIECE_HEAD, data + sent, count);
        result = IoHubMcuSendCmd(GetIoHub(context), kMcuCmdWriteFw, piece, STM32_FW_PIECE_HEAD + count,
                                 nullptr, nullptr, GetAckTimeout(context), GetDataInTimeout(context));
        if (!result) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            break;
        }
        sent += count;
        LOG_PRINT(LOG_LEVEL_TRACE, "total: 0x%x, bytes left: 0x%x", length, length - sent);
    }
    return result;
}

static BOOL UpdateApp(McuContext* context, UINT32* updated)
{
    if (context == nullptr || updated == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *updated = 0;
    const BYTE* body = nullptr;
    UINT32 bodyLength = 0;
    if (!CheckFirmware(gStm32Firmware.app, gStm32Firmware.appSize) ||
        !FirmwareImageBody(gStm32Firmware.app, gStm32Firmware.appSize, &body, &bodyLength)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (!_WriteFw(context, body, bodyLength)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "check firmware...");
    BYTE request[STM32_FW_CHECK_SIZE] = {};
    platform::StoreLe32(request + 4, bodyLength);
    platform::StoreLe32(request + 8, Crc32(body, static_cast<INT32>(bodyLength)));
    BYTE answer[4] = {};
    UINT32 answerLength = sizeof(answer);
    if (!IoHubMcuSendCmd(GetIoHub(context), kMcuCmdCheckFw, request, sizeof(request), answer, &answerLength,
                         GetAckTimeout(context), GetDataInTimeout(context))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (platform::LoadLe32(answer) == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "check firmware failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "check firmware suc");
    LOG_PRINT(LOG_LEVEL_INFO, "update app suc, reset mcu...");
    HardResetMcu(context);
    return TRUE;
}

// The context's data-in time-out, changed for one purpose and restored on every way out.
namespace {
class DataInTimeoutChange {
public:
    DataInTimeoutChange(McuContext* context, UINT32 timeout)
        : timeout_(context->header.dataInTimeout), saved_(timeout_)
    {
        timeout_ = timeout;
    }
    ~DataInTimeoutChange() { timeout_ = saved_; }
    DataInTimeoutChange(const DataInTimeoutChange&) = delete;
    DataInTimeoutChange& operator=(const DataInTimeoutChange&) = delete;

private:
    UINT32& timeout_;
    UINT32 saved_;
};
} // namespace

// The version after the MCU restarted: five attempts with a longer wait for the answer.
static BOOL _ReadVersionAfterReset(McuContext* context, McuFirmwareVersion* version)
{
    DataInTimeoutChange change(context, STM32_VERSION_TIMEOUT_MS);
    for (UINT32 attempt = 0; attempt < STM32_VERSION_TRIES; ++attempt) {
        char text[MCU_VERSION_NAME_SIZE];
        if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            Sleep(STM32_VERSION_PAUSE_MS);
            continue;
        }
        if (ExtractFirmwareVersion(text, version)) return TRUE;
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
    return FALSE;
}

// An application that is not the image's is erased; the MCU then comes back in its loader.
static BOOL _EraseApp(McuContext* context, McuFirmwareVersion* current)
{
    LOG_PRINT(LOG_LEVEL_INFO, "erase APP...");
    if (!McuEraseApp(context, STM32_ERASE_ARGUMENT)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        if (!McuEraseApp(context, STM32_ERASE_ARGUMENT)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "erase app failed");
            return FALSE;
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "erase APP done");
    Sleep(STM32_ERASE_PAUSE_MS);
    LOG_PRINT(LOG_LEVEL_INFO, "reset mcu...");
    HardResetMcu(context);
    if (!_ReadVersionAfterReset(context, current)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get firmware version failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "cur firmware version: %s", current->name);
    return TRUE;
}

static BOOL UpdateFirmware(McuContext* context, UINT32* reenum)
{
    if (context == nullptr || reenum == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    *reenum = 0;
    const bool forced = McuForceUpdateOnce(&gStm32ForcedUpdateDone) != FALSE;
    McuFirmwareVersion current;
    McuFirmwareVersion image;
    char name[MCU_VERSION_NAME_SIZE];
    if (!CheckFirmware(gStm32Firmware.app, gStm32Firmware.appSize) || !_ReadVersion(context, &current) ||
        !FirmwareImageName(gStm32Firmware.app, gStm32Firmware.appSize, name, sizeof(name)) ||
        !ExtractFirmwareVersion(name, &image)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "cur firmware version: %s", current.name);
    LOG_PRINT(LOG_LEVEL_INFO, "new app version: %s", image.name);
    if (_stricmp(current.mode, "APP") == 0) {
        if (!forced && _stricmp(current.number, image.number) == 0) {
            LOG_PRINT(LOG_LEVEL_DEBUG, "current firmware APP version is up to date, no need to update");
            return TRUE;
        }
        if (!_EraseApp(context, &current)) return FALSE;
    }
    if (!IsIapMode(&current)) return TRUE;
    LOG_PRINT(LOG_LEVEL_INFO, "update APP...");
    UINT32 updated = 0;
    if (!UpdateApp(context, &updated)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "update APP done");
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Descriptor and tables

// The context is the Hollin one: this MCU shares its bus claims.
static McuContext* CreateContext(McuCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    McuContext* context = _McuCreateContext(sizeof(HollinMcuContext), param);
    // A command that timed out is sent once more.
    if (context != nullptr) IoHubEnableRetry(GetIoHub(context), TRUE);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

const McuIo Stm32McuIo = {
    IoReadRawStub,
    IoWriteRawStub,
    SendCmd,
    WriteTls,
};

const McuParser Stm32McuParser = {
    McuParseFdt,        McuParseMsg,   McuParseRegRw,  McuParseChipConfig,
    McuParseUpdateFw,   McuParseOther, McuParseNotice, McuParseTlsConn,
    McuParseProduction, nullptr,       nullptr,        nullptr,
};

const McuInterf Stm32McuInterf = {
    RecvPackage,        InterruptIsr,         SelfCheck,        McuGetCapacites,   SendNop,
    McuResetMcu,        McuResetFingerPrint,  McuResetFpAndMcu, McuGetChipId,      McuGetFirmwareVersion,
    McuGetPovImage,     McuGetEcGpioStatus,   McuEraseApp,      McuUpdateIapStub,  UpdateApp,
    UpdateFirmware,     McuProcessPsk,        StartTls,         McuStopTls,        McuGetTlsStatusStub,
    McuSetDrvStateStub, McuSetPovCfgStub,     McuSetEcCtrlStub, SwitchToSleepMode, SendNop,
    McuSetSsoStub,      McuPovImageCheckStub, nullptr,
};

const McuDescriptor Stm32McuDescriptor = {
    CreateContext, McuFreeContext, McuSetEventCallbacks, McuSetFp,
    McuGetIoHub,   &Stm32McuIo,    &Stm32McuParser,      &Stm32McuInterf,
};
