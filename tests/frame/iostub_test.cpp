// Default operations and the default tables: each default names itself, logs its own text at its
// own level and fails; no default table holds an empty slot that a caller would jump through.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/DIRO/IoStub.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

// Calls the default functions behind the shared tables, and the loose defaults that fill single
// slots elsewhere, and checks what each returns and logs. Two builder functions list the
// expectations as StubCase records, and ExpectEachNamesItself runs them one after another under a
// single DebugCapture. Two further tests call no slot to read a log: one views the tables as plain
// memory to find empty slots, the other checks where the chip descriptor's pointers lead. The
// expected names, texts and slot counts are written out by hand, so a change to a default or a
// table has to be repeated here.
constexpr const char* kNotImplemented = "not implemented";
// The spelling is part of the expectation. The message is compared in full, so this text can only
// change together with the defaults that log it.
constexpr const char* kNotImplementd = "not implementd";

// One default to call and the log line it must leave. The std::function hides the differing
// signatures, so that slots with unlike parameters and results fit in one list.
struct StubCase {
    const char* name;  // the function the log line names
    const char* level; // as the line prefix shows it
    const char* text;
    std::function<long()> call; // the result as a number (0 for FALSE, NULL and nothing)
};

// Adapts a slot that returns nothing to the numeric form of StubCase. The result is 0 whatever f
// does, so for these cases only the log line can fail the test.
long Done(std::function<void()> f)
{
    f();
    return 0;
}

