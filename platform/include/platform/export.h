// Symbols of libdiro.so are hidden unless marked for export.
#pragma once

#define DIRO_EXPORT __attribute__((visibility("default")))
#define DIRO_EXTERN_C_EXPORT extern "C" DIRO_EXPORT
