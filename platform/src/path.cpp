/*
 * Maps Windows-style UTF-16 paths to host paths below one root folder, and holds the system
 * directory text that GetSystemDirectoryW reports. MapPath validates and folds a path, resolves
 * its dots on a list of names, then takes the root from DiroRoot and creates the root and drive
 * folders, but none deeper. The system directory also supplies the drive for paths that begin with
 * one separator. Threads share that text, so it is copied out and replaced under its lock.
 */
#include "platform/path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/utf.h"

namespace {

constexpr char16_t kDefaultSystemDirectory[] = u"C:\\Windows\\System32";

std::mutex gSystemDirectoryLock;
std::u16string gSystemDirectory = kDefaultSystemDirectory;

std::u16string SystemDirectory()
{
    std::lock_guard<std::mutex> lock(gSystemDirectoryLock);
    return gSystemDirectory;
}

bool PathIsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

bool PathIsForbidden(char16_t c)
{
    // Separators are missing here because MapPath splits on them first. The colon is listed, so it
    // passes only as part of a leading drive prefix.
    if (c < 0x20) return true;
    switch (c) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'|':
    case u'?':
    case u'*':
        return true;
    default:
        return false;
    }
}

char16_t PathLower(char16_t c)
{
    // Folds ASCII letters only; names that differ in the case of other letters stay different
    // files.
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool PathIsDriveLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Creates a folder and its missing parents, owner-only. Existing folders are left as they are.
void PathMakeFolders(const std::string& path)
{
    // Starting at 1 keeps the leading slash from yielding an empty part: "/a/b" makes "/a", then
    // "/a/b". A failure other than EEXIST ends the walk without telling the caller.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

} // namespace

namespace platform {

// The environment is read on every call, so a change applies to the next mapping. An empty
// variable counts as unset, and DIRO_ROOT is used without the "/diro" suffix.
std::string DiroRoot()
{
    std::string root;
    const char* diroRoot = std::getenv("DIRO_ROOT");
    if (diroRoot != nullptr && *diroRoot != '\0') {
        root = diroRoot;
    } else {
        const char* state = std::getenv("XDG_STATE_HOME");
        if (state != nullptr && *state != '\0') {
            root = state;
        } else {
            const char* home = std::getenv("HOME");
            if (home == nullptr || *home == '\0') {
                const passwd* entry = ::getpwuid(::getuid());
                home = (entry != nullptr && entry->pw_dir != nullptr) ? entry->pw_dir : "/tmp";
            }
            root = std::string(home) + "/.local/state";
        }
        root += "/diro";
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// "C:\Temp\..\Foo.TXT" becomes the root plus "/c/foo.txt". *error is written only on refusal, so
// it keeps its old value on success.
std::optional<std::string> MapPath(std::u16string_view path, DWORD* error)
{
    auto refuse = [error](DWORD code) -> std::optional<std::string> {
        if (error != nullptr) *error = code;
        return std::nullopt;
    };
    if (path.empty()) return refuse(ERROR_PATH_NOT_FOUND);
    // "\\server\share", "\\?\..." and "\\.\..." name no folder of a drive.
    if (path.size() >= 2 && PathIsSeparator(path[0]) && PathIsSeparator(path[1]))
        return refuse(ERROR_PATH_NOT_FOUND);

    char16_t drive = 0;
    std::size_t pos = 0;
    if (path.size() >= 2 && path[1] == u':') {
        if (!PathIsDriveLetter(path[0])) return refuse(ERROR_INVALID_NAME);
        drive = PathLower(path[0]);
        // The separator after the colon is optional: "C:foo" and "C:\foo" give the same result, as
        // no current folder per drive is kept.
        pos = 2;
    } else if (PathIsSeparator(path[0])) {
        std::u16string system = SystemDirectory();
        drive = (!system.empty() && PathIsDriveLetter(system[0])) ? PathLower(system[0]) : u'c';
    }

    std::vector<std::u16string> names;
    while (pos < path.size()) {
        while (pos < path.size() && PathIsSeparator(path[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < path.size() && !PathIsSeparator(path[end]))
            ++end;
        if (end == pos) break;
        std::u16string name;
        for (std::size_t i = pos; i < end; ++i) {
            if (PathIsForbidden(path[i])) return refuse(ERROR_INVALID_NAME);
            name.push_back(PathLower(path[i]));
        }
        pos = end;
        if (name == u".") continue;
        if (name == u"..") {
            // Climbing past the top is refused instead of ignored, so the names alone cannot lead
            // above the drive folder or the root.
            if (names.empty()) return refuse(ERROR_PATH_NOT_FOUND);
            names.pop_back();
            continue;
        }
        names.push_back(std::move(name));
    }

    std::u16string relative;
    if (drive != 0) relative.push_back(drive);
    for (const std::u16string& name : names) {
        if (!relative.empty()) relative.push_back(u'/');
        relative += name;
    }
    std::string relativeUtf8;
    // Conversion fails on an unpaired surrogate; this happens before any folder is created.
    if (!Utf16ToUtf8(relative, relativeUtf8)) return refuse(ERROR_INVALID_NAME);

    std::string root = DiroRoot();
    PathMakeFolders(drive != 0 ? root + "/" + static_cast<char>(drive) : root);
    if (relativeUtf8.empty()) return root;
    return root + "/" + relativeUtf8;
}

void SystemDirectorySetForTest(std::u16string_view directory)
{
    std::lock_guard<std::mutex> lock(gSystemDirectoryLock);
    gSystemDirectory =
        directory.empty() ? std::u16string(kDefaultSystemDirectory) : std::u16string(directory);
}

} // namespace platform

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    std::u16string system = SystemDirectory();
    const UINT length = static_cast<UINT>(system.size());
    // The size counts characters with the terminator. The default text has 19, so a size of 19
    // writes nothing and returns 20, while 20 copies it and returns 19.
    if (buffer == nullptr || size <= length) return length + 1;
    std::memcpy(buffer, system.data(), system.size() * sizeof(char16_t));
    buffer[length] = u'\0';
    return length;
}
