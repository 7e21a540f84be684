// A small crash dump of our own, written where the driver asks for a minidump.
//
// The file is plain text, one "name: value" per line after the first line "DIRO minidump 1":
// process and thread ids, UTC time, the exception code, flags, address and parameters, the signal
// that reported the fault, and the faulting thread's general registers when they are known. The
// dump types and extra streams of the full format are accepted and ignored.
#pragma once

#include "platform/exception.h"
#include "platform/process.h"
#include "platform/types.h"

enum MINIDUMP_TYPE : DWORD {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
};

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers; // TRUE: the pointers belong to another process (not supported)
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;

// Writes the dump to file (a handle from CreateFileW with write access) at its current position.
// Only the calling process can be dumped: another process or process id, or ClientPointers TRUE,
// fail with ERROR_NOT_SUPPORTED; a bad file handle with ERROR_INVALID_HANDLE; a failed write with
// the write's error. Without exception information the dump names the calling thread only.
// userStreamParam and callbackParam must be NULL (ERROR_INVALID_PARAMETER otherwise).
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PVOID userStreamParam,
                       PVOID callbackParam);
