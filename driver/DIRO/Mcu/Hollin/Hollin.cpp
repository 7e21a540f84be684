// The Hollin MCU back end.
#include "driver/DIRO/Mcu/Hollin/Hollin.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/IO/ActivateDevice.h"
#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/PskUnify.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/Contract/McuMessage.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Mcu/Hollin/UpdateFirmware.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"

#define HOLLIN_RESET_PULSE_MS 10u
#define HOLLIN_RESET_SETTLE_MS 100u
#define HOLLIN_TLS_WRITE_PAUSE_MS 1u
#define HOLLIN_ERASE_ARGUMENT 50u
#define HOLLIN_PSK_TRIES 3u
// How often the key check switches the MCU to its IAP and starts over: one switch is enough for
// an MCU that obeys it; a second one covers an MCU that was slow to leave its application.
#define HOLLIN_PSK_IAP_SWITCHES 2u
#define HOLLIN_IAP_PAUSE_MS 1000u
#define HOLLIN_PSK_MAX_ITEMS 0xFFFFu // items of a write; the MCU keeps a few hundred bytes

static HollinMcuContext* _Hollin(McuContext* context)
{
    return reinterpret_cast<HollinMcuContext*>(context);
}

// The context is being released: its exit event is set.
static bool _Exiting(McuContext* context)
{
    return context->exitEvent != nullptr && WaitForSingleObject(context->exitEvent, 0) == WAIT_OBJECT_0;
}

static UINT32 _Magnitude(INT32 result)
{
    return result < 0 ? 0u - static_cast<UINT32>(result) : static_cast<UINT32>(result);
}

// ---------------------------------------------------------------------------------------------
// SPI bus ownership

HollinSpiWriteClaim::HollinSpiWriteClaim(McuContext* context)
    : writing_(&_Hollin(context)->spiWriting), busy_(&context->interruptBusy)
{
    std::atomic_ref<UINT32> writing(*writing_);
    std::atomic_ref<UINT32> busy(*busy_);
    bool logged = false;
    for (;;) {
        writing.store(1);
        if (busy.load() == 0) return;
        writing.store(0);
        if (!logged) LOG_PRINT(LOG_LEVEL_DEBUG, "wait interrupt process...");
        logged = true;
        Sleep(HOLLIN_BUSY_POLL_MS);
    }
}

HollinSpiWriteClaim::~HollinSpiWriteClaim()
{
    std::atomic_ref<UINT32>(*writing_).store(0);
}

HollinSpiReadClaim::HollinSpiReadClaim(McuContext* context)
    : writing_(&_Hollin(context)->spiWriting), busy_(&context->interruptBusy), hub_(GetIoHub(context))
{
    std::atomic_ref<UINT32> writing(*writing_);
    std::atomic_ref<UINT32> busy(*busy_);
    UINT32 idle = 0;
    while (!busy.compare_exchange_weak(idle, 1)) {
        idle = 0;
        std::this_thread::yield();
    }
    while (writing.load() != 0)
        std::this_thread::yield();
    // No transfer runs through the hub while the MCU's window is read.
    IoHubDisableWriter(hub_, TRUE);
}

HollinSpiReadClaim::~HollinSpiReadClaim()
{
    IoHubDisableWriter(hub_, FALSE);
    std::atomic_ref<UINT32>(*busy_).store(0);
}

// ---------------------------------------------------------------------------------------------
// SPI transfers

static BOOL _WriteSpi(McuContext* context, WDFIOTARGET spbTarget, UINT16 address, const BYTE* data,
                      UINT32 length)
{
    const UINT32 even = length + (length & 1u);
    if (context == nullptr || spbTarget == nullptr || data == nullptr || even > 0xFFFFu) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (length & 1u) LOG_PRINT(LOG_LEVEL_TRACE, "aligned to 2 bytes");
    const UINT32 size = HOLLIN_SPI_FRAME_HEAD + even;
    auto* frame = static_cast<BYTE*>(galloc0(size));
    if (frame == nullptr) return FALSE;
    frame[0] = HOLLIN_SPI_WRITE;
    frame[1] = static_cast<BYTE>(address >> 8);
    frame[2] = static_cast<BYTE>(address & 0xFF);
    frame[3] = static_cast<BYTE>(even >> 8);
    frame[4] = static_cast<BYTE>(even & 0xFF);
    std::memcpy(frame + HOLLIN_SPI_FRAME_HEAD, data, length);
    const BOOL result = NT_SUCCESS(SpbPeripheralWrite(spbTarget, frame, size, 0));
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // Packages carry key items and image data.
    SecureZeroMemory(frame, size);
    gfree(frame);
    return result;
}

