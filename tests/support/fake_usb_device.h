// A scripted USB device for tests of the framework's USB target and the USB bus layer: it records
// bulk-out writes and control transfers, hands out the bulk-in transfers (or read failures) the
// test feeds, and can hold a port reset until the test lets it go. Every wait is bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/virtual_bus.h"

namespace diro::test {

// One mutex guards all the changing state, and one condition variable serves readers, held resets
// and waiting tests alike. Hence notify_all: waking a single thread might pick one whose condition
// still doesn't hold.
class FakeUsbDevice : public platform::VirtualUsbDevice {
public:
    // Bit 7 of a USB endpoint address gives the direction: set for device to host, clear for host
    // to device.
    static constexpr UCHAR kIn = 0x81;
    static constexpr UCHAR kOut = 0x01;

    // One scripted outcome of a BulkIn call; a failure from FailRead carries no bytes.
    struct Read {
        NTSTATUS status;
        std::vector<BYTE> bytes;
    };
    struct Write {
        UCHAR endpoint;
        std::vector<BYTE> bytes;
    };

    FakeUsbDevice() = default;
    FakeUsbDevice(USHORT vendor, USHORT product, std::vector<platform::UsbEndpointInfo> endpoints)
        : identity_{vendor, product, 0x0100}, endpoints_(std::move(endpoints))
    {
    }

    // Scripting.
    void Feed(std::vector<BYTE> bytes) { Push({STATUS_SUCCESS, std::move(bytes)}); }
    // Failures share the queue with fed data, so a reader meets this one only after all that was
    // queued before it.
    void FailRead(NTSTATUS status) { Push({status, {}}); }
    // The next writes take at most `written` bytes (nullopt: all) and answer `status`.
    void ScriptWrite(NTSTATUS status, std::optional<ULONG> written)
    {
        std::lock_guard lock(m_);
        // The script isn't used up by a write: it holds for all later ones until it is set again.
        writeStatus_ = status;
        writeLimit_ = written;
    }
    void ScriptReset(NTSTATUS status)
    {
        std::lock_guard lock(m_);
        resetStatus_ = status;
    }
    // While held, ResetPort waits (bounded) until Release.
    void HoldReset()
    {
        std::lock_guard lock(m_);
        holdReset_ = true;
    }
    void ReleaseReset()
    {
        std::lock_guard lock(m_);
        holdReset_ = false;
        // Without this a held ResetPort would sleep until its 10 s run out.
        cv_.notify_all();
    }

