// The broken-pixel check: it takes two images of an empty sensor, one at the chip's own DAC and
// one with the DAC shifted by a step, has the trusted side count the pixels that do not follow the
// shift, keeps a history of 30 counts, and from the count and the history decides whether the
// next enrolment and the current template study are allowed.
//
// It is an optional function module: the logic installs this table or its do-nothing twin and
// calls it on finger-up events and at boot. Its one context is process-wide and unlocked; the
// finger-up event is the only object it shares with another thread.
#pragma once

#include "driver/Contract/ChipTable.h"
#include "platform/types.h"

struct BrokenCheckInitParam {
    const Property* property;
    const FpInterf* fpInterf;
    FpContext* chipContext;
    UINT32 imageSize; // bytes of one image buffer
};

struct BrokenCheckModule {
    void (*Init)(BrokenCheckInitParam* param);
    void (*Uninit)();
    void (*CheckOnBoot)();
    BOOL (*CheckOnFdtUp)(UINT32 mode);
    BOOL (*GetBrokenImage)();
    void (*WaitFingerUp)();
    void (*OnDownOccur)();
    void (*OnUpOccur)();
    BOOL (*IsCheckedOnBoot)();
    BOOL (*IsStudyEnabled)();
    BOOL (*IsEnrollEnabled)();
};
static_assert(sizeof(BrokenCheckModule) == 11 * sizeof(void*));

#define BROKEN_CHECK_HISTORY 30u
#define BROKEN_CHECK_MODE_FDT_UP 0u // after an ordinary finger-up
#define BROKEN_CHECK_MODE_TEST 1u   // asked for by the factory test

// The real table.
extern const BrokenCheckModule gSensorBrokenCheckModule;