static BOOL _ReadSpi(McuContext* context, WDFIOTARGET spbTarget, UINT16 address, BYTE* buffer, UINT32 length)
{
    if (context == nullptr || spbTarget == nullptr || buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (length & 1u) {
        LOG_PRINT(LOG_LEVEL_ERROR, "BufferLength(%d) is not 2 bytes aligned", length);
        return FALSE;
    }
    BYTE select[3] = {HOLLIN_SPI_WRITE, static_cast<BYTE>(address >> 8), static_cast<BYTE>(address & 0xFF)};
    if (!NT_SUCCESS(SpbPeripheralWrite(spbTarget, select, sizeof(select), 0))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BYTE read = HOLLIN_SPI_READ;
    if (!NT_SUCCESS(SpbPeripheralWriteRead(spbTarget, &read, 1, buffer, length, 0))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Framing

// One package on the bus in use: at 0x3D00 on SPI, zero-padded 64-byte blocks on USB.
static BOOL _WritePackage(McuContext* context, WDFIOTARGET ioTarget, const BYTE* package, UINT32 length)
{
    if (gEnviroment.spiBus) {
        HollinSpiWriteClaim claim(context);
        return _WriteSpi(context, ioTarget, HOLLIN_SPI_PACKAGE_ADDRESS, package, length);
    }
    if (gEnviroment.usbBus) {
        HollinSpiWriteClaim claim(context);
        return McuWriteRaw(context, ioTarget, package, length);
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "not supported");
    return FALSE;
}

// A record's package; the MCU takes the next one after a pause.
static BOOL _WriteTlsPackage(McuContext* context, WDFIOTARGET ioTarget, const BYTE* package, UINT32 length)
{
    const BOOL result = _WritePackage(context, ioTarget, package, length);
    Sleep(HOLLIN_TLS_WRITE_PAUSE_MS);
    return result;
}

// The wake byte went out: the MCU takes packages after a pause.
static void _Woken(McuContext* context)
{
    context->spiWoken = 1;
    Sleep(HOLLIN_WAKE_PAUSE_MS);
}

static BOOL SendCmd(PVOID transportContext, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload,
                    UINT32 length, UINT32 checksum)
{
    auto* context = static_cast<McuContext*>(transportContext);
    if (context == nullptr || payload == nullptr || length > MCU_PACKAGE_MAX_PAYLOAD) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (_Exiting(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module exit");
        return FALSE;
    }
    // The hub holds its lock around this call, as the sleep command does around clearing the flag.
    if (gEnviroment.spiBus && !context->spiWoken) {
        const BYTE wake = HOLLIN_SPI_WAKE;
        BOOL woken = FALSE;
        {
            HollinSpiWriteClaim claim(context);
            woken = McuWriteRaw(context, ioTarget, &wake, 1);
        }
        if (woken)
            _Woken(context);
        else
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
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
    return McuWriteTlsPackage(context, ioTarget, record, length, _WriteTlsPackage);
}

// ---------------------------------------------------------------------------------------------
// Receive path

static BOOL RecvPackage(McuContext* context, const BYTE* bytes, UINT32 length)
{
    if (context == nullptr || bytes == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (length == 0) {
        LOG_PRINT(LOG_LEVEL_WARN, "empty package");
        return TRUE;
    }
    // A package always starts a new message: a half message is dropped.
    if (!McuRecvPackage(context, bytes, length, TRUE)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// Steps 3 to 5 of an interrupt: the header, the body from its window, the package handed on.
static BOOL _InterruptRead(McuContext* context, WDFIOTARGET spbTarget)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "recv header...");
    BYTE header[MCU_PACKAGE_HEADER_SIZE] = {};
    if (!_ReadSpi(context, spbTarget, HOLLIN_SPI_HEADER_ADDRESS, header, sizeof(header)) ||
        !McuCheckPackageHeader(header)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "recv body...");
    const UINT32 length = platform::LoadLe16(header + 1);
    UINT32 readLength = length;
    if (length & 1u) {
        LOG_PRINT(LOG_LEVEL_TRACE, "aligned to 2 bytes");
        ++readLength;
    }
    const UINT32 size = MCU_PACKAGE_HEADER_SIZE + readLength;
    auto* package = static_cast<BYTE*>(galloc0(size));
    if (package == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    std::memcpy(package, header, sizeof(header));
    const UINT16 window =
        (header[0] & MCU_PACKAGE_FLAG_CLEAR_HEAD) ? HOLLIN_SPI_CLEAR_BODY_ADDRESS : HOLLIN_SPI_BODY_ADDRESS;
    BOOL result = readLength == 0 ||
                  _ReadSpi(context, spbTarget, window, package + MCU_PACKAGE_HEADER_SIZE, readLength);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // The pad byte of an odd length stays behind.
    if (result) result = RecvPackage(context, package, MCU_PACKAGE_HEADER_SIZE + length);
    SecureZeroMemory(package, size);
    gfree(package);
    return result;
}

static BOOL InterruptIsr(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (_Exiting(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module exit");
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    BOOL result = FALSE;
    {
        HollinSpiReadClaim claim(context);
        result = _InterruptRead(context, IoHubGetIoTarget(hub));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Operations

static BOOL _WriteResetLine(McuContext* context, BYTE level)
{
    if (!NT_SUCCESS(GPIOWrite(context->gpioTarget, &level, 1, 0))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

BOOL HollinHardResetMcu(McuContext* context, UINT32 level)
{
    if (context->gpioTarget == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "gpio target not set");
        return FALSE;
    }
    if (!_WriteResetLine(context, static_cast<BYTE>(level & 0xFF))) return FALSE;
    Sleep(HOLLIN_RESET_PULSE_MS);
    if (!_WriteResetLine(context, level != 0 ? 0 : 1)) return FALSE;
    Sleep(HOLLIN_RESET_SETTLE_MS);
    return TRUE;
}

static BOOL ResetMcu(McuContext* context, UINT32 hard)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return hard ? HollinHardResetMcu(context, gEnviroment.mcuHardReset) : McuResetMcu(context, 0);
}

BOOL McuGetCpuVersion(McuContext* context, UINT16* version)
{
    if (context == nullptr || version == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    BYTE bytes[2] = {};
    BOOL result = FALSE;
    {
        HollinSpiReadClaim claim(context);
        result =
            _ReadSpi(context, IoHubGetIoTarget(hub), HOLLIN_SPI_CPU_VERSION_ADDRESS, bytes, sizeof(bytes));
    }
    if (result)
        *version = static_cast<UINT16>(bytes[0] << 8 | bytes[1]);
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return result;
}

static BOOL _IsPlatformMatch(const char* platform)
{
    return _stricmp(platform, HOLLIN_PLATFORM) == 0 || _stricmp(platform, HOLLIN_PLATFORM_SEC) == 0;
}

static BOOL SelfCheck(McuContext* context, UINT32* reenum)
{
    (void)reenum;
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
        // An MCU that does not answer is pulsed out of whatever holds it.
        HollinHardResetMcu(context, gEnviroment.mcuHardReset);
        if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "firmware version: %s", text);
    if (gEnviroment.mcuMode && gEnviroment.spiBus) {
        UINT16 cpu = 0xFFFF;
        if (!McuGetCpuVersion(context, &cpu)) cpu = 0xFFFF;
        LOG_PRINT(LOG_LEVEL_INFO, "cpu version: %4x", cpu);
    }
    McuFirmwareVersion version;
    if (!ExtractFirmwareVersion(text, &version)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (!_IsPlatformMatch(version.platform)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "platform not match");
        return FALSE;
    }
    return TRUE;
}

static BOOL HollinStartTls(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return McuStartTls(context);
}

static BOOL WakeUp(McuContext* context)
{
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (!gEnviroment.spiBus) {
        // A failed no-operation does not keep the MCU from answering what follows.
        if (!McuSendNop(context)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return TRUE;
    }
    IoHub* hub = GetIoHub(context);
    const BYTE wake = HOLLIN_SPI_WAKE;
    IoHubEnterLock(hub);
    BOOL result = FALSE;
    {
        HollinSpiWriteClaim claim(context);
        result = IoHubWriteRaw(hub, &wake, 1, 0);
    }
    if (result)
        _Woken(context);
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    IoHubLeaveLock(hub);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Key items

// The MCU context of the running stack: the key items are enclave out-call targets and carry no
// context of their own.
static McuContext* _RunningMcu()
{
    return static_cast<McuContext*>(DevLoaderContext.mcuContext);
}

// Set by the last item read of this thread that failed with -0x200003: whether the MCU answered
// (a nonzero status) rather than the transfer failing. The key check tells an MCU that holds no
// key from one that did not answer this time. The enclave's out-calls run on the caller's thread.
static thread_local bool tItemReadRefused = false;

// A key command with the context's time-outs and a 512-byte answer, sent once more after a
// failed transfer; TRUE with the answer's length in *answerLength.
static BOOL _SendItemCommand(McuContext* context, UINT16 cmd, const BYTE* payload, UINT32 length,
                             BYTE* answer, UINT32* answerLength)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        *answerLength = HOLLIN_PSK_ANSWER_SIZE;
        if (IoHubMcuSendCmd(GetIoHub(context), cmd, payload, length, answer, answerLength,
                            GetAckTimeout(context), GetDataInTimeout(context)))
            return TRUE;
    }
    return FALSE;
}

// One read piece: request {asked, offset, head} and its answer checked. The piece length, or a
// code; on success the answer's piece starts at answer + 9.
static INT32 _ReadItemPiece(McuContext* context, UINT32 type, const BYTE* head, UINT32 headLength,
                            UINT32 asked, UINT32 offset, UINT32 room, BYTE* request, BYTE* answer,
                            UINT32* pieceLength)
{
    platform::StoreLe32(request, asked);
    platform::StoreLe32(request + 4, offset);
    std::memcpy(request + HOLLIN_PSK_READ_HEAD, head, headLength);
    LOG_PRINT(LOG_LEVEL_TRACE, "1.sendDataToDeviceEx");
    UINT32 answerLength = 0;
    if (!_SendItemCommand(context, kMcuCmdPskRead, request, HOLLIN_PSK_READ_HEAD + headLength, answer,
                          &answerLength)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Read from MCU failed.");
        tItemReadRefused = false;
        return SEC_ERR_MCU_READ;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "2.parase return data");
    if (answerLength == 0 || answer[0] != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "MCU return execution failed error num: %d.",
                  answerLength ? answer[0] : -1);
        tItemReadRefused = true;
        return SEC_ERR_MCU_READ;
    }
    const UINT32 piece = answerLength >= HOLLIN_PSK_ANSWER_HEAD ? platform::LoadLe32(answer + 5) : 0;
    const UINT32 held = answerLength >= HOLLIN_PSK_ANSWER_HEAD ? answerLength - HOLLIN_PSK_ANSWER_HEAD : 0;
    if (answerLength < HOLLIN_PSK_ANSWER_HEAD || piece > room || piece > held) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Output buffer too small. should at least %d bytes, but only %d bytes.",
                  piece, room);
        return SEC_ERR_BUFFER_TOO_SMALL;
    }
    // Bytes of another item, or more than asked, would be taken for the one wanted.
    if (platform::LoadLe32(answer + 1) != type || piece > asked) {
        LOG_PRINT(LOG_LEVEL_ERROR,
                  "item of the answer does not match: type 0x%x, %u bytes asked, %u answered",
                  platform::LoadLe32(answer + 1), asked, piece);
        return SEC_ERR_MCU_DATA_FORMAT;
    }
    *pieceLength = piece;
    return SEC_OK;
}

// Steps 2 to 7 of a read, into the output of N bytes.
static INT32 _ReadItem(McuContext* context, const BYTE* head, UINT32 headLength, BYTE* output, UINT32 size,
                       UINT32* outputLength)
{
    const UINT32 type = platform::LoadLe32(head);
    const UINT32 body = size - HOLLIN_PSK_ANSWER_HEAD;
    const UINT32 pieces = (size + HOLLIN_PSK_PIECE - 1) / HOLLIN_PSK_PIECE;
    const UINT32 requestSize = HOLLIN_PSK_READ_HEAD + headLength;
    auto* request = static_cast<BYTE*>(galloc0(requestSize));
    auto* answer = static_cast<BYTE*>(galloc0(HOLLIN_PSK_ANSWER_SIZE));
    INT32 ret = request != nullptr && answer != nullptr ? SEC_OK : SEC_ERR_NO_MEMORY;
    UINT32 received = 0;
    UINT32 copied = 0; // bytes of the output written so far
    for (UINT32 i = 0; ret == SEC_OK && i < pieces; ++i) {
        const UINT32 asked = i + 1 < pieces ? HOLLIN_PSK_PIECE : body - received;
        // The item (head and body) fills N - 1 bytes; the last byte stays spare.
        const UINT32 room = size - 1 - PSK_ITEM_HEAD_SIZE - received;
        UINT32 piece = 0;
        ret = _ReadItemPiece(context, type, head, headLength, asked, received, room, request, answer, &piece);
        if (ret != SEC_OK) break;
        if (i == 0) std::memcpy(output, answer + 1, PSK_ITEM_HEAD_SIZE);
        std::memcpy(output + PSK_ITEM_HEAD_SIZE + received, answer + HOLLIN_PSK_ANSWER_HEAD, piece);
        received += piece;
        copied = PSK_ITEM_HEAD_SIZE + received;
    }
    if (ret == SEC_OK && received != body) {
        // A short item would hand on a zero-filled tail as key material.
        LOG_PRINT(LOG_LEVEL_ERROR, "item of %u bytes answered with %u", body, received);
        ret = SEC_ERR_MCU_DATA_FORMAT;
    }
    if (ret == SEC_OK) {
        // The head of the whole item, not of its first piece.
        platform::StoreLe32(output + 4, body);
        *outputLength = size - 1;
    } else if (copied != 0) {
        // Part of an item is no item: what was copied goes.
        SecureZeroMemory(output, copied);
    }
    if (request != nullptr) SecureZeroMemory(request, requestSize);
    if (answer != nullptr) SecureZeroMemory(answer, HOLLIN_PSK_ANSWER_SIZE);
    gfree(request);
    gfree(answer);
    return ret;
}

INT32 PresetPskReadG(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                     UINT32* outputLength)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "entry");
    McuContext* context = _RunningMcu();
    INT32 ret = SEC_OK;
    // The item type is the head's first u32; N holds at least the item head and the spare byte.
    if (head == nullptr || output == nullptr || outputLength == nullptr || outputSize == 0 ||
        outputSize < HOLLIN_PSK_ANSWER_HEAD || headLength < 4 ||
        headLength > HOLLIN_PSK_PIECE - HOLLIN_PSK_READ_HEAD || outputSize > IO_HUB_MAX_CMD_INPUT) {
        LOG_PRINT(LOG_LEVEL_ERROR, "Input invalid parameters input");
        ret = SEC_ERR_INVALID_PARAM;
    } else if (context == nullptr) {
        // An out-call between two loads: there is no MCU to read from.
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Read from MCU failed, no MCU is loaded.");
        tItemReadRefused = false;
        ret = SEC_ERR_MCU_READ;
    } else {
        *outputLength = 0;
        ret = _ReadItem(context, head, headLength, output, outputSize, outputLength);
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "Exit Ret:0x%x.", _Magnitude(ret));
    return ret;
}

// Steps 3 and 4 of a write: the whole buffer in pieces of at most 256 bytes.
static INT32 _WriteItems(McuContext* context, const BYTE* buffer, UINT32 total, BYTE* piece)
{
    const UINT32 pieces = (total + HOLLIN_PSK_PIECE - 1) / HOLLIN_PSK_PIECE;
    BYTE answer[HOLLIN_PSK_ANSWER_SIZE] = {};
    INT32 ret = SEC_OK;
    for (UINT32 i = 0; i < pieces && ret == SEC_OK; ++i) {
        const UINT32 offset = i * HOLLIN_PSK_PIECE;
        const UINT32 length = total - offset < HOLLIN_PSK_PIECE ? total - offset : HOLLIN_PSK_PIECE;
        platform::StoreLe32(piece, total);
        platform::StoreLe32(piece + 4, length);
        platform::StoreLe32(piece + 8, offset);
        std::memcpy(piece + HOLLIN_PSK_WRITE_HEAD, buffer + offset, length);
        UINT32 answerLength = 0;
        if (!_SendItemCommand(context, kMcuCmdPskWrite, piece, HOLLIN_PSK_WRITE_HEAD + length, answer,
                              &answerLength)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] SendDataToDeviceEx excute failed.");
            ret = SEC_ERR_MCU_WRITE;
            break;
        }
        LOG_PRINT(LOG_LEVEL_TRACE, "2.data parase(%d/%d package)", i + 1, pieces);
        // Without its status byte the answer says nothing about the piece.
        if (answerLength == 0 || answer[0] != 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "MCU return execution failed:%d.", answerLength ? answer[0] : -1);
            ret = SEC_ERR_MCU_WRITE;
        }
    }
    SecureZeroMemory(answer, sizeof(answer));
    return ret;
}

INT32 PresetPskWriteG(const BYTE* items, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "Entry ");
    McuContext* context = _RunningMcu();
    if (items == nullptr || length == 0 || length > HOLLIN_PSK_MAX_ITEMS) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] Input invalid parameters input");
        return SEC_ERR_INVALID_PARAM;
    }
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] SendDataToDeviceEx excute failed, no MCU is loaded.");
        return SEC_ERR_MCU_WRITE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "1.SendDataToDeviceEx");
    const UINT32 total = length + HOLLIN_PSK_WRITE_PREFIX;
    auto* buffer = static_cast<BYTE*>(galloc0(total));
    auto* piece = buffer != nullptr ? static_cast<BYTE*>(galloc0(HOLLIN_PSK_ANSWER_SIZE)) : nullptr;
    INT32 ret = SEC_OK;
    if (buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "input_spis_plus is NULL ");
        ret = SEC_ERR_NO_MEMORY;
    } else if (piece == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "send_buf malloc failed");
        ret = SEC_ERR_NO_MEMORY;
    } else {
        ret = SecSettingReadBinary(HOLLIN_SETTING_WRITE_GUARD, buffer, HOLLIN_PSK_WRITE_GUARD_SIZE);
        if (ret != SEC_OK)
            LOG_PRINT(
                LOG_LEVEL_ERROR,
                "setting \"HollinWriteGuard\" under \"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\Secrets\" is "
                "not set or is not %u bytes of REG_BINARY",
                HOLLIN_PSK_WRITE_GUARD_SIZE);
    }
    if (ret == SEC_OK) {
        std::memcpy(buffer + HOLLIN_PSK_WRITE_PREFIX, items, length);
        ret = _WriteItems(context, buffer, total, piece);
    }
    if (buffer != nullptr) SecureZeroMemory(buffer, total);
    if (piece != nullptr) SecureZeroMemory(piece, HOLLIN_PSK_ANSWER_SIZE);
    gfree(buffer);
    gfree(piece);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit ret:%x", _Magnitude(ret));
    return ret;
}

