// The enclave-call proxies and the out-call bridges, through the stand-in run-time and the tests'
// stand-in enclave, which reads every record by its own description of the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TcpipComm.h"
#include "fake_sgx/fake_enclave.h"
#include "sec/sec_test_util.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using fake_enclave::Kind;

constexpr sgx_enclave_id_t kEnclave = 77; // the one enclave the stand-in run-time knows

// Argument n of a call: a value of its kind that no other argument shares and that is never 0,
// so a field read from a wrong offset (another field or padding) does not match.
template <class T = void> T* P(int n)
{
    return reinterpret_cast<T*>(0x7F0000001000ull + 0x100ull * static_cast<unsigned>(n));
}
UINT8 U8(int n)
{
    return static_cast<UINT8>(0xA1 + n);
}
UINT16 U16(int n)
{
    return static_cast<UINT16>(0xB200 + n);
}
UINT32 U32(int n)
{
    return 0xC3000000u + static_cast<UINT32>(n);
}
UINT64 U64(int n)
{
    return 0xD400000000000000ull + static_cast<UINT64>(n);
}
uint64_t Expected(Kind kind, int n)
{
    switch (kind) {
    case Kind::U8:
        return U8(n);
    case Kind::U16:
        return U16(n);
    case Kind::U32:
        return U32(n);
    case Kind::U64:
        return U64(n);
    case Kind::Ptr:
    default:
        return reinterpret_cast<uint64_t>(P(n));
    }
}

