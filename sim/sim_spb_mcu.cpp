/*
 * Runs the parts that simulated MCUs on SPI share. A package passed to Deliver goes into the
 * common MCU, which calls back through the command hook into the derived class's Command, and that
 * may use VersionAnswer. Start has to come before Deliver, because it creates the core. Locks are
 * taken in the order core, then stateLock_.
 */
#include "sim/sim_spb_mcu.h"

#include <algorithm>

namespace diro::sim {
namespace {

constexpr std::size_t kVersionMax = 128;

} // namespace

// An empty application version means there is nothing to run but the loader, so inIap_ starts true
// whatever was passed. The test reads the member, already filled because it is declared earlier.
SimSpbMcu::SimSpbMcu(std::string appVersion, std::string iapVersion, bool inIap, ULONG resetActive)
    : appVersion_(std::move(appVersion)), iapVersion_(std::move(iapVersion)),
      inIap_(inIap || appVersion_.empty()), resetLine_(resetActive, [this] { PulseEnded(); })
{
}

void SimSpbMcu::Start(SimMcuConfig mcu, std::function<void(std::span<const std::uint8_t>)> offer,
                      std::function<void()> withdraw)
{
    mcu.commandHook = [this](std::uint8_t cmd, std::span<const std::uint8_t> payload) {
        std::lock_guard guard(stateLock_);
        return Command(cmd, payload);
    };
    core_ = std::make_unique<SimMcu>(std::move(mcu));
    line_ = std::make_unique<SimInterruptLine>(*core_, std::move(offer), std::move(withdraw));
}

void SimSpbMcu::Stop()
{
    SetInterruptHandler({});
    // The interrupt line was built on the core, so it goes first.
    line_.reset();
    core_.reset();
}

SimMcuAnswer SimSpbMcu::VersionAnswer()
{
    if (silentVersions_ > 0) {
        // Each silenced request uses up one count: after SilenceVersion(2) the third request is
        // answered again.
        --silentVersions_;
        return {true, true, std::nullopt};
    }
    const std::string& v = inIap_ ? iapVersion_ : appVersion_;
    // A 200-character text is cut to its first 128 bytes.
    return Answer(std::vector<std::uint8_t>(v.begin(), v.begin() + std::min(v.size(), kVersionMax)));
}

NTSTATUS SimSpbMcu::Deliver(const std::vector<std::uint8_t>& package)
{
    if (package.empty()) return STATUS_SUCCESS;
    ULONG written = 0;
    return core_->BulkOut(SimMcu::kBulkOutEndpoint, package, &written);
}

void SimSpbMcu::PulseEnded()
{
    std::lock_guard state(stateLock_);
    ++hardResets_;
    Reset();
}

NTSTATUS SimSpbMcu::GpioRead(ULONG* pins)
{
    return resetLine_.Read(pins);
}

NTSTATUS SimSpbMcu::GpioWrite(ULONG pins, ULONG mask)
{
    return resetLine_.Write(pins, mask);
}

void SimSpbMcu::SetInterruptHandler(std::function<void()> handler)
{
    // Before Start and after Stop there is no line, and the handler is dropped.
    if (line_) line_->SetHandler(std::move(handler));
}

void SimSpbMcu::SilenceVersion(int count)
{
    std::lock_guard guard(stateLock_);
    silentVersions_ = count;
}

void SimSpbMcu::RefuseFirmwareCheck(bool refuse)
{
    std::lock_guard guard(stateLock_);
    refuseCheck_ = refuse;
}

std::string SimSpbMcu::Version() const
{
    std::lock_guard guard(stateLock_);
    return inIap_ ? iapVersion_ : appVersion_;
}

bool SimSpbMcu::InIap() const
{
    std::lock_guard guard(stateLock_);
    return inIap_;
}

std::size_t SimSpbMcu::Erases() const
{
    std::lock_guard guard(stateLock_);
    return erases_;
}

std::size_t SimSpbMcu::HardResets() const
{
    std::lock_guard guard(stateLock_);
    return hardResets_;
}

std::vector<SimSpiSequence> SimSpbMcu::SpiSequences() const
{
    // The SPI log has its own lock, apart from stateLock_.
    std::lock_guard guard(spiLock_);
    return sequences_.All();
}

std::size_t SimSpbMcu::UnansweredInterrupts() const
{
    std::lock_guard guard(spiLock_);
    return unanswered_;
}

} // namespace diro::sim
