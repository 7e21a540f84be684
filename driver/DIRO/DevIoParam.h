// The header every chip context and MCU context begins with, so that code holding an untyped
// context can reach its I/O hub and time-outs.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct IoHub;

// The bytes "poid" in memory.
#define DEV_IO_PARAM_MAGIC 0x64696F70u

struct DevIoParam {
    UINT32 magic;
    IoHub* ioHub;
    UINT32 ackTimeout;    // ms
    UINT32 dataInTimeout; // ms
};
static_assert(offsetof(DevIoParam, magic) == 0);

// The context itself when it begins with the magic; NULL ("invalid param" or "bad ptr") otherwise.
DevIoParam* DynCast(PVOID context);
// Through DynCast; NULL or 0 with " -->failed" when that fails.
IoHub* GetIoHub(PVOID context);
UINT32 GetAckTimeout(PVOID context);
UINT32 GetDataInTimeout(PVOID context);
