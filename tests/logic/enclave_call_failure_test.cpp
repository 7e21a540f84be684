// Every enclave call site when its enclave call fails: the stand-in run-time and enclave answer
// one operation with a failing SGX status, everything else as the twins do. The site logs the
// operation's name with the status and takes the failure value (0xE0000001; 0 for a TLS state or
// a byte count), and what it does next shows that value.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/DiroSgx.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "fake_sgx/fake_enclave.h"
#include "logic/logic_f_context.h"
#include "mcu/mcu_sim_run.h"
#include "platform/registry.h"
#include "sim/sim_chip.h"
#include "sim/sim_image.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"

namespace {

using Bytes = std::vector<BYTE>;
using diro::test::DebugCapture;
using diro::test::SimMcuRun;
using namespace diro::test::logic_f;

constexpr UINT16 kChipF = 0x2202;

// --- the places the call sites run in ---------------------------------------------------------------

// The secure channel with the simulated MCU, established.
void WithChannel(const std::function<void(SimMcuRun&)>& run)
{
    const Bytes key(32, 0x6B);
    diro::sim::SimMcuConfig config;
    config.tlsKey = key;
    SimMcuRun mcu(config);
    ASSERT_NE(mcu.context, nullptr);
    ASSERT_EQ(PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())), 0);
    run(mcu);
}

// A message the simulated MCU sends inside the channel once it is up.
void SendRecord(SimMcuRun& mcu)
{
    ASSERT_TRUE(McuStartTls(mcu.context));
    const Bytes message(5 + 100, 0x5A);
    mcu.sim->SendMessage(kMcuCmdImage, message);
}

// The key step of a start-up against a fresh simulated MCU: FALSE, the MCU's application kept.
void KeyStepFails()
{
    CleanPskCache();
    {
        SimMcuRun mcu;
        ASSERT_NE(mcu.context, nullptr);
        EXPECT_FALSE(RealtekMcuInterf.ProcessPsk(mcu.context));
        EXPECT_FALSE(mcu.sim->AppEraseRequested());
    }
    CleanPskCache();
}

// The trusted side's buffers for the F chip, through the enclave.
void InitTee()
{
    const UINT32 tee = SGX_SELECT_TWIN(
        "InitTEEParam", kSgxCallFailed,
        [](sgx_enclave_id_t id, UINT32* out) {
            return EcallInitTEEParam(id, out, const_cast<Property*>(&kProperty), kTeePropertyLength);
        },
        [] { return InitTEEParam(&kProperty, kTeePropertyLength); });
    ASSERT_EQ(tee, 0u);
}

// The settings the key step reads, besides the logic's fixture.
class EnclaveCallFailure : public diro::test::logic_f::Test {
protected:
    void SetUp() override
    {
        Test::SetUp();
        platform::RegistryForgetForTest();
        ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    }
    void TearDown() override
    {
        platform::RegistryForgetForTest();
        Test::TearDown();
    }
};

