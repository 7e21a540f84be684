// The rules of a log file's path.
#include "driver/Common/LogPath.h"

#include "driver/Common/Log.h"

namespace {

bool IsSeparator(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

bool IsDriveLetter(WCHAR c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

} // namespace

// Runs its tests from general to specific and returns the phrase of the first one that fails.
// Later tests index the path relying on the earlier ones.
const char* LogPathProblem(LPCWSTR path)
{
    if (path == nullptr || path[0] == 0) return "it is empty";
    size_t length = 0;
    // The scan is bounded, so an overlong path is not read beyond LOG_PATH_LEN; reaching that
    // bound means there is no room for the terminator.
    while (length < LOG_PATH_LEN && path[length] != 0)
        ++length;
    if (length == LOG_PATH_LEN) return "it is longer than 259 characters";
    if (IsSeparator(path[0]) && IsSeparator(path[1])) return "it is a network or device path";
    if (length < 3 || !IsDriveLetter(path[0]) || path[1] != u':' || !IsSeparator(path[2]))
        return "it is not a full path on a drive";
    if (IsSeparator(path[length - 1])) return "it names a folder, not a file";
    // Names below the drive's root: "." stays, ".." goes up one; a path that ends in either names
    // a folder.
    int depth = 0;
    bool folder = false;
    // Starts after the drive prefix, such as "C:\". For "C:\logs\..\a.txt" the depth goes 1, 0, 1
    // and the path passes; "C:\..\a.txt" reaches -1 and is refused at once, even though a later
    // name would raise it again.
    for (size_t i = 3; i < length;) {
        while (i < length && IsSeparator(path[i]))
            ++i;
        const size_t start = i;
        while (i < length && !IsSeparator(path[i]))
            ++i;
        const size_t n = i - start;
        const bool dots = (n == 1 || n == 2) && path[start] == u'.' && path[i - 1] == u'.';
        folder = dots;
        if (n == 2 && dots) {
            if (--depth < 0) return "it climbs above the drive's root";
        } else if (!dots) {
            ++depth;
        }
    }
    return folder ? "it names a folder, not a file" : nullptr;
}
