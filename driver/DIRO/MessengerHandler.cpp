/*
 * Delivers messages by numeric id to registered callbacks, and runs factory-test commands through
 * a linked list of handlers keyed by command id. There is one registry at a time, created on first
 * use under a recursive lock, and GlobalMessengerRegister fills it with the driver's own
 * callbacks. A post copies the callback list under the lock and then calls each entry outside it.
 * The cleanup message deletes the handler chain and then the very registry it is being dispatched
 * from. The chain takes no lock, and handlers can be added only once gChainHead holds a node.
 */
#include "driver/DIRO/MessengerHandler.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "driver/Common/Log.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DriverTestUnit/TestUnit.h"

// The map is held by pointer so that MessengerClear can drop it while the object stays. With a
// null map, registration is refused and dispatch returns at once, until MessengerDestroy makes
// room for a new registry.
struct MessengerRegistry {
    std::map<INT32, std::vector<MessengerCallback>>* map;
};

namespace {

// Guards the registry pointer and its map against a post on the MCU's pool overlapping a
// registration or the destruction. Callbacks run outside it, on a copy of their list, so that a
// callback may post, register or destroy the registry itself.
std::recursive_mutex gMessengerLock;
MessengerRegistry* gMessenger = nullptr;
// A new registry may be allocated at the address of a destroyed one, so a pointer comparison alone
// cannot tell them apart; this counter can.
UINT64 gMessengerGeneration = 0; // changes with every registry created

void EmptyMessageHandle(void*) {}

} // namespace

// Returns null when an allocation fails; gMessenger then stays null and the next call tries again.
// The caller does not own the result: MessengerDestroy frees it.
MessengerRegistry* MessengerGetInstance()
{
    std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
    if (gMessenger != nullptr) return gMessenger;
    auto* registry = new (std::nothrow) MessengerRegistry{nullptr};
    if (registry == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return nullptr;
    }
    registry->map = new (std::nothrow) std::map<INT32, std::vector<MessengerCallback>>();
    if (registry->map == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        delete registry;
        return nullptr;
    }
    gMessenger = registry;
    ++gMessengerGeneration;
    return gMessenger;
}

BOOL MessengerExists()
{
    std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
    return gMessenger != nullptr ? TRUE : FALSE;
}

// Duplicates are not filtered: a callback registered twice under one id runs twice for each
// message.
void MessengerRegister(MessengerRegistry* registry, INT32 id, MessengerCallback callback)
{
    std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
    if (registry == nullptr || registry->map == nullptr || callback == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    // If push_back fails, the id may be left with an empty list, which dispatch treats as no
    // callbacks.
    try {
        (*registry->map)[id].push_back(callback);
    } catch (const std::bad_alloc&) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
    }
}

// The registry may be destroyed between the unlock and the dispatch, so MessengerDispatch checks
// the pointer again. Without a registry the message is dropped silently.
void MessengerPost(INT32 id, void* message)
{
    MessengerRegistry* registry = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
        registry = gMessenger;
    }
    if (registry != nullptr) MessengerDispatch(registry, id, message);
}

// Runs the callbacks on the calling thread in order of registration. A callback added during the
// dispatch is first called for the next message, because the list is a copy.
void MessengerDispatch(MessengerRegistry* registry, INT32 id, void* message)
{
    std::vector<MessengerCallback> callbacks;
    UINT64 generation = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
        // Comparing with gMessenger comes before reading the map, so a stale pointer is turned
        // away without being dereferenced.
        if (registry == nullptr || registry != gMessenger || registry->map == nullptr) return;
        const auto found = registry->map->find(id);
        if (found == registry->map->end()) return;
        try {
            callbacks = found->second;
        } catch (const std::bad_alloc&) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return;
        }
        generation = gMessengerGeneration;
    }
    for (MessengerCallback callback : callbacks) {
        callback(message);
        // A callback may have destroyed the registry: then the dispatch ends here.
        std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
        // If the copy was taken at generation 1 and a callback destroys and recreates the
        // registry, the counter is 2 and the remaining callbacks are skipped.
        if (gMessenger == nullptr || gMessengerGeneration != generation) return;
    }
}

void MessengerClear(MessengerRegistry* registry)
{
    std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
    if (registry == nullptr) return;
    delete registry->map;
    registry->map = nullptr;
}

// MessengerClear takes the same lock again, which works only because the mutex is recursive.
void MessengerDestroy()
{
    std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
    if (gMessenger == nullptr) return;
    MessengerClear(gMessenger);
    delete gMessenger;
    gMessenger = nullptr;
}

