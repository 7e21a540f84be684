// Log contexts, the line format, the level filter and the hex dump.
#include "driver/Common/Log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/etw.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/text.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/seclogcrypt.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"

namespace {
// Built at compile time, so lines logged before any constructor runs reach it whole.
constexpr LogContext MakeDefaultLogContext()
{
    LogContext context{};
    context.name[0] = u'N';
    context.name[1] = u'V';
    context.level = LOG_LEVEL_TRACE;
    context.flags = LOG_FLAG_DEBUGGER;
    return context;
}
} // namespace

// constinit makes the build fail if this ever needed code at start-up to initialise it.
constinit LogContext gDefaultLogContext = MakeDefaultLogContext();
LogContext* gLogContext = &gDefaultLogContext;
LogContext* gUxReviewLogContext = nullptr;

UINT64 gLogEtwRegHandle = 0;
volatile LONG gLogEtwEnabled = 0;

namespace {

// Indexed by level, so the order must follow LogSeverity; level 0 has an empty name.
const WCHAR* const kLevelNames[LOG_LEVEL_MAX + 1] = {
    u"", u"fatal", u"alert", u"critical", u"error", u"warn", u"notice", u"info", u"debug", u"trace", u"dump",
};

// Room for the fixed part of the prefix, its numbers, the line feed and the terminator.
constexpr size_t kLineReserve = 169;

// The widths are minimums: a longer file or function name is not cut but shifts the columns after
// it. The order of the fields must match the arguments in LogFormatLine.
constexpr WCHAR kPrefixFormat[] =
    u"[pid:%6d][tid:%6d][%.2d-%.2d %.2d:%.2d:%.2d.%.3d][%5s][%16s][%-24s:%.4d] >> ";

// The provider of LOG_FLAG_ETW contexts. No event is ever written to it.
constexpr GUID kEtwProviderId = {
    0x5d0a7c31, 0x8e2b, 0x4f6a, {0x9c, 0x11, 0x3b, 0x7e, 0x52, 0xd4, 0x06, 0xa8}};
constexpr char kEtwProviderName[] = "NarvexEtwProvider";

// The provider traits: the total size (u16) and the provider name with its terminator.
struct EtwProviderTraits {
    UINT16 size;
    char name[sizeof(kEtwProviderName)];
};
// Guards against padding: 2 bytes of size and 18 of name give 20. A name of odd size would make
// the compiler add a byte and break the packed layout.
static_assert(sizeof(EtwProviderTraits) == 2 + sizeof(kEtwProviderName));

// Any nonzero control code counts as enabled. It can run while EventRegister is still in progress,
// so it touches only the flag and not the handle.
void EtwEnableCallback(const GUID*, ULONG isEnabled, UCHAR, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR,
                       PVOID)
{
    InterlockedExchange(&gLogEtwEnabled, isEnabled != 0 ? 1 : 0);
}

// A failed registration is not reported: the handle stays as it was and the log context works on
// without event tracing.
void EtwRegister()
{
    REGHANDLE handle = 0;
    if (EventRegister(&kEtwProviderId, EtwEnableCallback, nullptr, &handle) != ERROR_SUCCESS) return;
    gLogEtwRegHandle = handle;
    EtwProviderTraits traits{};
    traits.size = sizeof(traits);
    std::copy(std::begin(kEtwProviderName), std::end(kEtwProviderName), traits.name);
    EventSetInformation(handle, EventProviderSetTraits, &traits, sizeof(traits));
}

// A new UTF-16 copy of narrow (UTF-8) text; NULL when it cannot be converted or allocated.
LPWSTR WidenText(const char* text)
{
    // NULL and empty text both give an allocated empty string, so the caller frees every result
    // the same way.
    if (text == nullptr || text[0] == '\0') {
        auto* empty = static_cast<LPWSTR>(galloc0(sizeof(WCHAR)));
        return empty;
    }
    // With a length of -1 the count includes the terminator, so "ab" needs 3 characters and the
    // copy comes out terminated.
    const int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 0) return nullptr;
    auto* wide = static_cast<LPWSTR>(galloc(static_cast<UINT64>(needed) * sizeof(WCHAR)));
    if (wide == nullptr) return nullptr;
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, needed) != needed) {
        gfree(wide);
        return nullptr;
    }
    return wide;
}

