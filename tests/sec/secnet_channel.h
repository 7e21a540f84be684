// A socket channel for the tests: one end of a connected socket pair as the channel's socket and a
// signalled manual-reset event, the other end (the peer) driven by the test. The channel that was
// there before comes back when the object ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/handle.h"
#include "platform/sync.h"
#include "seclibs/sourceall/sourcecodecommunication/secnet.h"

namespace sectest {

class SecNetChannel {
public:
    SecNetChannel()
    {
        saved_ = SecNetContext;
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        event_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        SecNetContext = {static_cast<SOCKET>(fds_[0]), event_};
    }
    ~SecNetChannel()
    {
        SecNetContext = saved_;
        CloseHandle(event_);
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    SecNetChannel(const SecNetChannel&) = delete;
    SecNetChannel& operator=(const SecNetChannel&) = delete;

    HANDLE Event() const { return event_; }
    bool Usable() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
    void ClosePeer()
    {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    void PeerWrite(const std::vector<BYTE>& bytes)
    {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Bytes the peer could read now, without waiting.
    int PeerPending() const
    {
        int pending = -1;
        ::ioctl(fds_[1], FIONREAD, &pending);
        return pending;
    }
    std::vector<BYTE> PeerRead(size_t size)
    {
        std::vector<BYTE> bytes(size);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fds_[1], bytes.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // Leaves bytes unread at the peer and closes it: the channel's next receive sees a reset.
    void ResetByPeer()
    {
        const BYTE unread[3] = {1, 2, 3};
        ASSERT_EQ(::write(fds_[0], unread, sizeof(unread)), 3);
        ClosePeer();
    }

private:
    SecNetCtx saved_{};
    int fds_[2] = {-1, -1};
    HANDLE event_ = nullptr;
};

} // namespace sectest
