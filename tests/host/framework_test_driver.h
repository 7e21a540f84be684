// A small driver of the tests' own, linked into the test and bound to the host in-process: it
// records every callback and lets each test choose how its queue answers requests.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/framework.h"
#include "platform/wdf/wdf.h"

namespace fwtest {

struct TEST_DEVICE_CONTEXT {
    ULONG Magic;
    ULONG Values[15];
};

struct OTHER_CONTEXT {
    ULONG Value;
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, GetTestDeviceContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(OTHER_CONTEXT, GetOtherContext)

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<WDFREQUEST> held;                        // requests the queue callback kept
    std::function<void(WDFREQUEST, ULONG code)> onIoctl; // default: complete with success
    std::function<void(WDFREQUEST, ULONG flags)> onStop; // default: acknowledge
    std::function<void(WDFDEVICE)> onPrepare;            // extra work in prepare-hardware
    WDF_TRI_STATE queuePowerManaged = WdfUseDefault;

    void Add(std::string event);
    // Waits (bounded) until `count` requests were presented to the queue.
    bool WaitHeld(size_t count);
    std::vector<std::string> Take();
};

Recorder& Record();
void ResetRecord();

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
const char* ActionName(POWER_ACTION action);

} // namespace fwtest
