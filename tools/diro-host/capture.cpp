// diro-host capture: the main job. The driver starts against the simulated MCU and sensor, the
// host sends capture requests as the biometric service does and plays the person at the sensor:
// it places a finger when the driver waits for one and lifts it again. Each answer's images are
// written as bitmaps.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "host.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/driver_module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "sim/sim_chip.h"
#include "sim/sim_image.h"

namespace host {

// Turns the capture arguments into options, brings the driver module up on a simulated chip and
// runs one capture after another until the count is reached or one fails. ParseCapture fills the
// options that Capture works from, and LogicStarted must succeed first because it supplies the
// sensor size that ReportCapture needs to find the pixels. For each capture the print is set on
// the chip, the request is sent, and PlayFinger moves the finger while that request is pending.
// ReportCapture then checks the answer and writes the bitmaps. Teardown follows on success and
// failure alike once the driver is loaded.
const char kCaptureHelp[] =
    "  capture [--module PATH] [--root DIR] [-v] [--image FILE]... [--count N] [--chip NAME]\n"
    "          [--mcu-app VERSION] [--out DIR] [--display-off-on]\n"
    "        load the driver module, start the driver against the simulated MCU and sensor,\n"
    "        send capture requests as the biometric service does and place and lift a finger;\n"
    "        writes the preprocessed image and the raw frame of each capture as bitmaps\n"
    "        --module PATH  driver module to load (default: " DIRO_MODULE_PATH ",\n"
    "                       for an HV-series --chip " DIRO_HV_MODULE_PATH ")\n"
    "        --root DIR     root of the driver's files and registry (sets DIRO_ROOT)\n"
    "        -v             echo the driver's debugger output to stderr\n"
    "        --image FILE   the print to place (8-bit grey BMP or TIFF; cut to the sensor's\n"
    "                       centre); given several times, the captures take them in turn\n"
    "                       (default: a print of the shared fingerprint data when it is there,\n"
    "                       else synthetic ridges)\n"
    "        --count N      number of captures (default 1, or one per --image)\n"
    "        --out DIR      where the bitmaps go (default: the current folder)\n"
    "        --display-off-on  turn the display off and on again before each capture, as when\n"
    "                       the screen sleeps and wakes; the driver is told of each change\n";

namespace {

// An answer of this size leaves 110448 - 156 - 60440 = 49852 bytes for the preprocessed image, the
// upper bound that ReportCapture holds the pixel count to.
constexpr UINT32 kAnswerSize = 110448;
constexpr UINT32 kPayload = 156;            // the driver's image record in the answer
// Offsets from here on count from the start of the payload, not of the answer. The raw frame takes
// two bytes a pixel.
constexpr UINT32 kPayloadRaw = 40;          // the raw frame, then the image base
constexpr UINT32 kPayloadProcessed = 60440; // the preprocessed image
constexpr UINT8 kFlagPreprocessed = 0x40;
constexpr UINT8 kPurposeIdentify = 2;
// Compared with what the simulated MCU reports as its armed finger detection: the first value
// means the driver waits for a finger, the second that it waits for the finger to leave.
constexpr std::uint8_t kArmDown = 0x32;
constexpr std::uint8_t kArmUp = 0x34;
constexpr int kPlacements = 5;         // tries to place the finger for one capture
constexpr DWORD kCaptureWaitMs = 5000; // after a placement
constexpr DWORD kArmWaitMs = 30000;    // for the driver to wait for a finger
constexpr UINT32 kSensorRecordSize = 24;

// Filled by ParseCapture; after it succeeds, count is at least 1, while images may still be empty,
// which makes Capture fall back to DefaultPrint.
struct CaptureOptions {
    RunOptions run;
    std::vector<std::string> images;
    int count = 0; // 0: one per image, or 1
    std::string out = ".";
    bool displayOffOn = false;
};

bool ParseCapture(const std::vector<std::string_view>& args, CaptureOptions* o, int* exitCode)
{
    // Arguments that are not capture's own are collected here in their order and left to
    // ParseOptions, which also judges unknown ones.
    std::vector<std::string_view> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--display-off-on") {
            o->displayOffOn = true;
            continue;
        }
        if (a != "--image" && a != "--count" && a != "--out") {
            rest.push_back(a);
            continue;
        }
        if (i + 1 >= args.size() || args[i + 1].empty())
            return *exitCode = Usage("capture: " + std::string(a) + " needs a value"), false;
        const std::string v(args[++i]);
        if (a == "--image") {
            o->images.push_back(v);
        } else if (a == "--out") {
            o->out = v;
        } else {
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The end pointer catches text without digits and trailing characters such as "3x"; a
            // number too large for long is clamped by strtol and so fails the upper bound.
            if (end == v.c_str() || *end != '\0' || n < 1 || n > 1000)
                return *exitCode = Usage("capture: bad --count " + v + " (1 to 1000)"), false;
            o->count = static_cast<int>(n);
        }
    }
    if (!ParseOptions("capture", rest, &o->run, exitCode)) return false;
    // Three images without --count give three captures; --count 5 with two images uses them in the
    // order 1, 2, 1, 2, 1.
    if (o->count == 0) o->count = o->images.empty() ? 1 : static_cast<int>(o->images.size());
    return true;
}

