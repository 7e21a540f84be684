// Hardware resource lists handed to prepare-hardware and release-hardware.
#pragma once

#include "platform/wdf/types.h"

using KAFFINITY = ULONG_PTR;

// Descriptor types.
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
// Fits the descriptor's Type only because UCHAR is unsigned; 0x84 is above the signed 8-bit range.
#define CmResourceTypeConnection 0x84

// Connection classes and types (GPIO lines and serial buses behind the resource hub).
#define CM_RESOURCE_CONNECTION_CLASS_GPIO 1
#define CM_RESOURCE_CONNECTION_CLASS_SERIAL 2
#define CM_RESOURCE_CONNECTION_TYPE_GPIO_IO 2
#define CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C 1
#define CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI 2
#define CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART 3

// Interrupt flags.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0
// Test this bit to tell the two modes apart; level-sensitive is 0, so masking with it never
// matches.
#define CM_RESOURCE_INTERRUPT_LATCHED 0x1

// Type tells which member of the union is meaningful; check it before reading u.
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            UCHAR Class;
            // Read together with Class: 2 means GPIO I/O in the GPIO class but SPI in the serial
            // class.
            UCHAR Type;
            UCHAR Reserved1;
            UCHAR Reserved2;
            ULONG IdLowPart;
            ULONG IdHighPart;
        } Connection;
        struct {
            ULONGLONG Start;
            ULONG Length;
        } Memory;
    } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;