    // Observation. The WaitFor calls wait at most 10 s of real time.
    std::vector<Write> Writes()
    {
        std::lock_guard lock(m_);
        return writes_;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(m_);
        return events_;
    }
    int Resets()
    {
        std::lock_guard lock(m_);
        return resets_;
    }
    int ReadsStarted()
    {
        std::lock_guard lock(m_);
        return readsStarted_;
    }
    // BulkIn calls that are blocked at this moment, whereas ReadsStarted counts every call ever
    // made.
    int Waiting()
    {
        std::lock_guard lock(m_);
        return waiting_;
    }
    std::vector<platform::UsbSetupPacket> Controls()
    {
        std::lock_guard lock(m_);
        return controls_;
    }
    // Until `count` reads were asked for in all (a reader asks for its next read only after it
    // has handled the previous one).
    bool WaitForReads(int count)
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return readsStarted_ >= count; });
    }
    // Returns while the reset is still held, so a test can act in the middle of it; Resets counts
    // only those that got past the hold.
    bool WaitForResetEntered(int count)
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return resetsEntered_ >= count; });
    }
    // Counts from the device's creation, so events from before the call count too. To wait for a
    // second "cancel-in", pass 2.
    bool WaitForEvent(const std::string& event, int count = 1)
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            int n = 0;
            for (const auto& e : events_)
                if (e == event) ++n;
            return n >= count;
        });
    }

    // platform::VirtualUsbDevice
    platform::UsbDeviceIdentity Identity() const override { return identity_; }
    std::span<const platform::UsbEndpointInfo> Endpoints() const override { return endpoints_; }

    NTSTATUS BulkOut(UCHAR endpoint, std::span<const BYTE> data, ULONG* written) override
    {
        std::lock_guard lock(m_);
        ULONG taken = static_cast<ULONG>(data.size());
        // With a limit of 3, a write of 10 bytes records the first 3 and reports 3, still with the
        // scripted status: a short write that succeeds.
        if (writeLimit_ && *writeLimit_ < taken) taken = *writeLimit_;
        *written = NT_SUCCESS(writeStatus_) ? taken : 0;
        // A failed write leaves no trace in Writes and reports 0 bytes taken.
        if (NT_SUCCESS(writeStatus_))
            writes_.push_back({endpoint, std::vector<BYTE>(data.begin(), data.begin() + taken)});
        return writeStatus_;
    }

    NTSTATUS BulkIn(UCHAR endpoint, std::span<BYTE> buffer, ULONG* read) override
    {
        (void)endpoint;
        std::unique_lock lock(m_);
        ++readsStarted_;
        ++waiting_;
        // Wakes WaitForReads, which looks at the counter raised just above.
        cv_.notify_all();
        // This wait has no time limit: Push or CancelBulkIn ends it.
        cv_.wait(lock, [&] { return cancelled_ || !reads_.empty(); });
        --waiting_;
        // Cancelling wins over queued data, which stays in the queue for the reads after
        // RestartBulkIn.
        if (cancelled_) return STATUS_CANCELLED;
        Read next = std::move(reads_.front());
        reads_.pop_front();
        // A transfer longer than the buffer is cut to fit, and its remainder is dropped with the
        // popped entry.
        const size_t n = std::min(next.bytes.size(), buffer.size());
        std::copy(next.bytes.begin(), next.bytes.begin() + static_cast<long>(n), buffer.begin());
        *read = static_cast<ULONG>(n);
        return next.status;
    }

    void CancelBulkIn(UCHAR) override
    {
        std::lock_guard lock(m_);
        // The flag stays set, so later BulkIn calls also return at once until RestartBulkIn clears
        // it.
        cancelled_ = true;
        events_.push_back("cancel-in");
        cv_.notify_all();
    }

    void RestartBulkIn(UCHAR) override
    {
        std::lock_guard lock(m_);
        cancelled_ = false;
        events_.push_back("restart-in");
        cv_.notify_all();
    }

    NTSTATUS ControlTransfer(const platform::UsbSetupPacket& setup, std::span<BYTE> data,
                             ULONG* transferred) override
    {
        std::lock_guard lock(m_);
        controls_.push_back(setup);
        // Bit 7 of the request type means device to host. Such a request gets a recognisable
        // pattern: 3 bytes read A0 A1 A2. Otherwise the caller's data is left untouched.
        if ((setup.RequestType & 0x80) != 0)
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<BYTE>(0xA0 + i);
        *transferred = static_cast<ULONG>(data.size());
        return STATUS_SUCCESS;
    }

    NTSTATUS ResetPort() override
    {
        std::unique_lock lock(m_);
        // Counted before the hold, so that WaitForResetEntered can see a reset that hasn't
        // finished.
        ++resetsEntered_;
        cv_.notify_all();
        // After 10 s the reset goes on as if released, so a forgotten ReleaseReset can't hang the
        // test run.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !holdReset_; });
        ++resets_;
        events_.push_back("reset-port");
        cv_.notify_all();
        return resetStatus_;
    }

private:
    void Push(Read read)
    {
        std::lock_guard lock(m_);
        reads_.push_back(std::move(read));
        cv_.notify_all();
    }

    platform::UsbDeviceIdentity identity_{0x0BDA, 0x5812, 0x0100};
    std::vector<platform::UsbEndpointInfo> endpoints_{{kOut, 2, 64}, {kIn, 2, 64}};

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Read> reads_;
    std::vector<Write> writes_;
    std::vector<std::string> events_;
    std::vector<platform::UsbSetupPacket> controls_;
    NTSTATUS writeStatus_ = STATUS_SUCCESS;
    // Empty means no limit; a value of 0 takes nothing.
    std::optional<ULONG> writeLimit_;
    NTSTATUS resetStatus_ = STATUS_SUCCESS;
    bool holdReset_ = false;
    bool cancelled_ = false;
    int readsStarted_ = 0;
    int waiting_ = 0;
    int resets_ = 0;
    int resetsEntered_ = 0;
};

} // namespace diro::test