// Every proxy, called with argument n standing in position n after the result pointer.
struct ProxyCase {
    UINT32 index;
    std::function<sgx_status_t(sgx_enclave_id_t, UINT32*)> call;
};
const std::vector<ProxyCase>& Proxies()
{
    using Id = sgx_enclave_id_t;
    static const std::vector<ProxyCase> proxies = {
        {0x00, [](Id e, UINT32* r) { return EcallInitTEEParam(e, r, P(0), U32(1)); }},
        {0x01, [](Id e, UINT32* r) { return EcallReleaseTEEParam(e, r); }},
        {0x02, [](Id e, UINT32* r) { return EcallFdtInitUnify(e, r, P(0), U32(1), U16(2), U16(3)); }},
        {0x03,
         [](Id e, UINT32* r) { return EcallFdtUpdateBaseStatusUnify(e, r, P<UINT8>(0), U32(1), U32(2)); }},
        {0x04, [](Id e, UINT32* r) { return EcallImageisTouchedByFingerUnify(e, r, P(0), P(1), U32(2)); }},
        {0x05, [](Id e, UINT32* r) { return EcallNavisTouchedByFingerUnify(e, r, P(0), P(1), U32(2)); }},
        {0x06, [](Id e, UINT32* r) { return EcallHVDacDynamicAdjustInitUnify(e, r, U16(0), U16(1)); }},
        {0x07,
         [](Id e, UINT32* r) {
             return EcallHvIsImageBaseVaild(e, r, U8(0), U8(1), P(2), P(3), U32(4), U16(5));
         }},
        {0x08,
         [](Id e, UINT32* r) {
             return EcallHVDacDynamicAdjustUnify(e, r, P(0), P(1), U32(2), U16(3), U16(4), P<UINT16>(5),
                                                 U16(6), U16(7));
         }},
        {0x09,
         [](Id e, UINT32* r) {
             return EcallSgxFpParseImage(e, r, P(0), U32(1), U32(2), U8(3), U32(4), P(5), U32(6));
         }},
        {0x0A,
         [](Id e, UINT32* r) {
             return EcallNavBaseFromImageUnify(e, r, P(0), U32(1), U16(2), P(3), U32(4), U32(5), U32(6),
                                               U32(7), U32(8), U32(9));
         }},
        {0x0B,
         [](Id e, UINT32* r) {
             return EcallTarselFSerGetBrokenPixelNum(e, r, P(0), U32(1), P(2), P(3), U32(4));
         }},
        {0x0C,
         [](Id e, UINT32* r) {
             return EcallTarselHVSerGetBrokenPixelNum(e, r, P(0), U32(1), P(2), P(3), U32(4));
         }},
        {0x0D, [](Id e, UINT32* r) { return EcallGetSealEncryptLen(e, r, P<UINT32>(0), P<UINT32>(1)); }},
        {0x0E, [](Id e, UINT32* r) { return EcallImageUnsealEncrypt(e, r, P(0), U32(1), P(2), U32(3)); }},
        {0x10, [](Id e, UINT32* r) { return EcallNvTlsInitUnify(e, r, U32(0)); }},
        {0x11, [](Id e, UINT32* r) { return EcallNvTlsHandshakeUnify(e, r, P<UINT32>(0)); }},
        {0x12, [](Id e, UINT32* r) { return EcallNvTlsReadUnify(e, r, P(0), U16(1), P<UINT32>(2)); }},
        {0x13, [](Id e, UINT32* r) { return EcallNvTlsReadForStm32(e, r, P(0), U16(1), P<UINT32>(2)); }},
        {0x14, [](Id e, UINT32* r) { return EcallNvTlsGetStateUnify(e, r); }},
        {0x15, [](Id e, UINT32* r) { return EcallNvTlsExitUnify(e, r); }},
        {0x16, [](Id e, UINT32* r) { return EcallPppParamInit(e, r, U32(0)); }},
        {0x17, [](Id e, UINT32* r) { return EcallPreprocessorInit(e, r, P(0), U32(1), P(2), U32(3)); }},
        {0x18, [](Id e, UINT32* r) { return EcallPreprocessorExit(e, r); }},
        {0x19, [](Id e, UINT32* r) { return EcallPreprocessInitCalidata(e, r); }},
        {0x1A, [](Id e, UINT32* r) { return EcallPreprocessLoadCalidata(e, r, P(0), U32(1)); }},
        {0x1B, [](Id e, UINT32* r) { return EcallPreprocessGetCalidataLen(e, r, P<UINT32>(0)); }},
        {0x1C, [](Id e, UINT32* r) { return EcallPreprocessSaveCalidata(e, r, P(0), U32(1)); }},
        {0x1D,
         [](Id e, UINT32* r) {
             return EcallPreProcessorUnify(e, r, P(0), U32(1), P(2), U32(3), P<UINT32>(4), P(5), U32(6), P(7),
                                           U32(8), P(9), U32(10), P(11), U8(12), U8(13));
         }},
        {0x1E, [](Id e, UINT32* r) { return EcallEnclaveInit(e, r); }},
        {0x25, [](Id e, UINT32* r) { return EcallPresetPskIsVaildG(e, r, U32(0)); }},
        {0x26, [](Id e, UINT32* r) { return EcallPresetPskIsValidR(e, r, U32(0)); }},
        {0x27, [](Id e, UINT32* r) { return EcallPresetPskWriteKey(e, r, P(0), U32(1), U32(2)); }},
        {0x28, [](Id e, UINT32* r) { return EcallGetPmkHmac(e, r, P(0), U32(1), P(2)); }},
        {0x2A, [](Id e, UINT32* r) { return DhSgxServerStep1(e, r, P(0), U32(1), P<UINT32>(2)); }},
        {0x2B,
         [](Id e, UINT32* r) { return DhSgxServerStep2(e, r, P(0), U32(1), P(2), U32(3), P<UINT32>(4)); }},
        {0x2E, [](Id e, UINT32* r) { return DhSgxGenerateTestMsg(e, r, P(0), U32(1), P<UINT32>(2)); }},
        {0x2F,
         [](Id e, UINT32* r) {
             return DhSgxRetrieveTestMsg(e, r, P(0), U32(1), P(2), U32(3), P<UINT32>(4));
         }},
        {0x31, [](Id e, UINT32* r) { return DhSgxGetHandshakeState(e, r); }},
    };
    return proxies;
}

