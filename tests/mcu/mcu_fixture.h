// Shared helpers of the MCU layer's tests: a fake chip driver behind the MCU, an event recorder
// for the logic's side, and a fixture holding a Realtek MCU context wired to both.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Io.h"
#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "sim/sim_mcu.h"

namespace diro::test {

// The simulated MCU that SimPipeWrite reaches: a test points it at its simulator for its run.
inline diro::sim::SimMcu* gSim = nullptr;

// A bulk-out pipe write that goes straight into the simulated MCU.
inline BOOL SimPipeWrite(PVOID, WDFIOTARGET, const BYTE* buffer, UINT32 length)
{
    ULONG written = 0;
    if (gSim == nullptr) return FALSE;
    return NT_SUCCESS(gSim->BulkOut(diro::sim::SimMcu::kBulkOutEndpoint,
                                    std::span<const BYTE>(buffer, length), &written)) &&
           written == length;
}

// The chip driver as the MCU layer sees it. Its interrupt parser answers `intFlags`; the base
// translations write each raw byte XOR 0xFF (up) or + 1 (down), so a test can tell them apart.
struct FakeChip {
    UINT32 intFlags = 0;
    bool intOk = true;
    bool calcOk = true;
    int upCalls = 0;
    int downCalls = 0;
    int navCalls = 0;
    UINT16 upTouch = 0;
    Property property{};
    FpInterf interf{};
    Parser parser{};
    FingerPrint fingerPrint{};

    FakeChip()
    {
        property.fdtBaseSize = 8;
        interf.FpCalcFdtUpBase = CalcUp;
        interf.FpCalcFdtDownBase = CalcDown;
        parser.FpParseInt = ParseInt;
        parser.FpParseImage = ParseImage;
        parser.FpParseNav = ParseNav;
        fingerPrint.property = &property;
        fingerPrint.fpInterf = &interf;
        fingerPrint.parser = &parser;
    }
    FpContext* context() { return reinterpret_cast<FpContext*>(this); }
    static FakeChip* Of(FpContext* c) { return reinterpret_cast<FakeChip*>(c); }

    static BOOL ParseInt(FpContext* c, UINT32, UINT32* flags)
    {
        *flags = Of(c)->intFlags;
        return Of(c)->intOk;
    }
    static BOOL CalcUp(FpContext* c, UINT16 touch, const BYTE* base, UINT32 size, BYTE* out)
    {
        ++Of(c)->upCalls;
        Of(c)->upTouch = touch;
        for (UINT32 i = 0; i < size; ++i)
            out[i] = base[i] ^ 0xFF;
        return Of(c)->calcOk;
    }
    static BOOL CalcDown(FpContext* c, const BYTE* base, UINT32 size, BYTE* out)
    {
        ++Of(c)->downCalls;
        for (UINT32 i = 0; i < size; ++i)
            out[i] = static_cast<BYTE>(base[i] + 1);
        return Of(c)->calcOk;
    }
    // The image is the sample, copied.
    static BOOL ParseImage(FpContext*, const BYTE* sample, UINT32 size, McuImage* image)
    {
        image->image = static_cast<BYTE*>(galloc0(size + 1));
        if (size) std::memcpy(image->image, sample, size);
        image->size = size;
        return TRUE;
    }
    static BOOL ParseNav(FpContext* c, const BYTE*, UINT32, McuImage*)
    {
        ++Of(c)->navCalls;
        return TRUE;
    }
};

// The logic's event table, recording what arrives (from pool threads).
enum EventBit : unsigned {
    EV_FDT = 1,
    EV_NOTICE = 2,
    EV_IMAGE = 4,
    EV_TLS = 8,
    EV_POWER_LOST = 16,
};

struct EventRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned seen = 0; // EventBit of every event so far
    int fdtCount = 0;
    FdtEvent fdt{};
    std::vector<BYTE> fdtRaw, fdtBase;
    std::thread::id fdtThread;
    McuNotice notice{};
    UINT32 imageBoot = 0;
    UINT32 tlsConn = 0;

    static EventRecorder* Of(LogicContext* c) { return reinterpret_cast<EventRecorder*>(c); }
    void Mark(unsigned bit)
    {
        seen |= bit;
        changed.notify_all();
    }
    static void Fdt(LogicContext* c, FdtEvent* e)
    {
        auto* r = Of(c);
        std::lock_guard g(r->mutex);
        r->fdt = *e;
        r->fdtRaw.assign(e->rawBase, e->rawBase + (e->rawBase ? e->baseLength : 0));
        r->fdtBase.assign(e->base, e->base + (e->base ? e->baseLength : 0));
        r->fdtThread = std::this_thread::get_id();
        ++r->fdtCount;
        r->Mark(EV_FDT);
    }
    static void Notice(LogicContext* c, McuNotice* n)
    {
        auto* r = Of(c);
        std::lock_guard g(r->mutex);
        r->notice = *n;
        r->Mark(EV_NOTICE);
    }
    static void Image(LogicContext* c, McuImage* i)
    {
        auto* r = Of(c);
        std::lock_guard g(r->mutex);
        r->imageBoot = i->boot;
        r->Mark(EV_IMAGE);
    }
    static void Tls(LogicContext* c, UINT32* v)
    {
        auto* r = Of(c);
        std::lock_guard g(r->mutex);
        r->tlsConn = *v;
        r->Mark(EV_TLS);
    }
    static void PowerLost(LogicContext* c, McuMsgInfo*)
    {
        auto* r = Of(c);
        std::lock_guard g(r->mutex);
        r->Mark(EV_POWER_LOST);
    }
    // Waits (bounded) until `count` finger-detect events arrived.
    bool WaitFdt(int count)
    {
        std::unique_lock g(mutex);
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return fdtCount >= count; });
    }
    bool WaitSeen(unsigned bits)
    {
        std::unique_lock g(mutex);
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return (seen & bits) == bits; });
    }
    unsigned Seen()
    {
        std::lock_guard g(mutex);
        return seen;
    }
    PVOID context() { return this; }
};