// The first print of the shared fingerprint data ($DIRO_FINGERPRINTS, else the folder the build
// knows), or "" when there is none.
std::string DefaultPrint()
{
    // A set variable wins even when it names no folder: the result is then "", without a second
    // try at the build's folder.
    const char* fromEnvironment = std::getenv("DIRO_FINGERPRINTS");
    const std::filesystem::path folder = fromEnvironment != nullptr ? fromEnvironment : DIRO_FINGERPRINT_DIR;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return "";
    std::vector<std::string> prints;
    // The error_code forms keep an unreadable folder from throwing; the walk just ends there and
    // the prints found so far still count.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The comparison is case-sensitive, so a file ending in ".BMP" is passed over.
        const std::string ext = it->path().extension().string();
        if (it->is_regular_file(ec) && (ext == ".tif" || ext == ".tiff" || ext == ".bmp"))
            prints.push_back(it->path().string());
    }
    // Directory iteration has no defined order; sorting makes the same data give the same print on
    // each run.
    std::sort(prints.begin(), prints.end());
    return prints.empty() ? "" : prints.front();
}

} // namespace

// An 8-bit grey bitmap (palette of 256 greys, rows bottom-up, each padded to 4 bytes).
bool WriteBitmap(const std::string& path, const std::vector<std::uint8_t>& grey, UINT32 width, UINT32 height)
{
    // Rounds up to a multiple of 4, as bitmap rows require: a width of 118 gives a stride of 120,
    // a width of 108 stays 108.
    const UINT32 stride = (width + 3) & ~3u;
    // File header, info header and palette: 14 + 40 + 1024 = 1078, where the pixels start. The
    // buffer begins as zeros, so header fields not stored below, such as the compression, stay 0.
    const UINT32 offset = 14 + 40 + 256 * 4;
    std::vector<std::uint8_t> b(offset + stride * height, 0);
    b[0] = 'B';
    b[1] = 'M';
    platform::StoreLe32(b.data() + 2, static_cast<UINT32>(b.size()));
    platform::StoreLe32(b.data() + 10, offset);
    platform::StoreLe32(b.data() + 14, 40);
    platform::StoreLe32(b.data() + 18, width);
    // A positive height declares the rows bottom-up, which the copy loop below has to match.
    platform::StoreLe32(b.data() + 22, height);
    platform::StoreLe16(b.data() + 26, 1);
    platform::StoreLe16(b.data() + 28, 8);
    platform::StoreLe32(b.data() + 34, stride * height);
    platform::StoreLe32(b.data() + 46, 256);
    for (UINT32 i = 0; i < 256; ++i) {
        std::uint8_t* entry = b.data() + 54 + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<std::uint8_t>(i);
    }
    // Source row 0 lands in the last stored row. The source must hold width * height bytes without
    // padding; the padding of the target rows keeps its zeros.
    for (UINT32 y = 0; y < height; ++y)
        std::copy_n(grey.begin() + static_cast<std::ptrdiff_t>(y * width), width,
                    b.begin() + offset + static_cast<std::ptrdiff_t>((height - 1 - y) * stride));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(file);
}

