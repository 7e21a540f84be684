// The chip's capture road on both branches: an F-series chip behind the Realtek MCU layer and the
// simulated MCU takes an image (the MCU's receive path parses the raw frame) and cuts a navigation
// base from the next one, once with the in-process twins and once through the stand-in run-time
// and enclave, in the clear and inside the secure channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "fake_sgx/fake_enclave.h"
#include "mcu/mcu_sim_run.h"
#include "sim/sim_chip.h"
#include "sim/sim_image.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using Pixels = std::vector<UINT16>;
using fake_enclave::SeenCall;

// Copies at most count pixels and drops what follows, such as the extra room for sealing. If the
// buffer is shorter, the remaining pixels stay 0.
Pixels AsPixels(const Bytes& bytes, size_t count)
{
    Pixels pixels(count);
    std::memcpy(pixels.data(), bytes.data(), std::min(bytes.size(), count * 2));
    return pixels;
}

// The navigation window of a model, as its chip driver cuts it.
struct Window {
    // Row r of the cut is row startRow + r * rowStep of the image; columns are taken without gaps.
    // The F window reads rows 12, 16 and so on up to 12 + 13 * 4 = 64.
    UINT32 rows, columns, startRow, startColumn, rowStep;
};

// What one branch delivered. The defaulted comparison covers both results and both pixel buffers,
// so the two branches can be compared as a whole.
struct RoadOutcome {
    BOOL image = FALSE;
    Pixels imagePixels;
    BOOL nav = FALSE;
    Pixels navPixels;
    bool operator==(const RoadOutcome&) const = default;
};

class CaptureRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log context and the MCU mode are globals shared with other tests, so their old
        // values are kept here and put back in TearDown.
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        savedMode_ = gEnviroment.mcuMode;
        gEnviroment.mcuMode = 1;
        // Drops parameters that an earlier test may have left with the in-process twins.
        ReleaseTEEParam();
    }
    void TearDown() override
    {
        // Also covers a test that stopped at a failed assertion before reaching its own release.
        ReleaseTEEParam();
        gEnviroment.mcuMode = savedMode_;
        gLogContext = savedLog_;
    }

    diro::test::TempRoot root_;

private:
    LogContext* savedLog_ = nullptr;
    UINT32 savedMode_ = 0;
};

