// The small crash dump of our own: see platform/minidump.h.
#include "platform/minidump.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "none";
    }
}

// Builds the dump in a fixed buffer: the writer runs in a crashing process and allocates nothing.
class DumpText {
public:
    // Appends formatted text at used_ and cuts it when the buffer is full; later calls then do
    // nothing. The attribute numbers start at 2 because the implicit this is argument 1.
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used_ >= sizeof(text_)) return;
        va_list arguments;
        va_start(arguments, format);
        const int n = std::vsnprintf(text_ + used_, sizeof(text_) - used_, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length it wanted, not what it stored, so growth is capped at the
        // room left. With used_ at 4090, a 10-character line stores 5 characters and a terminator,
        // and used_ becomes 4096. A negative result leaves used_ as it was.
        if (n > 0)
            used_ += static_cast<size_t>(n) < sizeof(text_) - used_ ? static_cast<size_t>(n)
                                                                    : sizeof(text_) - used_;
    }
    const char* Data() const { return text_; }
    // A used_ equal to the buffer size marks cut text, whose last byte is the terminator, so 4095
    // bytes are reported.
    DWORD Size() const { return static_cast<DWORD>(used_ < sizeof(text_) ? used_ : sizeof(text_) - 1); }

private:
    char text_[4096];
    size_t used_ = 0;
};

} // namespace

// Writes a plain-text report on the calling process to an open file. Arguments are checked before
// any text is built, and exceptionParam may be null, which leaves out the exception and register
// parts.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PVOID userStreamParam,
                       PVOID callbackParam)
{
    (void)dumpType;
    if (userStreamParam != nullptr || callbackParam != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Exception pointers are dereferenced directly below, so they must belong to this process;
    // another process or client-side pointers are refused.
    if (process != GetCurrentProcess() || processId != GetCurrentProcessId() ||
        (exceptionParam != nullptr && exceptionParam->ClientPointers)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (file == nullptr || file == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    DumpText dump;
    SYSTEMTIME now{};
    GetSystemTime(&now);
    dump.Add("DIRO minidump 1\n");
    dump.Add("process: %u\n", static_cast<unsigned>(processId));
    // The thread named is the one in the exception data when given, since the thread writing the
    // dump may be a different one.
    dump.Add("thread: %u\n", static_cast<unsigned>(exceptionParam != nullptr ? exceptionParam->ThreadId
                                                                             : GetCurrentThreadId()));
    dump.Add("time: %04u-%02u-%02u %02u:%02u:%02u.%03u UTC\n", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds);
    // Each level may be null on its own, so the record and context are fetched separately and
    // either part can appear without the other.
    const EXCEPTION_POINTERS* pointers =
        exceptionParam != nullptr ? exceptionParam->ExceptionPointers : nullptr;
    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    const CONTEXT* context = pointers != nullptr ? pointers->ContextRecord : nullptr;
    if (record != nullptr) {
        dump.Add("exception code: 0x%08X\n", static_cast<unsigned>(record->ExceptionCode));
        dump.Add("exception flags: 0x%X\n", static_cast<unsigned>(record->ExceptionFlags));
        dump.Add("exception address: 0x%016llX\n",
                 static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(record->ExceptionAddress)));
        // Capping the count keeps the loop inside the fixed ExceptionInformation array even if the
        // record holds a larger number.
        const DWORD count = record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                                ? record->NumberParameters
                                : EXCEPTION_MAXIMUM_PARAMETERS;
        // The values follow on this same line through separate Add calls, and the newline comes
        // after the loop, also when the count is 0.
        dump.Add("parameters: %u", static_cast<unsigned>(count));
        for (DWORD i = 0; i < count; ++i)
            dump.Add(" 0x%llX", static_cast<unsigned long long>(record->ExceptionInformation[i]));
        dump.Add("\n");
    }
    if (context != nullptr) {
        dump.Add("signal: %d %s code %d\n", context->SignalNumber, SignalName(context->SignalNumber),
                 context->SignalCode);
        // The signal line needs just a context, while register values are printed only if the
        // flags mark them as present.
        if ((context->ContextFlags & CONTEXT_INTEGER) != 0) {
            const struct {
                const char* name;
                DWORD64 value;
            } registers[] = {{"rip", context->Rip}, {"rsp", context->Rsp}, {"rbp", context->Rbp},
                             {"rax", context->Rax}, {"rbx", context->Rbx}, {"rcx", context->Rcx},
                             {"rdx", context->Rdx}, {"rsi", context->Rsi}, {"rdi", context->Rdi},
                             {"r8", context->R8},   {"r9", context->R9},   {"r10", context->R10},
                             {"r11", context->R11}, {"r12", context->R12}, {"r13", context->R13},
                             {"r14", context->R14}, {"r15", context->R15}, {"eflags", context->EFlags}};
            for (const auto& r : registers)
                dump.Add("%s: 0x%016llX\n", r.name, static_cast<unsigned long long>(r.value));
        }
    }

    DWORD written = 0;
    // The report goes out in a single write. On failure the last error is left as WriteFile set
    // it.
    if (!WriteFile(file, dump.Data(), dump.Size(), &written, nullptr)) return FALSE;
    // A short write still counts as success for WriteFile, so an error has to be set here or the
    // caller would take a partial dump as complete.
    if (written != dump.Size()) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}