TEST_F(EnclaveCallFailure, EveryCallSiteLogsTheStatusAndTakesTheFailureValue)
{
    const struct {
        const char* name; // the operation's name in the line
        uint32_t index;
        const char* where;
        std::function<void(DebugCapture&)> run;
        const char* line; // the site's own line that shows the value it took, if it has one
    } sites[] = {
        // The secure channel.
        {"NvTlsInitUnify", kEcallNvTlsInitUnify, "channel start",
         [](DebugCapture&) {
             WithChannel([](SimMcuRun& mcu) {
                 EXPECT_FALSE(McuStartTls(mcu.context));
                 EXPECT_EQ(mcu.context->tlsInited, 0u);
                 EXPECT_EQ(mcu.sim->CommandCount(kMcuCmdTlsConnection), 0u);
             });
         },
         "tlslib_server_init failed. ret = 0xe0000001"},
        {"NvTlsHandshakeUnify", kEcallNvTlsHandshakeUnify, "channel start",
         [](DebugCapture& log) {
             WithChannel([&](SimMcuRun& mcu) {
                 EXPECT_FALSE(McuStartTls(mcu.context));
                 EXPECT_EQ(log.Matching("NvTlsHandshakeUnify failed").size(), 1u) << "no further step";
                 EXPECT_EQ(mcu.context->tlsEstablished, 0u);
             });
         },
         "tls handshake failed, err: 0xe0000001"},
        {"NvTlsExitUnify", kEcallNvTlsExitUnify, "channel stop",
         [](DebugCapture&) {
             WithChannel([](SimMcuRun& mcu) {
                 ASSERT_TRUE(McuStartTls(mcu.context));
                 EXPECT_TRUE(McuStopTls(mcu.context));
                 EXPECT_EQ(mcu.context->tlsInited, 0u);
                 EXPECT_EQ(mcu.context->tlsEstablished, 0u);
             });
         },
         nullptr},
        // A state that cannot be read is state 0: the record counts as one of a handshake.
        {"NvTlsGetStateUnify", kEcallNvTlsGetStateUnify, "record receive",
         [](DebugCapture& log) {
             WithChannel([&](SimMcuRun& mcu) {
                 SendRecord(mcu);
                 EXPECT_TRUE(log.WaitFor("tls record with clear head during the handshake, dropped"));
             });
         },
         "tls_state = 0x0"},
        // A read that fails decrypts 0 bytes: the channel is opened again on the pool.
        {"NvTlsReadUnify", kEcallNvTlsReadUnify, "record receive",
         [](DebugCapture& log) {
             WithChannel([&](SimMcuRun& mcu) {
                 SendRecord(mcu);
                 EXPECT_TRUE(log.WaitFor("nv_tls_read failed, error: 0x0"));
                 EXPECT_TRUE(log.WaitFor("tls handshake success"));
                 for (int i = 0; i < 1000 && mcu.sim->Counters().tlsHandshakes < 2; ++i)
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 EXPECT_EQ(mcu.sim->Counters().tlsHandshakes, 2u);
             });
         },
         nullptr},
        // The key step.
        {"GetSealEncryptLen", kEcallGetSealEncryptLen, "key step", [](DebugCapture&) { KeyStepFails(); },
         "NvSealData failed "},
        {"PresetPskIsValidR", kEcallPresetPskIsValidR, "key step", [](DebugCapture&) { KeyStepFails(); },
         "production_check_psk_is_valid excute failed with ret:0x1fffffff."},
        {"PresetPskWriteKey", kEcallPresetPskWriteKey, "key step", [](DebugCapture&) { KeyStepFails(); },
         "production_write_key excute failed with ret:0x1fffffff."},
        // Enclave creation: an enclave whose growth lengths cannot be read is destroyed again.
        {"GetSealEncryptLen", kEcallGetSealEncryptLen, "enclave creation",
         [](DebugCapture&) {
             EXPECT_EQ(CreateDiroEnclave(), 1u);
             EXPECT_EQ(gEnclaveId, 0u);
         },
         "sgx destroy success"},
        // The probe of a running enclave calls it directly and keeps the growth lengths it has.
        {"GetSealEncryptLen", kEcallGetSealEncryptLen, "enclave probe",
         [](DebugCapture&) {
             gSealIncreaseLen = 7;
             EXPECT_FALSE(IsSgxPowerLost());
             EXPECT_EQ(gSealIncreaseLen, 7u);
             gSealIncreaseLen = 0;
         },
         "enclave still alive, use it!"},
        // The chip's capture road.
        {"SgxFpParseImage", kEcallSgxFpParseImage, "image parse",
         [](DebugCapture&) {
             gEnviroment.mcuMode = 1;
             const FingerPrint* fp = GetFingerPrintFromChipid(kChipF);
             ASSERT_NE(fp, nullptr);
             FpCreateParam param = {fp, nullptr, nullptr, nullptr};
             FpContext* chip = fp->CreateContext(&param);
             ASSERT_NE(chip, nullptr);
             InitTee();
             const diro::sim::SimChipModel* model = diro::sim::SimChipModelFind(kChipF);
             ASSERT_NE(model, nullptr);
             const Bytes frame = diro::sim::SimChip(*model, 1).Frame(
                 diro::sim::SimImageSynthetic(model->width, model->height), true, 3);
             McuImage image = {0, nullptr, 0};
             EXPECT_FALSE(
                 fp->parser->FpParseImage(chip, frame.data(), static_cast<UINT32>(frame.size()), &image));
             EXPECT_EQ(image.image, nullptr);
             fp->FreeContext(chip);
         },
         nullptr},
        {"NavBaseFromImageUnify", kEcallNavBaseFromImageUnify, "navigation cut",
         [](DebugCapture&) {
             gEnviroment.mcuMode = 1;
             const FingerPrint* fp = GetFingerPrintFromChipid(kChipF);
             ASSERT_NE(fp, nullptr);
             FpContext* chip = nullptr; // freed once the MCU's reader is done with it
             {
                 diro::sim::SimMcuConfig config;
                 config.chipId = kChipF;
                 SimMcuRun mcu(config);
                 ASSERT_NE(mcu.context, nullptr);
                 FpCreateParam param = {fp, GetIoHub(mcu.context), nullptr, nullptr};
                 chip = fp->CreateContext(&param);
                 ASSERT_NE(chip, nullptr);
                 ASSERT_TRUE(McuSetFp(mcu.context, fp, chip));
                 InitTee();
                 Bytes nav(kNavBytes, 0xEE);
                 EXPECT_FALSE(fp->fpInterf->FpGetNavBase(chip, nav.data(), kNavBytes));
                 EXPECT_EQ(nav, Bytes(kNavBytes, 0xEE));
             }
             fp->FreeContext(chip);
         },
         " -->failed"},
        // The logic's set-up and release.
        {"PppParamInit", kEcallPppParamInit, "logic context",
         [](DebugCapture&) { EXPECT_NE(Context().context, nullptr) << "only logged"; }, " -->failed"},
        {"InitTEEParam", kEcallInitTEEParam, "logic context",
         [](DebugCapture&) { EXPECT_EQ(Context().context, nullptr); }, " -->failed"},
        {"PreprocessorExit", kEcallPreprocessorExit, "logic release", [](DebugCapture&) { Context logic; },
         " -->failed"},
        {"ReleaseTEEParam", kEcallReleaseTEEParam, "logic release", [](DebugCapture&) { Context logic; },
         " -->failed"},
        {"PreprocessGetCalidataLen", kEcallPreprocessGetCalidataLen, "calibration data",
         [](DebugCapture&) {
             Context logic;
             ASSERT_NE(logic.context, nullptr);
             EXPECT_FALSE(LogicSaveCalidata(logic.context));
             EXPECT_EQ(logic.context->calidata, nullptr);
         },
         nullptr},
        {"PreprocessSaveCalidata", kEcallPreprocessSaveCalidata, "calibration data",
         [](DebugCapture&) {
             Context logic;
             ASSERT_NE(logic.context, nullptr);
             EXPECT_FALSE(LogicSaveCalidata(logic.context));
             EXPECT_EQ(logic.context->calidataLen, 0u);
         },
         "PreprocessSaveCalidata failed, ret: 0xe0000001"},
        {"PreprocessLoadCalidata", kEcallPreprocessLoadCalidata, "preprocessing set-up",
         [](DebugCapture&) {
             SaveBaseFile(Filled(kOtpBytes, 0x40), LibraryCalidata());
             Context logic;
             ASSERT_NE(logic.context, nullptr);
             AlgPreprocessInit(logic.context, TRUE);
         },
         "use default calidata"},
        {"PreprocessInitCalidata", kEcallPreprocessInitCalidata, "preprocessing set-up",
         [](DebugCapture& log) {
             Context logic;
             ASSERT_NE(logic.context, nullptr);
             AlgPreprocessInit(logic.context, TRUE);
             EXPECT_TRUE(log.Contains("use default calidata"));
         },
         nullptr},
        {"PreprocessorInit", kEcallPreprocessorInit, "preprocessing set-up",
         [](DebugCapture& log) {
             Context logic;
             ASSERT_NE(logic.context, nullptr);
             AlgPreprocessInit(logic.context, FALSE);
             EXPECT_FALSE(log.Contains("Save Kr to file"));
         },
         "preprocess failed, ret: 0xe0000001"},
        // The capture payload: an image that could not be encrypted makes the images invalid, the
        // mask and the liveness record are still handed on.
        {"ImageUnsealEncrypt", kEcallImageUnsealEncrypt, "capture payload",
         [](DebugCapture&) {
             Context logic;
             ASSERT_NE(logic.context, nullptr);
             logic.context->preprocessOk = 1;
             std::memset(&logic.context->livenessInfo, 0x3C, sizeof(logic.context->livenessInfo));
             auto payload = std::make_unique<CapturePayload>();
             ConvertFormat(logic.context, payload.get());
             EXPECT_EQ(payload->flags & 0x02, 0);
             EXPECT_EQ(
                 std::memcmp(payload->liveness, &logic.context->livenessInfo, sizeof(payload->liveness)), 0);
         },
         nullptr},
    };
    uint32_t status = 0x5000;
    for (const auto& site : sites) {
        SCOPED_TRACE(::testing::Message() << site.name << " (" << site.where << ")");
        ++status;
        fake_enclave::Settings settings = fake_enclave::Settings::Failing(site.index, status);
        settings.sealGrowth = fake_enclave::InProcessSealGrowth();
        {
            fake_enclave::ScopedEnclave enclave(root_.path(), settings);
            ASSERT_TRUE(enclave.ok());
            DebugCapture log;
            site.run(log);
            char line[96];
            std::snprintf(line, sizeof(line), "%s failed, sgx status: 0x%x", site.name, status);
            EXPECT_TRUE(log.Contains(line)) << line;
            if (site.line != nullptr) {
                EXPECT_TRUE(log.Contains(site.line)) << site.line;
            }
            const std::vector<fake_enclave::SeenCall> calls = fake_enclave::Calls();
            EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const fake_enclave::SeenCall& call) {
                return call.index == site.index;
            })) << "the site went through the enclave";
        }
        ReleaseTEEParam();
        PreprocessorExit();
        DeleteBaseFile();
        gEnviroment.mcuMode = 0;
    }
}

} // namespace
