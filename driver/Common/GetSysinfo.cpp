/*
 * Builds paths from the Windows system directory, which is queried again on every call and not
 * cached. The three path builders return a NULL buffer at once; otherwise they assemble a string
 * and pass it to one helper that cuts, terminates and logs it. If the query fails, the two
 * builders based on the system directory store an empty string, while the ProgramData one carries
 * on with drive c.
 */
#include "driver/Common/GetSysinfo.h"

#include <cstring>
#include <string>

#include "driver/Common/Log.h"
#include "platform/path.h"
#include "platform/utf.h"

static LPWSTR StorePath(LPWSTR buffer, const std::u16string& path, LPCWSTR function)
{
    // At most 259 characters are copied, which leaves index 259 for the terminator.
    size_t n = path.size() < MAX_PATH - 1 ? path.size() : MAX_PATH - 1;
    std::memcpy(buffer, path.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    LogPrintW(gLogContext, 10, u"" __FILE__, function, __LINE__, 0, u"path:%s", buffer);
    return buffer;
}

// The system directory, or false (logged) when it cannot be read.
static bool SystemDirectory(std::u16string& out)
{
    WCHAR dir[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // For a buffer that is too small the call returns the size it needs, not 0, so both ends are
    // tested.
    if (n == 0 || n >= MAX_PATH) {
        LogPrint(gLogContext, 4, __FILE__, __func__, __LINE__, 0, "GetSystemDirectory error: 0x%x",
                 GetLastError());
        return false;
    }
    out.assign(dir, n);
    return true;
}

static std::u16string Text(LPCWSTR s)
{
    return std::u16string(s, platform::U16Len(s));
}

WCHAR GetSysDir()
{
    std::u16string dir;
    if (!SystemDirectory(dir) || dir.empty()) return u'c';
    return dir[0];
}

LPWSTR GetSystem32Path(LPWSTR buffer, LPCWSTR name)
{
    if (!buffer) return buffer;
    std::u16string dir;
    if (!SystemDirectory(dir)) return StorePath(buffer, u"", u"GetSystem32Path");
    return StorePath(buffer, dir + u"\\" + (name ? Text(name) : u""), u"GetSystem32Path");
}

LPWSTR GetUserFilePath(LPWSTR buffer, LPCWSTR name)
{
    if (!buffer) return buffer;
    // A one-character string: 'D' for "D:\Windows\system32", which then grows to
    // "D:\ProgramData\".
    std::u16string path(1, GetSysDir());
    path += u":\\ProgramData\\";
    if (name) path += Text(name);
    return StorePath(buffer, path, u"GetUserFilePath");
}

LPWSTR GetWbioPlugPath(LPWSTR buffer, LPCWSTR name)
{
    if (!buffer) return buffer;
    std::u16string dir;
    if (!SystemDirectory(dir)) return StorePath(buffer, u"", u"GetWbioPlugPath");
    std::u16string path = dir + u"\\WinBioPlugIns";
    if (name) path += u"\\" + Text(name);
    return StorePath(buffer, path, u"GetWbioPlugPath");
}
