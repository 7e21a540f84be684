// The power-on image module: the configuration it sends to the MCU, the images it fetches and
// keeps, the sign-in decision, the session events, the submission to the logic and the validity
// timer of images kept in S0 idle.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/POV/PovImpl.h"
#include "driver/DIRO/PwrBtnShield/PbShield.h"
#include "driver/DIRO/SessionDetect.h"
#include "platform/clock.h"
#include "platform/host/framework.h"
#include "platform/registry.h"
#include "platform/wdf/wdf.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using namespace std::chrono_literals;

// The tests give the module a fake MCU, chip and session watcher, then play device stops and
// starts, session events and image answers to it. What it sends to the MCU ends up in Fakes, and
// what it hands to the logic ends up in Submitted. A kept image can be observed just by submitting
// it, which also removes it when the logic accepts. This size goes into the init parameters and is
// also the length RecordingSubmit copies, so the two must agree.
constexpr UINT32 kImageSize = 64;
constexpr std::u16string_view kFP = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP";

// --- the MCU, the chip and the session hooks the module is given -------------------------------

struct Fakes {
    std::vector<Bytes> configs; // every SetPovCfg
    std::vector<UINT8> drvStates;
    BOOL drvStateAnswer = TRUE;
    BOOL otpAnswer = TRUE;
    BOOL imageAnswer = TRUE;
    // Its size is reported as the answer's length, so a status answer of one or three bytes is set
    // up the same way as a whole image.
    Bytes povAnswer;     // what GetPovImage fills in
    int povRequests = 0; // GetPovImage calls
    // Session hooks.
    PovSessionCallback sessionCallback = nullptr;
    PVOID sessionContext = nullptr;
    UINT32 sessionInitAnswer = 0;
    bool sessionRunning = false;
    bool sessionFreed = false;
    BOOL requireSignIn = TRUE;
    BOOL fastStartup = TRUE;
};
// The tables hold plain function pointers, so the fakes find the running test's data through this
// global. It must outlast Uninit, which still calls the session hooks.
Fakes* gFakes = nullptr;
// Just its address matters: it serves as the non-null handle of the session watcher.
int gSessionRecord = 0;

BOOL FakeSetPovCfg(McuContext*, const BYTE* config, UINT32 length)
{
    // Copies the bytes, so the record stays valid whatever the module does with its buffer
    // afterwards.
    gFakes->configs.emplace_back(config, config + length);
    return TRUE;
}
BOOL FakeSetDrvState(McuContext*, UINT8 state)
{
    gFakes->drvStates.push_back(state);
    return gFakes->drvStateAnswer;
}
BOOL FakeGetPovImage(McuContext*, BYTE* buffer, UINT32* length)
{
    // Counted before the failure return, so refused requests are included.
    ++gFakes->povRequests;
    if (!gFakes->imageAnswer) return FALSE;
    // `length` holds the buffer's capacity on entry and the bytes written on return. With room for
    // 64 bytes, a three-byte answer copies 3 and reports 3.
    const UINT32 n = std::min<UINT32>(*length, static_cast<UINT32>(gFakes->povAnswer.size()));
    std::memcpy(buffer, gFakes->povAnswer.data(), n);
    *length = n;
    return TRUE;
}
BOOL FakeGetOtpDetails(FpContext*, FpOtpDetails* details)
{
    // The low byte of this value, 0x34, is the one that shows up at offset 26 of the
    // configuration. The details are filled in even when the answer is FALSE.
    details->diff = 0x1234;
    details->tcode = 0x5678;
    return gFakes->otpAnswer;
}

UINT32 FakeSessionInit(PVOID* handle)
{
    *handle = &gSessionRecord;
    // Zero means success; InitFailsWithoutTheWatcher sets another value to make Init give up.
    return gFakes->sessionInitAnswer;
}
UINT32 FakeSessionSetCallback(PVOID, PovSessionCallback callback, PVOID context)
{
    // Keeping both lets Session() deliver events to the module from the test's own thread, with no
    // real watcher running.
    gFakes->sessionCallback = callback;
    gFakes->sessionContext = context;
    return 0;
}
UINT32 FakeSessionStart(PVOID)
{
    gFakes->sessionRunning = true;
    return 0;
}
UINT32 FakeSessionStop(PVOID)
{
    gFakes->sessionRunning = false;
    return 0;
}
UINT32 FakeSessionDeinit(PVOID* handle)
{
    gFakes->sessionFreed = true;
    *handle = nullptr;
    return 0;
}
BOOL FakeRequireSignIn()
{
    return gFakes->requireSignIn;
}
BOOL FakeFastStartup()
{
    return gFakes->fastStartup;
}
// The members are filled by position, so this order must follow the declaration of
// PovSessionHooks.
const PovSessionHooks kFakeHooks = {FakeSessionInit, FakeSessionSetCallback, FakeSessionStart,
                                    FakeSessionStop, FakeSessionDeinit,      FakeRequireSignIn,
                                    FakeFastStartup};