// The raw frame's 12-bit pixels stretched over 0 to 255 for viewing.
std::vector<std::uint8_t> StretchRaw(const BYTE* raw, UINT32 pixels)
{
    // Starting from the opposite extremes lets the first pixel set both bounds.
    UINT16 low = 0xFFFF, high = 0;
    for (UINT32 i = 0; i < pixels; ++i) {
        const UINT16 v = platform::LoadLe16(raw + 2 * i);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    std::vector<std::uint8_t> grey(pixels, 0);
    // A uniform frame has no range to stretch and stays black, which also avoids a division by
    // zero. Otherwise, with low 1000 and high 3000, a pixel of 2000 becomes 1000 * 255 / 2000 =
    // 127.
    if (high > low)
        for (UINT32 i = 0; i < pixels; ++i)
            grey[i] =
                static_cast<std::uint8_t>((platform::LoadLe16(raw + 2 * i) - low) * 255u / (high - low));
    return grey;
}

namespace {

bool WaitUntil(DWORD limitMs, const auto& done)
{
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0.
    const ULONGLONG end = GetTickCount64() + limitMs;
    while (!done()) {
        if (GetTickCount64() >= end) return false;
        Sleep(5);
    }
    return true;
}

// The person at the sensor: places the finger when the driver waits for one and lifts it when
// the driver wants it to leave first, until the request is answered. The finger is lifted at the
// end.
bool PlayFinger(diro::sim::SimMcu& mcu, const platform::host::PendingIo& io)
{
    // Each round may wait 30 s for the driver to arm, 5 s for an answer and 5 s after the lift, so
    // five rounds take at most about 200 s. A driver that never arms ends the loop in its first
    // round.
    for (int placement = 0; placement < kPlacements && !io.Completed(); ++placement) {
        // Completion also ends this wait, so a request that is refused early does not cost the
        // full arming time.
        if (!WaitUntil(kArmWaitMs, [&] { return io.Completed() || mcu.ArmedFingerDetect() == kArmDown; }))
            break;
        mcu.FingerDown();
        if (io.Wait(kCaptureWaitMs)) break;
        mcu.FingerUp();
        // The outcome is ignored on purpose: whether the driver is ready for another finger is
        // settled by the arming wait of the next round.
        WaitUntil(kCaptureWaitMs, [&] { return io.Completed() || mcu.ArmedFingerDetect() != kArmUp; });
    }
    // Asks for the final state without waiting, since the loop can end by an answer, by a timeout
    // or by running out of placements.
    const bool answered = io.Wait(0);
    // Needed after the early break on an answer, which leaves the finger on the sensor; the next
    // capture has to start with it lifted.
    mcu.FingerUp();
    return answered;
}

// The display goes off and comes on again, as the power manager tells the driver. False after a
// line on stderr when the driver took no notification.
bool CycleDisplay(platform::host::Framework& framework, int number)
{
    // Both changes are sent before either result is checked, so the display is left on even when
    // the first one reached nobody.
    const size_t off = framework.NotifyDisplayState(0);
    const size_t on = framework.NotifyDisplayState(1);
    if (off == 0 || on == 0) {
        std::fprintf(stderr, "diro-host: capture %d: the driver is registered for no display notification\n",
                     number);
        return false;
    }
    std::printf("display turned off and on before capture %d\n", number);
    return true;
}

struct SensorSize {
    UINT32 width = 0, height = 0;
};

// The private sensor-attribute request answers its full record once the logic has started.
bool LogicStarted(platform::host::Framework& framework, SensorSize* size)
{
    platform::host::PendingIo io = framework.DeviceIoControl(kIoctlGetSensorAttribute, {}, kSensorRecordSize);
    if (!io.Wait(kRequestWaitMs)) {
        // A request that timed out is cancelled and then waited for again, to give the
        // cancellation time to finish before the request object goes away.
        io.Cancel();
        io.Wait(kRequestWaitMs);
        return false;
    }
    // A success status alone is not enough: a shorter record counts as a logic that has not
    // started.
    if (!NT_SUCCESS(io.Status()) || io.Information() != kSensorRecordSize) return false;
    const std::vector<BYTE> record = io.Output();
    // Height comes before width in the record. Each is a single byte, so the pixel count stays at
    // or below 255 * 255 = 65025.
    size->height = record[5];
    size->width = record[6];
    return size->width != 0 && size->height != 0;
}

// The print's name without folder and extension, for the bitmap names: "prints/a1.tif" gives "a1",
// and capture 2 then writes "capture-2-a1.bmp".
std::string Stem(const std::string& path)
{
    return path.empty() ? "synthetic" : std::filesystem::path(path).stem().string();
}

// One answer: its result, quality and coverage, and the two bitmaps. False when it is no capture.
bool ReportCapture(int number, const std::string& print, const std::vector<BYTE>& a, const SensorSize& size,
                   const std::string& out)
{
    const UINT32 hresult = platform::LoadLe32(a.data() + 4);
    const UINT32 sensorStatus = platform::LoadLe32(a.data() + 8);
    const UINT32 pixels = size.width * size.height;
    // The size test stands first so that the unsigned subtraction at the end cannot wrap. The last
    // test covers the raw frame too: with at most 49852 pixels its two bytes each end before the
    // answer does.
    if (a.size() < kAnswerSize || hresult != 0 || kPayloadProcessed + pixels > a.size() - kPayload) {
        std::fprintf(stderr, "diro-host: capture %d: result 0x%08X, sensor status %u: no image\n", number,
                     hresult, sensorStatus);
        return false;
    }
    const BYTE* payload = a.data() + kPayload;
    const UINT8 flags = payload[0];
    std::printf("capture %d (%s): result 0x%08X, sensor status %u, quality %u, coverage %u\n", number,
                print.empty() ? "synthetic ridges" : print.c_str(), hresult, sensorStatus, payload[32],
                payload[33]);
    const std::string base =
        (std::filesystem::path(out) / ("capture-" + std::to_string(number) + "-" + Stem(print))).string();
    bool ok = true;
    // A missing preprocessed image is reported but is no failure; the raw frame is still written
    // and decides the result.
    if ((flags & kFlagPreprocessed) != 0) {
        const std::vector<std::uint8_t> image(payload + kPayloadProcessed,
                                              payload + kPayloadProcessed + pixels);
        const std::string path = base + ".bmp";
        ok = WriteBitmap(path, image, size.width, size.height) && ok;
        std::printf("  preprocessed image: %s\n", path.c_str());
    } else {
        std::printf("  preprocessed image: none (the preprocessing failed)\n");
    }
    const std::string rawPath = base + "-raw.bmp";
    // WriteBitmap stands left of && so that the raw frame is written even when the first bitmap
    // failed.
    ok = WriteBitmap(rawPath, StretchRaw(payload + kPayloadRaw, pixels), size.width, size.height) && ok;
    std::printf("  raw frame: %s\n", rawPath.c_str());
    if (!ok)
        std::fprintf(stderr, "diro-host: capture %d: a bitmap could not be written under %s\n", number,
                     out.c_str());
    return ok;
}

int Capture(const CaptureOptions& o)
{
    if (!ApplyEnvironment(o.run)) return kExitFailed;
    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    // The folder test decides, not the error of the creation, so a folder that already exists is
    // accepted.
    if (!std::filesystem::is_directory(o.out, ec)) {
        std::fprintf(stderr, "diro-host: --out %s is not a folder that can be made\n", o.out.c_str());
        return kExitFailed;
    }
    std::vector<std::string> prints = o.images;
    // Keeps the list non-empty, which the modulo in the capture loop relies on; an empty name in
    // it stands for the synthetic ridges.
    if (prints.empty()) prints.push_back(DefaultPrint());
    diro::sim::SimMcu mcu(SimConfig(o.run));
    // Tries every print before the driver is loaded, so that a bad file stops the run early. The
    // decoded image is dropped; the chip loads the file by its path before each capture.
    for (const std::string& print : prints) {
        std::string why;
        diro::sim::SimGreyImage image;
        if (!print.empty() && !diro::sim::SimImageLoad(print, &image, &why)) {
            std::fprintf(stderr, "diro-host: --image %s: %s\n", print.c_str(), why.c_str());
            return kExitFailed;
        }
    }

    // Declared after the chip and so destroyed before it: the chip outlives the framework that was
    // brought up with it.
    platform::host::Framework framework;
    int result = kExitSuccess;
    if (!LoadDriver(framework, o.run, &result)) return result;
    bool incomplete = false;
    bool added = false;
    bool logicMissing = false;
    if (BringUpUsbDevice(framework, mcu, &incomplete, &added, &result)) {
        SensorSize size;
        if (!LogicStarted(framework, &size)) {
            logicMissing = true;
            // Leaves result alone; the missing logic reaches the exit status only through this
            // flag, which is handed to TearDown.
            incomplete = true;
        } else {
            for (int n = 1; n <= o.count && result == kExitSuccess; ++n) {
                // Captures count from 1, prints from 0: with three prints, capture 4 takes index 3
                // % 3 = 0, the first again.
                const std::string& print = prints[static_cast<std::size_t>(n - 1) % prints.size()];
                std::string why;
                if (print.empty())
                    mcu.UseSyntheticImage();
                else
                    mcu.LoadImage(print, &why);
                // A 32-byte request that starts with its own size; the bytes not set here stay
                // zero.
                const std::vector<BYTE> input = [] {
                    std::vector<BYTE> p(32, 0);
                    platform::StoreLe32(p.data(), 32);
                    p[4] = kPurposeIdentify;
                    platform::StoreLe16(p.data() + 6, kFormatOwnerAnsi381);
                    platform::StoreLe16(p.data() + 8, kFormatTypeAnsi381);
                    p[28] = 0x20; // raw data
                    return p;
                }();
                if (o.displayOffOn && !CycleDisplay(framework, n)) {
                    result = kExitFailed;
                    break;
                }
                // The request has to be pending before the finger is played, because PlayFinger
                // waits for the arming that the driver does for it.
                const platform::host::PendingIo io =
                    framework.DeviceIoControl(kIoctlCaptureData, input, kAnswerSize);
                if (!PlayFinger(mcu, io)) {
                    std::fprintf(stderr, "diro-host: capture %d was not answered; cancelling it\n", n);
                    io.Cancel();
                    io.Wait(kRequestWaitMs);
                    result = kExitFailed;
                } else if (!NT_SUCCESS(io.Status())) {
                    std::fprintf(stderr, "diro-host: capture %d failed with %s\n", n,
                                 platform::host::StatusText(io.Status()).c_str());
                    result = kExitFailed;
                } else if (!ReportCapture(n, print, io.Output(), size, o.out)) {
                    result = kExitFailed;
                }
            }
        }
    }
    // Runs for a failed bring-up and a failed capture as well, and takes the result so far so that
    // it can return the final one.
    result = TearDown(framework, added, &incomplete, result);
    // The log is complete once the driver is gone: only then is it pointed at, or its absence told.
    std::string where, why;
    const bool logged = DriverLog(&where, &why);
    if (logicMissing)
        std::fprintf(stderr,
                     "diro-host: the device came up over USB with the simulated MCU, but the driver's start-up "
                     "did not start a sensor logic (%s), so no capture was made.\n",
                     logged ? ("the driver's log " + where + " says where it stopped").c_str()
                            : ("the driver wrote no log at " + where + ": " + why).c_str());
    else if (!logged)
        std::fprintf(stderr, "diro-host: the driver wrote no log at %s: %s\n", where.c_str(), why.c_str());
    return result;
}

} // namespace

// When parsing ends the command, its exit code is passed on and no driver is loaded.
int CaptureCommand(const std::vector<std::string_view>& args)
{
    CaptureOptions options;
    int exitCode = 0;
    if (!ParseCapture(args, &options, &exitCode)) return exitCode;
    return Capture(options);
}

} // namespace host
