// The running stack and the device loaders: the record that holds the logic, MCU and chip objects
// of the device, the bus handles a loader builds them on, and the loader's own table. The device
// (frame) reads the record; only the loaders, which alone know every back end, chip and logic,
// fill it.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct Logic;
struct LogicInterf;
struct LogicContext;
struct McuDescriptor;
struct McuInterf;
struct McuContext;
struct FingerPrint;
struct FpInterf;
struct FpContext;

// The one record of the running stack; zeroed while nothing is loaded. A logic exists when
// logicContext is not NULL.
struct DevLoaderContextRecord {
    const Logic* logic;
    const LogicInterf* logicInterf;
    LogicContext* logicContext;
    const McuDescriptor* mcuDescriptor;
    const McuInterf* mcuInterf;
    PVOID mcuContext;
    const FingerPrint* fingerPrint;
    const FpInterf* fpInterf;
    PVOID fpContext;
};
extern DevLoaderContextRecord DevLoaderContext;

// The bus handles, in this order; a handle that the bus in use does not need stays NULL.
struct DevLoaderEnv {
    WDFDEVICE device;
    WDFUSBDEVICE usbDevice;       // USB target device
    WDFUSBINTERFACE usbInterface; // interface of the two pipes
    WDFUSBPIPE readPipe;          // bulk-in
    WDFUSBPIPE writePipe;         // bulk-out
    WDFINTERRUPT interrupt;       // SPI layer
    WDFIOTARGET primaryTarget;    // bulk-in pipe's target on USB, SPB target on SPI; started in D0
    WDFIOTARGET commandTarget;    // bulk-out pipe's target on USB, SPB target on SPI
    WDFIOTARGET gpioTarget;       // SPI layer
};

// The progress a loader reports to its notification callback.
struct DevLoaderStatus {
    UINT32 reenum; // 1: the MCU firmware changed and the device will re-enumerate
    UINT32 done;   // 1 in the last notification of a load
    UINT32 status; // 0, or 0xE0000001 when the load failed
};

#define DEV_LOADER_LOAD_FAILED 0xE0000001u
// A status is failed when both top bits are set.
#define DEV_LOADER_STATUS_FAILED(s) ((((UINT32)(s)) & 0xC0000000u) == 0xC0000000u)

using DevLoaderNotifyCallback = void (*)(DevLoaderStatus* status, PVOID context);

struct DevLoader {
    void (*Load)(DevLoaderEnv* env, DevLoaderNotifyCallback callback, PVOID context);
    void (*Unload)();
};

// What the device needs of the loader layer above it: the loader of sensors behind the companion
// MCU, the loader of sensors driven directly over SPI, the reading of a logic's screen state, and
// the IAP download into an MCU that enumerates in its USB download mode (0 or an NTSTATUS).
// The module's entry fills it before the driver starts; a slot left as it is finds no loader (the
// start-up fails with a line saying so), counts the screen as on and fails a download.
struct DevLoaderOps {
    const DevLoader* mcuLoader;
    const DevLoader* spiLoader;
    BOOL (*LogicIsScreenOff)(LogicContext* context);
    NTSTATUS (*UpdateIap)(WDFUSBDEVICE usbDevice);
};
extern DevLoaderOps gDevLoaderOps;