// --- what the logic's submit callback saw -------------------------------------------------------

struct Submitted {
    std::vector<Bytes> images;
    std::vector<UINT32> sources;
    BOOL answer = TRUE;
};
Submitted* gSubmitted = nullptr;

BOOL RecordingSubmit(LogicContext*, SubmitImage* image)
{
    // The bytes are copied during the call, and a refused submission is recorded too. A failed
    // attempt followed by a good one therefore leaves two entries.
    gSubmitted->images.emplace_back(image->image, image->image + kImageSize);
    gSubmitted->sources.push_back(image->source);
    return gSubmitted->answer;
}

// A framework device for the validity timer's parent.
NTSTATUS EvtTestDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtTestDeviceAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

Bytes Image(BYTE first)
{
    Bytes image(kImageSize);
    // The cast wraps at 256: Image(254) starts 254, 255, 0. Images with different first bytes
    // differ in every position, so a mix-up of two images shows.
    for (UINT32 i = 0; i < kImageSize; ++i)
        image[i] = static_cast<BYTE>(first + i);
    return image;
}

class PovModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gEnviroment;
        gEnviroment.modernStandby = 0;
        root_.emplace();
        // The registry and the dynamic configuration are process-wide. Both are reset here and
        // again in TearDown, or a time-out set by one test would reach the next.
        platform::RegistryForgetForTest();
        DynamicConfigResetForTest();
        // At this scale the 10 s validity of an S0 idle image is a tenth of a second of real time.
        // Tests that depend on the timer lower the scale before Init.
        platform::ClockSetScale(100);
        gFakes = &fakes_;
        gSubmitted = &submitted_;
        PovSetSessionHooks(&kFakeHooks);
        // The framework device has to exist before Init(), which passes it on as the timer's
        // parent.
        ASSERT_EQ(framework_.AttachInProcess(TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(framework_.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId)),
                  STATUS_SUCCESS);

        mcu_.SetPovCfg = FakeSetPovCfg;
        mcu_.SetDrvState = FakeSetDrvState;
        mcu_.GetPovImage = FakeGetPovImage;
        fp_.FpGetOtpDetails = FakeGetOtpDetails;
        // Index 0 gives capture kind 6 and the high DACs; ConfigurationBytes switches to 14 and 10
        // to see the other choices.
        property_.typeIndex = 0;
        fingerPrint_.property = &property_;
        chip_.fingerPrint = &fingerPrint_;
        // No two of these eight words are equal, so the configuration bytes show which set was
        // sent and in which order.
        const UINT16 defaults[4] = {0x0101, 0x0202, 0x0303, 0x0404};
        const UINT16 high[4] = {0x1111, 0x2222, 0x3333, 0x4444};
        std::memcpy(chip_.defaultDac, defaults, sizeof(defaults));
        std::memcpy(chip_.dacH, high, sizeof(high));
        // The device is still null here; Init() fills it in from the framework.
        param_ = {&mcu_, reinterpret_cast<McuContext*>(&mcuContext_), &fp_, &chip_, nullptr, kImageSize};
    }
    void TearDown() override
    {
        // Uninit goes first, while the device, the hooks and gFakes are all still there for it to
        // use. It is skipped when the test has already torn the module down or never brought it
        // up.
        if (inited_) pov_.Uninit();
        framework_.ReleaseDevice();
        framework_.UnloadDriver();
        PovSetSessionHooks(nullptr);
        gFakes = nullptr;
        gSubmitted = nullptr;
        platform::ClockSetScale(1);
        DynamicConfigResetForTest();
        root_.reset();
        platform::RegistryForgetForTest();
        gEnviroment = saved_;
    }

    // Kept out of SetUp so that a test can change gEnviroment, the registry or the fakes' answers
    // first. `inited_` is set without looking at the outcome, so a test that expects Init to fail
    // must clear it.
    void Init()
    {
        param_.device = framework_.Device();
        pov_.Init(&param_);
        inited_ = true;
    }
    void Restart()
    {
        pov_.Uninit();
        // Cleared between the two runs, so that configs[0] belongs to the new module.
        fakes_.configs.clear();
        Init();
    }
    void Session(UINT32 event)
    {
        ASSERT_NE(fakes_.sessionCallback, nullptr);
        fakes_.sessionCallback(event, fakes_.sessionContext);
    }
    // Fetches an image answer of `size` bytes starting with `first`.
    void Fetch(BYTE first, UINT32 size = kImageSize)
    {
        fakes_.povAnswer = Image(first);
        fakes_.povAnswer.resize(size);
        pov_.OnGetPovImage();
    }
    // The kinds, as the cases below use them, are 1 for S0 idle, 2 for sleep, 3 for hibernate, 4
    // for shutdown and 5 for restart. The base is 24 zero bytes, for tests that do not look at it.
    void Stop(UINT32 kind)
    {
        BYTE base[24] = {};
        PovBaseRecord record = {base, sizeof(base)};
        pov_.OnDeviceStop(&kind, &record);
    }
    // Whether an image is kept: submits it (and so removes it) when there is one.
    bool Submit() { return pov_.SubmitPovImage(RecordingSubmit, nullptr) != FALSE; }

    const PovModule& pov_ = gPowerOnImageModule;
    Fakes fakes_;
    Submitted submitted_;
    McuInterf mcu_{};
    FpInterf fp_{};
    Property property_{};
    FingerPrint fingerPrint_{};
    FpContext chip_{};
    int mcuContext_ = 0;
    PovInitParam param_{};
    bool inited_ = false;
    platform::host::Framework framework_;
    Enviroment saved_{};
    std::optional<diro::test::TempRoot> root_;
};

