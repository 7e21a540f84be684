// Helpers of the link layer's tests: a pipe that records every transfer and plays the other side
// from a script, and endpoints over it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

#include "driver/DIRO/tcp/Link.h"
#include "sim/sim_link.h"

namespace diro::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Frames as the other side writes them (the simulator's own encoder).
inline Bytes Frame(std::uint8_t type, std::uint16_t sequence, const Bytes& payload = {})
{
    return sim::SimLinkFrame(type, sequence, payload);
}
inline Bytes Damaged(Bytes frame)
{
    frame.back() ^= 0x01;
    return frame;
}
inline const Bytes kAckFrame = {0x04, 0x00, 0x00, 0x00, 0x00, 0xdd, 0x51, 0xa2, 0x33};
inline const Bytes kNakFrame = {0x03, 0x00, 0x00, 0x00, 0x00, 0xcd, 0x8d, 0x82, 0x81};

struct PipeWrite {
    Bytes bytes;
    UINT32 timeoutMs;
};

// The pipe: records each transfer; each transfer but a lone filler byte takes the next script
// entry and puts its frames into `answerTo`, as the other side's answers arriving at once.
struct ScriptedPipe {
    std::mutex mutex;
    std::vector<PipeWrite> writes;
    std::deque<std::vector<Bytes>> script;
    LinkEndpoint* answerTo = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    UINT32 shortBy = 0;

    static NTSTATUS Write(PVOID owner, const BYTE* bytes, UINT32 length, UINT32* written, UINT32 timeoutMs)
    {
        auto* pipe = static_cast<ScriptedPipe*>(owner);
        std::vector<Bytes> answers;
        {
            std::lock_guard g(pipe->mutex);
            pipe->writes.push_back({Bytes(bytes, bytes + length), timeoutMs});
            if (!NT_SUCCESS(pipe->status)) return pipe->status;
            *written = length - pipe->shortBy;
            if (length > 1 && !pipe->script.empty()) {
                answers = std::move(pipe->script.front());
                pipe->script.pop_front();
            }
        }
        for (const Bytes& a : answers)
            LinkPutFrame(pipe->answerTo, a.data(), static_cast<UINT32>(a.size()));
        return STATUS_SUCCESS;
    }
    std::vector<PipeWrite> Writes()
    {
        std::lock_guard g(mutex);
        return writes;
    }
};

// A send endpoint and a receive endpoint on one scripted pipe.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(gLinkCrcOps.Update, nullptr) << "the MCU layer installs the link CRC";
        writeLock = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        sendIo = {&pipe, writeLock, CreateEventW(nullptr, TRUE, FALSE, nullptr), ScriptedPipe::Write,
                  nullptr};
        recvIo = {&pipe, writeLock, CreateEventW(nullptr, TRUE, FALSE, nullptr), ScriptedPipe::Write,
                  nullptr};
        ASSERT_TRUE(LinkEndpointInit(&send, &sendIo, LINK_ANSWER_BUFFER, LINK_FRAME_MAX));
        ASSERT_TRUE(LinkEndpointInit(&recv, &recvIo, LINK_FRAME_MAX, LINK_ANSWER_BUFFER));
    }
    void TearDown() override
    {
        LinkEndpointRelease(&send);
        LinkEndpointRelease(&recv);
        CloseHandle(sendIo.recvEvent);
        CloseHandle(recvIo.recvEvent);
        CloseHandle(writeLock);
    }
    void Put(LinkEndpoint* endpoint, const Bytes& frame)
    {
        ASSERT_TRUE(LinkPutFrame(endpoint, frame.data(), static_cast<UINT32>(frame.size())));
    }

    ScriptedPipe pipe;
    HANDLE writeLock = nullptr;
    LinkIoContext sendIo{};
    LinkIoContext recvIo{};
    LinkEndpoint send{};
    LinkEndpoint recv{};
};

} // namespace diro::test
