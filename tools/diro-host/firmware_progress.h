// What diro-host shows of an MCU firmware update on stderr: the chunks of the application written
// out of their total (a bar when stderr is a terminal, a line every 32 chunks otherwise), the
// loader blocks of an IAP download, and one line for each outcome: the MCU's check of the
// application and every restart of the MCU.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "sim/sim_firmware.h"

class FirmwareProgress {
public:
    explicit FirmwareProgress(std::FILE* out);

    // The simulated MCU's observer (its threads, its locks held: only prints).
    void OnProgress(const diro::sim::SimFirmwareProgress& progress);
    // The device went away after a restart and is offered again; `running` is what the MCU runs.
    void Restarted(diro::sim::SimMcuRun run, const std::string& version);
    // The closing line after the start-ups: what the MCU runs when the driver goes on.
    void Finished(diro::sim::SimMcuRun run, const std::string& version);

    // The bar of `done` out of `total` in `width` characters: "[#####.....]".
    static std::string Bar(unsigned done, unsigned total, unsigned width);

private:
    void EndBar(); // under lock_

    std::FILE* const out_;
    const bool terminal_;
    std::mutex lock_;
    bool barOpen_ = false;
    bool updated_ = false; // the MCU was written or restarted
};