namespace {

// The enclave's out-calls 4 and 5 and the in-process key provisioning reach this back end's key
// items through the out-call target table.
[[maybe_unused]] const bool kHollinOcallTargetsFilled = [] {
    gSgxOcallTargets.presetPskReadG = PresetPskReadG;
    gSgxOcallTargets.presetPskWriteG = PresetPskWriteG;
    return true;
}();

} // namespace

// ---------------------------------------------------------------------------------------------
// Key check at start-up

static INT32 _CheckKey(UINT32 sealedLength)
{
    auto ecall = [sealedLength](sgx_enclave_id_t id, UINT32* result) {
        return EcallPresetPskIsVaildG(id, result, sealedLength);
    };
    auto twin = [sealedLength] { return PresetPskIsVaildG(sealedLength); };
    return static_cast<INT32>(SGX_SELECT_TWIN("PresetPskIsVaildG", kSgxCallFailed, ecall, twin));
}

// True for the results of a check that mean the MCU holds no key this machine can use: its items
// are missing, do not open here, do not match or are not the items asked for. A failure on this
// side (memory, a setting, the enclave call) or a transfer the MCU did not answer says nothing
// about the key it holds.
static bool _McuHoldsNoValidKey(INT32 result)
{
    switch (result) {
    case SEC_ERR_PROVISION:        // the MCU's hash does not match its sealed key
    case SEC_ERR_PROTECT:          // its sealed key does not open on this machine
    case SEC_ERR_MCU_DATA_FORMAT:  // it answers another item, or a short one
    case SEC_ERR_BUFFER_TOO_SMALL: // it answers a longer item than a key's
        return true;
    case SEC_ERR_MCU_READ:
        return tItemReadRefused; // it has no such item
    default:
        return false;
    }
}

