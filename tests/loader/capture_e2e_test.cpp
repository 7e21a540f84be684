// The capture end to end: the framework host runs the driver against the simulated MCU and
// sensor, sends capture requests as the biometric service does, and the simulator places and
// lifts a finger. The answer is checked field by field, then the finger-detect state machine's
// roads through the whole stack: a fresh device's finger-up first, a second capture, temperature
// drift and a bad base, the drift timer, chip reset and electrostatic-discharge notices, the
// display and power transitions, and enrolment and identification on the captured images.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algorithm/match/alg_api.h"
#include "driver/Common/Log.h"
#include "driver/Contract/LogicTable.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/ReqImpl.h"
#include "loader/capture_stack.h"
#include "loader/capture_stack_fixture.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/framework.h"
#include "platform/registry.h"
#include "sim/sim_test_settings.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"
#include "support/test_data.h"

namespace {

using diro::test::CaptureStack;
using diro::test::DebugCapture;
using platform::host::PendingIo;

constexpr DWORD kWaitMs = 20000;
constexpr UINT32 kAnswer = 110448;
constexpr UINT32 kPayload = 156; // absolute offset of the driver's image record
constexpr std::uint8_t kArmDown = 0x32;
constexpr std::uint8_t kArmUp = 0x34;

UINT32 U32(const std::vector<BYTE>& b, size_t at)
{
    return platform::LoadLe32(b.data() + at);
}

UINT16 U16(const std::vector<BYTE>& b, size_t at)
{
    return platform::LoadLe16(b.data() + at);
}

class CaptureEndToEnd : public diro::test::CaptureStackTest {
protected:
    bool WaitReadyForFinger() { return stack.WaitReadyForFinger(kWaitMs); }
    // Places the finger once the logic waits for it, and waits for the request's answer.
    void PlaceFingerFor(const PendingIo& io)
    {
        ASSERT_TRUE(WaitReadyForFinger()) << log.Text();
        stack.Sim().FingerDown();
        ASSERT_TRUE(io.Wait(kWaitMs)) << log.Text();
    }
    // Waits until the log holds `count` lines with the text.
    bool WaitForLines(const std::string& text, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (log.Matching(text).size() < count)
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
    // One whole capture: the request, the finger placed and lifted again; the answer.
    std::vector<BYTE> CaptureOnce()
    {
        const PendingIo io = stack.Capture(2);
        PlaceFingerFor(io);
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
        EXPECT_TRUE(stack.WaitArmed(kArmUp)) << log.Text();
        stack.Sim().FingerUp();
        // The finger-up's handling ends with finger-down armed again.
        EXPECT_TRUE(stack.WaitArmed(kArmDown)) << log.Text();
        return io.Output();
    }
    // A capture request that waits with the chip armed for finger-down.
    PendingIo PendingCapture()
    {
        PendingIo io = stack.Capture(2);
        EXPECT_TRUE(WaitReadyForFinger()) << log.Text();
        return io;
    }
    // A finger-down report of the chip with no finger on the sensor.
    void ReportFingerDown() { stack.Sim().SendFingerDetect(kArmDown, 2, 0); }
    LogicContext* Logic() { return stack.Logic(); }
};

TEST_F(CaptureEndToEnd, FreshDeviceWaitsForTheFingerToLeaveThenAnswersTheCaptureRecord)
{
    // No base file: the image base is not trusted yet, so the request arms finger-up first. A
    // finger already on the sensor is not captured: it must leave and come again.
    stack.Sim().FingerDown();
    const PendingIo io = stack.Capture(2);
    ASSERT_TRUE(stack.WaitArmed(kArmUp)) << log.Text();
    EXPECT_FALSE(io.Wait(200));
    stack.Sim().FingerUp();
    PlaceFingerFor(io);
    // The finger must leave before the next capture.
    EXPECT_TRUE(stack.WaitArmed(kArmUp)) << log.Text();

    ASSERT_EQ(io.Status(), STATUS_SUCCESS);
    ASSERT_EQ(io.Information(), kAnswer);
    const std::vector<BYTE> a = io.Output();
    const UINT32 w = 108, h = 88;
    EXPECT_EQ(U32(a, 0), kAnswer);
    EXPECT_EQ(U32(a, 4), 0u);
    EXPECT_EQ(U32(a, 8), 1u) << "sensor status: accept";
    EXPECT_EQ(U32(a, 16), 110424u);
    const UINT32 descriptors[] = {48, 32, 110344, 80, 0, 136, 0, 0};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(U32(a, 20 + 4 * i), descriptors[i]) << "BIR descriptor " << i;
    EXPECT_EQ(U16(a, 52), 0x07C0);
    EXPECT_EQ(U16(a, 92), 27);
    EXPECT_EQ(U16(a, 94), 0x401);
    EXPECT_EQ(platform::LoadLe64(a.data() + 100), 56u);
    EXPECT_EQ(U32(a, 108), 0x46495200u);
    EXPECT_EQ(U16(a, 120), 11) << "the Fn model's type index";
    for (size_t at = 124; at < 132; at += 4) {
        EXPECT_EQ(U16(a, at), w);
        EXPECT_EQ(U16(a, at + 2), h);
    }
    EXPECT_EQ(U32(a, 140), 110304u);
    EXPECT_EQ(U16(a, 144), w);
    EXPECT_EQ(U16(a, 146), h);

    // The driver's record: the first answer after the image base was taken flags it (bit 0).
    EXPECT_EQ(a[kPayload], 0x5B);
    EXPECT_EQ(U16(a, kPayload + 2), w);
    EXPECT_EQ(U16(a, kPayload + 4), h);
    EXPECT_EQ(a[kPayload + 8], 8) << "bits per pixel";
    EXPECT_EQ(a[kPayload + 9], 1) << "channels";
    EXPECT_EQ(U32(a, kPayload + 16), w * h);
    EXPECT_EQ(U32(a, kPayload + 20), w * h * 2);
    EXPECT_EQ(U16(a, kPayload + 24), 1);
    const std::vector<BYTE> otp = stack.Sim().ChipOtp();
    EXPECT_EQ(U32(a, kPayload + 28), static_cast<UINT32>(otp[28] << 16 | otp[27] << 8 | otp[26]));
    const UINT8 quality = a[kPayload + 32], coverage = a[kPayload + 33];
    EXPECT_GT(quality, 0);
    EXPECT_LE(quality, 100);
    EXPECT_GT(coverage, 50) << "the finger covers the sensor";
    EXPECT_LE(coverage, 100);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + kPayload + 36), 4), "sgmi");
    // The raw frame, the image base behind it and the preprocessed image are all there.
    auto nonZero = [&](size_t from, size_t count) {
        size_t n = 0;
        for (size_t i = from; i < from + count; ++i)
            n += a[i] != 0;
        return n;
    };
    EXPECT_GT(nonZero(kPayload + 40, w * h * 2), w * h);
    EXPECT_GT(nonZero(kPayload + 40 + w * h * 2, w * h * 2), w * h);
    EXPECT_GT(nonZero(60596, w * h), w * h / 4);
    EXPECT_EQ(nonZero(60596 + w * h, 30200 - w * h), 0u);
    EXPECT_EQ(U16(a, 110432), 0xFFF) << "the chip's touch flags of the finger-down event";
}

