// The link adapter and the link layer's notification thread.
#include "driver/DIRO/tcp/TcpAdapter.h"

#include <atomic>
#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/memory.h"
#include "platform/process.h"

static void _AdapterFree(LinkAdapter* adapter);

// A caller counted inside the adapter: the destruction waits until none is left. The owner makes
// sure that no call starts once the destruction has begun; the count covers those under way.
namespace {

class AdapterUser {
public:
    explicit AdapterUser(LinkAdapterContext* context) : context_(context)
    {
        InterlockedIncrement(&context_->users);
    }
    ~AdapterUser() { InterlockedDecrement(&context_->users); }
    AdapterUser(const AdapterUser&) = delete;
    AdapterUser& operator=(const AdapterUser&) = delete;

private:
    LinkAdapterContext* context_;
};

} // namespace

static bool _AdapterExiting(const LinkAdapterContext* context)
{
    return WaitForSingleObject(context->exitEvent, 0) == WAIT_OBJECT_0;
}

// Waits for the event (or the adapter's exit): signalled, resets it and returns 0.
static INT32 AdapterWaitEvent(const LinkAdapterContext* context, HANDLE event, UINT32 timeoutMs)
{
    HANDLE handles[2] = {context->exitEvent, event};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    if (result == WAIT_OBJECT_0 + 1) {
        ResetEvent(event);
        return 0;
    }
    return result == WAIT_TIMEOUT ? TCP_ADAPTER_ERROR_TIMEOUT : TCP_ADAPTER_ERROR_WAIT;
}

// The time-out of a hand-over to the send thread: the send's own time-out plus 5 ms.
static UINT32 _AdapterSendWait(UINT32 timeoutMs)
{
    return timeoutMs >= INFINITE - 5 ? INFINITE : timeoutMs + 5;
}

// ---------------------------------------------------------------------------------------------
// Sending

// Hands one link message to the send thread and waits for its result. The message is copied
// first: when the wait times out the caller takes its buffer back while the send thread may
// still be sending, and the result that thread stores then is never handed to a later send.
static INT32 adapter_send(LinkAdapterContext* context, const BYTE* part, UINT32 length, UINT32 timeoutMs)
{
    if (context == nullptr || timeoutMs == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return TCP_ADAPTER_ERROR_INVALID_PARAM;
    }
    const UINT32 wait = _AdapterSendWait(timeoutMs);
    const UINT32 start = LinkGetTimeMs();
    // A send that timed out earlier may still run: its end frees the send thread.
    for (;;) {
        EnterCriticalSection(&context->lock);
        if (!context->sendBusy) break;
        LeaveCriticalSection(&context->lock);
        const INT32 waited = AdapterWaitEvent(context, context->sendDone, LinkTimeLeft(start, wait));
        if (waited != 0) return waited;
    }
    if (length > context->messageCapacity) {
        auto* grown = static_cast<BYTE*>(grealloc(context->message, length));
        if (grown == nullptr) {
            LeaveCriticalSection(&context->lock);
            return TCP_ADAPTER_ERROR;
        }
        context->message = grown;
        context->messageCapacity = length;
    }
    std::memcpy(context->message, part, length);
    context->messageLength = length;
    context->sendTimeout = timeoutMs;
    context->sendBusy = 1;
    ResetEvent(context->sendDone);
    if (!SetEvent(context->sendRequest)) {
        context->sendBusy = 0;
        LeaveCriticalSection(&context->lock);
        LOG_PRINT(LOG_LEVEL_ERROR, "TCP_ADAPTER_ERROR_SET_EVENT");
        return TCP_ADAPTER_ERROR_SET_EVENT;
    }
    LeaveCriticalSection(&context->lock);

    const INT32 waited = AdapterWaitEvent(context, context->sendDone, LinkTimeLeft(start, wait));
    if (waited != 0) return waited;
    EnterCriticalSection(&context->lock);
    const INT32 result = context->sendResult;
    LeaveCriticalSection(&context->lock);
    return result;
}

