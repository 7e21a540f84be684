// diro-host: the command line that runs the driver module as the framework host would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/driver_module.h"
#include "platform/host/framework.h"
#include "platform/utf.h"

namespace {

// Exit statuses, listed in the help text.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStackIncomplete = 3;

// How long the host waits for a request it sent (process-clock ms).
constexpr DWORD kRequestWaitMs = 60000;

constexpr char kHelp[] = "usage: diro-host COMMAND [OPTIONS]\n"
                         "\n"
                         "Runs the driver module libdiro.so as the framework host does.\n"
                         "\n"
                         "commands:\n"
                         "  capture [--module PATH] [--root DIR] [-v]\n"
                         "        load the driver module, start the driver and capture one image\n"
                         "        --module PATH  driver module to load (default: " DIRO_MODULE_PATH ")\n"
                         "        --root DIR     root of the driver's files and registry (sets DIRO_ROOT)\n"
                         "        -v             echo the driver's debugger output to stderr\n"
                         "  attributes [--module PATH] [--root DIR] [-v]\n"
                         "        bring a USB device up and print the sensor attributes record the driver\n"
                         "        answers (device-control code 0x440004), then remove the device\n"
                         "  --help, -h\n"
                         "        show this text\n"
                         "\n"
                         "exit status:\n"
                         "  0  a capture was made, or the attributes record was printed\n"
                         "  1  the module could not be loaded or the driver failed\n"
                         "  2  unknown command or option\n"
                         "  3  the stack stops before the result: a part of it is not built yet\n";

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "diro-host: %s\n", problem.c_str());
    std::fputs(kHelp, stderr);
    return kExitUsage;
}

struct RunOptions {
    std::string module = DIRO_MODULE_PATH;
    std::string root;
    bool verbose = false;
};

// Sets DIRO_ROOT and the verbosity switch; false after a line on stderr when the root is bad.
bool ApplyEnvironment(const RunOptions& options)
{
    if (!options.root.empty()) {
        std::error_code ec;
        const std::filesystem::path root = std::filesystem::absolute(options.root, ec);
        if (ec) {
            std::fprintf(stderr, "diro-host: bad --root %s: %s\n", options.root.c_str(),
                         ec.message().c_str());
            return false;
        }
        ::setenv("DIRO_ROOT", root.c_str(), 1);
    }
    // The module has its own copy of the platform layer; the environment reaches both.
    if (options.verbose) ::setenv("DIRO_DEBUG_OUTPUT", "1", 1);
    return true;
}

int Capture(const RunOptions& options)
{
    if (!ApplyEnvironment(options)) return kExitFailed;
    platform::host::Framework framework;
    const NTSTATUS status = framework.LoadModule(options.module);
    const std::string text = platform::host::StatusText(status);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_UNSUCCESSFUL) {
        if (!framework.ErrorText().empty() &&
            framework.ErrorText().find(platform::wdf::kDriverEntrySymbol) != 0) {
            std::fprintf(stderr, "diro-host: %s\n", framework.ErrorText().c_str());
            return kExitFailed;
        }
    }
    framework.UnloadDriver();

    if (status == STATUS_NOT_IMPLEMENTED) {
        std::fprintf(stderr,
                     "diro-host: DriverEntry returned %s; the driver does not create its device yet, so no "
                     "capture was made.\n",
                     text.c_str());
        return kExitStackIncomplete;
    }
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "diro-host: %s returned %s; the driver did not start, so no capture was made.\n",
                     platform::wdf::kDriverEntrySymbol, text.c_str());
        return kExitFailed;
    }
    std::fprintf(stderr,
                 "diro-host: DriverEntry returned %s; the host does not offer the driver a device yet, so no "
                 "capture was made.\n",
                 text.c_str());
    return kExitStackIncomplete;
}

// Reads the options shared by the commands; a usage failure returns its exit status in *exitCode.
bool ParseOptions(const char* command, const std::vector<std::string_view>& args, RunOptions* options,
                  int* exitCode)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-v") {
            options->verbose = true;
        } else if (arg == "--module" || arg == "--root") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                *exitCode = Usage(std::string(command) + ": " + std::string(arg) + " needs a value");
                return false;
            }
            (arg == "--module" ? options->module : options->root) = std::string(args[++i]);
        } else {
            *exitCode = Usage(std::string(command) + ": unknown option " + std::string(arg));
            return false;
        }
    }
    return true;
}

int CaptureCommand(const std::vector<std::string_view>& args)
{
    RunOptions options;
    int exitCode = 0;
    if (!ParseOptions("capture", args, &options, &exitCode)) return exitCode;
    return Capture(options);
}

// The sensor attributes record of the driver's answer to 0x440004.
constexpr ULONG kIoctlGetAttributes = 0x440004;
constexpr size_t kAttributesSize = 1580;

ULONG ReadU32(const std::vector<BYTE>& b, size_t at)
{
    return static_cast<ULONG>(b[at]) | static_cast<ULONG>(b[at + 1]) << 8 |
           static_cast<ULONG>(b[at + 2]) << 16 | static_cast<ULONG>(b[at + 3]) << 24;
}

USHORT ReadU16(const std::vector<BYTE>& b, size_t at)
{
    return static_cast<USHORT>(b[at] | b[at + 1] << 8);
}

// A wide string field of 256 characters, up to its first NUL.
std::string ReadWide(const std::vector<BYTE>& b, size_t at)
{
    std::u16string text;
    for (size_t i = 0; i < 256; ++i) {
        const auto c = static_cast<char16_t>(ReadU16(b, at + 2 * i));
        if (c == 0) break;
        text.push_back(c);
    }
    return platform::ToUtf8(text);
}