// Cutting at both separators copes with mixed paths: "a\b/c.cpp" becomes "b/c.cpp" and then
// "c.cpp". The result points into the given path and lives only as long as it does.
const WCHAR* BaseName(const WCHAR* path)
{
    if (const WCHAR* slash = wcsrchr(path, u'\\')) path = slash + 1;
    if (const WCHAR* slash = wcsrchr(path, u'/')) path = slash + 1;
    return path;
}

// Copies at most size - 1 characters and terminates.
void CopyText(WCHAR* destination, size_t size, const WCHAR* source)
{
    size_t i = 0;
    for (; i + 1 < size && source[i] != 0; ++i)
        destination[i] = source[i];
    destination[i] = 0;
}

// Without an encoder the context writes plain lines: none is lost and none is stored under a key
// of our own making. Its first line says why.
void LogEncryptionOff(LogContext* context)
{
    // Cleared before the line below is logged, so that line is itself written plain.
    context->flags &= ~LOG_FLAG_ENCRYPT;
    BYTE readerKey[LOG_CRYPT_POINT_LEN];
    // The key is read only to choose the reason. The line uses level 0, which passes every
    // context's filter.
    const bool noReaderKey =
        SecSettingReadBinary(SEC_SETTING_LOG_READER_KEY, readerKey, sizeof(readerKey)) != 0;
    LogPrint(context, LOG_LEVEL_NONE, __FILE__, __func__, __LINE__, 0,
             noReaderKey ? "line encryption is off because no reader key is configured"
                         : "line encryption is off because the line encoder could not be set up");
}

} // namespace

namespace {

// Held shared while a line is written, alone while a context is retired.
std::shared_mutex& LogLifeLock()
{
    // Built on first use, so a context created by another module's constructor finds it ready.
    static std::shared_mutex lock;
    return lock;
}

std::unordered_set<const LogContext*>& LogLiveContexts()
{
    // Read and changed only under LogLifeLock.
    static std::unordered_set<const LogContext*> live;
    return live;
}

thread_local int tLogHeld = 0; // lines of this thread under the shared lock (a line may log another)

// Keeps the context of a line alive while the line is written; a context that is not (or no
// longer) live is replaced by the default context, so its line is not lost. The default context
// is never released and needs no lock.
class LogUse {
public:
    // Takes the caller's pointer by reference and may redirect it, so it must be declared before
    // the caller reads anything from the context.
    explicit LogUse(LogContext*& context)
    {
        if (context == nullptr || context == &gDefaultLogContext) return;
        // Only the outermost use on a thread takes the lock. LogPrint calling LogPrintW counts 0,
        // 1, 2 and back; locking a shared_mutex again on the same thread is not allowed and could
        // deadlock behind a waiting LogContextRetire.
        if (tLogHeld++ == 0) guard_ = std::shared_lock(LogLifeLock());
        held_ = true;
        // The pointer is looked up by address without being dereferenced, so a released context
        // can be recognised.
        if (!LogLiveContexts().contains(context)) context = &gDefaultLogContext;
    }
    ~LogUse()
    {
        // A use that returned early took no count and must not give one back. The shared lock
        // itself goes with guard_, which is empty in nested uses.
        if (held_) --tLogHeld;
    }
    LogUse(const LogUse&) = delete;
    LogUse& operator=(const LogUse&) = delete;

private:
    std::shared_lock<std::shared_mutex> guard_;
    bool held_ = false;
};

} // namespace

// Must not be called from a thread that is inside a LogUse, as it would wait for its own shared
// lock. The same holds for LogContextRetire.
void LogContextEnlist(LogContext* context)
{
    std::unique_lock guard(LogLifeLock());
    LogLiveContexts().insert(context);
}

void LogContextUse(LogContext* context, void (*work)(LogContext* context))
{
    LogUse use(context);
    if (context != nullptr) work(context);
}

void LogContextRetire(LogContext* context)
{
    std::unique_lock guard(LogLifeLock()); // waits for the lines in progress
    LogLiveContexts().erase(context);
    // A thread that read the old pointer before this store is still caught by the lookup in
    // LogUse.
    if (gLogContext == context) std::atomic_ref(gLogContext).store(&gDefaultLogContext);
}

