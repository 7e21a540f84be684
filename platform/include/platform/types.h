// Basic Windows-style types, constants and result codes used throughout the driver.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using BOOLEAN = std::uint8_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = int;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using INT8 = std::int8_t;
using UINT8 = std::uint8_t;
using INT16 = std::int16_t;
using UINT16 = std::uint16_t;
using INT32 = std::int32_t;
using UINT32 = std::uint32_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using BOOL = int;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using NTSTATUS = std::int32_t;
using HRESULT = std::int32_t;
using HANDLE = void*;
using HMODULE = void*;
using HKEY = void*;
using FARPROC = void (*)();

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PSTR = CHAR*;
using LPSTR = CHAR*;
using PCSTR = const CHAR*;
using LPCSTR = const CHAR*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using LPWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPCWSTR = const WCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PBOOL = BOOL*;
using PBOOLEAN = BOOLEAN*;
using PSIZE_T = SIZE_T*;
using PHANDLE = HANDLE*;
using PHKEY = HKEY*;

#ifndef TRUE
// Tests for success on a BOOL belong against zero: BOOL is an int, so a nonzero result other than
// 1 still means true but does not equal TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY

// An all-ones handle value marks a failed open, as on Windows.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// Same bit pattern as WAIT_FAILED in sync.h; one is a time-out argument and the other a wait
// result, so the two never meet in the same position.
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

// With these widths the fields sit at offsets 0, 4, 6 and 8 without padding, 16 bytes in all.
// Data1 to Data3 are integers in host byte order while Data4 is plain bytes, so a GUID cannot be
// compared with its printed form byte by byte.
struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
static_assert(sizeof(GUID) == 16);
using LPGUID = GUID*;
using LPCGUID = const GUID*;

inline bool operator==(const GUID& a, const GUID& b)
{
    // The three integer fields go first, so most unequal GUIDs are decided before the byte loop
    // runs.
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// Security attributes are accepted and ignored by the layer (callers pass NULL).
struct SECURITY_ATTRIBUTES {
    // On Windows the caller puts the size of the structure here.
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// NTSTATUS values.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
// The top bit of the code decides NT_SUCCESS: as a signed 32-bit value, 0xC0000001 is negative and
// fails, while 0x00000000 passes.
#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000)
#define STATUS_WAIT_0 static_cast<NTSTATUS>(0x00000000)
// Positive, so NT_SUCCESS accepts it. Code that must tell a time-out from completion has to
// compare with this value; STATUS_IO_TIMEOUT below is the negative code that NT_SUCCESS rejects.
#define STATUS_TIMEOUT static_cast<NTSTATUS>(0x00000102)
// Also passes NT_SUCCESS although the operation has not finished, so compare explicitly before
// using any results.
#define STATUS_PENDING static_cast<NTSTATUS>(0x00000103)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001)
#define STATUS_NOT_IMPLEMENTED static_cast<NTSTATUS>(0xC0000002)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000D)
#define STATUS_NO_SUCH_DEVICE static_cast<NTSTATUS>(0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST static_cast<NTSTATUS>(0xC0000010)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023)
#define STATUS_OBJECT_NAME_NOT_FOUND static_cast<NTSTATUS>(0xC0000034)
#define STATUS_INSUFFICIENT_RESOURCES static_cast<NTSTATUS>(0xC000009A)
#define STATUS_DEVICE_NOT_READY static_cast<NTSTATUS>(0xC00000A3)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BB)
#define STATUS_CANCELLED static_cast<NTSTATUS>(0xC0000120)
#define STATUS_INVALID_DEVICE_STATE static_cast<NTSTATUS>(0xC0000184)
#define STATUS_IO_DEVICE_ERROR static_cast<NTSTATUS>(0xC0000185)
#define STATUS_IO_TIMEOUT static_cast<NTSTATUS>(0xC00000B5)
// Starts with 0x8 rather than 0xC, yet the top bit is set, so NT_SUCCESS rejects it like the codes
// around it.
#define STATUS_DEVICE_BUSY static_cast<NTSTATUS>(0x80000011)
#define STATUS_DEVICE_REMOVED static_cast<NTSTATUS>(0xC00002B6)
#define STATUS_REVISION_MISMATCH static_cast<NTSTATUS>(0xC0000059)
#define STATUS_DEVICE_CONFIGURATION_ERROR static_cast<NTSTATUS>(0xC0000182)
#define STATUS_NOT_FOUND static_cast<NTSTATUS>(0xC0000225)

// HRESULT values.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define S_OK static_cast<HRESULT>(0x00000000)
// A success code: SUCCEEDED accepts it, so a comparison with S_OK is stricter than SUCCEEDED.
#define S_FALSE static_cast<HRESULT>(0x00000001)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001)
#define E_POINTER static_cast<HRESULT>(0x80004003)
#define E_FAIL static_cast<HRESULT>(0x80004005)
// Equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), as 14 is 0x0E. In the same way E_INVALIDARG is the
// wrapped ERROR_INVALID_PARAMETER, 87 being 0x57.
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000E)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)

// Win32 error codes (GetLastError).
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_FORMAT 11u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_GEN_FAILURE 31u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_TIMEOUT 1460u

// Zero stays S_OK, and a value that is already a failing HRESULT is negative and passes through,
// so wrapping twice does no harm. Otherwise the low 16 bits are kept under facility 7 with the
// failure bit: 5 becomes 0x80070005. The argument is evaluated twice, so do not pass
// GetLastError() through a call with side effects.
#define HRESULT_FROM_WIN32(x) \
    (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x) \
                                  : static_cast<HRESULT>(((x) & 0x0000FFFFu) | (7u << 16) | 0x80000000u))

// Thread-local last-error value, as GetLastError/SetLastError keep it.
DWORD GetLastError();
// WSAGetLastError in socket.h reads the same slot, so a value has to be fetched before another
// call on the same thread replaces it.
void SetLastError(DWORD error);
