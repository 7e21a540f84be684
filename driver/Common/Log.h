// Log contexts and log lines.
//
// Every module logs through LogPrint (narrow) or LogPrintW (wide) with a context, a level, its
// source file, function and line, a reserved 0 and a printf-style format (Windows rules: in a
// wide format %s is wide and %S narrow). A line passes when its level is at most the context's
// level. Unless the context asks for no prefix, a line reads
//   [pid:  1234][tid:    56][03-07 09:05:01.007][error][        Device.c][CreateDevice            :0088] >>
//   text
// and it always ends in one line feed. The logger never reports failure: a line that cannot be
// built is dropped.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "platform/sync.h"
#include "platform/types.h"

// Where lines go and how they are dressed (bits of LogContext::flags).
#define LOG_FLAG_FILE 0x1u                  // through the line buffer to the log file
#define LOG_FLAG_CONSOLE 0x2u               // standard output
#define LOG_FLAG_DEBUGGER 0x4u              // the debugger output
#define LOG_FLAG_ETW 0x8u                   // LogCreate registers the event-trace provider
#define LOG_FLAG_ENCRYPT 0x100u             // file lines are encrypted by the line encoder
#define LOG_FLAG_NO_PREFIX 0x200u           // the line is the message only
#define LOG_FLAG_DIRECT_WRITE 0x400u        // file lines are written at once
#define LOG_FLAG_CLOSE_AFTER_WRITE 0x10000u // the file is closed after every write
#define LOG_FLAG_TIMED_BACKUP 0x20000u      // a rotated file gets a time-stamped backup name

// The levels; their names stand in the line prefix.
enum LogSeverity : UINT32 {
    LOG_LEVEL_NONE = 0, // "" (always passes)
    LOG_LEVEL_FATAL = 1,
    LOG_LEVEL_ALERT = 2,
    LOG_LEVEL_CRITICAL = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_WARN = 5,
    LOG_LEVEL_NOTICE = 6,
    LOG_LEVEL_INFO = 7,
    LOG_LEVEL_DEBUG = 8,
    LOG_LEVEL_TRACE = 9,
    LOG_LEVEL_DUMP = 10,
};
#define LOG_LEVEL_MAX 10u

#define LOG_NAME_LEN 128
#define LOG_PATH_LEN 260
#define LOG_BUFFER_CAPACITY 0x300000u

// The line encoder of the security library.
struct LogCryptContext;

struct LogContext {
    UINT32 busy; // 1 while a file operation of this context runs
    WCHAR name[LOG_NAME_LEN];
    UINT32 level; // highest level written, 0 to 10
    UINT32 flags;
    HANDLE stopEvent; // manual-reset; ends the writer thread
    FILE* stream;
    WCHAR path[LOG_PATH_LEN];
    CRITICAL_SECTION* lock; // NULL only for the built-in default context
    BYTE* buffer;
    UINT32 capacity;     // bytes
    UINT32 fill;         // bytes
    HANDLE dataEvent;    // auto-reset
    HANDLE flushedEvent; // auto-reset
    HANDLE writerThread;
    UINT32 pause; // 1 while timed writes are suspended
    LogCryptContext* encoder;
    UINT32 lostWrites; // writes that did not reach the file; the first is reported
};

// The built-in default context: "NV", level 9, debugger output only, no lock, no file.
extern LogContext gDefaultLogContext;
// The process-wide main context: the default context until the driver creates its main log.
extern LogContext* gLogContext;
// The UX review log, created on first use by UxReviewLog and never destroyed.
extern LogContext* gUxReviewLogContext;

// The process-wide registration of the event-trace provider "NarvexEtwProvider" (0 when none)
// and whether a session has enabled it.
extern UINT64 gLogEtwRegHandle;
extern volatile LONG gLogEtwEnabled;

// A new context, or NULL: no memory, or a LOG_FLAG_FILE context whose path LogPrepareFile
// refuses. The level is capped at 10; the name is cut at 127 characters (and the path of a context
// without a file at 259).
LogContext* LogCreate(LPCWSTR name, UINT32 level, LPCWSTR path, UINT32 flags);
// Before a file context is made: FALSE when its path breaks the rules of LogPathProblem or its
// folder cannot be made, told with why on the debugger output and the process's error stream
// ("log: not writing "<path>": <why>"), since the log cannot carry it.
BOOL LogPrepareFile(LPCWSTR path);

