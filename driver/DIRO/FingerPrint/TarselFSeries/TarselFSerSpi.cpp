// The F-family chips straight over SPI: framed register access, the interrupt path and the mode
// switches.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerSpi.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/IO/Spi.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/DevIoParam.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/Io.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/process.h"

// Drives the chips directly over SPI: framed register access, mode switches, image capture and
// interrupt handling. The operations send their register traffic through the hub, while the
// interrupt handler reads and clears the status on the bus itself and passes it to a pool worker.
// The worker turns it into finger-detect or notice events, or fills context->imageBuffer and sets
// imageEvent, on which the capture waits. readyEvent holds mode switches back while a capture
// runs, and fdtDirection remembers the armed direction for interrupts that do not tell it. The hub
// lock must be free while a capture waits, since the worker needs the hub to fetch the image.
#define TARSEL_SPI_TYPE_INDEX_F 0u
#define TARSEL_SPI_TYPE_INDEX_H 10u
#define TARSEL_SPI_RESET_PULSE_MS 5u
#define TARSEL_SPI_MANUAL_READ_MS 6u

// What the interrupt handler hands its worker.
struct TarselSpiIrqItem {
    // Borrowed, not owned: the worker uses it after the handler has returned, so the context has
    // to outlive the scheduled item.
    FpContext* context;
    UINT32 status;
};

// --- the transport ----------------------------------------------------------------------------

// The bus status of the address frame; negative on failure.
static NTSTATUS _SpiSelect(WDFIOTARGET target, UINT16 address)
{
    // The address goes out high byte first: 0x0082 is sent as 0x00, 0x82 after the command byte.
    BYTE frame[3] = {TARSEL_SPI_CMD_ADDRESS, static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
    return SpbPeripheralWrite(target, frame, sizeof(frame), 0);
}

static BOOL ReadReg(PVOID context, WDFIOTARGET target, UINT16 address, BYTE* buffer, UINT32 count)
{
    (void)context;
    if (!CheckPointers(2, target, buffer)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // A read takes two calls in this order: the address frame selects the register, then the read
    // command fetches the data. A failed select skips the read.
    NTSTATUS status = _SpiSelect(target, address);
    if (NT_SUCCESS(status)) {
        BYTE read = TARSEL_SPI_CMD_READ;
        status = SpbPeripheralWriteRead(target, &read, 1, buffer, count, 0);
    }
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "bad status:0x%x", status);
        return FALSE;
    }
    // The image data are bytes, not words.
    if (address != TARSEL_SPI_REG_IMAGE) SwapWords16(buffer, count / 2);
    return TRUE;
}

