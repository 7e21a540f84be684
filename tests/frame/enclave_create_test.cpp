// Creating, probing and destroying the enclave against a scripted stand-in of the SGX run-time's
// entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/DiroSgx.h"
#include "platform/clock.h"
#include "platform/service.h"
#include "platform/utf.h"
#include "support/debug_capture.h"

namespace {

constexpr sgx_enclave_id_t kEnclave = 0x77;
constexpr UINT32 kSealGrowth = 576;
constexpr UINT32 kEncryptGrowth = 32;

// What the stand-in run-time answers and what it saw.
struct RunTime {
    std::mutex lock;
    std::vector<sgx_status_t> createStatus{SGX_SUCCESS}; // one per call; the last one repeats
    sgx_status_t destroyStatus = SGX_SUCCESS;
    sgx_status_t registerStatus = SGX_SUCCESS;
    sgx_status_t probeStatus = SGX_SUCCESS; // of the growth-length call
    INT32 tokenUpdated = 0;
    sgx_enclave_id_t nextId = kEnclave;
    int creates = 0;
    int registers = 0;
    std::vector<sgx_enclave_id_t> destroyed;
    std::vector<INT32> ecalls;
    std::vector<ULONGLONG> createTimes;
    ULONGLONG registerTime = 0;
    std::u16string enclaveFile;
    std::u16string certificateFile;
    INT32 debugFlag = -1;
    std::atomic<int> creating{0};
    int mostAtOnce = 0;
};
RunTime* gRunTime = nullptr;

sgx_status_t Create(const WCHAR* file, INT32 debug, void*, INT32* updated, sgx_enclave_id_t* id, void*)
{
    const int atOnce = ++gRunTime->creating;
    // Long enough for a second caller to arrive while this one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard guard(gRunTime->lock);
    gRunTime->mostAtOnce = std::max(gRunTime->mostAtOnce, atOnce);
    const size_t call = static_cast<size_t>(gRunTime->creates++);
    gRunTime->createTimes.push_back(platform::ClockNowMs());
    gRunTime->enclaveFile = file;
    gRunTime->debugFlag = debug;
    const auto& script = gRunTime->createStatus;
    const sgx_status_t status = script[std::min(call, script.size() - 1)];
    if (status == SGX_SUCCESS) {
        *id = gRunTime->nextId++;
        *updated = gRunTime->tokenUpdated;
    }
    --gRunTime->creating;
    return status;
}

sgx_status_t Destroy(sgx_enclave_id_t id)
{
    std::lock_guard guard(gRunTime->lock);
    gRunTime->destroyed.push_back(id);
    return gRunTime->destroyStatus;
}

sgx_status_t Register(const WCHAR* file)
{
    std::lock_guard guard(gRunTime->lock);
    ++gRunTime->registers;
    gRunTime->registerTime = platform::ClockNowMs();
    gRunTime->certificateFile = file;
    return gRunTime->registerStatus;
}

// The records of the two calls enclave creation makes: the u32 result first; the growth call's
// two out pointers follow at offsets 8 and 16 (natural alignment).
sgx_status_t Ecall(sgx_enclave_id_t, INT32 index, const void*, void* record)
{
    std::lock_guard guard(gRunTime->lock);
    gRunTime->ecalls.push_back(index);
    auto* bytes = static_cast<BYTE*>(record);
    if (index == kEcallGetSealEncryptLen) {
        if (gRunTime->probeStatus != SGX_SUCCESS) return gRunTime->probeStatus;
        **reinterpret_cast<UINT32**>(bytes + 8) = kSealGrowth;
        **reinterpret_cast<UINT32**>(bytes + 16) = kEncryptGrowth;
    }
    *reinterpret_cast<UINT32*>(bytes) = 0;
    return SGX_SUCCESS;
}

bool EndsWith(const std::u16string& text, const std::u16string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class EnclaveCreateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        gRunTime = &runTime_;
        gSgxLibrary = {};
        // Handles the loader takes as loaded, and the stand-in's entry points.
        gSgxLibrary.urts = reinterpret_cast<HMODULE>(1);
        gSgxLibrary.uaeService = reinterpret_cast<HMODULE>(2);
        gSgxLibrary.loaded = 1;
        gSgxLibrary.createEnclave = Create;
        gSgxLibrary.destroyEnclave = Destroy;
        gSgxLibrary.registerWlCertChain = Register;
        gSgxLibrary.ecall = Ecall;
        gEnclaveId = 0;
        gSealIncreaseLen = 0;
        gAesEncryptIncreaseLen = 0;
        platform::ClockSetScale(10); // the 50 ms pauses keep their length on the clock, not in time
    }
    void TearDown() override
    {
        gSgxLibrary = {};
        gEnclaveId = 0;
        gSealIncreaseLen = 0;
        gAesEncryptIncreaseLen = 0;
        gRunTime = nullptr;
        platform::ClockSetScale(1);
        gLogContext = savedLog_;
    }