INT32 tcp_adapter_send(LinkAdapterContext* context, const BYTE* message, UINT32 length, UINT32 timeoutMs)
{
    if (context == nullptr || message == nullptr || length == 0 || timeoutMs == 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return TCP_ADAPTER_ERROR_INVALID_PARAM;
    }
    if (context->owner == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return TCP_ADAPTER_ERROR;
    }
    if (length > 0x7FFFFFFFu) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return TCP_ADAPTER_ERROR_INVALID_PARAM;
    }
    AdapterUser user(context);
    if (_AdapterExiting(context)) return TCP_ADAPTER_ERROR;
    // Messages that begin 0x80 0x01 are firmware data: the other side takes them only whole.
    const bool whole = length >= 2 && message[0] == 0x80 && message[1] == 0x01;
    if (length < LINK_PIECE_SIZE || whole) return adapter_send(context, message, length, timeoutMs);
    INT64 total = 0;
    for (UINT32 offset = 0; offset < length;) {
        const UINT32 part = length - offset < LINK_PIECE_SIZE ? length - offset : LINK_PIECE_SIZE;
        const INT32 sent = adapter_send(context, message + offset, part, timeoutMs);
        if (sent < 1) return sent;
        total += sent;
        offset += part;
    }
    return static_cast<INT32>(total);
}

