// A chip context of an F-family model on the simulated MCU and sensor, and what the tests of the
// shared F-series operations look at: the commands the MCU received since a mark.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "chip/chip_sim_link.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/clock.h"
#include "sim/sim_mcu.h"

namespace diro::test {

using Bytes = std::vector<BYTE>;

class FSerChipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::ClockSetScale(1000); // a wait that fails costs little
        gEnviroment.mcuMode = 1;
    }
    void TearDown() override
    {
        Close();
        platform::ClockSetScale(1);
    }
    // The descriptor found for the simulated chip's id, or the one given (for rows the lookup never
    // returns), on a simulator of that chip (of its HV model when asked).
    void Open(std::uint16_t chipId, const FingerPrint* descriptor = nullptr, bool hvSeries = false)
    {
        Close();
        sim::SimMcuConfig config;
        config.chipId = chipId;
        config.hvSeries = hvSeries;
        link = std::make_unique<ChipSimLink>(config);
        fp = descriptor != nullptr ? descriptor : GetFingerPrintFromChipid(chipId);
        ASSERT_NE(fp, nullptr);
        FpCreateParam param = {fp, link->hub, nullptr, nullptr};
        chip = fp->CreateContext(&param);
        ASSERT_NE(chip, nullptr);
        Mark();
    }
    void Close()
    {
        if (chip != nullptr) fp->FreeContext(chip);
        chip = nullptr;
        link.reset();
    }
    const FpInterf& Ops() const { return *fp->fpInterf; }
    void Mark() { mark_ = link->mcu.ReceivedCommands().size(); }
    std::vector<sim::SimReceivedCommand> Since() const
    {
        const auto all = link->mcu.ReceivedCommands();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }
    std::vector<std::uint8_t> CommandsSince() const
    {
        std::vector<std::uint8_t> commands;
        for (const auto& c : Since())
            commands.push_back(c.command);
        return commands;
    }

    std::unique_ptr<ChipSimLink> link;
    const FingerPrint* fp = nullptr;
    FpContext* chip = nullptr;

private:
    std::size_t mark_ = 0;
};

} // namespace diro::test
