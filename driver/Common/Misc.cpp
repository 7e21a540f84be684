// The pointer-argument guard and the debugger-attach aid.
#include "driver/Common/Misc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/endian.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

constexpr UINT32 kMaxPointers = 16;
constexpr UINT32 kEntrySize = 24; // "0x" + 16 digits + " " + NUL fits
constexpr unsigned short kAttachPort = 9110;

} // namespace

// Finds the first null among the count positions and logs the whole list, so the caller's mistake
// can be located from one line. A count of 0 passes.
BOOL CheckPointersArray(UINT32 count, const void* const* pointers, UINT32 given)
{
    if (count > kMaxPointers) {
        LogPrint(gLogContext, LOG_LEVEL_ERROR, __FILE__, "CheckPointers", __LINE__, 0, "count(%d) > 16",
                 static_cast<int>(count));
        return FALSE;
    }
    // Reads positions the caller did not pass as null without touching the array: count 3 with two
    // pointers given reports position 3 if both are set.
    auto at = [&](UINT32 i) { return i < given ? pointers[i] : nullptr; };
    UINT32 position = 0;
    for (UINT32 i = 0; i < count; ++i) {
        if (at(i) == nullptr) {
            position = i + 1;
            break;
        }
    }
    if (position == 0) return TRUE;

    // Each entry takes 19 characters, and the next one overwrites its terminator. Three pointers
    // use 57 characters of the 72 bytes allocated, so the full kEntrySize passed to snprintf
    // always fits.
    auto* text = static_cast<char*>(galloc0(static_cast<UINT64>(kEntrySize) * count));
    if (text != nullptr) {
        size_t used = 0;
        for (UINT32 i = 0; i < count; ++i) {
            int n = std::snprintf(text + used, kEntrySize, "0x%016llX ",
                                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(at(i))));
            if (n > 0) used += static_cast<size_t>(n);
        }
    }
    // The error is logged even if the list could not be allocated; the list is then empty.
    LogPrint(gLogContext, LOG_LEVEL_ERROR, __FILE__, "CheckPointers", __LINE__, 0,
             "invalid param, pos: %d, param list: %s", static_cast<int>(position),
             text != nullptr ? text : "");
    gfree(text);
    return FALSE;
}

UINT32 DebuggerAttachWait(UINT32 milliseconds)
{
    // Without the marker file nothing is sent and there is no delay, which counts as success.
    if (_waccess(u"C:\\debugme.txt", 0) != 0) return 0;

    // Winsock start-up has no counterpart here; the socket calls are the system's own.
    int sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) return 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kAttachPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(sock);
        return 1;
    }
    const DWORD pid = GetCurrentProcessId();
    BYTE bytes[4];
    platform::StoreLe32(bytes, pid);
    // MSG_NOSIGNAL makes a connection closed by the listener an error return; otherwise SIGPIPE
    // could end the process. A partial send also counts as failure.
    if (::send(sock, bytes, sizeof(bytes), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(bytes))) {
        ::close(sock);
        return 1;
    }
    // The connection stays open during the sleep and is closed only afterwards.
    Sleep(milliseconds);
    ::close(sock);
    return 0;
}
