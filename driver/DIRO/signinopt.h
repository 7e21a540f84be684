// The sign-in options of the system: whether the active power scheme asks for sign-in on wake and
// whether fast start-up is on. Every failure gives the answer that keeps sign-in safe.
#pragma once

#include "platform/types.h"

// FALSE only when the active scheme's AC and DC indexes of sign-in on wake are both 0.
BOOL GetRequireSignIn();
// FALSE only when "HiberbootEnabled" reads 0.
BOOL GetFastStartupEnabled();
