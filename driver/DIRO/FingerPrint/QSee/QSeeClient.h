// The client channel to the secure-world application that serves a QSEE sensor. This build has
// no such application: the channel can be started and stopped, but every command fails.
#pragma once

#include "platform/types.h"

struct QSeeClient {
    BOOL (*Start)();
    BOOL (*Stop)();
    BOOL (*IsStarted)();
    BOOL (*SendCmd)(const void* command, UINT32 size, void* reply, UINT32 replyCapacity);
};

extern const QSeeClient gQSeeClient;