// The stand-in run-time loaded from the test's system directory, with the stand-in enclave behind
// it and gEnclaveId naming it.
class EnclaveBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        gSgxLibrary = {};
        urts_ = fake_enclave::LoadRunTime(tempRoot_.path());
        ASSERT_NE(urts_, nullptr);
        gEnclaveId = kEnclave;
    }
    void TearDown() override
    {
        fake_enclave::Uninstall(urts_);
        gEnclaveId = 0;
        gSgxLibrary = {};
        gLogContext = savedLog_;
    }
    void Install(const fake_enclave::Settings& settings = {}) { fake_enclave::Install(urts_, settings); }

    diro::test::TempRoot tempRoot_;
    diro::test::DebugCapture capture_;
    LogContext* savedLog_ = nullptr;
    HMODULE urts_ = nullptr;
};

// The proxies and the stand-in's description cover the same enclave calls.
TEST_F(EnclaveBridgeTest, EveryDescribedEnclaveCallHasItsProxy)
{
    std::set<UINT32> described;
    for (const fake_enclave::RecordLayout& layout : fake_enclave::EcallLayouts())
        described.insert(layout.id);
    std::set<UINT32> proxied;
    for (const ProxyCase& proxy : Proxies())
        proxied.insert(proxy.index);
    EXPECT_EQ(proxied, described);
}

// Each proxy enters the enclave with its index, the out-call table and a record whose fields sit
// where the enclave reads them; the enclave's result comes back through the result pointer.
TEST_F(EnclaveBridgeTest, EveryProxyPacksItsRecordAndReturnsTheEnclaveResult)
{
    Install({fake_enclave::Mode::Answer, SGX_SUCCESS, 0x5EC0DE});
    for (const ProxyCase& proxy : Proxies()) {
        SCOPED_TRACE(::testing::Message() << "index 0x" << std::hex << proxy.index);
        UINT32 result = 0xFFFFFFFFu;
        EXPECT_EQ(proxy.call(kEnclave, &result), SGX_SUCCESS);
        EXPECT_EQ(result, 0x5EC0DEu);
        const std::vector<fake_enclave::SeenCall> calls = fake_enclave::Calls();
        ASSERT_FALSE(calls.empty());
        const fake_enclave::SeenCall& call = calls.back();
        EXPECT_EQ(call.enclaveId, kEnclave);
        EXPECT_EQ(call.index, proxy.index);
        EXPECT_TRUE(call.ocallTableOk);
        const fake_enclave::RecordLayout* layout = fake_enclave::EcallLayout(proxy.index);
        ASSERT_NE(layout, nullptr);
        ASSERT_EQ(call.arguments.size(), layout->fields.size());
        for (size_t n = 0; n < layout->fields.size(); ++n)
            EXPECT_EQ(call.arguments[n], Expected(layout->fields[n].kind, static_cast<int>(n)))
                << "argument " << n << " at offset " << layout->fields[n].offset;
    }
}

// A failed enclave call returns its status and leaves the caller's result as it was, even when
// the record's result field was written; a NULL result pointer still gets the status.
TEST_F(EnclaveBridgeTest, ResultIsWrittenOnlyAfterASuccessfulCall)
{
    struct Case {
        const char* name;
        sgx_enclave_id_t enclaveId;
        sgx_status_t answer; // what the stand-in enclave answers (after writing its result)
        sgx_status_t status;
        bool untouched;
    } const cases[] = {
        {"enclave call fails", kEnclave, SGX_ERROR_UNEXPECTED, SGX_ERROR_UNEXPECTED, true},
        {"unknown enclave", 5, SGX_SUCCESS, SGX_ERROR_INVALID_ENCLAVE_ID, true},
        {"success", kEnclave, SGX_SUCCESS, SGX_SUCCESS, false},
    };
    for (const Case& c : cases) {
        Install({fake_enclave::Mode::Answer, c.answer, 0x1234});
        for (const ProxyCase& proxy : Proxies()) {
            SCOPED_TRACE(::testing::Message() << c.name << ", index 0x" << std::hex << proxy.index);
            UINT32 result = 0xCAFEF00Du;
            EXPECT_EQ(proxy.call(c.enclaveId, &result), c.status);
            EXPECT_EQ(result, c.untouched ? 0xCAFEF00Du : 0x1234u);
            EXPECT_EQ(proxy.call(c.enclaveId, nullptr), c.status);
        }
    }
}

