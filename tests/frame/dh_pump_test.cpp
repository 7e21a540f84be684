// The key-exchange pump: its refusals and its answers without an enclave, and a whole exchange
// with the stand-in enclave behind the stand-in run-time, request and reply in one buffer as the
// device-control request carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "fake_sgx/fake_enclave.h"
#include "platform/endian.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecodelocalattestion/secdhree.h"
#include "support/temp_root.h"

namespace {

constexpr sgx_enclave_id_t kEnclave = 77;
constexpr BYTE kFill = 0xEE;

// What the security library prints, line by line, with the function it names.
struct Printed {
    UINT32 level;
    std::string function;
    std::string text;
};
std::mutex gPrintedLock;
std::vector<Printed> gPrinted;
void CapturePrint(UINT32 level, const char*, const char* function, UINT32, const char* text)
{
    std::lock_guard guard(gPrintedLock);
    gPrinted.push_back({level, function, text});
}

std::vector<BYTE> Message(UINT32 type, const std::vector<BYTE>& body)
{
    std::vector<BYTE> message(kDhMsgHeadSize + body.size());
    platform::StoreLe32(message.data(), type);
    platform::StoreLe32(message.data() + 4, static_cast<UINT32>(body.size()));
    std::copy(body.begin(), body.end(), message.begin() + kDhMsgHeadSize);
    return message;
}

class DhPumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedPrint_ = sec_f_print;
        savedLevel_ = sec_log_level;
        sec_f_print = CapturePrint;
        gPrinted.clear();
        gSgxLibrary = {};
        gEnclaveId = 0;
    }
    void TearDown() override
    {
        if (urts_ != nullptr) fake_enclave::Uninstall(urts_);
        gSgxLibrary = {};
        gEnclaveId = 0;
        sec_f_print = savedPrint_;
        sec_log_level = savedLevel_;
    }
    // The stand-in run-time and enclave, and gEnclaveId naming it.
    void StartEnclave()
    {
        urts_ = fake_enclave::LoadRunTime(tempRoot_.path());
        ASSERT_NE(urts_, nullptr);
        fake_enclave::Install(urts_);
        gEnclaveId = kEnclave;
    }
    static bool Printed(const std::string& text)
    {
        std::lock_guard guard(gPrintedLock);
        return std::any_of(gPrinted.begin(), gPrinted.end(),
                           [&](const auto& p) { return p.text.find(text) != std::string::npos; });
    }
    static std::vector<struct Printed> PrintedBy(const std::string& function, UINT32 level)
    {
        std::lock_guard guard(gPrintedLock);
        std::vector<struct Printed> lines;
        for (const auto& p : gPrinted)
            if (p.function == function && p.level == level) lines.push_back(p);
        return lines;
    }
    // The enclave calls the stand-in saw, by index.
    static std::vector<UINT32> EnclaveCalls()
    {
        std::vector<UINT32> indexes;
        for (const auto& call : fake_enclave::Calls())
            indexes.push_back(call.index);
        return indexes;
    }

    diro::test::TempRoot tempRoot_;
    HMODULE urts_ = nullptr;
    SecPrintFunc savedPrint_ = nullptr;
    INT32 savedLevel_ = 0;
};

// A type outside the exchange is answered with an 8-byte zero head, whether the request has a
// buffer of its own or shares the reply's.
TEST_F(DhPumpTest, UnknownTypeGetsAZeroHead)
{
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "one buffer" : "two buffers");
        const std::vector<BYTE> request = Message(0x12345678, {1, 2, 3});
        std::vector<BYTE> reply(64, kFill);
        if (shared) std::copy(request.begin(), request.end(), reply.begin());
        UINT32 size = 64;
        const void* in = shared ? static_cast<const void*>(reply.data()) : request.data();
        EXPECT_EQ(DhReeServerStep(0, in, static_cast<UINT32>(request.size()), reply.data(), &size), 0);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(reply, std::vector<BYTE>(64, 0));
        EXPECT_TRUE(Printed("[Failed] Input msg type wrong! pstRecv->Type:0x12345678"));
    }
}