TEST_F(CaptureEndToEnd, SecondCaptureWaitsForTheFingerToLeaveFirst)
{
    const std::vector<BYTE> first = CaptureOnce();
    ASSERT_EQ(first.size(), kAnswer);
    EXPECT_EQ(first[kPayload], 0x5B);
    // Two finger-ups that found the sensor void (one before the capture, one after it) took the
    // image base twice; the second made the bases trusted.
    EXPECT_EQ(Logic()->isBaseValid, 1u);

    // The finger lies on the sensor again before the request: it is not captured until it left.
    stack.Sim().FingerDown();
    ASSERT_TRUE(WaitForLines("no pending request, skip", 1)) << log.Text();
    ASSERT_TRUE(stack.WaitArmed(kArmUp));
    const PendingIo io = stack.Capture(2);
    EXPECT_FALSE(io.Wait(300));
    stack.Sim().FingerUp();
    PlaceFingerFor(io);
    ASSERT_EQ(io.Information(), kAnswer);
    // The image base taken at the last finger-up is new to this answer.
    EXPECT_EQ(io.Output()[kPayload], 0x5B);
    ASSERT_TRUE(stack.WaitArmed(kArmUp));
    stack.Sim().FingerUp();
    ASSERT_TRUE(stack.WaitArmed(kArmDown));

    const std::vector<BYTE> third = CaptureOnce();
    ASSERT_EQ(third.size(), kAnswer);
    EXPECT_EQ(third[kPayload], 0x5A) << "no new image base since the last answer";
}

