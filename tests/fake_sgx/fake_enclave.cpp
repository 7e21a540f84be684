/*
 * Answers enclave calls inside the test process: a dispatcher hooked into the loaded run-time
 * receives an index, an out-call table and a raw record. Dispatch decodes the record by the layout
 * tables, logs the call, and then gives a fixed answer, fails it or runs the matching function
 * through RunTwin. While such a function runs, the installed routes turn its requests to the MCU
 * layer into out-calls through the caller's table; at other times they call the saved targets
 * directly. Settings, call log and key-exchange progress share one State, which Install resets;
 * Uninstall must follow to put the targets back.
 */
#include "fake_sgx/fake_enclave.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/PskUnify.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TcpipComm.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "platform/library.h"

namespace fake_enclave {

namespace {

constexpr Kind U8 = Kind::U8;
constexpr Kind U16 = Kind::U16;
constexpr Kind U32 = Kind::U32;
constexpr Kind U64 = Kind::U64;
constexpr Kind P = Kind::Ptr;

// The records as the enclave reads them: natural alignment, the u32 result at 0.
const std::vector<RecordLayout> kEcalls = {
    {0x00, "EcallInitTEEParam", 24, true, {{8, P}, {16, U32}}},
    {0x01, "EcallReleaseTEEParam", 4, true, {}},
    {0x02, "EcallFdtInitUnify", 24, true, {{8, P}, {16, U32}, {20, U16}, {22, U16}}},
    {0x03, "EcallFdtUpdateBaseStatusUnify", 24, true, {{8, P}, {16, U32}, {20, U32}}},
    {0x04, "EcallImageisTouchedByFingerUnify", 32, true, {{8, P}, {16, P}, {24, U32}}},
    {0x05, "EcallNavisTouchedByFingerUnify", 32, true, {{8, P}, {16, P}, {24, U32}}},
    {0x06, "EcallHVDacDynamicAdjustInitUnify", 8, true, {{4, U16}, {6, U16}}},
    {0x07, "EcallHvIsImageBaseVaild", 32, true, {{4, U8}, {5, U8}, {8, P}, {16, P}, {24, U32}, {28, U16}}},
    {0x08,
     "EcallHVDacDynamicAdjustUnify",
     48,
     true,
     {{8, P}, {16, P}, {24, U32}, {28, U16}, {30, U16}, {32, P}, {40, U16}, {42, U16}}},
    {0x09,
     "EcallSgxFpParseImage",
     48,
     true,
     {{8, P}, {16, U32}, {20, U32}, {24, U8}, {28, U32}, {32, P}, {40, U32}}},
    {0x0A,
     "EcallNavBaseFromImageUnify",
     56,
     true,
     {{8, P},
      {16, U32},
      {20, U16},
      {24, P},
      {32, U32},
      {36, U32},
      {40, U32},
      {44, U32},
      {48, U32},
      {52, U32}}},
    {0x0B, "EcallTarselFSerGetBrokenPixelNum", 48, true, {{8, P}, {16, U32}, {24, P}, {32, P}, {40, U32}}},
    {0x0C, "EcallTarselHVSerGetBrokenPixelNum", 48, true, {{8, P}, {16, U32}, {24, P}, {32, P}, {40, U32}}},
    {0x0D, "EcallGetSealEncryptLen", 24, true, {{8, P}, {16, P}}},
    {0x0E, "EcallImageUnsealEncrypt", 40, true, {{8, P}, {16, U32}, {24, P}, {32, U32}}},
    {0x10, "EcallNvTlsInitUnify", 8, true, {{4, U32}}},
    {0x11, "EcallNvTlsHandshakeUnify", 16, true, {{8, P}}},
    {0x12, "EcallNvTlsReadUnify", 32, true, {{8, P}, {16, U16}, {24, P}}},
    {0x13, "EcallNvTlsReadForStm32", 32, true, {{8, P}, {16, U16}, {24, P}}},
    {0x14, "EcallNvTlsGetStateUnify", 4, true, {}},
    {0x15, "EcallNvTlsExitUnify", 4, true, {}},
    {0x16, "EcallPppParamInit", 8, true, {{4, U32}}},
    {0x17, "EcallPreprocessorInit", 40, true, {{8, P}, {16, U32}, {24, P}, {32, U32}}},
    {0x18, "EcallPreprocessorExit", 4, true, {}},
    {0x19, "EcallPreprocessInitCalidata", 4, true, {}},
    {0x1A, "EcallPreprocessLoadCalidata", 24, true, {{8, P}, {16, U32}}},
    {0x1B, "EcallPreprocessGetCalidataLen", 16, true, {{8, P}}},
    {0x1C, "EcallPreprocessSaveCalidata", 24, true, {{8, P}, {16, U32}}},
    {0x1D,
     "EcallPreProcessorUnify",
     112,
     true,
     {{8, P},
      {16, U32},
      {24, P},
      {32, U32},
      {40, P},
      {48, P},
      {56, U32},
      {64, P},
      {72, U32},
      {80, P},
      {88, U32},
      {96, P},
      {104, U8},
      {105, U8}}},
    {0x1E, "EcallEnclaveInit", 4, true, {}},
    {0x25, "EcallPresetPskIsVaildG", 8, true, {{4, U32}}},
    {0x26, "EcallPresetPskIsValidR", 8, true, {{4, U32}}},
    {0x27, "EcallPresetPskWriteKey", 24, true, {{8, P}, {16, U32}, {20, U32}}},
    {0x28, "EcallGetPmkHmac", 32, true, {{8, P}, {16, U32}, {24, P}}},
    {0x2A, "DhSgxServerStep1", 32, true, {{8, P}, {16, U32}, {24, P}}},
    {0x2B, "DhSgxServerStep2", 48, true, {{8, P}, {16, U32}, {24, P}, {32, U32}, {40, P}}},
    {0x2E, "DhSgxGenerateTestMsg", 32, true, {{8, P}, {16, U32}, {24, P}}},
    {0x2F, "DhSgxRetrieveTestMsg", 48, true, {{8, P}, {16, U32}, {24, P}, {32, U32}, {40, P}}},
    {0x31, "DhSgxGetHandshakeState", 4, true, {}},
};

// The out-call records as the enclave prepares them; the result, where there is one, at 0.
const std::vector<RecordLayout> kOcalls = {
    {0, "LogOcallPrint", 40, false, {{0, U32}, {8, P}, {16, P}, {24, U32}, {32, P}}},
    {1, "LogSecLibPrint", 40, false, {{0, U32}, {8, P}, {16, P}, {24, U32}, {32, P}}},
    {2, "RecvTlsPackage", 24, true, {{8, P}, {16, U32}}},
    {3, "SendTlsPackage", 24, true, {{8, P}, {16, U32}}},
    {4, "PresetPskReadG", 48, true, {{8, P}, {16, U32}, {24, P}, {32, U32}, {40, P}}},
    {5, "PresetPskWriteG", 24, true, {{8, P}, {16, U32}}},
    {6, "PresetPskReadR", 48, true, {{8, P}, {16, U32}, {24, P}, {32, U32}, {40, P}}},
    {7, "PresetPskWriteR", 24, true, {{8, P}, {16, U32}}},
    {8, "PresetPskPskSet", 24, true, {{8, P}, {16, U32}}},
    {9, "PresetPskPskGet", 32, true, {{8, P}, {16, U32}, {24, P}}},
    {10, "sgx_oc_cpuidex", 16, false, {{0, P}, {8, U32}, {12, U32}}},
    {11, "sgx_thread_wait_untrusted_event_ocall", 16, true, {{8, P}}},
    {12, "sgx_thread_set_untrusted_event_ocall", 16, true, {{8, P}}},
    {13, "sgx_thread_setwait_untrusted_events_ocall", 24, true, {{8, P}, {16, P}}},
    {14, "sgx_thread_set_multiple_untrusted_events_ocall", 24, true, {{8, P}, {16, U64}}},
    {15, "DhOcallPrint", 40, false, {{0, U32}, {8, P}, {16, P}, {24, U32}, {32, P}}},
    {16, "nv_dh_send_ocall", 24, true, {{8, P}, {16, U32}}},
    {17, "nv_dh_recv_ocall", 24, true, {{8, P}, {16, U32}}},
};

// Written to the record as the enclave's own result, while the call's status is still 0; a caller
// that checks only the status misses it.
constexpr UINT32 kNotBuilt = 0xE0000001u;
constexpr UINT32 kUnknownIndex = 0x1001; // the run-time's status for an index the enclave lacks
// XOR with one fixed mask is its own inverse, so sealing and opening use the same step: 0x41
// becomes 0x1B and then 0x41 again.
constexpr BYTE kSealMask = 0x5A;

// The stand-in's internal failures, as the enclave's own results.
constexpr UINT32 kDhBufferTooSmall = 1;
// Also the answer to a second step that comes before the first, not just to wrong message bytes.
constexpr UINT32 kDhBadMessage = 2;
constexpr UINT32 kDhNoSession = 3;

using Dispatcher = uint32_t (*)(uint64_t enclaveId, int32_t index, const void* ocallTable, void* record);
using SetDispatcher = void (*)(Dispatcher dispatcher);

// Laid over the table pointer that comes with each call, so the order and width of the members
// must stay as they are. A slot number is both an index here and the position of its layout in
// kOcalls.
struct OcallTable {
    UINT64 count;
    UINT32 (*table[18])(void* record);
};

// The lock covers the settings and the record of calls; the twins run outside it, since one may
// wait (in an out-call) for what a call on another thread brings in.
struct State {
    std::mutex lock;
    Settings settings;
    std::vector<SeenCall> calls;
    // Progress of the key exchange: 0 nothing done, 1 first message handed out, 2 peer's message
    // accepted. It is atomic because the twins read and write it without holding the lock.
    std::atomic<UINT32> dhState = 0;
};

// A local static is built on first use, and the language makes that first use sound even when
// several threads arrive together.
State& TheState()
{
    static State state;
    return state;
}

std::vector<BYTE> Bytes(std::string_view text)
{
    return std::vector<BYTE>(text.begin(), text.end());
}

// Writes the body through the call's output pointer, capacity and length-out pointer.
UINT32 WriteOutput(const std::vector<uint64_t>& args, size_t outputAt, const std::vector<BYTE>& body)
{
    // Three neighbouring arguments are used, counted in fields and not in bytes: with outputAt 2
    // they are arguments 2, 3 and 4.
    BYTE* output = reinterpret_cast<BYTE*>(args[outputAt]);
    const auto capacity = static_cast<UINT32>(args[outputAt + 1]);
    auto* length = reinterpret_cast<UINT32*>(args[outputAt + 2]);
    // Checked before anything is written, so a refused call leaves both the buffer and the length
    // as they were. A body that fills the capacity exactly is accepted.
    if (body.size() > capacity) return kDhBufferTooSmall;
    std::memcpy(output, body.data(), body.size());
    *length = static_cast<UINT32>(body.size());
    return 0;
}

// Out-call 0 through the table the run-time was handed, with a record laid out by hand.
void PrintThroughOcall(const OcallTable* table, std::string_view text)
{
    const RecordLayout& layout = kOcalls[0];
    std::vector<BYTE> record(layout.size, 0);
    // A string_view need not end in a zero byte, but the record carries only a pointer to the
    // text. This copy adds the terminator and must live until the out-call returns.
    const std::string line(text);
    WriteField(record.data(), layout.fields[0], LOG_LEVEL_INFO);
    WriteField(record.data(), layout.fields[1], reinterpret_cast<uint64_t>("stand-in enclave"));
    WriteField(record.data(), layout.fields[2], reinterpret_cast<uint64_t>("EnclaveInit"));
    WriteField(record.data(), layout.fields[3], 1);
    WriteField(record.data(), layout.fields[4], reinterpret_cast<uint64_t>(line.c_str()));
    // Nothing is read back: this layout has no result, and offset 0 holds the log level.
    table->table[0](record.data());
}

// Further parts of the stand-in (the chip layer's twins), when the program has them.
TwinRunner gMoreTwins = nullptr;

// The out-call table of the enclave call whose twin runs on this thread, and that call's place in
// the record; none while the twin is called in process or the MCU layer answers an out-call.
thread_local const OcallTable* tOcalls = nullptr;
// Index into State::calls, meaningful only while tOcalls is set. Being per thread, it credits an
// out-call to the right enclave call when several run at once.
thread_local size_t tCall = 0;

// The MCU layer's targets while the stand-in's out-call routes stand in their place.
SgxOcallTargets gDriverTargets{};
// Keeps a second Install from saving the routes as if they were the driver's targets, which would
// make each direct call end in itself without end.
bool gRouted = false;

uint64_t Addr(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
}

// Inside an enclave call's twin: out-call `slot` with a record holding the arguments, through the
// table the call brought (whose bridge then reaches the MCU layer's target). Otherwise the target
// itself.
template <class Target> UINT32 OcallOr(size_t slot, std::initializer_list<uint64_t> arguments, Target target)
{
    const OcallTable* table = tOcalls;
    if (table == nullptr) return static_cast<UINT32>(target());
    {
        // The lock is held just for the log entry and released before the out-call, which may
        // block until another thread makes an enclave call.
        State& state = TheState();
        std::lock_guard guard(state.lock);
        // Install empties the list, so the position of a call still running may no longer exist.
        if (tCall < state.calls.size()) state.calls[tCall].ocalls.push_back(static_cast<uint32_t>(slot));
    }
    // The record starts as zeros, so a bridge that writes no result yields 0.
    const RecordLayout& layout = kOcalls[slot];
    std::vector<BYTE> record(layout.size, 0);
    // Arguments fill the layout's fields in order, so the list must match the layout and not be
    // longer. For slot 2 the buffer address lands at offset 8 and the length at 16.
    size_t n = 0;
    for (uint64_t value : arguments)
        WriteField(record.data(), layout.fields[n++], value);
    // The bridge ends in the installed target, which is again a route. With the table cleared,
    // that inner route takes the direct path; otherwise it would call out again forever.
    tOcalls = nullptr;
    table->table[slot](record.data());
    // One twin may make several out-calls, and the next needs the table again.
    tOcalls = table;
    UINT32 result;
    // The result is taken from offset 0, so only slots whose layout has a result may be routed
    // here; 2 to 9 all have one.
    std::memcpy(&result, record.data(), sizeof(result));
    return result;
}

UINT32 RouteRecv(BYTE* buffer, UINT32 length)
{
    // The lambda runs only on the direct path. On the other path the buffer address travels in the
    // record, and the target fills that same buffer.
    return OcallOr(2, {Addr(buffer), length}, [&] { return gDriverTargets.recvTlsPackage(buffer, length); });
}
UINT32 RouteSend(const BYTE* buffer, UINT32 length)
{
    return OcallOr(3, {Addr(buffer), length}, [&] { return gDriverTargets.sendTlsPackage(buffer, length); });
}
// Slot picks the out-call and Member the direct target. Both must name the same operation, or the
// result would depend on whether an enclave call is running.
template <size_t Slot, auto Member>
INT32 RouteRead(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize, UINT32* outputLength)
{
    // A negative result survives the trip through the unsigned word: -1 travels as 0xFFFFFFFF and
    // comes back as -1.
    return static_cast<INT32>(
        OcallOr(Slot, {Addr(head), headLength, Addr(output), outputSize, Addr(outputLength)}, [&] {
            return (gDriverTargets.*Member)(head, headLength, output, outputSize, outputLength);
        }));
}
template <size_t Slot, auto Member> INT32 RouteWrite(const BYTE* buffer, UINT32 length)
{
    return static_cast<INT32>(
        OcallOr(Slot, {Addr(buffer), length}, [&] { return (gDriverTargets.*Member)(buffer, length); }));
}
// Has its own function because it takes three arguments, with no head to send, unlike the other
// reads.
INT32 RoutePskGet(BYTE* buffer, UINT32 size, UINT32* length)
{
    return static_cast<INT32>(OcallOr(9, {Addr(buffer), size, Addr(length)},
                                      [&] { return gDriverTargets.presetPskPskGet(buffer, size, length); }));
}

// Filled by position, so the order must follow the members of SgxOcallTargets. The write routes
// share one signature, and swapping two of them would still compile.
const SgxOcallTargets kRoutes = {
    RouteRecv,
    RouteSend,
    RouteRead<4, &SgxOcallTargets::presetPskReadG>,
    RouteWrite<5, &SgxOcallTargets::presetPskWriteG>,
    RouteRead<6, &SgxOcallTargets::presetPskReadR>,
    RouteWrite<7, &SgxOcallTargets::presetPskWriteR>,
    RouteWrite<8, &SgxOcallTargets::presetPskPskSet>,
    RoutePskGet,
};

// What the enclave would do: the twin where one exists, the stand-in's key exchange for the
// operations without one, and the default form of twins not built or not in this program.
UINT32 RunTwin(State& state, const Settings& settings, uint32_t index, const Args& a, const OcallTable* table)
{
    // Arguments are numbered by their place in the layout's field list, not by offset: for 0x27
    // the fields at 8, 16 and 20 are arguments 0, 1 and 2.
    switch (index) {
    case 0x0D: {
        const UINT32 result = GetSealEncryptLen(a.ptr<UINT32>(0), a.ptr<UINT32>(1));
        // Lets a test make sealed data longer than the in-process function reports. The growth is
        // added only on success and only where there is a length to change.
        if (result == 0 && a.ptr(0) != nullptr) *a.ptr<UINT32>(0) += settings.sealGrowth;
        return result;
    }
    case 0x10:
        return static_cast<UINT32>(NvTlsInitUnify(a.u32(0)));
    case 0x11:
        return static_cast<UINT32>(NvTlsHandshakeUnify(a.ptr<UINT32>(0)));
    case 0x12:
        return static_cast<UINT32>(NvTlsReadUnify(a.ptr<BYTE>(0), a.u16(1), a.ptr<UINT32>(2)));
    case 0x13:
        return static_cast<UINT32>(NvTlsReadForStm32(a.ptr<BYTE>(0), a.u16(1), a.ptr<UINT32>(2)));
    case 0x14:
        return NvTlsGetStateUnify();
    case 0x15:
        return static_cast<UINT32>(NvTlsExitUnify());
    case 0x1E:
        PrintThroughOcall(table, kInitText);
        return 0;
    case 0x25:
        return static_cast<UINT32>(PresetPskIsVaildG(a.u32(0)));
    case 0x26:
        return static_cast<UINT32>(PresetPskIsValidR(a.u32(0)));
    case 0x27:
        return static_cast<UINT32>(PresetPskWriteKey(a.ptr(0), a.u32(1), a.u32(2)));
    case 0x28:
        return static_cast<UINT32>(GetPmkHmac(a.ptr(0), a.u32(1), a.ptr(2)));
    case 0x2A: {
        const UINT32 result = WriteOutput(a.values, 0, Message1());
        // The state moves only once the message is written, so a call with too small a buffer can
        // be repeated. A new first step after a finished exchange starts over at 1.
        if (result == 0) state.dhState = 1;
        return result;
    }
    case 0x2B: {
        const std::vector<BYTE> expected = Message2();
        const BYTE* message = a.ptr<const BYTE>(0);
        // The length is compared before the bytes, so a message of another length is never read.
        if (state.dhState != 1 || a.values[1] != expected.size() ||
            !std::equal(expected.begin(), expected.end(), message))
            return kDhBadMessage;
        const UINT32 result = WriteOutput(a.values, 2, Message3());
        // A too small output buffer leaves the state at 1, and the peer's message can be presented
        // again.
        if (result == 0) state.dhState = 2;
        return result;
    }
    case 0x2E:
        // The state stays at 2, so test messages can be made and opened any number of times.
        return state.dhState != 2 ? kDhNoSession : WriteOutput(a.values, 0, SealTestMessage(kServerTestText));
    case 0x2F: {
        if (state.dhState != 2) return kDhNoSession;
        const std::string text = OpenTestMessage(a.ptr<const BYTE>(0), a.values[1]);
        return WriteOutput(a.values, 2, Bytes(text));
    }
    case 0x31:
        return state.dhState;
    default: {
        UINT32 result = 0;
        // The registered runner returns false for an index it does not handle; its result is then
        // dropped and the call ends as not built.
        if (gMoreTwins != nullptr && gMoreTwins(index, a, &result)) return result;
        LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");
        return kNotBuilt;
    }
    }
}

bool OcallTableOk(const void* table)
{
    if (table == nullptr) return false;
    const auto* ocalls = static_cast<const OcallTable*>(table);
    // The count is tested before the entries are walked, since a table of another size cannot be
    // read as 18 pointers.
    if (ocalls->count != 18) return false;
    return std::all_of(std::begin(ocalls->table), std::end(ocalls->table),
                       [](auto* f) { return f != nullptr; });
}

// The return value is the run-time's status; the enclave's own result goes into the first four
// bytes of the record. The two must not be mixed up when a test sets a failure.
uint32_t Dispatch(uint64_t enclaveId, int32_t index, const void* ocallTable, void* record)
{
    State& state = TheState();
    SeenCall call{enclaveId, static_cast<uint32_t>(index), false, OcallTableOk(ocallTable), {}, {}, {}};
    const RecordLayout* layout = EcallLayout(call.index);
    auto* bytes = static_cast<BYTE*>(record);
    // The record's size is known only from its layout, so nothing is read for an unknown index. A
    // null record counts as an unknown index too.
    if (layout != nullptr && bytes != nullptr) {
        call.knownIndex = true;
        // Copied before the call is carried out, so the log shows what the caller passed in,
        // including whatever stood in the result field.
        call.bytes.assign(bytes, bytes + layout->size);
        for (const Field& field : layout->fields)
            call.arguments.push_back(ReadField(bytes, field));
    }
    Settings settings;
    size_t position = 0;
    {
        std::lock_guard guard(state.lock);
        position = state.calls.size();
        // Logged ahead of the early returns below, so refused and failed calls appear in the list
        // as well.
        state.calls.push_back(call);
        // A copy lets the rest run without the lock and with one set of settings, even if Install
        // changes them meanwhile.
        settings = state.settings;
    }
    if (!call.knownIndex) return kUnknownIndex;
    // This mode comes first, so failIndex has no effect in it, and no twin runs. The chosen result
    // is written even when the chosen status is an error.
    if (settings.mode == Mode::Answer) {
        std::memcpy(bytes, &settings.result, sizeof(settings.result));
        return settings.status;
    }
    // The record is left as it was, its result field included.
    if (settings.failIndex == call.index) return settings.failStatus;
    // With a malformed table the routes see none and go straight to the driver's targets.
    const auto* table = call.ocallTableOk ? static_cast<const OcallTable*>(ocallTable) : nullptr;
    // An out-call may itself lead to another enclave call on this thread. Saving both values lets
    // the outer twin go on with its own table and log entry.
    const OcallTable* outer = tOcalls;
    const size_t outerCall = tCall;
    tOcalls = table;
    tCall = position;
    const UINT32 result = RunTwin(state, settings, call.index, Args{call.arguments},
                                  static_cast<const OcallTable*>(ocallTable));
    tOcalls = outer;
    tCall = outerCall;
    // A twin's error shows only here; the status below is 0 whenever a twin was asked, even for
    // one that is not built.
    std::memcpy(bytes, &result, sizeof(result));
    return 0;
}

// Yields null when the module does not export the hook, which both callers test for.
SetDispatcher DispatcherHook(HMODULE urts)
{
    return reinterpret_cast<SetDispatcher>(GetProcAddress(urts, "fake_sgx_set_dispatcher"));
}

} // namespace

const std::vector<RecordLayout>& EcallLayouts()
{
    return kEcalls;
}

const std::vector<RecordLayout>& OcallLayouts()
{
    return kOcalls;
}

const RecordLayout* EcallLayout(uint32_t index)
{
    // Searched by id because the ids have gaps: 0x0F is not in the table, so 0x10 stands at
    // position 15. The pointer returned stays valid, as the table never changes.
    for (const RecordLayout& layout : kEcalls)
        if (layout.id == index) return &layout;
    return nullptr;
}

// Narrow values are widened with zeros. The wider ones are copied out bytewise, so the record
// needs no particular alignment.
uint64_t ReadField(const BYTE* record, Field field)
{
    switch (field.kind) {
    case Kind::U8:
        return record[field.offset];
    case Kind::U16: {
        UINT16 v;
        std::memcpy(&v, record + field.offset, sizeof(v));
        return v;
    }
    case Kind::U32: {
        UINT32 v;
        std::memcpy(&v, record + field.offset, sizeof(v));
        return v;
    }
    case Kind::U64:
    case Kind::Ptr:
    default: {
        UINT64 v;
        std::memcpy(&v, record + field.offset, sizeof(v));
        return v;
    }
    }
}

void WriteField(BYTE* record, Field field, uint64_t value)
{
    // A value wider than its field loses its high bytes silently: 0x12345 in a U16 field is stored
    // as 45 23.
    const size_t size = field.kind == Kind::U8    ? 1
                        : field.kind == Kind::U16 ? 2
                        : field.kind == Kind::U32 ? 4
                                                  : 8;
    std::memcpy(record + field.offset, &value, size); // little-endian: the low bytes first
}

HMODULE LoadRunTime(const std::string& root)
{
    const std::string system = root + "/c/windows/system32";
    std::filesystem::create_directories(system);
    // A module that is there may be mapped already: it is never written again.
    for (auto [from, name] : {std::pair{DIRO_FAKE_SGX_URTS, "/sgx_urts.dll"},
                              std::pair{DIRO_FAKE_SGX_UAE, "/sgx_uae_service.dll"}})
        if (!std::filesystem::exists(system + name)) std::filesystem::copy_file(from, system + name);
    // Null tells the caller that loading failed; ScopedEnclave then installs nothing.
    return LoadSGXLibrary() == 0 ? gSgxLibrary.urts : nullptr;
}

// The out-call routes take the MCU layer's targets' place while the stand-in is installed; they
// hand every call the targets get outside an enclave call on to them.
void Install(HMODULE urts, const Settings& settings)
{
    State& state = TheState();
    {
        std::lock_guard guard(state.lock);
        state.settings = settings;
        // Each Install begins with an empty log and no key exchange, so a test can change settings
        // midway but loses the calls seen before.
        state.calls.clear();
        state.dhState = 0;
    }
    if (!gRouted) {
        gDriverTargets = gSgxOcallTargets;
        gSgxOcallTargets = kRoutes;
        gRouted = true;
    }
    // Hooked last, so that no call is dispatched before the settings and routes are in place.
    if (SetDispatcher hook = DispatcherHook(urts)) hook(Dispatch);
}

void Uninstall(HMODULE urts)
{
    // Undone before the targets are restored, so new enclave calls stop coming here first. Without
    // an earlier Install the second part does nothing.
    if (SetDispatcher hook = DispatcherHook(urts)) hook(nullptr);
    if (gRouted) {
        gSgxOcallTargets = gDriverTargets;
        gRouted = false;
    }
}

std::vector<SeenCall> Calls()
{
    State& state = TheState();
    std::lock_guard guard(state.lock);
    // Copied while the lock is held, so the caller can walk the list while other threads add to
    // it.
    return state.calls;
}

ScopedEnclave::ScopedEnclave(const std::string& root, const Settings& settings) : urts_(LoadRunTime(root))
{
    // The object still exists when loading fails, but no hook is set and gEnclaveId keeps its
    // value.
    if (urts_ == nullptr) return;
    Install(urts_, settings);
    gEnclaveId = kEnclaveId;
}

ScopedEnclave::~ScopedEnclave()
{
    if (urts_ != nullptr) Uninstall(urts_);
    // The globals are reset even if loading had failed, so the next test starts with no enclave id
    // and no library handles.
    gEnclaveId = 0;
    gSgxLibrary = {};
}

std::unique_ptr<ScopedEnclave> ForBranch(bool enclave, const std::string& root, const Settings& settings)
{
    // A null pointer stands for the in-process branch, so one test body can serve both branches by
    // holding the result.
    return enclave ? std::make_unique<ScopedEnclave>(root, settings) : nullptr;
}

std::vector<uint32_t> Indices(const std::vector<SeenCall>& calls)
{
    std::vector<uint32_t> indices;
    for (const SeenCall& call : calls)
        indices.push_back(call.index);
    return indices;
}

bool AllWellFormed(const std::vector<SeenCall>& calls)
{
    // True for an empty list, so a test must also check that calls were made.
    return std::all_of(calls.begin(), calls.end(),
                       [](const SeenCall& call) { return call.knownIndex && call.ocallTableOk; });
}

void RegisterTwins(TwinRunner runner)
{
    // A plain assignment without the lock: register the runner before enclave calls can arrive on
    // other threads.
    gMoreTwins = runner;
}

UINT32 InProcessSealGrowth()
{
    BYTE key[PSK_KEY_SIZE] = {};
    BYTE sealed[1024];
    UINT32 length = sizeof(sealed);
    // The length goes in as the buffer's capacity and comes back as the sealed size; what exceeds
    // the key is the growth. A failed seal gives 0, the same as no growth.
    return NvSealData(key, sizeof(key), sealed, &length) == 0 ? length - PSK_KEY_SIZE : 0;
}

std::vector<BYTE> Message1()
{
    return Bytes("stand-in message 1: g^a");
}

std::vector<BYTE> Message2()
{
    // The second step compares against these exact bytes, so a test playing the peer must send
    // this message unchanged.
    return Bytes("peer message 2: g^b and a report");
}

std::vector<BYTE> Message3()
{
    return Bytes("stand-in message 3: the enclave's report");
}

std::vector<BYTE> SealTestMessage(std::string_view text)
{
    std::vector<BYTE> sealed = Bytes(text);
    for (BYTE& b : sealed)
        b ^= kSealMask;
    return sealed;
}

std::string OpenTestMessage(const BYTE* data, size_t size)
{
    // Reads exactly `size` bytes, and the text may contain zero bytes; no terminator is expected
    // in the data.
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text)
        c = static_cast<char>(c ^ kSealMask);
    return text;
}

} // namespace fake_enclave
