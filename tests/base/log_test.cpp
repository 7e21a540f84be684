/*
 * Checks the driver's logging from the outside: a test makes a context with chosen flags and
 * level, logs through it, and compares what comes out with the expected text. The output is read
 * from the debugger capture, from stdout, from the context's own buffer or from the file on disk.
 * Level filter, prefix and output flags belong to the context, while gLogContext and the ETW
 * handle are process-wide and must be back at their defaults when a test ends. The hex dump test
 * at the end needs no context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "log_capture.h"
#include "platform/file.h"
#include "platform/utf.h"
#include "support/temp_root.h"

namespace {

using diro::test::DebugCapture;
using diro::test::ExpectedPrefix;
using diro::test::FixedLocalTime;
using diro::test::MainContextGuard;

// Contexts made through Create belong to the fixture. TearDown runs before the members are
// destructed, so the capture and the fixed time are still in place while the contexts are
// destroyed.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (LogContext* context : created_)
            LogDestroy(context);
    }
    LogContext* Create(LPCWSTR name, UINT32 level, LPCWSTR path, UINT32 flags)
    {
        LogContext* context = LogCreate(name, level, path, flags);
        // A failed creation is not recorded, so TearDown has nothing null to destroy and the
        // test's own assertion reports it.
        if (context != nullptr) created_.push_back(context);
        return context;
    }
    // The UTF-8 text of the lines a file context holds in its buffer.
    static std::string Buffered(LogContext* context)
    {
        // The fill count is in bytes and a UTF-16 unit takes two, so a fill of 12 means 6 units.
        // The explicit length means the buffer needs no terminator.
        std::u16string wide(reinterpret_cast<const char16_t*>(context->buffer), context->fill / 2);
        return platform::ToUtf8(wide);
    }

    // Members are destructed in reverse order, so the guard, being first, outlives the capture and
    // the fixed time.
    MainContextGuard mainGuard_;
    FixedLocalTime fixedTime_;
    DebugCapture capture_;
    std::vector<LogContext*> created_;
};

struct LineCase {
    const char* name;
    UINT32 level;
    const char* file;
    const char* function;
    UINT32 line;
    const char* message;
    // The whole line as the debugger receives it, prefix and closing line feed included.
    std::string expected;
};

TEST_F(LogTest, NarrowLineFormat)
{
    // The file name starts after the last separator of either kind: "a\b/c/Io.cpp" gives "Io.cpp"
    // and "x/y\z.c" gives "z.c". Level 0 has an empty level name. A line feed is added when the
    // message does not already end in one, and one inside the message does not split the line.
    const LineCase cases[] = {
        {"windows path", 4, "C:\\src\\driver\\Device.c", "CreateDevice", 88, "msg",
         ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "msg\n"},
        {"slash after backslash", 8, "a\\b/c/Io.cpp", "IoWrite", 7, "x",
         ExpectedPrefix("debug", "Io.cpp", "IoWrite", 7) + "x\n"},
        {"backslash after slash", 8, "x/y\\z.c", "f", 7, "x", ExpectedPrefix("debug", "z.c", "f", 7) + "x\n"},
        {"bare name, level 0", 0, "Plain.cpp", "f", 1, "m", ExpectedPrefix("", "Plain.cpp", "f", 1) + "m\n"},
        {"null file and function", 9, nullptr, nullptr, 1, "m", ExpectedPrefix("trace", "", "", 1) + "m\n"},
        {"wide fields written whole", 1, "/src/AVeryLongSourceFileName.cpp",
         "AFunctionNameLongerThanTwentyFour", 123456, "m",
         ExpectedPrefix("fatal", "AVeryLongSourceFileName.cpp", "AFunctionNameLongerThanTwentyFour", 123456) +
             "m\n"},
        {"own line feed kept single", 7, "f.c", "g", 2, "done\n",
         ExpectedPrefix("info", "f.c", "g", 2) + "done\n"},
        {"inner CRLF kept", 10, "f.c", "g", 2, "a\r\nb", ExpectedPrefix("dump", "f.c", "g", 2) + "a\r\nb\n"},
        {"empty message", 5, "f.c", "g", 2, "", ExpectedPrefix("warn", "f.c", "g", 2) + "\n"},
    };
    // Level 10 lets every case through, as the highest level in the table is 10.
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_DEBUGGER);
    ASSERT_NE(context, nullptr);
    for (const auto& c : cases) {
        capture_.Clear();
        // The message is passed as an argument to "%s", so its text is not read as a format.
        LogPrint(context, c.level, c.file, c.function, c.line, 0, "%s", c.message);
        EXPECT_EQ(capture_.Lines(), std::vector<std::string>{c.expected}) << c.name;
    }
}

TEST_F(LogTest, ArgumentsFollowWindowsRules)
{
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_DEBUGGER | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    // %S takes the opposite width to the function's own: wide text in LogPrint, narrow text in
    // LogPrintW, where plain %s is wide. %p writes 16 digits without "0x", which is why the format
    // supplies it, and %.3d pads 7 to 007.
    LogPrint(context, 4, "f.c", "g", 1, 0, "%d %s %S 0x%p %.3d", -5, "narrow", u"wide", nullptr, 7);
    LogPrintW(context, 4, u"f.c", u"g", 1, 0, u"%d %s %S %u", 12, u"wide", "narrow", 3u);
    EXPECT_EQ(capture_.Lines(),
              (std::vector<std::string>{"-5 narrow wide 0x0000000000000000 007\n", "12 wide narrow 3\n"}));
}

TEST_F(LogTest, WideLineMatchesNarrowLine)
{
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_DEBUGGER);
    ASSERT_NE(context, nullptr);
    LogPrintW(context, 4, u"C:\\src\\Queue.c", u"QueueInit", 42, 0, u"code %x", 0xC00000BBu);
    // Null file, function and format together still give a line: the prefix with empty names, then
    // the line feed.
    LogPrintW(context, 4, nullptr, nullptr, 42, 0, nullptr);
    EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{
                                    ExpectedPrefix("error", "Queue.c", "QueueInit", 42) + "code c00000bb\n",
                                    ExpectedPrefix("error", "", "", 42) + "\n",
                                }));
}

TEST_F(LogTest, NoPrefixGivesMessageAndLineFeed)
{
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_DEBUGGER | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    LogPrint(context, 4, "f.c", "g", 1, 0, "plain %d", 1);
    LogPrint(context, 4, "f.c", "g", 1, 0, "ends\n");
    EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{"plain 1\n", "ends\n"}));
}

TEST_F(LogTest, LevelFilter)
{
    LogContext* context = Create(u"T", 5, nullptr, LOG_FLAG_DEBUGGER | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    // A level passes when it is at most the context's 5, so 0 passes and 6 does not. The last
    // value checks that the comparison is unsigned: read as signed it would be -1 and would pass.
    for (UINT32 level : {0u, 1u, 4u, 5u, 6u, 9u, 10u, 11u, 0xFFFFFFFFu}) {
        LogPrint(context, level, "f.c", "g", 1, 0, "n%u", level);
        LogPrintW(context, level, u"f.c", u"g", 1, 0, u"w%u", level);
    }
    EXPECT_EQ(capture_.Lines(),
              (std::vector<std::string>{"n0\n", "w0\n", "n1\n", "w1\n", "n4\n", "w4\n", "n5\n", "w5\n"}));

    capture_.Clear();
    // Without a context the line is dropped, even at level 0, and does not fall back to the
    // default context.
    LogPrint(nullptr, 0, "f.c", "g", 1, 0, "dropped");
    LogPrintW(nullptr, 0, u"f.c", u"g", 1, 0, u"dropped");
    EXPECT_TRUE(capture_.Lines().empty());

    // A requested level above 10 is stored as 10.
    LogContext* capped = Create(u"T", 20, nullptr, LOG_FLAG_DEBUGGER);
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(capped->level, 10u);
}

TEST_F(LogTest, DefaultContext)
{
    // This holds only if gLogContext is at its default on entry, so a test that replaces it must
    // not leave its own context there.
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
    EXPECT_EQ(std::u16string(gDefaultLogContext.name), u"NV");
    EXPECT_EQ(gDefaultLogContext.level, 9u);
    EXPECT_EQ(gDefaultLogContext.flags, LOG_FLAG_DEBUGGER);
    // The default level is 9: the dump line, level 10, is dropped and the trace line, level 9, is
    // kept, which leaves one line.
    LOG_PRINT(LOG_LEVEL_DUMP, "too detailed");
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    ASSERT_EQ(capture_.Lines().size(), 1u);
    // Fragments are compared rather than the whole line, because the macro call names no file,
    // function or line number to build a full expected prefix from.
    EXPECT_NE(capture_.Lines()[0].find("][trace]["), std::string::npos);
    EXPECT_NE(capture_.Lines()[0].find(" >> enter\n"), std::string::npos);
    // The default context is never destroyed.
    LogDestroy(&gDefaultLogContext);
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
}

TEST_F(LogTest, ConsoleOutput)
{
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_CONSOLE);
    ASSERT_NE(context, nullptr);
    // Text still waiting in stdio's buffer would otherwise be flushed into the captured output and
    // break the exact comparison.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    // The argument is one accented letter as two UTF-8 bytes, which must reach stdout unchanged.
    LogPrint(context, 4, "C:\\src\\Device.c", "CreateDevice", 88, 0, "console %s", "\xC3\xA9");
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "console \xC3\xA9\n");
    EXPECT_TRUE(capture_.Lines().empty()); // not sent to the debugger without its flag
}

TEST_F(LogTest, SecurityLibraryLevelsShiftBySeven)
{
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_DEBUGGER);
    ASSERT_NE(context, nullptr);
    // The calls below take no context and write to gLogContext. TearDown destroys this context
    // later.
    gLogContext = context;
    // Seven is added to the library's level: 0 becomes 7 (info), 3 becomes 10 (dump), and 4
    // becomes 11, above the limit.
    LogSecLibPrint(0, "ssl.c", "f", 1, "a");
    LogSecLibPrint(3, "ssl.c", "f", 1, "b");
    LogSecLibPrint(4, "ssl.c", "f", 1, "dropped");
    // In 32 bits this value plus 7 wraps to 6, which the filter would let through, so it has to be
    // rejected before the sum is used.
    LogSecLibPrint(0xFFFFFFFFu, "ssl.c", "f", 1, "dropped");
    // This level is not shifted: 2 comes out as "alert", whereas 2 + 7 = 9 would be "trace".
    LogOcallPrint(2, "enclave.c", "f", 1, "c");
    // The stub writes nothing, so the expected list has no entry for it.
    AlgLogStub("nothing %d", 1);
    EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{
                                    ExpectedPrefix("info", "ssl.c", "f", 1) + "a\n",
                                    ExpectedPrefix("dump", "ssl.c", "f", 1) + "b\n",
                                    ExpectedPrefix("alert", "enclave.c", "f", 1) + "c\n",
                                }));
}

TEST_F(LogTest, DestroyingTheMainContextRestoresTheDefault)
{
    // LogCreate is called directly because the test destroys the context itself. Create would also
    // record it, and TearDown would destroy it a second time.
    LogContext* context = LogCreate(u"main", 10, nullptr, LOG_FLAG_DEBUGGER | LOG_FLAG_ETW);
    ASSERT_NE(context, nullptr);
    // The registration handle is global: creating a context with the ETW flag sets it, and
    // destroying that context returns it to zero.
    EXPECT_NE(gLogEtwRegHandle, 0u);
    gLogContext = context;
    LogDestroy(context);
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
    EXPECT_EQ(gLogEtwRegHandle, 0u);
}

// A caller that took a context just before it was destroyed still logs safely: the line goes to
// the default context instead of into released memory.
TEST_F(LogTest, ALineForADestroyedContextGoesToTheDefaultContext)
{
    LogContext* stale = LogCreate(u"main", 10, nullptr, LOG_FLAG_DEBUGGER | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(stale, nullptr);
    gLogContext = stale;
    LogDestroy(stale);
    LogPrint(stale, 4, "f.c", "g", 1, 0, "after the end");
    LogPrintW(stale, 4, u"f.c", u"g", 1, 0, u"%s", u"wide after the end");
    // The default context does not have the no-prefix flag, so the lines arrive with a prefix and
    // the test looks for their text rather than for an exact line.
    EXPECT_TRUE(capture_.Contains("after the end"));
    EXPECT_TRUE(capture_.Contains("wide after the end"));
}

// Threads that log through the main context while it is created and destroyed over and over
// never touch a released one (the sanitizer build reports any use after free).
TEST_F(LogTest, MainContextSwitchedUnderLoggingThreads)
{
    constexpr int kLoggers = 3;
    constexpr int kLines = 3000;
    // Counts the loggers still at work, so that the main thread keeps switching contexts until the
    // last one has finished.
    std::atomic<int> running{kLoggers};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t)
        loggers.emplace_back([&running] {
            for (int i = 0; i < kLines; ++i)
                LogPrint(gLogContext, 4, "f.c", "g", 1, 0, "a line");
            --running;
        });
    // Contexts with no output of their own: only lines that fell back to the default one show.
    for (int i = 0; i < 200 || running.load() > 0; ++i) {
        LogContext* context = LogCreate(u"main", 10, nullptr, LOG_FLAG_NO_PREFIX);
        ASSERT_NE(context, nullptr);
        std::atomic_ref(gLogContext).store(context);
        LogDestroy(context);
    }
    // The threads hold a reference to the local counter, so they must end before it goes out of
    // scope.
    for (std::thread& logger : loggers)
        logger.join();
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
}

TEST_F(LogTest, DroppedWhenTheLineCannotBeAllocated)
{
    LogContext* context = Create(u"T", 10, nullptr, LOG_FLAG_DEBUGGER | LOG_FLAG_NO_PREFIX);
    ASSERT_NE(context, nullptr);
    // Failures are switched on after the context exists, so they hit the logging call and not its
    // creation.
    GallocInjectFailures(0, 100);
    LogPrint(context, 4, "f.c", "g", 1, 0, "lost");
    GallocInjectFailures(0, 0);
    // Shows that the context still works after a lost line: the failure drops that line and
    // nothing later.
    LogPrint(context, 4, "f.c", "g", 1, 0, "kept");
    EXPECT_EQ(capture_.Lines(), std::vector<std::string>{"kept\n"});
}

// The temporary root is constructed after the base fixture's members and destructed before them,
// but TearDown comes earlier still, so file contexts are destroyed while the root exists.
class LogFileTest : public LogTest {
protected:
    diro::test::TempRoot root_;
};

TEST_F(LogFileTest, FileContextNeedsAPath)
{
    // A null path and an empty one are both refused. No context results, so there is nothing to
    // destroy.
    EXPECT_EQ(LogCreate(u"F", 10, nullptr, LOG_FLAG_FILE), nullptr);
    EXPECT_EQ(LogCreate(u"F", 10, u"", LOG_FLAG_FILE), nullptr);
}

TEST_F(LogFileTest, FileContextKeepsItsLinesInOrder)
{
    for (UINT32 flags : {LOG_FLAG_FILE, LOG_FLAG_FILE | LOG_FLAG_ENCRYPT}) {
        LogContext* context = Create(u"diro-new", 10, u"C:\\Logs\\Sub\\diro-new.log", flags);
        ASSERT_NE(context, nullptr) << flags;
        // This has to come before the first line, or a flush could empty the buffer before
        // Buffered reads it.
        LogPauseFlush(context); // the lines stay in the buffer
        EXPECT_EQ(std::u16string(context->name), u"diro-new");
        EXPECT_EQ(std::u16string(context->path), u"C:\\Logs\\Sub\\diro-new.log");
        EXPECT_EQ(context->capacity, LOG_BUFFER_CAPACITY);
        // The folders exist at once; the file only at its first write.
        EXPECT_EQ(_waccess(u"c:\\logs\\sub", 0), 0);
        LogPrint(context, 4, "C:\\src\\Device.c", "CreateDevice", 88, 0, "first");
        LogPrintW(context, 7, u"C:\\src\\Device.c", u"CreateDevice", 89, 0, u"second %d", 2);
        std::string buffered = Buffered(context);
        if ((flags & LOG_FLAG_ENCRYPT) != 0) {
            // Without a reader key the lines are plain, after a first line that says so.
            const size_t end = buffered.find('\n');
            ASSERT_NE(end, std::string::npos);
            EXPECT_NE(buffered.substr(0, end).find(
                          "] >> line encryption is off because no reader key is configured"),
                      std::string::npos);
            // Removes the notice together with its line feed, so both flag sets are compared with
            // the same expected text.
            buffered.erase(0, end + 1);
        }
        EXPECT_EQ(buffered, ExpectedPrefix("error", "Device.c", "CreateDevice", 88) + "first\n" +
                                ExpectedPrefix("info", "Device.c", "CreateDevice", 89) + "second 2\n")
            << flags;
    }
}

TEST_F(LogFileTest, NameAndPathAreCut)
{
    std::u16string longName(200, u'n');
    std::u16string longPath = u"C:\\" + std::u16string(300, u'p');
    // With no output flags set, this checks only how the two strings are stored.
    LogContext* context = Create(longName.c_str(), 10, longPath.c_str(), 0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(std::u16string(context->name), longName.substr(0, 127));
    // The 259 characters kept are "C:\" and 256 of the 300 letters. Reading the field as a string
    // also relies on a terminator after the cut.
    EXPECT_EQ(std::u16string(context->path), longPath.substr(0, 259));
}

TEST_F(LogFileTest, UxReviewLine)
{
    // The context lives for the process: a repeated run finds it and starts from an empty buffer.
    LogContext* const before = gUxReviewLogContext;
    if (before != nullptr) before->fill = 0;
    // Null text is ignored and does not create the context either.
    UxReviewLog(nullptr);
    EXPECT_EQ(gUxReviewLogContext, before);
    UxReviewLog("start capture data for identify");
    ASSERT_NE(gUxReviewLogContext, nullptr);
    EXPECT_EQ(gUxReviewLogContext->flags, 0x10601u);
    EXPECT_EQ(gUxReviewLogContext->level, 10u);
    EXPECT_EQ(std::u16string(gUxReviewLogContext->path), u"c:\\fingerprintlog\\WbioUXLog.log");
    EXPECT_EQ(_waccess(u"c:\\fingerprintlog", 0), 0);
    UxReviewLog(std::string(1100, 'x').c_str()); // the text is cut at 1,022 characters
    const std::u16string expected = platform::ToUtf16(
        "09:05:01.007 [start capture data for identify]\n09:05:01.007 [" + std::string(1022, 'x') + "]\n");
    // Each line is in the file when the call returns, and the file is closed after it.
    EXPECT_EQ(gUxReviewLogContext->stream, nullptr);
    FILE* file = _wfsopen(u"c:\\fingerprintlog\\WbioUXLog.log", u"rb", _SH_DENYNO);
    ASSERT_NE(file, nullptr);
    // Large enough for the whole file: lines of 47 and 1,038 units plus the byte order mark come
    // to 2,172 bytes. The resize then cuts the string to what was read.
    std::string bytes(4096, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    // The file is UTF-16 little-endian with a single byte order mark, so reopening it for the
    // second line must not write another. Line ends are a bare line feed.
    EXPECT_EQ(bytes,
              "\xFF\xFE" + std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2));
}

struct DumpCase {
    const char* name;
    UINT32 length;
    UINT32 width;
    std::string expected;
};

// The dump goes to a returned string and not to a log context, so the fixture is not used.
TEST(LogHexDump, Layout)
{
    BYTE bytes[24];
    for (int i = 0; i < 24; ++i)
        bytes[i] = static_cast<BYTE>(0x3A + i); // ':' to 'Q'
    // These three values have no printable character, so the text column shows a dot for each.
    bytes[1] = 0x00;
    bytes[2] = 0x7F;
    bytes[3] = 0xFF;
    const std::string full = "3A 00 7F FF 3E 3F 40 41  42 43 44 45 46 47 48 49  :...>?@ABCDEFGHI";
    // A line feed joins the lines and none follows the last. At width 4, six bytes split into 4
    // and 2, and the short line is padded so that the characters start at column 13 in both.
    const DumpCase cases[] = {
        {"one full line", 16, 16, full},
        // One byte, then filler so the characters start in the same column as above.
        {"17 bytes", 17, 16, full + "\n4A" + std::string(48, ' ') + "J"},
        // Eight bytes: no extra space after the 8th byte, as it is the line's last; the character
        // column starts one place earlier than in a full line.
        {"24 bytes", 24, 16, full + "\n4A 4B 4C 4D 4E 4F 50 51 " + std::string(24, ' ') + " JKLMNOPQ"},
        {"width 0 means 16", 16, 0, full},
        {"width 4", 6, 4, "3A 00 7F FF  :...\n3E 3F        >?"},
    };
    for (const auto& c : cases) {
        char* dump = LogHexDump(bytes, c.length, c.width);
        ASSERT_NE(dump, nullptr) << c.name;
        EXPECT_EQ(std::string(dump), c.expected) << c.name;
        // The caller owns the returned string and must release it with this function, after the
        // last use of the text.
        LogFreeHexDump(dump);
    }
    // Eight bytes take 23 columns, a gap 2, the other eight 23, another gap 2 and the characters
    // 16, which makes 66. The characters therefore start at column 50.
    EXPECT_EQ(full.size(), 66u);
    // The second line starts at index 67, after 66 characters and a line feed, so subtracting 67
    // turns the position of J into its column.
    EXPECT_EQ((full + "\n4A" + std::string(48, ' ') + "J").find('J', 67) - 67, full.find(':'));

    // The two pairs are real data with length 0 and null data with length 5. Both give an
    // allocated empty string rather than null, which still has to be freed.
    for (const void* data : {static_cast<const void*>(bytes), static_cast<const void*>(nullptr)}) {
        char* empty = LogHexDump(data, data ? 0 : 5, 16);
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty, "");
        LogFreeHexDump(empty);
    }
    // Freeing null must do nothing. There is no value to check, so a failure would show as a
    // crash.
    LogFreeHexDump(nullptr);
}

} // namespace
