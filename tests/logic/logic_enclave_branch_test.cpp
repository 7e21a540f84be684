// The logic's enclave call sites on both branches: the preprocessing set-up of a logic context
// (with and without stored calibration data), a preprocess of a frame, the images of the capture
// payload and the context's release, and the finger-detect decisions, once with the in-process
// twins and once through the stand-in run-time and enclave, with the same outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algorithm/preprocess/base_calibration.h"
#include "algorithm/preprocess/defect_mask.h"
#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_state.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/FdtModuleUnify.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "fake_sgx/fake_enclave.h"
#include "logic/logic_f_context.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

using Bytes = std::vector<BYTE>;
using fake_enclave::SeenCall;
using namespace diro::test::logic_f;

// Copies the bytes out, so that an outcome can still be compared after the context and the payload
// it came from are gone. The caller guarantees that size bytes are readable at data.
Bytes Of(const void* data, size_t size)
{
    const auto* bytes = static_cast<const BYTE*>(data);
    return Bytes(bytes, bytes + size);
}

// Recorded calls hold their arguments as 64-bit integers, so an expected pointer has to take the
// same form before the two can be compared.
uint64_t Addr(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
}

// The preprocessing library's own state back to a fresh start, no liveness model.
void ResetPreprocessing()
{
    // The variable is removed before the reload, so that the reload finds no model named in the
    // environment.
    unsetenv(kLivenessModelEnv);
    preprocess_liveness_model_reload();
    preprocess_gain_state_clear();
    std::memset(preprocess_defect_ring(), 0, sizeof(DefectRing));
    *preprocess_calibrated_flag() = 0;
}

using LogicEnclaveBranch = diro::test::logic_f::Test;

// --- preprocessing set-up, a frame and the payload images -------------------------------------------

struct LogicOutcome {
    // The defaulted comparison covers each member, so a field added here becomes part of the check
    // that both branches agree. The buffers are held as copies and compared by content, not by
    // address.
    bool created = false;
    UINT32 calibrated = 0;
    Bytes calidata;
    UINT32 preprocess = 0;
    Bytes image;
    UINT32 quality = 0, coverage = 0;
    Bytes payload;
    bool operator==(const LogicOutcome&) const = default;
};

