/*
 * Moves bytes over one process-wide stream socket, with an event as the gate in front of it. A
 * send or a receive waits for the event, makes a single socket call and hands back its count. A
 * socket error goes through SecNetFail, which closes the gate for both directions.
 */
#include "seclibs/sourceall/sourcecodecommunication/secnet.h"

#include "platform/sync.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

SecNetCtx SecNetContext = {INVALID_SOCKET, nullptr};

namespace {

constexpr INT32 kSecNetWaitFailed = -1;

// A socket error: the channel is unusable until its owner signals it again.
INT32 SecNetFail(SecNetCtx* p_net_ctx)
{
    // Read first, since the logging and ResetEvent below may overwrite the thread's last error. A
    // reset connection, 10054, comes back as -10054, which cannot be mistaken for the -1 of a
    // failed wait.
    const int error = WSAGetLastError();
    SEC_LOG(4, "[FAILED] WSA NET Error occured, WSAGetLastError:%d.", -error);
    SEC_LOG(8, "Will ResetEvent hev_active:0x%p.", p_net_ctx->hev_active);
    ResetEvent(p_net_ctx->hev_active);
    return -error;
}

} // namespace

INT32 SecNetWrite(void*, const void* buffer, UINT32 length)
{
    SecNetCtx* p_net_ctx = &SecNetContext;
    SEC_LOG(8, "Will wait for Event hev_active:0x%p.", p_net_ctx->hev_active);
    if (WaitForSingleObject(p_net_ctx->hev_active, INFINITE) != WAIT_OBJECT_0) return kSecNetWaitFailed;
    SEC_LOG(8, "p_net_ctx->sock_comm:%d.", static_cast<INT32>(p_net_ctx->sock_comm));
    const int sent =
        send(p_net_ctx->sock_comm, static_cast<const char*>(buffer), static_cast<int>(length), 0);
    // A stream socket may take fewer bytes than asked; the short count is passed on, and sending
    // the rest is left to the caller.
    if (sent >= 0) return sent;
    return SecNetFail(p_net_ctx);
}

INT32 SecNetRead(void*, void* buffer, INT32 length)
{
    SecNetCtx* p_net_ctx = &SecNetContext;
    SEC_LOG(8, "Waiting for  Active Event hev_active:0x%p.", p_net_ctx->hev_active);
    const DWORD wait = WaitForSingleObject(p_net_ctx->hev_active, INFINITE);
    if (wait != WAIT_OBJECT_0) {
        SEC_LOG(4, "[FAILED] WaitForSingleObject return error:%d. GetLastError():%d.",
                static_cast<INT32>(wait), static_cast<INT32>(GetLastError()));
        return kSecNetWaitFailed;
    }
    SEC_LOG(8, "WaitForSingleObject Active Event OK.");
    SEC_LOG(8, "Will use p_net_ctx->sock_comm:%d for communicating, buf:0x%p, buf_len:%d.",
            static_cast<INT32>(p_net_ctx->sock_comm), buffer, length);
    const int received = recv(p_net_ctx->sock_comm, static_cast<char*>(buffer), length, 0);
    // An orderly close leaves the event signalled, so a later read reaches recv again instead of
    // blocking in the wait.
    if (received == 0) {
        SEC_LOG(4, "Connect has been closed by peer.");
        return SEC_ERR_SOCKET_CLOSED;
    }
    if (received > 0) return received;
    return SecNetFail(p_net_ctx);
}

INT32 SecNetWriteBuf(const void* buffer, UINT32 length)
{
    return SecNetWrite(const_cast<void*>(buffer), buffer, length);
}

INT32 SecNetReadBuf(void* buffer, UINT32 length)
{
    return SecNetRead(buffer, buffer, static_cast<INT32>(length));
}
