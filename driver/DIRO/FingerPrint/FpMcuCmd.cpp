// Chip commands through the companion MCU.
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"

#include <cstring>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"

// Payloads travel with a 16-bit length field; the hub refuses what does not fit.
#define FP_MCU_MAX_PAYLOAD (IO_HUB_MAX_CMD_INPUT - 1u)

// Exchanges the two bytes of each word in place: 12 34 56 78 becomes 34 12 78 56. The buffer must
// hold 2 * wordCount bytes.
void SwapWords16(BYTE* buffer, UINT32 wordCount)
{
    if (buffer == nullptr) return;
    for (UINT32 i = 0; i < wordCount; ++i) {
        const BYTE low = buffer[2 * i];
        buffer[2 * i] = buffer[2 * i + 1];
        buffer[2 * i + 1] = low;
    }
}

// A payload of `head` bytes followed by `size` data bytes, or an empty vector when it cannot be
// had (too long or out of memory).
static std::vector<BYTE> _FpMcuPayload(const BYTE* head, UINT32 headSize, const BYTE* data, UINT32 size)
{
    // An empty vector can stand for failure because each caller passes a head of at least two
    // bytes, so a payload that was built is not empty.
    std::vector<BYTE> payload;
    // Subtracting the head from the limit, instead of adding it to size, keeps a huge size from
    // wrapping around and passing the test.
    if (size > FP_MCU_MAX_PAYLOAD - headSize) return payload;
    try {
        // The one allocation happens here, inside the try. The assign and insert below stay within
        // the reserved capacity and so cannot run out of memory outside it.
        payload.reserve(headSize + size);
    } catch (...) {
        return payload;
    }
    payload.assign(head, head + headSize);
    if (data != nullptr && size != 0) payload.insert(payload.end(), data, data + size);
    return payload;
}

// Lets callers write a short fixed head inline; the bytes are copied into the vector before the
// temporary list goes away.
static std::vector<BYTE> _FpMcuPayload(std::initializer_list<BYTE> head, const BYTE* data, UINT32 size)
{
    return _FpMcuPayload(head.begin(), static_cast<UINT32>(head.size()), data, size);
}

// Sends a zero byte, the address and the byte count, the last two little-endian: address 0x0124
// with count 4 travels as 00 24 01 04 00. The count is in bytes and has to fit its 16-bit field,
// hence the upper bound.
static BOOL _FpMcuReadRegister(IoHub* hub, UINT16 address, BYTE* buffer, UINT32 count, UINT32 ackTimeout,
                               UINT32 dataInTimeout)
{
    if (hub == nullptr || buffer == nullptr || count == 0 || count > 0xFFFF) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE payload[5] = {0x00, static_cast<BYTE>(address), static_cast<BYTE>(address >> 8),
                             static_cast<BYTE>(count), static_cast<BYTE>(count >> 8)};
    // Goes in as the room in the buffer and comes back as the length the MCU delivered.
    UINT32 received = count;
    if (!IoHubMcuSendCmd(hub, FP_MCU_CMD_READ_REG, payload, sizeof(payload), buffer, &received, ackTimeout,
                         dataInTimeout))
        return FALSE;
    // A short answer would leave the caller's tail stale: the register read did not happen.
    if (received != count) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad reply length: %u <=> %u", received, count);
        return FALSE;
    }
    // Register words arrive with their bytes in the opposite order from what callers expect. With
    // an odd count the division drops the last byte, which stays as received.
    SwapWords16(buffer, count / 2);
    return TRUE;
}