TEST_F(EnclaveBridgeTest, WithoutTheRunTimeEveryProxyAnswersInvalidEnclave)
{
    gSgxLibrary = {};
    for (const ProxyCase& proxy : Proxies()) {
        SCOPED_TRACE(::testing::Message() << "index 0x" << std::hex << proxy.index);
        UINT32 result = 0xCAFEF00Du;
        EXPECT_EQ(proxy.call(kEnclave, &result), SGX_ERROR_INVALID_ENCLAVE_ID);
        EXPECT_EQ(result, 0xCAFEF00Du);
    }
}

// Natural alignment puts narrow arguments into the gaps before the next wider field: the two u8 of
// the image-base check share the result's 8-byte word, those of the preprocessing call follow its
// quality-record pointer at the record's end.
TEST_F(EnclaveBridgeTest, NarrowArgumentsSitInTheAlignmentGaps)
{
    Install({fake_enclave::Mode::Answer, SGX_SUCCESS, 0});
    auto load64 = [](const std::vector<BYTE>& bytes, size_t at) {
        UINT64 v;
        std::memcpy(&v, bytes.data() + at, sizeof(v));
        return v;
    };
    BYTE image = 0, base = 0, quality = 0;
    UINT32 result = 0;
    ASSERT_EQ(EcallHvIsImageBaseVaild(kEnclave, &result, 0x11, 0x22, &image, &base, 9, 0x3344), SGX_SUCCESS);
    std::vector<BYTE> record = fake_enclave::Calls().back().bytes;
    ASSERT_EQ(record.size(), 32u);
    EXPECT_EQ(record[4], 0x11);
    EXPECT_EQ(record[5], 0x22);
    EXPECT_EQ(load64(record, 8), reinterpret_cast<UINT64>(&image));
    EXPECT_EQ(load64(record, 16), reinterpret_cast<UINT64>(&base));

    ASSERT_EQ(EcallPreProcessorUnify(kEnclave, &result, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                     0, nullptr, 0, &quality, 0x55, 0x66),
              SGX_SUCCESS);
    record = fake_enclave::Calls().back().bytes;
    ASSERT_EQ(record.size(), 112u);
    EXPECT_EQ(load64(record, 96), reinterpret_cast<UINT64>(&quality));
    EXPECT_EQ(record[104], 0x55);
    EXPECT_EQ(record[105], 0x66);
}

TEST_F(EnclaveBridgeTest, OutCallTableBeginsWithItsCount)
{
    UINT64 count = 0;
    std::memcpy(&count, &ocall_table_DiroEnclave, sizeof(count));
    EXPECT_EQ(count, 18u);
    for (size_t slot = 0; slot < 18; ++slot)
        EXPECT_NE(ocall_table_DiroEnclave.table[slot], nullptr) << slot;
}

// --- out-call bridges ------------------------------------------------------------------------------

// The MCU targets of the test: each records its slot and arguments and answers a value of its own.
int gTargetSlot = -1;
std::vector<uint64_t> gTargetArgs;
template <class... A> void Seen(int slot, A... args)
{
    gTargetSlot = slot;
    gTargetArgs = {static_cast<uint64_t>(args)...};
}
uint64_t Addr(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
}
// Slot n answers 0x1000 + n (the transport) or -(0x1000 + n) (the key items).
template <int Slot, class Byte> UINT32 TargetTransport(Byte* b, UINT32 n)
{
    Seen(Slot, Addr(b), n);
    return 0x1000 + Slot;
}
template <int Slot> INT32 TargetWrite(const BYTE* b, UINT32 n)
{
    Seen(Slot, Addr(b), n);
    return -(0x1000 + Slot);
}
template <int Slot> INT32 TargetRead(const BYTE* h, UINT32 hn, BYTE* o, UINT32 on, UINT32* ol)
{
    Seen(Slot, Addr(h), hn, Addr(o), on, Addr(ol));
    return -(0x1000 + Slot);
}
INT32 TargetPskGet(BYTE* b, UINT32 n, UINT32* l)
{
    Seen(9, Addr(b), n, Addr(l));
    return -0x1009;
}

