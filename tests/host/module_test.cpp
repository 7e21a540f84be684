// The built driver module and the host's loading of it.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/driver_module.h"
#include "platform/wdf/binding.h"

namespace {

using platform::host::DriverModule;
using platform::host::ModuleError;
using platform::wdf::Binding;

// The names the module's dynamic symbol table offers to the loader (defined, global or weak,
// default or protected visibility).
std::vector<std::string> ExportedSymbols(const std::string& path)
{
    // Opened at the end so that tellg gives the size. A file that cannot be opened gives an empty
    // buffer and so an empty list, which the caller has to reject.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> file(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    std::vector<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    // Yields an all-zero header when the entry lies outside the file. Its type is then SHT_NULL,
    // so the loop below passes over it.
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh{};
        const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (at + sizeof(sh) <= file.size()) std::memcpy(&sh, file.data() + at, sizeof(sh));
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        // The entries are read at a stride of sizeof(Elf64_Sym), so a table with another entry
        // size is skipped.
        if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        // For a symbol table, sh_link is the index of the section that holds its names.
        const Elf64_Shdr strings = section(sh.sh_link);
        for (std::size_t s = 0; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
            Elf64_Sym sym;
            // Uses s + 1 because the whole entry has to lie within the file, not just its first
            // byte.
            if (sh.sh_offset + (s + 1) * sizeof(sym) > file.size()) break;
            std::memcpy(&sym, file.data() + sh.sh_offset + s * sizeof(sym), sizeof(sym));
            const int bind = ELF64_ST_BIND(sym.st_info);
            const int vis = ELF64_ST_VISIBILITY(sym.st_other);
            // Undefined symbols are imports; this also drops entry 0, which ELF reserves as a null
            // symbol. STB_GNU_UNIQUE is a GNU binding that the loader resolves like a global one,
            // so such names count as exported too.
            if (sym.st_shndx == SHN_UNDEF ||
                (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                (vis != STV_DEFAULT && vis != STV_PROTECTED) || sym.st_name >= strings.sh_size)
                continue;
            names.emplace_back(file.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
}

// Owns a fresh directory and removes it with its contents at the end of the scope. Path() is empty
// if it could not be created, so tests check that first.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // temporary.
        std::string pattern = (std::filesystem::temp_directory_path() / "diro-host-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir()
    {
        // The overload taking an error code reports failure without throwing, as an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The absolute path of a loaded system library that is not a driver module.
std::string SystemLibraryPath()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, and otherwise the
    // result is an empty path. The handle counts as a reference, which dlclose gives back.
    void* handle = ::dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return {};
    link_map* map = nullptr;
    std::string path;
    // Copied into a string before dlclose, because the link map belongs to the loader.
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
    ::dlclose(handle);
    return path;
}

TEST(DriverModuleImage, ExportsTheEntryAndHidesItsInternals)
{
    DriverModule module;
    ASSERT_TRUE(module.Load(DIRO_MODULE_PATH)) << module.ErrorText();
    EXPECT_NE(::dlsym(module.Handle(), "FxDriverEntryUm"), nullptr);
    // dlsym on a handle also searches the libraries the module depends on, so null means that
    // neither the module nor they offer the name.
    for (const char* hidden : {"DriverEntry", "CloseHandle", "OutputDebugStringA", "HandleInsert"})
        EXPECT_EQ(::dlsym(module.Handle(), hidden), nullptr) << hidden;

    // C++ names are mangled, so look at the whole export table for any name of our own code.
    const std::vector<std::string> exports = ExportedSymbols(DIRO_MODULE_PATH);
    ASSERT_FALSE(exports.empty());
    bool entry = false;
    for (const std::string& name : exports) {
        // Has to be skipped before the search below, since "FxDriverEntryUm" itself contains
        // "DriverEntry".
        if (name == "FxDriverEntryUm") {
            entry = true;
            continue;
        }
        // These are substrings. "8platform" is how the Itanium C++ ABI mangles a namespace named
        // platform, the length followed by the name, and "OutputDebugString" matches both the A
        // and W forms.
        for (const char* ours : {"DriverEntry", "CloseHandle", "OutputDebugString", "8platform", "Binding"})
            EXPECT_EQ(name.find(ours), std::string::npos) << "module exports " << name;
    }
    EXPECT_TRUE(entry);
}

TEST(DriverModuleImage, EntryThroughTheHostReturnsWhatDriverEntryReturns)
{
    DriverModule module;
    ASSERT_TRUE(module.Load(DIRO_MODULE_PATH)) << module.ErrorText();
    // Without a framework behind the driver object, WdfDriverCreate refuses and DriverEntry
    // returns its status; the host passes it on.
    EXPECT_EQ(module.CallEntry(), STATUS_INVALID_DEVICE_STATE);
    // CallEntry gives the same status when no module is loaded. EntryFailed, as opposed to
    // NotLoaded, shows that the entry really ran.
    EXPECT_EQ(module.Error(), ModuleError::EntryFailed);
    EXPECT_NE(module.ErrorText().find("returned 0xC0000184"), std::string::npos) << module.ErrorText();
}

TEST(DriverModuleImage, EntryRefusesABadBindingOrArguments)
{
    DriverModule module;
    ASSERT_TRUE(module.Load(DIRO_MODULE_PATH)) << module.ErrorText();
    // CallEntry takes no arguments, so the exported function is called directly to hand it broken
    // ones.
    auto entry =
        reinterpret_cast<platform::wdf::DriverEntryFunction>(::dlsym(module.Handle(), "FxDriverEntryUm"));
    ASSERT_NE(entry, nullptr);

    // One empty slot is enough for the record to be accepted. DriverEntry is then reached and the
    // call gives STATUS_NOT_IMPLEMENTED, which none of the refusals return.
    const platform::wdf::FrameworkFunctionPointer table[1] = {};
    const Binding good{sizeof(Binding), platform::wdf::kFrameworkMajorVersion, 0, 1, table};
    std::u16string text = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\diro";
    // UNICODE_STRING counts bytes, not characters: the 56 characters give a Length of 112 and a
    // MaximumLength of 114 with the terminator.
    const UNICODE_STRING goodPath{static_cast<USHORT>(text.size() * 2),
                                  static_cast<USHORT>(text.size() * 2 + 2), text.data()};
    // Each case breaks one thing in an otherwise good call, so the status can be traced to it. The
    // record size has to match exactly, as 8 bytes either way is refused, while a higher minor
    // version is accepted. The overlong path is 114 + 2 = 116 bytes, an even number, so it isn't
    // refused for being odd.
    struct Case {
        const char* name;
        void (*edit)(Binding&, UNICODE_STRING&, bool& nullDriver);
        // A flag of its own, because edit gets the record by reference and cannot turn it into a
        // null pointer.
        bool nullBinding;
        NTSTATUS expected;
    } cases[] = {
        {"good record reaches DriverEntry", [](Binding&, UNICODE_STRING&, bool&) {}, false,
         STATUS_NOT_IMPLEMENTED},
        {"newer minor version is accepted", [](Binding& b, UNICODE_STRING&, bool&) { b.MinorVersion = 99; },
         false, STATUS_NOT_IMPLEMENTED},
        {"no record", [](Binding&, UNICODE_STRING&, bool&) {}, true, STATUS_INVALID_PARAMETER},
        {"short record", [](Binding& b, UNICODE_STRING&, bool&) { b.Size -= 8; }, false,
         STATUS_REVISION_MISMATCH},
        {"longer record", [](Binding& b, UNICODE_STRING&, bool&) { b.Size += 8; }, false,
         STATUS_REVISION_MISMATCH},
        {"major version 1", [](Binding& b, UNICODE_STRING&, bool&) { b.MajorVersion = 1; }, false,
         STATUS_REVISION_MISMATCH},
        {"major version 3", [](Binding& b, UNICODE_STRING&, bool&) { b.MajorVersion = 3; }, false,
         STATUS_REVISION_MISMATCH},
        {"count without table", [](Binding& b, UNICODE_STRING&, bool&) { b.Functions = nullptr; }, false,
         STATUS_INVALID_PARAMETER},
        {"no driver object", [](Binding&, UNICODE_STRING&, bool& n) { n = true; }, false,
         STATUS_INVALID_PARAMETER},
        {"odd path length", [](Binding&, UNICODE_STRING& p, bool&) { p.Length = 3; }, false,
         STATUS_INVALID_PARAMETER},
        {"path longer than its buffer",
         [](Binding&, UNICODE_STRING& p, bool&) { p.Length = p.MaximumLength + 2; }, false,
         STATUS_INVALID_PARAMETER},
        {"path without buffer", [](Binding&, UNICODE_STRING& p, bool&) { p.Buffer = nullptr; }, false,
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Fresh copies, so that one case's edit does not carry over into the next.
        Binding binding = good;
        UNICODE_STRING path = goodPath;
        bool nullDriver = false;
        c.edit(binding, path, nullDriver);
        EXPECT_EQ(entry(c.nullBinding ? nullptr : &binding, nullptr,
                        nullDriver ? nullptr : module.DriverObject(), &path),
                  c.expected)
            << c.name;
    }
    // A null path pointer cannot be expressed in the table, where edit changes the string but not
    // the pointer to it.
    EXPECT_EQ(entry(const_cast<Binding*>(&good), nullptr, module.DriverObject(), nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST(DriverModuleHost, ReportsWhyAModuleCannotBeUsed)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string garbage = dir.Path() + "/garbage.so";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the module is loaded.
    std::ofstream(garbage) << "this is not a shared object\n";
    const std::string system = SystemLibraryPath();
    ASSERT_FALSE(system.empty());

    struct Case {
        std::string path;
        ModuleError error;
        const char* text;
    } cases[] = {
        {dir.Path() + "/absent.so", ModuleError::NotFound, "driver module not found: "},
        {"", ModuleError::NotFound, "driver module not found: "},
        {dir.Path(), ModuleError::NotFound, "is not a file"},
        {garbage, ModuleError::LoadFailed, "cannot load driver module "},
        {system, ModuleError::NoEntry, " does not export FxDriverEntryUm"},
    };
    for (const auto& c : cases) {
        // A new object for each case, so no error is left over from the one before.
        DriverModule module;
        EXPECT_FALSE(module.Load(c.path)) << c.path;
        EXPECT_FALSE(module.Loaded()) << c.path;
        EXPECT_EQ(module.Error(), c.error) << c.path;
        EXPECT_NE(module.ErrorText().find(c.text), std::string::npos) << module.ErrorText();
        // Comes last because it replaces the error of the failed load with NotLoaded.
        EXPECT_EQ(module.CallEntry(), STATUS_INVALID_DEVICE_STATE) << c.path;
        EXPECT_EQ(module.Error(), ModuleError::NotLoaded) << c.path;
    }
}

TEST(DriverModuleHost, BareNameIsAFileInTheWorkingDirectoryNeverASearch)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // Remembers the working directory before it is changed. Declared after dir, it is destroyed
    // first, so the process has left the temporary directory by the time that is removed.
    struct WorkingDirectory {
        std::filesystem::path previous = std::filesystem::current_path();
        ~WorkingDirectory() { std::filesystem::current_path(previous); }
    } restore;
    std::filesystem::current_path(dir.Path());
    DriverModule module;
    // Present on the loader's search path, absent here.
    EXPECT_FALSE(module.Load("libstdc++.so.6"));
    EXPECT_EQ(module.Error(), ModuleError::NotFound);
    std::filesystem::copy_file(DIRO_MODULE_PATH, dir.Path() + "/libdiro.so");
    EXPECT_TRUE(module.Load("libdiro.so")) << module.ErrorText();
    // The loader searches its library path only for names without a slash, so the added "./" ties
    // the name to the working directory.
    EXPECT_EQ(module.Path(), "./libdiro.so");
    module.Unload();
}

TEST(DriverModuleHost, LoadingAgainReplacesTheModuleAndUnloadForgetsIt)
{
    DriverModule module;
    ASSERT_TRUE(module.Load(DIRO_MODULE_PATH)) << module.ErrorText();
    // A failed load also drops the module that was loaded before; the old one is not kept as a
    // fallback.
    EXPECT_FALSE(module.Load("/nonexistent/libdiro.so"));
    EXPECT_FALSE(module.Loaded());
    EXPECT_EQ(module.Handle(), nullptr);
    ASSERT_TRUE(module.Load(DIRO_MODULE_PATH));
    // The successful load must clear the text left by the failed one.
    EXPECT_EQ(module.ErrorText(), "");
    module.Unload();
    EXPECT_FALSE(module.Loaded());
    EXPECT_EQ(module.CallEntry(), STATUS_INVALID_DEVICE_STATE);
}

TEST(DriverModuleHost, StatusTextIsHexWithItsMeaning)
{
    // Covers codes with a known meaning and codes without one, which are shown as bare hex. The
    // last value is too large for a signed 32-bit NTSTATUS, hence the cast, and must still print
    // as eight unsigned digits.
    struct Case {
        NTSTATUS status;
        const char* text;
    } cases[] = {
        {STATUS_NOT_IMPLEMENTED, "0xC0000002 (not implemented)"},
        {STATUS_SUCCESS, "0x00000000"},
        {STATUS_REVISION_MISMATCH, "0xC0000059 (framework version mismatch)"},
        {static_cast<NTSTATUS>(0xE0000001), "0xE0000001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::host::StatusText(c.status), c.text);
}

} // namespace