// The finger-down results other than a finger keep the request waiting; each sends the state
// machine on its own road before a finger completes the capture.
TEST_F(CaptureEndToEnd, TemperatureDriftRenewsTheBasesAndTheRequestStaysPending)
{
    const PendingIo io = PendingCapture();
    stack.Sim().SetFrameDrift(150);
    ReportFingerDown();
    ASSERT_TRUE(log.WaitFor("detected temperature drift")) << log.Text();
    // The bases of the start-up, then the new ones, and finger-down armed again.
    ASSERT_TRUE(WaitForLines("UpdateAllBase end", 2));
    ASSERT_TRUE(WaitForLines("HandleFdtDown end", 1));
    EXPECT_EQ(stack.Sim().ArmedFingerDetect(), kArmDown);
    EXPECT_FALSE(io.Completed());
    // The new image base was taken directly: the next finger waits for a finger-up first.
    EXPECT_EQ(Logic()->isImageBaseValid, 0u);
    stack.Sim().FingerDown();
    ASSERT_TRUE(log.WaitFor("image base not valid, wait fdt up")) << log.Text();
    stack.Sim().FingerUp();
    PlaceFingerFor(io);
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(stack.WaitArmed(kArmUp));
}

TEST_F(CaptureEndToEnd, BadBaseIsRenewedAtTheNextFingerUp)
{
    const PendingIo io = PendingCapture();
    // A reading far above the base: the base itself is taken for bad.
    stack.Sim().SetFrameDrift(400);
    ReportFingerDown();
    ASSERT_TRUE(log.WaitFor("image base is invalid")) << log.Text();
    // Finger-up is armed, and the finger is off: its report renews the image and navigation bases.
    ASSERT_TRUE(log.WaitFor("HandleFdtUp end")) << log.Text();
    EXPECT_TRUE(log.Contains("update image base"));
    EXPECT_FALSE(io.Completed());
    PlaceFingerFor(io);
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(stack.WaitArmed(kArmUp));
}

TEST_F(CaptureEndToEnd, DriftTimerFindsTheDriftWhileTheFingerIsAwaitedToLeave)
{
    // Something on the sensor that does not change its reading keeps the finger-up from coming.
    diro::sim::SimGreyImage blank;
    blank.width = 108;
    blank.height = 88;
    blank.pixels.assign(108 * 88, 255);
    stack.Sim().UseImage(blank);
    stack.Sim().FingerDown();
    // A finger-down without a request: finger-up is armed and the drift timer started.
    ReportFingerDown();
    ASSERT_TRUE(log.WaitFor("no pending request, skip")) << log.Text();
    ASSERT_TRUE(stack.WaitArmed(kArmUp));
    stack.Sim().SetFrameDrift(150);
    platform::ClockSetScale(10);
    // The timer renews the bases and arms finger-down; waitingFdtUp stays, so the chip's next
    // finger-down is skipped and finger-up is armed again with the timer restarted.
    const bool drift = log.WaitFor("detected temperature drift", std::chrono::seconds(30));
    const bool skipped = log.WaitFor("waiting fdt up, skip", std::chrono::seconds(30));
    platform::ClockSetScale(1);
    ASSERT_TRUE(drift) << log.Text();
    EXPECT_TRUE(skipped);
    EXPECT_EQ(Logic()->waitingFdtUp, 1u);
    EXPECT_TRUE(stack.WaitArmed(kArmUp));
}