LogContext* LogCreate(LPCWSTR name, UINT32 level, LPCWSTR path, UINT32 flags)
{
    if ((flags & LOG_FLAG_FILE) != 0 && (path == nullptr || path[0] == 0)) return nullptr;
    // Checked whole: a path cut to fit would name another file.
    if ((flags & LOG_FLAG_FILE) != 0 && !LogPrepareFile(path)) return nullptr;
    auto* context = static_cast<LogContext*>(galloc0(sizeof(LogContext)));
    if (context == nullptr) return nullptr;

    // Undoes a partly built context. It relies on the zeroed allocation, where a member not yet
    // made is null, and on the lock being initialised directly after its allocation. Starting the
    // writer thread is the last step that can fail, so no thread uses the context when it is freed
    // here.
    auto fail = [context]() -> LogContext* {
        if (context->lock != nullptr) {
            DeleteCriticalSection(context->lock);
            gfree(context->lock);
        }
        gfree(context->buffer);
        if (context->dataEvent != nullptr) CloseHandle(context->dataEvent);
        if (context->flushedEvent != nullptr) CloseHandle(context->flushedEvent);
        if (context->stopEvent != nullptr) CloseHandle(context->stopEvent);
        gfree(context);
        return nullptr;
    };

    context->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (context->stopEvent == nullptr) return fail();
    if (name != nullptr) CopyText(context->name, LOG_NAME_LEN, name);
    context->level = std::min(level, LOG_LEVEL_MAX);
    context->flags = flags;
    if (path != nullptr) CopyText(context->path, LOG_PATH_LEN, path);
    context->lock = static_cast<CRITICAL_SECTION*>(galloc0(sizeof(CRITICAL_SECTION)));
    if (context->lock == nullptr) return fail();
    InitializeCriticalSection(context->lock);

    if ((flags & LOG_FLAG_FILE) != 0) {
        // The file itself is created at its first write.
        context->buffer = static_cast<BYTE*>(galloc0(LOG_BUFFER_CAPACITY));
        if (context->buffer == nullptr) return fail();
        context->capacity = LOG_BUFFER_CAPACITY;
        context->fill = 0;
        context->dataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        context->flushedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (context->dataEvent == nullptr || context->flushedEvent == nullptr) return fail();
        // Started only once the lock, buffer and both events exist, since the thread receives the
        // context at once.
        context->writerThread = CreateThread(nullptr, 0, LogWriterThread, context, 0, nullptr);
        if (context->writerThread == nullptr) return fail();
    }
    if ((flags & LOG_FLAG_ETW) != 0) EtwRegister();
    // Has to precede the encryption set-up: the line from LogEncryptionOff goes through LogUse,
    // which would send it to the default context if this one were not yet enlisted.
    LogContextEnlist(context);
    if ((flags & LOG_FLAG_ENCRYPT) != 0) {
        // The security library reports what it lacks (a setting, say) through its own print
        // callback; until its TLS set-up installs one, it gets the logger's.
        if (sec_f_print == nullptr) sec_f_print = LogSecLibPrint;
        context->encoder = LogCryptCreate();
        // A missing encoder does not fail the creation; the context is still returned, without its
        // encryption flag.
        if (context->encoder == nullptr) LogEncryptionOff(context);
    }
    return context;
}

