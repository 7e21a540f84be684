// The unhandled-exception filter over fatal signals: see platform/exception.h.
#include "platform/exception.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ucontext.h>

#include "platform/process.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> gFilter{nullptr};
std::once_flag gInstallOnce;
struct sigaction gPrevious[kSignalCount];
// The thread that is running the filter (0: none); a second fault goes straight through.
std::atomic<DWORD> gFilterThread{0};

// Large enough for the logger and the dump writer to run on it after a stack overflow.
constexpr size_t kAltStackSize = 256 * 1024;
alignas(16) unsigned char gAltStack[kAltStackSize];

int SignalIndex(int signal)
{
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kFatalSignals[i] == signal) return static_cast<int>(i);
    return -1;
}

// A fault of the machine repeats when the handler returns; a sent signal must be raised again.
bool IsMachineFault(int signal, const siginfo_t* info)
{
    return info != nullptr && info->si_code > 0 &&
           (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL);
}

void FillContext(CONTEXT* context, int signal, const siginfo_t* info, void* machine)
{
    std::memset(context, 0, sizeof(*context));
    context->SignalNumber = signal;
    context->SignalCode = info != nullptr ? info->si_code : 0;
    context->ThreadId = GetCurrentThreadId();
#if defined(__x86_64__)
    if (machine != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(machine);
        const greg_t* r = uc->uc_mcontext.gregs;
        context->ContextFlags = CONTEXT_INTEGER;
        context->Rax = static_cast<DWORD64>(r[REG_RAX]);
        context->Rbx = static_cast<DWORD64>(r[REG_RBX]);
        context->Rcx = static_cast<DWORD64>(r[REG_RCX]);
        context->Rdx = static_cast<DWORD64>(r[REG_RDX]);
        context->Rsi = static_cast<DWORD64>(r[REG_RSI]);
        context->Rdi = static_cast<DWORD64>(r[REG_RDI]);
        context->Rbp = static_cast<DWORD64>(r[REG_RBP]);
        context->Rsp = static_cast<DWORD64>(r[REG_RSP]);
        context->R8 = static_cast<DWORD64>(r[REG_R8]);
        context->R9 = static_cast<DWORD64>(r[REG_R9]);
        context->R10 = static_cast<DWORD64>(r[REG_R10]);
        context->R11 = static_cast<DWORD64>(r[REG_R11]);
        context->R12 = static_cast<DWORD64>(r[REG_R12]);
        context->R13 = static_cast<DWORD64>(r[REG_R13]);
        context->R14 = static_cast<DWORD64>(r[REG_R14]);
        context->R15 = static_cast<DWORD64>(r[REG_R15]);
        context->Rip = static_cast<DWORD64>(r[REG_RIP]);
        context->EFlags = static_cast<DWORD64>(r[REG_EFL]);
    }
#else
    (void)machine;
#endif
}

void FillRecord(EXCEPTION_RECORD* record, const CONTEXT* context, int signal, const siginfo_t* info,
                void* machine)
{
    std::memset(record, 0, sizeof(*record));
    const int code = info != nullptr ? info->si_code : 0;
    record->ExceptionCode = platform::ExceptionCodeFromSignal(signal, code);
    // A signal sent by the process itself (abort, raise) cannot be resumed.
    record->ExceptionFlags = IsMachineFault(signal, info) ? 0 : EXCEPTION_NONCONTINUABLE;
    record->ExceptionAddress = (context->ContextFlags & CONTEXT_INTEGER) != 0
                                   ? reinterpret_cast<PVOID>(context->Rip)
                                   : (IsMachineFault(signal, info) ? info->si_addr : nullptr);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
        record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
        ULONG_PTR access = 0; // a read
#if defined(__x86_64__)
        // The page-fault error code: bit 4 an instruction fetch, bit 1 a write.
        if (machine != nullptr) {
            const greg_t error = static_cast<const ucontext_t*>(machine)->uc_mcontext.gregs[REG_ERR];
            if ((error & 0x10) != 0)
                access = 8;
            else if ((error & 0x2) != 0)
                access = 1;
        }
#else
        (void)machine;
#endif
        record->NumberParameters = 2;
        record->ExceptionInformation[0] = access;
        record->ExceptionInformation[1] = info != nullptr ? reinterpret_cast<ULONG_PTR>(info->si_addr) : 0;
    }
}

void PutBackAndContinue(int signal, int index, const siginfo_t* info)
{
    sigaction(signal, &gPrevious[index], nullptr);
    if (!IsMachineFault(signal, info)) raise(signal); // delivered once this handler returns
}

void FatalSignalHandler(int signal, siginfo_t* info, void* machine)
{
    const int saved = errno;
    const int index = SignalIndex(signal);
    if (index < 0) return;
    LPTOP_LEVEL_EXCEPTION_FILTER filter = gFilter.load();
    DWORD none = 0;
    if (filter != nullptr && gFilterThread.compare_exchange_strong(none, GetCurrentThreadId())) {
        CONTEXT context;
        EXCEPTION_RECORD record;
        FillContext(&context, signal, info, machine);
        FillRecord(&record, &context, signal, info, machine);
        EXCEPTION_POINTERS pointers{&record, &context};
        filter(&pointers);
        // The process ends now, whatever the filter answered; other threads that fault meanwhile
        // find the filter busy and end it the same way.
    }
    errno = saved;
    PutBackAndContinue(signal, index, info);
}

std::atomic<bool> gInstalled{false};

void InstallHandlers()
{
    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = FatalSignalHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kFatalSignals[i], &action, &gPrevious[i]);
    }
    gInstalled = true;
}

// When the code that holds the handlers goes away (this layer is linked into a module that can be
// unloaded), the dispositions that were in place before come back, so that no signal ever
// reaches unmapped code.
struct HandlerRemoval {
    ~HandlerRemoval()
    {
        if (!gInstalled) return;
        gFilter = nullptr;
        for (size_t i = 0; i < kSignalCount; ++i) {
            struct sigaction current {};
            if (sigaction(kFatalSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
                current.sa_sigaction == FatalSignalHandler)
                sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
        }
        stack_t stack{};
        if (sigaltstack(nullptr, &stack) == 0 && stack.ss_sp == gAltStack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
    }
} gHandlerRemoval;

} // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    if (filter != nullptr) std::call_once(gInstallOnce, InstallHandlers);
    return gFilter.exchange(filter);
}

namespace platform {

DWORD ExceptionCodeFromSignal(int signal, int code)
{
    switch (signal) {
    case SIGSEGV:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        default:
            return EXCEPTION_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return (code == ILL_PRVOPC || code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                          : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGTRAP:
        return EXCEPTION_BREAKPOINT;
    case SIGABRT:
        return STATUS_FATAL_APP_EXIT;
    default:
        return EXCEPTION_ACCESS_VIOLATION;
    }
}

} // namespace platform
