// diro-host test: sends one factory-test request (0x442140) as a production-line tool does, on a
// handle opened for writing by an administrator, and prints the answer; the image of a capture
// goes to a bitmap.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "driver/Contract/IoctlCodes.h"
#include "host.h"
#include "platform/endian.h"
#include "platform/host/driver_module.h"

namespace host {

const char kTestHelp[] =
    "  test COMMAND [--module PATH] [--root DIR] [--chip NAME] [--mcu-app VERSION] [-v] [--out DIR]\n"
    "        bring a USB device up and send one factory-test request (device-control code\n"
    "        0x442140) as an administrator's test tool does, then print the answer; COMMAND is\n"
    "        firmware-version, sensor-info, check-otp, gpio or capture-data (the image goes to\n"
    "        factory-capture.bmp under --out, default the current folder)\n";

namespace {

// The answer record: command id, status word, data.
constexpr size_t kAnswerSize = 712;
// Offsets in bytes from the start of the answer: the echoed id is at 0, this word at 4, and the
// data of the commands other than capture-data begins at 8.
constexpr size_t kStatusWord = 4;
constexpr size_t kImageOffset = 12;

struct FactoryCommand {
    const char* name;
    UINT32 id;
};
constexpr UINT32 kFirmwareVersion = 1;
constexpr UINT32 kSensorInfo = 5;
constexpr UINT32 kCheckOtp = 28;
constexpr UINT32 kGpio = 30;
constexpr UINT32 kCaptureData = 70;
// ParseTest matches the typed name against this table and RunTest works from the id. An entry
// added here without its own case in RunTest is sent, and just its status is printed.
constexpr FactoryCommand kCommands[] = {
    {"firmware-version", kFirmwareVersion},
    {"sensor-info", kSensorInfo},
    {"check-otp", kCheckOtp},
    {"gpio", kGpio},
    {"capture-data", kCaptureData},
};

// `command` points into kCommands, which lives as long as the program; null means that no command
// has been seen yet.
struct TestOptions {
    RunOptions run;
    const FactoryCommand* command = nullptr;
    std::string out = ".";
};

// Splits the arguments: --out and the command name are taken here, and the rest goes on to
// ParseOptions in its original order. On false, *exitCode holds the status to leave with.
bool ParseTest(const std::vector<std::string_view>& args, TestOptions* o, int* exitCode)
{
    std::vector<std::string_view> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--out") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return *exitCode = Usage("test: --out needs a value"), false;
            o->out = std::string(args[++i]);
        } else if (!a.starts_with("-") && o->command == nullptr) {
            // A first bare word that matches no name is refused at once; a second bare word goes
            // to ParseOptions with the rest.
            for (const FactoryCommand& c : kCommands)
                if (a == c.name) o->command = &c;
            if (o->command == nullptr)
                return *exitCode = Usage("test: unknown command " + std::string(a)), false;
        } else {
            // The shared options, with the value of those that take one.
            rest.push_back(a);
            // The value has to travel with its option. In `--chip X gpio`, X would otherwise be
            // taken for the command. An option at the very end is passed on without a value, for
            // ParseOptions to judge.
            const bool valued = a == "--module" || a == "--root" || a == "--mcu-app" || a == "--chip";
            if (valued && i + 1 < args.size()) rest.push_back(args[++i]);
        }
    }
    if (o->command == nullptr) return *exitCode = Usage("test: no command given"), false;
    return ParseOptions("test", rest, &o->run, exitCode);
}

// Does no bounds check: the caller must know that `at` + 4 bytes exist, which RunTest gets from
// the minimum size it gives to Send.
UINT32 U32(const std::vector<BYTE>& a, size_t at)
{
    return platform::LoadLe32(a.data() + at);
}

UINT16 U16(const std::vector<BYTE>& a, size_t at)
{
    return platform::LoadLe16(a.data() + at);
}

std::string Hex(const BYTE* data, size_t count)
{
    std::string text;
    // Room for the longest piece: a space, two hex digits and the terminator. Bytes 0A FF become
    // "0A FF".
    char byte[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof(byte), "%s%02X", i == 0 ? "" : " ", data[i]);
        text += byte;
    }
    return text;
}

// Sends the command; the answer when the request succeeded with at least `answered` bytes, after
// a line on stderr otherwise (*result then holds the exit status).
bool Send(platform::host::Framework& framework, UINT32 id, size_t outputSize, size_t answered,
          std::vector<BYTE>* answer, int* result)
{
    // The request is 16 bytes: the id in the first four, little-endian, and zeros after it.
    std::vector<BYTE> input(16, 0);
    platform::StoreLe32(input.data(), id);
    platform::host::PendingIo io =
        framework.DeviceIoControl(kIoctlFactoryTest, input, outputSize, platform::host::kAdministratorOpener);
    if (!io.Wait(kRequestWaitMs)) {
        std::fprintf(stderr,
                     "diro-host: the factory-test request %u was not completed within %u ms; cancelling it\n",
                     id, static_cast<unsigned>(kRequestWaitMs));
        io.Cancel();
        // The cancelled request gets a second bounded wait so that it can complete before `io`
        // goes out of scope. The outcome no longer matters, since the run has already failed.
        io.Wait(kRequestWaitMs);
        *result = kExitFailed;
        return false;
    }
    // A device that is not ready gets its own exit status, so a caller can tell an incomplete
    // stack from a request that failed.
    if (!NT_SUCCESS(io.Status())) {
        std::fprintf(stderr, "diro-host: the factory-test request %u failed with %s\n", id,
                     platform::host::StatusText(io.Status()).c_str());
        *result = io.Status() == STATUS_DEVICE_NOT_READY ? kExitStackIncomplete : kExitFailed;
        return false;
    }
    *answer = io.Output();
    // The size is tested first, so the id is read from an answer that is long enough; this relies
    // on `answered` being at least 4, and RunTest passes no less than 12.
    if (answer->size() < answered || U32(*answer, 0) != id) {
        std::fprintf(stderr, "diro-host: the factory-test answer %u has %u bytes, not %u\n", id,
                     static_cast<unsigned>(answer->size()), static_cast<unsigned>(answered));
        *result = kExitFailed;
        return false;
    }
    return true;
}

