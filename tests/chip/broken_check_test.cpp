// The broken-pixel check module: the two images it takes (and the DAC it leaves), the count at boot
// and on finger-up, the history maths that enable or disable study and enrolment, the capping
// draw, and the finger-up wait; against a chip whose images carry a chosen number of broken pixels,
// and against the simulated HuHv sensor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip/chip_hv_fixture.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/BrokenCheck/BrokenCheck.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHvSerMcu.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/genrandom.h"
#include "platform/clock.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;
using Words = std::vector<UINT16>;

// A chip whose images are flat: 3000 at its own DAC, 2000 at the shifted one, with `broken`
// pixels (inside a one-pixel border) at 2500 in both. Its DAC requests and image requests are
// recorded; the image number `failAt` (1-based) fails.
struct FakeChip {
    UINT32 broken = 0;
    UINT32 failAt = 0;
    UINT32 images = 0;
    std::vector<DacRequest> dacRequests;
    std::vector<Words> imageDacs;
    std::vector<UINT32> selectFirst;
};
// The interface functions are plain pointers without user data, so they reach the current test's
// chip through this global, which SetUp points at the fixture's member.
FakeChip* gChip = nullptr;

// Serves both ways of choosing a DAC. A request carries its own DAC words, while a null request
// relies on the last DAC request sent before it. Either way the flat level shows which DAC was in
// force, and the broken pixels are those that stay at 2500 while the rest move from 3000 to 2000.
BOOL FakeGetImage(FpContext* context, HvImageRequest* request, BYTE* buffer, UINT32 capacity)
{
    ++gChip->images;
    // The counter is raised first, so failAt 0 never matches. A failing image is counted, but its
    // DAC words are not recorded.
    if (gChip->images == gChip->failAt) return FALSE;
    const Property* p = context->fingerPrint->property;
    bool own = true;
    if (request != nullptr) {
        gChip->imageDacs.emplace_back(request->dacWords, request->dacWords + 4);
        gChip->selectFirst.push_back(request->selectFirst);
        own = request->dacWords[0] == context->dacL[0];
    } else {
        // With no DAC request yet the chip is at its own DAC. After that, only a set request with
        // the default value counts as its own; a raise request gives the shifted level.
        own = gChip->dacRequests.empty() || (gChip->dacRequests.back().type == DAC_REQUEST_SET &&
                                             gChip->dacRequests.back().dac[0] == context->defaultDac[0]);
    }
    const UINT32 w = p->width, h = p->height;
    EXPECT_GE(capacity, w * h * 2);
    auto* pixels = reinterpret_cast<UINT16*>(buffer);
    for (UINT32 i = 0; i < w * h; ++i)
        pixels[i] = own ? 3000 : 2000;
    // Fills the inner area row by row. At width 80, i = 77 lands on row 1, column 78 and i = 78 on
    // row 2, column 1. The count is not bounded here: an 80 by 64 image has room for 78 * 62 =
    // 4836, and more would run into the border.
    for (UINT32 i = 0; i < gChip->broken; ++i)
        pixels[(1 + i / (w - 2)) * w + 1 + i % (w - 2)] = 2500;
    return TRUE;
}

// Stores a copy of the request, so the test can still inspect it after the caller's structure is
// reused or gone.
BOOL FakeSetRegDac(FpContext*, INT32 index, DacRequest* request)
{
    EXPECT_EQ(index, 0);
    gChip->dacRequests.push_back(*request);
    return TRUE;
}

// Starts from the default table and replaces just the image and DAC calls, so other entries keep
// their normal functions.
const FpInterf kFakeInterf = [] {
    FpInterf interf = DefaultFpInterf;
    interf.FpGetImage = FakeGetImage;
    interf.FpSetRegDac = FakeSetRegDac;
    return interf;
}();

