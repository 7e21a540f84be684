// The unhandled-exception filter over fatal signals, and the dump writer.
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/minidump.h"
#include "platform/process.h"
#include "platform/utf.h"

namespace {

// A global because the filter receives nothing but the exception pointers. The child sets it after
// the fork, before installing the filter; the parent's copy stays -1.
int gReportFd = -1;
// Each child counts in its own copy, starting from zero, so calls=1 in a report proves a single
// entry; a second entry would add a calls=2 line.
int gFilterCalls = 0;

// Writes what it was given, one field a line, without allocating.
LONG ReportingFilter(PEXCEPTION_POINTERS pointers)
{
    ++gFilterCalls;
    const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    const CONTEXT* c = pointers->ContextRecord;
    char text[512];
    const int n = std::snprintf(
        text, sizeof(text),
        "calls=%d code=%08X flags=%X params=%u p0=%llX p1=%llX signal=%d integer=%d ripIsAddress=%d\n",
        gFilterCalls, static_cast<unsigned>(r->ExceptionCode), static_cast<unsigned>(r->ExceptionFlags),
        static_cast<unsigned>(r->NumberParameters),
        static_cast<unsigned long long>(r->ExceptionInformation[0]),
        static_cast<unsigned long long>(r->ExceptionInformation[1]), c->SignalNumber,
        (c->ContextFlags & CONTEXT_INTEGER) != 0, reinterpret_cast<PVOID>(c->Rip) == r->ExceptionAddress);
    // write may be called in a signal handler. Exit codes from 90 up mark a broken child, and
    // _exit skips the exit handlers inherited from the test runner.
    if (write(gReportFd, text, static_cast<size_t>(n)) < 0) _exit(91);
    // Declines the fault, so it passes on to the earlier disposition and the process still dies;
    // the test checks for that ending.
    return EXCEPTION_CONTINUE_SEARCH;
}

struct ChildResult {
    int status = 0;
    std::string report;
};

enum class Fault { Read, Write, Abort, NoFilter };

// Forks because each fault is meant to end its process. The child reports through the file at
// reportPath, and the parent reads it after waitpid, when the child can write no more.
ChildResult RunChild(Fault fault, const std::string& reportPath)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // All cases share one path, so truncation matters: without it the filter-removed case
        // would read the abort case's line instead of nothing.
        gReportFd = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (gReportFd < 0) _exit(90);
        const int quiet = open("/dev/null", O_WRONLY); // a sanitizer's report of the fault
        if (quiet >= 0) dup2(quiet, 2);
        SetUnhandledExceptionFilter(ReportingFilter);
        // The call returns the filter it replaces, so this removes ReportingFilter and also checks
        // that the installation above took hold.
        if (fault == Fault::NoFilter && SetUnhandledExceptionFilter(nullptr) != ReportingFilter) _exit(92);
        switch (fault) {
        case Fault::Read: {
            // Address 0x20 lies in the normally unmapped first page. volatile keeps the load from
            // being optimised away, and using the value gives the exits 93 and 94 for a load that
            // returned.
            const int value = *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x20));
            _exit(value == 0 ? 93 : 94);
        }
        case Fault::Write:
        case Fault::NoFilter:
            *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x30)) = 1;
            break;
        case Fault::Abort:
            std::abort();
        }
        // Reached if the write did not fault. A zero exit code is one the test rejects, so
        // survival cannot pass as a crash.
        _exit(0);
    }
    ChildResult result;
    waitpid(pid, &result.status, 0);
    std::ifstream in(reportPath);
    std::ostringstream text;
    text << in.rdbuf();
    result.report = text.str();
    return result;
}