static DWORD AdapterSendThread(LPVOID argument)
{
    auto* context = static_cast<LinkAdapterContext*>(argument);
    if (context == nullptr) return static_cast<DWORD>(TCP_ADAPTER_ERROR_INVALID_PARAM);
    if (context->sendEndpoint == nullptr) return static_cast<DWORD>(TCP_ADAPTER_ERROR_NO_ENDPOINT);
    LinkAdapter* adapter = context->adapter;
    while (std::atomic_ref(adapter->sendRun).load()) {
        const INT32 waited = AdapterWaitEvent(context, context->sendRequest, TCP_ADAPTER_SEND_POLL_MS);
        if (waited == TCP_ADAPTER_ERROR_TIMEOUT) continue;
        if (waited != 0) break;
        // The message stays put while the send is busy.
        EnterCriticalSection(&context->lock);
        const BYTE* message = context->message;
        const UINT32 length = context->messageLength;
        const UINT32 timeout = context->sendTimeout;
        LeaveCriticalSection(&context->lock);
        const INT32 result = LinkSendFrames(context->sendEndpoint, message, length, timeout);
        EnterCriticalSection(&context->lock);
        context->sendResult = result;
        context->sendBusy = 0;
        SetEvent(context->sendDone);
        LeaveCriticalSection(&context->lock);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Receiving

INT32 tcp_adapter_fill_data(LinkAdapterContext* context, const BYTE* data, UINT32 length)
{
    if (context == nullptr || data == nullptr || length == 0) return TCP_ADAPTER_ERROR_INVALID_PARAM;
    if (length < LINK_FRAME_HEAD) return TCP_ADAPTER_ERROR_SHORT_DATA;
    if (context->sendEndpoint == nullptr || context->recvEndpoint == nullptr)
        return TCP_ADAPTER_ERROR_NO_ENDPOINT;
    if (context->sendEndpoint->io == nullptr || context->recvEndpoint->io == nullptr)
        return TCP_ADAPTER_ERROR_NO_IO;
    AdapterUser user(context);
    if (_AdapterExiting(context)) return TCP_ADAPTER_ERROR;
    LOG_PRINT(LOG_LEVEL_DEBUG, "frame_type:%x", data[0]);
    LinkEndpoint* endpoint = nullptr;
    switch (data[0]) {
    case LINK_FRAME_DATA_MORE:
    case LINK_FRAME_DATA_LAST:
        endpoint = context->recvEndpoint;
        break;
    case LINK_FRAME_NAK:
    case LINK_FRAME_ACK:
        endpoint = context->sendEndpoint;
        break;
    default:
        return TCP_ADAPTER_ERROR;
    }
    return LinkPutFrame(endpoint, data, length) ? 0 : TCP_ADAPTER_ERROR_SET_EVENT;
}

// Copies the received message (at most `capacity` bytes) once the receive thread announced it.
static INT32 AdapterRead(LinkAdapterContext* context, BYTE* buffer, UINT32 capacity, UINT32 timeoutMs)
{
    if (context == nullptr || buffer == nullptr || capacity == 0 || timeoutMs == 0)
        return TCP_ADAPTER_ERROR_INVALID_PARAM;
    const INT32 waited = AdapterWaitEvent(context, context->recvData, timeoutMs);
    if (waited != 0) return waited;
    const INT32 received = context->recvResult;
    if (received < 0) return received;
    const UINT32 count = static_cast<UINT32>(received) < capacity ? static_cast<UINT32>(received) : capacity;
    std::memcpy(buffer, context->recvBuffer, count);
    return static_cast<INT32>(count);
}

static DWORD LinkNotifyThreadProc(LPVOID argument)
{
    auto* context = static_cast<LinkAdapterContext*>(argument);
    LinkOwner* owner = context->ownerFields;
    std::atomic_ref(context->notifyRunning).store(1);
    INT32 read = 0;
    if (!owner->readStop) {
        read =
            AdapterRead(context, owner->copyBuffer, TCP_ADAPTER_RECV_CAPACITY, TCP_ADAPTER_READ_TIMEOUT_MS);
        owner->readResult = read;
    }
    // The callback reads the notification's own copy: the receive buffer takes the next message.
    if (read > 0 && context->callback != nullptr)
        context->callback(context->owner, owner->copyBuffer, static_cast<UINT32>(read));
    std::atomic_ref(context->notifyRunning).store(0);
    SetEvent(context->notifyDone);
    return static_cast<DWORD>(read);
}

// Waits (or the adapter's exit) for the notification thread to end, then releases it. FALSE when
// the exit came first: the thread still runs and LinkAdapterDestroy joins it.
static BOOL LinkCloseNotifyThread(LinkAdapterContext* context)
{
    Thread* thread = context->notifyThread;
    if (thread == nullptr) return TRUE;
    if (thread->handle != nullptr) {
        HANDLE handles[2] = {context->exitEvent, thread->handle};
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return FALSE;
    }
    ThreadFree(thread);
    context->notifyThread = nullptr;
    return TRUE;
}

// Starts the notification of one received message. A notification that still runs is waited
// for first, so that its copy is not overwritten and no message is skipped.
static void LinkStartNotifyThread(LinkAdapterContext* context)
{
    if (!LinkCloseNotifyThread(context)) return;
    LinkOwner* owner = context->ownerFields;
    owner->copyBuffer = context->notifyCopy;
    owner->readResult = 0;
    ResetEvent(context->notifyDone);
    context->notifyThread = ThreadCreate(LinkNotifyThreadProc, context);
    if (context->notifyThread != nullptr && context->notifyThread->handle == nullptr) {
        ThreadFree(context->notifyThread);
        context->notifyThread = nullptr;
    }
}

static DWORD AdapterRecvThread(LPVOID argument)
{
    auto* context = static_cast<LinkAdapterContext*>(argument);
    if (context == nullptr) return static_cast<DWORD>(TCP_ADAPTER_ERROR_INVALID_PARAM);
    if (context->recvEndpoint == nullptr) return static_cast<DWORD>(TCP_ADAPTER_ERROR_NO_ENDPOINT);
    LinkAdapter* adapter = context->adapter;
    while (std::atomic_ref(adapter->recvRun).load()) {
        const INT32 received = LinkRecvFrames(context->recvEndpoint, context->recvBuffer,
                                              context->recvCapacity, context->recvTimeout);
        context->recvResult = received;
        // Damaged or oversized messages and failed answers are dropped; the next one is awaited.
        if (received < 0 || _AdapterExiting(context)) continue;
        if (!SetEvent(context->recvData)) continue;
        LinkStartNotifyThread(context);
        // The next message goes into the same buffer: not before this notification has ended.
        if (AdapterWaitEvent(context, context->notifyDone, TCP_ADAPTER_NOTIFY_WAIT_MS) ==
            TCP_ADAPTER_ERROR_TIMEOUT) {
            LOG_PRINT(LOG_LEVEL_WARN, "notification still running, wait for it");
            AdapterWaitEvent(context, context->notifyDone, INFINITE);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

static HANDLE _ManualEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

static void _CloseEvent(HANDLE* event)
{
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
}

static Thread* _StartThread(LPTHREAD_START_ROUTINE routine, LinkAdapterContext* context)
{
    Thread* thread = ThreadCreate(routine, context);
    if (thread != nullptr && thread->handle == nullptr) {
        ThreadFree(thread);
        thread = nullptr;
    }
    return thread;
}

LinkAdapterContext* LinkAdapterCreate(PVOID owner, LinkOwner* ownerFields, LinkRecvCallback callback,
                                      LinkWriteFn write)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (owner == nullptr || ownerFields == nullptr || callback == nullptr || write == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return nullptr;
    }
    auto* adapter = static_cast<LinkAdapter*>(galloc0(sizeof(LinkAdapter)));
    if (adapter == nullptr) return nullptr;
    LinkAdapterContext* context = &adapter->context;
    InitializeCriticalSection(&context->lock);
    adapter->sendRun = 1;
    adapter->recvRun = 1;
    context->adapter = adapter;
    context->owner = owner;
    context->ownerFields = ownerFields;
    context->callback = callback;
    context->sendEndpoint = &adapter->sendEndpoint;
    context->recvEndpoint = &adapter->recvEndpoint;
    context->sendTimeout = INFINITE;
    context->recvTimeout = INFINITE;
    context->recvCapacity = TCP_ADAPTER_RECV_CAPACITY;
    context->recvBuffer = static_cast<BYTE*>(galloc0(TCP_ADAPTER_RECV_CAPACITY));
    context->exitEvent = _ManualEvent();
    context->sendRequest = _ManualEvent();
    context->sendDone = _ManualEvent();
    context->recvData = _ManualEvent();
    context->notifyDone = _ManualEvent();
    // One write lock for both directions, so that an answer never splits a frame.
    HANDLE writeLock = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    adapter->sendIo = {owner, writeLock, _ManualEvent(), write, context->exitEvent};
    adapter->recvIo = {owner, writeLock, _ManualEvent(), write, context->exitEvent};

    bool ok = context->recvBuffer != nullptr && context->exitEvent != nullptr &&
              context->sendRequest != nullptr && context->sendDone != nullptr &&
              context->recvData != nullptr && context->notifyDone != nullptr && writeLock != nullptr &&
              adapter->sendIo.recvEvent != nullptr && adapter->recvIo.recvEvent != nullptr;
    ok = ok && LinkEndpointInit(&adapter->sendEndpoint, &adapter->sendIo, LINK_ANSWER_BUFFER, LINK_FRAME_MAX);
    ok = ok && LinkEndpointInit(&adapter->recvEndpoint, &adapter->recvIo, LINK_FRAME_MAX, LINK_ANSWER_BUFFER);
    ok = ok && adapter->sendEndpoint.openClose->Open(&adapter->sendEndpoint, 0) == 0 &&
         adapter->recvEndpoint.openClose->Open(&adapter->recvEndpoint, 0) == 0;
    if (ok) {
        ownerFields->adapter = context;
        context->sendThread = _StartThread(AdapterSendThread, context);
        context->recvThread = _StartThread(AdapterRecvThread, context);
        ok = context->sendThread != nullptr && context->recvThread != nullptr;
    }
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        ownerFields->adapter = nullptr;
        _AdapterFree(adapter);
        return nullptr;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return context;
}

static void _JoinThread(Thread** thread)
{
    if (*thread == nullptr) return;
    ThreadJoin(*thread);
    ThreadFree(*thread);
    *thread = nullptr;
}

// Ends the threads and frees the adapter (also one that was not created in full).
static void _AdapterFree(LinkAdapter* adapter)
{
    LinkAdapterContext* context = &adapter->context;
    std::atomic_ref(adapter->sendRun).store(0);
    std::atomic_ref(adapter->recvRun).store(0);
    if (context->exitEvent != nullptr) SetEvent(context->exitEvent);
    _JoinThread(&context->sendThread);
    _JoinThread(&context->recvThread);
    _JoinThread(&context->notifyThread);
    // Callers already inside leave at once: every wait they are in ends with the exit event.
    while (InterlockedOr(&context->users, 0) != 0)
        Sleep(1);

    if (adapter->sendEndpoint.openClose != nullptr)
        adapter->sendEndpoint.openClose->Close(&adapter->sendEndpoint, 0);
    if (adapter->recvEndpoint.openClose != nullptr)
        adapter->recvEndpoint.openClose->Close(&adapter->recvEndpoint, 0);
    LinkEndpointRelease(&adapter->sendEndpoint);
    LinkEndpointRelease(&adapter->recvEndpoint);
    _CloseEvent(&adapter->sendIo.recvEvent);
    _CloseEvent(&adapter->recvIo.recvEvent);
    _CloseEvent(&adapter->sendIo.writeLock);
    adapter->recvIo = {};
    adapter->sendIo = {};
    _CloseEvent(&context->sendRequest);
    _CloseEvent(&context->sendDone);
    _CloseEvent(&context->recvData);
    _CloseEvent(&context->notifyDone);
    _CloseEvent(&context->exitEvent);
    DeleteCriticalSection(&context->lock);
    gfree(context->recvBuffer);
    // The message copy may hold key or image bytes.
    if (context->message != nullptr) SecureZeroMemory(context->message, context->messageCapacity);
    gfree(context->message);
    SecureZeroMemory(context->notifyCopy, sizeof(context->notifyCopy));
    gfree(adapter);
}

void LinkAdapterDestroy(LinkAdapterContext* context)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (context == nullptr || context->adapter == nullptr) return;
    if (context->ownerFields != nullptr) {
        context->ownerFields->adapter = nullptr;
        context->ownerFields->copyBuffer = nullptr;
    }
    _AdapterFree(context->adapter);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}