static BOOL WriteReg(PVOID context, WDFIOTARGET target, UINT16 address, const BYTE* buffer, UINT32 count)
{
    (void)context;
    if (!CheckPointers(2, target, buffer)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // The frame has room for one word, so longer data must be split into a call for each register.
    if (count != 2) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, BufferLength:%d", count);
        return FALSE;
    }
    // Callers pass the word little-endian and the frame carries it high byte first, the reverse of
    // the swap in ReadReg: 0x2010 comes in as 10 20 and leaves as 20 10.
    const UINT16 value = platform::LoadLe16(buffer);
    BYTE frame[7] = {TARSEL_SPI_CMD_ADDRESS,
                     static_cast<BYTE>(address >> 8),
                     static_cast<BYTE>(address),
                     0x00,
                     0x01,
                     static_cast<BYTE>(value >> 8),
                     static_cast<BYTE>(value)};
    if (!NT_SUCCESS(SpbPeripheralWrite(target, frame, sizeof(frame), 0))) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

const Io gTarselFSerSpiIo = {IoReadRawStub, SpiWriteRaw, ReadReg, WriteReg};

// --- helpers of the operations ------------------------------------------------------------------

static const Property* _SpiProperty(const FpContext* context)
{
    // A missing link anywhere gives null, so a caller can cover the context, the finger print and
    // the property with one test.
    return context != nullptr && context->fingerPrint != nullptr ? context->fingerPrint->property : nullptr;
}

static const FpInterf* _SpiInterf(const FpContext* context)
{
    return context != nullptr && context->fingerPrint != nullptr ? context->fingerPrint->fpInterf : nullptr;
}

static BOOL _SpiWriteWord(FpContext* context, UINT16 address, UINT16 value)
{
    BYTE bytes[2];
    // Words pass through the hub as little-endian bytes, the order WriteReg expects, whatever the
    // byte order of the host.
    platform::StoreLe16(bytes, value);
    return TarselFSerSpiWriteReg(context, address, bytes, 2);
}

static BOOL _SpiReadWord(FpContext* context, UINT16 address, UINT16* value)
{
    // Zeroed first so that *value is defined even if the read fails before it fills the bytes.
    BYTE bytes[2] = {};
    const BOOL result = TarselFSerSpiReadReg(context, address, bytes, 2);
    *value = platform::LoadLe16(bytes);
    return result;
}

static BOOL _SpiCommand(FpContext* context, BYTE command)
{
    return IoHubWriteRaw(GetIoHub(context), &command, 1, 0);
}

static BOOL _SpiIdle(FpContext* context)
{
    const FpInterf* interf = _SpiInterf(context);
    // Goes through the operation table so that a model's own idle switch is used when it has one.
    // An empty slot counts as failure.
    return interf != nullptr && interf->FpSwitchToIdleMode != nullptr && interf->FpSwitchToIdleMode(context);
}

static BOOL _SpiDownload(FpContext* context, ConfigType type)
{
    const FpInterf* interf = _SpiInterf(context);
    // No configuration bytes are passed; the type alone tells the model's download what to write.
    return interf != nullptr && interf->FpDownloadChipConfig != nullptr &&
           interf->FpDownloadChipConfig(context, nullptr, 0, type);
}

// A mode switch waits a while for a running image capture to end (and goes on either way), then
// holds the hub for its whole register sequence.
static IoHub* _SpiEnterSwitch(FpContext* context)
{
    // The wait has to come before the lock. The running capture ends only when the worker has read
    // its image through the hub, and holding the lock here would keep the worker out. The caller
    // must release the returned hub on every path.
    if (context->readyEvent != nullptr) WaitForSingleObject(context->readyEvent, TARSEL_SPI_WAIT_MS);
    IoHub* hub = GetIoHub(context);
    IoHubEnterLock(hub);
    return hub;
}

// The finger-detect offset (low byte of 0x56, + 4 on the H model, + 8 on the others) and the delta
// (high byte of 0x82); the results are not tested.
static void _SpiUpdateOffsetAndDiff(FpContext* context, UINT16 delta)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "update FdtOffset and FdtDiff");
    const Property* property = _SpiProperty(context);
    UINT16 value = 0;
    if (context->fdtOffset != 0) {
        _SpiReadWord(context, TARSEL_SPI_REG_FDT_OFFSET, &value);
        const UINT16 shift = property->typeIndex == TARSEL_SPI_TYPE_INDEX_H ? 4 : 8;
        // The high byte is kept. With 0x1234 in the register and an offset of 5, a model other
        // than H gets 0x1200 + 5 + 8 = 0x120D.
        _SpiWriteWord(context, TARSEL_SPI_REG_FDT_OFFSET,
                      static_cast<UINT16>((value & 0xFF00) + context->fdtOffset + shift));
    }
    // The stored diff decides whether to write, but the value written is `delta`, which the
    // finger-up switch passes 2 lower. A delta of 19 turns 0x1580 into 0x1380.
    if (context->diff != 0) {
        _SpiReadWord(context, TARSEL_FSER_REG_FDT_DELTA, &value);
        _SpiWriteWord(context, TARSEL_FSER_REG_FDT_DELTA,
                      static_cast<UINT16>((value & 0x00FF) | (delta << 8)));
    }
}