TEST(ExceptionFilter, FatalSignalsReachTheFilterOnceThenEndTheProcess)
{
    // For an access violation p0 is 0 for a read and 1 for a write, and p1 is the address in hex:
    // writing to 0x30 must report p0=1 p1=30.
    struct Case {
        const char* name;
        Fault fault;
        std::string report; // empty: the filter is not called
        // Memory faults use 0 because a sanitizer's handler may exit with its own code where the
        // default action dies by SIGSEGV.
        int signal;         // the signal the process ends with (0: any abnormal end)
    } const cases[] = {
        {"read", Fault::Read,
         "calls=1 code=C0000005 flags=0 params=2 p0=0 p1=20 signal=11 integer=1 ripIsAddress=1\n", 0},
        {"write", Fault::Write,
         "calls=1 code=C0000005 flags=0 params=2 p0=1 p1=30 signal=11 integer=1 ripIsAddress=1\n", 0},
        {"abort", Fault::Abort,
         "calls=1 code=40000015 flags=1 params=0 p0=0 p1=0 signal=6 integer=1 ripIsAddress=1\n", SIGABRT},
        {"filter removed", Fault::NoFilter, "", 0},
    };
    const std::string reportPath = std::string(std::getenv("DIRO_ROOT")) + "/report.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult child = RunChild(c.fault, reportPath);
        EXPECT_EQ(child.report, c.report);
        // The disposition in place before (the default, or a sanitizer's) ends the process.
        EXPECT_FALSE(WIFEXITED(child.status) &&
                     (WEXITSTATUS(child.status) == 0 || WEXITSTATUS(child.status) >= 90))
            << child.status;
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(child.status));
            if (WIFSIGNALED(child.status)) {
                EXPECT_EQ(WTERMSIG(child.status), c.signal);
            }
        }
    }
}

// Reads around the platform layer: substr(3) drops the drive prefix, so C:\crash.dmp becomes
// c/crash.dmp under DIRO_ROOT. Later backslashes are not converted, so this suits files in the
// drive root.
std::string ReadDump(const std::u16string& path)
{
    std::ifstream in(std::string(std::getenv("DIRO_ROOT")) + "/c/" + platform::ToUtf8(path.substr(3)),
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MiniDump, WritesTheExceptionOfTheCallingProcess)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x401000));
    CONTEXT context{};
    context.SignalNumber = SIGFPE;
    context.ContextFlags = CONTEXT_INTEGER;
    context.Rip = 0x401000;
    context.Rsp = 0x7FFF0000;
    EXCEPTION_POINTERS pointers{&record, &context};
    // 1234 is an invented thread id that must come out as given. FALSE says the pointers are
    // addresses in this process.
    MINIDUMP_EXCEPTION_INFORMATION information{1234, &pointers, FALSE};

    HANDLE file = CreateFileW(u"C:\\crash.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                  &information, nullptr, nullptr));
    CloseHandle(file);
    const std::string dump = ReadDump(u"C:\\crash.dmp");
    for (const char* line :
         {"DIRO minidump 1\n", "thread: 1234\n", "exception code: 0xC0000094\n",
          "exception address: 0x0000000000401000\n", "parameters: 0\n", "signal: 8 SIGFPE code 0\n",
          "rip: 0x0000000000401000\n", "rsp: 0x000000007FFF0000\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
    EXPECT_NE(dump.find("process: " + std::to_string(GetCurrentProcessId()) + "\n"), std::string::npos);
}

TEST(MiniDump, RefusesWhatItCannotDump)
{
    HANDLE file = CreateFileW(u"C:\\refused.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    MINIDUMP_EXCEPTION_INFORMATION client{1, nullptr, TRUE};
    int stream = 0;
    // Each row changes one argument of a call on this process, its own id, an open file and null
    // extras, so the error belongs to that argument.
    struct Case {
        const char* name;
        HANDLE process;
        DWORD processId;
        HANDLE file;
        PMINIDUMP_EXCEPTION_INFORMATION information;
        PVOID userStream;
        DWORD error;
    } const cases[] = {
        {"another process id", GetCurrentProcess(), GetCurrentProcessId() + 1, file, nullptr, nullptr,
         ERROR_NOT_SUPPORTED},
        {"another process handle", file, GetCurrentProcessId(), file, nullptr, nullptr, ERROR_NOT_SUPPORTED},
        {"client pointers", GetCurrentProcess(), GetCurrentProcessId(), file, &client, nullptr,
         ERROR_NOT_SUPPORTED},
        {"no file", GetCurrentProcess(), GetCurrentProcessId(), INVALID_HANDLE_VALUE, nullptr, nullptr,
         ERROR_INVALID_HANDLE},
        {"user streams", GetCurrentProcess(), GetCurrentProcessId(), file, nullptr, &stream,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three rows expect the same code, so a value left by the row before must not pass for a
        // fresh one.
        SetLastError(0);
        EXPECT_FALSE(MiniDumpWriteDump(c.process, c.processId, c.file, MiniDumpNormal, c.information,
                                       c.userStream, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    CloseHandle(file);
    EXPECT_TRUE(ReadDump(u"C:\\refused.dmp").empty()); // nothing written
}

} // namespace