// Without an enclave each step of the exchange fails with the run-time's status; the reply is left
// zeroed and its size at the capacity.
TEST_F(DhPumpTest, WithoutAnEnclaveEveryStepFailsWithTheSgxStatus)
{
    struct Case {
        UINT32 type;
        std::vector<std::string> lines;
    } const cases[] = {
        {kDhMsgStart,
         {"=> DhGenMsg1", "DhSgxServerStep1 ecall failed, sgx_ret:0x2002.", "<= DhGenMsg1 ret:0x2002",
          "[Failed] DhGenMsg1 failed with ret:0x2002."}},
        {kDhMsg2,
         {"DhSgxServerStep2 ecall failed, sgx_ret:0x2002.",
          "[Failed] DhProcMsg2GenMsg3 failed with ret:0x2002."}},
        {kDhMsgTest,
         {"DhSgxRetrieveTestMsg ecall failed, sgx_ret:0x2002.", "<= DhSgxProcMsgTest ret:0x2002",
          "[Failed] DhProcMsgTest failed with ret:0x2002."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.type);
        gPrinted.clear();
        const std::vector<BYTE> request = Message(c.type, {5, 6, 7, 8});
        std::vector<BYTE> reply(64, kFill);
        UINT32 size = 64;
        EXPECT_EQ(
            DhReeServerStep(0, request.data(), static_cast<UINT32>(request.size()), reply.data(), &size),
            static_cast<INT32>(SGX_ERROR_INVALID_ENCLAVE_ID));
        EXPECT_EQ(size, 64u);
        EXPECT_EQ(reply, std::vector<BYTE>(64, 0));
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Printed(line)) << line;
        EXPECT_TRUE(Printed("DhSgxGetHandshakeState ecall failed, sgx_ret:0x2002."));
        EXPECT_TRUE(Printed("<= DhReeServerStep return :0x2002, Dh handshake state [0]. "));
    }
}

// What the pump refuses before anything is cleared or sent to the enclave: missing buffers, a
// reply buffer without room for the head, a request without a head, a body longer than what came.
TEST_F(DhPumpTest, MalformedStepsAreRefusedWithNothingOverwritten)
{
    StartEnclave();
    struct Case {
        const char* name;
        std::vector<BYTE> request;
        UINT32 requestSize; // as the request reports it
        UINT32 capacity;
        bool noRequest, noReply, noSize;
        INT32 result;
        const char* line;
    };
    const std::vector<BYTE> start = Message(kDhMsgStart, {});
    const std::vector<BYTE> msg2 = Message(kDhMsg2, fake_enclave::Message2());
    const std::vector<BYTE> test = Message(kDhMsgTest, {1, 2, 3, 4});
    const auto size = [](const std::vector<BYTE>& m) { return static_cast<UINT32>(m.size()); };
    const Case cases[] = {
        {"no request", start, 8, 64, true, false, false, SEC_ERR_INVALID_PARAM, "[Failed] InputBuffer :0x"},
        {"no reply", start, 8, 64, false, true, false, SEC_ERR_INVALID_PARAM,
         "OutputBuffer :0x0000000000000000"},
        {"no size", start, 8, 64, false, false, true, SEC_ERR_INVALID_PARAM,
         "pOutputBufferSize:0x0000000000000000"},
        {"empty reply buffer", start, 8, 0, false, false, false, SEC_ERR_BUFFER_TOO_SMALL, "cannot hold"},
        {"reply buffer of 7", start, 8, 7, false, false, false, SEC_ERR_BUFFER_TOO_SMALL,
         "reply buffer of 7"},
        {"request of 7", start, 7, 64, false, false, false, SEC_ERR_DATA_LENGTH, "request of 7 bytes"},
        {"message 2 cut short", msg2, size(msg2) - 1, 64, false, false, false, SEC_ERR_DATA_LENGTH,
         "msg body length 32 exceeds the 31 bytes received"},
        {"test message cut short", test, 11, 64, false, false, false, SEC_ERR_DATA_LENGTH,
         "msg body length 4 exceeds the 3 bytes received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gPrinted.clear();
        fake_enclave::Install(urts_);
        std::vector<BYTE> reply(64, kFill);
        UINT32 replySize = c.capacity;
        const INT32 result =
            DhReeServerStep(kEnclave, c.noRequest ? nullptr : c.request.data(), c.requestSize,
                            c.noReply ? nullptr : reply.data(), c.noSize ? nullptr : &replySize);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reply, std::vector<BYTE>(64, kFill));
        EXPECT_EQ(replySize, c.capacity);
        EXPECT_TRUE(Printed(c.line)) << c.line;
        // Only the handshake state is asked for, as after every step.
        EXPECT_EQ(EnclaveCalls(), std::vector<UINT32>{0x31});
        char ret[64];
        std::snprintf(ret, sizeof(ret), "<= DhReeServerStep return :0x%x,",
                      0u - static_cast<UINT32>(c.result));
        EXPECT_TRUE(Printed(ret)) << ret;
    }
}

