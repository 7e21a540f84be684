// The log of SPI transfer sequences a simulated device on SPI keeps for tests to read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/types.h"

namespace diro::sim {

// One SPI transfer sequence as the host ran it: written bytes, and the length of a read.
struct SimSpiSequence {
    std::vector<std::uint8_t> written;
    std::size_t readLength = 0;
    std::uint16_t readAddress = 0; // the address selected for the read
    ULONGLONG atMs = 0;            // process clock
};

// The most recent sequences, oldest first; the owner's lock guards it.
class SimSpiLog {
public:
    static constexpr std::size_t kKept = 4096;

    void Add(SimSpiSequence record)
    {
        if (sequences_.size() == kKept) sequences_.pop_front();
        sequences_.push_back(std::move(record));
    }
    std::vector<SimSpiSequence> All() const { return {sequences_.begin(), sequences_.end()}; }

private:
    std::deque<SimSpiSequence> sequences_;
};

} // namespace diro::sim
