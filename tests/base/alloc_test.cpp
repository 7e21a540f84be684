#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "log_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::DebugCapture;
using diro::test::MainContextGuard;

class AllocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_ = LogCreate(u"T", 10, nullptr, LOG_FLAG_DEBUGGER);
        ASSERT_NE(context_, nullptr);
        gLogContext = context_;
    }
    void TearDown() override
    {
        GallocInjectFailures(0, 0);
        LogDestroy(context_);
    }
    MainContextGuard mainGuard_;
    DebugCapture capture_;
    LogContext* context_ = nullptr;
};

struct FailureCase {
    const char* name;
    std::function<PVOID()> call;
    const char* line; // the message of the fatal line
};

TEST_F(AllocTest, FailuresAreLoggedOnceAtFatal)
{
    PVOID kept = nullptr;
    const FailureCase cases[] = {
        {"galloc", [] { return galloc(100); }, " >> malloc failed, size: 100, errno: 12\n"},
        {"galloc0", [] { return galloc0(7); }, " >> calloc failed, size: 7, errno: 12\n"},
        {"grealloc", [&] { return grealloc(kept, 64); }, " >> realloc failed, size: 64, errno: 12\n"},
        // The size is logged as a 32-bit number.
        {"size above 4 GiB", [] { return galloc(0x100000064ull); },
         " >> malloc failed, size: 100, errno: 12\n"},
        {"size of 2 GiB", [] { return galloc(0x80000000ull); },
         " >> malloc failed, size: -2147483648, errno: 12\n"},
    };
    kept = galloc(16);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 0x5A, 16);
    for (const auto& c : cases) {
        capture_.Clear();
        GallocInjectFailures(0, 1);
        EXPECT_EQ(c.call(), nullptr) << c.name;
        const auto lines = capture_.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("][fatal][      Galloc.cpp]["), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    // The failed resize left the old block whole and the caller's.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(static_cast<BYTE*>(kept)[i], 0x5A);
    gfree(kept);
}

TEST_F(AllocTest, SuccessLogsNothingAndZeroes)
{
    GallocInjectFailures(1, 1); // the second call fails, not the first
    auto* zeroed = static_cast<BYTE*>(galloc0(32));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(zeroed[i], 0);
    EXPECT_TRUE(capture_.Lines().empty());
    EXPECT_EQ(galloc(8), nullptr);
    auto* grown = static_cast<BYTE*>(grealloc(zeroed, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[31], 0);
    gfree(grown);
    gfree(nullptr);
    EXPECT_EQ(capture_.Matching("failed").size(), 1u);
}

// When the heap stays exhausted the failure line cannot be built either: it is dropped, and the
// allocator does not recurse into reporting the logger's own failures.
TEST_F(AllocTest, NoRecursionWhenTheLoggerCannotAllocate)
{
    GallocInjectFailures(0, 1000);
    EXPECT_EQ(galloc(10), nullptr);
    EXPECT_EQ(galloc0(10), nullptr);
    GallocInjectFailures(0, 0);
    EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(AllocTest, CheckPointers)
{
    int a = 0, c = 0;
    char text[64];
    std::snprintf(text, sizeof(text), "0x%016llX 0x0000000000000000 0x%016llX \n",
                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(&a)),
                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(&c)));

    EXPECT_TRUE(CheckPointers(0));
    EXPECT_TRUE(CheckPointers(2, &a, &c));
    EXPECT_TRUE(capture_.Lines().empty());

    EXPECT_FALSE(CheckPointers(3, &a, nullptr, &c));
    auto lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("][error][        Misc.cpp][CheckPointers           :"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(std::string(" >> invalid param, pos: 2, param list: ") + text), std::string::npos)
        << lines[0];

    capture_.Clear();
    void (*function)() = nullptr;
    EXPECT_FALSE(CheckPointers(2, &a, function));
    EXPECT_EQ(capture_.Matching("invalid param, pos: 2,").size(), 1u);

    // Above 16 no pointer is looked at: the first NULL is not reported.
    capture_.Clear();
    int* p = &a;
    EXPECT_FALSE(CheckPointers(17, nullptr, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p));
    lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" >> count(17) > 16\n"), std::string::npos) << lines[0];

    // Sixteen is allowed; the NULL in the last place is found.
    capture_.Clear();
    EXPECT_FALSE(CheckPointers(16, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, nullptr));
    EXPECT_EQ(capture_.Matching("invalid param, pos: 16,").size(), 1u);
}

class DebuggerAttachTest : public AllocTest {
protected:
    diro::test::TempRoot root_;
};

TEST_F(DebuggerAttachTest, WithoutMarkerNothingHappens)
{
    EXPECT_EQ(DebuggerAttachWait(60000), 0u); // would take a minute if it slept
}

TEST_F(DebuggerAttachTest, SendsProcessIdToTheListener)
{
    const BYTE marker = '1';
    ASSERT_TRUE(SaveToFileW2(u"C:\\debugme.txt", &marker, 1));

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9110);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(listener);
        GTEST_SKIP() << "port 9110 is in use on this machine";
    }
    ASSERT_EQ(::listen(listener, 1), 0);

    // The connection completes in the backlog, so the call returns before anyone accepts.
    EXPECT_EQ(DebuggerAttachWait(0), 0u);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    BYTE pid[4] = {};
    ASSERT_EQ(::recv(peer, pid, 4, MSG_WAITALL), 4);
    const DWORD expected = GetCurrentProcessId();
    EXPECT_EQ(pid[0] | (pid[1] << 8) | (pid[2] << 16) | (static_cast<DWORD>(pid[3]) << 24), expected);
    ::close(peer);
    ::close(listener);

    // Nobody listening now: a failed step returns 1 at once instead of sleeping a minute.
    EXPECT_EQ(DebuggerAttachWait(60000), 1u);
}

} // namespace
