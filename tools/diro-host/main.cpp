// diro-host: the command line that runs the driver module as the framework host would.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/Common/LogPath.h"
#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "firmware_progress.h"
#include "host.h"
#include "platform/clock.h"
#include "platform/endian.h"
#include "platform/host/driver_module.h"
#include "platform/host/framework.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "sim/sim_mcu.h"
#include "sim/sim_test_settings.h"
#include "spi_stack.h"

// The help of the algorithm commands (alg_commands.cpp).
extern const char kAlgHelp[];

namespace host {
namespace {

constexpr char kHelpHead[] = "usage: diro-host COMMAND [OPTIONS]\n"
                             "\n"
                             "Runs the driver module libdiro.so as the framework host does.\n"
                             "\n"
                             "commands:\n";
// A firmware update restarts the MCU once for each of its steps (erase, write, loader download);
// a device that keeps restarting past this many start-ups is given up.
constexpr int kMaxStarts = 6;
// The driver's start-up is taken as past its firmware step once the MCU heard nothing for this long.
constexpr ULONGLONG kStartupIdleMs = 2000;

// After the capture command's help (capture.cpp) and the --chip line with the sensor names.
constexpr char kDeviceHelp[] =
    "        --mcu-app VERSION  the simulated MCU starts with this application instead of the\n"
    "                       driver's (an older one, TARSEL_RTSEC_APP_10041, shows the firmware update)\n";
constexpr char kHelpAttributes[] =
    "  attributes [--module PATH] [--root DIR] [--chip NAME] [--mcu-app VERSION] [-v]\n"
    "             [--bus usb|spi]\n"
    "        bring a USB device up and print the sensor attributes record the driver\n"
    "        answers (device-control code 0x440004), then remove the device\n"
    "        --bus spi      an SPI device instead, its sensor straight on the bus without the MCU\n"
    "                       (the F, Fn, G and H models): the driver's code linked into diro-host\n"
    "                       runs in chip mode and reads the chip id from the chip (the module\n"
    "                       always works through the MCU, so --module is not used)\n";
// Between the two: the algorithm commands' own help (alg_commands.cpp).
constexpr char kHelpTail[] = "  --help, -h\n"
                             "        show this text\n"
                             "\n"
                             "exit status:\n"
                             "  0  a capture was made, the attributes record was printed, or the test\n"
                             "     settings are in place (or a person's own are kept)\n"
                             "  1  the module could not be loaded, the driver failed, or the settings could\n"
                             "     not be written\n"
                             "  2  unknown command or option\n"
                             "  3  the stack stops before the result: a part of it is not built yet\n";

// The models' names as a person types them: quoted when they hold a space.
std::string ChipNames(std::span<const diro::sim::SimChipModel> models)
{
    std::string names;
    for (const diro::sim::SimChipModel& model : models) {
        const std::string name = model.name;
        names +=
            (names.empty() ? "" : ", ") + (name.find(' ') != std::string::npos ? '"' + name + '"' : name);
    }
    return names;
}

// The sensors the simulated MCU can play, by the names the driver's chip descriptors carry.
void PrintChipOption(std::FILE* out)
{
    const diro::sim::SimChipModel* standard = diro::sim::SimChipModelFind(diro::sim::SimMcuConfig{}.chipId);
    std::fprintf(out, "        --chip NAME    the sensor the simulated MCU plays (default: %s), one of:\n",
                 standard != nullptr ? standard->name : "");
    const auto sensors = diro::sim::SimChipModels();
    std::fprintf(out, "                       %s\n", ChipNames(sensors).c_str());
    std::fprintf(out,
                 "                       %s (the HV-series sensors: they run " DIRO_HV_MODULE_PATH "\n"
                 "                       unless --module names another)\n",
                 ChipNames(diro::sim::SimHvChipModels()).c_str());
    std::fprintf(out, "                       or a chip id without a sensor behind it: %s\n",
                 ChipNames(diro::sim::SimAllChipModels().subspan(sensors.size())).c_str());
}

void PrintHelp(std::FILE* out)
{
    std::fputs(kHelpHead, out);
    std::fputs(kCaptureHelp, out);
    PrintChipOption(out);
    std::fputs(kDeviceHelp, out);
    std::fputs(kHelpAttributes, out);
    std::fputs(kTestHelp, out);
    std::fputs(kAlgHelp, out);
    std::fputs(kHelpTail, out);
}

} // namespace

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "diro-host: %s\n", problem.c_str());
    PrintHelp(stderr);
    return kExitUsage;
}

