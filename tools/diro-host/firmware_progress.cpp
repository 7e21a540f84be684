/*
 * Turns update events and restart notices into text on one stream: a bar redrawn in place on a
 * terminal, separate lines elsewhere. OnProgress, Restarted and Finished take the same lock, so
 * calls from different threads do not mix their output. They share two flags: one says that a bar
 * line still lacks its newline, the other that something happened which Finished should sum up.
 */
#include "firmware_progress.h"

#include <unistd.h>

using diro::sim::SimFirmwareProgress;
using diro::sim::SimMcuRun;

namespace {

constexpr unsigned kBarWidth = 32;
constexpr unsigned kLineEvery = 32; // chunks between two lines when stderr is no terminal

} // namespace

FirmwareProgress::FirmwareProgress(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) == 1) {}

std::string FirmwareProgress::Bar(unsigned done, unsigned total, unsigned width)
{
    // A zero total gives an empty bar, and `done` past the total a full one, so `width - filled`
    // cannot wrap. 10 of 40 in 32 characters fills 320 / 40 = 8.
    const unsigned filled = total == 0 ? 0 : (done >= total ? width : done * width / total);
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

// Expects the caller to hold lock_ and must not take it again, as std::mutex is not recursive.
void FirmwareProgress::EndBar()
{
    if (!barOpen_) return;
    std::fputc('\n', out_);
    barOpen_ = false;
}

void FirmwareProgress::OnProgress(const SimFirmwareProgress& progress)
{
    std::lock_guard guard(lock_);
    const char* what = nullptr;
    switch (progress.kind) {
    case SimFirmwareProgress::Kind::Chunk:
        what = "firmware update: application";
        break;
    case SimFirmwareProgress::Kind::DownloadBlock:
        what = "firmware update: loader download";
        break;
    case SimFirmwareProgress::Kind::Check:
        // Without this the verdict would be written on the end of an open bar.
        EndBar();
        std::fprintf(out_,
                     progress.ok
                         ? "diro-host: firmware update: the MCU accepted the application (%u chunks)\n"
                         : "diro-host: firmware update: the MCU refused the application (%u chunks); "
                           "it stays in its loader\n",
                     progress.done);
        std::fflush(out_);
        return;
    case SimFirmwareProgress::Kind::Restart:
        return; // told by Restarted once the device is back
    }
    updated_ = true;
    const char* unit = progress.kind == SimFirmwareProgress::Kind::Chunk ? "chunks" : "blocks";
    if (terminal_) {
        // The carriage return redraws over the previous bar; with no newline written, the flush
        // below is what makes it appear.
        std::fprintf(out_, "\rdiro-host: %s %s %u/%u %s", what,
                     Bar(progress.done, progress.total, kBarWidth).c_str(), progress.done, progress.total,
                     unit);
        barOpen_ = true;
        if (progress.done >= progress.total) EndBar();
    } else if (progress.done % kLineEvery == 0 || progress.done >= progress.total ||
               progress.kind == SimFirmwareProgress::Kind::DownloadBlock) {
        // For 100 chunks reported one by one, lines appear at 32, 64, 96 and 100; download blocks
        // get a line each.
        std::fprintf(out_, "diro-host: %s %u/%u %s\n", what, progress.done, progress.total, unit);
    }
    std::fflush(out_);
}

void FirmwareProgress::Restarted(SimMcuRun run, const std::string& version)
{
    std::lock_guard guard(lock_);
    EndBar();
    updated_ = true;
    if (run == SimMcuRun::Download)
        std::fprintf(out_,
                     "diro-host: the MCU restarted without its loader and came back as its USB download "
                     "device; starting the device again\n");
    else
        std::fprintf(
            out_, "diro-host: the MCU restarted and came back running its %s %s; starting the device again\n",
            diro::sim::SimMcuRunName(run), version.c_str());
    std::fflush(out_);
}

void FirmwareProgress::Finished(SimMcuRun run, const std::string& version)
{
    std::lock_guard guard(lock_);
    EndBar();
    // Start-ups without an update stay silent.
    if (!updated_) return;
    std::fprintf(out_, "diro-host: firmware update %s: the MCU runs its %s %s\n",
                 run == SimMcuRun::App ? "done" : "not finished", diro::sim::SimMcuRunName(run),
                 version.c_str());
    std::fflush(out_);
}