// The lambdas run after this function has returned. That works because f, p, io, m and d are
// references, so a [&] capture refers to the default table itself and not to a local. A local
// object or pointer captured the same way would dangle; e and w are merely copied into the
// records.
std::vector<StubCase> DefaultTableCases()
{
    const FpInterf& f = DefaultFpInterf;
    const Parser& p = DefaultParser;
    const DefaultIoTable& io = DefaultIo;
    const DefaultMcuIoTable& m = DefaultMcuIo;
    const FingerPrint& d = DefaultFingerPrint;
    const char* e = "error";
    // The leading space belongs to the match: the check looks for "[ warn]", which is as wide as
    // "[error]".
    const char* w = " warn";
    // The braces in long{...} reject a narrowing conversion at compile time, so a slot whose
    // result type does not fit in long fails to build instead of being cut short. Pointer results
    // cannot be converted that way and are turned into 0 for NULL and 1 for anything else.
    return {
        {"InterruptIsrStub", e, kNotImplemented, [&] { return long{f.InterruptIsr(nullptr)}; }},
        {"FpExecCmdStub", e, kNotImplemented,
         [&] { return long{f.FpExecCmd(nullptr, nullptr, 0, nullptr, 0)}; }},
        {"FpReadRegStub", e, kNotImplemented, [&] { return long{f.FpReadReg(nullptr, 0, nullptr, 0)}; }},
        {"FpWriteRegStub", e, kNotImplemented, [&] { return long{f.FpWriteReg(nullptr, 0, nullptr, 0)}; }},
        {"FpResetFingerPrintStub", e, kNotImplemented,
         [&] { return long{f.FpResetFingerPrint(nullptr, nullptr)}; }},
        {"GetChipIdStub", e, kNotImplemented, [&] { return long{f.GetChipId(nullptr, nullptr)}; }},
        {"FpGetChipConfigStub", e, kNotImplemented,
         [&] { return long{f.FpGetChipConfig(nullptr, nullptr, 0, nullptr, nullptr)}; }},
        {"FpDownloadChipConfigStub", e, kNotImplemented,
         [&] { return long{f.FpDownloadChipConfig(nullptr, nullptr, 0, ConfigType{})}; }},
        {"FpGetOtpStub", e, kNotImplemented, [&] { return long{f.FpGetOtp(nullptr, nullptr, 0)}; }},
        {"FpCheckOtpStub", e, kNotImplemented, [&] { return long{f.FpCheckOtp(nullptr, nullptr, 0)}; }},
        {"FpGetFdtInitParamStub", e, kNotImplemented,
         [&] { return long{f.FpGetFdtInitParam(nullptr, nullptr)}; }},
        {"FpGetOtpDetailsStub", e, kNotImplemented,
         [&] { return long{f.FpGetOtpDetails(nullptr, nullptr)}; }},
        {"FpGetImageStub", e, kNotImplemented,
         [&] { return long{f.FpGetImage(nullptr, nullptr, nullptr, 0)}; }},
        {"FpGetImageSampleSizeStub", e, kNotImplemented,
         [&] { return long{f.FpGetImageSampleSize(nullptr, nullptr)}; }},
        {"FpConvertImageSampleStub", e, kNotImplemented,
         [&] { return long{f.FpConvertImageSample(nullptr, nullptr, 0, nullptr, 0)}; }},
        {"FpGetFdtManualBaseStub", e, kNotImplemented,
         [&] { return long{f.FpGetFdtManualBase(nullptr, nullptr, 0, nullptr, 0, nullptr, 0)}; }},
        {"FpGetNavBaseStub", e, kNotImplemented, [&] { return long{f.FpGetNavBase(nullptr, nullptr, 0)}; }},
        {"FpGetFdtDeltaStub", e, kNotImplemented, [&] { return long{f.FpGetFdtDelta(nullptr, nullptr)}; }},
        {"FpCalcFdtUpBaseStub", e, kNotImplemented,
         [&] { return long{f.FpCalcFdtUpBase(nullptr, 0, nullptr, 0, nullptr)}; }},
        {"FpCalcFdtDownBaseStub", e, kNotImplemented,
         [&] { return long{f.FpCalcFdtDownBase(nullptr, nullptr, 0, nullptr)}; }},
        {"FpSwitchToFdtDownStub", e, kNotImplemented,
         [&] { return long{f.FpSwitchToFdtDown(nullptr, nullptr, 0)}; }},
        {"FpSwitchToFdtUpStub", e, kNotImplemented,
         [&] { return long{f.FpSwitchToFdtUp(nullptr, nullptr, 0)}; }},
        {"FpSwitchToFFModeStub", e, kNotImplemented,
         [&] { return long{f.FpSwitchToFFMode(nullptr, nullptr, 0)}; }},
        {"FpSwitchToIdleModeStub", e, kNotImplemented, [&] { return long{f.FpSwitchToIdleMode(nullptr)}; }},
        {"FpSwitchToSleepModeStub", e, kNotImplemented, [&] { return long{f.FpSwitchToSleepMode(nullptr)}; }},
        {"FpGetRegDacStub", e, kNotImplemented, [&] { return long{f.FpGetRegDac(nullptr, 0, nullptr)}; }},
        {"FpSetRegDacStub", e, kNotImplemented, [&] { return long{f.FpSetRegDac(nullptr, 0, nullptr)}; }},
        {"FpGetDacByPurposeStub", e, kNotImplemented,
         [&] { return long{f.FpGetDacByPurpose(nullptr, 0, nullptr)}; }},
        {"FpGetImageForMP", e, kNotImplemented,
         [&] { return long{f.FpGetImageForMP(nullptr, 0, nullptr, nullptr, 0)}; }},
        {"FpParseImageStub", e, kNotImplemented,
         [&] { return long{p.FpParseImage(nullptr, nullptr, 0, nullptr)}; }},
        {"FpParseNavStub", e, kNotImplemented,
         [&] { return long{p.FpParseNav(nullptr, nullptr, 0, nullptr)}; }},
        {"FpParseIntStub", e, kNotImplemented, [&] { return long{p.FpParseInt(nullptr, 0, nullptr)}; }},
        {"IoReadRawStub", e, kNotImplemented,
         [&] { return long{io.io.IoReadRaw(nullptr, nullptr, nullptr, 0, 0)}; }},
        {"IoWriteRawStub", e, kNotImplemented,
         [&] { return long{io.io.IoWriteRaw(nullptr, nullptr, nullptr, 0)}; }},
        {"IoReadRegStub", e, kNotImplemented,
         [&] { return long{io.io.IoReadReg(nullptr, nullptr, 0, nullptr, 0)}; }},
        {"IoWriteRegStub", e, kNotImplemented,
         [&] { return long{io.io.IoWriteReg(nullptr, nullptr, 0, nullptr, 0)}; }},
        {"IoEvtFdtStub", w, kNotImplementd,
         [&] { return Done([&] { io.events.EvtFdt(nullptr, nullptr); }); }},
        {"IoEvtNoticeStub", w, kNotImplementd,
         [&] { return Done([&] { io.events.EvtNotice(nullptr, nullptr); }); }},
        {"IoEvtImageStub", w, kNotImplementd,
         [&] { return Done([&] { io.events.EvtImage(nullptr, nullptr); }); }},
        {"IoEvtTlsConnStub", w, kNotImplementd,
         [&] { return Done([&] { io.events.EvtTlsConn(nullptr, nullptr); }); }},
        {"IoEvtMcuPowerLostStub", w, kNotImplementd,
         [&] { return Done([&] { io.events.EvtMcuPowerLost(nullptr, nullptr); }); }},
        {"IoEvtIoFailedStub", w, kNotImplementd,
         [&] { return Done([&] { io.events.EvtIoFailed(nullptr, nullptr); }); }},
        {"IoSendCmdStub", e, kNotImplemented,
         [&] { return long{m.io.SendCmd(nullptr, nullptr, 0, nullptr, 0, 1)}; }},
        {"IoWriteTlsStub", e, kNotImplemented,
         [&] { return long{m.io.WriteTls(nullptr, nullptr, nullptr, 0)}; }},
        {"McuParseFdtStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseFdt(nullptr, nullptr, nullptr)}; }},
        {"McuParseMsgStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseMsg(nullptr, nullptr, nullptr)}; }},
        {"McuParseRegRwStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseRegRw(nullptr, nullptr, nullptr)}; }},
        {"McuParseChipConfigStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseChipConfig(nullptr, nullptr, nullptr)}; }},
        {"McuParseUpdateFwStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseUpdateFw(nullptr, nullptr, nullptr)}; }},
        {"McuParseOtherStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseOther(nullptr, nullptr, nullptr)}; }},
        {"McuParseNoticeStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseNotice(nullptr, nullptr, nullptr)}; }},
        {"McuParseTlsConnStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseTlsConn(nullptr, nullptr, nullptr)}; }},
        {"McuParseProductionStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseProduction(nullptr, nullptr, nullptr)}; }},
        {"McuParseTlsPovStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseTlsPov(nullptr, nullptr, nullptr)}; }},
        {"ParseAlgResultStub", e, kNotImplemented,
         [&] { return long{m.parser.ParseAlgResult(nullptr, nullptr, nullptr)}; }},
        {"FpCreateContextStub", w, kNotImplementd,
         [&] { return static_cast<long>(d.CreateContext(nullptr) != nullptr); }},
        {"FpFreeContextStub", w, kNotImplementd, [&] { return Done([&] { d.FreeContext(nullptr); }); }},
        {"FpSetEventCallbacksStub", w, kNotImplementd,
         [&] { return long{d.SetEventCallbacks(nullptr, nullptr, nullptr)}; }},
        {"GetIoHubStub", e, kNotImplementd,
         [&] { return static_cast<long>(d.GetIoHub(nullptr) != nullptr); }},
    };
}

// The defaults that fill single slots of the back ends' and logics' own tables.
std::vector<StubCase> SlotDefaultCases()
{
    const char* e = "error";
    // These defaults are called by name and capture nothing. The cast in the first entry gives the
    // null pointer a type, which a bare nullptr lacks, and so settles which InterruptIsrStub is
    // meant; the name expected in the log is the same as for the slot in DefaultFpInterf.
    return {
        {"InterruptIsrStub", e, kNotImplemented,
         [] { return long{InterruptIsrStub(static_cast<McuContext*>(nullptr))}; }},
        {"McuGetFirmwareVersionStub", e, kNotImplemented,
         [] { return long{McuGetFirmwareVersionStub(nullptr, nullptr, 0)}; }},
        {"McuGetTlsStatusStub", e, kNotImplemented, [] { return long{McuGetTlsStatusStub(nullptr)}; }},
        {"McuPovImageCheckStub", e, kNotImplemented,
         [] { return long{McuPovImageCheckStub(nullptr, nullptr)}; }},
        {"McuResetFpAndMcuStub", e, kNotImplemented, [] { return long{McuResetFpAndMcuStub(nullptr)}; }},
        {"McuResetMcuStub", e, kNotImplemented, [] { return long{McuResetMcuStub(nullptr, 0)}; }},
        {"McuSetDrvStateStub", e, kNotImplemented, [] { return long{McuSetDrvStateStub(nullptr, 0)}; }},
        {"McuSetEcCtrlStub", e, kNotImplemented, [] { return long{McuSetEcCtrlStub(nullptr, 0, 0)}; }},
        {"McuSetPovCfgStub", e, kNotImplemented, [] { return long{McuSetPovCfgStub(nullptr, nullptr, 0)}; }},
        {"McuSetSsoStub", e, kNotImplemented, [] { return long{McuSetSsoStub(nullptr, nullptr, 0)}; }},
        {"McuStartTlsStub", e, kNotImplemented, [] { return long{McuStartTlsStub(nullptr)}; }},
        {"McuStopTlsStub", e, kNotImplemented, [] { return long{McuStopTlsStub(nullptr)}; }},
        {"McuSwitchToSleepModeStub", e, kNotImplemented,
         [] { return long{McuSwitchToSleepModeStub(nullptr, nullptr)}; }},
        {"McuUpdateAppStub", e, kNotImplemented, [] { return long{McuUpdateAppStub(nullptr, nullptr)}; }},
        {"McuUpdateIapStub", e, kNotImplemented, [] { return long{McuUpdateIapStub(nullptr)}; }},
        {"McuWakeUpStub", e, kNotImplemented, [] { return long{McuWakeUpStub(nullptr)}; }},
        {"LogicQueryDataStub", e, kNotImplementd, [] { return long{LogicQueryDataStub(nullptr, nullptr)}; }},
    };
}

// Runs each case and takes its single log line apart: function name, level, source name, then the
// message after the prefix. Most checks are EXPECTs, so one bad default does not hide the next;
// only a wrong number of lines ends the whole run.
void ExpectEachNamesItself(const std::vector<StubCase>& cases)
{
    DebugCapture capture;
    for (const StubCase& c : cases) {
        // The capture is shared by the cases, so it has to be emptied before each call for the
        // line count below to belong to this case alone.
        capture.Clear();
        EXPECT_EQ(c.call(), 0) << c.name;
        std::vector<std::string> lines = capture.Lines();
        // This must be an ASSERT because lines[0] is read next. It returns from this helper, so
        // the remaining cases are not run.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        const std::string& line = lines[0];
        // The name must follow an opening bracket and be ended by a space or a colon. Without the
        // end mark, the expected name FpGetImageForMP would also accept a line from a function
        // called FpGetImageForMPStub.
        std::string function = std::string("[") + c.name;
        bool named =
            line.find(function + " ") != std::string::npos || line.find(function + ":") != std::string::npos;
        EXPECT_TRUE(named) << c.name << ": " << line;
        EXPECT_NE(line.find(std::string("[") + c.level + "]"), std::string::npos) << c.name << ": " << line;
        // None of the listed function names contains "IoStub", so the match has to come from
        // another part of the line.
        EXPECT_NE(line.find("IoStub"), std::string::npos) << c.name << ": " << line;
        // The message starts after the first ">> ". If the marker is absent, npos + 3 wraps round
        // to 2 and the comparison gets the line from its third character on.
        std::string message = line.substr(line.find(">> ") + 3);
        // Strips the line end, be it \n or \r\n, so that the comparison below is exact: text
        // before or after the expected words fails it.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        EXPECT_EQ(message, c.text) << c.name;
    }
}

TEST(IoStubTest, DefaultTablesNameTheirDefaults)
{
    ExpectEachNamesItself(DefaultTableCases());
}

TEST(IoStubTest, SlotDefaultsNameThemselves)
{
    ExpectEachNamesItself(SlotDefaultCases());
}

// Copies the first count pointer-sized words of a table so they can be looked at without naming
// the slots. This needs a table made up of pointers from its start, nested structs included. The
// count is not compared with sizeof(T), so the caller must not pass more slots than the table has.
template <class T> std::vector<const void*> Slots(const T& table, size_t count)
{
    std::vector<const void*> slots(count);
    std::memcpy(slots.data(), &table, count * sizeof(void*));
    return slots;
}

// The counts are fixed numbers, so a slot added behind the counted ones goes unchecked until its
// count is raised.
TEST(IoStubTest, DefaultTablesHaveNoEmptySlot)
{
    // 29 is also the number of DefaultFpInterf entries in DefaultTableCases.
    for (const void* slot : Slots(DefaultFpInterf, 29))
        EXPECT_NE(slot, nullptr);
    for (const void* slot : Slots(DefaultParser, 3))
        EXPECT_NE(slot, nullptr);
    // Ten words are the four raw and register calls plus the six events called in
    // DefaultTableCases. EvtAlgorithm is expected to be NULL, so it has to lie behind them.
    for (const void* slot : Slots(DefaultIo, 10))
        EXPECT_NE(slot, nullptr);
    // The count must stop short of parser.end, which is expected to be NULL.
    for (const void* slot : Slots(DefaultMcuIo, 15))
        EXPECT_NE(slot, nullptr);
    // The MCU layer never calls an empty event slot; the last marker of a parser table stays NULL.
    EXPECT_EQ(DefaultIo.events.EvtAlgorithm, nullptr);
    EXPECT_EQ(DefaultMcuIo.parser.end, nullptr);
}

TEST(IoStubTest, DefaultChipDescriptor)
{
    const FingerPrint& d = DefaultFingerPrint;
    EXPECT_EQ(d.CreateContext(nullptr), nullptr);
    EXPECT_EQ(d.GetIoHub(nullptr), nullptr);
    EXPECT_EQ(d.fpInterf, &DefaultFpInterf);
    EXPECT_EQ(d.parser, &DefaultParser);
    // The descriptor points at the io member inside DefaultIo, so the event slots beside it are
    // not part of what it hands out.
    EXPECT_EQ(d.io, &DefaultIo.io);
    Property zero = {};
    // Comparing raw bytes covers the whole of Property, so a field added later is checked without
    // a change here.
    EXPECT_EQ(0, std::memcmp(d.property, &zero, sizeof(zero)));
}

} // namespace
