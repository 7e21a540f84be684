#include "platform/socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace {

// The Winsock code of a failed send or receive.
int WsaErrorFromErrno(int error)
{
    switch (error) {
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EFAULT:
        return WSAEFAULT;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case ENETDOWN:
        return WSAENETDOWN;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: // the peer is gone; Windows reports the reset
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    default:
        return WSAEINVAL;
    }
}

int Fail(int wsaError)
{
    SetLastError(static_cast<DWORD>(wsaError));
    return SOCKET_ERROR;
}

// The descriptor of a socket handle, or -1 when the handle cannot be one.
int Descriptor(SOCKET socket)
{
    return socket <= static_cast<SOCKET>(INT_MAX) ? static_cast<int>(socket) : -1;
}

} // namespace

int send(SOCKET socket, const char* buffer, int length, int flags)
{
    const int fd = Descriptor(socket);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0) return Fail(WSAEINVAL);
    for (;;) {
        // sendto without an address is send; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        const ssize_t sent =
            ::sendto(fd, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL, nullptr, 0);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno != EINTR) return Fail(WsaErrorFromErrno(errno));
    }
}

int recv(SOCKET socket, char* buffer, int length, int flags)
{
    const int fd = Descriptor(socket);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (length < 0) return Fail(WSAEINVAL);
    for (;;) {
        const ssize_t received = ::recvfrom(fd, buffer, static_cast<size_t>(length), flags, nullptr, nullptr);
        if (received >= 0) return static_cast<int>(received);
        if (errno != EINTR) return Fail(WsaErrorFromErrno(errno));
    }
}

int WSAGetLastError()
{
    return static_cast<int>(GetLastError());
}