// Step 5 in the IAP: up to three fresh keys, each tested after its write.
static BOOL _WriteFreshKey(const McuFirmwareVersion* version, UINT32 sealedLength)
{
    for (UINT32 attempt = 1; attempt <= HOLLIN_PSK_TRIES; ++attempt) {
        LOG_PRINT(LOG_LEVEL_INFO, "3.write psk to mcu(times:%d)(total times:%d)", attempt, HOLLIN_PSK_TRIES);
        const INT32 write = static_cast<INT32>(McuWriteKey(version, sealedLength));
        if (write != 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "production_write_key excute failed with ret:0x%x.",
                      _Magnitude(write));
            continue;
        }
        LOG_PRINT(LOG_LEVEL_INFO, "4.write psk successfully ,check again");
        const INT32 check = _CheckKey(sealedLength);
        if (check == 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "psk is valid!");
            return TRUE;
        }
        LOG_PRINT(LOG_LEVEL_ERROR, "production_check_psk_is_valid excute failed with ret:0x%x.",
                  _Magnitude(check));
    }
    return FALSE;
}

// Step 5 in the application: the erase that makes the MCU restart in its IAP, tried twice.
static BOOL _SwitchToIap(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_INFO, "Not in IAP/TESTIAP mode, call set iap API");
    if (!McuEraseApp(context, HOLLIN_ERASE_ARGUMENT)) {
        LOG_PRINT(LOG_LEVEL_WARN, "erase app failed, retry...");
        if (!McuEraseApp(context, HOLLIN_ERASE_ARGUMENT)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "Send IAP mode command successfully, sleep 1000ms");
    Sleep(HOLLIN_IAP_PAUSE_MS);
    return TRUE;
}