// --- the configuration --------------------------------------------------------------------------

TEST_F(PovModuleTest, ConfigurationBytes)
{
    Init();
    Bytes base(24);
    // Counts from 0xA0 to 0xB7, so a shifted or dropped base byte is visible in the comparison.
    for (UINT32 i = 0; i < base.size(); ++i)
        base[i] = static_cast<BYTE>(0xA0 + i);
    PovBaseRecord record = {base.data(), 24};
    UINT32 kind = 2;
    pov_.OnDeviceStop(&kind, &record);
    ASSERT_EQ(fakes_.configs.size(), 1u);
    // Sleep (kind 2), the default S3 time-out of 15 s, the base, the OTP details' first byte, the
    // capture kind, the high DACs little-endian, 10, 2 and 778.
    const Bytes expected = {0x01, 0x0F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1,
                            0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0x34, 0x06, 0x11, 0x11,
                            0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x0A, 0x02, 0x0A, 0x03};
    EXPECT_EQ(fakes_.configs[0], expected);

    const struct {
        const char* what;
        UINT32 typeIndex;
        UINT32 hvOtpFlag;
        UINT32 baseSize;
        std::optional<UINT8> firstByte; // SetPovConfig's byte; else OnDeviceStop with `kind`
        UINT32 kind;
        // Offsets count from the start of the 40-byte configuration: 0 is the stop byte, 1 the
        // time-out, 2 to 25 the base, 26 the OTP byte, 27 the capture kind, 28 to 35 the DACs and
        // 38 to 39 the last word. 773 is 0x0305, hence 0x05 and then 0x03.
        std::vector<std::pair<UINT32, BYTE>> changes; // offsets that differ from `expected`
    } cases[] = {
        {"kind 0 gives 0", 0, 0, 24, std::nullopt, 0, {{0, 0x00}}},
        {"restart", 0, 0, 24, std::nullopt, 5, {{0, 0x04}}},
        {"type index 14 captures small", 14, 0, 24, std::nullopt, 2, {{27, 0x03}}},
        {"type index 10 sends the default DACs",
         10,
         0,
         24,
         std::nullopt,
         2,
         {{28, 0x01}, {29, 0x01}, {30, 0x02}, {31, 0x02}, {32, 0x03}, {33, 0x03}, {34, 0x04}, {35, 0x04}}},
        {"HV OTP gives 773", 0, 1, 24, std::nullopt, 2, {{38, 0x05}, {39, 0x03}}},
        {"a short base leaves zeros", 0, 0, 4, std::nullopt, 2, {{6, 0}, {7, 0}, {8, 0}, {25, 0}}},
        {"a long base is cut at 24 bytes", 0, 0, 30, std::nullopt, 2, {}},
        {"SetPovConfig's own byte", 0, 0, 24, UINT8{15}, 0, {{0, 0x0F}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        property_.typeIndex = c.typeIndex;
        chip_.hvOtpFlag = c.hvOtpFlag;
        Bytes longBase = base;
        // The buffer has 30 bytes in every case, whatever size the record states. A copy past the
        // 24th byte would put 0xEE over the OTP byte, and one that ignores a stated size of 4
        // would bring in 0xA4 and onwards.
        longBase.resize(30, 0xEE);
        PovBaseRecord r = {longBase.data(), c.baseSize};
        fakes_.configs.clear();
        if (c.firstByte) {
            pov_.SetPovConfig(&r, *c.firstByte);
        } else {
            UINT32 k = c.kind;
            pov_.OnDeviceStop(&k, &r);
        }
        ASSERT_EQ(fakes_.configs.size(), 1u);
        Bytes want = expected;
        for (auto [offset, value] : c.changes)
            want[offset] = value;
        // The base starts at offset 2, so a size of 4 fills offsets 2 to 5 and leaves 6 to 25
        // zero.
        if (c.baseSize < 24)
            for (UINT32 i = 2 + c.baseSize; i < 26; ++i)
                want[i] = 0;
        EXPECT_EQ(fakes_.configs[0], want);
    }
}

TEST_F(PovModuleTest, OnePressTimeOutIsCapped)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFP, u"MSOnePressTimeOut", 30));
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kFP, u"S3OnePressTimeOut", 30));
    // Comes after the two registry writes, because values written after the load would not be part
    // of it.
    GetDynamicConfig(1); // the configuration the driver loaded at its start
    const struct {
        UINT32 modernStandby;
        // Both registry values are 30, so the result is the cap itself: 20 s without Modern
        // Standby and 10 s with it.
        BYTE seconds;
    } cases[] = {{0, 20}, {1, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modernStandby);
        gEnviroment.modernStandby = c.modernStandby;
        if (inited_)
            Restart();
        else
            Init();
        Stop(2);
        ASSERT_EQ(fakes_.configs.size(), 1u);
        EXPECT_EQ(fakes_.configs[0][1], c.seconds);
    }
}