inline const McuEvents kRecorderEvents = {
    EventRecorder::Fdt,
    EventRecorder::Notice,
    EventRecorder::Image,
    EventRecorder::Tls,
    EventRecorder::PowerLost,
    nullptr,
    nullptr,
};

// Any non-NULL target: the transport under test never dereferences it.
inline WDFIOTARGET FakeTarget()
{
    static int target;
    return reinterpret_cast<WDFIOTARGET>(&target);
}

// A Realtek context with the fake chip and the recorder installed, on the USB bus.
class McuContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1; // the hub does not wake the device between transfers
        McuCreateParam param{nullptr, FakeTarget(), nullptr, &RealtekMcuDescriptor};
        context = RealtekMcuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(McuSetFp(context, &chip.fingerPrint, chip.context()));
        ASSERT_TRUE(McuSetEventCallbacks(context, &kRecorderEvents, events.context()));
    }
    void TearDown() override
    {
        if (context != nullptr) RealtekMcuDescriptor.FreeContext(context);
        gMcuUsbPipeWrite = UsbWriteRaw;
    }

    FakeChip chip;
    EventRecorder events;
    McuContext* context = nullptr;
};

// A Realtek MCU context on the simulated MCU, without the framework's USB target: the MCU
// layer's bulk-out writes (64-byte blocks) go to SimMcu::BulkOut, and a reader thread hands every
// SimMcu::BulkIn buffer to RecvPackage, as the USB continuous reader does.
struct SimBus {
    std::unique_ptr<diro::sim::SimMcu> sim;
    McuContext* context = nullptr;
    std::thread reader;
    std::thread::id readerId;

    void Start(diro::sim::SimMcuConfig config = {})
    {
        gEnviroment.usbBus = 1;
        gEnviroment.spiBus = 0;
        gEnviroment.powerManaged = 1;
        sim = std::make_unique<diro::sim::SimMcu>(std::move(config));
        gSim = sim.get();
        gMcuUsbPipeWrite = SimPipeWrite;
        McuCreateParam param{nullptr, FakeTarget(), nullptr, &RealtekMcuDescriptor};
        context = RealtekMcuDescriptor.CreateContext(&param);
        ASSERT_NE(context, nullptr);
        reader = std::thread([this] {
            readerId = std::this_thread::get_id();
            std::vector<BYTE> buffer(32768);
            for (;;) {
                ULONG read = 0;
                if (!NT_SUCCESS(sim->BulkIn(diro::sim::SimMcu::kBulkInEndpoint, buffer, &read))) return;
                RealtekMcuInterf.RecvPackage(context, buffer.data(), read);
            }
        });
    }
    // The reader ends, the context is freed and the simulated MCU goes (its SimFirmware stays with
    // whoever else holds it).
    void Stop()
    {
        if (sim) sim->CancelBulkIn(diro::sim::SimMcu::kBulkInEndpoint);
        if (reader.joinable()) reader.join();
        if (context != nullptr) RealtekMcuDescriptor.FreeContext(context);
        context = nullptr;
        gMcuUsbPipeWrite = UsbWriteRaw;
        gSim = nullptr;
        sim.reset();
    }
    ~SimBus() { Stop(); }
};

// A command package as the MCU sends it: header, command, u16 (n + 1), payload, checksum.
inline std::vector<BYTE> McuPackage(BYTE cmd, std::vector<BYTE> payload, bool checksum = true)
{
    const UINT32 n = static_cast<UINT32>(payload.size());
    std::vector<BYTE> p(n + 8);
    MakePackageHeader(p.data(), n + 4, MCU_PACKAGE_TYPE_CMD);
    p[4] = cmd;
    p[5] = static_cast<BYTE>((n + 1) & 0xFF);
    p[6] = static_cast<BYTE>((n + 1) >> 8);
    if (n) std::memcpy(p.data() + 7, payload.data(), n);
    p[n + 7] = checksum ? McuCheckSum(static_cast<UINT8>(cmd + p[5] + p[6]), payload.data(), n, 0xAA) : 0x88;
    return p;
}

} // namespace diro::test