// The head is a zero byte and the little-endian address, followed by the data in the caller's byte
// order; the word swap of the read path is not applied here. No reply buffer is passed, so the
// data-in timeout is 0.
static BOOL _FpMcuWriteRegister(IoHub* hub, UINT16 address, const BYTE* data, UINT32 count, UINT32 ackTimeout)
{
    if (hub == nullptr || data == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    std::vector<BYTE> payload =
        _FpMcuPayload({0x00, static_cast<BYTE>(address), static_cast<BYTE>(address >> 8)}, data, count);
    if (payload.empty()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return IoHubMcuSendCmd(hub, FP_MCU_CMD_WRITE_REG, payload.data(), static_cast<UINT32>(payload.size()),
                           nullptr, nullptr, ackTimeout, 0);
}

// Unlike a register read, a reply shorter than capacity is accepted and its length handed back
// through received, which is written on success alone. Judging the length is left to the caller;
// FpParseImage, for one, compares it with the chip's sample size.
BOOL _FpMcuGetImage(IoHub* hub, BYTE* buffer, UINT32 capacity, UINT32 ackTimeout, UINT32 dataInTimeout,
                    UINT32* received)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (hub == nullptr || buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const BYTE payload[2] = {0x01, 0x00};
    UINT32 length = capacity;
    const BOOL ok = IoHubMcuSendCmd(hub, FP_MCU_CMD_IMAGE, payload, sizeof(payload), buffer, &length,
                                    ackTimeout, dataInTimeout);
    if (ok && received != nullptr) *received = length;
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return ok;
}

// The form without DAC values: a null dacs pointer leaves them out of the payload altogether.
BOOL _FpMcuSwitchToFdtMode(IoHub* hub, UINT32 mode, const BYTE* data, UINT32 size, BYTE* reply,
                           UINT32* replySize, UINT32 ackTimeout, UINT32 dataInTimeout)
{
    return _FpMcuSwitchToFdtModeDacs(hub, nullptr, mode, data, size, reply, replySize, ackTimeout,
                                     dataInTimeout);
}

// The payload is a mode code, a flag telling whether base data follows, the DAC values if given,
// then the base data. Mode down with 12 bytes and no DACs gives 0C 01 and the data, 14 bytes in
// all. An unknown mode is refused before anything is sent.
BOOL _FpMcuSwitchToFdtModeDacs(IoHub* hub, const UINT16* dacs, UINT32 mode, const BYTE* data, UINT32 size,
                               BYTE* reply, UINT32* replySize, UINT32 ackTimeout, UINT32 dataInTimeout)
{
    const char* tag = nullptr;
    BYTE code = 0;
    switch (mode) {
    case FP_FDT_MODE_DOWN:
        tag = "switch to fdt down";
        code = 0x0C;
        break;
    case FP_FDT_MODE_UP:
        tag = "switch to fdt up";
        code = 0x0E;
        break;
    case FP_FDT_MODE_MANUAL:
        tag = "switch to fdt manual";
        code = 0x0D;
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    if (hub == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // A null pointer or a zero size both mean no base data; the command still goes out, with its
    // flag at 0.
    const bool present = data != nullptr && size != 0;
    if (present) LOG_TAGGED_DUMP(LOG_LEVEL_DUMP, tag, data, size, 16);
    BYTE head[2 + 2 * FP_MCU_DAC_COUNT] = {code, static_cast<BYTE>(present ? 1 : 0)};
    UINT32 headSize = 2;
    // The DAC values go between the flag and the base data, low byte first. headSize moves on by 2
    // after each store, so it ends as the length of the head; the flag speaks of the base data
    // alone and is not changed by them.
    if (dacs != nullptr)
        for (UINT32 i = 0; i < FP_MCU_DAC_COUNT; ++i, headSize += 2)
            platform::StoreLe16(head + headSize, dacs[i]);
    std::vector<BYTE> payload = _FpMcuPayload(head, headSize, data, present ? size : 0);
    if (payload.empty()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The shift binds tighter than the OR, so the mode lands one bit up in the command: a mode
    // value of 1 sets bit 1 and leaves bit 0 as the base has it.
    const UINT16 cmd = static_cast<UINT16>(FP_MCU_CMD_FDT_BASE | mode << 1);
    BOOL ok;
    // Manual mode is the one that measures and answers. For down and up the caller's reply and
    // replySize are ignored and left unwritten, and there is no data phase to wait for.
    if (mode == FP_FDT_MODE_MANUAL)
        ok = IoHubMcuSendCmd(hub, cmd, payload.data(), static_cast<UINT32>(payload.size()), reply, replySize,
                             ackTimeout, dataInTimeout);
    else
        ok = IoHubMcuSendCmd(hub, cmd, payload.data(), static_cast<UINT32>(payload.size()), nullptr, nullptr,
                             ackTimeout, 0);
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return ok;
}

// The checks every public operation starts with; " -->failed" when they fail.
static BOOL _FpMcuGuard(FpContext* context, const void* pointer)
{
    // The 2 is the number of pointers that follow and must change with them. Operations without a
    // buffer pass the context twice.
    if (!CheckPointers(2, context, pointer)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// Passes the outcome through unchanged, adding the log line on failure, so that it can wrap a
// return expression.
static BOOL _FpMcuResult(BOOL ok)
{
    if (!ok) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    return ok;
}

// Takes the hub and both timeouts from the context. A count of 0 is refused further down, and the
// words come back already swapped by _FpMcuReadRegister.
BOOL FpMcuReadReg(FpContext* context, UINT16 address, BYTE* buffer, UINT32 count)
{
    if (!_FpMcuGuard(context, buffer)) return FALSE;
    return _FpMcuResult(_FpMcuReadRegister(GetIoHub(context), address, buffer, count, GetAckTimeout(context),
                                           GetDataInTimeout(context)));
}

// The data must already be in the byte order the chip takes, since nothing below rearranges it.
BOOL FpMcuWriteReg(FpContext* context, UINT16 address, const BYTE* data, UINT32 count)
{
    if (!_FpMcuGuard(context, data)) return FALSE;
    return _FpMcuResult(_FpMcuWriteRegister(GetIoHub(context), address, data, count, GetAckTimeout(context)));
}

// The status is optional for the caller, but the reply is required either way: a reset without a
// full 4-byte answer counts as failed.
BOOL FpMcuResetFingerPrint(FpContext* context, UINT32* irqStatus)
{
    if (!_FpMcuGuard(context, context)) return FALSE;
    const BYTE payload[2] = {0x05, 0x14};
    BYTE reply[4] = {};
    UINT32 received = sizeof(reply);
    if (!IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_RESET, payload, sizeof(payload), reply, &received,
                         GetAckTimeout(context), GetDataInTimeout(context)))
        return _FpMcuResult(FALSE);
    // A short reply would leave part of the caller's word stale: refused, as for register reads.
    if (received != sizeof(reply)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad reply length: %u", received);
        return _FpMcuResult(FALSE);
    }
    // The reply is read low byte first, so 01 02 00 00 gives 0x201.
    const UINT32 status = platform::LoadLe32(reply);
    if (irqStatus != nullptr) *irqStatus = status;
    LOG_PRINT(LOG_LEVEL_DEBUG, "irq status: 0x%x", status);
    return TRUE;
}

// The bytes are delivered as they came, without the word swap of register reads. After FALSE the
// buffer must not be used as OTP data, since a short reply may have filled part of it.
BOOL FpMcuGetOtp(FpContext* context, BYTE* buffer, UINT32 size)
{
    if (!_FpMcuGuard(context, buffer)) return FALSE;
    const BYTE payload[2] = {0x00, 0x00};
    UINT32 received = size;
    if (!IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_OTP, payload, sizeof(payload), buffer, &received,
                         GetAckTimeout(context), GetDataInTimeout(context)))
        return _FpMcuResult(FALSE);
    // The OTP checks read all `size` bytes; a short answer is no OTP.
    if (received != size) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad reply length: %u <=> %u", received, size);
        return _FpMcuResult(FALSE);
    }
    return TRUE;
}

// Sends the configuration as it stands; its checksum must already be right, which
// ChipConfigSetValue sees to after each change.
BOOL FpMcuDownloadChipConfig(FpContext* context, const ChipConfig* config, UINT32 size, ConfigType type)
{
    (void)type; // the MCU takes one configuration for every mode
    if (!_FpMcuGuard(context, config)) return FALSE;
    BYTE reply[2] = {}; // zeroed: a reply that never came must not read as an acceptance
    UINT32 received = sizeof(reply);
    if (!IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_CHIP_CONFIG, config, size, reply, &received,
                         GetAckTimeout(context), GetDataInTimeout(context)))
        return _FpMcuResult(FALSE);
    // The command going through is not enough: the MCU also has to accept the configuration with a
    // first byte of 1. A one-byte reply will do, and a second byte is not looked at.
    if (received == 0 || reply[0] != 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, "ack: 0x%x", reply[0]);
        return FALSE;
    }
    return TRUE;
}

// A null or empty base is allowed and is sent as a command without base data. The result is
// returned directly because _FpMcuSwitchToFdtModeDacs has already logged a failure.
BOOL FpMcuSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (!_FpMcuGuard(context, context)) return FALSE;
    const BOOL ok = _FpMcuSwitchToFdtMode(GetIoHub(context), FP_FDT_MODE_DOWN, base, size, nullptr, nullptr,
                                          GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return ok;
}

// Differs from the down switch in the mode alone, which changes both the command number and the
// first payload byte. It too expects no reply data, so the data-in timeout is 0.
BOOL FpMcuSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "enter");
    if (!_FpMcuGuard(context, context)) return FALSE;
    const BOOL ok = _FpMcuSwitchToFdtMode(GetIoHub(context), FP_FDT_MODE_UP, base, size, nullptr, nullptr,
                                          GetAckTimeout(context), 0);
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit");
    return ok;
}