TEST_F(PovModuleTest, S0IdleWithoutModernStandbySendsNothing)
{
    Init();
    diro::test::DebugCapture log;
    Stop(1);
    EXPECT_TRUE(fakes_.configs.empty());
    EXPECT_TRUE(log.Contains("S0Idle and S3, return"));

    gEnviroment.modernStandby = 1;
    // A restart under the changed flag also empties `configs`, so the single entry checked next
    // comes from the new module.
    Restart();
    Stop(1);
    ASSERT_EQ(fakes_.configs.size(), 1u);
    EXPECT_EQ(fakes_.configs[0][0], 0);

    // Without the OTP details nothing is sent.
    fakes_.otpAnswer = FALSE;
    // A sleep would normally add a second configuration; the count staying at 1 shows that the
    // failed OTP call stopped it.
    Stop(2);
    EXPECT_EQ(fakes_.configs.size(), 1u);
}

// --- fetching the image -------------------------------------------------------------------------

TEST_F(PovModuleTest, FetchedAnswers)
{
    // A first byte of 255 means no image, and two further bytes are an error code, low byte first:
    // 0x34, 0x12 reads as 0x1234. The first byte alone does not decide, since 254 as a single byte
    // is a status while a 64-byte answer starting with 254 is an image.
    const struct {
        const char* what;
        Bytes answer; // empty: the MCU call fails
        bool kept;
        const char* line;
    } cases[] = {
        {"an image", Image(0x10), true, "pov image required for sign-in"},
        {"no image", {255}, false, "pov image has not exist"},
        {"no image with an error code",
         {255, 0x34, 0x12},
         false,
         "pov image has not exist, errorcode=0x1234"},
        {"the MCU's TLS not ready", {254}, false, "tls status on mcu is not ready"},
        {"an image that starts with 254", Image(254), true, "get pov image"},
        {"a failed request", {}, false, " -->failed"},
    };
    Init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        diro::test::DebugCapture log;
        // Also puts the submit answer back to TRUE and empties the list, so images[0] is this
        // case's image.
        submitted_ = {};
        fakes_.imageAnswer = c.answer.empty() ? FALSE : TRUE;
        fakes_.povAnswer = c.answer;
        pov_.OnGetPovImage();
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(Submit(), c.kept);
        if (c.kept) {
            ASSERT_EQ(submitted_.images.size(), 1u);
            EXPECT_EQ(submitted_.images[0], c.answer);
            EXPECT_EQ(submitted_.sources[0], 1u) << "a power-on image is submitted as source 1";
        } else {
            EXPECT_TRUE(submitted_.images.empty()) << "nothing reaches the logic";
        }
    }
}