diro::sim::SimMcuConfig SimConfig(const RunOptions& options)
{
    diro::sim::SimMcuConfig config = options.sim;
    config.detachOnRestart = true;
    if (!options.mcuApp.empty()) config.firmwareVersion = options.mcuApp;
    return config;
}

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

bool ParseOptions(const char* command, const std::vector<std::string_view>& args, RunOptions* options,
                  int* exitCode)
{
    bool moduleGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-v") {
            options->verbose = true;
        } else if (arg == "--bus" && std::string_view(command) == "attributes") {
            if (i + 1 >= args.size() || (args[i + 1] != "usb" && args[i + 1] != "spi")) {
                *exitCode = Usage(std::string(command) + ": --bus needs usb or spi");
                return false;
            }
            options->spiBus = args[++i] == "spi";
        } else if (arg == "--module" || arg == "--root" || arg == "--mcu-app" || arg == "--chip") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                *exitCode = Usage(std::string(command) + ": " + std::string(arg) + " needs a value");
                return false;
            }
            const std::string_view value = args[++i];
            if (arg == "--chip") {
                const diro::sim::SimChipModel* model = diro::sim::SimChipModelFindByName(value);
                if (model == nullptr) {
                    std::string known;
                    for (const auto models : {diro::sim::SimAllChipModels(), diro::sim::SimHvChipModels()})
                        for (const diro::sim::SimChipModel& m : models)
                            known += std::string(known.empty() ? "" : ", ") + m.name;
                    *exitCode = Usage(std::string(command) + ": unknown chip " + std::string(value) +
                                      " (known: " + known + ")");
                    return false;
                }
                options->sim.chipId = model->chipId;
                options->sim.hvSeries = diro::sim::SimHvChipModelFind(model->chipId) == model;
            } else {
                moduleGiven = moduleGiven || arg == "--module";
                (arg == "--module" ? options->module
                 : arg == "--root" ? options->root
                                   : options->mcuApp) = std::string(value);
            }
        } else {
            *exitCode = Usage(std::string(command) + ": unknown option " + std::string(arg));
            return false;
        }
    }
    // The HV-series sensors share their chip ids with F-series ones; the build that serves them
    // looks their rows up first.
    if (options->sim.hvSeries && !moduleGiven) options->module = DIRO_HV_MODULE_PATH;
    return true;
}