// An out-call record laid out by the stand-in's description, argument n holding value(n).
std::vector<BYTE> OcallRecord(size_t slot, const std::function<uint64_t(Kind, int)>& value)
{
    const fake_enclave::RecordLayout& layout = fake_enclave::OcallLayouts()[slot];
    std::vector<BYTE> record(layout.size, 0);
    for (size_t n = 0; n < layout.fields.size(); ++n)
        fake_enclave::WriteField(record.data(), layout.fields[n],
                                 value(layout.fields[n].kind, static_cast<int>(n)));
    return record;
}
UINT32 ResultOf(const std::vector<BYTE>& record)
{
    UINT32 result;
    std::memcpy(&result, record.data(), sizeof(result));
    return result;
}

TEST_F(EnclaveBridgeTest, TransportAndKeyBridgesReachTheMcuTargets)
{
    const SgxOcallTargets saved = gSgxOcallTargets;
    gSgxOcallTargets = {TargetTransport<2, BYTE>,
                        TargetTransport<3, const BYTE>,
                        TargetRead<4>,
                        TargetWrite<5>,
                        TargetRead<6>,
                        TargetWrite<7>,
                        TargetWrite<8>,
                        TargetPskGet};
    for (size_t slot = 2; slot <= 9; ++slot) {
        SCOPED_TRACE(fake_enclave::OcallLayouts()[slot].name);
        std::vector<BYTE> record = OcallRecord(slot, Expected);
        gTargetSlot = -1;
        EXPECT_EQ(ocall_table_DiroEnclave.table[slot](record.data()), 0u);
        EXPECT_EQ(gTargetSlot, static_cast<int>(slot));
        const fake_enclave::RecordLayout& layout = fake_enclave::OcallLayouts()[slot];
        ASSERT_EQ(gTargetArgs.size(), layout.fields.size());
        for (size_t n = 0; n < layout.fields.size(); ++n)
            EXPECT_EQ(gTargetArgs[n], Expected(layout.fields[n].kind, static_cast<int>(n))) << n;
        const UINT32 answer = 0x1000 + static_cast<UINT32>(slot);
        EXPECT_EQ(ResultOf(record), slot <= 3 ? answer : 0u - answer);
    }
    gSgxOcallTargets = saved;
}

// Without the MCU layer the default targets fail, and the failure reaches the enclave.
TEST_F(EnclaveBridgeTest, DefaultTargetsFailThroughTheResult)
{
    BYTE buffer[8] = {};
    std::vector<BYTE> record =
        OcallRecord(2, [&](Kind kind, int) { return kind == Kind::Ptr ? Addr(buffer) : 8; });
    EXPECT_EQ(ocall_table_DiroEnclave.table[2](record.data()), 0u);
    EXPECT_EQ(ResultOf(record), 0u);
    EXPECT_TRUE(capture_.Contains("not implemented"));
}

TEST_F(EnclaveBridgeTest, RunTimeServiceBridgesForwardToTheRunTime)
{
    INT32 cpu[4] = {};
    const void* waiters[3] = {&cpu, &cpu, &cpu};
    struct Case {
        size_t slot;
        std::vector<uint64_t> arguments;
        INT32 result;
    } const cases[] = {
        {11, {Addr(&cpu)}, 10},
        {12, {Addr(&cpu)}, 11},
        {13, {Addr(&cpu), Addr(&cpu)}, 12},
        {14, {Addr(waiters), 3}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fake_enclave::OcallLayouts()[c.slot].name);
        std::vector<BYTE> record = OcallRecord(c.slot, [&](Kind, int n) { return c.arguments[n]; });
        EXPECT_EQ(ocall_table_DiroEnclave.table[c.slot](record.data()), 0u);
        EXPECT_EQ(static_cast<INT32>(ResultOf(record)), c.result);
    }
    const std::vector<uint64_t> cpuid = {Addr(cpu), 7, 1};
    std::vector<BYTE> record = OcallRecord(10, [&](Kind, int n) { return cpuid[n]; });
    EXPECT_EQ(ocall_table_DiroEnclave.table[10](record.data()), 0u);
    EXPECT_EQ(cpu[0], 7);
    EXPECT_EQ(cpu[1], 1);
    EXPECT_EQ(cpu[2], 3);
    EXPECT_EQ(cpu[3], 4);
}

