// diro-host: the command line that runs the driver module as the framework host would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/driver_module.h"

namespace {

// Exit statuses, listed in the help text.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStackIncomplete = 3;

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
                         "  --help, -h\n"
                         "        show this text\n"
                         "\n"
                         "exit status:\n"
                         "  0  a capture was made\n"
                         "  1  the module could not be loaded or the driver failed\n"
                         "  2  unknown command or option\n"
                         "  3  the stack stops before a capture: a part of it is not built yet\n";

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "diro-host: %s\n", problem.c_str());
    std::fputs(kHelp, stderr);
    return kExitUsage;
}

struct CaptureOptions {
    std::string module = DIRO_MODULE_PATH;
    std::string root;
    bool verbose = false;
};

int Capture(const CaptureOptions& options)
{
    if (!options.root.empty()) {
        std::error_code ec;
        const std::filesystem::path root = std::filesystem::absolute(options.root, ec);
        if (ec) {
            std::fprintf(stderr, "diro-host: bad --root %s: %s\n", options.root.c_str(),
                         ec.message().c_str());
            return kExitFailed;
        }
        ::setenv("DIRO_ROOT", root.c_str(), 1);
    }
    // The module has its own copy of the platform layer; the environment reaches both.
    if (options.verbose) ::setenv("DIRO_DEBUG_OUTPUT", "1", 1);

    platform::host::DriverModule module;
    if (!module.Load(options.module)) {
        std::fprintf(stderr, "diro-host: %s\n", module.ErrorText().c_str());
        return kExitFailed;
    }
    const NTSTATUS status = module.CallEntry();
    const std::string text = platform::host::StatusText(status);
    module.Unload();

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

int CaptureCommand(const std::vector<std::string_view>& args)
{
    CaptureOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-v") {
            options.verbose = true;
        } else if (arg == "--module" || arg == "--root") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return Usage("capture: " + std::string(arg) + " needs a value");
            (arg == "--module" ? options.module : options.root) = std::string(args[++i]);
        } else {
            return Usage("capture: unknown option " + std::string(arg));
        }
    }
    return Capture(options);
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
    return Usage("unknown command " + std::string(command));
}