struct SensorInfo {
    UINT32 width = 0, height = 0;
};

void PrintSensorInfo(const std::vector<BYTE>& a, SensorInfo* sensor)
{
    // The answer stores both sizes as 16-bit words; they are widened here.
    sensor->width = U16(a, 32);
    sensor->height = U16(a, 34);
    std::printf("sensor id: %s\n", Hex(a.data() + 8, 16).c_str());
    std::printf("sensor type: %u\n", U32(a, 24));
    std::printf("chip id: 0x%X\n", U32(a, 28));
    std::printf("sensor: %u x %u pixels\n", sensor->width, sensor->height);
    std::printf("navigation: %u x %u pixels\n", U16(a, 36), U16(a, 38));
    std::printf("frame size: %u bytes\n", U16(a, 40));
}

int RunTest(platform::host::Framework& framework, const TestOptions& o)
{
    int result = kExitSuccess;
    std::vector<BYTE> a;
    const UINT32 id = o.command->id;
    // A capture takes two requests, because the output buffer must be sized from the sensor's
    // dimensions before the image is asked for.
    if (id == kCaptureData) {
        // The answer holds the image after its first 12 bytes: the sensor's size tells how large.
        SensorInfo sensor;
        if (!Send(framework, kSensorInfo, kAnswerSize, kAnswerSize, &a, &result)) return result;
        // Both sizes must be read now: the next Send replaces the contents of `a`.
        sensor.width = U16(a, 32);
        sensor.height = U16(a, 34);
        const size_t pixels = size_t{sensor.width} * sensor.height;
        // Two bytes a pixel after the 12-byte head, but never less room than the ordinary record.
        // 64 x 80 pixels need 12 + 10240 = 10252 bytes; 10 x 10 would need 212, so 712 are
        // offered. Send still demands just the 212.
        const size_t size = std::max(kAnswerSize, kImageOffset + 2 * pixels);
        if (!Send(framework, id, size, kImageOffset + 2 * pixels, &a, &result)) return result;
        const std::string path = (std::filesystem::path(o.out) / "factory-capture.bmp").string();
        if (!WriteBitmap(path, StretchRaw(a.data() + kImageOffset, static_cast<UINT32>(pixels)), sensor.width,
                         sensor.height)) {
            std::fprintf(stderr, "diro-host: %s could not be written\n", path.c_str());
            return kExitFailed;
        }
        std::printf("status: %u\nimage: %s (%u x %u pixels)\n", U32(a, kStatusWord), path.c_str(),
                    sensor.width, sensor.height);
        return kExitSuccess;
    }
    if (!Send(framework, id, kAnswerSize, kAnswerSize, &a, &result)) return result;
    std::printf("status: %u\n", U32(a, kStatusWord));
    switch (id) {
    case kFirmwareVersion: {
        // Copying exactly 64 bytes keeps the read inside the field even when it has no terminator;
        // printing then stops at the first zero byte.
        const std::string version(reinterpret_cast<const char*>(a.data() + 8), 64);
        std::printf("firmware version: %s\n", version.c_str());
        break;
    }
    case kSensorInfo: {
        SensorInfo sensor;
        PrintSensorInfo(a, &sensor);
        break;
    }
    case kCheckOtp: {
        // The data field spans bytes 8 to 71, with its length at 72 and the check result at 76. A
        // reported length of 200 is cut to 64 so that the dump does not run into those words.
        const UINT32 length = std::min<UINT32>(U32(a, 72), 64);
        std::printf("otp (%u bytes): %s\n", length, Hex(a.data() + 8, length).c_str());
        std::printf("otp check: %s\n", U32(a, 76) == 1 ? "passed" : "failed");
        break;
    }
    // This command has no data to show: its answer is the status word itself, where zero means
    // set.
    case kGpio:
        std::printf("gpio: %s\n", U32(a, kStatusWord) == 0 ? "set" : "not set");
        break;
    default:
        break;
    }
    return kExitSuccess;
}

} // namespace

int FactoryTestCommand(const std::vector<std::string_view>& args)
{
    TestOptions options;
    int exitCode = 0;
    if (!ParseTest(args, &options, &exitCode)) return exitCode;
    if (!ApplyEnvironment(options.run)) return kExitFailed;
    std::error_code ec;
    // The error code is not looked at here; the is_directory test decides, so a folder that
    // already exists passes. This happens before the driver is loaded, so a bad --out costs no
    // bring-up.
    std::filesystem::create_directories(options.out, ec);
    if (!std::filesystem::is_directory(options.out, ec)) {
        std::fprintf(stderr, "diro-host: --out %s is not a folder that can be made\n", options.out.c_str());
        return kExitFailed;
    }
    // Declared before the framework and so destroyed after it: the device behind the framework
    // outlives it.
    diro::sim::SimMcu mcu(SimConfig(options.run));
    platform::host::Framework framework;
    int result = kExitSuccess;
    if (!LoadDriver(framework, options.run, &result)) return result;
    bool incomplete = false;
    bool added = false;
    if (BringUpUsbDevice(framework, mcu, &incomplete, &added, &result)) result = RunTest(framework, options);
    // Runs after a failed bring-up too, with `added` telling whether there is a device to take
    // down.
    result = TearDown(framework, added, &incomplete, result);
    ReportDriverLog();
    return result;
}

} // namespace host