// Each threshold word i of the base into register 0x84 + 2i with 0x80 set.
static BOOL _UpdateFdtBaseToReg(FpContext* context, const BYTE* base, UINT32 size)
{
    const Property* property = _SpiProperty(context);
    // The callers have already made sure that the property exists. The size must match exactly,
    // since it sets how many threshold registers are written.
    if (size != property->fdtBaseSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, FdtBaseSize:%d", size);
        return FALSE;
    }
    BOOL result = TRUE;
    for (UINT32 i = 0; i < size / 2; ++i) {
        // The other low bits are kept: for i = 2, a base word of 0x1523 goes to register 0x88 as
        // 0x15A3.
        const UINT16 word = static_cast<UINT16>(platform::LoadLe16(base + 2 * i) | 0x80);
        result = _SpiWriteWord(context, static_cast<UINT16>(TARSEL_SPI_REG_FDT_WORD0 + 2 * i), word);
        if (!result) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
    }
    return result;
}

// --- the interrupt path -------------------------------------------------------------------------

static void _TarselFSerSpiParseFdt(FpContext* context, UINT32 flags)
{
    const Property* property = _SpiProperty(context);
    const FpInterf* interf = _SpiInterf(context);
    UINT16 touch = 0;
    // Only the finger-up base calculation uses the touch word, so it is read for finger-down
    // alone; in the other events it stays 0.
    if ((flags & FDT_FLAG_DOWN) != 0 && !_SpiReadWord(context, TARSEL_SPI_REG_TOUCH, &touch)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    const UINT32 size = property->fdtBaseSize;
    BYTE* raw = nullptr;
    BYTE* converted = nullptr;
    BOOL ok = TRUE;
    // Flag 0x200 alone brings no base, so its event goes out with null pointers and a size of 0.
    const bool withBase = (flags & (FDT_FLAG_DOWN | FDT_FLAG_UP | FDT_FLAG_REVERSE)) != 0;
    if (withBase) {
        raw = static_cast<BYTE*>(galloc0(size));
        converted = static_cast<BYTE*>(galloc0(size));
        ok = raw != nullptr && converted != nullptr &&
             TarselFSerSpiReadReg(context, TARSEL_SPI_REG_FDT_BASE, raw, size);
        // A finger that has come down is next expected to lift, so its event carries a finger-up
        // base. The other cases prepare the base for the next touch.
        if (ok && (flags & FDT_FLAG_DOWN) != 0) {
            ok = interf->FpCalcFdtUpBase(context, touch, raw, size, converted);
            LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, "fdt up base", raw, size, 16);
        } else if (ok) {
            ok = interf->FpCalcFdtDownBase(context, raw, size, converted);
            LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, "fdt down base / fdt manual base", raw, size, 16);
        }
        if (ok) LOG_TAGGED_DUMP(LOG_LEVEL_TRACE, "fdtBaseTranslated", converted, size, 16);
    }
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else if (context->events.EvtFdt != nullptr) {
        FdtEvent event = {flags, touch, raw, converted, withBase ? size : 0};
        // Both buffers are freed right after this call, so a handler that needs the bases later
        // must copy them.
        context->events.EvtFdt(static_cast<LogicContext*>(context->eventsContext), &event);
    }
    if (raw != nullptr) gfree(raw);
    if (converted != nullptr) gfree(converted);
}

