/*
 * Plays one end of a stop-and-wait link, where a data frame must be acknowledged before the next
 * one goes. Incoming transfers are checked, answered and joined into messages; outgoing messages
 * are queued, cut into frames and handed out one transfer per call. Answers wait in a queue of
 * their own that goes ahead of data frames. Faults are counts, used up one by one, that damage,
 * drop or repeat traffic. The methods take no lock, and the time comes in as a parameter.
 */
#include "sim/sim_link.h"

#include <algorithm>
#include <array>

#include "platform/endian.h"

namespace diro::sim {
namespace {

// Entry i is the remainder of byte i after eight shifts, so the CRC takes in a byte with one
// lookup. Built at compile time.
constexpr std::array<std::uint32_t, 256> kReflectedTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}();

// Uses up one count of a fault; true when it applied.
bool Take(unsigned& count)
{
    if (count == 0) return false;
    --count;
    return true;
}

} // namespace

std::uint32_t SimLinkCrc32(std::span<const std::uint8_t> data)
{
    // Starting from all ones makes leading zero bytes count; a start of 0 would stay 0 through
    // them.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data)
        crc = kReflectedTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<std::uint8_t> SimLinkFrame(std::uint8_t type, std::uint16_t sequence,
                                       std::span<const std::uint8_t> payload)
{
    // Type, 16-bit length and sequence, payload, then a CRC over all before it. The length field
    // limits the payload to 65535 bytes; BuildFrame stays within kSimLinkPiece.
    std::vector<std::uint8_t> frame(payload.size() + kSimLinkOverhead);
    frame[0] = type;
    platform::StoreLe16(frame.data() + 1, static_cast<std::uint16_t>(payload.size()));
    platform::StoreLe16(frame.data() + 3, sequence);
    std::copy(payload.begin(), payload.end(), frame.begin() + kSimLinkHead);
    const std::uint32_t crc = SimLinkCrc32(std::span(frame).first(kSimLinkHead + payload.size()));
    platform::StoreLe32(frame.data() + kSimLinkHead + payload.size(), crc);
    return frame;
}

void SimLinkFaults::Add(const SimLinkFaults& more)
{
    nakFrames += more.nakFrames;
    damageAnswers += more.damageAnswers;
    dropAcks += more.dropAcks;
    duplicateAcks += more.duplicateAcks;
    damageFrames += more.damageFrames;
    ignoreAnswers += more.ignoreAnswers;
    ignoreLastFrameAnswers += more.ignoreLastFrameAnswers;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void SimLinkPeer::Receive(std::span<const std::uint8_t> transfer, ULONGLONG nowMs,
                          std::vector<std::vector<std::uint8_t>>* messages)
{
    (void)nowMs;
    if (transfer.size() == 1 && transfer[0] == kSimLinkFiller) {
        ++counters_.fillersIgnored;
        return;
    }
    if (transfer.size() < kSimLinkOverhead) {
        ++counters_.shortIgnored;
        return;
    }
    const std::uint8_t type = transfer[0];
    const std::size_t length = platform::LoadLe16(transfer.data() + 1);
    // Tested before the CRC, because it proves that the payload and the CRC lie inside the
    // transfer. Bytes behind the frame are allowed and cut off.
    const bool whole = length <= kSimLinkPiece && length + kSimLinkOverhead <= transfer.size();
    const bool good = whole && SimLinkCrc32(transfer.first(kSimLinkHead + length)) ==
                                   platform::LoadLe32(transfer.data() + kSimLinkHead + length);
    if (!good) ++counters_.damagedIn;
    // The type byte is used even after a failed check: damaged data is answered with a NAK, and a
    // damaged answer makes a waiting frame go out again.
    switch (type) {
    case kSimLinkMore:
    case kSimLinkLast:
        if (!good) {
            Answer(kSimLinkNak);
            return;
        }
        ++counters_.framesIn;
        TakeData(transfer.first(length + kSimLinkOverhead), messages);
        return;
    case kSimLinkNak:
    case kSimLinkAck:
        TakeAnswer(type, !good);
        return;
    default:
        return;
    }
}

void SimLinkPeer::TakeData(std::span<const std::uint8_t> frame,
                           std::vector<std::vector<std::uint8_t>>* messages)
{
    const std::uint8_t type = frame[0];
    const std::uint16_t sequence = platform::LoadLe16(frame.data() + 3);
    const auto payload = frame.subspan(kSimLinkHead, frame.size() - kSimLinkOverhead);
    const auto same = [&frame](const std::vector<std::uint8_t>& other) {
        return std::equal(frame.begin(), frame.end(), other.begin(), other.end());
    };
    // Stands before the duplicate tests and leaves the receive state alone, so the repeated frame
    // is then judged as if it came for the first time.
    if (Take(faults_.nakFrames)) {
        Answer(kSimLinkNak);
        return;
    }
    // A frame sent again because its ACK went astray: answered, taken once.
    if (lastSequence_ != 0 && same(lastFrame_)) {
        ++counters_.duplicatesIn;
        Answer(kSimLinkAck);
        return;
    }
    // Between messages lastSequence_ is 0, so a repeated last frame is compared with the one kept
    // from the finished message. A single-frame message has sequence 1, and an equal frame may be
    // a new message with the same bytes, so it is let through.
    if (lastSequence_ == 0 && lastMessageSequence_ > 1 && same(lastMessageFrame_)) {
        ++counters_.repeatsOfLastIn;
        Answer(kSimLinkAck);
        return;
    }
    if (sequence == 1) {
        assembling_.clear();
    } else if (sequence != lastSequence_ + 1) {
        ++counters_.outOfSequenceIn;
        return;
    }
    if (assembling_.size() + payload.size() > kCapacity) {
        ++counters_.overflowsIn;
        // With the sequence back at 0, the rest of this message is dropped as out of sequence
        // until a frame 1 starts a new one.
        assembling_.clear();
        lastSequence_ = 0;
        lastMessageSequence_ = 0;
        return;
    }
    assembling_.insert(assembling_.end(), payload.begin(), payload.end());
    lastSequence_ = sequence;
    lastFrame_.assign(frame.begin(), frame.end());
    Answer(kSimLinkAck);
    if (type != kSimLinkLast) return;
    ++counters_.messagesIn;
    lastMessageSequence_ = lastSequence_;
    lastMessageFrame_ = lastFrame_;
    lastSequence_ = 0;
    if (messages) messages->push_back(std::move(assembling_));
    assembling_.clear();
}

void SimLinkPeer::Answer(std::uint8_t type)
{
    if (type == kSimLinkAck && Take(faults_.dropAcks)) {
        ++counters_.acksDropped;
        return;
    }
    std::vector<std::uint8_t> frame = SimLinkFrame(type, 0, {});
    // Changing the last byte breaks the CRC. A duplicate is copied after this, so both copies
    // carry the damage.
    if (Take(faults_.damageAnswers)) {
        frame.back() ^= 0x5A;
        ++counters_.answersDamaged;
    }
    ++(type == kSimLinkAck ? counters_.acksOut : counters_.naksOut);
    if (type == kSimLinkAck && Take(faults_.duplicateAcks)) {
        ++counters_.acksDuplicated;
        immediate_.push_back(frame);
    }
    immediate_.push_back(std::move(frame));
}

// ---------------------------------------------------------------------------------------------
// Sending

void SimLinkPeer::TakeAnswer(std::uint8_t type, bool damaged)
{
    if (!damaged) ++(type == kSimLinkAck ? counters_.acksIn : counters_.naksIn);
    // An answer counts only while a frame waits for it; the second copy of a duplicated ACK can
    // end here.
    if (state_ != SendState::Waiting) {
        ++counters_.strayAnswersIn;
        return;
    }
    const bool lastFrame = frame_[0] == kSimLinkLast;
    // The ignore faults stand last, so they are used up only by an intact ACK. frame_ is kept, and
    // the repeat has the same bytes and sequence, which is how TakeData knows a duplicate.
    if (damaged || type == kSimLinkNak || Take(faults_.ignoreAnswers) ||
        (lastFrame && Take(faults_.ignoreLastFrameAnswers))) {
        state_ = SendState::Ready;
        resend_ = true;
        return;
    }
    offset_ += frame_.size() - kSimLinkOverhead;
    if (offset_ >= current_.size()) {
        ++counters_.messagesOut;
        current_.clear();
        state_ = SendState::Idle;
        return;
    }
    ++sequence_;
    BuildFrame();
    state_ = SendState::Ready;
}

void SimLinkPeer::Send(std::vector<std::uint8_t> message, ULONGLONG nowMs)
{
    if (message.empty()) return;
    queue_.push_back(std::move(message));
    if (state_ == SendState::Idle) StartNextMessage(nowMs);
}

void SimLinkPeer::StartNextMessage(ULONGLONG nowMs)
{
    if (queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    offset_ = 0;
    sequence_ = 1;
    startedMs_ = nowMs;
    BuildFrame();
    state_ = SendState::Ready;
}

void SimLinkPeer::BuildFrame()
{
    const std::size_t rest = current_.size() - offset_;
    const std::size_t piece = std::min(rest, kSimLinkPiece);
    // A rest of exactly one piece goes as the last frame. A message of two pieces and one byte
    // takes three frames, with sequences 1, 2 and 3.
    frame_ = SimLinkFrame(rest > kSimLinkPiece ? kSimLinkMore : kSimLinkLast, sequence_,
                          std::span(current_).subspan(offset_, piece));
    resend_ = false;
}

bool SimLinkPeer::NextTransfer(ULONGLONG nowMs, std::vector<std::uint8_t>* transfer, ULONGLONG* wakeMs)
{
    if (wakeMs) *wakeMs = 0;
    if (!immediate_.empty()) {
        *transfer = std::move(immediate_.front());
        immediate_.pop_front();
        return true;
    }
    if (state_ == SendState::Idle) StartNextMessage(nowMs);
    // The limit runs from the start of the message, and resends do not extend it. nowMs must not
    // run backwards, as the unsigned difference would wrap and look expired.
    if (state_ != SendState::Idle && nowMs - startedMs_ >= kGiveUpMs) {
        ++counters_.messagesAbandoned;
        current_.clear();
        state_ = SendState::Idle;
        StartNextMessage(nowMs);
    }
    if (state_ == SendState::Waiting) {
        // Tells the caller when to ask again if no answer comes; 0 means that there is no deadline
        // to wait for.
        if (wakeMs) *wakeMs = startedMs_ + kGiveUpMs;
        return false;
    }
    if (state_ != SendState::Ready) return false;
    *transfer = frame_;
    // Damages the copy alone, so a resend from frame_ goes out intact unless another count is
    // left.
    if (Take(faults_.damageFrames)) {
        transfer->back() ^= 0xA5;
        ++counters_.framesDamaged;
    }
    ++counters_.framesOut;
    if (resend_) ++counters_.framesResent;
    // A frame of 128 bytes is followed by a one-byte filler on the next call, one of 100 is not.
    // Receive ignores such fillers.
    if (frame_.size() % 64 == 0 && frame_.size() < 8192) immediate_.push_back({kSimLinkFiller});
    state_ = SendState::Waiting;
    return true;
}

bool SimLinkPeer::Idle() const
{
    // Looks at the sending side alone: a half-joined incoming message still counts as idle.
    return immediate_.empty() && queue_.empty() && state_ == SendState::Idle;
}

} // namespace diro::sim
