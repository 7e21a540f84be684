// Dynamic libraries. A module name is a Windows path, mapped like every other path (platform/path.h);
// a bare name ("x.dll") is looked for in the system directory ("C:\Windows\System32"), and a name
// without extension gets ".dll" as on Windows. Modules are loaded with dlopen (RTLD_NOW|RTLD_LOCAL).
// A missing module gives NULL with ERROR_MOD_NOT_FOUND, one that cannot be loaded ERROR_BAD_EXE_FORMAT
// (the loader's message goes to the debugger output).
#pragma once

#include "platform/types.h"

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193u
#endif

// LoadLibraryExW flags: the search-path ones are accepted and change nothing here.
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

HMODULE LoadLibraryW(LPCWSTR fileName);
// file must be NULL; flags other than the search flags above give ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
// Resolves an exported name; ERROR_PROC_NOT_FOUND when absent (ordinals are not supported),
// ERROR_INVALID_HANDLE for a module this layer did not load.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