TEST_F(PovModuleTest, DeviceStartTellsTheMcuAndFetchesOnce)
{
    Init();
    fakes_.povAnswer = Image(1);
    UINT32 reason[3] = {};
    pov_.OnDeviceStart(reason);
    EXPECT_EQ(fakes_.drvStates, std::vector<UINT8>{1});
    EXPECT_EQ(fakes_.povRequests, 1);

    diro::test::DebugCapture log;
    // A refused state is just logged: the start carries on to the image check, where the kept
    // image prevents a second request.
    fakes_.drvStateAnswer = FALSE;
    pov_.OnDeviceStart(reason);
    EXPECT_TRUE(log.Contains("Notice mcu drv state faild!"));
    EXPECT_TRUE(log.Contains("Pov Image already get,do not get again!"));
    EXPECT_EQ(fakes_.povRequests, 1) << "a kept image is not fetched again";
    EXPECT_TRUE(Submit());
}

// --- the sign-in decision -----------------------------------------------------------------------

TEST_F(PovModuleTest, SignInDecision)
{
    const struct {
        const char* what;
        UINT32 modernStandby;
        // With sign-in required, an image is dropped when the device stopped for sleep or
        // hibernate and the session has been unlocked since. A later lock cancels the unlock, so
        // events 8, 7 keep the image, and after a shutdown the unlock does not count.
        BOOL requireSignIn;
        // With sign-in never required, shutdown and restart keep the image. Hibernate keeps it
        // just when fast start-up is on, a logoff (6) was seen and no unlock (8) followed; kinds
        // 0, 1, 2 and 6 drop it. Modern Standby bypasses both sets of rules.
        BOOL fastStartup;
        UINT32 kind;
        std::vector<UINT32> events; // session events after the device stopped
        bool use;
    } cases[] = {
        {"sign-in, sleep with unlock", 0, TRUE, TRUE, 2, {8}, false},
        {"sign-in, hibernate with unlock", 0, TRUE, TRUE, 3, {8}, false},
        {"sign-in, sleep", 0, TRUE, TRUE, 2, {}, true},
        {"sign-in, unlock then lock", 0, TRUE, TRUE, 2, {8, 7}, true},
        {"sign-in, shutdown with unlock", 0, TRUE, TRUE, 4, {8}, true},
        {"never, kind 0", 0, FALSE, TRUE, 0, {}, false},
        {"never, S0 idle", 0, FALSE, TRUE, 1, {}, false},
        {"never, sleep", 0, FALSE, TRUE, 2, {6}, false},
        {"never, hibernate without fast start-up", 0, FALSE, FALSE, 3, {6}, false},
        {"never, hibernate without logoff", 0, FALSE, TRUE, 3, {}, false},
        {"never, hibernate with logoff and unlock", 0, FALSE, TRUE, 3, {6, 8}, false},
        {"never, hibernate with logoff", 0, FALSE, TRUE, 3, {6}, true},
        {"never, shutdown", 0, FALSE, FALSE, 4, {}, true},
        {"never, restart", 0, FALSE, FALSE, 5, {}, true},
        {"never, an unknown kind", 0, FALSE, TRUE, 6, {6}, false},
        {"Modern Standby keeps every image", 1, FALSE, FALSE, 2, {8}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gEnviroment.modernStandby = c.modernStandby;
        fakes_.requireSignIn = c.requireSignIn;
        fakes_.fastStartup = c.fastStartup;
        // Each case needs a fresh module, or the stop kind and session events of the previous one
        // would affect the decision.
        if (inited_)
            Restart();
        else
            Init();
        diro::test::DebugCapture log;
        // The order matters: the stop sets the kind, the events change the session, and the fetch
        // then decides. An event after the fetch would act on the kept image directly, which is
        // what SessionEventsOnAKeptImage covers.
        Stop(c.kind);
        for (UINT32 event : c.events)
            Session(event);
        Fetch(0x20);
        EXPECT_EQ(Submit(), c.use);
        if (c.modernStandby == 0) {
            EXPECT_EQ(log.Contains("[WOF] will use pov image"), c.use);
        }
    }
}

TEST_F(PovModuleTest, DeviceStartsAfterRestartWithTheImage)
{
    // Until the first device stop the machine counts as restarted.
    fakes_.requireSignIn = FALSE;
    // No Stop follows, so the fetch is judged like the restart case of SignInDecision, which keeps
    // the image even when sign-in is never required.
    Init();
    Fetch(0x30);
    EXPECT_TRUE(Submit());
}

TEST_F(PovModuleTest, SessionEventsOnAKeptImage)
{
    const struct {
        UINT32 event;
        bool kept;
    } cases[] = {{5, true}, {6, false}, {7, true}, {8, false}, {3, true}};
    Init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        diro::test::DebugCapture log;
        // No device stop has happened yet, so this fetch keeps its image even after the logoff or
        // unlock of an earlier round. Submit() or the event removes it again before the next
        // round.
        Fetch(0x40);
        Session(c.event);
        EXPECT_EQ(Submit(), c.kept);
        EXPECT_EQ(log.Contains("session msg: unknown"), c.event == 3);
    }
    // With sign-in required, an image fetched after sleep and an unlock is dropped.
    Stop(2);
    Session(8);
    Fetch(0x50);
    EXPECT_FALSE(Submit());
}

