#include "platform/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/debug.h"
#include "platform/path.h"
#include "platform/utf.h"

namespace {

// Modules this layer loaded: a module handle is the dlopen handle, and GetProcAddress refuses
// anything else instead of handing it to the dynamic loader.
std::mutex gModuleLock;
std::set<void*> gModules;

// The Windows path of a module name: a bare name lives in the system directory; a name whose last
// part has no extension gets ".dll".
std::u16string LibraryWindowsPath(std::u16string_view name)
{
    std::u16string path(name);
    const std::size_t lastSeparator = path.find_last_of(u"\\/");
    const std::size_t nameStart = lastSeparator == std::u16string::npos ? 0 : lastSeparator + 1;
    if (path.find(u'.', nameStart) == std::u16string::npos)
        path += u".dll";
    else if (path.back() == u'.')
        path.pop_back(); // a final dot means "no extension"
    if (lastSeparator == std::u16string::npos && path.find(u':') == std::u16string::npos) {
        WCHAR system[MAX_PATH];
        UINT length = GetSystemDirectoryW(system, MAX_PATH);
        if (length != 0 && length < MAX_PATH) path = std::u16string(system, length) + u"\\" + path;
    }
    return path;
}

} // namespace

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags)
{
    constexpr DWORD searchFlags = LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                  LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (fileName == nullptr || *fileName == u'\0' || file != nullptr || (flags & ~searchFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string windowsPath =
        LibraryWindowsPath(std::u16string_view(fileName, platform::U16Len(fileName)));
    std::optional<std::string> path = platform::MapPath(windowsPath);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gModuleLock);
    void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        OutputDebugStringA(
            ("LoadLibrary " + *path + ": " + (reason != nullptr ? reason : "failed") + "\n").c_str());
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    gModules.insert(module);
    SetLastError(ERROR_SUCCESS);
    return module;
}

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    return LoadLibraryExW(fileName, nullptr, 0);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    std::lock_guard<std::mutex> lock(gModuleLock);
    if (module == nullptr || gModules.count(module) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Values below 0x10000 are export ordinals, which shared objects do not have.
    if (reinterpret_cast<ULONG_PTR>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(module, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<FARPROC>(symbol);
}
