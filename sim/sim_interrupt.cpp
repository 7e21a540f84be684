/*
 * Runs a thread that shows the handler one bulk-in package at a time, and follows the level of a
 * reset pin to catch the end of a pulse. Setting a handler stops and joins the old thread before a
 * new one starts, and destruction takes the same path.
 */
#include "sim/sim_interrupt.h"

#include <vector>

namespace diro::sim {
namespace {

constexpr std::size_t kMaxPackage = 0x10000 + 16;

} // namespace

SimInterruptLine::SimInterruptLine(SimMcu& core, std::function<void(std::span<const std::uint8_t>)> offer,
                                   std::function<void()> withdraw)
    : core_(core), offer_(std::move(offer)), withdraw_(std::move(withdraw))
{
}

SimInterruptLine::~SimInterruptLine()
{
    SetHandler({});
}

void SimInterruptLine::SetHandler(std::function<void()> handler)
{
    std::thread old;
    {
        std::lock_guard guard(lock_);
        stop_ = true;
        old = std::move(thread_);
    }
    // Joined with the lock released, since Loop needs it once BulkIn returns. A handler must not
    // call SetHandler: its thread would join itself.
    if (old.joinable()) {
        core_.CancelBulkIn(SimMcu::kBulkInEndpoint);
        old.join();
        core_.RestartBulkIn(SimMcu::kBulkInEndpoint);
    }
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
    stop_ = false;
    if (handler_) thread_ = std::thread([this] { Loop(); });
}

void SimInterruptLine::Loop()
{
    std::vector<BYTE> buffer(kMaxPackage);
    for (;;) {
        ULONG read = 0;
        const NTSTATUS status = core_.BulkIn(SimMcu::kBulkInEndpoint, buffer, &read);
        std::function<void()> handler;
        {
            std::lock_guard guard(lock_);
            if (stop_ || !NT_SUCCESS(status)) return;
            handler = handler_;
        }
        // The span points into buffer, which the next BulkIn fills again.
        offer_(std::span<const std::uint8_t>(buffer.data(), read));
        handler();
        withdraw_();
    }
}

SimResetLine::SimResetLine(ULONG activeLevel, std::function<void()> reset)
    : active_(activeLevel & 1u), reset_(std::move(reset)), level_(active_ ^ 1u)
{
}

NTSTATUS SimResetLine::Read(ULONG* pins)
{
    std::lock_guard guard(lock_);
    if (pins) *pins = level_;
    return STATUS_SUCCESS;
}

NTSTATUS SimResetLine::Write(ULONG pins, ULONG mask)
{
    std::lock_guard guard(lock_);
    if ((mask & 1u) == 0) return STATUS_SUCCESS;
    const ULONG level = pins & 1u;
    // With active level 0 the line starts at 1: writing 0 just records the level, and writing 1
    // after it resets.
    if (level_ == active_ && level != active_) reset_();
    level_ = level;
    return STATUS_SUCCESS;
}

} // namespace diro::sim
