// Wiping memory that held secrets or images: a zeroing the compiler cannot drop as a dead store.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace platform {
void SecureZero(void* data, std::size_t size);
} // namespace platform

// Zeroes size bytes and returns data.
PVOID SecureZeroMemory(PVOID data, SIZE_T size);
