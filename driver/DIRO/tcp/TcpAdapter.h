// The link adapter: binds the framed link layer to an MCU back end. It owns the send and receive
// endpoints, runs the protocol on a send thread and a receive thread, routes every frame that
// arrives from the bus to its endpoint, and hands each received message to the back end's
// receive callback on a short-lived notification thread.
//
// Threads: the caller of tcp_adapter_send (one at a time); the send thread; the receive thread,
// which always has one receive outstanding; at most one notification thread; the bus reader,
// which calls tcp_adapter_fill_data.
#pragma once

#include "driver/Common/ThreadGroup.h"
#include "driver/DIRO/tcp/Link.h"
#include "platform/sync.h"
#include "platform/types.h"

// Results (negative), besides the link layer's, which pass through.
#define TCP_ADAPTER_ERROR (-60000)               // no owner; a frame type other than 1 to 4
#define TCP_ADAPTER_ERROR_WAIT (-60001)          // a wait on an adapter event failed
#define TCP_ADAPTER_ERROR_SET_EVENT (-60002)     // setting an event failed
#define TCP_ADAPTER_ERROR_TIMEOUT (-60004)       // a wait on an adapter event timed out
#define TCP_ADAPTER_ERROR_INVALID_PARAM (-60006) // a NULL context or buffer, a zero length or time-out
#define TCP_ADAPTER_ERROR_NO_ENDPOINT (-60008)   // the send or receive endpoint is missing
#define TCP_ADAPTER_ERROR_NO_IO (-60009)         // an endpoint has no I/O context
#define TCP_ADAPTER_ERROR_SHORT_DATA (-60010)    // fewer than 5 bytes handed to tcp_adapter_fill_data

#define TCP_ADAPTER_RECV_CAPACITY 4096u
#define TCP_ADAPTER_SEND_POLL_MS 2000u
#define TCP_ADAPTER_NOTIFY_WAIT_MS 10000u
#define TCP_ADAPTER_READ_TIMEOUT_MS 1000u

// The receive callback: (owner, message, length) -> truth value, on the notification thread.
// The message is the notification's own copy and stays valid for the call.
using LinkRecvCallback = BOOL (*)(PVOID owner, const BYTE* message, UINT32 length);

struct LinkAdapterContext;

// The fields of the owner that the adapter uses: the owner keeps this record and hands it over
// at creation.
struct LinkOwner {
    LinkAdapterContext* adapter;
    BYTE* copyBuffer; // the notification copy buffer, set before a notification starts
    INT32 readResult; // result of the last notification read
    UINT32 readStop;  // while nonzero, a notification reads nothing
};

struct LinkAdapter;

// The adapter part handed out by LinkAdapterCreate.
struct LinkAdapterContext {
    LinkAdapter* adapter;
    PVOID owner;
    LinkOwner* ownerFields;
    LinkEndpoint* sendEndpoint;
    // The message being sent: the adapter's own copy of the caller's part (so a send that ends
    // late never reads a buffer its caller has taken back), under `lock`.
    BYTE* message;
    UINT32 messageCapacity;
    UINT32 messageLength;
    INT32 sendResult;
    UINT32 sendTimeout;
    UINT32 sendBusy; // 1 from a request until the send thread stored its result
    LinkEndpoint* recvEndpoint;
    BYTE* recvBuffer;
    UINT32 recvCapacity;
    INT32 recvResult;
    UINT32 recvTimeout;
    LinkRecvCallback callback;
    Thread* sendThread;
    Thread* recvThread;
    HANDLE sendRequest; // the four are manual reset
    HANDLE sendDone;
    HANDLE recvData;
    HANDLE notifyDone;
    HANDLE exitEvent; // manual reset; set by LinkAdapterDestroy, ends every wait
    CRITICAL_SECTION lock;
    // The notification thread and its copy of the received message.
    Thread* notifyThread;
    UINT32 notifyRunning;
    BYTE notifyCopy[TCP_ADAPTER_RECV_CAPACITY];
    LONG users; // callers inside tcp_adapter_send and tcp_adapter_fill_data
};

struct LinkAdapter {
    UINT32 sendRun; // 1 while the threads are to run
    UINT32 recvRun;
    LinkEndpoint sendEndpoint;
    LinkAdapterContext context;
    LinkEndpoint recvEndpoint;
    LinkIoContext sendIo;
    LinkIoContext recvIo;
};

// A new adapter with its threads running, or NULL. `ownerFields` (kept by the owner) gets the
// adapter before any thread starts.
LinkAdapterContext* LinkAdapterCreate(PVOID owner, LinkOwner* ownerFields, LinkRecvCallback callback,
                                      LinkWriteFn write);
// Stops the three threads, waits for them and for the callers still inside the adapter, and
// frees everything. NULL is ignored.
void LinkAdapterDestroy(LinkAdapterContext* context);

// Sends a message. One of 4,087 bytes or more goes as several link messages of at most 4,087
// bytes each, unless it begins 0x80 0x01 (then it travels whole, in several frames). The bytes
// sent, or the first failing result.
INT32 tcp_adapter_send(LinkAdapterContext* context, const BYTE* message, UINT32 length, UINT32 timeoutMs);
// Routes one frame from the bus (one transfer) to its endpoint: data frames to the receive
// endpoint, ACK and NAK to the send endpoint, at most the endpoint's buffer. 0 or a result code.
INT32 tcp_adapter_fill_data(LinkAdapterContext* context, const BYTE* data, UINT32 length);