// Any existing registry counts as initialised, so this must run before another caller creates one
// through MessengerGetInstance; otherwise none of the four callbacks is added.
UINT32 GlobalMessengerRegister()
{
    std::lock_guard<std::recursive_mutex> guard(gMessengerLock);
    if (gMessenger != nullptr) {
        LOG_PRINT(LOG_LEVEL_INFO, "init already");
        return 0;
    }
    MessengerRegister(MessengerGetInstance(), MESSENGER_ID_IO_CONTROL, IoCtrlMessageHandle);
    MessengerRegister(MessengerGetInstance(), MESSENGER_ID_EMPTY, EmptyMessageHandle);
    MessengerRegister(MessengerGetInstance(), MESSENGER_ID_DRIVER_ENTRY, DriverEntryMessageHandle);
    MessengerRegister(MessengerGetInstance(), MESSENGER_ID_DRIVER_CLEANUP, DriverCleanupMessageHandle);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

void DriverEntryMessageHandle(void*)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

void DriverCleanupMessageHandle(void*)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    TestUnitCleanup();
    MessengerDestroy();
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}

// A request with another control code is completed here, so that it does not stay pending; the
// matching one is handed on to OnTest.
void IoCtrlMessageHandle(void* message)
{
    auto* ioctl = static_cast<IoCtrlMessage*>(message);
    if (ioctl == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "message argument is NULL");
        return;
    }
    if (ioctl->IoControlCode != kIoctlFactoryTest) {
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown IoControlCode: 0x%x", ioctl->IoControlCode);
        if (ioctl->request != nullptr) WdfRequestComplete(ioctl->request, STATUS_NOT_SUPPORTED);
        return;
    }
    OnTest(ioctl->request);
}

// --- the handler chain --------------------------------------------------------------------------

ChainBase* gChainHead = nullptr;

// The id starts as 0xFFFFFFFF, so a bare head node matches no command with a smaller id.
ChainBase::ChainBase() : id(static_cast<UINT32>(-1)), next(nullptr), handler(nullptr)
{
    std::memset(name, 0, sizeof(name));
}

ChainBase::~ChainBase()
{
    delete next;
    next = nullptr;
}

BOOL ChainBase::Process(WDFREQUEST, UINT32, void*, void*, size_t*, UINT32)
{
    return FALSE;
}

// One walk both finds the tail and rejects an id already in use, the head's included.
BOOL ChainAddHandler(const char* name, ChainHandler handler, UINT32 id)
{
    if (gChainHead == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    ChainBase* tail = gChainHead;
    for (ChainBase* node = gChainHead; node != nullptr; node = node->next) {
        if (node->id == id) return FALSE;
        tail = node;
    }
    auto* node = new (std::nothrow) ChainBase();
    if (node == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    node->id = id;
    node->handler = handler;
    // A longer name is cut at the field's 32 bytes.
    if (name != nullptr) std::memcpy(node->name, name, strnlen(name, sizeof(node->name)));
    tail->next = node;
    return TRUE;
}

// The command id is the first four bytes of the input, in native byte order, so the input must
// hold at least four bytes. An unknown id gives FALSE.
BOOL ChainDispatch(ChainBase* node, WDFREQUEST request, UINT32 reserved, void* input, void* output,
                   size_t* outputSize, UINT32 reserved2)
{
    if (input == nullptr) return FALSE;
    UINT32 commandId = 0;
    std::memcpy(&commandId, input, sizeof(commandId));
    for (; node != nullptr; node = node->next) {
        if (node->id != commandId) continue;
        if (node->handler == nullptr)
            return node->Process(request, reserved, input, output, outputSize, reserved2);
        UINT32 result = 1;
        node->handler(request, reserved, input, output, outputSize, &result, reserved2);
        return result;
    }
    return FALSE;
}

BOOL ChainDispatchGlobal(WDFREQUEST request, UINT32 reserved, void* input, void* output, size_t* outputSize,
                         UINT32 reserved2)
{
    return ChainDispatch(gChainHead, request, reserved, input, output, outputSize, reserved2);
}

BOOL ChainExists()
{
    return gChainHead != nullptr ? TRUE : FALSE;
}

void ChainDestroy()
{
    // The test unit builds the chain anew on its next request.
    gTestChainBuilt = 0;
    if (gChainHead == nullptr) return;
    delete gChainHead;
    gChainHead = nullptr;
}

void TestUnitCleanup()
{
    ChainDestroy();
}
