// Framework objects: object attributes (parent, cleanup and destroy callbacks, typed context) and
// the typed-context declarations.
#pragma once

#include <cstddef>

#include "platform/wdf/types.h"

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = void(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;

enum WDF_EXECUTION_LEVEL : int {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent = 1,
    WdfExecutionLevelPassive = 2,
    WdfExecutionLevelDispatch = 3,
};

enum WDF_SYNCHRONIZATION_SCOPE : int {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent = 1,
    WdfSynchronizationScopeDevice = 2,
    WdfSynchronizationScopeQueue = 3,
    WdfSynchronizationScopeNone = 4,
};

// Describes one context type: its name (for diagnostics) and size. One record exists per type and
// module; the framework identifies the type by the record's address.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType; // the record itself
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback; // when the object is deleted
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback; // when its last reference is gone
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;     // NULL: the framework's default parent for the object type
    size_t ContextSizeOverride; // larger context than the type's size; 0 for the type's size
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo; // NULL: no context
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    *Attributes = {};
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// The name of the type record of a context type.
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&DiroWdfContextTypeInfo_##_contexttype)

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)                                    \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype)                                   \
    do {                                                                                                     \
        WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                                                             \
        WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype);                                   \
    } while (0)

// Declares the type record of _contexttype and the accessor _castingfunction(handle), which
// answers the object's context (NULL when the object has no context of that type).
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                                   \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO DiroWdfContextTypeInfo_##_contexttype{                         \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype),                           \
        &DiroWdfContextTypeInfo_##_contexttype};                                                             \
    inline _contexttype* _castingfunction(WDFOBJECT Handle)                                                  \
    {                                                                                                        \
        return static_cast<_contexttype*>(                                                                   \
            WdfObjectGetTypedContextWorker(Handle, WDF_GET_CONTEXT_TYPE_INFO(_contexttype)));                \
    }

#define WDF_DECLARE_CONTEXT_TYPE(_contexttype)                                                               \
    WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)

#define WdfObjectGetTypedContext(_handle, _contexttype)                                                      \
    static_cast<_contexttype*>(                                                                              \
        WdfObjectGetTypedContextWorker((_handle), WDF_GET_CONTEXT_TYPE_INFO(_contexttype)))

// Declared in functions.h; repeated here so that the accessor macros compile on their own.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);
