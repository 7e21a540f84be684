// The driver's crash filter in a process that really faults: the crash line and the dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/Common/Log.h"
#include "driver/DIRO/Driver.h"
#include "platform/debug.h"
#include "platform/file.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CrashResult {
    pid_t pid = 0;
    int status = 0;
    std::string output; // what the child logged
};

// Forks a child that installs the driver's filter, logs to its standard error through the
// debugger output and writes to an address no one has mapped.
CrashResult CrashChild(bool withDumpFolder, const std::string& outputPath)
{
    CrashResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(90);
        dup2(fd, 2);
        platform::DebugSinkSet([](std::string_view text) {
            if (write(2, text.data(), text.size()) < 0) _exit(91);
        });
        gLogContext = &gDefaultLogContext;
        if (withDumpFolder) {
            CreateDirectoryW(u"C:\\ProgramData", nullptr);
            CreateDirectoryW(u"C:\\ProgramData\\Narvex", nullptr);
        }
        SetUnhandledExceptionFilter(ExceptionHandler);
        *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10)) = 1;
        _exit(0); // not reached
    }
    result.pid = pid;
    waitpid(pid, &result.status, 0);
    result.output = ReadFile(outputPath);
    return result;
}

TEST(CrashFilter, FaultWritesTheCrashLineAndTheDump)
{
    struct Case {
        bool dumpFolder;
        bool dumpWritten;
    } const cases[] = {{true, true}, {false, false}};
    const std::string root = std::getenv("DIRO_ROOT");
    const std::string dumpPath = root + "/c/programdata/narvex/diro.dmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dumpFolder ? "dump folder present" : "no dump folder");
        std::filesystem::remove_all(root + "/c/programdata/narvex");
        const CrashResult crash = CrashChild(c.dumpFolder, root + "/child-output.txt");

        // The process still ends as a crash: the filter lets the fault take its course.
        EXPECT_FALSE(WIFEXITED(crash.status) && WEXITSTATUS(crash.status) == 0);
        EXPECT_FALSE(WIFEXITED(crash.status) && WEXITSTATUS(crash.status) >= 90);
        EXPECT_TRUE(crash.output.find("[fatal]") != std::string::npos) << crash.output;
        EXPECT_TRUE(crash.output.find("unhandled exception, Addr: 0x") != std::string::npos) << crash.output;
        EXPECT_TRUE(
            crash.output.find(", ExceptionCode: 0xc0000005, Flags: 0x0, Param[0]: 0x1, Param[1]: 0x10") !=
            std::string::npos)
            << crash.output;

        const std::string dump = ReadFile(dumpPath);
        if (c.dumpWritten) {
            const std::string pid = std::to_string(crash.pid);
            EXPECT_EQ(dump.rfind("DIRO minidump 1\n", 0), 0u) << dump;
            EXPECT_NE(dump.find("process: " + pid + "\n"), std::string::npos) << dump;
            // The faulting thread, as the crash line names it.
            const size_t tid = crash.output.find("[tid:");
            ASSERT_NE(tid, std::string::npos) << crash.output;
            const std::string thread = std::to_string(std::atoi(crash.output.c_str() + tid + 5));
            EXPECT_NE(dump.find("thread: " + thread + "\n"), std::string::npos) << dump;
            EXPECT_NE(dump.find("exception code: 0xC0000005\n"), std::string::npos) << dump;
            EXPECT_NE(dump.find("parameters: 2 0x1 0x10\n"), std::string::npos) << dump;
            EXPECT_NE(dump.find("signal: 11 SIGSEGV"), std::string::npos) << dump;
            EXPECT_NE(dump.find("rip: 0x"), std::string::npos) << dump;
        } else {
            EXPECT_TRUE(dump.empty());
            EXPECT_NE(crash.output.find("CreateFile failed, error: 3"), std::string::npos) << crash.output;
        }
    }
}

} // namespace
