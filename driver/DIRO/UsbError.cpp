// USB error recovery: the write gate.
#include "driver/DIRO/UsbError.h"

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/DIRO/Device.h"
#include "platform/sync.h"

#define USB_ERROR_RESTART_WAIT_MS 1000u

DEVICE_CONTEXT* gUsbErrorDeviceContext = nullptr;

BOOL USBErrorSendData()
{
    DEVICE_CONTEXT* context = __atomic_load_n(&gUsbErrorDeviceContext, __ATOMIC_ACQUIRE);
    if (context == nullptr) return TRUE;
    DynamicConfig* config = GetDynamicConfig(0);
    if (config == nullptr || config->UsbErrorSwitch == 0) return TRUE;
    // The flags are plain fields that other threads write; the events carry the hand-over.
    if (__atomic_load_n(&context->usbErrorActive, __ATOMIC_RELAXED) == 0) return TRUE;
    if (__atomic_load_n(&gEnviroment.usbFailurePending, __ATOMIC_RELAXED) == 0) return TRUE;

    LOG_PRINT(LOG_LEVEL_DEBUG, "USB error, wait pipe restart.");
    HANDLE restart = context->pipeRestartEvent;
    if (restart != nullptr && WaitForSingleObject(restart, USB_ERROR_RESTART_WAIT_MS) == WAIT_OBJECT_0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "Wait pipe restart success.");
        return TRUE;
    }
    LOG_PRINT(LOG_LEVEL_ERROR, "Wait pipe restart timeout.");
    return FALSE;
}