// One round of the key check, steps 1 to 5. *switched is set when the MCU was sent to its IAP and
// the check must start over; `switches` is how many such switches are still allowed.
static BOOL _ProcessPskRound(McuContext* context, UINT32 switches, bool* switched)
{
    *switched = false;
    if (_Exiting(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module exit");
        return FALSE;
    }
    char text[MCU_VERSION_NAME_SIZE];
    if (!McuGetFirmwareVersion(context, text, sizeof(text))) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get firmware version fail");
        return FALSE;
    }
    McuFirmwareVersion version;
    if (!ExtractFirmwareVersion(text, &version)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "cur firmware version: %s", text);
    UINT32 sealedLength = 0;
    if (!McuSealedKeyLength(&sealedLength)) return FALSE;

    LOG_PRINT(LOG_LEVEL_INFO, "1.check psk if valid(total times:%d)", HOLLIN_PSK_TRIES);
    bool noValidKey = false;
    for (UINT32 attempt = 1; attempt <= HOLLIN_PSK_TRIES; ++attempt) {
        LOG_PRINT(LOG_LEVEL_INFO, "check times: %d", attempt);
        const INT32 check = _CheckKey(sealedLength);
        if (check == 0) {
            LOG_PRINT(LOG_LEVEL_INFO, "psk is valid!");
            return TRUE;
        }
        LOG_PRINT(LOG_LEVEL_ERROR, "production_check_psk_is_valid failed with ret:0x%x.", _Magnitude(check));
        noValidKey = _McuHoldsNoValidKey(check);
    }
    LOG_PRINT(LOG_LEVEL_INFO, "2.check if in iap or app");
    if (IsIapMode(&version)) return _WriteFreshKey(&version, sealedLength);
    // Erasing the application costs the MCU its firmware: only the MCU's own answer leads there.
    if (!noValidKey) {
        LOG_PRINT(LOG_LEVEL_ERROR, "no valid key, the failure was not the MCU's: its application is kept");
        return FALSE;
    }
    if (switches == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "the MCU stays in its application after %d switches to IAP",
                  HOLLIN_PSK_IAP_SWITCHES);
        return FALSE;
    }
    if (!_SwitchToIap(context)) return FALSE;
    *switched = true;
    return FALSE;
}

