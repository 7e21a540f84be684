// The diro-host command line, run as a person runs it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct HostRun {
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

// Runs diro-host with the given arguments and the test's environment, less the host's own
// switches, plus the extra entries; collects both output streams.
HostRun RunHost(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DIRO_DEBUG_OUTPUT=", 18) == 0 || std::strncmp(*e, "DIRO_ROOT=", 10) == 0)
            continue;
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const std::string host = HostPath();
    std::vector<char*> argv{const_cast<char*>(host.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    HostRun run;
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
    const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned == 0) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&run.out, &run.err};
        int open = 2;
        while (open > 0 && ::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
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

class HostCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(HostPath())) GTEST_SKIP() << "diro-host is not built at " << HostPath();
        std::string pattern = (std::filesystem::temp_directory_path() / "diro-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(HostCommandLine, CommandsAndOptions)
{
    const std::string missing = root_ + "/absent/libdiro.so";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out; // expected in stdout ("" for none)
        const char* err; // expected in stderr
    } cases[] = {
        {{"--help"}, 0, "capture [--module PATH] [--root DIR] [-v]", ""},
        {{"capture", "--help"}, 0, "exit status:", ""},
        {{}, 2, "", "usage: diro-host"},
        {{"frobnicate"}, 2, "", "unknown command frobnicate"},
        {{"capture", "--fast"}, 2, "", "unknown option --fast"},
        {{"capture", "--module"}, 2, "", "--module needs a value"},
        {{"capture", "--root", ""}, 2, "", "--root needs a value"},
        {{"capture", "--module", missing}, 1, "", "driver module not found: "},
        {{"capture", "--root", root_}, 3, "", "so no capture was made."},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        const HostRun run = RunHost(c.args, {"DIRO_ROOT=" + root_});
        EXPECT_EQ(run.exitCode, c.exitCode) << name << "\n" << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << name << "\n" << run.err;
        if (c.exitCode == 2) {
            EXPECT_EQ(run.out, "") << name;
        }
    }
}

TEST_F(HostCommandLine, VerboseEchoesTheDriversDebuggerOutput)
{
    // DriverEntry's first act is a line on the debugger output.
    const HostRun quiet = RunHost({"capture", "--root", root_}, {});
    EXPECT_EQ(quiet.exitCode, 3) << quiet.err;
    EXPECT_EQ(quiet.err.find("Narvex Diro DriverEntry"), std::string::npos) << quiet.err;

    const HostRun verbose = RunHost({"capture", "--root", root_, "-v"}, {});
    EXPECT_EQ(verbose.exitCode, 3) << verbose.err;
    EXPECT_NE(verbose.err.find("Narvex Diro DriverEntry"), std::string::npos) << verbose.err;
}

} // namespace