// The property decides how the shifted image is requested: the first sends its DACs inside the
// image request, the second uses a set request and the third a raise request. Its width and height
// also fix the inner area that limits a count.
const Property kHuHvLike = {14, 2, 2, "hv", 0x220F, 80, 64, 25, 64, 16, 64, 0};
const Property kFnLike = {11, 1, 1, "f", 0x220C, 108, 88, 108, 24, 24, 32, 0};
const Property kHLike = {10, 1, 1, "h", 0x220F, 80, 64, 80, 12, 12, 64, 0};

// Random bytes of the test's choice, or a provider that cannot be had.
BYTE gRandom[2] = {};
BOOL RandomAcquire(HCRYPTPROV* provider, LPCWSTR, LPCWSTR, DWORD, DWORD)
{
    *provider = 1;
    return TRUE;
}
// Sets the last error as a failing system call does and leaves the provider handle unwritten.
BOOL RandomNoProvider(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD)
{
    SetLastError(NTE_BAD_PROV_TYPE);
    return FALSE;
}
// Supplies at most two bytes, so anything beyond them in a longer buffer stays as the caller had
// it.
BOOL RandomGenerate(HCRYPTPROV, DWORD length, BYTE* buffer)
{
    std::memcpy(buffer, gRandom, std::min<DWORD>(length, 2));
    return TRUE;
}
BOOL RandomRelease(HCRYPTPROV, DWORD)
{
    return TRUE;
}

class BrokenCheckTest : public ::testing::Test {
protected:
    // The random provider and the clock scale are process-wide, so both are put back in TearDown.
    // The raised scale keeps the timed finger-up waits short.
    void SetUp() override
    {
        gChip = &fake;
        savedRandom_ = gGenRandomProvider;
        platform::ClockSetScale(1000);
    }
    void TearDown() override
    {
        // Comes first, while the chip, its descriptor and the fake behind gChip still exist. Tests
        // that have already shut the module down can pass through here too, as a repeated Uninit
        // only logs.
        Module().Uninit();
        gChip = nullptr;
        gGenRandomProvider = savedRandom_;
        platform::ClockSetScale(1);
    }
    static const BrokenCheckModule& Module() { return gSensorBrokenCheckModule; }
    // Builds the descriptor, then the chip that points to it, then starts the module. Both are
    // members because the image calls follow the context back to the property long after this
    // returns. The property is held by address, so a local one must last until Uninit.
    void Start(const Property& property, UINT16 tcode)
    {
        descriptor_ = {nullptr, nullptr, nullptr, nullptr, &property, &kFakeInterf, nullptr, nullptr};
        chip_ = {};
        chip_.fingerPrint = &descriptor_;
        chip_.tcode = tcode;
        // Gives 0xC0, 0xC2, 0xC4 and 0xC6: four different values, so a swapped or repeated DAC
        // word is visible.
        for (UINT16 i = 0; i < 4; ++i)
            chip_.dacL[i] = static_cast<UINT16>(0xC0 + 2 * i);
        chip_.defaultDac[0] = 0x0C08;
        BrokenCheckInitParam param = {&property, &kFakeInterf, &chip_, FpGetImageSize(&property)};
        Module().Init(&param);
    }
    // The images with `broken` pixels, then the finger-up check.
    BOOL FdtUp(UINT32 broken, UINT32 mode)
    {
        // Must be set before the check, because CheckOnFdtUp takes a fresh pair of images itself;
        // no GetBrokenImage call is needed.
        fake.broken = broken;
        return Module().CheckOnFdtUp(mode);
    }

    FakeChip fake;
    FpContext chip_ = {};

private:
    FingerPrint descriptor_ = {};
    GenRandomProvider savedRandom_{};
};

