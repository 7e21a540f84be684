// Stream sockets, as far as the driver uses them: send and receive on a connected socket and the
// socket layer's last error. A SOCKET here is the descriptor of a connected POSIX stream socket;
// whoever connects it hands the descriptor over as it is.
//
// Both calls block like their Windows counterparts: an interrupted system call is repeated, and a
// send to a peer that is gone fails with WSAECONNRESET instead of raising a signal. A failure
// returns SOCKET_ERROR with the Winsock code of the cause in WSAGetLastError (the same per-thread
// slot as GetLastError, as on Windows).
#pragma once

#include "platform/types.h"

using SOCKET = ULONG_PTR;
#define INVALID_SOCKET (~static_cast<SOCKET>(0))
#define SOCKET_ERROR (-1)

// The Winsock codes the calls report.
#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEWOULDBLOCK 10035
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAENETDOWN 10050
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060

// Bytes sent (at most length), or SOCKET_ERROR.
int send(SOCKET socket, const char* buffer, int length, int flags);
// Bytes received (at most length), 0 when the peer closed the connection, or SOCKET_ERROR.
int recv(SOCKET socket, char* buffer, int length, int flags);
int WSAGetLastError();