TEST_F(CaptureEndToEnd, ChipResetAndElectrostaticNoticeDownloadTheConfigurationAndRearm)
{
    const PendingIo io = PendingCapture();
    struct Case {
        const char* what;
        std::function<void()> send;
        const char* line;
    } cases[] = {
        // An interrupt status the model knows as no other event: the chip was reset.
        {"chip reset", [&] { stack.Sim().SendFingerDetect(kArmDown, 0x400, 0); }, "HandleChipReset"},
        // The MCU's notice of an electrostatic discharge: the chip is reset, its id checked.
        {"esd notice", [&] { stack.Sim().SendNotice(16); }, "irq status: 0x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t downloads = stack.Sim().CommandCount(0x90);
        const size_t arms = stack.Sim().CommandCount(kArmDown);
        c.send();
        ASSERT_TRUE(log.WaitFor(c.line)) << log.Text();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stack.Sim().CommandCount(kArmDown) == arms && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(stack.Sim().CommandCount(0x90), downloads + 1) << "configuration downloaded again";
        EXPECT_EQ(stack.Sim().CommandCount(kArmDown), arms + 1) << "finger-down armed again";
        EXPECT_FALSE(io.Completed());
    }
    PlaceFingerFor(io);
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(stack.WaitArmed(kArmUp));
}

TEST_F(CaptureEndToEnd, DisplayOffSkipsTheFingerAndDisplayOnRearms)
{
    const PendingIo io = PendingCapture();
    // What the display-state notification calls.
    stack.Interf()->EvtScreenOnOff(Logic(), 0);
    EXPECT_EQ(Logic()->isScreenOff, 1u);
    ReportFingerDown();
    ASSERT_TRUE(log.WaitFor("display(screen) is off, skip")) << log.Text();
    EXPECT_TRUE(stack.WaitArmed(kArmDown));
    stack.Interf()->EvtScreenOnOff(Logic(), 2);
    EXPECT_TRUE(log.Contains("display is dimmed"));
    EXPECT_EQ(Logic()->isScreenOff, 1u);
    stack.Interf()->EvtScreenOnOff(Logic(), 1);
    EXPECT_EQ(Logic()->isScreenOff, 0u);
    EXPECT_TRUE(log.Contains("recover switch to fdt down"));
    PlaceFingerFor(io);
    EXPECT_EQ(io.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(stack.WaitArmed(kArmUp));
}

// Power transitions with a capture waiting: the request survives the transition (the queue holds
// it meanwhile) and completes once the logic has started again.
TEST_F(CaptureEndToEnd, PendingCaptureCompletesAfterSleepIdleAndHibernation)
{
    struct Case {
        const char* what;
        bool idle;
        POWER_ACTION action;      // of the transition and of the resume
        std::uint64_t handshakes; // secure-channel handshakes by the end
    } cases[] = {
        // Sleep: the secure channel is closed and opened again at resume.
        {"sleep", false, PowerActionSleep, 2},
        // S0 idle: nothing was lost, the resume only re-arms the chip.
        {"s0 idle", true, PowerActionNone, 2},
        // Hibernation: as sleep (the request is cancelled only under Modern Standby).
        {"hibernate", false, PowerActionHibernate, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PendingIo io = PendingCapture();
        platform::host::Framework& host = stack.Host();
        ASSERT_EQ(c.idle ? host.IdleS0() : host.ExitD0(c.action, WdfPowerDeviceD3), STATUS_SUCCESS);
        EXPECT_FALSE(io.Completed());
        EXPECT_EQ(Logic()->started, 0u);
        ASSERT_EQ(host.EnterD0(c.action, WdfPowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(stack.WaitStarted(kWaitMs)) << log.Text();
        PlaceFingerFor(io);
        EXPECT_EQ(io.Status(), STATUS_SUCCESS);
        EXPECT_EQ(io.Information(), kAnswer);
        EXPECT_TRUE(stack.WaitArmed(kArmUp));
        stack.Sim().FingerUp();
        EXPECT_EQ(stack.Sim().Counters().tlsHandshakes, c.handshakes);
    }
}

// The whole chain from the simulated sensor to the matcher: eight captures of one print placed
// at shifted positions enrol a finger, and a ninth capture of it is identified.
TEST_F(CaptureEndToEnd, EnrolsFromEightCapturesAndIdentifiesANinth)
{
    diro::sim::SimGreyImage print;
    std::string why;
    const bool loaded =
        diro::sim::SimImageLoad(fingerprintDataDir() + "/fvc2002_db1_b/101_1.tif", &print, &why);
    DIRO_REQUIRE_PRINTS(loaded);
    // A window of the sensor's size cut from the print, moved by (dx, dy) from its centre.
    auto placed = [&](int dx, int dy) {
        diro::sim::SimGreyImage window;
        window.width = 108;
        window.height = 88;
        const int x0 = (print.width - 108) / 2 + dx, y0 = (print.height - 88) / 2 + dy;
        for (int y = 0; y < 88; ++y)
            for (int x = 0; x < 108; ++x)
                window.pixels.push_back(print.pixels[static_cast<size_t>(y0 + y) * print.width + x0 + x]);
        return window;
    };
    // The preprocessed image of an answer, as the matcher takes it: pixels, quality, coverage.
    struct Processed {
        std::vector<BYTE> pixels;
        AlgImageData record;
    };
    auto processed = [](const std::vector<BYTE>& answer) {
        auto image = std::make_unique<Processed>();
        image->pixels.assign(answer.begin() + 60596, answer.begin() + 60596 + 108 * 88);
        AlgImageData& d = image->record;
        d = {};
        d.data = image->pixels.data();
        d.cols = 108;
        d.rows = 88;
        d.bits = 8;
        d.channels = 1;
        d.frame_count = 1;
        d.length = static_cast<UINT32>(image->pixels.size());
        d.quality = answer[kPayload + 32];
        d.coverage = answer[kPayload + 33];
        return image;
    };
    const int shifts[8][2] = {{0, 0}, {-12, 0}, {12, 0}, {0, -10}, {0, 10}, {-10, -8}, {10, 8}, {8, -8}};
    uint32_t capacity = 50;
    EnrolSession* session = enrolStartEx(&capacity);
    ASSERT_NE(session, nullptr);
    for (const auto& shift : shifts) {
        stack.Sim().UseImage(placed(shift[0], shift[1]));
        const auto image = processed(CaptureOnce());
        QualityResult q = {};
        EXPECT_EQ(enrolAddImage(session, &image->record, nullptr, nullptr, &q), 0u);
    }
    EXPECT_EQ(session->progress, 100u) << session->accepted << " of " << session->needed << " accepted";
    TemplateHandle* enrolled = nullptr;
    ASSERT_EQ(enrolGetTemplate(session, &enrolled), 0u);
    stack.Sim().UseImage(placed(4, 4));
    const auto ninth = processed(CaptureOnce());
    int32_t index = -1, score = 0;
    QualityResult q = {};
    EXPECT_EQ(identifyImage(&ninth->record, nullptr, &enrolled, 1, &index, &score, &q, 0, 0, nullptr), 0u);
    EXPECT_EQ(index, 0) << "score " << score;
    enrolFinish(session);
}

// Without its secure channel the logic is not reported started: a capture request then waits for
// a start that does not come, and nothing is armed.
TEST(CaptureStartUp, SecureChannelThatDoesNotStartLeavesTheLogicStopped)
{
    diro::test::TempRoot root;
    platform::RegistryForgetForTest();
    ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    DebugCapture log;
    CaptureStack stack;
    stack.Sim().SetTlsSilent(true);
    std::string why;
    EXPECT_FALSE(stack.Up(&why, 0));
    ASSERT_TRUE(
        log.WaitFor("the secure channel did not start, the logic is not started", std::chrono::seconds(60)))
        << log.Text();
    ASSERT_TRUE(log.WaitFor("InitThread end")) << log.Text();
    ASSERT_NE(stack.Logic(), nullptr);
    EXPECT_EQ(stack.Logic()->started, 0u);
    EXPECT_FALSE(stack.WaitStarted(0));
    EXPECT_EQ(stack.Sim().CommandCount(0x90), 0u) << "no configuration without the channel";
    stack.Down();
    EXPECT_TRUE(stack.FaultLines().empty()) << ::testing::PrintToString(stack.FaultLines());
    platform::RegistryForgetForTest();
}

} // namespace
