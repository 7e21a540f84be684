// The QSEE chip model: a sensor served by a secure-world application through a client channel
// instead of the MCU. The channel's send always fails in this build, so every command fails.
#pragma once

#include "driver/DIRO/FingerPrint/Fingerprint.h"

// Interrupts and resets need nothing of this chip: both succeed without doing anything.
BOOL QSeeInterruptIsr(FpContext* context);
BOOL QSeeResetFingerPrint(FpContext* context, UINT32* irqStatus);
// Hands the command to the client channel.
BOOL QSeeExecCmd(FpContext* context, const void* command, UINT32 size, void* reply, UINT32 replyCapacity);

extern const FingerPrint gFpQSee;