    // Whether the enclave calls of this build reach the run-time's "sgx_ecall".
    bool ProxiesReachTheRunTime()
    {
        UINT32 result = 1;
        UINT32 seal = 0;
        UINT32 encrypt = 0;
        EcallGetSealEncryptLen(kEnclave, &result, &seal, &encrypt);
        std::lock_guard guard(runTime_.lock);
        const bool reached = !runTime_.ecalls.empty();
        runTime_.ecalls.clear();
        return reached;
    }

    RunTime runTime_;
    diro::test::DebugCapture capture_;
    LogContext* savedLog_ = nullptr;
};

// The growth lengths and the probe need the enclave calls to reach the run-time.
#define REQUIRE_PROXIES() ASSERT_TRUE(ProxiesReachTheRunTime())

TEST_F(EnclaveCreateTest, WithoutTheLibraryNothingIsCreated)
{
    gSgxLibrary.loaded = 0;
    EXPECT_EQ(CreateDiroEnclave(), 1u);
    EXPECT_TRUE(capture_.Contains("sgx lib is not loaded"));
    EXPECT_EQ(runTime_.creates, 0);
    EXPECT_EQ(gEnclaveId, 0u);
    EXPECT_TRUE(IsSgxPowerLost());
}

TEST_F(EnclaveCreateTest, ServiceNotRunningIsReportedWithoutRetry)
{
    runTime_.createStatus = {SGX_ERROR_SERVICE_UNAVAILABLE};
    EXPECT_EQ(CreateDiroEnclave(), SGX_ERROR_SERVICE_UNAVAILABLE);
    EXPECT_EQ(runTime_.creates, 1);
    EXPECT_EQ(runTime_.registers, 0);
    EXPECT_EQ(gEnclaveId, 0u);
    EXPECT_TRUE(capture_.Contains("sgx create failed, sgx_ret = 0x4001"));
    EXPECT_TRUE(EndsWith(runTime_.enclaveFile, u"\\WinBioPlugIns\\DiroEnclave.signed.dll"));
    EXPECT_EQ(runTime_.debugFlag, 0);
}

TEST_F(EnclaveCreateTest, OtherFailureRegistersTheCertificateAndTriesOnceMore)
{
    runTime_.createStatus = {0x2001};
    runTime_.registerStatus = 0x3;
    EXPECT_EQ(CreateDiroEnclave(), 0x2001u);
    ASSERT_EQ(runTime_.creates, 2);
    EXPECT_EQ(runTime_.registers, 1);
    EXPECT_GE(runTime_.registerTime - runTime_.createTimes[0], 50u);
    EXPECT_GE(runTime_.createTimes[1] - runTime_.registerTime, 50u);
    EXPECT_TRUE(EndsWith(runTime_.certificateFile, u"\\WinBioPlugIns\\sgx_white_list_cert.bin"));
    EXPECT_TRUE(capture_.Contains("sgx_register_wl_cert_chain failed with return status:0x3"));
    EXPECT_TRUE(capture_.Contains("sgx create failed again, sgx_ret = 0x2001"));
    EXPECT_EQ(gEnclaveId, 0u);
}

TEST_F(EnclaveCreateTest, AnEnclaveThatStillExistsIsDestroyedFirst)
{
    gEnclaveId = 0x55;
    runTime_.createStatus = {SGX_ERROR_SERVICE_UNAVAILABLE};
    CreateDiroEnclave();
    EXPECT_EQ(runTime_.destroyed, (std::vector<sgx_enclave_id_t>{0x55}));
    EXPECT_EQ(gEnclaveId, 0u);
    // Destroying with a failing run-time still forgets the id.
    gEnclaveId = 0x56;
    runTime_.destroyStatus = 0x2002;
    DestroyDiroEnclave();
    EXPECT_EQ(gEnclaveId, 0u);
    EXPECT_TRUE(capture_.Contains("sgx destroy failed, sgx_ret = 0x2002"));
    DestroyDiroEnclave(); // no enclave: nothing to do
    EXPECT_EQ(runTime_.destroyed.size(), 2u);
}

