// The power-on image module. The companion MCU captures the finger that switches the machine on
// or wakes it and keeps that image; this module fetches it after start-up, decides from the way
// the machine went down, the sign-in settings and the session events whether the first sign-in
// may use it, keeps it for a limited time and hands it to the logic as a captured image. Before
// the machine goes down it tells the MCU how to capture (the 40-byte configuration).
#pragma once

#include "driver/DIRO/Logic/LogicImpl.h"

// The real table; the logic installs it or its do-nothing twin.
extern const PovModule gPowerOnImageModule;

// Bytes of the configuration sent to the MCU with SetPovCfg.
inline constexpr UINT32 kPovConfigLength = 40;

// Session events of the logon-state watcher.
inline constexpr UINT32 kPovSessionLogon = 5;
inline constexpr UINT32 kPovSessionLogoff = 6;
inline constexpr UINT32 kPovSessionLock = 7;
inline constexpr UINT32 kPovSessionUnlock = 8;

using PovSessionCallback = void (*)(UINT32 event, PVOID context);

// The logon-state watcher and the sign-in options the module decides with. The watcher calls
// return 0 on success.
struct PovSessionHooks {
    UINT32 (*SessionDetectInit)(PVOID* handle);
    UINT32 (*SessionDetectSetCallback)(PVOID handle, PovSessionCallback callback, PVOID context);
    UINT32 (*SessionDetectStart)(PVOID handle);
    UINT32 (*SessionDetectStop)(PVOID handle);
    UINT32 (*SessionDetectDeinit)(PVOID* handle);
    BOOL (*GetRequireSignIn)();
    BOOL (*GetFastStartupEnabled)();
};

// Replaces the hooks the next Init uses; NULL returns to the built-in ones.
void PovSetSessionHooks(const PovSessionHooks* hooks);
