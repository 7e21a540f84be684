// The process handle table: every HANDLE the layer gives out (events, threads, files, ...)
// names a reference-counted kernel-object stand-in. CloseHandle drops the table's reference.
#pragma once

#include <memory>

#include "platform/types.h"

namespace platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// Registers an object and returns its new handle (never NULL or INVALID_HANDLE_VALUE).
HANDLE HandleInsert(std::shared_ptr<KernelObject> object);

// The object behind a handle, or nullptr when the handle is unknown or closed.
std::shared_ptr<KernelObject> HandleGet(HANDLE handle);

template <class T>
std::shared_ptr<T> HandleGetAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(HandleGet(handle));
}

// Removes a handle from the table; false when it was not there.
bool HandleRemove(HANDLE handle);

} // namespace platform

// Closes any handle of the table. FALSE with ERROR_INVALID_HANDLE for an unknown handle.
BOOL CloseHandle(HANDLE handle);