static void _TarselFSerSpiParseImage(FpContext* context)
{
    const FpInterf* interf = _SpiInterf(context);
    UINT32 sampleSize = 0;
    if (!interf->FpGetImageSampleSize(context, &sampleSize)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    auto* sample = static_cast<BYTE*>(galloc(sampleSize));
    McuImage image = {};
    // The order of these tests matters: each step needs the result of the one before it, and a
    // sample that does not parse never reaches the shared buffer.
    if (sample == nullptr || !TarselFSerSpiReadReg(context, TARSEL_SPI_REG_IMAGE, sample, sampleSize) ||
        !context->fingerPrint->parser->FpParseImage(context, sample, sampleSize, &image) ||
        context->imageBuffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        // A size mismatch is logged but does not stop the capture; the smaller size bounds the
        // copy, so neither buffer is overrun.
        if (image.size != context->imageSize) LOG_PRINT(LOG_LEVEL_ERROR, "image size not equal");
        std::memcpy(context->imageBuffer, image.image,
                    image.size < context->imageSize ? image.size : context->imageSize);
        // Set only after the copy is complete, because the waiting capture reads imageBuffer as
        // soon as it wakes. On failure the event stays unset and the capture runs into its
        // timeout.
        SetEvent(context->imageEvent);
    }
    if (sample != nullptr) {
        // The raw sample and the parsed image are both wiped before they are freed, on success and
        // failure alike, so no fingerprint data stay behind in the heap.
        platform::SecureZero(sample, sampleSize);
        gfree(sample);
    }
    if (image.image != nullptr) {
        platform::SecureZero(image.image, image.size);
        gfree(image.image);
    }
}

static void _TarselFSerSpiParseEsd(FpContext* context, UINT32 flags)
{
    McuNotice notice = {1, 0, 1, flags};
    if (context->events.EvtNotice != nullptr)
        context->events.EvtNotice(static_cast<LogicContext*>(context->eventsContext), &notice);
}

static DWORD _ProcessIrqThread(PVOID argument)
{
    auto* item = static_cast<TarselSpiIrqItem*>(argument);
    FpContext* context = item->context;
    const UINT32 status = item->status;
    // The fields are copied out first so that the item can be freed once here, before any of the
    // returns below.
    gfree(item);
    UINT32 flags = 0;
    if (!context->fingerPrint->parser->FpParseInt(context, status, &flags)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return 0;
    }
    // A plain touch is the direction that was armed.
    if ((flags & FDT_FLAG_INTERRUPT) != 0) {
        flags &= ~FDT_FLAG_INTERRUPT;
        // _SpiSwitchToFdt stores 1 when it arms finger-up and 0 for finger-down; a value other
        // than 1 is taken as down.
        if (context->fdtDirection == 1) {
            flags |= FDT_FLAG_UP;
            LOG_PRINT(LOG_LEVEL_INFO, "receive fdt:up");
        } else {
            flags |= FDT_FLAG_DOWN;
            LOG_PRINT(LOG_LEVEL_INFO, "receive fdt:down");
        }
    }
    // One branch runs for each interrupt: finger-detect flags go before an image, and an image
    // before 0x100. A status that maps to no flag at all, such as 32, ends in the unknown case.
    if ((flags & (FDT_FLAG_DOWN | FDT_FLAG_UP | FDT_FLAG_REVERSE | 0x200u)) != 0)
        _TarselFSerSpiParseFdt(context, flags);
    else if ((flags & 0x4u) != 0)
        _TarselFSerSpiParseImage(context);
    else if ((flags & 0x100u) != 0)
        _TarselFSerSpiParseEsd(context, flags);
    else
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown irq:0x%x", flags);
    return 0;
}

static void _ReleaseIrqItem(PVOID argument)
{
    // The worker frees its item itself, so this release must not also run for an item the worker
    // has taken.
    gfree(argument);
}

BOOL TarselFSerSpiInterruptIsr(FpContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    WDFIOTARGET target = IoHubGetIoTarget(hub);
    // The status is read on the bus itself, outside the hub's queue, while no one else writes.
    IoHubDisableWriter(hub, 1);
    BYTE status[2] = {};
    // There is no early return between the two IoHubDisableWriter calls: each failure falls
    // through to the end, or the hub's writer would stay disabled.
    BOOL result = ReadReg(context, target, TARSEL_SPI_REG_IRQ_STATUS, status, 2);
    if (result) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "IrqStatus:0x%x", platform::LoadLe16(status));
        // The word just read is written back unchanged, so a bit raised after the read is not
        // among those cleared here.
        result = WriteReg(context, target, TARSEL_SPI_REG_IRQ_CLEAR, status, 2);
    }
    if (result) {
        auto* item = static_cast<TarselSpiIrqItem*>(galloc0(sizeof(TarselSpiIrqItem)));
        // Without a pool nobody could process the item, so it is freed here. Once scheduled, it
        // belongs to the worker or to the pool's release function.
        result = item != nullptr && context->threadPool != nullptr;
        if (result) {
            *item = {context, platform::LoadLe16(status)};
            ThreadPoolScheduleEx(context->threadPool, _ProcessIrqThread, item, _ReleaseIrqItem);
        } else if (item != nullptr) {
            gfree(item);
        }
    }
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    IoHubDisableWriter(hub, 0);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// --- the operations -----------------------------------------------------------------------------