void PrintAttributes(const std::vector<BYTE>& b)
{
    std::printf("PayloadSize: %u\n", ReadU32(b, 0));
    std::printf("WinBioHresult: 0x%08X\n", ReadU32(b, 4));
    std::printf("WinBioVersion: %u.%u\n", ReadU32(b, 8), ReadU32(b, 12));
    std::printf("SensorType: %u\n", ReadU32(b, 16));
    std::printf("SensorSubType: %u\n", ReadU32(b, 20));
    std::printf("Capabilities: 0x%X\n", ReadU32(b, 24));
    std::printf("ManufacturerName: %s\n", ReadWide(b, 28).c_str());
    std::printf("ModelName: %s\n", ReadWide(b, 540).c_str());
    std::printf("SerialNumber: %s\n", ReadWide(b, 1052).c_str());
    std::printf("FirmwareVersion: %u.%u\n", ReadU32(b, 1564), ReadU32(b, 1568));
    std::printf("SupportedFormatEntries: %u\n", ReadU32(b, 1572));
    std::printf("SupportedFormat: owner %u, type 0x%X\n", ReadU16(b, 1576), ReadU16(b, 1578));
}

// Runs one Plug and Play or power step; a failure is told plainly. A step the driver answers
// with "not implemented" is a part not built yet: the walk goes on so that what exists can
// answer, and the command ends with kExitStackIncomplete.
bool Step(const char* name, NTSTATUS status, bool* incomplete)
{
    if (NT_SUCCESS(status)) return true;
    std::fprintf(stderr, "diro-host: %s returned %s\n", name, platform::host::StatusText(status).c_str());
    if (status == STATUS_NOT_IMPLEMENTED) {
        *incomplete = true;
        return true;
    }
    return false;
}

int Attributes(const RunOptions& options)
{
    if (!ApplyEnvironment(options)) return kExitFailed;
    platform::host::HostOptions hostOptions;
    hostOptions.PassNotImplementedSteps = true;
    platform::host::Framework framework(hostOptions);
    const NTSTATUS entry = framework.LoadModule(options.module);
    if (!NT_SUCCESS(entry)) {
        if (framework.ErrorText().find(platform::wdf::kDriverEntrySymbol) != 0) {
            std::fprintf(stderr, "diro-host: %s\n", framework.ErrorText().c_str());
            return kExitFailed;
        }
        std::fprintf(stderr, "diro-host: DriverEntry returned %s; the driver did not start.\n",
                     platform::host::StatusText(entry).c_str());
        return entry == STATUS_NOT_IMPLEMENTED ? kExitStackIncomplete : kExitFailed;
    }

    bool incomplete = false;
    const NTSTATUS added =
        framework.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId));
    if (!NT_SUCCESS(added) || framework.Device() == nullptr) {
        std::fprintf(stderr, "diro-host: EvtDriverDeviceAdd returned %s; no device was created.\n",
                     platform::host::StatusText(added).c_str());
        return added == STATUS_NOT_IMPLEMENTED ? kExitStackIncomplete : kExitFailed;
    }
    int result = kExitSuccess;
    if (!Step("EvtDevicePrepareHardware", framework.PrepareHardware(), &incomplete) ||
        !Step("EvtDeviceD0Entry", framework.EnterD0(PowerActionNone, WdfPowerDeviceD3Final), &incomplete)) {
        result = kExitFailed;
    } else {
        platform::host::PendingIo io = framework.DeviceIoControl(kIoctlGetAttributes, {}, kAttributesSize);
        if (!io.Wait(kRequestWaitMs)) {
            std::fprintf(stderr,
                         "diro-host: the attributes request was not completed within %u ms; cancelling it\n",
                         static_cast<unsigned>(kRequestWaitMs));
            io.Cancel();
            io.Wait(kRequestWaitMs);
            result = kExitFailed;
        } else if (!NT_SUCCESS(io.Status())) {
            std::fprintf(stderr, "diro-host: the attributes request failed with %s\n",
                         platform::host::StatusText(io.Status()).c_str());
            result = io.Status() == STATUS_NOT_IMPLEMENTED ? kExitStackIncomplete : kExitFailed;
        } else if (io.Information() < kAttributesSize) {
            std::fprintf(stderr, "diro-host: the attributes record has %u bytes, not %u\n",
                         static_cast<unsigned>(io.Information()), static_cast<unsigned>(kAttributesSize));
            result = kExitFailed;
        } else {
            PrintAttributes(io.Output());
        }
        if (framework.InD0())
            Step("EvtDeviceD0Exit", framework.ExitD0(PowerActionNone, WdfPowerDeviceD3Final), &incomplete);
    }
    Step("EvtDeviceReleaseHardware", framework.ReleaseDevice(), &incomplete);
    framework.UnloadDriver();
    for (const auto& fault : framework.Faults())
        std::fprintf(stderr, "diro-host: framework check: %s: %s\n",
                     platform::host::FaultKindName(fault.Kind), fault.Text.c_str());
    if (result == kExitSuccess && !framework.Faults().empty()) result = kExitFailed;
    if (result == kExitSuccess && incomplete) result = kExitStackIncomplete;
    return result;
}

int AttributesCommand(const std::vector<std::string_view>& args)
{
    RunOptions options;
    int exitCode = 0;
    if (!ParseOptions("attributes", args, &options, &exitCode)) return exitCode;
    return Attributes(options);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
    }
    if (args.empty()) return Usage("no command given");
    const std::string_view command = args.front();
    args.erase(args.begin());
    if (command == "capture") return CaptureCommand(args);
    if (command == "attributes") return AttributesCommand(args);
    return Usage("unknown command " + std::string(command));
}
