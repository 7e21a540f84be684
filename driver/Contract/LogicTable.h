// The logic descriptor and its operation table: what the device, the queue and the loaders know
// of a sensor series' logic.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct LogicContext;
struct McuEvents;
struct McuDescriptor;
struct McuContext;
struct FingerPrint;
struct FpContext;
struct Logic;

// What a series logic's SubmitPendingRequest receives.
struct SubmitImage {
    BYTE* image;
    UINT32 source;      // 0 live capture, 1 power-on image
    UINT32 swipeStatus; // swipe result, 0 when none
};

// The answer of QueryData: the logic's own buffers, four pointers in this order.
struct LogicQueryAnswer {
    BYTE* otp;
    BYTE* imageBase;
    BYTE* fdtDownBase;
    BYTE* fdtUpBase;
};

// What a logic's CreateContext is built from; the MCU members are NULL without an MCU.
struct LogicCreateParam {
    WDFDEVICE device;
    WDFIOTARGET gpioTarget;
    const Logic* logic;
    const McuDescriptor* mcuDescriptor;
    McuContext* mcuContext;
    const FingerPrint* fingerPrint;
    FpContext* chipContext;
};

// The ten operations of a logic, in slot order; the context comes first.
struct LogicInterf {
    // startReason points at the three u32 firstStart, enclavePowerLost, resumeReason.
    BOOL (*Start)(LogicContext* context, UINT32* startReason);
    BOOL (*Stop)(LogicContext* context, UINT32* sleepReason);
    UINT32 (*IsStarted)(LogicContext* context);
    UINT32 (*WaitForStartEvent)(LogicContext* context, UINT32 timeoutMs);
    BOOL (*SubmitPendingRequest)(LogicContext* context, SubmitImage* image);
    void (*EvtIoCtl)(LogicContext* context, WDFREQUEST request, UINT32 ioControlCode);
    void (*EvtIoStop)(LogicContext* context, WDFREQUEST request, UINT32 actionFlags);
    void (*EvtScreenOnOff)(LogicContext* context, UINT32 displayState);
    BOOL (*QueryData)(LogicContext* context, void* answer);
    BOOL (*EnterIdleS0)(LogicContext* context, UINT32* sleepReason);
};
static_assert(sizeof(LogicInterf) == 10 * sizeof(void*));

// The constant descriptor of a sensor series.
struct Logic {
    LogicContext* (*CreateContext)(LogicCreateParam* param);
    void (*FreeContext)(LogicContext* context);
    const LogicInterf* interf;
    const McuEvents* events;
};

// The logic types of a chip's Property.
#define LOGIC_TYPE_F_SERIES 1u
#define LOGIC_TYPE_HV_SERIES 2u
#define LOGIC_TYPE_QUENBY 3u
#define LOGIC_TYPE_QSEE 4u
