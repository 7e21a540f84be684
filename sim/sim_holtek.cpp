/*
 * Translates between 64-byte USB reports and the command packages of the SimMcu in core_. Take
 * joins the host's reports into message_, checks the checksum byte and hands the result to core_
 * as a package. BulkIn goes the other way: it fetches a package from core_, splits it with
 * SimHoltekSplit and gives out the reports queued in toHost_ one per read. lock_ guards the
 * reception state, the queue, the log and the counters, and is released while BulkIn waits on
 * core_. Identity, control transfers and pipe control pass straight through.
 */
#include "sim/sim_holtek.h"

#include <algorithm>

#include "platform/endian.h"
#include "sim/sim_package.h"

namespace diro::sim {
namespace {

constexpr std::size_t kFirstHead = 3;
constexpr std::size_t kFirstRoom = 61;
constexpr std::size_t kContinuationRoom = 63;
constexpr std::uint8_t kContinuation = 0x01;
constexpr std::size_t kHostReportLog = 4096; // most recent host reports kept
constexpr std::size_t kPackageMax = 0x10000 + 16;

} // namespace

// Cuts the payload and its checksum byte into reports. A 100-byte payload makes n = 101: 61 bytes
// in the first report and 40 in one continuation. n is sent as a u16, so the payload may hold at
// most 65534 bytes.
std::vector<SimHoltekReport> SimHoltekSplit(std::uint8_t cmd, std::span<const std::uint8_t> payload,
                                            bool checksum)
{
    // The message: the payload and its checksum byte.
    std::vector<std::uint8_t> message(payload.begin(), payload.end());
    const std::size_t n = message.size() + 1;
    // The checksum starts from the command and both bytes of n, and Take must build the same
    // start. For command 0xA8 without payload n is 1 and the start is 0xA9.
    const auto start = static_cast<std::uint8_t>(cmd + (n & 0xFF) + ((n >> 8) & 0xFF));
    message.push_back(checksum ? SimChecksum(start, payload) : kSimNoChecksum);

    std::vector<SimHoltekReport> reports;
    SimHoltekReport first{};
    first[0] = static_cast<std::uint8_t>(cmd & 0xFE);
    platform::StoreLe16(first.data() + 1, static_cast<std::uint16_t>(n));
    const std::size_t inFirst = std::min(message.size(), kFirstRoom);
    std::copy_n(message.begin(), inFirst, first.begin() + kFirstHead);
    reports.push_back(first);
    // Not entered when the message fits the first report, which a payload of up to 60 bytes does.
    for (std::size_t at = inFirst; at < message.size(); at += kContinuationRoom) {
        SimHoltekReport next{};
        next[0] = static_cast<std::uint8_t>((cmd & 0xFE) | kContinuation);
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min(kContinuationRoom, message.size() - at), next.begin() + 1);
        reports.push_back(next);
    }
    return reports;
}

SimHoltek::SimHoltek(SimHoltekConfig config)
{
    // Overwrites any version text set in config.mcu.
    config.mcu.firmwareVersion = config.version;
    core_ = std::make_unique<SimMcu>(std::move(config.mcu));
}

platform::UsbDeviceIdentity SimHoltek::Identity() const
{
    return core_->Identity();
}

std::span<const platform::UsbEndpointInfo> SimHoltek::Endpoints() const
{
    return core_->Endpoints();
}

void SimHoltek::Take(std::span<const std::uint8_t> report)
{
    if (report.empty()) return;
    // A short report is padded with zeros, so the fixed positions below can be read.
    SimHoltekReport copy{};
    std::copy_n(report.begin(), std::min(report.size(), kSimHoltekReport), copy.begin());
    if (hostReports_.size() == kHostReportLog) hostReports_.erase(hostReports_.begin());
    hostReports_.push_back(copy);

    const std::uint8_t cmd = copy[0] & 0xFE;
    if (copy[0] & kContinuation) {
        // The message in reception is given up as well, so its later continuations are refused
        // until a new first report comes.
        if (messageTotal_ == 0 || cmd != messageCmd_) {
            ++counters_.refusedContinuation;
            messageTotal_ = 0;
            return;
        }
        // Takes no more than is still missing, which keeps the zero fill out of the message: with
        // n = 101 and 61 bytes held, 40 are taken. A finished message resets messageTotal_, so the
        // subtraction cannot go below zero.
        const std::size_t room = std::min(kContinuationRoom, messageTotal_ - message_.size());
        message_.insert(message_.end(), copy.begin() + 1,
                        copy.begin() + 1 + static_cast<std::ptrdiff_t>(room));
    } else {
        // A first report replaces an unfinished message without counting it.
        messageCmd_ = cmd;
        messageTotal_ = platform::LoadLe16(copy.data() + 1);
        message_.assign(copy.begin() + kFirstHead,
                        copy.begin() + kFirstHead +
                            static_cast<std::ptrdiff_t>(std::min(messageTotal_, kFirstRoom)));
    }
    // An n of 0 is ignored here, which also keeps total - 1 below from wrapping.
    if (messageTotal_ == 0 || message_.size() < messageTotal_) return;

    const std::size_t total = messageTotal_;
    // Ended before the checksum is tested, so a refused message cannot be continued either.
    messageTotal_ = 0;
    const std::span<const std::uint8_t> payload(message_.data(), total - 1);
    const auto start = static_cast<std::uint8_t>(cmd + (total & 0xFF) + ((total >> 8) & 0xFF));
    const std::uint8_t sum = message_[total - 1];
    // The value for no checksum is accepted without comparing.
    if (sum != kSimNoChecksum && sum != SimChecksum(start, payload)) {
        ++counters_.refusedChecksum;
        return;
    }
    // The MCU behind takes it as a command package.
    const std::vector<std::uint8_t> package = SimPackageCommand(cmd, payload);
    ULONG written = 0;
    core_->BulkOut(SimMcu::kBulkOutEndpoint, package, &written);
}

