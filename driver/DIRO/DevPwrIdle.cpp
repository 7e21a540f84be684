/*
 * Keeps the device in D0 on request and releases it again, with at most one framework hold for
 * each handle. A handle is allocated, given its device by DeviceIdle_init, then stopped and
 * resumed as often as needed, and freed. The held flag follows the framework's answer, so a
 * refused or failed stop leaves nothing for a resume to undo.
 */
#include "driver/DIRO/DevPwrIdle.h"

#include <mutex>

#include "driver/Common/Log.h"
#include "driver/Contract/Enviroment.h"

// Stop runs on the request path, resume on the display callback or the request path: the lock
// keeps the held flag and the framework's stop/resume count in step.
struct DeviceIdleRecord {
    WDFDEVICE device;
    UINT32 held; // 1 while this handle has stopped idle
    std::mutex lock;
};

UINT32 DeviceIdle_malloc(DeviceIdle* handle)
{
    return SysDependAlloc(handle);
}

UINT32 DeviceIdle_init(DeviceIdle handle, WDFDEVICE device)
{
    DeviceIdleRecord* record = SysDependRecord(handle);
    if (record == nullptr || device == nullptr) return SYSDEPEND_INVALID_PARAM;
    std::lock_guard guard(record->lock);
    record->device = device;
    return 0;
}

UINT32 DeviceIdle_stop(DeviceIdle handle)
{
    DeviceIdleRecord* record = SysDependRecord(handle);
    if (record == nullptr) return SYSDEPEND_INVALID_PARAM;
    std::lock_guard guard(record->lock);
    if (record->held != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "repeated call");
        return 1;
    }
    if (record->device == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invaild device hanlde");
        return 1;
    }
    // A power-managed queue makes the framework bring the device to D0 for its requests, so no
    // hold is taken here.
    if (gEnviroment.powerManaged != 0) {
        LOG_PRINT(LOG_LEVEL_TRACE, "PowerManaged not need active device manual");
        return 1;
    }
    // TRUE makes the call wait until the device is in D0. The record's lock stays held meanwhile,
    // so a resume from another thread waits too.
    const NTSTATUS status = WdfDeviceStopIdle(record->device, TRUE);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDeviceStopIdle", status);
        return 1;
    }
    record->held = 1;
    return 0;
}

UINT32 DeviceIdle_resume(DeviceIdle handle)
{
    DeviceIdleRecord* record = SysDependRecord(handle);
    if (record == nullptr) return SYSDEPEND_INVALID_PARAM;
    std::lock_guard guard(record->lock);
    if (record->device == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invaild device hanlde");
        return 1;
    }
    // A resume without a hold still returns 0, so callers may resume without knowing whether their
    // stop succeeded.
    if (record->held != 0) {
        WdfDeviceResumeIdle(record->device);
        record->held = 0;
    }
    return 0;
}

UINT32 DeviceIdle_free(DeviceIdle* handle)
{
    return SysDependFree(handle);
}