TEST_F(EnclaveCreateTest, CreationsNeverOverlapAndLeaveOneEnclave)
{
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([] { CreateDiroEnclave(); });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(runTime_.mostAtOnce, 1);
    EXPECT_EQ(runTime_.creates, 4);
    // Every enclave made is destroyed but the one in use (if the growth lengths could be read).
    const size_t alive = gEnclaveId != 0 ? 1 : 0;
    EXPECT_EQ(runTime_.destroyed.size() + alive, 4u);
}

TEST_F(EnclaveCreateTest, CreatedEnclaveGivesItsGrowthLengths)
{
    REQUIRE_PROXIES();
    runTime_.createStatus = {0x2001, SGX_SUCCESS}; // created at the second try
    EXPECT_EQ(CreateDiroEnclave(), 0u);
    EXPECT_EQ(gEnclaveId, kEnclave);
    EXPECT_EQ(gSealIncreaseLen, kSealGrowth);
    EXPECT_EQ(gAesEncryptIncreaseLen, kEncryptGrowth);
    EXPECT_EQ(runTime_.ecalls, (std::vector<INT32>{kEcallEnclaveInit, kEcallGetSealEncryptLen}));
    EXPECT_TRUE(capture_.Contains("gSealIncreaseLen = 576, gAesEncryptIncreaseLen = 32"));

    // Lengths that cannot be read destroy the new enclave.
    runTime_.probeStatus = 0x1;
    runTime_.createStatus = {SGX_SUCCESS};
    EXPECT_EQ(CreateDiroEnclave(), 1u);
    EXPECT_EQ(gEnclaveId, 0u);
    EXPECT_EQ(runTime_.destroyed, (std::vector<sgx_enclave_id_t>{kEnclave, kEnclave + 1}));
}

TEST_F(EnclaveCreateTest, LostEnclaveIsDestroyedAndCreatedAgain)
{
    REQUIRE_PROXIES();
    ASSERT_EQ(CreateDiroEnclave(), 0u);
    // Any other answer, an error too, keeps the enclave and the lengths it gave.
    runTime_.probeStatus = 0x1;
    EXPECT_FALSE(IsSgxPowerLost());
    EXPECT_TRUE(capture_.Contains("enclave still alive, use it!"));
    EXPECT_EQ(gEnclaveId, kEnclave);
    EXPECT_EQ(gSealIncreaseLen, kSealGrowth);
    runTime_.probeStatus = 0x4;
    EXPECT_TRUE(IsSgxPowerLost());
    EXPECT_TRUE(capture_.Contains("enclave power lost"));
    EXPECT_EQ(gEnclaveId, 0u);
    EXPECT_EQ(runTime_.destroyed, (std::vector<sgx_enclave_id_t>{kEnclave}));
    runTime_.probeStatus = SGX_SUCCESS;
    EXPECT_EQ(CreateDiroEnclave(), 0u);
    EXPECT_EQ(gEnclaveId, kEnclave + 1);
    EXPECT_FALSE(IsSgxPowerLost());
}

// The SGX service is not running at the device's start: the start-up subscribes to its start and
// creates the enclave then.
TEST_F(EnclaveCreateTest, ServiceStartCreatesTheEnclave)
{
    platform::ServiceResetForTest();
    ASSERT_TRUE(platform::ServiceDeclare(u"AESMService", SERVICE_STOPPED));
    runTime_.createStatus = {SGX_ERROR_SERVICE_UNAVAILABLE, SGX_SUCCESS};
    DEVICE_CONTEXT device{};
    device.sgxLibraryLoaded = 1;
    UINT32 lost = 0;
    EXPECT_FALSE(StartupEnclave(&device, &lost));
    EXPECT_EQ(lost, 1u);
    EXPECT_NE(device.aesmNotification, nullptr);
    EXPECT_EQ(runTime_.creates, 1);

    ASSERT_TRUE(platform::ServiceSetState(u"AESMService", SERVICE_RUNNING));
    platform::ServiceWaitDelivered();
    EXPECT_EQ(runTime_.creates, 2);
    EXPECT_TRUE(ProxiesReachTheRunTime());
    EXPECT_EQ(gEnclaveId, kEnclave);
    // The start-up thread runs (it finds no bus targets here and ends).
    EXPECT_TRUE(capture_.WaitFor("InitThread end"));
    if (device.initThread != nullptr || device.finishedInitThread != nullptr) {
        ASSERT_TRUE(capture_.WaitFor("InitThread end"));
        ThreadFree(device.finishedInitThread);
    }
    UnregisterServiceChangeNotification(device.aesmNotification);
    platform::ServiceResetForTest();
}

} // namespace