// Each case runs twice with a fresh context, first through the twins and then through the enclave.
// Both passes are held to the same fixed expectations and store a LogicOutcome; the enclave pass
// also has its recorded calls checked for order and arguments, and at the end the two outcomes
// must be equal.
TEST_F(LogicEnclaveBranch, PreprocessingSetUpAFrameAndThePayloadOnBothBranches)
{
    // The same OTP goes into the base file and into each context, so the stored file and the
    // sensor that loads it match.
    const Bytes otp = Filled(kOtpBytes, 0x40);
    ResetPreprocessing();
    // Building this blob runs a complete set-up with the twins, which touches the library's state.
    // That is one reason why the state is reset again inside the loop before each pass.
    const Bytes stored = LibraryCalidata();
    enum class File { None, Library };
    const struct {
        const char* name;
        UINT32 loadFromFile;
        File file;
        // With 0 nothing is added to the expected sequence: when loadFromFile is FALSE, the set-up
        // goes straight from InitTEEParam to PreprocessorInit.
        uint32_t calidataCall; // the call that provides calibration data before the set-up, or 0
    } cases[] = {
        {"from the image base alone", FALSE, File::None, 0},
        {"no base file: the defaults", TRUE, File::None, kEcallPreprocessInitCalidata},
        {"stored calibration data", TRUE, File::Library, kEcallPreprocessLoadCalidata},
    };
    for (const auto& c : cases) {
        // A base file left by an earlier row would turn the "no base file" case into a load, so
        // each row starts without one and only the Library row writes it.
        ASSERT_TRUE(DeleteBaseFile());
        if (c.file == File::Library) SaveBaseFile(otp, stored);
        LogicOutcome outcomes[2];
        for (bool enclave : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (enclave ? ", enclave" : ", twins"));
            const auto scoped = fake_enclave::ForBranch(enclave, root_.path());
            // The pointer is followed only on the enclave pass; for the twins the condition is
            // already true before scoped->ok() is reached.
            ASSERT_TRUE(!enclave || scoped->ok());
            // The calibrated flag is read directly from this process on both branches, so a flag
            // left at 1 by the twins would hide an enclave set-up that never calibrated.
            ResetPreprocessing();
            LogicOutcome& o = outcomes[enclave ? 1 : 0];
            auto logic = std::make_unique<Context>(otp);
            LogicContext* context = logic->context;
            o.created = context != nullptr;
            ASSERT_NE(context, nullptr);
            const Bytes f0 = F0();

            AlgPreprocessInit(context, c.loadFromFile);
            o.calibrated = *preprocess_calibrated_flag();
            // Taken before the frame is processed, so the copy shows the calibration data exactly
            // as the set-up left it.
            o.calidata = Of(context->calidata, context->calidataLen);

            // F0 against its own base, as the capture preprocesses a frame.
            std::memcpy(context->rawImage.data, f0.data(), kImageBytes);
            // The header has to agree with the buffer passed along with it: 108 x 88 pixels of 16
            // bits in one channel make 19008 bytes, which is kImageBytes.
            AlgImageHeader header = {};
            header.cols = kWidth;
            header.rows = kHeight;
            header.bits = 16;
            header.channels = 1;
            header.length = kImageBytes;
            header.frame_count = 1;
            const UINT32 enrol = 0;
            // 77 is a marker that differs from the expected 0, so the later checks show that the
            // call really wrote both fields.
            QualityResult quality = {77, 77};
            BYTE* output = context->outImage.data;
            // The first lambda is the enclave call, which hands its result back through out; the
            // second is the twin, which returns it. Both must pass the same buffers and lengths in
            // the same order, or the comparison of the branches would mean nothing. The enclave
            // signature takes a non-const enrol pointer, hence the cast.
            o.preprocess = SGX_SELECT_TWIN(
                "PreProcessorUnify", kSgxCallFailed,
                [&](sgx_enclave_id_t id, UINT32* out) {
                    return EcallPreProcessorUnify(
                        id, out, &header, sizeof(header), context->rawImage.data, kImageBytes,
                        const_cast<UINT32*>(&enrol), &context->defectMask, kPreprocessMaskBytes,
                        &context->livenessInfo, sizeof(LivenessInfo), output, kPixels, &quality, 1, 0);
                },
                [&] {
                    return PreProcessorUnify(&header, sizeof(header), context->rawImage.data, kImageBytes,
                                             &enrol, &context->defectMask, kPreprocessMaskBytes,
                                             &context->livenessInfo, sizeof(LivenessInfo), output, kPixels,
                                             &quality, 1, 0);
                });
            o.image = Of(output, kPixels);
            o.quality = quality.quality;
            o.coverage = quality.coverage;
            // The preprocess was called directly, so its results are put into the context by hand
            // before the conversion. Its status 0 means success and becomes preprocessOk 1.
            context->outImage.quality = static_cast<UINT8>(quality.quality);
            context->outImage.coverage = static_cast<UINT8>(quality.coverage);
            context->preprocessOk = o.preprocess == 0 ? 1 : 0;

            // make_unique value-initializes the payload, so bytes that the conversion leaves alone
            // are zero on both branches and the comparison of the whole struct does not depend on
            // old heap contents.
            auto payload = std::make_unique<CapturePayload>();
            ConvertFormat(context, payload.get());
            o.payload = Of(payload.get(), sizeof(CapturePayload));
            // The context is released before the calls are read, because the expected sequence
            // ends with PreprocessorExit and ReleaseTEEParam, which come from this release.
            logic.reset();

            // The case of the untouched frame: an all-white image of quality and coverage 0.
            EXPECT_EQ(o.calibrated, 1u);
            EXPECT_EQ(o.calidata.size(), kCalidataBytes);
            EXPECT_EQ(o.preprocess, 0u);
            EXPECT_EQ(o.image, Bytes(kPixels, 255));
            EXPECT_EQ(o.quality, 0u);
            EXPECT_EQ(o.coverage, 0u);
            EXPECT_EQ(payload->flags & 0x02, 0x02) << "the images were written";
            // The twins make no enclave calls, so the rest of the pass, which looks only at
            // recorded calls, does not apply to them.
            if (!enclave) continue;

            // The call that provides calibration data belongs between InitTEEParam and
            // PreprocessorInit. The row built from the image base alone therefore expects 2 + 9 =
            // 11 calls, and the other two rows expect 12.
            std::vector<uint32_t> expected = {kEcallPppParamInit, kEcallInitTEEParam};
            if (c.calidataCall != 0) expected.push_back(c.calidataCall);
            expected.insert(expected.end(),
                            {kEcallPreprocessorInit, kEcallPreprocessGetCalidataLen,
                             kEcallPreprocessSaveCalidata, kEcallPreProcessorUnify, kEcallImageUnsealEncrypt,
                             kEcallImageUnsealEncrypt, kEcallImageUnsealEncrypt, kEcallPreprocessorExit,
                             kEcallReleaseTEEParam});
            const std::vector<SeenCall> calls = fake_enclave::Calls();
            EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
            // This has to stop the test on a mismatch: the checks below index into the arguments
            // of particular calls, and a call that was never made would give an empty vector.
            ASSERT_EQ(fake_enclave::Indices(calls), expected);
            // Finds the arguments of the nth call with this index, counting from 0. The counter
            // goes down only on a matching index: with nth = 2 the first two matches take it to 0
            // and the third is returned. With too few matches the result is empty.
            auto args = [&](uint32_t index, size_t nth = 0) {
                for (const SeenCall& call : calls)
                    if (call.index == index && nth-- == 0) return call.arguments;
                return std::vector<uint64_t>{};
            };
            EXPECT_EQ(args(kEcallPppParamInit), (std::vector<uint64_t>{0}));
            // Comparing the address shows that the context hands over the caller's own property
            // record and not a copy of it.
            EXPECT_EQ(args(kEcallInitTEEParam), (std::vector<uint64_t>{Addr(&kProperty), 76}));
            const std::vector<uint64_t> init = args(kEcallPreprocessorInit);
            // The arguments are the record, its length, the image base and its length. Only the
            // two lengths are compared below; the addresses are left unchecked.
            ASSERT_EQ(init.size(), 4u);
            EXPECT_EQ(init[1], kPreprocessInitRecordLength);
            EXPECT_EQ(init[3], kImageBytes);
            EXPECT_EQ(args(kEcallPreprocessSaveCalidata)[1], kCalidataBytes);
            if (c.file == File::Library) {
                EXPECT_EQ(args(kEcallPreprocessLoadCalidata)[1], kCalidataBytes);
            }
            // The processed image, then the raw frame and the image base, each at its size.
            const std::vector<uint64_t> lengths[] = {
                {kPixels, kPixels}, {kImageBytes, kImageBytes}, {kImageBytes, kImageBytes}};
            for (size_t n = 0; n < 3; ++n) {
                // Positions 1 and 3 are the two lengths, which must be equal within a call: 9504
                // for the processed image at one byte a pixel, 19008 for the raw frame and the
                // base at two.
                const std::vector<uint64_t> encrypt = args(kEcallImageUnsealEncrypt, n);
                ASSERT_EQ(encrypt.size(), 4u);
                EXPECT_EQ((std::vector<uint64_t>{encrypt[1], encrypt[3]}), lengths[n]) << n;
            }
        }
        // For the calibration data only the size was checked above, and for the payload only one
        // flag; here their contents must match byte for byte between the branches.
        EXPECT_TRUE(outcomes[1] == outcomes[0]) << c.name;
    }
}

