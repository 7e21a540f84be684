// The diro-host command line, run as a person runs it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/test_data.h"
#include "support/tiff_image.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

struct HostRun {
    // Stays -1 when the host could not be started or was ended by a signal, which no exit status
    // from 0 to 255 can be confused with.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// diro-host is built next to the module: <build>/bin/diro-host and <build>/lib/libdiro.so.
std::string HostPath()
{
    return (std::filesystem::path(DIRO_MODULE_PATH).parent_path().parent_path() / "bin" / "diro-host")
        .string();
}

// How long one run may take before it is killed (a run that blocks fails instead of hanging).
constexpr int kRunLimitMs = 60000;

// Runs diro-host with the given arguments and the test's environment, less the host's own
// switches, plus the extra entries; collects both output streams. The host may write files of at
// most fileSizeLimit bytes.
HostRun RunHost(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                rlim_t fileSizeLimit = RLIM_INFINITY)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The lengths 18 and 10 take in the equals sign, so a variable whose name merely begins
        // with one of these is kept. Dropping the inherited entries first means that a DIRO_ROOT
        // in extraEnv is the only one the host sees.
        if (std::strncmp(*e, "DIRO_DEBUG_OUTPUT=", 18) == 0 || std::strncmp(*e, "DIRO_ROOT=", 10) == 0)
            continue;
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const std::string host = HostPath();
    // The pointers borrow from host and args, which live until the spawn is done. The casts are
    // needed because posix_spawn takes char* entries, though it does not modify them.
    std::vector<char*> argv{const_cast<char*>(host.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Filled only once env is complete: a later insertion could move the strings and leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    HostRun run;
    // O_CLOEXEC closes the original pipe ends in the child, while the copies made by dup2 lose the
    // flag and stay open as its stdout and stderr. It matters for runs side by side too: a host
    // that inherited another run's write end would hold off that run's end of file.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    // The child inherits the limit; this process writes no file until it is restored.
    rlimit previous = {};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    if (fileSizeLimit != RLIM_INFINITY) {
        // Lowers the soft limit alone and keeps the hard one, so that the old value can be put
        // back without privileges.
        const rlimit limited = {fileSizeLimit, previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // posix_spawn returns an error number directly, 0 meaning success. After a failure the reading
    // is skipped and exitCode remains -1.
    const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // The write ends are closed next in this process as well; while it held them, the reads below
    // would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned == 0) {
        // Both pipes are served together. Reading stdout to its end first could lock up, with the
        // host blocked on a full stderr pipe and this process waiting for stdout. The order of fds
        // matches that of sinks.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&run.out, &run.err};
        int open = 2;
        while (open > 0) {
            // The limit starts afresh with each call, so it bounds the time without any output or
            // end of stream. A call interrupted by a signal is simply repeated.
            const int ready = ::poll(fds, 2, kRunLimitMs);
            if (ready < 0 && errno == EINTR) continue;
            // Covers both the time-out (0) and a failed poll (negative). The killed host is still
            // collected by waitpid below, and as it did not exit normally, exitCode stays -1.
            if (ready <= 0) {
                ADD_FAILURE() << "diro-host did not end within " << kRunLimitMs << " ms; killed";
                ::kill(pid, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // Any event leads to a read, not just POLLIN: a closed pipe may report a hang-up
                // alone, and the read returning 0 is what ends that stream.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    // poll ignores negative descriptors, so a finished stream does not wake the
                    // loop again. The descriptor itself is closed after the loop through outPipe
                    // or errPipe.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
}

// Gives each test a new temporary folder, used as the host's root and for input and output files,
// so that tests do not see each other's registry file, logs or templates. Tests are skipped when
// the host program is not built.
class HostCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(HostPath())) GTEST_SKIP() << "diro-host is not built at " << HostPath();
        // mkdtemp replaces the X characters in this string, which is why root_ is taken from it
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "diro-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // root_ is empty when SetUp skipped the test or could not make the folder, and nothing is
        // removed then. The error_code form keeps a failed removal from throwing.
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    // Writes the cols x rows window of g at (x, y) as root_/name.tif in the strips asked; returns
    // its path.
    std::string WriteWindow(const GreyImage& g, uint32_t x, uint32_t y, uint32_t cols, uint32_t rows,
                            const std::string& name, uint32_t strips = 1, bool backwards = false)
    {
        std::vector<uint8_t> px;
        const std::string path = root_ + "/" + name + ".tif";
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. The &&
        // skips the write when the window could not be cut; the path is returned all the same, and
        // the failure is recorded.
        EXPECT_TRUE(cutWindow(g, x, y, cols, rows, &px) &&
                    writeBytes(path, tiffGreyBytes(cols, rows, px, strips, backwards)));
        return path;
    }
    std::string root_;
};

// Top-left corners of eight windows of 108 x 88 that enrol the first print of finger 101.
constexpr uint32_t kEnrolCorners[8][2] = {{96, 110}, {118, 110}, {96, 130}, {118, 132},
                                          {76, 100}, {140, 118}, {100, 88}, {80, 128}};

// Reads the print of finger `finger` from the shared data.
bool ReadPrint(const char* finger, GreyImage* g)
{
    // The reason is dropped: callers pass the result to DIRO_REQUIRE_PRINTS. For finger "101" the
    // file is 101_1.tif.
    std::string why;
    return readTiffGrey(fingerprintDataDir() + "/fvc2002_db3_b/" + finger + "_1.tif", g, &why);
}

// The text after the path that starts a line of diro-host.
std::string AfterPath(const std::string& line, const std::string& path)
{
    // rfind from position 0 tests for a prefix without searching the whole line. With path
    // /r/a.tif, "/r/a.tif: status" gives "status". A line about something else keeps its full text
    // behind a note, so that a failed comparison shows what was printed.
    return line.rfind(path + ": ", 0) == 0 ? line.substr(path.size() + 2)
                                           : "(not about " + path + ") " + line;
}

TEST_F(HostCommandLine, CommandsAndOptions)
{
    const std::string missing = root_ + "/absent/libdiro.so";
    struct Case {
        std::vector<std::string> args;
        // Over these cases, 0 means the command did its work, 1 that a named file could not be
        // used, 2 that the command line was refused and 3 that no capture came about.
        int exitCode;
        const char* out; // expected in stdout ("" for none)
        const char* err; // expected in stderr
    } cases[] = {
        {{"--help"},
         0,
         "capture [--module PATH] [--root DIR] [-v] [--image FILE]... [--count N] [--chip NAME]\n"
         "          [--mcu-app VERSION] [--out DIR]",
         ""},
        {{"--help"}, 0, "attributes [--module PATH] [--root DIR] [--chip NAME] [--mcu-app VERSION] [-v]", ""},
        // The names the chip descriptors carry, as a person types them.
        {{"--help"}, 0, "NV7420, NV7450, \"NV7440 K2\", NV7410, NV7460, \"NV7470 K3\", NV7430\n", ""},
        {{"capture", "--help"}, 0, "exit status:", ""},
        {{}, 2, "", "usage: diro-host"},
        {{"frobnicate"}, 2, "", "unknown command frobnicate"},
        {{"capture", "--fast"}, 2, "", "unknown option --fast"},
        {{"capture", "--module"}, 2, "", "--module needs a value"},
        {{"capture", "--root", ""}, 2, "", "--root needs a value"},
        {{"capture", "--mcu-app"}, 2, "", "--mcu-app needs a value"},
        {{"capture", "--module", missing}, 1, "", "driver module not found: "},
        {{"capture", "--root", root_}, 3, "", "so no capture was made."},
        {{"capture", "--root", root_}, 3, "", "the simulated MCU plays the sensor NV7450 (chip id 0x220C)"},
        {{"capture", "--chip", "NV9999"}, 2, "", "capture: unknown chip NV9999"},
        {{"capture", "--chip", "nv7420"}, 2, "", "capture: unknown chip nv7420"},
        {{"attributes", "--chip"}, 2, "", "attributes: --chip needs a value"},
        {{"capture", "--root", root_, "--chip", "NV7470 K3"},
         3,
         "",
         "the simulated MCU plays the sensor NV7470 K3 (chip id 0x2504)"},
        {{"attributes", "--root", root_, "--chip", "NV7440 K2"},
         0,
         "PayloadSize: 1580",
         "the simulated MCU plays the sensor NV7440 K2 (chip id 0x220F)"},
        // The sensor straight on the SPI bus: the chip id comes from the chip itself.
        {{"attributes", "--root", root_, "--bus", "spi"},
         0,
         "PayloadSize: 1580",
         "the driver read the chip id 0x220C01 from the chip over SPI and took NV7450"},
        {{"attributes", "--root", root_, "--bus", "spi", "--chip", "NV7410"},
         0,
         "SupportedFormat: owner 27, type 0x401",
         "the driver read the chip id 0x220801 from the chip over SPI and took NV7410"},
        {{"attributes", "--bus", "spi", "--chip", "NV7460"},
         2,
         "",
         "--bus spi: the driver drives only NV7450, NV7410, NV7420, NV7440 K2 straight over SPI"},
        {{"attributes", "--bus"}, 2, "", "attributes: --bus needs usb or spi"},
        {{"capture", "--bus", "spi"}, 2, "", "capture: unknown option --bus"},
        {{"capture", "--count", "0"}, 2, "", "bad --count 0"},
        {{"capture", "--count"}, 2, "", "--count needs a value"},
        {{"capture", "--chip", "NV0000"}, 2, "", "unknown chip NV0000 (known: NV7420, NV7450"},
        {{"capture", "--image", root_ + "/absent.tif"}, 1, "", "absent.tif"},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        // The environment also names the test's folder, so that cases without --root do not work
        // on a root outside it.
        const HostRun run = RunHost(c.args, {"DIRO_ROOT=" + root_});
        EXPECT_EQ(run.exitCode, c.exitCode) << name << "\n" << run.err;
        // An empty expected text is found at position 0 of any string, so it checks nothing. The
        // test for an empty stdout is the separate one for exit code 2.
        EXPECT_NE(run.out.find(c.out), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << name << "\n" << run.err;
        // A refused command line must leave stdout empty, so that a script reading it does not
        // take an error message for a result.
        if (c.exitCode == 2) {
            EXPECT_EQ(run.out, "") << name;
        }
    }
}

// An MCU with an older application: the driver erases it, the MCU restarts in its loader, goes
// away and comes back, and the host says so and brings the device up again.
TEST_F(HostCommandLine, ShowsTheFirmwareUpdateOfAnOlderApplication)
{
    const HostRun run = RunHost({"capture", "--root", root_, "--mcu-app", "TARSEL_RTSEC_APP_10041"}, {});
    // Any regular status from 0 to 3 will do, since this test is about the update and not about
    // the capture after it. The lower bound still catches -1, a host that was killed or crashed.
    EXPECT_GE(run.exitCode, 0) << run.err;
    EXPECT_LE(run.exitCode, 3) << run.err;
    EXPECT_NE(
        run.err.find("diro-host: the MCU restarted and came back running its loader TARSEL_RTSEC_IAP_10027; "
                     "starting the device again\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("diro-host: firmware update "), std::string::npos) << run.err;
}

// The driver's log is pointed at only when the driver wrote it; otherwise diro-host says plainly
// that it did not, and why (the driver has told why itself as well). The runs, each under a root of
// its own, run side by side.
TEST_F(HostCommandLine, TellsWhenTheDriverWroteNoLog)
{
    // The folder has 3 + 252 = 255 characters and would fit by itself. With the 13 characters of
    // "\diro-new.log" the path reaches 268 and passes 259, so the case shows that the limit
    // applies to the full path.
    const std::string longFolder = "C:\\" + std::string(252, 'p');
    struct Case {
        const char* what;
        const char* command;
        std::string logPath;   // the LogPath setting ("" for none)
        bool blockFolder;      // a file where the log's folder should be
        std::string driverWhy; // the driver's line ("" for none)
        std::string hostWhy;   // diro-host's line, "%" standing for the root ("" when the log was written)
    };
    // The position in this array also names the case's root folder, in the loop that starts the
    // runs and again in the one that checks them.
    const Case cases[] = {
        {"the default folder", "capture", "", false, "", ""},
        {"a folder too long", "capture", longFolder, false,
         "log: not writing \"" + longFolder + "\\diro-new.log\": it is longer than 259 characters",
         "the driver wrote no log at " + longFolder + "\\diro-new.log: it is longer than 259 characters"},
        {"a network folder", "attributes", "\\\\server\\share", false,
         "log: not writing \"\\\\server\\share\\diro-new.log\": it is a network or device path",
         "the driver wrote no log at \\\\server\\share\\diro-new.log: it is a network or device path"},
        {"a folder above the drive", "attributes", "C:\\..\\..", false,
         "log: not writing \"C:\\..\\..\\diro-new.log\": it climbs above the drive's root",
         "the driver wrote no log at C:\\..\\..\\diro-new.log: it climbs above the drive's root"},
        {"a file where the folder should be", "attributes", "", true,
         "log: lines could not be written to \"C:\\ProgramData\\Narvex\\diro-new.log\"",
         "the driver wrote no log at %/c/programdata/narvex/diro-new.log: its folder %/c/programdata/narvex "
         "could not be made"},
    };
    std::vector<std::future<HostRun>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string root = root_ + "/" + std::to_string(i);
        std::filesystem::create_directories(root);
        if (!c.logPath.empty()) {
            // Registry files write a backslash inside a quoted string as two, so \\server\share is
            // stored with four backslashes at its front and two in its middle.
            std::string quoted;
            for (char ch : c.logPath)
                quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
            std::ofstream(root + "/registry.reg")
                << "Windows Registry Editor Version "
                   "5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\LogOutput]\n"
                << "\"LogPath\"=\"" << quoted << "\"\n";
        }
        // A regular file in the folder's place makes creating the folder fail even for a
        // privileged user, which taking away permissions would not do.
        if (c.blockFolder) {
            std::filesystem::create_directories(root + "/c/programdata");
            std::ofstream(root + "/c/programdata/narvex") << "not a folder";
        }
        // c may be captured by reference because cases outlives the runs; root is local to this
        // pass of the loop and must be copied. launch::async starts each run at once instead of
        // waiting for get().
        runs.push_back(std::async(std::launch::async, [&c, root] {
            return RunHost({c.command, "--root", root}, {});
        }));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string root = root_ + "/" + std::to_string(i);
        const HostRun run = runs[i].get();
        // Without key settings in these roots a capture ends with 3, while attributes answers with
        // 0. A log that could not be written changes neither status.
        EXPECT_EQ(run.exitCode, std::string(c.command) == "capture" ? 3 : 0) << run.err;
        const std::string log = root + "/c/programdata/narvex/diro-new.log";
        if (c.hostWhy.empty()) {
            EXPECT_NE(run.err.find("the driver's log " + log + " says where it stopped"), std::string::npos)
                << run.err;
            EXPECT_GT(std::filesystem::file_size(log), 0u);
            EXPECT_EQ(run.err.find("wrote no log"), std::string::npos) << run.err;
            continue;
        }
        std::string hostWhy = c.hostWhy;
        // Each pass fills in the first "%" that is left, until find reports none; the line about
        // the blocked folder holds two.
        for (size_t at; (at = hostWhy.find('%')) != std::string::npos;)
            hostWhy.replace(at, 1, root);
        EXPECT_NE(run.err.find(c.driverWhy), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(hostWhy), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("says where it stopped"), std::string::npos) << run.err;
    }
}

TEST_F(HostCommandLine, VerboseEchoesTheDriversDebuggerOutput)
{
    // DriverEntry's first act is a line on the debugger output.
    const HostRun quiet = RunHost({"capture", "--root", root_}, {});
    EXPECT_EQ(quiet.exitCode, 3) << quiet.err;
    // RunHost removed any inherited DIRO_DEBUG_OUTPUT, so this checks the host's own default and
    // not the environment of whoever runs the test.
    EXPECT_EQ(quiet.err.find("Narvex Diro DriverEntry"), std::string::npos) << quiet.err;

    const HostRun verbose = RunHost({"capture", "--root", root_, "-v"}, {});
    EXPECT_EQ(verbose.exitCode, 3) << verbose.err;
    EXPECT_NE(verbose.err.find("Narvex Diro DriverEntry"), std::string::npos) << verbose.err;
}

// An 8-bit bitmap's width and height, or (0, 0) when the file is none.
std::pair<uint32_t, uint32_t> BitmapSize(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string b(std::istreambuf_iterator<char>(file), {});
    auto u32 = [&](size_t at) {
        // Each byte goes through uint8_t because char may be signed and a value from 0x80 up would
        // set the higher bits. The top byte is widened before its shift, as shifting it as an int
        // by 24 could overflow. The bytes 6C 00 00 00 give 108.
        return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                                     static_cast<uint8_t>(b[at + 2]) << 16 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
    };
    // The length test comes first, so that the look-ups after it stay inside the 14 + 40 bytes of
    // the two headers. Comparing the size field at offset 2 with the real length rejects a file
    // that was cut short; offset 28 holds the bits per pixel.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || u32(2) != b.size() || b[28] != 8) return {0, 0};
    return {u32(18), u32(22)};
}

// The main job: two prints given, three captures taking them in turn, each answer's images in
// the folder asked for.
TEST_F(HostCommandLine, CaptureWritesTheImagesOfEachCapture)
{
    GreyImage mine, other;
    DIRO_REQUIRE_PRINTS(ReadPrint("101", &mine) && ReadPrint("105", &other));
    // The windows of 200 x 200 are larger than the sensor's 108 x 88, so the bitmap sizes checked
    // below must come from the sensor and not from the image given.
    const std::string first = WriteWindow(mine, 60, 60, 200, 200, "first");
    const std::string second = WriteWindow(other, 60, 60, 200, 200, "second");
    // Capturing needs the key settings: without this step the command ends with 3.
    ASSERT_EQ(RunHost({"test-settings", "--root", root_}, {}).exitCode, 0);
    const std::string out = root_ + "/captures";
    const HostRun run = RunHost(
        {"capture", "--root", root_, "-v", "--image", first, "--image", second, "--count", "3", "--out", out},
        {});
    // With -v the driver's output is long, so a failure shows just its last 4000 characters, where
    // the reason is likely to stand.
    ASSERT_EQ(run.exitCode, 0) << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
    const struct {
        int number;
        const std::string& print;
        const char* stem;
    } captures[] = {{1, first, "first"}, {2, second, "second"}, {3, first, "first"}};
    for (const auto& c : captures) {
        SCOPED_TRACE(c.number);
        const std::string head = "capture " + std::to_string(c.number) + " (" + c.print +
                                 "): result 0x00000000, sensor status 1, quality ";
        const size_t at = run.out.find(head);
        ASSERT_NE(at, std::string::npos) << run.out;
        unsigned quality = 0, coverage = 0;
        // Starts reading right after the matched text, where the quality number begins. The result
        // 2 means that both numbers were there.
        ASSERT_EQ(std::sscanf(run.out.c_str() + at + head.size(), "%u, coverage %u", &quality, &coverage), 2);
        EXPECT_GT(quality, 0u);
        EXPECT_LE(quality, 100u);
        EXPECT_GT(coverage, 50u);
        EXPECT_LE(coverage, 100u);
        // The name joins the capture's number and the image's name without its extension. The
        // first and third captures use the same print, and the number keeps them apart:
        // capture-1-first and capture-3-first.
        const std::string base = out + "/capture-" + std::to_string(c.number) + "-" + c.stem;
        EXPECT_NE(run.out.find("  preprocessed image: " + base + ".bmp\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  raw frame: " + base + "-raw.bmp\n"), std::string::npos) << run.out;
        EXPECT_EQ(BitmapSize(base + ".bmp"), std::make_pair(108u, 88u));
        EXPECT_EQ(BitmapSize(base + "-raw.bmp"), std::make_pair(108u, 88u));
    }
    EXPECT_EQ(run.err.find("framework check"), std::string::npos);
}

// The display goes off and on before each capture: the driver's registration takes each change
// (the host says so only then), and the captures still come.
TEST_F(HostCommandLine, CaptureTurnsTheDisplayOffAndOnWhenAsked)
{
    ASSERT_EQ(RunHost({"test-settings", "--root", root_}, {}).exitCode, 0);
    const HostRun run = RunHost(
        {"capture", "--root", root_, "--count", "2", "--display-off-on", "--out", root_ + "/captures"}, {});
    ASSERT_EQ(run.exitCode, 0) << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
    for (int n : {1, 2}) {
        const std::string cycled = "display turned off and on before capture " + std::to_string(n) + "\n";
        const size_t at = run.out.find(cycled);
        ASSERT_NE(at, std::string::npos) << run.out;
        // Searches from the position of the display line, so the capture's line has to follow it.
        // A host that captured first and switched the display afterwards would fail.
        EXPECT_NE(run.out.find("capture " + std::to_string(n) + " (", at), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.err.find("registered for no display notification"), std::string::npos);
    EXPECT_EQ(run.err.find("framework check"), std::string::npos);
}

// The HV-series sensors: diro-host runs the build that serves them and a capture completes.
TEST_F(HostCommandLine, CaptureOfEachHvSeriesSensor)
{
    ASSERT_EQ(RunHost({"test-settings", "--root", root_}, {}).exitCode, 0);
    // The chip ids are the same as those of NV7450 (0x220C) and NV7440 K2 (0x220F), so the id
    // alone does not tell these sensors apart; the name and the frame size do.
    const struct {
        const char* chip;
        const char* plays;
        std::pair<unsigned, unsigned> size;
    } cases[] = {
        {"NV7480", "the simulated MCU plays the sensor NV7480 (chip id 0x220C)", {108, 88}},
        {"NV7490", "the simulated MCU plays the sensor NV7490 (chip id 0x220F)", {80, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        const std::string out = root_ + "/" + c.chip;
        const HostRun run = RunHost({"capture", "--root", root_, "--chip", c.chip, "--out", out}, {});
        ASSERT_EQ(run.exitCode, 0) << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
        EXPECT_NE(run.err.find(c.plays), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("capture 1 ("), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("): result 0x00000000, sensor status 1, quality "), std::string::npos)
            << run.out;
        const size_t raw = run.out.find("  raw frame: " + out + "/capture-1-");
        ASSERT_NE(raw, std::string::npos) << run.out;
        // "  raw frame: " is 13 characters long, so the path starts at raw + 13 and runs to the
        // end of that line. It is taken from the output because no image was given whose name
        // would predict the end of the file name.
        const std::string path = run.out.substr(raw + 13, run.out.find('\n', raw) - raw - 13);
        EXPECT_EQ(BitmapSize(path), c.size);
    }
    const HostRun help = RunHost({"--help"}, {});
    EXPECT_NE(help.out.find("NV7480, NV7490 (the HV-series sensors"), std::string::npos) << help.out;
}

// The factory-test commands as a production-line tool sends them, against the simulated sensor.
TEST_F(HostCommandLine, FactoryTestCommandsPrintTheirAnswers)
{
    ASSERT_EQ(RunHost({"test-settings", "--root", root_}, {}).exitCode, 0);
    const std::string out = root_ + "/factory";
    // The frame size reported by sensor-info follows from the sensor: 108 x 88 = 9504 pixels at
    // two bytes each make 19008 bytes. The row without arguments still gets --root added below, so
    // it shows that an option does not count as a command.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines; // each expected in stdout, or in stderr for a failure
    } cases[] = {
        {{"firmware-version"}, 0, {"status: 0\n", "firmware version: TARSEL_RTSEC_APP_10042\n"}},
        {{"sensor-info"},
         0,
         {"sensor type: 11\n", "chip id: 0x220C\n", "sensor: 108 x 88 pixels\n",
          "frame size: 19008 bytes\n"}},
        {{"check-otp"}, 0, {"otp (32 bytes): ", "otp check: passed\n"}},
        {{"gpio"}, 0, {"gpio: "}},
        {{"capture-data", "--out", out},
         0,
         {"status: 0\n", "image: " + out + "/factory-capture.bmp (108 x 88 pixels)\n"}},
        {{"frobnicate"}, 2, {"test: unknown command frobnicate"}},
        {{}, 2, {"test: no command given"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"test"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--root", root_});
        // args has at least three entries by now, so the index is 1: the command's name, or
        // "--root" for the row without a command.
        SCOPED_TRACE(args[1 % args.size()]);
        const HostRun run = RunHost(args, {});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const std::string& line : c.lines)
            EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(line), std::string::npos)
                << run.out << run.err;
        EXPECT_EQ(run.err.find("framework check"), std::string::npos) << run.err;
    }
    // Reads the file that the capture-data row left in its output folder, so it has to follow the
    // loop.
    EXPECT_EQ(BitmapSize(out + "/factory-capture.bmp"), std::make_pair(108u, 88u));
}

// The test key settings go into a root that has none, and never over a person's values.
TEST_F(HostCommandLine, TestSettingsGoOnlyIntoARootWithoutThem)
{
    const std::string hive = root_ + "/registry.reg";
    // Read in binary mode, so that the comparisons below cover every byte, line ends included.
    auto readHive = [&] {
        std::ifstream file(hive, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const HostRun first = RunHost({"test-settings", "--root", root_}, {});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find(hive + " held no key settings: wrote the simulated MCU's test set"),
              std::string::npos)
        << first.out;
    const std::string written = readHive();
    EXPECT_NE(written.find("\"PmkHmacMessage\"=hex:"), std::string::npos) << written;
    EXPECT_NE(written.find("\"WhiteSalt\"=\""), std::string::npos) << written;

    // A second run finds the settings complete: it succeeds, prints nothing and leaves the file
    // identical, so the command may be repeated freely.
    const HostRun again = RunHost({"test-settings", "--root", root_}, {});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(readHive(), written);

    // A partial set with WhiteSalt alone. The host must name what is lacking and leave the file
    // untouched, since filling the gap would mix test keys with a person's own. The exit status is
    // still 0.
    const std::string mine = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\Secrets]\r\n"
                             "\"WhiteSalt\"=\"123ABCDEF\"\r\n";
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << mine;
    const HostRun partial = RunHost({"test-settings", "--root", root_}, {});
    EXPECT_EQ(partial.exitCode, 0) << partial.err;
    EXPECT_NE(partial.err.find("holds some key settings but not WhiteKeySeed"), std::string::npos)
        << partial.err;
    EXPECT_EQ(readHive(), mine);
}

} // namespace

// enrol and identify over image files: windows of the sensor's size cut from the fingerprint
// data, written as TIFF files, for a sensor of each rule set.
TEST_F(HostCommandLine, EnrolsAndIdentifiesFromImageFiles)
{
    GreyImage mine, other;
    DIRO_REQUIRE_PRINTS(ReadPrint("101", &mine) && ReadPrint("105", &other));
    struct Preset {
        const char* number;
        uint32_t cols, rows;
    } const presets[] = {{"0", 108, 88}, {"10", 80, 64}};
    for (const Preset& p : presets) {
        SCOPED_TRACE(std::string("preset ") + p.number);
        // Smaller windows keep the centres of the 108 x 88 ones.
        const uint32_t dx = (108 - p.cols) / 2, dy = (88 - p.rows) / 2;
        // For preset 10 the shift is (108 - 80) / 2 = 14 columns and (88 - 64) / 2 = 12 rows, so
        // corner (96, 110) becomes (110, 122). The centre stays at (150, 154) in both sizes.
        auto write = [&](const GreyImage& g, uint32_t x, uint32_t y, const std::string& name,
                         uint32_t strips = 1, bool backwards = false) {
            return WriteWindow(g, x + dx, y + dy, p.cols, p.rows, name, strips, backwards);
        };
        const std::string tpl = root_ + "/template-" + p.number + ".bin";
        std::vector<std::string> enrol = {"enrol", "--preset", p.number, "--out", tpl};
        // The second preset writes its windows over the files of the first, whose enrolment has
        // finished by then. The templates carry the preset number in their names and are both kept
        // for the check after the loop.
        for (uint32_t k = 0; k < 8; ++k)
            enrol.push_back(
                write(mine, kEnrolCorners[k][0], kEnrolCorners[k][1], "enrol" + std::to_string(k)));
        const HostRun enrolled = RunHost(enrol, {"DIRO_ROOT=" + root_});
        ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
        EXPECT_NE(enrolled.out.find("accepted 8 of 8, progress 100%"), std::string::npos) << enrolled.out;
        EXPECT_NE(enrolled.out.find("template written to " + tpl), std::string::npos) << enrolled.out;

        // A damaged copy of the template.
        std::vector<uint8_t> bytes;
        {
            std::ifstream in(tpl, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Makes sure there is a real template to damage, with its middle byte well inside.
        ASSERT_GT(bytes.size(), 100u);
        // XOR with a value other than 0 is certain to change the byte, whatever it was.
        bytes[bytes.size() / 2] ^= 0x5A;
        const std::string damaged = root_ + "/damaged-" + p.number + ".bin";
        std::ofstream(damaged, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

        struct Probe {
            const char* what;
            std::string image, templ;
            // A finger that does not match still ends with 0, because the comparison was carried
            // out and its answer is on stdout. Status 1 is left for a template that cannot be
            // used.
            int exitCode;
            const char* out; // expected in stdout, or in stderr for a failure
        } const probes[] = {
            {"genuine window between the enrolled ones", write(mine, 107, 118, "genuine"), tpl, 0, "(match)"},
            {"another finger", write(other, 107, 118, "impostor"), tpl, 0, "(no match)"},
            {"damaged template", write(mine, 107, 118, "genuine2"), damaged, 1, "refused"},
        };
        for (const Probe& probe : probes) {
            SCOPED_TRACE(probe.what);
            const HostRun run =
                RunHost({"identify", "--preset", p.number, "--template", probe.templ, probe.image},
                        {"DIRO_ROOT=" + root_});
            EXPECT_EQ(run.exitCode, probe.exitCode) << run.out << run.err;
            const std::string& text = probe.exitCode == 0 ? run.out : run.err;
            EXPECT_NE(text.find(probe.out), std::string::npos) << run.out << run.err;
        }

        // The same window in strips stored last first is the same image: the same quality,
        // coverage and score.
        const std::string oneStrip = write(mine, 107, 118, "genuine"),
                          backwards = write(mine, 107, 118, "backwards", 4, true);
        const HostRun plain =
            RunHost({"identify", "--preset", p.number, "--template", tpl, oneStrip}, {"DIRO_ROOT=" + root_});
        const HostRun reordered =
            RunHost({"identify", "--preset", p.number, "--template", tpl, backwards}, {"DIRO_ROOT=" + root_});
        EXPECT_EQ(reordered.exitCode, 0) << reordered.err;
        EXPECT_NE(plain.out.find("(match)"), std::string::npos) << plain.out;
        // The two lines begin with different file names, so those are cut off before the
        // comparison. The rest must agree to the character.
        EXPECT_EQ(AfterPath(reordered.out, backwards), AfterPath(plain.out, oneStrip));
    }

    // A template of another preset is refused by identifyImage, which then fills no quality,
    // coverage or score: none is printed.
    const std::string image = WriteWindow(mine, 107, 118, 108, 88, "preset0");
    // Uses the template that the loop's second pass left behind for preset 10, with an image of
    // the size preset 0 expects, so that the template is the only thing that does not fit.
    const HostRun refused =
        RunHost({"identify", "--preset", "0", "--template", root_ + "/template-10.bin", image},
                {"DIRO_ROOT=" + root_});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find(image + ": status 0x"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("(identification refused)"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("quality"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("score"), std::string::npos) << refused.out;
}

// enrol --out over an existing template replaces it only after a complete write: a write that
// fails (here past a file-size limit) keeps the old template and says so, and leaves no
// temporary file behind.
TEST_F(HostCommandLine, EnrolKeepsTheOldTemplateWhenTheWriteFails)
{
    GreyImage mine;
    DIRO_REQUIRE_PRINTS(ReadPrint("101", &mine));
    const std::string folder = root_ + "/templates", tpl = folder + "/template.bin";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The sizes are chosen in steps: 40 bytes here, a limit of 64 for the failing run and a real
    // template above both. The old file could thus exist under the limit while the new one cannot
    // be completed.
    const std::vector<uint8_t> old(40, 0xA5);
    ASSERT_TRUE(writeBytes(tpl, old));
    std::vector<std::string> enrol = {"enrol", "--out", tpl};
    for (uint32_t k = 0; k < 8; ++k)
        enrol.push_back(WriteWindow(mine, kEnrolCorners[k][0], kEnrolCorners[k][1], 108, 88,
                                    "enrol" + std::to_string(k)));
    auto content = [&] {
        std::ifstream in(tpl, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    // The template is larger than the old file and than the limit.
    const HostRun failed = RunHost(enrol, {"DIRO_ROOT=" + root_}, 64);
    // By default, passing the file-size limit raises SIGXFSZ and ends the process. Status 1
    // together with the "File too large" message shows that the host got the error back from its
    // write and dealt with it. The limit does not apply to pipes, so its messages still arrive in
    // full.
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("cannot write " + tpl + ": File too large; the file there is kept as it was"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.out.find("template written"), std::string::npos) << failed.out;
    EXPECT_EQ(content(), old);
    // One entry is the template itself; a temporary file left over would make it two.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // The same command without the limit, which shows that the limit alone caused the failure
    // above and that the failed attempt does not stand in the way of a later one.
    const HostRun written = RunHost(enrol, {"DIRO_ROOT=" + root_});
    ASSERT_EQ(written.exitCode, 0) << written.out << written.err;
    EXPECT_NE(written.out.find("template written to " + tpl), std::string::npos) << written.out;
    const std::vector<uint8_t> fresh = content();
    EXPECT_GT(fresh.size(), old.size());
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    const HostRun matched =
        RunHost({"identify", "--template", tpl, WriteWindow(mine, 107, 118, 108, 88, "genuine")},
                {"DIRO_ROOT=" + root_});
    EXPECT_EQ(matched.exitCode, 0) << matched.err;
    EXPECT_NE(matched.out.find("(match)"), std::string::npos) << matched.out;
}

namespace {

// A grey test pattern of diagonal stripes, large enough for every sensor window.
constexpr uint32_t kPatternCols = 160, kPatternRows = 120;

// A pixel is 40 where (x + 2y) mod 9 is below 4 and 210 elsewhere: row 0 has four dark pixels,
// then five light ones, and each following row is shifted two columns to the left. A mistake in
// row order or stride would therefore change the picture.
std::vector<uint8_t> StripePattern()
{
    std::vector<uint8_t> px(size_t{kPatternCols} * kPatternRows);
    for (uint32_t y = 0; y < kPatternRows; ++y)
        for (uint32_t x = 0; x < kPatternCols; ++x)
            px[size_t{y} * kPatternCols + x] = static_cast<uint8_t>((x + 2 * y) % 9 < 4 ? 40 : 210);
    return px;
}

// Writes v with its lowest byte first, as BMP files and the TIFF files made here store it: 1078
// (0x436) becomes 36 04 00 00. The caller must leave four bytes of room from at on, since nothing
// is checked or enlarged.
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The pattern as a bottom-up BMP of 8 bits a pixel (a grey palette) or 24.
std::vector<uint8_t> PatternBmp(uint32_t bpp)
{
    const std::vector<uint8_t> px = StripePattern();
    // Rows are padded to a multiple of four bytes; 160 pixels already give 160 or 480 bytes, so no
    // padding arises here. The palette has 256 entries of four bytes. The files come to 54 + 1024
    // + 19200 = 20278 bytes for 8 bits and 54 + 57600 = 57654 for 24.
    const uint32_t stride = (kPatternCols * bpp / 8 + 3) & ~3u, palette = bpp == 8 ? 1024 : 0;
    std::vector<uint8_t> b(54 + palette + size_t{stride} * kPatternRows, 0);
    b[0] = 'B';
    b[1] = 'M';
    // The offsets are those of the BMP format: 2 file size, 10 start of the pixels, 14 length of
    // the info header, 18 width, 22 height, 26 planes and 28 bits per pixel. A positive height
    // means that the bottom row is stored first. The refusal cases further down overwrite the
    // fields at 10 and 14.
    Put32(&b, 2, static_cast<uint32_t>(b.size()));
    Put32(&b, 10, 54 + palette);
    Put32(&b, 14, 40);
    Put32(&b, 18, kPatternCols);
    Put32(&b, 22, kPatternRows);
    b[26] = 1;
    b[28] = static_cast<uint8_t>(bpp);
    for (uint32_t i = 0; i < palette / 4; ++i)
        b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<uint8_t>(i);
    // Row y goes to stored row kPatternRows - 1 - y, so the top row ends up last. With 24 bits the
    // three colour bytes get the same value, so the pixel stays grey and both depths show the same
    // picture.
    for (uint32_t y = 0; y < kPatternRows; ++y)
        for (uint32_t x = 0; x < kPatternCols; ++x)
            for (uint32_t c = 0; c < bpp / 8; ++c)
                b[54 + palette + size_t{stride} * (kPatternRows - 1 - y) + x * (bpp / 8) + c] =
                    px[size_t{y} * kPatternCols + x];
    return b;
}

} // namespace

// A directory, a FIFO, a device or an oversize file given as image or template is refused at
// once, naming the file; nothing blocks and nothing aborts.
TEST_F(HostCommandLine, RefusesInputsThatAreNotSmallRegularFiles)
{
    const std::string fifo = root_ + "/fifo", folder = root_ + "/folder", hugeImage = root_ + "/huge.tif",
                      hugeTemplate = root_ + "/huge.bin";
    // Nobody ever writes to this FIFO, and opening one for reading normally blocks until a writer
    // appears. A host that opened it without looking first would hang until RunHost kills it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // Sparse files one byte over the limits.
    std::filesystem::resize_file((std::ofstream(hugeImage), hugeImage), (uint64_t{64} << 20) + 1);
    // The comma expression first creates the file, which resize_file needs to exist, and then
    // yields its path. Growing an empty file this way writes no data, so the large sizes cost next
    // to nothing.
    std::filesystem::resize_file((std::ofstream(hugeTemplate), hugeTemplate), (uint64_t{16} << 20) + 1);
    // A readable image for the identify runs, so that the template is the only input to object to.
    const std::string image = root_ + "/pattern.bmp";
    ASSERT_TRUE(writeBytes(image, PatternBmp(8)));
    struct Case {
        std::string path;
        const char* why;
    } const cases[] = {
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {folder, "is a directory, not a file"},
        {hugeImage, "larger than the limit of 64 MiB"},
        {hugeTemplate, "larger than the limit of 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each huge file is tried in its own role. The template of 16 MiB and one byte is under
        // the 64 MiB limit for images, and the huge image used as a template would be refused with
        // the other limit in the message.
        const bool asImage = c.path != hugeTemplate;
        const bool asTemplate = c.path != hugeImage;
        if (asImage) {
            const HostRun run = RunHost({"enrol", "--out", root_ + "/t.bin", c.path}, {"DIRO_ROOT=" + root_});
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_NE(run.err.find("diro-host: " + c.path + ": " + c.why), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
        }
        if (asTemplate) {
            const HostRun run = RunHost({"identify", "--template", c.path, image}, {"DIRO_ROOT=" + root_});
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_NE(run.err.find("diro-host: template " + c.path + ": " + c.why), std::string::npos)
                << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    // A refused enrolment must not leave an output file, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/t.bin"));
}

// Strips and pixel offsets must lie inside the file and clear of its header and directory, in
// whatever order the strips are stored. An image that is read gets its enrolment line on stdout
// (one image does not complete an enrolment); a refused one gets the reason on stderr.
TEST_F(HostCommandLine, ImageReadersRefuseStripsAndOffsetsOutOfPlace)
{
    const std::vector<uint8_t> px = StripePattern();
    TiffParts parts;
    const std::vector<uint8_t> strips = tiffGreyBytes(kPatternCols, kPatternRows, px, 4, false, &parts);
    // Copied now because the next call overwrites parts with the layout of the backwards file,
    // while the cases below patch the ascending one.
    const TiffParts ascending = parts;
    const std::vector<uint8_t> backwards = tiffGreyBytes(kPatternCols, kPatternRows, px, 4, true, &parts);
    const uint32_t stripBytes = kPatternCols * (kPatternRows / 4);
    // Points strip k at another offset by patching its four-byte entry in the offset table. The
    // image is taken by value, so one base image serves several cases and calls can be nested.
    auto strip = [](std::vector<uint8_t> b, const TiffParts& at, uint32_t k, uint32_t offset) {
        Put32(&b, at.stripOffsets + 4 * k, offset);
        return b;
    };
    auto field = [](std::vector<uint8_t> b, size_t at, uint32_t value) {
        Put32(&b, at, value);
        return b;
    };
    const std::vector<uint8_t> bmp8 = PatternBmp(8), bmp24 = PatternBmp(24);
    // Two TIFF cases aim at arithmetic. Offset 0xFFFFFFF0 plus a strip of 160 x 30 = 4800 bytes
    // wraps in 32 bits to 4784, which looks as if it were inside the file. The last strip moved to
    // the file size minus 4800 ends exactly at the end, so it passes an end check and must be
    // caught by its overlap with the directory. Among the BMPs, the offset 54 + 512 leaves room
    // for half of the 1024-byte palette.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* refusal; // nullptr: the image is read
    } const cases[] = {
        {"TIFF of one strip", tiffGreyBytes(kPatternCols, kPatternRows, px), nullptr},
        {"TIFF of four strips", strips, nullptr},
        {"TIFF of four strips stored backwards", backwards, nullptr},
        {"strip past the end, the next strip covering its pixels",
         strip(strip(strips, ascending, 0, static_cast<uint32_t>(strips.size()) + 16), ascending, 1,
               ascending.strips[0]),
         "TIFF strip 0 lies past the end of the file"},
        {"strip starting past the end", strip(strips, ascending, 2, 0xFFFFFFF0u),
         "TIFF strip 2 lies past the end of the file"},
        {"strip on the header", strip(strips, ascending, 0, 4), "TIFF strip 0 overlaps the header"},
        {"last strip running into the directory",
         strip(strips, ascending, 3, static_cast<uint32_t>(strips.size()) - stripBytes),
         "TIFF strip 3 overlaps the directory"},
        {"8-bit BMP", bmp8, nullptr},
        {"24-bit BMP", bmp24, nullptr},
        {"BMP pixels past the end", field(bmp8, 10, static_cast<uint32_t>(bmp8.size()) + 1),
         "BMP pixels run past the file"},
        {"BMP pixels on the header", field(bmp24, 10, 30), "BMP pixels overlap the header"},
        {"BMP pixels on the palette", field(bmp8, 10, 54 + 512), "BMP palette missing"},
        {"BMP with a core header", field(bmp8, 14, 12), "BMP header is not an info header"},
        {"BMP header past the pixels", field(bmp24, 14, 0xFFFFFF00u), "BMP pixels overlap the header"},
    };
    // The name has no extension, so the host has to tell TIFF from BMP by the content.
    const std::string image = root_ + "/image";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeBytes(image, c.bytes));
        const HostRun run = RunHost({"enrol", "--out", root_ + "/t.bin", image}, {"DIRO_ROOT=" + root_});
        // Both outcomes end with 1, since a single image that was read leaves the enrolment
        // incomplete. Only the output streams tell a picture that was read from one that was
        // refused.
        EXPECT_EQ(run.exitCode, 1) << run.err;
        if (c.refusal == nullptr) {
            EXPECT_NE(run.out.find(image + ": status "), std::string::npos) << run.out << run.err;
            EXPECT_NE(run.err.find("enrolment incomplete"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(image + ": " + c.refusal), std::string::npos) << run.err;
        }
    }
}