// Start, message 2 and a test message, each request written into the buffer its reply comes back
// in.
TEST_F(DhPumpTest, WholeExchangeThroughOneBuffer)
{
    StartEnclave();
    std::vector<BYTE> buffer(256, kFill);
    auto step = [&](const std::vector<BYTE>& request, UINT32 answerType,
                    const std::vector<BYTE>& answerBody) {
        std::fill(buffer.begin(), buffer.end(), kFill);
        std::copy(request.begin(), request.end(), buffer.begin());
        UINT32 size = static_cast<UINT32>(buffer.size());
        ASSERT_EQ(DhReeServerStep(kEnclave, buffer.data(), static_cast<UINT32>(request.size()), buffer.data(),
                                  &size),
                  0);
        ASSERT_EQ(size, kDhMsgHeadSize + answerBody.size());
        EXPECT_EQ(platform::LoadLe32(buffer.data()), answerType);
        EXPECT_EQ(platform::LoadLe32(buffer.data() + 4), answerBody.size());
        EXPECT_TRUE(std::equal(answerBody.begin(), answerBody.end(), buffer.begin() + kDhMsgHeadSize));
        EXPECT_TRUE(std::all_of(buffer.begin() + size, buffer.end(), [](BYTE b) { return b == 0; }));
    };
    step(Message(kDhMsgStart, {}), kDhMsg1, fake_enclave::Message1());
    EXPECT_TRUE(Printed("<= DhReeServerStep return :0x0, Dh handshake state [1]. "));
    step(Message(kDhMsg2, fake_enclave::Message2()), kDhMsg3, fake_enclave::Message3());
    EXPECT_TRUE(Printed("<= DhReeServerStep return :0x0, Dh handshake state [2]. "));
    step(Message(kDhMsgTest, fake_enclave::SealTestMessage("Test msg from Client")), kDhMsgTest,
         fake_enclave::SealTestMessage(fake_enclave::kServerTestText));
    EXPECT_TRUE(Printed("Test msg from Client"));
    EXPECT_EQ(EnclaveCalls(), (std::vector<UINT32>{0x2A, 0x31, 0x2B, 0x31, 0x2F, 0x2E, 0x31}));
}

