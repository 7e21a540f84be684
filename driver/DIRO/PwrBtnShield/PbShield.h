// The power-button shield: while the sensor in the power button is used for a capture, the MCU's
// embedded-controller control command isolates the button from the power switch, so that a touch
// does not switch the machine off or on. Commands run on the caller's thread or, after an optional
// delay, on the module's own pool of two workers, one at a time.
#pragma once

#include "driver/DIRO/Logic/LogicImpl.h"

// The real table; the logic installs it or its do-nothing twin.
extern const PbShieldModule gPwrBtnShieldModule;