namespace {

// A wide text field of the attributes record, up to its first NUL.
std::string ReadWide(const std::vector<BYTE>& b, size_t at)
{
    std::u16string text;
    for (size_t i = 0; i < kAttributesTextCharacters; ++i) {
        const auto c = static_cast<char16_t>(platform::LoadLe16(b.data() + at + 2 * i));
        if (c == 0) break;
        text.push_back(c);
    }
    return platform::ToUtf8(text);
}

void PrintAttributes(const std::vector<BYTE>& b)
{
    std::printf("PayloadSize: %u\n", platform::LoadLe32(b.data() + kAttributesPayloadSize));
    std::printf("WinBioHresult: 0x%08X\n", platform::LoadLe32(b.data() + kAttributesWinBioHresult));
    std::printf("WinBioVersion: %u.%u\n", platform::LoadLe32(b.data() + kAttributesVersionMajor),
                platform::LoadLe32(b.data() + kAttributesVersionMinor));
    std::printf("SensorType: %u\n", platform::LoadLe32(b.data() + kAttributesSensorType));
    std::printf("SensorSubType: %u\n", platform::LoadLe32(b.data() + kAttributesSensorSubType));
    std::printf("Capabilities: 0x%X\n", platform::LoadLe32(b.data() + kAttributesCapabilities));
    std::printf("ManufacturerName: %s\n", ReadWide(b, kAttributesManufacturerName).c_str());
    std::printf("ModelName: %s\n", ReadWide(b, kAttributesModelName).c_str());
    std::printf("SerialNumber: %s\n", ReadWide(b, kAttributesSerialNumber).c_str());
    std::printf("FirmwareVersion: %u.%u\n", platform::LoadLe32(b.data() + kAttributesFirmwareMajor),
                platform::LoadLe32(b.data() + kAttributesFirmwareMinor));
    std::printf("SupportedFormatEntries: %u\n",
                platform::LoadLe32(b.data() + kAttributesSupportedFormatEntries));
    std::printf("SupportedFormat: owner %u, type 0x%X\n",
                platform::LoadLe16(b.data() + kAttributesFormatOwner),
                platform::LoadLe16(b.data() + kAttributesFormatType));
}

} // namespace

// Runs one Plug and Play or power step; a failure is told plainly. A step the driver answers
// with "not implemented" is a part not built yet: the walk goes on so that what exists can
// answer, and the command ends with kExitStackIncomplete.
namespace {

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

// The driver's start-up thread talks to the MCU from D0 entry on; it is over once the MCU has
// seen nothing for longer than the hub's waits (1,500 ms), or at the latest after a minute.
void WaitForStartUp(const diro::sim::SimMcu& mcu)
{
    constexpr ULONGLONG kQuietMs = 2500;
    constexpr ULONGLONG kLimitMs = 60000;
    const ULONGLONG start = GetTickCount64();
    ULONGLONG lastChange = start;
    std::uint64_t seen = mcu.Counters().bulkOutTransfers;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const std::uint64_t transfers = mcu.Counters().bulkOutTransfers;
        if (transfers != seen) {
            seen = transfers;
            lastChange = now;
        }
        if (now - lastChange >= kQuietMs || now - start >= kLimitMs) return;
        Sleep(20);
    }
}

} // namespace

// Loads the module; false after a line on stderr, with the exit status in *exitCode.
bool LoadDriver(platform::host::Framework& framework, const RunOptions& options, int* exitCode)
{
    const NTSTATUS entry = framework.LoadModule(options.module);
    if (NT_SUCCESS(entry)) return true;
    if (framework.ErrorText().find(platform::wdf::kDriverEntrySymbol) != 0) {
        std::fprintf(stderr, "diro-host: %s\n", framework.ErrorText().c_str());
        *exitCode = kExitFailed;
        return false;
    }
    std::fprintf(stderr, "diro-host: DriverEntry returned %s; the driver did not start.\n",
                 platform::host::StatusText(entry).c_str());
    *exitCode = entry == STATUS_NOT_IMPLEMENTED ? kExitStackIncomplete : kExitFailed;
    return false;
}