TEST_F(CaptureRoad, ImageParseAndNavigationCutOnBothBranches)
{
    // One key for both ends of the channel: the simulated MCU gets it through its configuration
    // and the driver through PresetPskPskSet.
    const Bytes key(32, 0x6B);
    const struct {
        const char* name;
        UINT16 chipId;
        Window window;
        bool channel;
    } cases[] = {
        {"F", 0x2202, {14, 108, 12, 0, 4}, false},
        {"Fn", 0x220C, {24, 108, 9, 0, 3}, false},
        {"Fn inside the channel", 0x220C, {24, 108, 9, 0, 3}, true},
    };
    for (const auto& c : cases) {
        const FingerPrint* fp = GetFingerPrintFromChipid(c.chipId);
        ASSERT_NE(fp, nullptr);
        const Property* property = fp->property;
        const UINT32 pixels = UINT32{property->width} * property->height;
        const UINT32 navPixels = c.window.rows * c.window.columns;
        // Index 0 holds the twins' outcome and index 1 the enclave's; they are compared once both
        // passes are done.
        RoadOutcome outcomes[2];
        for (bool enclave : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (enclave ? ", enclave" : ", twins"));
            // Has to live until the end of the pass, because the recorded calls are read after the
            // capture. It is dereferenced only on the enclave branch.
            const auto scoped = fake_enclave::ForBranch(enclave, root_.path());
            ASSERT_TRUE(!enclave || scoped->ok());
            diro::sim::SimMcuConfig config;
            config.chipId = c.chipId;
            if (c.channel) config.tlsKey = key;
            RoadOutcome& o = outcomes[enclave ? 1 : 0];
            FpContext* chip = nullptr; // freed once the MCU's reader is done with it
            {
                // The inner block ends the run, and with it the MCU's reader, before the chip
                // context is freed.
                diro::test::SimMcuRun run(config);
                ASSERT_NE(run.context, nullptr);
                run.sim->FingerDown();
                FpCreateParam param = {fp, GetIoHub(run.context), nullptr, nullptr};
                chip = fp->CreateContext(&param);
                ASSERT_NE(chip, nullptr);
                // The MCU layer must know the chip before a frame arrives, since its receive path
                // parses the frame for that chip.
                ASSERT_TRUE(McuSetFp(run.context, fp, chip));
                if (c.channel) {
                    // The key has to be in place before the channel is started, which relies on
                    // it.
                    ASSERT_EQ(PresetPskPskSet(key.data(), static_cast<UINT32>(key.size())), 0);
                    ASSERT_TRUE(McuStartTls(run.context));
                }
                // The trusted side's buffers, as the logic sets them up.
                const UINT32 tee = SGX_SELECT_TWIN(
                    "InitTEEParam", kSgxCallFailed,
                    [&](sgx_enclave_id_t id, UINT32* out) {
                        // The enclave call takes a non-const pointer, hence the cast; the twin
                        // accepts the property as it is.
                        return EcallInitTEEParam(id, out, const_cast<Property*>(property),
                                                 kTeePropertyLength);
                    },
                    [&] { return InitTEEParam(property, kTeePropertyLength); });
                ASSERT_EQ(tee, 0u);

                // The buffer holds two bytes per pixel plus the room that sealing may need. The
                // chip driver is given this full size, and the enclave record is checked for it
                // below.
                Bytes image(pixels * 2 + gSealIncreaseLen, 0xEE);
                o.image =
                    fp->fpInterf->FpGetImage(chip, nullptr, image.data(), static_cast<UINT32>(image.size()));
                o.imagePixels = AsPixels(image, pixels);
                Bytes nav(navPixels * 2 + gSealIncreaseLen, 0xEE);
                // Takes a frame of its own instead of reusing the image, so the expected cut comes
                // from the frame with index 1.
                o.nav = fp->fpInterf->FpGetNavBase(chip, nav.data(), static_cast<UINT32>(nav.size()));
                o.navPixels = AsPixels(nav, navPixels);

                // Released while the run still exists, so that this is the last call in the
                // enclave's record apart from those of the channel.
                SGX_SELECT_TWIN("ReleaseTEEParam", kSgxCallFailed, EcallReleaseTEEParam,
                                [] { return ReleaseTEEParam(); });
                if (c.channel) McuStopTls(run.context);
            }
            fp->FreeContext(chip);

            // The frames the simulated chip sent: the image is the first, the base is cut from the
            // second.
            const diro::sim::SimChipModel* model = diro::sim::SimChipModelFind(c.chipId);
            ASSERT_NE(model, nullptr);
            // Built with the same model and revision as the simulated chip, so it yields the very
            // pixels that chip sent.
            const diro::sim::SimChip sensor(*model, config.chipRevision);
            const auto source = diro::sim::SimImageSynthetic(model->width, model->height);
            EXPECT_TRUE(o.image);
            EXPECT_EQ(o.imagePixels, sensor.Pixels(source, true, 0));
            EXPECT_TRUE(o.nav);
            const Pixels second = sensor.Pixels(source, true, 1);
            Pixels window;
            // Cuts the window independently of the driver. At a width of 108, r = 1 and col = 5 of
            // the F window read pixel (12 + 1 * 4) * 108 + 0 + 5 = 1733.
            for (UINT32 r = 0; r < c.window.rows; ++r)
                for (UINT32 col = 0; col < c.window.columns; ++col)
                    window.push_back(second[(c.window.startRow + r * c.window.rowStep) * property->width +
                                            c.window.startColumn + col]);
            EXPECT_EQ(o.navPixels, window);
            // The checks below read the enclave's call record, which has no counterpart for the
            // twins.
            if (!enclave) continue;

            // Set-up, a parse of each frame, the cut and the release, apart from the channel's
            // calls; each record holds what the road passed.
            const std::vector<SeenCall> calls = fake_enclave::Calls();
            EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
            std::vector<SeenCall> image;
            // Leaves out the indices from the channel's init to its exit, so the same five calls
            // are expected with and without the channel.
            std::copy_if(calls.begin(), calls.end(), std::back_inserter(image), [](const SeenCall& call) {
                return call.index < kEcallNvTlsInitUnify || call.index > kEcallNvTlsExitUnify;
            });
            // Fatal on a mismatch, because the checks below index into this list.
            ASSERT_EQ(fake_enclave::Indices(image),
                      (std::vector<uint32_t>{kEcallInitTEEParam, kEcallSgxFpParseImage, kEcallSgxFpParseImage,
                                             kEcallNavBaseFromImageUnify, kEcallReleaseTEEParam}));
            // The property is recorded as the address that was passed, followed by its length of
            // 76 bytes.
            EXPECT_EQ(image[0].arguments, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(property), 76}));
            for (const SeenCall& parse : {image[1], image[2]}) {
                EXPECT_EQ(parse.arguments[1], diro::sim::SimFrameSampleSize(*model)); // frame length
                EXPECT_EQ(parse.arguments[2], pixels * 2);                            // output length
                EXPECT_EQ(parse.arguments[3], 0u);                                    // not scrambled
                EXPECT_EQ(parse.arguments[6], pixels * 2 + gSealIncreaseLen);         // output buffer
            }
            // From the fifth argument on, the record holds the output size and then the window.
            // For F that is 14 * 108 * 2 = 3024 bytes plus the sealing room, then 14, 108, 12, 0
            // and 4.
            const std::vector<uint64_t> cut(image[3].arguments.begin() + 4, image[3].arguments.end());
            EXPECT_EQ(image[3].arguments[2], property->width);
            EXPECT_EQ(
                cut, (std::vector<uint64_t>{navPixels * 2 + gSealIncreaseLen, c.window.rows, c.window.columns,
                                            c.window.startRow, c.window.startColumn, c.window.rowStep}));
            // Searches the unfiltered list, since the filter above removed the channel's reads. A
            // read must occur exactly when the case uses the channel, which shows that the frames
            // took the intended path.
            const bool read = std::any_of(calls.begin(), calls.end(), [](const SeenCall& call) {
                return call.index == kEcallNvTlsReadUnify;
            });
            EXPECT_EQ(read, c.channel);
        }
        // Compared after both passes, so a difference between the twins and the enclave is
        // reported under the model's name.
        EXPECT_EQ(outcomes[1], outcomes[0]) << c.name;
    }
}

} // namespace