static BOOL ProcessPsk(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    BOOL result = FALSE;
    for (UINT32 switches = HOLLIN_PSK_IAP_SWITCHES;; --switches) {
        bool switched = false;
        result = _ProcessPskRound(context, switches, &switched);
        if (!switched) break;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "Exit ret:%d", result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Firmware update

// 1 once ForceFirmwareUpdate had a current application erased in this process: forcing it at
// every start would erase the application written the start before.
static UINT32 gHollinForcedUpdateDone = 0;

// Step 5: the application erased (the MCU restarts in its IAP) and the key checked there; then
// the update starts over.
static BOOL _FreshStart(McuContext* context, bool* again)
{
    LOG_PRINT(LOG_LEVEL_INFO, "erase APP...");
    if (!McuEraseApp(context, HOLLIN_ERASE_ARGUMENT)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        if (!McuEraseApp(context, HOLLIN_ERASE_ARGUMENT)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "erase app failed");
            return FALSE;
        }
    }
    LOG_PRINT(LOG_LEVEL_INFO, "erase APP done");
    if (!ProcessPsk(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "ProcessPsk failed!");
        return FALSE;
    }
    *again = true;
    return TRUE;
}

// After a write a USB MCU resets and comes back as a new device; an SPI MCU is read again here.
static BOOL _AfterWrite(UINT32* reenum, bool* again)
{
    if (!gEnviroment.spiBus) {
        *reenum = 1;
        return TRUE;
    }
    Sleep(HOLLIN_IAP_PAUSE_MS);
    *again = true;
    return TRUE;
}

// The IAP modes' steps: code 2 writes the application, 3 the IAP.
static BOOL _UpdateInIapMode(McuContext* context, UINT32 code, UINT32* reenum, bool* again)
{
    if (code == HOLLIN_WRITE_IAP) {
        if (!WriteIap(context)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "update IAP failed");
            return FALSE;
        }
        return _AfterWrite(reenum, again);
    }
    if (code != HOLLIN_WRITE_APP) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "IAP is equal, write APP");
    if (!WriteApp(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "write app failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "write app success");
    _AfterWrite(reenum, again);
    if (!*again) return TRUE;
    // The new application on SPI: its key, and the driver's state, before it is read again.
    if (!ProcessPsk(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "ProcessPsk failed!");
        *again = false;
        return FALSE;
    }
    if (!McuSetDrvState(context, 1)) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return TRUE;
}

// One pass of the update, steps 2 to 5; *again when it must start over.
static BOOL _UpdateRound(McuContext* context, UINT32* reenum, bool* again)
{
    *again = false;
    *reenum = 0;
    if ((gEnviroment.spiBus != 0) != (gHollinFirmware.app->spi != 0)) {
        LOG_PRINT(LOG_LEVEL_FATAL, "due to device interface not match, firmware not available");
        return FALSE;
    }
    char text[MCU_VERSION_NAME_SIZE];
    McuFirmwareVersion current;
    if (!McuGetFirmwareVersion(context, text, sizeof(text)) || !ExtractFirmwareVersion(text, &current)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "cur firmware version: %s", text);
    const char* mode = current.mode;
    if (_stricmp(mode, "APP") == 0) {
        if (McuForceUpdateOnce(&gHollinForcedUpdateDone)) return _FreshStart(context, again);
        const UINT32 code = UpdateInApp(context, &current);
        if (code == HOLLIN_UPDATE_NONE) {
            LOG_PRINT(LOG_LEVEL_INFO, "do not upgrade");
            return TRUE;
        }
        if (code != HOLLIN_UPDATE_APP) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_INFO, "firmware version not equal, update firmware app!!!");
        return _FreshStart(context, again);
    }
    if (_stricmp(mode, "IAP") == 0) {
        const UINT32 code = UpdateInIap(&current);
        if (code == HOLLIN_WRITE_IAP) LOG_PRINT(LOG_LEVEL_INFO, "IAP is not equal, update IAP");
        const BOOL result = _UpdateInIapMode(context, code, reenum, again);
        if (result && code == HOLLIN_WRITE_IAP) LOG_PRINT(LOG_LEVEL_INFO, "update IAP success");
        return result;
    }
    if (_stricmp(mode, "TESTAPP") == 0 || _stricmp(mode, "FARFRRAPP") == 0)
        return _FreshStart(context, again);
    if (_stricmp(mode, "TESTIAP") == 0) {
        const UINT32 code = UpdateInTestiap(&current);
        if (code != HOLLIN_WRITE_IAP) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
        LOG_PRINT(LOG_LEVEL_INFO, "it is TESTIAP now, update IAP");
        const BOOL result = _UpdateInIapMode(context, code, reenum, again);
        if (result) LOG_PRINT(LOG_LEVEL_INFO, "update IAP SUCCESS");
        return result;
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "false version");
    return FALSE;
}