// --- submission ---------------------------------------------------------------------------------

TEST_F(PovModuleTest, FailedSubmitKeepsTheImage)
{
    Init();
    Fetch(0x60);
    diro::test::DebugCapture log;
    submitted_.answer = FALSE;
    EXPECT_FALSE(Submit());
    EXPECT_TRUE(log.Contains("submit pov image failed"));
    submitted_.answer = TRUE;
    EXPECT_TRUE(Submit());
    // One entry from the refused attempt and one from the accepted one.
    ASSERT_EQ(submitted_.images.size(), 2u);
    EXPECT_EQ(submitted_.images[1], Image(0x60)) << "the same image, whole, for the next request";
    EXPECT_FALSE(Submit()) << "a submitted image is gone";
    // The count has not moved, so the third attempt ended before it reached the callback.
    EXPECT_EQ(submitted_.images.size(), 2u);
}

// --- images kept in S0 idle and their timer -----------------------------------------------------

TEST_F(PovModuleTest, S0IdleImageExpires)
{
    // Set before Init so that the module starts in Modern Standby mode.
    gEnviroment.modernStandby = 1;
    platform::ClockSetScale(10); // 10 s of validity are 1 s of real time
    Init();
    Bytes image = Image(0x70);
    diro::test::DebugCapture log;
    pov_.OnRecvPovImage(image.data());
    image[0] = 0; // the module keeps its own copy
    // A refused submission shows that the image is there without removing it, which leaves it for
    // the timer to expire.
    submitted_.answer = FALSE;
    EXPECT_FALSE(Submit());
    ASSERT_EQ(submitted_.images.size(), 1u);
    EXPECT_EQ(submitted_.images[0], Image(0x70));
    // A failed submission keeps the image and its validity time: it goes when the timer expires.
    ASSERT_TRUE(log.WaitFor("pov image valid timer expired"));
    submitted_.answer = TRUE;
    // Removes the entry of the refused attempt, so that an empty list proves the callback was not
    // called again.
    submitted_.images.clear();
    EXPECT_FALSE(Submit());
    EXPECT_TRUE(submitted_.images.empty());

    // A second image replaces the first and gets the full time again.
    pov_.OnRecvPovImage(Image(0x71).data());
    pov_.OnRecvPovImage(Image(0x72).data());
    EXPECT_TRUE(Submit());
    ASSERT_EQ(submitted_.images.size(), 1u);
    EXPECT_EQ(submitted_.images[0], Image(0x72));
}