// Works in two passes, measuring the message and then formatting it into memory of that size. Each
// pass uses its own copy of the arguments, because a va_list cannot be walked twice.
LPWSTR LogFormatLine(LogContext* context, UINT32 level, LPCWSTR file, LPCWSTR function, UINT32 line,
                     LPCWSTR format, va_list arguments)
{
    if (context == nullptr) return nullptr;
    if (file == nullptr) file = u"";
    if (function == nullptr) function = u"";
    if (format == nullptr) format = u"";
    // A level above 10 gets an empty name instead of an index past the table.
    const WCHAR* levelName = level <= LOG_LEVEL_MAX ? kLevelNames[level] : u"";

    SYSTEMTIME now{};
    GetLocalTime(&now);
    const WCHAR* baseName = BaseName(file);

    va_list counting;
    va_copy(counting, arguments);
    const int messageLength = _vscwprintf(format, counting);
    va_end(counting);
    if (messageLength < 0) return nullptr;

    // The reserve also has to cover the padding of short fields: with an empty level, file and
    // function the prefix still spends 5 + 16 + 24 = 45 characters on blanks. Widening a field in
    // kPrefixFormat means checking kLineReserve again.
    const size_t size = static_cast<size_t>(messageLength) + kLineReserve + wcslen(context->name) +
                        wcslen(levelName) + wcslen(function) + wcslen(file);
    auto* text = static_cast<LPWSTR>(galloc(size * sizeof(WCHAR)));
    if (text == nullptr) return nullptr;
    text[0] = 0;

    size_t used = 0;
    if ((context->flags & LOG_FLAG_NO_PREFIX) == 0) {
        const int prefix =
            swprintf_s(text, size, kPrefixFormat, static_cast<int>(GetCurrentProcessId()),
                       static_cast<int>(GetCurrentThreadId()), now.wMonth, now.wDay, now.wHour, now.wMinute,
                       now.wSecond, now.wMilliseconds, levelName, baseName, function, static_cast<int>(line));
        if (prefix < 1) {
            gfree(text);
            return nullptr;
        }
        used = static_cast<size_t>(prefix);
    }

    va_list formatting;
    va_copy(formatting, arguments);
    // The message goes directly behind the prefix, into the room that is left.
    const int written = vswprintf_s(text + used, size - used, format, formatting);
    va_end(formatting);
    if (written < 0) {
        gfree(text);
        return nullptr;
    }
    used += static_cast<size_t>(written);

    // A message that already ends in a line feed gets no second one. The test for 0 comes first
    // because an empty message without a prefix has no last character; the 2 leaves room for the
    // feed and the terminator.
    if ((used == 0 || text[used - 1] != u'\n') && used + 2 <= size) {
        text[used++] = u'\n';
        text[used] = 0;
    }
    return text;
}

void LogPrintW(LogContext* context, UINT32 level, LPCWSTR file, LPCWSTR function, UINT32 line,
               UINT32 reserved, LPCWSTR format, ...)
{
    (void)reserved;
    // Held until the return, so the context also outlives the append to the file. The level is
    // compared afterwards because the context may have been replaced.
    LogUse use(context);
    if (context == nullptr || level > context->level) return;
    va_list arguments;
    va_start(arguments, format);
    LPWSTR text = LogFormatLine(context, level, file, function, line, format, arguments);
    va_end(arguments);
    if (text == nullptr) return;

    // The outputs are independent bits: flags 0x5 send the same text to both the debugger and the
    // file.
    if ((context->flags & LOG_FLAG_CONSOLE) != 0) wprintf(u"%s", text);
    if ((context->flags & LOG_FLAG_DEBUGGER) != 0) OutputDebugStringW(text);
    if ((context->flags & LOG_FLAG_FILE) != 0) LogAppendToFile(context, text);
    gfree(text);
}

void LogPrint(LogContext* context, UINT32 level, const char* file, const char* function, UINT32 line,
              UINT32 reserved, const char* format, ...)
{
    LogUse use(context);
    // A filtered line is dropped before any work: the output is the same either way.
    if (context == nullptr || level > context->level) return;
    // A NULL format becomes an empty message, so the line still appears with its prefix.
    if (format == nullptr) format = "";

    va_list arguments;
    va_start(arguments, format);
    va_list counting;
    va_copy(counting, arguments);
    const int length = _vscprintf(format, counting);
    va_end(counting);
    char* message = nullptr;
    if (length >= 0) {
        message = static_cast<char*>(galloc(static_cast<UINT64>(length) + 1));
        // The buffer fits the measured length exactly, so a negative result means the text changed
        // or failed to format, and the line is dropped.
        if (message != nullptr &&
            vsnprintf_s(message, static_cast<size_t>(length) + 1, _TRUNCATE, format, arguments) < 0) {
            gfree(message);
            message = nullptr;
        }
    }
    va_end(arguments);
    if (message == nullptr) return;

    LPWSTR wideFile = WidenText(file);
    LPWSTR wideFunction = WidenText(function);
    LPWSTR wideMessage = WidenText(message);
    // The finished message is passed as an argument and not as the format, so a percent sign in it
    // is not interpreted again. Text that could not be widened is replaced by an empty string,
    // which keeps the rest of the line.
    LogPrintW(context, level, wideFile != nullptr ? wideFile : u"",
              wideFunction != nullptr ? wideFunction : u"", line, reserved, u"%s",
              wideMessage != nullptr ? wideMessage : u"");
    gfree(wideMessage);
    gfree(wideFunction);
    gfree(wideFile);
    gfree(message);
}