// The update runs until a pass ends it. A legitimate run takes at most four passes (an
// application replaced on SPI: erase, then the IAP, then the application, then the check that
// all is current); an MCU that keeps asking for more is stopped.
#define HOLLIN_UPDATE_PASSES 6u

static BOOL UpdateFirmware(McuContext* context, UINT32* reenum)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || reenum == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
        return FALSE;
    }
    BOOL result = FALSE;
    bool again = true;
    for (UINT32 pass = 0; again && pass < HOLLIN_UPDATE_PASSES; ++pass)
        result = _UpdateRound(context, reenum, &again);
    if (again) {
        LOG_PRINT(LOG_LEVEL_ERROR, "firmware update not settled after %d passes", HOLLIN_UPDATE_PASSES);
        result = FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Descriptor and tables

static McuContext* CreateContext(McuCreateParam* param)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    McuContext* context = _McuCreateContext(sizeof(HollinMcuContext), param);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return context;
}

static void FreeContext(McuContext* context)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    McuFreeContext(context);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
}

const McuIo HollinMcuIo = {
    IoReadRawStub,
    McuWriteRaw,
    SendCmd,
    WriteTls,
};

const McuParser HollinMcuParser = {
    McuParseFdt,        McuParseMsg,    McuParseRegRw,      McuParseChipConfig,
    McuParseUpdateFw,   McuParseOther,  McuParseNotice,     McuParseTlsConn,
    McuParseProduction, McuParseTlsPov, ParseAlgResultStub, nullptr,
};

const McuInterf HollinMcuInterf = {
    RecvPackage,    InterruptIsr,         SelfCheck,        McuGetCapacites,      McuSendNop,
    ResetMcu,       McuResetFingerPrint,  McuResetFpAndMcu, McuGetChipId,         McuGetFirmwareVersion,
    McuGetPovImage, McuGetEcGpioStatus,   McuEraseApp,      McuUpdateIapStub,     McuUpdateAppStub,
    UpdateFirmware, ProcessPsk,           HollinStartTls,   McuStopTls,           McuGetTlsStatusStub,
    McuSetDrvState, McuSetPovCfg,         McuSetEcCtrl,     McuSwitchToSleepMode, WakeUp,
    McuSetSso,      McuPovImageCheckStub, nullptr,
};

const McuDescriptor HollinMcuDescriptor = {
    CreateContext, FreeContext,  McuSetEventCallbacks, McuSetFp,
    McuGetIoHub,   &HollinMcuIo, &HollinMcuParser,     &HollinMcuInterf,
};
