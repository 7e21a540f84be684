// Feeds arbitrary bytes to the MCU package receiver, as the bus hands them over: the packages are
// checked and reassembled, and every complete message is dispatched to its parser, the waiting
// command and the logic's events, at once on this thread. The input:
//   byte 0     bits 0-2: the chip's interrupt flags (one of eight); bit 3: the chip refuses the
//              interrupt; bit 4: a command waits for an answer; bits 5-7: its answer buffer size
//   byte 1     the waiting command
//   byte 2     the chip's finger-detect base size
//   the rest   chunks, each a u16 length and that many bytes, handed to the receiver one by one
// Everything a parser hands on is read whole (so a length past its buffer shows), and what the
// waiting command receives must fit its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/Common/List.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/CmdOut.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "platform/endian.h"

namespace {

// Reads every byte of a buffer the receive path handed on.
volatile uint8_t gSink;
void touch(const BYTE* data, UINT32 length)
{
    uint8_t sum = 0;
    for (UINT32 i = 0; data != nullptr && i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    gSink = sum;
}

struct Chip {
    UINT32 intFlags = 0;
    bool intOk = true;
    Property property{};
    FpInterf interf{};
    Parser parser{};
    FingerPrint fingerPrint{};
};
Chip gChip;

BOOL parseInt(FpContext*, UINT32, UINT32* flags)
{
    *flags = gChip.intFlags;
    return gChip.intOk;
}
BOOL calcUp(FpContext*, UINT16, const BYTE* base, UINT32 size, BYTE* out)
{
    for (UINT32 i = 0; i < size; ++i)
        out[i] = base[i] ^ 0xFF;
    return TRUE;
}
BOOL calcDown(FpContext*, const BYTE* base, UINT32 size, BYTE* out)
{
    for (UINT32 i = 0; i < size; ++i)
        out[i] = static_cast<BYTE>(base[i] + 1);
    return TRUE;
}
// The image is the sample, copied; navigation frames are only read.
BOOL parseImage(FpContext*, const BYTE* sample, UINT32 size, McuImage* image)
{
    image->image = static_cast<BYTE*>(galloc0(size + 1));
    if (image->image == nullptr) return FALSE;
    if (size != 0) std::memcpy(image->image, sample, size);
    image->size = size;
    return TRUE;
}
BOOL parseNav(FpContext*, const BYTE* sample, UINT32 size, McuImage*)
{
    touch(sample, size);
    return TRUE;
}

void onFdt(LogicContext*, FdtEvent* e)
{
    touch(e->rawBase, e->baseLength);
    touch(e->base, e->baseLength);
}
void onNotice(LogicContext*, McuNotice* n)
{
    gSink = static_cast<uint8_t>(n->value);
}
void onImage(LogicContext*, McuImage* i)
{
    touch(i->image, i->size);
}
void onTls(LogicContext*, UINT32* v)
{
    gSink = static_cast<uint8_t>(*v);
}
void onPowerLost(LogicContext*, McuMsgInfo* m)
{
    touch(m->reply, m->replyLength);
}
const McuEvents kEvents = {onFdt, onNotice, onImage, onTls, onPowerLost, nullptr, nullptr};

WDFIOTARGET fakeTarget()
{
    static int target;
    return reinterpret_cast<WDFIOTARGET>(&target);
}

// One Realtek context for every run. Its pool starts no worker: the messages it is handed queue
// up, and drain() runs them here.
McuContext* context()
{
    static McuContext* c = [] {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        gChip.interf.FpCalcFdtUpBase = calcUp;
        gChip.interf.FpCalcFdtDownBase = calcDown;
        gChip.parser.FpParseInt = parseInt;
        gChip.parser.FpParseImage = parseImage;
        gChip.parser.FpParseNav = parseNav;
        gChip.fingerPrint.property = &gChip.property;
        gChip.fingerPrint.fpInterf = &gChip.interf;
        gChip.fingerPrint.parser = &gChip.parser;
        McuCreateParam param{nullptr, fakeTarget(), nullptr, &RealtekMcuDescriptor};
        McuContext* made = RealtekMcuDescriptor.CreateContext(&param);
        if (made == nullptr || !McuSetFp(made, &gChip.fingerPrint, nullptr) ||
            !McuSetEventCallbacks(made, &kEvents, nullptr))
            std::abort();
        made->pool->maxThreads = 0;
        return made;
    }();
    return c;
}

void drain(McuContext* c)
{
    for (;;) {
        PVOID data = nullptr;
        UINT32 length = 0;
        EnterCriticalSection(c->pool->lock);
        const BOOL taken = ListPopFront(c->pool->requests, &data, &length);
        LeaveCriticalSection(c->pool->lock);
        if (!taken) return;
        const auto* request = static_cast<const ThreadPoolRequest*>(data);
        request->routine(request->argument);
        gfree(data);
    }
}

constexpr UINT32 kAnswerSizes[8] = {0, 1, 2, 4, 8, 64, 256, 4096};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    McuContext* c = context();
    constexpr UINT32 kIntFlags[8] = {0, 0x80, 0x200, 0x08, 0x10, 0x20, 0x40, 0xFFFFFFFF};
    gChip.intFlags = kIntFlags[data[0] & 7];
    gChip.intOk = (data[0] & 8) == 0;
    gChip.property.fdtBaseSize = data[2];
    if (c->curDataIn != nullptr) DataInClear(c->curDataIn);

    std::vector<BYTE> answer;
    CmdOut* waiting = nullptr;
    if ((data[0] & 0x10) != 0) {
        answer.resize(kAnswerSizes[data[0] >> 5]);
        waiting =
            CmdOutCreate(CMD_OUT_MCU_CMD, data[1], 0, nullptr, 0, answer.empty() ? nullptr : answer.data(),
                         static_cast<UINT32>(answer.size()), 0, 1500, 1500, data[1]);
        if (waiting == nullptr) std::abort();
        McuGetIoHub(c)->curCmd = waiting;
    }
    for (size_t at = 3; at + 2 <= size;) {
        const size_t n = std::min<size_t>(platform::LoadLe16(data + at), size - at - 2);
        at += 2;
        // A chunk of its own, so that a read past it shows.
        std::vector<BYTE> chunk(data + at, data + at + n);
        RealtekMcuInterf.RecvPackage(c, chunk.empty() ? nullptr : chunk.data(), static_cast<UINT32>(n));
        drain(c);
        at += n;
    }
    if (waiting != nullptr) {
        McuGetIoHub(c)->curCmd = nullptr;
        // A command with a buffer is told only lengths that its buffer holds.
        if (!answer.empty() && CmdOutGetStatus(waiting) == CMD_OUT_STATUS_OK &&
            waiting->recvLength > answer.size())
            std::abort();
        CmdOutRelease(waiting);
    }
    return 0;
}