// Offers the driver a USB device with the simulated MCU as its bus backend and walks it through
// device-add, prepare-hardware and D0 entry. False after a line on stderr, with the exit status
// in *exitCode; *added tells whether a device exists (to be released).
namespace {

bool OfferUsbDevice(platform::host::Framework& framework, diro::sim::SimMcu& mcu, bool* incomplete,
                    bool* added, int* exitCode)
{
    *added = false;
    const diro::sim::SimChipModel& chip = mcu.ChipModel();
    std::fprintf(stderr, "diro-host: the simulated MCU plays the sensor %s (chip id 0x%04X)\n", chip.name,
                 static_cast<unsigned>(chip.chipId));
    const NTSTATUS status =
        framework.AddDevice(platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, &mcu));
    if (!NT_SUCCESS(status) || framework.Device() == nullptr) {
        std::fprintf(stderr, "diro-host: EvtDriverDeviceAdd returned %s; no device was created.\n",
                     platform::host::StatusText(status).c_str());
        *exitCode = status == STATUS_NOT_IMPLEMENTED ? kExitStackIncomplete : kExitFailed;
        return false;
    }
    *added = true;
    if (!Step("EvtDevicePrepareHardware", framework.PrepareHardware(), incomplete)) {
        *exitCode = kExitFailed;
        return false;
    }
    // An IAP download in prepare-hardware ends with the MCU restarting: the device is gone before
    // it could enter D0.
    if (mcu.WaitStartup(0) == diro::sim::SimStartup::Restarted) return true;
    if (!Step("EvtDeviceD0Entry", framework.EnterD0(PowerActionNone, WdfPowerDeviceD3Final), incomplete)) {
        *exitCode = kExitFailed;
        return false;
    }
    return true;
}

} // namespace

// Brings the device up and lets the driver's start-up run its firmware step. Each time the MCU
// restarts for the update it goes away: the device is removed and offered again, as the bus does,
// until a start-up goes on past the firmware step. The update's progress goes to stderr.
bool BringUpUsbDevice(platform::host::Framework& framework, diro::sim::SimMcu& mcu, bool* incomplete,
                      bool* added, int* exitCode)
{
    FirmwareProgress progress(stderr);
    mcu.SetFirmwareObserver([&progress](const diro::sim::SimFirmwareProgress& p) { progress.OnProgress(p); });
    bool up = false;
    for (int start = 0; start < kMaxStarts; ++start) {
        up = OfferUsbDevice(framework, mcu, incomplete, added, exitCode);
        if (!up || mcu.WaitStartup(kStartupIdleMs) != diro::sim::SimStartup::Restarted) break;
        up = false;
        framework.SurpriseRemove();
        framework.ReleaseDevice();
        *added = false;
        mcu.Reattach();
        progress.Restarted(mcu.Firmware().Run(), mcu.Firmware().VersionText());
    }
    mcu.SetFirmwareObserver(nullptr);
    progress.Finished(mcu.Firmware().Run(), mcu.Firmware().VersionText());
    if (!up && *exitCode == 0) {
        std::fprintf(stderr, "diro-host: the MCU restarted at each of %d start-ups; giving up\n", kMaxStarts);
        *exitCode = kExitFailed;
    }
    // Leaving D0 under the start-up thread would stop the reader its MCU commands wait on.
    if (up) WaitForStartUp(mcu);
    return up;
}

// Takes the device down and unloads the driver; reports the framework's checks. Returns the
// final exit status.
int TearDown(platform::host::Framework& framework, bool added, bool* incomplete, int result)
{
    if (added) {
        if (framework.InD0())
            Step("EvtDeviceD0Exit", framework.ExitD0(PowerActionNone, WdfPowerDeviceD3Final), incomplete);
        Step("EvtDeviceReleaseHardware", framework.ReleaseDevice(), incomplete);
    }
    framework.UnloadDriver();
    for (const auto& fault : framework.Faults())
        std::fprintf(stderr, "diro-host: framework check: %s: %s\n",
                     platform::host::FaultKindName(fault.Kind), fault.Text.c_str());
    if (result == kExitSuccess && !framework.Faults().empty()) result = kExitFailed;
    if (result == kExitSuccess && *incomplete) result = kExitStackIncomplete;
    return result;
}

namespace {

// The folder the driver keeps its main log in: the LogPath setting, as the driver reads it.
std::u16string DriverLogFolder()
{
    std::u16string folder = u"C:\\ProgramData\\Narvex";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP\\LogOutput", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return folder;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, u"LogPath", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size >= 2) {
        std::u16string text(size / 2, u'\0');
        if (RegQueryValueExW(key, u"LogPath", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) ==
            ERROR_SUCCESS)
            folder.assign(text.c_str());
    }
    RegCloseKey(key);
    return folder;
}

} // namespace