// --- finger-detect decisions -----------------------------------------------------------------------

// The F model's finger-detect record; its difference and temperature codes are given as the
// decision's own defaults.
constexpr FdtInitParam kFParam = {7, 0, 256, 88, 108, 128, {12, 4}, 14, 0};

// On each branch the property is set up first, then the finger-detect parameters, then five
// decisions and two base-status updates follow, and the trusted side is released. The results go
// into one list per branch, eight entries long, and the two lists must be equal at the end.
TEST_F(LogicEnclaveBranch, FingerDetectDecisionsOnBothBranches)
{
    // The navigation cases reuse these image-sized vectors and pass only the first 3024 bytes,
    // that is 1512 of the 9504 words.
    std::vector<UINT16> base(kPixels), drift(kPixels);
    for (size_t i = 0; i < base.size(); ++i) {
        base[i] = static_cast<UINT16>(1000 + i % 37);
        drift[i] = static_cast<UINT16>(base[i] + 150); // a drift inside the band
    }
    enum class On { Image, Nav };
    const struct {
        const char* what;
        On on;
        const std::vector<UINT16>* frame;
        // The short case passes 19006 bytes instead of 19008. The error code comes back as the
        // decision's own result, so it is compared just like a normal outcome.
        UINT32 length;
        INT32 result;
    } decisions[] = {
        {"image equal to its base", On::Image, &base, kImageBytes, FDT_RESULT_VOID},
        {"image drifted", On::Image, &drift, kImageBytes, FDT_RESULT_TEMPERATURE},
        {"image shorter than the trusted side's", On::Image, &drift, kImageBytes - 2, SEC_ERR_INVALID_PARAM},
        {"navigation frame equal to its base", On::Nav, &base, kNavBytes, FDT_RESULT_VOID},
        {"navigation frame drifted", On::Nav, &drift, kNavBytes, FDT_RESULT_TEMPERATURE},
    };
    std::vector<INT32> outcomes[2];
    // Declared outside the loop and kept apart by branch, so the address recorded for the
    // enclave's update call can still be compared with the flag it was given.
    UINT8 flags[2][2] = {};
    for (bool enclave : {false, true}) {
        SCOPED_TRACE(enclave ? "enclave" : "twins");
        const auto scoped = fake_enclave::ForBranch(enclave, root_.path());
        ASSERT_TRUE(!enclave || scoped->ok());
        std::vector<INT32>& o = outcomes[enclave ? 1 : 0];
        const UINT32 tee = SGX_SELECT_TWIN(
            "InitTEEParam", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallInitTEEParam(id, out, const_cast<Property*>(&kProperty), kTeePropertyLength);
            },
            [&] { return InitTEEParam(&kProperty, kTeePropertyLength); });
        // The decisions depend on the property stored by this call, for instance to reject a wrong
        // image length, so going on after a failure would be pointless.
        ASSERT_EQ(tee, 0u);
        // No fixed value is expected for this result; it is only stored, so the final comparison
        // of the lists is what checks it.
        o.push_back(static_cast<INT32>(SGX_SELECT_TWIN(
            "FdtInitUnify", kSgxCallFailed,
            [&](sgx_enclave_id_t id, UINT32* out) {
                return EcallFdtInitUnify(id, out, &kFParam, sizeof(kFParam), 21, 128);
            },
            [&] { return FdtInitUnify(&kFParam, sizeof(kFParam), 21, 128); })));
        for (const auto& d : decisions) {
            const void* frame = d.frame->data();
            const UINT32 length = d.length;
            const UINT32 result =
                d.on == On::Image
                    ? SGX_SELECT_TWIN(
                          "ImageisTouchedByFingerUnify", kSgxCallFailed,
                          [&](sgx_enclave_id_t id, UINT32* out) {
                              return EcallImageisTouchedByFingerUnify(id, out, base.data(), frame, length);
                          },
                          [&] { return ImageisTouchedByFingerUnify(base.data(), frame, length); })
                    : SGX_SELECT_TWIN(
                          "NavisTouchedByFingerUnify", kSgxCallFailed,
                          [&](sgx_enclave_id_t id, UINT32* out) {
                              return EcallNavisTouchedByFingerUnify(id, out, base.data(), frame, length);
                          },
                          [&] { return NavisTouchedByFingerUnify(base.data(), frame, length); });
            o.push_back(static_cast<INT32>(result));
            EXPECT_EQ(static_cast<INT32>(result), d.result) << d.what;
        }
        // Two void results in a row after a finger: the base is updated the second time.
        FDT_SetPreRetFinger();
        // The marker 0xAA is neither 0 nor 1, so the 0 expected after the first update proves that
        // the flag was written. The two rounds depend on state kept between the calls, which is
        // why the finger is set again on each branch. Setting it is a plain call on both branches
        // and so has no entry in the expected sequence.
        for (UINT8& flag : flags[enclave ? 1 : 0]) {
            flag = 0xAA;
            o.push_back(static_cast<INT32>(SGX_SELECT_TWIN(
                "FdtUpdateBaseStatusUnify", kSgxCallFailed,
                [&](sgx_enclave_id_t id, UINT32* out) {
                    return EcallFdtUpdateBaseStatusUnify(id, out, &flag, FDT_RESULT_VOID, FDT_RESULT_VOID);
                },
                [&] { return FdtUpdateBaseStatusUnify(&flag, FDT_RESULT_VOID, FDT_RESULT_VOID); })));
        }
        EXPECT_EQ(flags[enclave ? 1 : 0][0], 0);
        EXPECT_EQ(flags[enclave ? 1 : 0][1], 1);
        // Released within the pass, so that the next branch starts from its own InitTEEParam and
        // this call is the last one recorded.
        SGX_SELECT_TWIN("ReleaseTEEParam", kSgxCallFailed, EcallReleaseTEEParam,
                        [] { return ReleaseTEEParam(); });
        if (!enclave) continue;

        const std::vector<SeenCall> calls = fake_enclave::Calls();
        EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
        ASSERT_EQ(fake_enclave::Indices(calls),
                  (std::vector<uint32_t>{kEcallInitTEEParam, kEcallFdtInitUnify,
                                         kEcallImageisTouchedByFingerUnify, kEcallImageisTouchedByFingerUnify,
                                         kEcallImageisTouchedByFingerUnify, kEcallNavisTouchedByFingerUnify,
                                         kEcallNavisTouchedByFingerUnify, kEcallFdtUpdateBaseStatusUnify,
                                         kEcallFdtUpdateBaseStatusUnify, kEcallReleaseTEEParam}));
        EXPECT_EQ(calls[1].arguments, (std::vector<uint64_t>{Addr(&kFParam), sizeof(kFParam), 21, 128}));
        // Calls 0 and 1 are the two set-up calls, so decision n is call 2 + n and the updates
        // follow at 7 and 8. The image that is too short is recorded as well, with its length
        // unchanged: the refusal comes from behind the call, not from the caller.
        for (size_t n = 0; n < std::size(decisions); ++n)
            EXPECT_EQ(calls[2 + n].arguments,
                      (std::vector<uint64_t>{Addr(base.data()), Addr(decisions[n].frame->data()),
                                             decisions[n].length}))
                << decisions[n].what;
        EXPECT_EQ(calls[7].arguments,
                  (std::vector<uint64_t>{Addr(&flags[1][0]), FDT_RESULT_VOID, FDT_RESULT_VOID}));
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
}

} // namespace
