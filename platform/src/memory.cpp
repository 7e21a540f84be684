#include "platform/memory.h"

#include <cstring>

namespace platform {

void SecureZero(void* data, std::size_t size)
{
    if (data == nullptr || size == 0) return;
    // Writing through a volatile pointer is a side effect the compiler must keep, and the barrier
    // stops it from assuming the memory is never read again.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

} // namespace platform

PVOID SecureZeroMemory(PVOID data, SIZE_T size)
{
    platform::SecureZero(data, size);
    return data;
}