// Prints 0 and 1 reach the main log (1 at the security library's levels, + 7); print 15 the
// security library's own callback. The text is printed as it is, never as a format.
TEST_F(EnclaveBridgeTest, PrintBridgesPassTheTextAsItIs)
{
    auto print = [](size_t slot, UINT32 level, const char* text) {
        const std::vector<uint64_t> arguments = {level, Addr("enclave_file.c"), Addr("EnclaveFunction"), 321,
                                                 Addr(text)};
        std::vector<BYTE> record = OcallRecord(slot, [&](Kind, int n) { return arguments[n]; });
        return ocall_table_DiroEnclave.table[slot](record.data());
    };
    EXPECT_EQ(print(0, LOG_LEVEL_ERROR, "slot 0 says %d%s"), 0u);
    EXPECT_EQ(print(1, 1, "slot 1 at level 8"), 0u);
    EXPECT_EQ(print(1, 3, "slot 1 at level 10"), 0u); // above the default context's level 9
    const std::vector<std::string> zero = capture_.Matching("slot 0 says %d%s");
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_NE(zero[0].find("[error]"), std::string::npos);
    EXPECT_NE(zero[0].find("EnclaveFunction"), std::string::npos);
    EXPECT_NE(capture_.Text().find("[debug]"), std::string::npos);
    EXPECT_TRUE(capture_.Contains("slot 1 at level 8"));
    EXPECT_FALSE(capture_.Contains("slot 1 at level 10"));

    sectest::OutputCapture secOutput;
    EXPECT_EQ(print(15, 4, "key exchange %s"), 0u);
    EXPECT_EQ(print(15, 5, "above the library's level 4"), 0u);
    EXPECT_NE(secOutput.Text().find("key exchange %s\n"), std::string::npos);
    EXPECT_EQ(secOutput.Text().find("above the library's level"), std::string::npos);
}

// --- enclave calls against the twins -------------------------------------------------------------

// With an enclave the call goes through the run-time to what the enclave runs, without one to the
// twin; both give the same answer.
TEST_F(EnclaveBridgeTest, BothBranchesOfTheSealLengthQueryAgree)
{
    Install();
    for (sgx_enclave_id_t id : {kEnclave, sgx_enclave_id_t{0}}) {
        SCOPED_TRACE(id);
        gEnclaveId = id;
        const size_t before = fake_enclave::Calls().size();
        UINT32 seal = 0xAAAA, encrypt = 0xBBBB;
        const UINT32 result = SGX_SELECT_TWIN(
            "GetSealEncryptLen", kSgxCallFailed,
            [&](sgx_enclave_id_t e, UINT32* r) { return EcallGetSealEncryptLen(e, r, &seal, &encrypt); },
            [&] { return GetSealEncryptLen(&seal, &encrypt); });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(seal, 0u);
        EXPECT_EQ(encrypt, 0u);
        EXPECT_EQ(fake_enclave::Calls().size(), before + (id != 0 ? 1 : 0));
    }
    EXPECT_EQ(GetSealEncryptLen(nullptr, nullptr), 0u);
}

TEST_F(EnclaveBridgeTest, EnclaveInitCanCallOutThroughTheTableItWasGiven)
{
    Install();
    UINT32 result = 0xFFFFFFFFu;
    EXPECT_EQ(EcallEnclaveInit(kEnclave, &result), SGX_SUCCESS);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(capture_.Contains(std::string(fake_enclave::kInitText)));
}

// An operation whose twin the stand-in enclave cannot reach (the preprocessing twins live in the
// chip layer, which this program does not link) answers as a default form does.
TEST_F(EnclaveBridgeTest, TwinsOutOfReachAnswerWithTheDefaultForm)
{
    Install();
    UINT32 result = 0;
    EXPECT_EQ(EcallPppParamInit(kEnclave, &result, 0), SGX_SUCCESS);
    EXPECT_EQ(result, kSgxCallFailed);
    EXPECT_TRUE(capture_.Contains("not implemented"));
}

} // namespace
