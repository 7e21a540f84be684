// The logic descriptor and its operation table, as the driver frame calls them.
#pragma once

#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct LogicContext;
struct LogicCreateParam;
struct McuEvents;
struct SubmitImage;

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

// The constant descriptor of a sensor series.
struct Logic {
    LogicContext* (*CreateContext)(LogicCreateParam* param);
    void (*FreeContext)(LogicContext* context);
    const LogicInterf* interf;
    const McuEvents* events;
};
