/*
 * Loads a driver module with the dynamic loader, finds its entry symbol and calls it with a
 * binding record, a host context and the driver object. The order is Load, then CallEntry, then
 * Unload; handle_ and entry_ are set and cleared together, so testing handle_ is enough to guard
 * the call. Failures go through Fail, which leaves a code and a text for the caller to read.
 * Nothing here locks, so callers must serialise; Framework does so with its pnp mutex.
 */
#include "platform/host/driver_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::host {

std::string StatusText(NTSTATUS status)
{
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(status));
    std::string text = hex;
    switch (status) {
    case STATUS_NOT_IMPLEMENTED:
        text += " (not implemented)";
        break;
    case STATUS_REVISION_MISMATCH:
        text += " (framework version mismatch)";
        break;
    case STATUS_INVALID_PARAMETER:
        text += " (invalid parameter)";
        break;
    case STATUS_INVALID_DEVICE_STATE:
        text += " (invalid device state)";
        break;
    case STATUS_BUFFER_TOO_SMALL:
        text += " (buffer too small)";
        break;
    case STATUS_NOT_SUPPORTED:
        text += " (not supported)";
        break;
    case STATUS_CANCELLED:
        text += " (cancelled)";
        break;
    case STATUS_UNSUCCESSFUL:
        text += " (unsuccessful)";
        break;
    default:
        break;
    }
    return text;
}

DriverModule::DriverModule() : registryPath_(kDriverRegistryPath)
{
    driverObject_.Size = sizeof(DRIVER_OBJECT);
    // Both lengths count bytes, and the first leaves out the terminator: the 56-character key
    // gives 112 and 114. The record points into registryPath_, so that string must not change or
    // move while the driver object is in use.
    const auto bytes = static_cast<USHORT>(registryPath_.size() * sizeof(WCHAR));
    driverObject_.RegistryPath = {bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), registryPath_.data()};
}

DriverModule::~DriverModule()
{
    Unload();
}

void DriverModule::Fail(ModuleError error, std::string text)
{
    error_ = error;
    errorText_ = std::move(text);
}

bool DriverModule::Load(const std::string& path)
{
    // The old module goes first, so a failed Load leaves nothing loaded rather than the previous
    // module.
    Unload();
    error_ = ModuleError::None;
    errorText_.clear();
    // The loader searches its library paths for a bare name; a module is always a file here.
    path_ = path.find('/') == std::string::npos ? "./" + path : path;

    struct stat st {};
    if (path.empty() || ::stat(path_.c_str(), &st) != 0) {
        Fail(ModuleError::NotFound, "driver module not found: " + path_ + " (" + std::strerror(errno) + ")");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Fail(ModuleError::NotFound, "driver module not found: " + path_ + " is not a file");
        return false;
    }
    // RTLD_NOW makes a missing symbol fail here, with a message, instead of in the middle of a
    // later driver call.
    void* handle = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        Fail(ModuleError::LoadFailed,
             "cannot load driver module " + path_ + ": " + (why ? why : "unknown error"));
        return false;
    }
    void* entry = ::dlsym(handle, platform::wdf::kDriverEntrySymbol);
    if (entry == nullptr) {
        ::dlclose(handle);
        Fail(ModuleError::NoEntry,
             "driver module " + path_ + " does not export " + platform::wdf::kDriverEntrySymbol);
        return false;
    }
    handle_ = handle;
    entry_ = reinterpret_cast<platform::wdf::DriverEntryFunction>(entry);
    driverObject_.Module = handle_;
    return true;
}

NTSTATUS DriverModule::CallEntry()
{
    return CallEntry(&FrameworkBinding());
}

NTSTATUS DriverModule::CallEntry(const platform::wdf::Binding* binding)
{
    if (handle_ == nullptr) {
        Fail(ModuleError::NotLoaded, "no driver module is loaded");
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS status = entry_(const_cast<platform::wdf::Binding*>(binding), this, &driverObject_,
                                   &driverObject_.RegistryPath);
    if (NT_SUCCESS(status)) {
        // A successful entry also wipes the text of an earlier failed call.
        error_ = ModuleError::None;
        errorText_.clear();
    } else {
        Fail(ModuleError::EntryFailed,
             std::string(platform::wdf::kDriverEntrySymbol) + " returned " + StatusText(status));
    }
    return status;
}

// Leaves the error and path_ as they were, so a failure can still be read afterwards. A second
// call does nothing.
void DriverModule::Unload()
{
    if (handle_ == nullptr) return;
    ::dlclose(handle_);
    handle_ = nullptr;
    entry_ = nullptr;
    driverObject_.Module = nullptr;
}

} // namespace platform::host
