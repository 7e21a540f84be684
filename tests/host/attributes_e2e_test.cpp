// `diro-host attributes` end to end: the module brings a USB device up and answers the sensor
// attributes request on its no-logic road; every field of the printed record is checked.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Goes up from the module's file to its folder and then to the build folder, so
// <build>/lib/libdiro.so leads to <build>/bin/diro-host.
std::string HostPath()
{
    return (std::filesystem::path(DIRO_MODULE_PATH).parent_path().parent_path() / "bin" / "diro-host")
        .string();
}

TEST(AttributesEndToEnd, PrintsTheDefaultAttributesRecord)
{
    if (!std::filesystem::exists(HostPath())) GTEST_SKIP() << "diro-host is not built at " << HostPath();
    std::string pattern = (std::filesystem::temp_directory_path() / "diro-attr-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern names the new
    // folder afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    const std::string errPath = root + "/stderr.txt";
    // popen passes on stdout alone, so stderr goes to a file for the failure messages. Unsetting
    // DIRO_DEBUG_OUTPUT keeps the caller's environment from changing what the host prints.
    const std::string command = "env -u DIRO_DEBUG_OUTPUT '" + HostPath() + "' attributes --module '" +
                                DIRO_MODULE_PATH + "' --root '" + root + "' 2>'" + errPath + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    std::ifstream errFile(errPath);
    std::stringstream err;
    err << errFile.rdbuf();
    // The error_code form does not throw, so a failed clean-up does not fail the test. stderr.txt
    // has been read by now.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);

    // pclose gives a wait status, whose exit code has meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << err.str();
    ASSERT_EQ(WEXITSTATUS(status), 0) << err.str();

    const char* expected[] = {
        "PayloadSize: 1580\n",         "WinBioHresult: 0x00000000\n",
        "WinBioVersion: 1.0\n",        "SensorType: 8\n",
        "SensorSubType: 2\n",          "Capabilities: 0x30023\n",
        "ManufacturerName: Narvex\n",  "ModelName: Narvex Fingerprint Model\n",
        "SerialNumber: 000-000-000\n", "FirmwareVersion: 1.1\n",
        "SupportedFormatEntries: 1\n", "SupportedFormat: owner 27, type 0x401\n",
    };
    // Joined and compared as a whole, so an extra, absent or reordered line fails too.
    std::string want;
    for (const char* line : expected)
        want += line;
    EXPECT_EQ(out, want) << err.str();
}

} // namespace