TEST_F(BrokenCheckTest, BootCountFillsTheHistoryThenFingerUpsDecide)
{
    Start(kHuHvLike, 100);
    EXPECT_FALSE(Module().IsCheckedOnBoot());
    EXPECT_TRUE(Module().IsEnrollEnabled()) << "enrolment starts enabled";
    EXPECT_FALSE(Module().IsStudyEnabled());
    fake.broken = 120;
    // This only takes the two images. The counting happens in CheckOnBoot, which needs them to be
    // there.
    ASSERT_TRUE(Module().GetBrokenImage());
    DebugCapture boot;
    Module().CheckOnBoot();
    EXPECT_TRUE(Module().IsCheckedOnBoot());
    EXPECT_TRUE(boot.Contains("Calculate broken pixel number is: 120"));
    // 30 entries of 120 (0x78 0x00), 16 bytes a line in two groups of 8.
    EXPECT_TRUE(boot.Contains("history broken num[0x3c]:")) << boot.Text();
    EXPECT_TRUE(boot.Contains("78 00 78 00 78 00 78 00  78 00 78 00 78 00 78 00"));

    // The steps share one history and one set of flags, so their order matters. After the first,
    // the newest eight entries are 130 and seven 120s: 970 / 8 gives 121, and the squared
    // deviations (81 + 7) / 8 = 11 have a root of 3. Mode 0 moves both flags, mode 1 only the
    // enrolment flag, and mode 2 neither.
    const struct {
        const char* what;
        UINT32 mode, count;
        BOOL result;
        bool study, enrol;
        const char* line;
    } steps[] = {
        {"130 over 120s: spread 3, the mean of eight 121, deviation 9", 0, 130, TRUE, true, true,
         "The first 8 items avg is: 121"},
        {"700: the 30-entry reference stays 121; both disabled", 0, 700, FALSE, false, false,
         "The 30 items avg is: 121"},
        {"another mode changes no flag", 2, 130, FALSE, false, false, "calculate broken pixel num is less"},
        {"a test check below the limit enables", 1, 130, TRUE, false, true, "enable next enroll."},
        {"a test check above the limit with a wide spread still enables", 1, 700, TRUE, false, true,
         "enable next enroll."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        DebugCapture log;
        EXPECT_EQ(FdtUp(s.count, s.mode), s.result);
        EXPECT_TRUE(log.Contains("Calculate broken pixel number is: " + std::to_string(s.count)));
        EXPECT_TRUE(log.Contains(s.line)) << log.Text();
        EXPECT_EQ(Module().IsStudyEnabled() != FALSE, s.study);
        EXPECT_EQ(Module().IsEnrollEnabled() != FALSE, s.enrol);
    }
    // A new capture, so the lines logged by the steps above cannot satisfy these checks. Study has
    // been off since the 700 and needs a mode 0 check to return.
    DebugCapture log;
    EXPECT_TRUE(FdtUp(130, 0));
    EXPECT_TRUE(log.Contains("The mean square is:"));
    EXPECT_TRUE(log.Contains("enable next enroll."));
    EXPECT_TRUE(log.Contains("enable current study")) << "the reference 121 is near the count again";
}

TEST_F(BrokenCheckTest, ATestCheckAfterWaitingUsesOnlyTheNewCounts)
{
    Start(kHuHvLike, 100);
    fake.broken = 120;
    ASSERT_TRUE(Module().GetBrokenImage());
    Module().CheckOnBoot();
    // From here a mode 1 check no longer sees the 120s from boot. The mean of the single new count
    // is 700 itself, hence a spread of 0, whereas the same 700 among mixed counts is taken as a
    // wide spread and enables enrolment.
    Module().WaitFingerUp();
    // One count of 700 alone has no spread: disabled.
    DebugCapture log;
    EXPECT_FALSE(FdtUp(700, 1));
    EXPECT_TRUE(log.Contains("The mean square is: 0"));
    EXPECT_FALSE(Module().IsEnrollEnabled());
}

// A count above 90 % of the inner pixels (62 x 78 x 230 / 256 = 4344) is replaced by a draw.
TEST_F(BrokenCheckTest, ImpossibleCountsAreReplacedByADraw)
{
    Start(kHuHvLike, 100);
    fake.broken = 120;
    ASSERT_TRUE(Module().GetBrokenImage());
    Module().CheckOnBoot();

    // Read low byte first, 0x2710 is 10000. The draw covers 601 to 4344, which is 3744 values:
    // 10000 modulo 3744 is 2512, and 601 + 2512 = 3113.
    gRandom[0] = 0x10; // 10000
    gRandom[1] = 0x27;
    gGenRandomProvider = {RandomAcquire, RandomGenerate, RandomRelease};
    DebugCapture log;
    EXPECT_FALSE(FdtUp(4500, 0));
    EXPECT_TRUE(log.Contains("generate random num = 10000, calculate broken pixel is = 3113")) << log.Text();
    EXPECT_FALSE(Module().IsEnrollEnabled());

    // The real source: the drawn count lies between 601 and the maximum.
    gGenRandomProvider = {CryptAcquireContextW, CryptGenRandom, CryptReleaseContext};
    DebugCapture real;
    // 4836 marks the whole inner area as broken, the largest count this image can give.
    EXPECT_FALSE(FdtUp(4836, 0));
    const auto lines = real.Matching("calculate broken pixel is = ");
    // Fatal because the next line indexes the first match; it also shows that one check makes one
    // draw.
    ASSERT_EQ(lines.size(), 1u);
    // The marker is five characters long, so the number starts right after it.
    const int drawn = std::stoi(lines[0].substr(lines[0].find("is = ") + 5));
    EXPECT_GE(drawn, 601);
    EXPECT_LE(drawn, 4344);

    // Without random bytes the count becomes 601 and the check fails.
    gGenRandomProvider = {RandomNoProvider, RandomGenerate, RandomRelease};
    DebugCapture failed;
    // 601 is 0x0259, stored low byte first as 59 02. The lowest value of the draw is still high
    // enough to fail the check, so a missing random source cannot let a bad count through.
    EXPECT_FALSE(FdtUp(4500, 0));
    EXPECT_TRUE(failed.Contains("generate random failed"));
    EXPECT_TRUE(failed.Contains("59 02 ")) << "601 is the newest history entry";
}

TEST_F(BrokenCheckTest, HvImagesAtTheLowDacsAndBelow)
{
    const Property fnHvLike = {9, 2, 2, "fnhv", 0x220C, 108, 88, 108, 24, 24, 32, 0};
    const struct {
        const char* what;
        const Property* property;
        UINT16 step; // 3500 or 3203 over the tcode 100
    } cases[] = {{"HuHv", &kHuHvLike, 35}, {"FnHv", &fnHvLike, 32}};
    // The step is the whole part of the division: 3500 / 100 = 35 and 3203 / 100 = 32. For the
    // first sensor 0xC0 therefore drops to 0x9D.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the recordings in place; gChip keeps pointing at the same object.
        fake = {};
        Start(*c.property, 100);
        ASSERT_TRUE(Module().GetBrokenImage());
        const Words own = {0xC0, 0xC2, 0xC4, 0xC6};
        Words shifted;
        for (UINT16 dac : own)
            shifted.push_back(static_cast<UINT16>(dac - c.step));
        EXPECT_EQ(fake.imageDacs, (std::vector<Words>{own, shifted}));
        EXPECT_EQ(fake.selectFirst, (std::vector<UINT32>{1, 1}));
        EXPECT_TRUE(fake.dacRequests.empty()) << "the HV DACs travel with the image";
        // Ends the module's use of this property before the next Start, and before the local one
        // goes out of scope.
        Module().Uninit();
    }
    // The image count equals the failing image's number, so a failed image is neither retried nor
    // followed by another.
    for (UINT32 failAt : {1u, 2u}) {
        fake = {};
        fake.failAt = failAt;
        Start(kHuHvLike, 100);
        EXPECT_FALSE(Module().GetBrokenImage());
        EXPECT_EQ(fake.images, failAt) << "no image after a failed one";
        Module().Uninit();
    }
}

