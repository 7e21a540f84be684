// The device side of the framed link: the simulated peer of the driver's link layer, written from
// the frame rules alone so that each side checks the other.
//
//   frame  u8 type (1 data with more to follow, 2 last data, 3 NAK, 4 ACK), u16 payload length n,
//          u16 sequence (1 for a message's first frame, +1 for each further one, 0 in ACK/NAK),
//          n payload bytes, u32 CRC-32 of the first n + 5 bytes; all little-endian
//   CRC    the reflected CRC-32 (initial value and final XOR 0xFFFFFFFF)
//   pipe   one frame per transfer; after a frame whose length is a multiple of 64 (below 8,192)
//          a lone 0xFF transfer follows, which the receiver ignores
//
// Every data frame is answered with an ACK or a NAK; the sender waits for the answer before its
// next frame and sends a frame again after a NAK or a damaged answer. The peer can be told to
// misbehave: refuse good frames, spoil answers or frames, drop or repeat ACKs, or take the
// host's next answers for damaged ones. Not thread-safe: its owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/types.h"

namespace diro::sim {

inline constexpr std::uint8_t kSimLinkMore = 1;
inline constexpr std::uint8_t kSimLinkLast = 2;
inline constexpr std::uint8_t kSimLinkNak = 3;
inline constexpr std::uint8_t kSimLinkAck = 4;
inline constexpr std::size_t kSimLinkHead = 5;
inline constexpr std::size_t kSimLinkOverhead = 9;
inline constexpr std::size_t kSimLinkPiece = 4087;
inline constexpr std::uint8_t kSimLinkFiller = 0xFF;

// "123456789" gives 0xCBF43926.
std::uint32_t SimLinkCrc32(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> SimLinkFrame(std::uint8_t type, std::uint16_t sequence,
                                       std::span<const std::uint8_t> payload);

// Misbehaviour to come: each count is used up one event at a time.
struct SimLinkFaults {
    unsigned nakFrames = 0;              // good data frames from the host answered with a NAK
    unsigned damageAnswers = 0;          // ACKs and NAKs sent with a spoiled CRC
    unsigned dropAcks = 0;               // ACKs not sent at all
    unsigned duplicateAcks = 0;          // ACKs sent twice
    unsigned damageFrames = 0;           // data frames sent with a spoiled CRC
    unsigned ignoreAnswers = 0;          // answers from the host taken as damaged: the frame goes again
    unsigned ignoreLastFrameAnswers = 0; // the same, for answers to the last frame of a message

    void Add(const SimLinkFaults& more);
};

struct SimLinkCounters {
    // From the host.
    std::uint64_t framesIn = 0;        // data frames with a good CRC
    std::uint64_t fillersIgnored = 0;  // lone 0xFF transfers
    std::uint64_t shortIgnored = 0;    // other transfers too short for a frame
    std::uint64_t damagedIn = 0;       // frames with a bad length or CRC
    std::uint64_t duplicatesIn = 0;    // a frame sent again, counted once
    std::uint64_t repeatsOfLastIn = 0; // the last frame of the previous message sent again
    std::uint64_t outOfSequenceIn = 0; // not answered
    std::uint64_t overflowsIn = 0;     // messages too long for the peer, not answered
    std::uint64_t messagesIn = 0;
    std::uint64_t acksIn = 0;
    std::uint64_t naksIn = 0;
    std::uint64_t strayAnswersIn = 0; // answers while no frame waited for one
    // To the host.
    std::uint64_t acksOut = 0;
    std::uint64_t naksOut = 0;
    std::uint64_t acksDropped = 0;
    std::uint64_t acksDuplicated = 0;
    std::uint64_t answersDamaged = 0;
    std::uint64_t framesOut = 0; // data frames written, resends included
    std::uint64_t framesResent = 0;
    std::uint64_t framesDamaged = 0;
    std::uint64_t messagesOut = 0;       // acknowledged in full
    std::uint64_t messagesAbandoned = 0; // no answer within kGiveUpMs
};

class SimLinkPeer {
public:
    static constexpr ULONGLONG kGiveUpMs = 6000; // one message's whole time, as the host's
    static constexpr std::size_t kCapacity = 0x10000;

    // One transfer from the host; each message it completes is appended to `messages`.
    void Receive(std::span<const std::uint8_t> transfer, ULONGLONG nowMs,
                 std::vector<std::vector<std::uint8_t>>* messages);
    // Queues a message for the host.
    void Send(std::vector<std::uint8_t> message, ULONGLONG nowMs);
    // The next transfer for the host when one is due; otherwise false, with the time at which one
    // may become due (0 when only the host can change that).
    bool NextTransfer(ULONGLONG nowMs, std::vector<std::uint8_t>* transfer, ULONGLONG* wakeMs);
    // Nothing queued, in flight or waiting to be written.
    bool Idle() const;

    SimLinkFaults& Faults() { return faults_; }
    const SimLinkCounters& Counters() const { return counters_; }

private:
    enum class SendState { Idle, Ready, Waiting };

    void Answer(std::uint8_t type);
    void TakeData(std::span<const std::uint8_t> frame, std::vector<std::vector<std::uint8_t>>* messages);
    void TakeAnswer(std::uint8_t type, bool damaged);
    void StartNextMessage(ULONGLONG nowMs);
    void BuildFrame();

    SimLinkFaults faults_;
    SimLinkCounters counters_;
    std::deque<std::vector<std::uint8_t>> immediate_; // answers and fillers: not held by stop and wait
    // Sending.
    std::deque<std::vector<std::uint8_t>> queue_;
    std::vector<std::uint8_t> current_;
    std::size_t offset_ = 0;
    std::uint16_t sequence_ = 0;
    std::vector<std::uint8_t> frame_;
    SendState state_ = SendState::Idle;
    bool resend_ = false;
    ULONGLONG startedMs_ = 0;
    // Receiving.
    std::vector<std::uint8_t> assembling_;
    std::uint16_t lastSequence_ = 0;
    std::vector<std::uint8_t> lastFrame_;   // the frame taken last, as it came
    std::uint16_t lastMessageSequence_ = 0; // the last frame of the message taken before
    std::vector<std::uint8_t> lastMessageFrame_;
};

} // namespace diro::sim