BOOL TarselFSerSpiReadReg(FpContext* context, UINT16 address, BYTE* buffer, UINT32 count)
{
    if (!CheckPointers(2, context, buffer)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return IoHubReadReg(GetIoHub(context), address, buffer, count);
}

BOOL TarselFSerSpiWriteReg(FpContext* context, UINT16 address, const BYTE* data, UINT32 count)
{
    if (!CheckPointers(2, context, data)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return IoHubWriteReg(GetIoHub(context), address, data, count);
}

BOOL TarselFSerSpiResetFingerPrint(FpContext* context, UINT32* irqStatus)
{
    (void)irqStatus;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (context->gpioTarget == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "gpio target not set");
        return FALSE;
    }
    // The setting picks the polarity of the pulse: nonzero drives 1 and then 0, zero drives 0 and
    // then 1. Each level is held for 5 ms.
    BYTE level = static_cast<BYTE>(gEnviroment.mcuHardReset != 0 ? 1 : 0);
    NTSTATUS status = GPIOWrite(context->gpioTarget, &level, 1, 0);
    Sleep(TARSEL_SPI_RESET_PULSE_MS);
    if (NT_SUCCESS(status)) {
        level = static_cast<BYTE>(level ^ 1);
        status = GPIOWrite(context->gpioTarget, &level, 1, 0);
        Sleep(TARSEL_SPI_RESET_PULSE_MS);
    }
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Reached only when both levels were driven. The results of these two writes are not tested,
    // so the reset counts as done even if one fails.
    _SpiWriteWord(context, TARSEL_SPI_REG_IRQ_CLEAR, 0x0D00);
    _SpiWriteWord(context, TARSEL_SPI_REG_RESET_204, 0x0000);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

BOOL TarselFSerSpiReadOtp(FpContext* context, BYTE* buffer, UINT32 size, TarselSpiOtpByteReader readByte)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _SpiProperty(context);
    if (!CheckPointers(2, context, buffer) || property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (size != property->otpSize) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param, BufferSize:%d", size);
        return FALSE;
    }
    // The chip is put in idle before the OTP is accessed; the result is not tested, and a dead bus
    // shows up in the byte reads below.
    _SpiIdle(context);
    // The bytes are collected in a separate buffer, so a read that fails halfway leaves the
    // caller's buffer as it was.
    auto* otp = static_cast<BYTE*>(galloc0(size));
    BOOL result = otp != nullptr;
    for (UINT32 i = 0; result && i < size; ++i)
        result = readByte(context, i, &otp[i]);
    if (result)
        std::memcpy(buffer, otp, size);
    else
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    if (otp != nullptr) gfree(otp);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

// Byte `index` of bank `bank` through the OTP access registers.
static BOOL _ReadOneByteOtp(FpContext* context, UINT16 bank, UINT16 index, BYTE* out)
{
    // The bank and the index share one address register, so each is written there and followed by
    // its own control word, 0x0021 for the bank and 0x0022 for the index, with a return to 0x0020
    // after each. Reordering these writes would mix up the two. Only the final data read decides
    // the result.
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_CTRL, 0x0020);
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_ADDR, bank);
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_CTRL, 0x0021);
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_CTRL, 0x0020);
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_ADDR, static_cast<UINT16>(index << 8));
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_CTRL, 0x0022);
    _SpiWriteWord(context, TARSEL_SPI_REG_OTP_CTRL, 0x0020);
    UINT16 value = 0;
    const BOOL result = _SpiReadWord(context, TARSEL_SPI_REG_OTP_DATA, &value);
    *out = static_cast<BYTE>(value);
    return result;
}

