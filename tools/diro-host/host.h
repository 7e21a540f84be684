// What the commands of diro-host share: exit statuses, the common options, loading the driver,
// bringing the simulated USB device up and down.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/framework.h"
#include "sim/sim_mcu.h"

namespace host {

// Exit statuses, listed in the help text.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStackIncomplete = 3;

// How long the host waits for a request it sent (process-clock ms).
inline constexpr DWORD kRequestWaitMs = 60000;

struct RunOptions {
    std::string module = DIRO_MODULE_PATH;
    std::string root;
    std::string mcuApp; // --mcu-app: the application the simulated MCU starts with
    bool verbose = false;
    bool spiBus = false;         // --bus spi: the sensor straight on the SPI bus, in chip mode
    diro::sim::SimMcuConfig sim; // --chip: the simulated MCU and the sensor it plays
};

// The simulated MCU of a run: it goes away and comes back at each restart, as a USB device does.
diro::sim::SimMcuConfig SimConfig(const RunOptions& options);

// A usage failure: the problem and the help on stderr; kExitUsage.
int Usage(const std::string& problem);
// Reads the options shared by the commands; a usage failure returns its exit status in *exitCode.
bool ParseOptions(const char* command, const std::vector<std::string_view>& args, RunOptions* options,
                  int* exitCode);
// Sets DIRO_ROOT and the verbosity switch; false after a line on stderr when the root is bad.
bool ApplyEnvironment(const RunOptions& options);
// Loads the module; false after a line on stderr, with the exit status in *exitCode.
bool LoadDriver(platform::host::Framework& framework, const RunOptions& options, int* exitCode);
// Offers the driver a USB device with the simulated MCU behind it and walks it through device-add,
// prepare-hardware and D0 entry, offering it again each time the MCU restarts for a firmware
// update (the progress goes to stderr), then waits (bounded) until the driver's start-up is over. False
// after a line on stderr, with the exit status in *exitCode; *added tells whether a device exists.
bool BringUpUsbDevice(platform::host::Framework& framework, diro::sim::SimMcu& mcu, bool* incomplete,
                      bool* added, int* exitCode);
// Takes the device down and unloads the driver; reports the framework's checks. Returns the final
// exit status.
int TearDown(platform::host::Framework& framework, bool added, bool* incomplete, int result);

// Where the driver's main log is, once the driver is gone; false with why the driver could not
// write it. ReportDriverLog says so on stderr when it could not.
bool DriverLog(std::string* where, std::string* why);
void ReportDriverLog();

// The capture command (capture.cpp).
int CaptureCommand(const std::vector<std::string_view>& args);
extern const char kCaptureHelp[];
// Writes grey pixels (width x height, row by row) as an 8-bit bitmap; false when it could not.
bool WriteBitmap(const std::string& path, const std::vector<std::uint8_t>& grey, UINT32 width, UINT32 height);
// A frame's 12-bit pixels (16-bit little-endian words) stretched over 0 to 255 for viewing.
std::vector<std::uint8_t> StretchRaw(const BYTE* raw, UINT32 pixels);

// The factory-test command (factory_test.cpp).
int FactoryTestCommand(const std::vector<std::string_view>& args);
extern const char kTestHelp[];

} // namespace host
