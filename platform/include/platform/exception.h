// Unhandled-exception filter over fatal signals.
//
// SetUnhandledExceptionFilter installs the process's filter. The first non-NULL filter installs
// handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP) and an
// alternate signal stack for the installing thread, so that a stack overflow on that thread still
// reaches the filter. On a fatal signal the handler describes the fault as an exception record
// (code, flags, address, parameters) with the registers of the faulting thread, calls the filter
// once on the faulting thread, then puts back the disposition that was in place before and lets
// the signal take its course: the process ends as it would have without the filter. A fault inside
// the filter itself is not filtered again.
#pragma once

#include "platform/types.h"

// Exception codes the signal handler reports.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define STATUS_FATAL_APP_EXIT 0x40000015u // abort()

// ExceptionFlags.
#define EXCEPTION_NONCONTINUABLE 0x1u

// Filter results.
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_MAXIMUM_PARAMETERS 15

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord; // a nested record; always NULL here
    PVOID ExceptionAddress;            // the faulting instruction
    DWORD NumberParameters;
    // For an access violation: [0] 0 read, 1 write, 8 execute; [1] the address that was touched.
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

// The faulting thread's state, in our own layout: the x86-64 general registers when the machine
// gives them (ContextFlags CONTEXT_INTEGER), and the signal that reported the fault.
#define CONTEXT_INTEGER 0x1u
struct CONTEXT {
    DWORD ContextFlags;
    INT32 SignalNumber;
    INT32 SignalCode; // si_code of the signal
    DWORD ThreadId;
    DWORD64 Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rbp, Rsp;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip, EFlags;
};
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using TOP_LEVEL_EXCEPTION_FILTER = LONG(PEXCEPTION_POINTERS ExceptionInfo);
using LPTOP_LEVEL_EXCEPTION_FILTER = TOP_LEVEL_EXCEPTION_FILTER*;

// Installs the filter (NULL removes it) and returns the one installed before.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

namespace platform {

// The exception code a fatal signal is reported with (si_code refines SIGFPE and SIGILL).
DWORD ExceptionCodeFromSignal(int signal, int code);

} // namespace platform