// The F series sets the DAC for each image through the chip, and sets it back to its own even
// when the shifted image fails.
TEST_F(BrokenCheckTest, FSeriesShiftsTheDacAndRestoresIt)
{
    // A full run sends three requests: the default DAC, the shifted one and the restore. When the
    // first image fails, the default is still in force, so no restore is due and one request
    // remains.
    const struct {
        const char* what;
        const Property* property;
        UINT32 shiftType;
        UINT32 failAt;
        BOOL result;
        size_t requests;
    } cases[] = {
        {"Fn: the shifted value as it is", &kFnLike, DAC_REQUEST_SET, 0, TRUE, 3},
        {"H: a raise request", &kHLike, DAC_REQUEST_RAISE, 0, TRUE, 3},
        {"a failed shifted image still restores", &kFnLike, DAC_REQUEST_SET, 2, FALSE, 3},
        {"a failed first image has shifted nothing", &kFnLike, DAC_REQUEST_SET, 1, FALSE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake = {};
        fake.failAt = c.failAt;
        Start(*c.property, 128); // step 2560 / 128 = 20
        EXPECT_EQ(Module().GetBrokenImage(), c.result);
        // Fatal because the checks below index the recorded requests.
        ASSERT_EQ(fake.dacRequests.size(), c.requests);
        EXPECT_EQ(fake.dacRequests[0].type, DAC_REQUEST_SET);
        EXPECT_EQ(fake.dacRequests[0].dac[0], 0x0C08);
        if (c.requests == 3) {
            EXPECT_EQ(fake.dacRequests[1].type, c.shiftType);
            // The step enters the register value times 16: 20 * 16 = 0x140, so 0x0C08 becomes
            // 0x0D48 and the low four bits stay unchanged.
            EXPECT_EQ(fake.dacRequests[1].dac[0], 0x0C08 + 20 * 16);
            EXPECT_EQ(fake.dacRequests[1].step, 20);
            EXPECT_EQ(fake.dacRequests[2].type, DAC_REQUEST_RESTORE);
            EXPECT_EQ(fake.dacRequests[2].dac[0], 0x0C08);
        }
        Module().Uninit();
    }
}

// The F-series count is the library's sensor check of the preset in use.
TEST_F(BrokenCheckTest, FSeriesCountAtBoot)
{
    // The count depends on the library's current preset, so one whose image size matches the
    // property has to be chosen before the module counts.
    ASSERT_EQ(PppParamInit(0), 0u); // 88 x 108
    Start(kFnLike, 128);
    fake.broken = 5;
    ASSERT_TRUE(Module().GetBrokenImage());
    DebugCapture log;
    Module().CheckOnBoot();
    EXPECT_TRUE(Module().IsCheckedOnBoot());
    EXPECT_TRUE(log.Contains("Calculate broken pixel number is: 5")) << log.Text();
}

TEST_F(BrokenCheckTest, FailedCountsAndAMissingModule)
{
    Start(kHuHvLike, 100);
    ASSERT_TRUE(Module().GetBrokenImage());
    // This enclave id makes the library call fail with the status checked below. It is global, so
    // the result of the finger-up check is kept in a variable and the id is put back before any
    // assertion runs.
    gEnclaveId = 7;
    DebugCapture log;
    Module().CheckOnBoot();
    const BOOL up = Module().CheckOnFdtUp(0);
    gEnclaveId = 0;
    EXPECT_TRUE(log.Contains("TarselHVSerGetBrokenPixelNum failed, sgx status: 0x2002"));
    EXPECT_TRUE(log.Contains("get pixel number error!"));
    // A failed count does not mark the boot check as done.
    EXPECT_FALSE(Module().IsCheckedOnBoot());
    EXPECT_FALSE(up);

    Module().Uninit();
    // The second call finds no module and only logs. The calls that follow must then return FALSE
    // or do nothing, and enrolment reads as disabled even though a fresh Init would enable it.
    Module().Uninit();
    EXPECT_TRUE(log.Contains("module not inited"));
    EXPECT_FALSE(Module().IsEnrollEnabled());
    EXPECT_FALSE(Module().GetBrokenImage());
    EXPECT_FALSE(Module().CheckOnFdtUp(0));
    Module().WaitFingerUp();
    Module().OnDownOccur();

    // An Init without a chip context, like one without parameters, is refused and leaves the
    // module as if it had never been started.
    BrokenCheckInitParam noChip = {&kHuHvLike, &kFakeInterf, nullptr, 100};
    Module().Init(&noChip);
    Module().Init(nullptr);
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_FALSE(Module().IsEnrollEnabled()) << "no context was made";
}

TEST_F(BrokenCheckTest, StudyWaitsForTheFingerToLeave)
{
    Start(kHuHvLike, 100);
    fake.broken = 120;
    ASSERT_TRUE(Module().GetBrokenImage());
    Module().CheckOnBoot();
    ASSERT_TRUE(FdtUp(120, 0));
    EXPECT_TRUE(Module().IsStudyEnabled());
    // Clears the finger-up state, so the next wait runs to its time limit and logs, then marks the
    // finger as up again.
    Module().OnDownOccur();
    EXPECT_FALSE(Module().IsStudyEnabled()) << "a finger on the sensor stops the study";
    DebugCapture log;
    Module().WaitFingerUp();
    EXPECT_TRUE(log.Contains("finger not up, can't study."));
    // The count is kept so that the later waits can be shown to add no line: one after the
    // timed-out wait, one after a real down and up.
    const size_t lines = log.Matching("finger not up").size();
    Module().WaitFingerUp(); // the wait set the event again
    Module().OnDownOccur();
    Module().OnUpOccur();
    Module().WaitFingerUp();
    EXPECT_EQ(log.Matching("finger not up").size(), lines);
}

// On the simulated HuHv sensor: the two images go out at the low DACs and 35 below, and the
// pixels that do not follow the DAC are the ones counted.
class BrokenCheckSimTest : public diro::test::HvChipTest {};

TEST_F(BrokenCheckSimTest, CountsTheSensorsBrokenPixels)
{
    OpenHv(true);
    ParseImages();
    LoadOtpValues();
    // Set before the images are taken, since the count comes from those images and not from the
    // sensor's current state.
    Hv().SetBrokenPixels(37);
    BrokenCheckInitParam param = {fp->property, fp->fpInterf, chip, ImageBytes()};
    gSensorBrokenCheckModule.Init(&param);
    // Leaves the set-up traffic out of the command list checked below.
    Mark();
    ASSERT_TRUE(gSensorBrokenCheckModule.GetBrokenImage());
    DebugCapture log;
    gSensorBrokenCheckModule.CheckOnBoot();
    gSensorBrokenCheckModule.Uninit();
    EXPECT_TRUE(log.Contains("Calculate broken pixel number is: 37")) << log.Text();
    // Each image takes three commands, 0x80, 0x20 and 0x80, so the image requests themselves are
    // entries 1 and 4.
    EXPECT_EQ(CommandsSince(), (std::vector<std::uint8_t>{0x80, 0x20, 0x80, 0x80, 0x20, 0x80}));
    const auto commands = Since();
    // After two leading bytes come the four DAC words, low byte first. The second request has each
    // one 35 lower: 0xC0 to 0x9D, 0xC2 to 0x9F, 0xC4 to 0xA1 and 0xC6 to 0xA3.
    EXPECT_EQ(commands[1].payload, (diro::test::Bytes{0x81, 0x03, 0xC0, 0, 0xC2, 0, 0xC4, 0, 0xC6, 0}));
    EXPECT_EQ(commands[4].payload, (diro::test::Bytes{0x81, 0x03, 0x9D, 0, 0x9F, 0, 0xA1, 0, 0xA3, 0}));
}

} // namespace