BOOL FpMcuSwitchToFFMode(FpContext* context, const BYTE* data, UINT32 size)
{
    if (!_FpMcuGuard(context, context)) return FALSE;
    const bool present = data != nullptr && size != 0;
    // Same shape as the finger-detect payload without DACs: a leading byte, here 0, the flag for
    // data, then the data. Four data bytes give 00 01 and the four bytes; none give 00 00.
    std::vector<BYTE> payload =
        _FpMcuPayload({0x00, static_cast<BYTE>(present ? 1 : 0)}, data, present ? size : 0);
    if (payload.empty()) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    return _FpMcuResult(IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_FF_MODE, payload.data(),
                                        static_cast<UINT32>(payload.size()), nullptr, nullptr,
                                        GetAckTimeout(context), 0));
}

// Expects no reply data, so TRUE means that the hub reported the command as sent and says nothing
// of the chip's state.
BOOL FpMcuSwitchToIdleMode(FpContext* context)
{
    if (!_FpMcuGuard(context, context)) return FALSE;
    const BYTE payload[2] = {0x14, 0x00};
    return _FpMcuResult(IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_IDLE, payload, sizeof(payload), nullptr,
                                        nullptr, GetAckTimeout(context), 0));
}

// Follows the idle switch with another command and payload, and likewise passes no reply buffer,
// which is why the data-in timeout is 0.
BOOL FpMcuSwitchToSleepMode(FpContext* context)
{
    if (!_FpMcuGuard(context, context)) return FALSE;
    const BYTE payload[2] = {0x01, 0x00};
    return _FpMcuResult(IoHubMcuSendCmd(GetIoHub(context), FP_MCU_CMD_SLEEP, payload, sizeof(payload),
                                        nullptr, nullptr, GetAckTimeout(context), 0));
}
