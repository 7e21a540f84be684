// The registry: one in-memory hive persisted to $DIRO_ROOT/registry.reg in the registry-export text
// format, so a person can read and edit the settings:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Narvex\FP\LogOutput]
//   "LogLevel"=dword:0000000a
//   "LogPath"="C:\\ProgramData\\Narvex"
//   "Blob"=hex:01,02,03
//   @="the key's default value"
//
// Other types are written as hex(N): with N the type in hex (hex(2) expandable text, hex(7) text
// list, hex(b) 64-bit number), and so is a text value that UTF-8 cannot hold (hex(1): an unpaired
// surrogate). The file is read in UTF-8 or in UTF-16 (either byte order) with its byte order mark,
// with lines ended by LF, CR LF or CR, and written in UTF-8. A file whose text does not hold all of
// its bytes (bytes that are not valid UTF-8, an odd last byte of UTF-16), or whose last line ends
// in a backslash that continues nothing, is read, but every change is refused; so is a change to a
// hive whose key names, value names or kept lines hold an unpaired surrogate. A malformed line is skipped with a debugger-output line. Comments and lines that
// cannot be read are kept and written back where they stood: under the key they stood under, or at
// the top when they stood above the first key or under a key header that could not be read. Key
// and value names compare without regard to case (ASCII letters) and keep the case they were
// created with.
//
// Only a regular file of at most kRegistryMaxBytes is read (a FIFO or a device is never opened for a
// blocking read). When the file exists but cannot be read, the hive reads as empty and every change
// is refused, so the file is never replaced by a hive that lacks its contents.
//
// The hive is loaded on first use and read again whenever the file changed since (a second copy of
// this layer in the process, or a person, may have written it). Every change is written back at once,
// atomically (a temporary file renamed over the old one), under a lock file shared by all writers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/types.h"

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist. A NULL or empty sub-key opens
// the key itself again.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// The root of the current user's hive.
LSTATUS RegOpenCurrentUser(REGSAM desired, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
// Reads a value (a NULL or empty name is the key's default value). With NULL data only the size is
// returned; when *dataSize is too small it receives the size needed and the result is
// ERROR_MORE_DATA. The type is returned whenever the value exists. Text values hold their UTF-16
// bytes with the terminator, as stored.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

namespace platform {

// The largest hive file that is read or written.
inline constexpr std::size_t kRegistryMaxBytes = 16u * 1024 * 1024;

// Test access by full key path ("HKEY_LOCAL_MACHINE\Software\Narvex\FP"). The setters create the key
// and write the hive back at once; they return false when the path has no known root or the hive
// cannot be written.
bool RegistrySetForTest(std::u16string_view keyPath, std::u16string_view valueName, DWORD type,
                        std::span<const BYTE> data);
bool RegistrySetDwordForTest(std::u16string_view keyPath, std::u16string_view valueName, DWORD value);
// Stores a REG_SZ with its terminator.
bool RegistrySetStringForTest(std::u16string_view keyPath, std::u16string_view valueName,
                              std::u16string_view text);
// Forgets the in-memory hive, so the next call reads the file as a new process would.
void RegistryForgetForTest();
// Replaces the write(2) call used to write the hive file (an empty function restores it), so a test
// can make a write fail part-way.
void RegistrySetWriteForTest(std::function<ssize_t(int, const void*, std::size_t)> write);

} // namespace platform