// The timer's callback takes the lock that a submission holds while the logic takes the image. A
// callback that starts then must not meet a stop that waits for it under that lock.
TEST_F(PovModuleTest, TimerStoppedAfterTheLockIsLeft)
{
    gEnviroment.modernStandby = 1;
    // The image is valid for 1 s of real time, which leaves the submission thread time to start
    // and take the lock before the timer fires.
    platform::ClockSetScale(10);
    Init();
    diro::test::DebugCapture log;
    pov_.OnRecvPovImage(Image(0x80).data());

    // The submit callback is a plain function pointer, so its lambda cannot capture. These statics
    // carry the locals' addresses instead, and they are assigned separately from their declaration
    // so that a repeated run points at its own locals.
    static diro::test::DebugCapture* sLog;
    sLog = &log;
    std::atomic<bool> sawExpiry = false;
    static std::atomic<bool>* sSaw;
    sSaw = &sawExpiry;
    // The logic takes the image only once the timer's callback is running, waiting for the lock.
    auto slowSubmit = [](LogicContext*, SubmitImage*) -> BOOL {
        *sSaw = sLog->WaitFor("pov image valid timer expired");
        return TRUE;
    };
    std::atomic<bool> done = false;
    BOOL submitted = FALSE;
    // The submission has its own thread, so a deadlock in it leaves the test free to notice and
    // report it.
    std::thread submit([&] {
        submitted = pov_.SubmitPovImage(slowSubmit, nullptr);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!done) {
        ADD_FAILURE() << "the submission never returned: the timer was stopped under the lock";
        // A stuck thread cannot be joined, and it still uses locals of this test, so the process
        // ends here instead of returning.
        std::abort();
    }
    submit.join();
    // Shows that the callback really ran during the submission; without that overlap the lock
    // order would not have been exercised.
    EXPECT_TRUE(sawExpiry);
    EXPECT_TRUE(submitted);
    EXPECT_FALSE(Submit());
}

// --- set-up and teardown ------------------------------------------------------------------------

TEST_F(PovModuleTest, UninitStopsTheWatcherAndFreesTheImage)
{
    gEnviroment.modernStandby = 1;
    Init();
    EXPECT_TRUE(fakes_.sessionRunning);
    EXPECT_NE(fakes_.sessionContext, nullptr);
    pov_.OnRecvPovImage(Image(0x90).data());
    pov_.Uninit();
    // Keeps TearDown from calling Uninit on a module that is already gone.
    inited_ = false;
    EXPECT_FALSE(fakes_.sessionRunning);
    EXPECT_TRUE(fakes_.sessionFreed);

    diro::test::DebugCapture log;
    EXPECT_FALSE(Submit());
    pov_.OnGetPovImage();
    Stop(2);
    pov_.Uninit();
    // One line from each of the four calls above: the submission, the fetch, the device stop and
    // the second Uninit.
    EXPECT_EQ(log.Matching("module not inited").size(), 4u);
    EXPECT_EQ(fakes_.povRequests, 0);
    EXPECT_TRUE(fakes_.configs.empty());
}

TEST_F(PovModuleTest, InitFailsWithoutTheWatcher)
{
    diro::test::DebugCapture log;
    // A non-zero result from the session hook, which Init has to treat as a failure.
    fakes_.sessionInitAnswer = 0xFFEFFFFB;
    Init();
    // The helper set this although Init failed, and TearDown must not uninitialise a module that
    // was never brought up.
    inited_ = false;
    EXPECT_TRUE(log.Contains("SessionDetect_malloc failed!"));
    Fetch(0xA0);
    EXPECT_TRUE(log.Contains("module not inited")) << "the module keeps nothing";
    EXPECT_EQ(fakes_.povRequests, 0);
}

// Atomic because the test changes the value while the watcher is reading it.
std::atomic<UINT32> gSessionValue{0};
UINT32 ReadSessionValue()
{
    return gSessionValue.load();
}

// The built-in hooks are the logon-state watcher and the sign-in options: a logoff the watcher
// reads drops a kept image.
TEST_F(PovModuleTest, BuiltInWatcherReportsTheSessionToTheModule)
{
    gSessionValue = WTS_SESSION_LOGON;
    // Reader and hooks are in place before Init, so the watcher it starts reads the test's value
    // from the beginning.
    SessionDetectSetReadForTest(ReadSessionValue);
    PovSetSessionHooks(nullptr);
    diro::test::DebugCapture log;
    Init();
    // A logon does not drop a kept image, so this one survives the first report and is still there
    // for the logoff.
    Fetch(0x40);
    EXPECT_FALSE(log.Contains("module not inited")) << log.Text();
    EXPECT_EQ(fakes_.povRequests, 1);
    const auto waitFor = [&](const char* line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!log.Contains(line) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Looks once more, so a line that arrived just at the deadline still counts.
        return log.Contains(line);
    };
    // The logon must be reported before the value changes, or the watcher could go straight to the
    // logoff and never report it.
    ASSERT_TRUE(waitFor("session msg: WTS_SESSION_LOGON")) << log.Text();
    gSessionValue = WTS_SESSION_LOGOFF;
    ASSERT_TRUE(waitFor("session msg: WTS_SESSION_LOGOFF")) << log.Text();
    EXPECT_FALSE(Submit()) << "the logoff dropped the image";
    // The module goes before the reader is reset, so the watcher is not left running while its
    // source changes.
    pov_.Uninit();
    inited_ = false;
    SessionDetectSetReadForTest(nullptr);
}

TEST_F(PovModuleTest, InitNeedsItsInterfaces)
{
    diro::test::DebugCapture log;
    // Called directly and not through the helper, so `inited_` stays false and TearDown leaves the
    // module alone.
    pov_.Init(nullptr);
    PovInitParam noChip = param_;
    noChip.chipContext = nullptr;
    pov_.Init(&noChip);
    EXPECT_EQ(log.Matching(" -->failed").size(), 2u);
    EXPECT_FALSE(fakes_.sessionRunning);
}

// --- installation by the logic ------------------------------------------------------------------

TEST_F(PovModuleTest, LogicInstallsTheRealModulesWithTheirSwitches)
{
    const struct {
        UINT32 mcuMode;
        UINT32 powerOnImage;
        UINT32 shield;
        bool realPov;
        bool realShield;
    } cases[] = {
        {1, 1, 1, true, true}, {1, 0, 1, false, true}, {1, 1, 0, true, false}, {0, 1, 1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mcuMode << c.powerOnImage << c.shield);
        gEnviroment.mcuMode = c.mcuMode;
        gEnviroment.powerOnImage = c.powerOnImage;
        gEnviroment.powerButtonShield = c.shield;
        gEnviroment.brokenCheck = 0;
        // Starts from zero in each round and gets the same interfaces as param_, this time by way
        // of the logic's context.
        LogicContext context = {};
        context.mcuInterf = &mcu_;
        context.mcuContext = reinterpret_cast<McuContext*>(&mcuContext_);
        context.fpInterf = &fp_;
        context.chipContext = &chip_;
        context.device = framework_.Device();
        context.imageSize = kImageSize;
        diro::test::DebugCapture log;
        _LoadFunctionModules(&context);
        // The pointer tells which module was installed, the real one or its null counterpart; the
        // log lines below must agree with it.
        EXPECT_EQ(gPovModule == &gPowerOnImageModule, c.realPov);
        EXPECT_EQ(gPbShieldModule == &gPwrBtnShieldModule, c.realShield);
        EXPECT_EQ(log.Contains("pov enabled"), c.realPov);
        EXPECT_EQ(log.Contains("pwrbtn shiled module enable"), c.realShield);
        // The real module's Init starts the fake watcher, and the free at the end of the round
        // stops it. The second round relies on that, as it expects the flag to be false again.
        EXPECT_EQ(fakes_.sessionRunning, c.realPov);
        // The real shield reports 1 after its Init, while the null module reports 0.
        EXPECT_EQ(gPbShieldModule->PbShieldGetState(), c.realShield ? 1 : 0);
        _FreeFunctionModules(&context);
        // Uninit on a module without state logs this line, so its absence shows that the free
        // matched what had been loaded.
        EXPECT_FALSE(log.Contains("module not inited"));
        EXPECT_FALSE(log.Contains("not implemented"));
    }
    // The pointers are process-wide and are not covered by TearDown, so they are put back to the
    // null modules for the tests that follow.
    gPovModule = &gNullPovModule;
    gPbShieldModule = &gNullPbShieldModule;
}

} // namespace