static BOOL _ReadOtpByte(FpContext* context, UINT32 byteIndex, BYTE* out)
{
    // Four bytes make a bank: OTP byte 13 is index 1 of bank 3, and the index then goes out as
    // 0x0100.
    return _ReadOneByteOtp(context, static_cast<UINT16>(byteIndex >> 2), static_cast<UINT16>(byteIndex & 3),
                           out);
}

BOOL TarselFSerSpiGetOtp(FpContext* context, BYTE* buffer, UINT32 size)
{
    return TarselFSerSpiReadOtp(context, buffer, size, _ReadOtpByte);
}

const char* ConfigTypeName(ConfigType type)
{
    switch (type) {
    case CONFIG_TYPE_FDT_DOWN:
        return "FdtDown";
    case CONFIG_TYPE_FDT_UP:
        return "FdtUp";
    case CONFIG_TYPE_CAPTURE:
        return "Capture";
    case CONFIG_TYPE_NORMAL:
        return "Normal";
    }
    // Reached for a value outside the enumeration, which lets TarselFSerSpiDownloadList log the
    // type before it checks the range.
    return "unknown type";
}

BOOL TarselFSerSpiDownloadList(FpContext* context, const TarselSpiConfigList (&lists)[4], ConfigType type)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    LOG_PRINT(LOG_LEVEL_DEBUG, "ConfigType: %s", ConfigTypeName(type));
    // The unsigned cast also refuses negative values. The type indexes the four lists directly, so
    // CONFIG_TYPE_NORMAL has to stay the largest type and no greater than 3.
    if (static_cast<UINT32>(type) > CONFIG_TYPE_NORMAL) {
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown ConfigType:%d", static_cast<int>(type));
        return FALSE;
    }
    IoHub* hub = GetIoHub(context);
    const TarselSpiConfigList& list = lists[type];
    for (UINT32 i = 0; i < list.count; ++i) {
        BYTE value[2];
        platform::StoreLe16(value, list.entries[i].value);
        // The first failed write ends the download; registers written before it keep their new
        // values.
        if (!IoHubWriteReg(hub, list.entries[i].reg, value, 2)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return FALSE;
        }
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// Arms finger detection: idle, the mode's configuration, offset and delta, the base, then C1.
static BOOL _SpiSwitchToFdt(FpContext* context, const BYTE* base, UINT32 size, bool up)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // These tests come before the lock is taken, because a return after _SpiEnterSwitch would
    // leave the hub locked.
    if (!CheckPointers(2, context, base) || _SpiProperty(context) == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    IoHub* hub = _SpiEnterSwitch(context);
    BOOL result = _SpiIdle(context);
    if (result) {
        LOG_PRINT(LOG_LEVEL_DEBUG, up ? "update up config" : "update down config");
        result = _SpiDownload(context, up ? CONFIG_TYPE_FDT_UP : CONFIG_TYPE_FDT_DOWN);
    }
    if (result) {
        // Written after the download so that the OTP values win over whatever the list puts in the
        // same registers. Finger-up uses a delta 2 lower, 19 for a diff of 21. For a diff of 0 the
        // subtraction wraps, but the helper then leaves the delta register alone.
        _SpiUpdateOffsetAndDiff(context, static_cast<UINT16>(up ? context->diff - 2 : context->diff));
        LOG_PRINT(LOG_LEVEL_DEBUG, "update fdt base");
        result = _UpdateFdtBaseToReg(context, base, size);
    }
    if (result) {
        result = _SpiCommand(context, TARSEL_SPI_CMD_FDT);
        // Recorded only once the command has gone out, since the interrupt worker uses it to tell
        // down from up.
        if (result) context->fdtDirection = up ? 1 : 0;
    }
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    IoHubLeaveLock(hub);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL TarselFSerSpiSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size)
{
    return _SpiSwitchToFdt(context, base, size, false);
}

BOOL TarselFSerSpiSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size)
{
    return _SpiSwitchToFdt(context, base, size, true);
}