// Each row holds two hex digits and a blank per byte, an extra blank between groups of 8, one more
// blank and then the characters.
char* LogHexDump(const void* data, UINT32 length, UINT32 width)
{
    if (data == nullptr || length == 0) return static_cast<char*>(galloc0(1));
    if (width == 0) width = 16;
    static constexpr char kHex[] = "0123456789ABCDEF";

    // Rounds up in 64 bits, so a length near the 32-bit limit does not wrap: 17 bytes at width 16
    // give (17 + 15) / 16 = 2 rows.
    const UINT64 lines = (static_cast<UINT64>(length) + width - 1) / width;
    // An upper bound for one row with its line feed or terminator. Width 16 reserves 2 + 80 = 82
    // characters where a full row takes 48 + 1 + 1 + 16 + 1 = 67; at width 1 the bound of 6 is met
    // exactly.
    const UINT64 perLine = (static_cast<UINT64>(width) + 7) / 8 + 5ull * width;
    const UINT64 size = perLine * lines;
    auto* dump = static_cast<char*>(galloc0(size));
    if (dump == nullptr) return nullptr;

    const auto* bytes = static_cast<const BYTE*>(data);
    UINT64 at = 0;
    // The 64-bit counter cannot wrap when the last step goes beyond the length.
    for (UINT64 start = 0; start < length; start += width) {
        const UINT32 count = static_cast<UINT32>(std::min<UINT64>(width, length - start));
        for (UINT32 p = 1; p <= count; ++p) {
            const BYTE b = bytes[start + p - 1];
            dump[at++] = kHex[b >> 4];
            dump[at++] = kHex[b & 0xF];
            dump[at++] = ' ';
            if (p % 8 == 0 && p != count) dump[at++] = ' ';
        }
        // Fills the places of bytes a short last row lacks: 4 bytes at width 16 are followed by 12
        // times 3 blanks and one for the gap after place 8.
        for (UINT32 p = count + 1; p <= width; ++p) {
            dump[at++] = ' ';
            dump[at++] = ' ';
            dump[at++] = ' ';
            if (p % 8 == 0 && p != width) dump[at++] = ' ';
        }
        dump[at++] = ' ';
        for (UINT32 p = 0; p < count; ++p) {
            const BYTE b = bytes[start + p];
            // Anything but printable ASCII becomes a dot; a raw zero byte would end the string
            // early and a line feed would split the row.
            dump[at++] = (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
        }
        if (start + count < length) dump[at++] = '\n';
    }
    dump[at] = '\0';
    return dump;
}

void LogFreeHexDump(char* dump)
{
    gfree(dump);
}

void LogOcallPrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text)
{
    // The text is an argument to a fixed format, so percent signs coming from the enclave are
    // printed as they are.
    LogPrint(gLogContext, level, file, function, line, 0, "%s", text);
}

void LogSecLibPrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text)
{
    // Levels 0 to 3 become 7 to 10; higher ones never pass (also where level + 7 would wrap).
    const UINT32 mapped = level <= LOG_LEVEL_MAX ? level + 7 : 0xFFFFFFFFu;
    LogPrint(gLogContext, mapped, file, function, line, 0, "%s", text);
}

void AlgLogStub(const char* format, ...)
{
    (void)format;
}

void UxReviewLog(const char* text)
{
    if (text == nullptr) return;
    CreateMultiDirectoryA("c:\\fingerprintlog\\");
    {
        static std::mutex creation;
        // Keeps two first callers from each creating a context for the same file. If creation
        // fails the pointer stays null, this line is dropped by LogPrint and the next call tries
        // again.
        std::lock_guard<std::mutex> guard(creation);
        if (gUxReviewLogContext == nullptr)
            gUxReviewLogContext = LogCreate(u"UxReview", LOG_LEVEL_DUMP, u"c:\\fingerprintlog\\WbioUXLog.log",
                                            LOG_FLAG_FILE | LOG_FLAG_NO_PREFIX | LOG_FLAG_DIRECT_WRITE |
                                                LOG_FLAG_CLOSE_AFTER_WRITE);
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // The time is part of the message because this context has no prefix. The precision cuts
    // longer text: of 2000 characters the first 1022 are written.
    LogPrint(gUxReviewLogContext, LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, 0,
             "%02d:%02d:%02d.%03d [%.1022s]", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, text);
}
