// Files and folders under Windows names. Every path is a Windows path, mapped by MapPath
// (platform/path.h) when the call runs; a refused path fails the call as a missing path would.
//
// The CRT-style calls (_wfsopen, _wmkdir, ...) report failures in errno; the Win32 calls
// (CreateFileW, CopyFileW, ...) in GetLastError. Both set the two, as the system's run-time does.
// Sharing modes are accepted but not enforced: this system has no mandatory file locks.
#pragma once

#include <cstdio>

#include "platform/types.h"

struct SECURITY_ATTRIBUTES;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Sharing flags of _wfsopen.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// Access rights, sharing, dispositions and attributes of CreateFileW.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u

// MoveFileExW flags.
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_WRITE_THROUGH 0x8u

// Win32 errors of the file calls not in platform/types.h.
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29u
#endif
#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30u
#endif
#ifndef ERROR_SHARING_VIOLATION
#define ERROR_SHARING_VIOLATION 32u
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112u
#endif
#ifndef ERROR_DIR_NOT_EMPTY
#define ERROR_DIR_NOT_EMPTY 145u
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206u
#endif

// --- C run-time style -------------------------------------------------------------------------

// Opens a stream of the C library over the mapped path. Modes: "r", "w", "a", each with "+" and
// "b" or "t" (the two are the same here: no line-end translation), "x" (fail when it exists), and
// the accepted no-op flags "c", "n", "N", "S", "R", "T", "D". Any other mode gives NULL with EINVAL.
// The share flag is accepted and not enforced. fread, fwrite, fseek, fflush, fclose are the C
// library's own.
FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag);
// 64-bit seek and position: 0 / the position on success, -1 with errno on failure.
int _fseeki64(FILE* stream, LONGLONG offset, int origin);
LONGLONG _ftelli64(FILE* stream);

// Sharing one file between the writers of several processes (stand-ins for the system's file
// locking and file identity queries). StreamLockExclusive blocks until this stream holds the
// file's advisory lock alone among writers that take it too (FALSE when it cannot be taken);
// StreamUnlock gives it back. StreamIsAtPath is TRUE when the file open in the stream is the one
// now at the path (FALSE when the path names no file or another one, as after a rename).
BOOL StreamLockExclusive(FILE* stream);
void StreamUnlock(FILE* stream);
BOOL StreamIsAtPath(FILE* stream, const WCHAR* path);
// Cuts the file open in the stream back to `size` bytes (the part of a failed write that did
// reach it); FALSE with errno set when it cannot.
BOOL StreamTruncate(FILE* stream, LONGLONG size);

// Creates one folder: 0, or -1 with errno EEXIST when it exists, ENOENT when its parent is missing.
int _wmkdir(const WCHAR* dirname);
// Tests a file or folder: mode 0 existence, 2 write, 4 read, 6 both. 0, or -1 with errno (ENOENT,
// EACCES; EINVAL for another mode).
int _waccess(const WCHAR* path, int mode);
// Deletes a file (not a folder: EACCES): 0 or -1 with errno.
int _wremove(const WCHAR* path);

// --- Win32 style ------------------------------------------------------------------------------

// ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND when a parent folder is missing.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
// Copies a file, replacing the destination unless failIfExists (then ERROR_FILE_EXISTS). A replaced
// destination changes in one step: it holds either the old or the complete new content.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
// ERROR_FILE_NOT_FOUND when missing, ERROR_ACCESS_DENIED for a folder.
BOOL DeleteFileW(LPCWSTR fileName);
// Moves a file; an existing destination is replaced only with MOVEFILE_REPLACE_EXISTING (else
// ERROR_ALREADY_EXISTS).
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

// Opens a file as a handle of the process handle table (CloseHandle closes it). Dispositions:
// CREATE_NEW (ERROR_FILE_EXISTS when it exists), CREATE_ALWAYS and OPEN_ALWAYS (succeed; the last
// error is ERROR_ALREADY_EXISTS when the file existed, else 0), OPEN_EXISTING and TRUNCATE_EXISTING
// (ERROR_FILE_NOT_FOUND when missing). A missing folder gives ERROR_PATH_NOT_FOUND, a folder as the
// file ERROR_ACCESS_DENIED. Failure returns INVALID_HANDLE_VALUE. Overlapped I/O is not supported.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous reads and writes at the handle's position; overlapped must be NULL
// (ERROR_INVALID_PARAMETER otherwise). A read at the end succeeds with 0 bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