// The measurement itself, under the hub lock: FALSE for the steps whose failure ends it.
static BOOL _SpiMeasureManualBase(FpContext* context, const Property* property, const BYTE* base,
                                  UINT32 baseSize, BYTE* measured)
{
    if (!_SpiIdle(context)) return FALSE;
    LOG_PRINT(LOG_LEVEL_DEBUG, "update down config");
    if (!_SpiDownload(context, CONFIG_TYPE_FDT_DOWN)) return FALSE;
    // Comes after the download, as in the normal switch, but with the unreduced diff because this
    // is a finger-down measurement.
    _SpiUpdateOffsetAndDiff(context, context->diff);
    LOG_PRINT(LOG_LEVEL_DEBUG, "update other configs: disable inq and trigger manual");
    _SpiWriteWord(context, property->typeIndex == TARSEL_SPI_TYPE_INDEX_F ? 0x0120 : 0x012A, 0x0000);
    _SpiWriteWord(context, 0x0022, 0x2010);
    LOG_PRINT(LOG_LEVEL_DEBUG, "update fdt base");
    if (!_UpdateFdtBaseToReg(context, base, baseSize)) return FALSE;
    // Detection is started first and the manual trigger follows 1 ms later. The base registers are
    // read only after a further 6 ms and a return to idle, so these steps must keep their order
    // and their pauses.
    _SpiCommand(context, TARSEL_SPI_CMD_FDT);
    Sleep(1);
    _SpiCommand(context, TARSEL_SPI_CMD_MANUAL);
    LOG_PRINT(LOG_LEVEL_DEBUG, "read fdt base");
    Sleep(TARSEL_SPI_MANUAL_READ_MS);
    _SpiIdle(context);
    TarselFSerSpiReadReg(context, TARSEL_SPI_REG_FDT_BASE, measured, property->fdtBaseSize);
    return TRUE;
}

