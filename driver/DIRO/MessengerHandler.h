// The messenger registry, which carries a message by id to the callbacks registered for it, and
// the handler chain through which the factory-test unit runs a command by its id.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "platform/wdf/wdf.h"

// Message ids.
#define MESSENGER_ID_PERFORMANCE_CAPTURE 0x2000
#define MESSENGER_ID_EMPTY 0x2011
#define MESSENGER_ID_IO_CONTROL 0x2012
#define MESSENGER_ID_DRIVER_ENTRY 0x2020
#define MESSENGER_ID_DRIVER_CLEANUP 0x20021

using MessengerCallback = void (*)(void* message);

struct MessengerRegistry;

MessengerRegistry* MessengerGetInstance();
BOOL MessengerExists();
void MessengerRegister(MessengerRegistry* registry, INT32 id, MessengerCallback callback);
void MessengerPost(INT32 id, void* message);
void MessengerDispatch(MessengerRegistry* registry, INT32 id, void* message);
void MessengerClear(MessengerRegistry* registry);
// Destroys the registry when it exists.
void MessengerDestroy();
// Registers the four callbacks of the driver once; 0 always.
UINT32 GlobalMessengerRegister();
void DriverEntryMessageHandle(void* message);
void DriverCleanupMessageHandle(void* message);
// The message of the factory-test post: valid only during the post.
struct IoCtrlMessage {
    UINT32 IoControlCode;
    WDFREQUEST request;
};
// The factory-test request handler (message: IoCtrlMessage).
void IoCtrlMessageHandle(void* message);

// The handler of one chain node: (request, reserved, input, output, output size, result,
// reserved2). The result is preset to 1; the handler clears it when the command failed.
using ChainHandler = void (*)(WDFREQUEST request, UINT32 reserved, void* input, void* output,
                              size_t* outputSize, UINT32* result, UINT32 reserved2);

#define CHAIN_NAME_LEN 32

class ChainBase {
public:
    ChainBase();
    virtual ~ChainBase(); // deletes the rest of the chain first
    virtual BOOL Process(WDFREQUEST request, UINT32 reserved, void* input, void* output, size_t* outputSize,
                         UINT32 reserved2);
    ChainBase(const ChainBase&) = delete;
    ChainBase& operator=(const ChainBase&) = delete;

    UINT32 id;
    ChainBase* next;
    ChainHandler handler;
    char name[CHAIN_NAME_LEN]; // not NUL-terminated when the name fills it
};

// The chain's head; NULL while no chain exists.
extern ChainBase* gChainHead;

BOOL ChainAddHandler(const char* name, ChainHandler handler, UINT32 id);
BOOL ChainDispatch(ChainBase* node, WDFREQUEST request, UINT32 reserved, void* input, void* output,
                   size_t* outputSize, UINT32 reserved2);
BOOL ChainDispatchGlobal(WDFREQUEST request, UINT32 reserved, void* input, void* output, size_t* outputSize,
                         UINT32 reserved2);
BOOL ChainExists();
// Deletes the whole handler chain when it exists.
void ChainDestroy();
void TestUnitCleanup();