// Cuts the data into reports of 64 bytes, so 130 bytes are taken as 64, 64 and 2. Messages refused
// in Take show only in the counters; the host still gets success and the full length.
NTSTATUS SimHoltek::BulkOut(UCHAR endpoint, std::span<const BYTE> data, ULONG* written)
{
    if (written) *written = 0;
    if (endpoint != SimMcu::kBulkOutEndpoint) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(lock_);
        for (std::size_t at = 0; at < data.size(); at += kSimHoltekReport)
            Take(data.subspan(at, std::min(kSimHoltekReport, data.size() - at)));
    }
    if (written) *written = static_cast<ULONG>(data.size());
    return STATUS_SUCCESS;
}

NTSTATUS SimHoltek::BulkIn(UCHAR endpoint, std::span<BYTE> buffer, ULONG* read)
{
    if (read) *read = 0;
    if (endpoint != SimMcu::kBulkInEndpoint) return STATUS_INVALID_PARAMETER;
    if (buffer.size() < kSimHoltekReport) return STATUS_BUFFER_TOO_SMALL;
    std::vector<BYTE> package(kPackageMax);
    for (;;) {
        {
            // Reports left from the last message go out before another package is fetched.
            std::lock_guard guard(lock_);
            if (!toHost_.empty()) {
                std::copy(toHost_.front().begin(), toHost_.front().end(), buffer.begin());
                toHost_.pop_front();
                if (read) *read = static_cast<ULONG>(kSimHoltekReport);
                return STATUS_SUCCESS;
            }
        }
        ULONG length = 0;
        // Called without lock_, so host writes can go on while this waits; they may be what brings
        // the answer.
        const NTSTATUS status = core_->BulkIn(SimMcu::kBulkInEndpoint, package, &length);
        if (!NT_SUCCESS(status)) return status;
        SimPackageView view{};
        const std::span<const std::uint8_t> bytes(package.data(), length);
        std::lock_guard guard(lock_);
        // A package that does not decode, or is not a command, is counted and the next one is
        // fetched.
        if (SimPackageDecode(bytes, SimDirection::ToHost, &view) != SimDecode::Ok ||
            view.header.type != kSimTypeCommand) {
            ++counters_.recordsDropped;
            continue;
        }
        // On this MCU every message carries its checksum byte, images too.
        const bool image = (view.command >> 4) == 2;
        for (const SimHoltekReport& report :
             SimHoltekSplit(view.command, view.message, view.checksummed || image))
            toHost_.push_back(report);
    }
}

// Reports already queued in toHost_ are kept and can be read after a restart.
void SimHoltek::CancelBulkIn(UCHAR endpoint)
{
    core_->CancelBulkIn(endpoint);
}

void SimHoltek::RestartBulkIn(UCHAR endpoint)
{
    core_->RestartBulkIn(endpoint);
}

NTSTATUS SimHoltek::ControlTransfer(const platform::UsbSetupPacket& setup, std::span<BYTE> data,
                                    ULONG* transferred)
{
    return core_->ControlTransfer(setup, data, transferred);
}

NTSTATUS SimHoltek::ResetPort()
{
    {
        std::lock_guard guard(lock_);
        // Drops the half-received message and the unread reports, so neither mixes with traffic
        // after the reset. The log and the counters stay.
        messageTotal_ = 0;
        toHost_.clear();
    }
    return core_->ResetPort();
}

// Returns a copy holding at most the latest 4096 reports, refused ones included.
std::vector<SimHoltekReport> SimHoltek::HostReports() const
{
    std::lock_guard guard(lock_);
    return hostReports_;
}

SimHoltekCounters SimHoltek::Counters() const
{
    std::lock_guard guard(lock_);
    return counters_;
}

} // namespace diro::sim