BOOL TarselFSerSpiGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw,
                                   UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    const Property* property = _SpiProperty(context);
    if (!CheckPointers(3, context, base, raw) || property == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // From here on there is a single way out, at which the buffer is freed and the hub released.
    IoHub* hub = _SpiEnterSwitch(context);
    const UINT32 size = property->fdtBaseSize;
    BOOL result = FALSE;
    BYTE* measured = nullptr;
    if ((rawCapacity != 0 && rawCapacity < size) || (convertedCapacity != 0 && convertedCapacity < size)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "buffer too small");
    } else if ((measured = static_cast<BYTE*>(galloc0(size))) == nullptr ||
               !_SpiMeasureManualBase(context, property, base, baseSize, measured)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    } else {
        std::memcpy(raw, measured, size);
        if (converted != nullptr) {
            // The conversion works in place, so it runs on a second copy and `raw` keeps the bytes
            // as the chip sent them.
            std::memcpy(converted, measured, size);
            _TarselFSerConvertFdtDownBase(converted, size);
        }
        result = TRUE;
    }
    if (measured != nullptr) gfree(measured);
    IoHubLeaveLock(hub);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL TarselFSerSpiGetImage(FpContext* context, HvImageRequest* reserved, BYTE* buffer, UINT32 capacity)
{
    (void)reserved;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, buffer)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Other mode switches wait for the capture to end.
    ResetEvent(context->readyEvent);
    IoHub* hub = GetIoHub(context);
    IoHubEnterLock(hub);
    // The whole image has to fit; a smaller buffer is refused before the chip is touched.
    if (capacity < context->imageSize || context->imageBuffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        IoHubLeaveLock(hub);
        SetEvent(context->readyEvent); // no capture runs: the switches need not wait
        return FALSE;
    }
    // An image that came after an earlier capture gave up is not this capture's.
    ResetEvent(context->imageEvent);
    _SpiIdle(context);
    LOG_PRINT(LOG_LEVEL_DEBUG, "update capture config");
    _SpiDownload(context, CONFIG_TYPE_CAPTURE);
    LOG_PRINT(LOG_LEVEL_DEBUG, "update ImageTcode");
    // Written after the capture list so that it replaces a tcode the list may have set. With 0 the
    // register keeps its value.
    if (context->tcode != 0) _SpiWriteWord(context, TARSEL_SPI_REG_TCODE, context->tcode);
    _SpiCommand(context, TARSEL_SPI_CMD_IMAGE);
    Sleep(1);
    LOG_PRINT(LOG_LEVEL_DEBUG, "trigger one frame mode");
    // Of the set-up steps, only this write feeds the result; a fault in the earlier ones shows up
    // as a timeout if no image arrives.
    BOOL result = _SpiWriteWord(context, TARSEL_SPI_REG_FRAME_TRIGGER, 0x0110);
    // The interrupt path reads the image; it needs the hub.
    IoHubLeaveLock(hub);
    // The worker sets this event only after a sample was read and parsed, so a damaged image ends
    // here as a timeout too.
    const DWORD wait = WaitForSingleObject(context->imageEvent, TARSEL_SPI_WAIT_MS);
    if (wait == WAIT_OBJECT_0) {
        const UINT32 copied = capacity < context->imageSize ? capacity : context->imageSize;
        std::memcpy(buffer, context->imageBuffer, copied);
        // The shared buffer is wiped once the caller has its copy, so the fingerprint does not
        // stay in the context until the next capture.
        platform::SecureZero(context->imageBuffer, context->imageSize);
    } else if (wait == WAIT_TIMEOUT) {
        LOG_PRINT(LOG_LEVEL_ERROR, "time out");
        result = FALSE;
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown dwWaitResult");
    }
    // Set whatever the outcome, or each later mode switch would sit out its full wait.
    SetEvent(context->readyEvent);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return result;
}

BOOL TarselFSerSpiGetImageForMP(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer,
                                UINT32 capacity)
{
    (void)purpose;
    (void)reserved;
    // The null request does no harm, since TarselFSerSpiGetImage ignores that argument.
    return TarselFSerSpiGetImage(context, nullptr, buffer, capacity);
}

BOOL TarselFSerSpiSwitchToIdleMode(FpContext* context)
{
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    // Neither waits for readyEvent nor takes the lock, because the switches and the capture call
    // it while they hold the hub. During a capture readyEvent is reset, so waiting for it here
    // would make the capture wait for itself.
    const BOOL result = _SpiCommand(context, TARSEL_SPI_CMD_IDLE);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    // The pause gives the chip 1 ms before the next command and runs even when the command failed.
    Sleep(1);
    return result;
}

BOOL TarselFSerSpiSwitchToSleepMode(FpContext* context)
{
    if (!CheckPointers(1, context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    IoHub* hub = _SpiEnterSwitch(context);
    BOOL result = _SpiIdle(context);
    // Sleep is entered from idle only; if the idle step fails, the sleep command is not sent.
    if (result) result = _SpiCommand(context, TARSEL_SPI_CMD_SLEEP);
    if (!result) LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    IoHubLeaveLock(hub);
    return result;
}
