// Framework timers: one-shot or periodic, with their callback on a framework thread.
#pragma once

#include "platform/wdf/object.h"

using EVT_WDF_TIMER = void(WDFTIMER Timer);
using PFN_WDF_TIMER = EVT_WDF_TIMER*;

struct WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period; // ms; 0 for a one-shot timer
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
    BOOLEAN UseHighResolutionTimer;
};
using PWDF_TIMER_CONFIG = WDF_TIMER_CONFIG*;

inline void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc)
{
    *Config = {};
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->AutomaticSerialization = TRUE;
}
