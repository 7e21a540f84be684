// The system drive and folder, and the paths of the driver's data.
//
// The builders write into a caller buffer of MAX_PATH wide characters (the result is cut at 259),
// log it as "path:%s" at level 10 and return the buffer.
#pragma once

#include "platform/types.h"

// The system drive's letter, or 'c' when the system directory cannot be read.
WCHAR GetSysDir();

// "<system directory>\<name>", or "<system directory>\" for a NULL name; empty on failure.
LPWSTR GetSystem32Path(LPWSTR buffer, LPCWSTR name);

// "<drive>:\ProgramData\<name>", or "<drive>:\ProgramData\" for a NULL name.
LPWSTR GetUserFilePath(LPWSTR buffer, LPCWSTR name);

// "<system directory>\WinBioPlugIns\<name>", or "<system directory>\WinBioPlugIns" for a NULL
// name; empty on failure.
LPWSTR GetWbioPlugPath(LPWSTR buffer, LPCWSTR name);