// The narrow logger: file, function and message are converted from UTF-8.
void LogPrint(LogContext* context, UINT32 level, const char* file, const char* function, UINT32 line,
              UINT32 reserved, const char* format, ...);
// The wide logger.
void LogPrintW(LogContext* context, UINT32 level, LPCWSTR file, LPCWSTR function, UINT32 line,
               UINT32 reserved, LPCWSTR format, ...);

// Builds one line (prefix unless LOG_FLAG_NO_PREFIX, message, one line feed) into new memory that
// the caller frees with gfree; NULL when it cannot be built.
LPWSTR LogFormatLine(LogContext* context, UINT32 level, LPCWSTR file, LPCWSTR function, UINT32 line,
                     LPCWSTR format, va_list arguments);

// A new string with a hex and character dump of length bytes, width bytes a line (0: 16); lines
// are joined by "\n", with none after the last. An empty string for NULL data or length 0.
// Released with LogFreeHexDump; NULL only when memory runs out.
char* LogHexDump(const void* data, UINT32 length, UINT32 width);
void LogFreeHexDump(char* dump);

// The enclave's print out-call: the text on the main log at the given level.
void LogOcallPrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text);
// The print callback of the security library: its levels 0 to 3 become 7 to 10.
void LogSecLibPrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text);
// The debug print hook of the exported algorithm functions: prints nothing.
void AlgLogStub(const char* format, ...);
// Writes "hh:mm:ss.mmm [text]" as one line to the UX review log "c:\fingerprintlog\WbioUXLog.log".
void UxReviewLog(const char* text);

// Buffered log file: appending, writing with rotation, the writer thread, flush, pause and
// destruction.
void LogAppendToFile(LogContext* context, LPCWSTR line);
void LogWriteToFile(LogContext* context, const void* bytes, UINT32 length, UINT32 flush);
DWORD LogWriterThread(LPVOID context);
void LogFlush();
void LogPauseFlush(LogContext* context);
void LogResumeFlush(LogContext* context);
// Releases a context; NULL and the default context are ignored. When gLogContext points at it,
// gLogContext goes back to the default context first. No line reaches it once it is released: a
// line in progress is finished first, and a line given the released context later goes to the
// default context.
void LogDestroy(LogContext* context);

// The contexts lines may reach: LogCreate enlists a new one; LogDestroy retires it, waiting for
// every line in progress, and points gLogContext back at the default context when it was the
// main one.
void LogContextEnlist(LogContext* context);
void LogContextRetire(LogContext* context);
// Runs the work on the context kept alive meanwhile (on the default context when it is retired).
void LogContextUse(LogContext* context, void (*work)(LogContext* context));

// The line encoder of the security library.
LogCryptContext* LogCryptCreate();
INT32 LogCryptEncryptLine(LogCryptContext* encoder, const void* data, UINT64 length, void* output,
                          UINT64* outputLength);
void LogCryptDestroy(LogCryptContext** encoder);

// The usual call: the main log with the caller's file, function and line.
#define LOG_PRINT(level, ...) LogPrint(gLogContext, (level), __FILE__, __func__, __LINE__, 0, __VA_ARGS__)

// "%s[0x%x]:\r\n%s": a tag, the byte count and a hex dump of that many bytes (width bytes a line),
// on the main log with the caller's place; the dump is built only when the line can pass.
#define LOG_TAGGED_DUMP(dumpLevel, tag, data, length, width)                                                 \
    do {                                                                                                     \
        if (gLogContext != nullptr && gLogContext->level >= static_cast<UINT32>(dumpLevel)) {                \
            const UINT32 dumpLength_ = static_cast<UINT32>(length);                                          \
            char* dump_ = LogHexDump((data), dumpLength_, (width));                                          \
            LOG_PRINT((dumpLevel), "%s[0x%x]:\r\n%s", (tag), dumpLength_, dump_ != nullptr ? dump_ : "");    \
            if (dump_ != nullptr) LogFreeHexDump(dump_);                                                     \
        }                                                                                                    \
    } while (0)
