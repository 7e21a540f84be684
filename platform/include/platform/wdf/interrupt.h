// Interrupt objects (passive-level handling of a GPIO interrupt line).
#pragma once

#include "platform/wdf/object.h"
#include "platform/wdf/resources.h"

using EVT_WDF_INTERRUPT_ISR = BOOLEAN(WDFINTERRUPT Interrupt, ULONG MessageID);
using PFN_WDF_INTERRUPT_ISR = EVT_WDF_INTERRUPT_ISR*;
using EVT_WDF_INTERRUPT_DPC = void(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
using PFN_WDF_INTERRUPT_DPC = EVT_WDF_INTERRUPT_DPC*;
using EVT_WDF_INTERRUPT_WORKITEM = void(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
using PFN_WDF_INTERRUPT_WORKITEM = EVT_WDF_INTERRUPT_WORKITEM*;

struct WDF_INTERRUPT_CONFIG {
    ULONG Size;
    WDFSPINLOCK SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_WORKITEM EvtInterruptWorkItem;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
    WDFWAITLOCK WaitLock;
    BOOLEAN PassiveHandling;
    WDF_TRI_STATE ReportInactiveOnPowerDown;
    BOOLEAN CanWakeDevice;
};
using PWDF_INTERRUPT_CONFIG = WDF_INTERRUPT_CONFIG*;

// The framework's defaults: no spin lock, no shared vector, no automatic serialisation, handling at
// the interrupt's own level, no resources named (the driver sets them before creating).
inline void WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG Configuration,
                                      PFN_WDF_INTERRUPT_ISR EvtInterruptIsr,
                                      PFN_WDF_INTERRUPT_DPC EvtInterruptDpc)
{
    *Configuration = {};
    Configuration->Size = sizeof(WDF_INTERRUPT_CONFIG);
    Configuration->ShareVector = WdfUseDefault;
    Configuration->EvtInterruptIsr = EvtInterruptIsr;
    Configuration->EvtInterruptDpc = EvtInterruptDpc;
    Configuration->ReportInactiveOnPowerDown = WdfUseDefault;
}
