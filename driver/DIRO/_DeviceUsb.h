// The USB bus layer: the block of bus handles both bus layers fill, and the USB instance of the
// bus table.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// The bus handles, in this order; a handle that the bus in use does not need stays NULL.
struct DevLoaderEnv {
    WDFDEVICE device;
    WDFOBJECT usbDevice;       // USB target device
    WDFOBJECT usbInterface;    // interface of the two pipes
    WDFOBJECT readPipe;        // bulk-in
    WDFOBJECT writePipe;       // bulk-out
    WDFINTERRUPT interrupt;    // SPI layer
    WDFIOTARGET primaryTarget; // bulk-in pipe's target on USB, SPB target on SPI; started in D0
    WDFIOTARGET commandTarget; // bulk-out pipe's target on USB, SPB target on SPI
    WDFIOTARGET gpioTarget;    // SPI layer
};
extern DevLoaderEnv gDevLoaderEnv;

NTSTATUS UsbDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                  WDFCMRESLIST resourcesTranslated);
NTSTATUS UsbDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