// Where the driver's main log is on this machine, once the driver is gone; false with why the
// driver could not write it (the driver has said so on stderr as well).
bool DriverLog(std::string* where, std::string* why)
{
    const std::u16string path = DriverLogFolder() + u"\\diro-new.log";
    *where = platform::ToUtf8(path);
    if (const char* problem = LogPathProblem(path.c_str())) return *why = problem, false;
    const std::optional<std::string> mapped = platform::MapPath(path);
    if (!mapped) return *why = "it names no file of this machine", false;
    *where = *mapped;
    struct stat st {};
    if (::stat(mapped->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
    const std::string folder = std::filesystem::path(*mapped).parent_path().string();
    struct statvfs fs {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        *why = "its folder " + folder + " could not be made";
    else if (::access(folder.c_str(), W_OK) != 0)
        *why = "its folder " + folder + " cannot be written: " + std::strerror(errno);
    else if (::statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0)
        *why = "the file system of " + folder + " is full";
    else
        *why = "no line reached it";
    return false;
}

// Tells plainly when the driver could not write its log, and why.
void ReportDriverLog()
{
    std::string where, why;
    if (!DriverLog(&where, &why))
        std::fprintf(stderr, "diro-host: the driver wrote no log at %s: %s\n", where.c_str(), why.c_str());
}

namespace {

// Sends the attributes request and prints the record; the exit status.
int QueryAttributes(platform::host::Framework& framework)
{
    platform::host::PendingIo io = framework.DeviceIoControl(kIoctlGetAttributes, {}, kAttributesRecordSize);
    if (!io.Wait(kRequestWaitMs)) {
        std::fprintf(stderr,
                     "diro-host: the attributes request was not completed within %u ms; cancelling it\n",
                     static_cast<unsigned>(kRequestWaitMs));
        io.Cancel();
        io.Wait(kRequestWaitMs);
        return kExitFailed;
    }
    if (!NT_SUCCESS(io.Status())) {
        std::fprintf(stderr, "diro-host: the attributes request failed with %s\n",
                     platform::host::StatusText(io.Status()).c_str());
        return io.Status() == STATUS_NOT_IMPLEMENTED ? kExitStackIncomplete : kExitFailed;
    }
    if (io.Information() < kAttributesRecordSize) {
        std::fprintf(stderr, "diro-host: the attributes record has %u bytes, not %u\n",
                     static_cast<unsigned>(io.Information()), static_cast<unsigned>(kAttributesRecordSize));
        return kExitFailed;
    }
    PrintAttributes(io.Output());
    return kExitSuccess;
}

// The SPI device: the simulated sensor on the SPI stand-in, the driver's code in this process.
int SpiAttributes(const RunOptions& options)
{
    if (!SpiChipKnown(options.sim.chipId))
        return Usage("attributes: --bus spi: the driver drives only " + SpiChipNames() +
                     " straight over SPI");
    if (!ApplyEnvironment(options)) return kExitFailed;
    diro::sim::SimSpiSensorConfig config;
    config.chipId = options.sim.chipId;
    SpiStack stack(config);
    std::fprintf(
        stderr,
        "diro-host: the simulated sensor %s (chip id 0x%04X) sits on the SPI bus; the driver runs in "
        "chip mode in this process\n",
        stack.Sim().ChipModel().name, static_cast<unsigned>(stack.Sim().ChipModel().chipId));
    int result = kExitSuccess;
    std::string why;
    if (!stack.Up(&why, kRequestWaitMs)) {
        std::fprintf(stderr, "diro-host: %s\n", why.c_str());
        result = kExitFailed;
    } else {
        std::fprintf(stderr,
                     "diro-host: the driver read the chip id 0x%06X from the chip over SPI and took %s\n",
                     static_cast<unsigned>(stack.ChipIdRead()), stack.ChipName());
        result = QueryAttributes(stack.Host());
    }
    stack.Down();
    bool incomplete = false;
    result = TearDown(stack.Host(), false, &incomplete, result);
    ReportDriverLog();
    return result;
}

int Attributes(const RunOptions& options)
{
    if (options.spiBus) return SpiAttributes(options);
    if (!ApplyEnvironment(options)) return kExitFailed;
    // The simulated MCU outlives the framework's device.
    diro::sim::SimMcu mcu(SimConfig(options));
    platform::host::Framework framework;
    int result = kExitSuccess;
    if (!LoadDriver(framework, options, &result)) return result;

    bool incomplete = false;
    bool added = false;
    if (BringUpUsbDevice(framework, mcu, &incomplete, &added, &result)) result = QueryAttributes(framework);
    result = TearDown(framework, added, &incomplete, result);
    ReportDriverLog();
    return result;
}

int AttributesCommand(const std::vector<std::string_view>& args)
{
    RunOptions options;
    int exitCode = 0;
    if (!ParseOptions("attributes", args, &options, &exitCode)) return exitCode;
    return Attributes(options);
}

// The key settings the driver has no defaults for, so that it and the simulated MCU agree; never
// over what a person set.
int TestSettingsCommand(const std::vector<std::string_view>& args)
{
    RunOptions options;
    int exitCode = 0;
    if (!ParseOptions("test-settings", args, &options, &exitCode)) return exitCode;
    if (!ApplyEnvironment(options)) return kExitFailed;
    const std::string hive = platform::DiroRoot() + "/registry.reg";
    std::vector<std::u16string> missing;
    switch (diro::sim::SimWriteTestSettings(&missing)) {
    case diro::sim::SimSettingsWrite::Written:
        std::printf(
            "diro-host: %s held no key settings: wrote the simulated MCU's test set there (test values "
            "shared with the simulator, not the keys of any device)\n",
            hive.c_str());
        return kExitSuccess;
    case diro::sim::SimSettingsWrite::AlreadySet:
        return kExitSuccess;
    case diro::sim::SimSettingsWrite::PartlySet: {
        std::string names;
        for (const std::u16string& name : missing)
            names += (names.empty() ? "" : ", ") + platform::ToUtf8(name);
        std::fprintf(
            stderr,
            "diro-host: %s holds some key settings but not %s; nothing was written (see the README's "
            "key settings)\n",
            hive.c_str(), names.c_str());
        return kExitSuccess;
    }
    case diro::sim::SimSettingsWrite::Failed:
        break;
    }
    std::fprintf(stderr, "diro-host: the test key settings could not be written to %s\n", hive.c_str());
    return kExitFailed;
}

} // namespace
} // namespace host

// The algorithm commands over image files (alg_commands.cpp).
int RunAlgCommand(int argc, char** argv);

namespace {

using namespace host;

int RunCommand(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            PrintHelp(stdout);
            return 0;
        }
    }
    if (args.empty()) return Usage("no command given");
    const std::string_view command = args.front();
    args.erase(args.begin());
    if (command == "capture") return CaptureCommand(args);
    if (command == "attributes") return AttributesCommand(args);
    if (command == "test") return FactoryTestCommand(args);
    if (command == "test-settings") return TestSettingsCommand(args);
    if (command == "enrol" || command == "identify") return RunAlgCommand(argc, argv);
    return Usage("unknown command " + std::string(command));
}

} // namespace

// No exception ends the process unexplained: the command fails with its message.
int main(int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "diro-host";
    try {
        return RunCommand(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "diro-host: %s failed: %s\n", command, e.what());
    } catch (...) {
        std::fprintf(stderr, "diro-host: %s failed on an unexpected error\n", command);
    }
    return kExitFailed;
}
