// The framework host's view of the driver module: loads it, binds it to the framework through
// its entry FxDriverEntryUm and unloads it.
#pragma once

#include <string>

#include "platform/wdf/binding.h"
#include "platform/wdf/types.h"

// The driver object of this host. The driver sees only its address.
struct DRIVER_OBJECT {
    ULONG Size;
    PVOID Module;                // the module it was handed to
    UNICODE_STRING RegistryPath; // the driver's service key, as given to the entry
    PVOID Framework;             // the host framework the driver object belongs to
};

namespace platform::host {

// The driver's service key, given to the entry as its registry path.
inline constexpr char16_t kDriverRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\diro";

// The binding this host offers: version 2 and the framework's function table (framework.cpp),
// in which a slot stays empty until the host implements that function.
const platform::wdf::Binding& FrameworkBinding();

// "0xC0000002 (not implemented)": the status in hex, with its meaning where the host knows it.
std::string StatusText(NTSTATUS status);

enum class ModuleError {
    None,
    NotFound,    // no file at the path
    LoadFailed,  // the file is not a loadable module
    NoEntry,     // the module does not export FxDriverEntryUm
    NotLoaded,   // the entry was called with no module loaded
    EntryFailed, // the entry returned a failure status
};

class DriverModule {
public:
    DriverModule();
    ~DriverModule();
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    // Loads the module at path (a path without a slash is taken relative to the working
    // directory, never searched for) and finds its entry. A module loaded before is unloaded.
    bool Load(const std::string& path);
    // Calls the entry with this host's binding, the driver object and the registry path, and
    // returns its status; STATUS_INVALID_DEVICE_STATE when no module is loaded. The host context
    // handed to the module is this object.
    NTSTATUS CallEntry();
    // The same with a binding record of the caller's (which must outlive the module).
    NTSTATUS CallEntry(const platform::wdf::Binding* binding);
    void Unload();

    bool Loaded() const { return handle_ != nullptr; }
    // The loader's handle of the module (for symbol look-ups), NULL when none is loaded.
    void* Handle() const { return handle_; }
    const std::string& Path() const { return path_; }
    PDRIVER_OBJECT DriverObject() { return &driverObject_; }
    // Names the host framework the driver object belongs to (see DRIVER_OBJECT::Framework).
    void SetFramework(PVOID framework) { driverObject_.Framework = framework; }

    ModuleError Error() const { return error_; }
    // A one-line description of the last failure, empty after a success.
    const std::string& ErrorText() const { return errorText_; }

private:
    void Fail(ModuleError error, std::string text);

    void* handle_ = nullptr;
    platform::wdf::DriverEntryFunction entry_ = nullptr;
    std::string path_;
    std::u16string registryPath_;
    DRIVER_OBJECT driverObject_{};
    ModuleError error_ = ModuleError::None;
    std::string errorText_;
};

} // namespace platform::host
