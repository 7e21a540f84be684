// The SGX run-time loader with and without the run-time, and the rule that picks an enclave call or
// its twin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "platform/file.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

// A shared object that exports none of the run-time's names, to stand for a module that loads
// but does not have what the driver needs.
const char* kForeignModule = "/usr/lib/x86_64-linux-gnu/libz.so.1";

class SgxLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        gSgxLibrary = {};
        // A root of its own: a module stays loaded under its path for the life of the process.
        root_ = tempRoot_.path();
    }
    void TearDown() override
    {
        std::filesystem::remove_all(root_ + "/c/windows/system32");
        gSgxLibrary = {};
        gEnclaveId = 0;
        gLogContext = savedLog_;
    }

    // Puts a module that loads but lacks the run-time's entry points under a system name.
    bool PlaceForeignModule(const char* name)
    {
        if (!std::filesystem::exists(kForeignModule)) return false;
        std::filesystem::create_directories(root_ + "/c/windows/system32");
        std::filesystem::copy_file(kForeignModule, root_ + "/c/windows/system32/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        return true;
    }

    // Copies a module file under a system name.
    void PlaceModule(const char* file, const char* name)
    {
        std::filesystem::create_directories(root_ + "/c/windows/system32");
        std::filesystem::copy_file(file, root_ + "/c/windows/system32/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    diro::test::TempRoot tempRoot_;
    diro::test::DebugCapture capture_;
    LogContext* savedLog_ = nullptr;
    std::string root_;
};

TEST_F(SgxLoaderTest, LoadFailsWithoutTheRunTime)
{
    struct Case {
        const char* name;
        const char* present; // modules that load but export nothing of the run-time
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } const cases[] = {
        {"no run-time", nullptr, {"Load sgx_urts.dll Error:7e"}, {"sgx_uae_service"}},
        {"only urts",
         "sgx_urts.dll",
         {"Load sgx_urts.dll OK", "Load sgx_uae_service.dll Error:7e"},
         {"Load function failed"}},
        {"both without entry points", "both", {"Load sgx_uae_service.dll OK", "Load function failed"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ + "/c/windows/system32");
        if (c.present != nullptr) {
            const bool placed =
                std::string(c.present) == "both"
                    ? PlaceForeignModule("sgx_urts.dll") && PlaceForeignModule("sgx_uae_service.dll")
                    : PlaceForeignModule(c.present);
            if (!placed) GTEST_SKIP() << "no shared object to stand for a foreign module";
        }
        capture_.Clear();
        EXPECT_EQ(LoadSGXLibrary(), 1u);
        EXPECT_EQ(IsSgxLibraryLoaded(), 0u);
        EXPECT_EQ(gSgxLibrary.urts, nullptr); // forgotten after the failure
        EXPECT_EQ(gSgxLibrary.uaeService, nullptr);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(capture_.Contains(line)) << line;
        for (const std::string& line : c.absent)
            EXPECT_FALSE(capture_.Contains(line)) << line;
        EXPECT_EQ(gEnclaveId, 0u);
    }
}

// With both modules of the run-time present every entry point resolves, the load happens once,
// and the calls reach the run-time.
TEST_F(SgxLoaderTest, LoadsTheRunTimeOnceAndCallsThroughIt)
{
    PlaceModule(DIRO_FAKE_SGX_URTS, "sgx_urts.dll");
    PlaceModule(DIRO_FAKE_SGX_UAE, "sgx_uae_service.dll");
    ASSERT_EQ(LoadSGXLibrary(), 0u);
    EXPECT_EQ(IsSgxLibraryLoaded(), 1u);
    EXPECT_TRUE(capture_.Contains("Load sgx_urts.dll OK"));
    EXPECT_TRUE(capture_.Contains("Load sgx_uae_service.dll OK"));
    EXPECT_FALSE(capture_.Contains("Load function failed"));
    EXPECT_NE(gSgxLibrary.createEnclave, nullptr);
    EXPECT_NE(gSgxLibrary.destroyEnclave, nullptr);
    EXPECT_NE(gSgxLibrary.registerWlCertChain, nullptr);

    capture_.Clear();
    const HMODULE urts = gSgxLibrary.urts;
    EXPECT_EQ(LoadSGXLibrary(), 0u);
    EXPECT_TRUE(capture_.Contains("Sgx library still alive, use it"));
    EXPECT_EQ(gSgxLibrary.urts, urts);

    sgx_enclave_id_t id = 0;
    INT32 updated = -1;
    EXPECT_EQ(gSgxLibrary.createEnclave(u"x", 0, nullptr, &updated, &id, nullptr), SGX_SUCCESS);
    EXPECT_EQ(id, 77u);
    INT32 record = 0;
    EXPECT_EQ(SgxEcall(id, 5, nullptr, &record), SGX_SUCCESS);
    EXPECT_EQ(record, 1005);
    EXPECT_EQ(SgxEcall(3, 5, nullptr, &record), SGX_ERROR_INVALID_ENCLAVE_ID);
    INT32 cpu[4] = {};
    SgxOcCpuidex(cpu, 7, 1);
    EXPECT_EQ(cpu[0], 7);
    EXPECT_EQ(cpu[1], 1);
    EXPECT_EQ(cpu[2], 3);
    EXPECT_EQ(SgxThreadWaitUntrustedEventOcall(&record), 10);
    EXPECT_EQ(SgxThreadSetUntrustedEventOcall(&record), 11);
    EXPECT_EQ(SgxThreadSetwaitUntrustedEventsOcall(&record, &record), 12);
    const void* waiters[3] = {&record, &record, &record};
    EXPECT_EQ(SgxThreadSetMultipleUntrustedEventsOcall(waiters, 3), 3);

    // Forgetting the handles leaves the flag and the entry points; the next load finds the
    // modules again.
    FreeSgxLibaray();
    EXPECT_EQ(gSgxLibrary.urts, nullptr);
    EXPECT_EQ(IsSgxLibraryLoaded(), 1u);
    capture_.Clear();
    EXPECT_EQ(LoadSGXLibrary(), 0u);
    EXPECT_TRUE(capture_.Contains("Load sgx_urts.dll OK"));
}

// The service module standing where the untrusted one belongs: it loads, but lacks its names.
TEST_F(SgxLoaderTest, ModuleWithoutTheEntryPointsIsRefused)
{
    PlaceModule(DIRO_FAKE_SGX_UAE, "sgx_urts.dll");
    PlaceModule(DIRO_FAKE_SGX_UAE, "sgx_uae_service.dll");
    EXPECT_EQ(LoadSGXLibrary(), 1u);
    EXPECT_TRUE(capture_.Contains("Load function failed"));
    EXPECT_EQ(IsSgxLibraryLoaded(), 0u);
    EXPECT_EQ(gSgxLibrary.urts, nullptr);
}

TEST_F(SgxLoaderTest, CallsWithoutTheRunTimeFailSafely)
{
    int record = 0;
    EXPECT_EQ(SgxEcall(1, 0, nullptr, &record), SGX_ERROR_INVALID_ENCLAVE_ID);
    INT32 cpu[4] = {1, 2, 3, 4};
    SgxOcCpuidex(cpu, 0, 0);
    EXPECT_EQ(cpu[0] | cpu[1] | cpu[2] | cpu[3], 0);
    EXPECT_EQ(SgxThreadWaitUntrustedEventOcall(&record), -1);
    EXPECT_EQ(SgxThreadSetUntrustedEventOcall(&record), -1);
    EXPECT_EQ(SgxThreadSetwaitUntrustedEventsOcall(&record, &record), -1);
    const void* waiters[1] = {&record};
    EXPECT_EQ(SgxThreadSetMultipleUntrustedEventsOcall(waiters, 1), -1);
}

TEST_F(SgxLoaderTest, TwinSelection)
{
    struct Case {
        sgx_enclave_id_t enclaveId;
        sgx_status_t status;
        UINT32 failure;
        UINT32 expected;
        bool ecall;
        bool twin;
        bool logged;
    } const cases[] = {
        {0, SGX_SUCCESS, kSgxCallFailed, 7, false, true, false},  // no enclave: the twin
        {5, SGX_SUCCESS, kSgxCallFailed, 42, true, false, false}, // the enclave's result
        {5, SGX_ERROR_INVALID_ENCLAVE_ID, kSgxCallFailed, kSgxCallFailed, true, false, true},
        {5, SGX_ERROR_UNEXPECTED, 0, 0, true, false, true}, // a state: 0 on failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enclaveId * 100 + c.status);
        gEnclaveId = c.enclaveId;
        capture_.Clear();
        int ecalls = 0;
        int twins = 0;
        const UINT32 result = SGX_SELECT_TWIN(
            "PreProcessorUnify", c.failure,
            [&](sgx_enclave_id_t id, UINT32* out) {
                ++ecalls;
                EXPECT_EQ(id, c.enclaveId);
                *out = 42;
                return c.status;
            },
            [&] {
                ++twins;
                return 7;
            });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(ecalls, c.ecall ? 1 : 0); // neither path is retried
        EXPECT_EQ(twins, c.twin ? 1 : 0);
        char line[96];
        std::snprintf(line, sizeof(line), "PreProcessorUnify failed, sgx status: 0x%x", c.status);
        EXPECT_EQ(capture_.Contains(line), c.logged);
    }
}

} // namespace