// Failures inside the enclave are taken as the step's result and leave the reply zeroed.
TEST_F(DhPumpTest, EnclaveFailuresLeaveTheReplyZeroed)
{
    StartEnclave();
    struct Case {
        const char* name;
        std::vector<BYTE> request;
        UINT32 capacity;
        INT32 result;
        const char* line;
    } const cases[] = {
        {"message 2 before the start", Message(kDhMsg2, fake_enclave::Message2()), 64, 2,
         "DhSgxServerStep2 Ecall excuted ok, but internal failed, ret:0x2"},
        {"no room for message 1", Message(kDhMsgStart, {}), 12, 1,
         "DhSgxServerStep1 Ecall excuted ok, but internal failed, ret:0x1"},
        {"test message before the session", Message(kDhMsgTest, {1}), 64, 3,
         "DhSgxRetrieveTestMsg Ecall excuted ok, but internal failed, ret:0x3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_enclave::Install(urts_);
        std::vector<BYTE> reply(c.capacity, kFill);
        UINT32 size = c.capacity;
        EXPECT_EQ(DhReeServerStep(kEnclave, c.request.data(), static_cast<UINT32>(c.request.size()),
                                  reply.data(), &size),
                  c.result);
        EXPECT_EQ(size, c.capacity);
        EXPECT_EQ(reply, std::vector<BYTE>(c.capacity, 0));
        EXPECT_TRUE(Printed(c.line)) << c.line;
    }
}

// A 20-byte plaintext: the header, one full row and one of 4 bytes filled out to the text column.
TEST_F(DhPumpTest, TestPlaintextIsDumpedInRowsOfSixteen)
{
    StartEnclave();
    sec_log_level = 8;
    const std::string plain("Hello, enclave!\nDH\x00\x7f", 20);
    UINT32 size = 64;
    std::vector<BYTE> reply(64);
    ASSERT_EQ(DhReeServerStep(kEnclave, Message(kDhMsgStart, {}).data(), 8, reply.data(), &size), 0);
    size = 64;
    ASSERT_EQ(
        DhReeServerStep(kEnclave, Message(kDhMsg2, fake_enclave::Message2()).data(), 40, reply.data(), &size),
        0);
    gPrinted.clear();
    const std::vector<BYTE> sealed = fake_enclave::SealTestMessage(plain);
    ASSERT_EQ(DhSgxProcMsgTest(kEnclave, sealed.data(), static_cast<UINT32>(sealed.size())), 0);
    const std::vector<struct Printed> dump = PrintedBy("DhSgxProcMsgTest", 8);
    ASSERT_EQ(dump.size(), 3u);
    EXPECT_EQ(dump[0].text, "dumping 'Test msg from Client' (20 bytes)");
    EXPECT_EQ(dump[1].text, "0000:  48 65 6c 6c 6f 2c 20 65 6e 63 6c 61 76 65 21 0a  Hello, enclave!.");
    EXPECT_EQ(dump[2].text, "0010:  44 48 00 7f" + std::string(12 * 3, ' ') + "  DH..");
    EXPECT_TRUE(Printed("Hello, enclave!\nDH")); // the text itself, up to its first zero
}

TEST_F(DhPumpTest, DumpNeedsLevelEightAndStopsAt4096Bytes)
{
    const std::vector<BYTE> bytes(5000, 'a');
    sec_log_level = 7;
    DhDumpTestMsg(bytes.data(), 20);
    EXPECT_TRUE(gPrinted.empty());
    sec_log_level = 8;
    DhDumpTestMsg(nullptr, 20);
    EXPECT_TRUE(gPrinted.empty());
    DhDumpTestMsg(bytes.data(), static_cast<UINT32>(bytes.size()));
    ASSERT_EQ(gPrinted.size(), 1u + 4096 / 16);
    EXPECT_EQ(gPrinted.front().text, "dumping 'Test msg from Client' (5000 bytes)");
    EXPECT_EQ(gPrinted.back().text.substr(0, 6), "0ff0: ");
}

TEST_F(DhPumpTest, TestMessageWithoutABodyIsRefused)
{
    EXPECT_EQ(DhSgxProcMsgTest(kEnclave, nullptr, 4), SEC_ERR_INVALID_PARAM);
    EXPECT_TRUE(Printed("[Failed] input invalid parameter in:0x0."));
    EXPECT_TRUE(Printed("<= DhSgxProcMsgTest ret:0xffeffff"));
}

} // namespace
