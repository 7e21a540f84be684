// The per-thread scratch stack.
#include "algorithm/preprocess/alg_scratch.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kChunkBytes = size_t{512} << 10;
constexpr size_t kNoBlock = ~size_t{0};

// In front of every block, AlgScratchStack::kAlign bytes.
struct BlockHeader {
    size_t span;     // header and data, a multiple of kAlign
    size_t previous; // offset of the block below in the chunk, or kNoBlock
    bool given;
};
static_assert(sizeof(BlockHeader) <= AlgScratchStack::kAlign);

thread_local AlgScratchStack tStack;

} // namespace

AlgScratchStack::~AlgScratchStack()
{
    for (Chunk& c : chunks_)
        std::free(c.base);
}

void* AlgScratchStack::take(size_t bytes)
{
    if (bytes > ~size_t{0} / 2) return nullptr;
    const size_t span = kAlign + (bytes + kAlign - 1) / kAlign * kAlign;
    if (chunks_.empty() && !addChunk(0, span)) return nullptr;
    if (chunks_[top_].capacity - chunks_[top_].used < span) {
        const size_t next = chunks_[top_].used == 0 ? top_ : top_ + 1;
        if (next == chunks_.size() || chunks_[next].capacity < span) {
            if (!addChunk(next, span)) return nullptr;
        }
        top_ = next;
    }
    Chunk& c = chunks_[top_];
    auto* h = reinterpret_cast<BlockHeader*>(c.base + c.used);
    h->span = span;
    h->previous = c.last;
    h->given = false;
    c.last = c.used;
    c.used += span;
    return reinterpret_cast<uint8_t*>(h) + kAlign;
}

void AlgScratchStack::give(void* block)
{
    if (block == nullptr) return;
    reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - kAlign)->given = true;
    for (;;) {
        Chunk& c = chunks_[top_];
        if (c.used == 0) {
            if (top_ == 0) return;
            --top_;
            continue;
        }
        const auto* h = reinterpret_cast<const BlockHeader*>(c.base + c.last);
        if (!h->given) return;
        c.used = c.last;
        c.last = h->previous;
    }
}

size_t AlgScratchStack::bytesInUse() const
{
    size_t n = 0;
    for (const Chunk& c : chunks_)
        n += c.used;
    return n;
}

bool AlgScratchStack::addChunk(size_t at, size_t span)
{
    const size_t capacity = span > kChunkBytes ? span : kChunkBytes;
    void* base = std::aligned_alloc(kAlign, capacity);
    if (base == nullptr) return false;
    try {
        if (at < chunks_.size()) {
            std::free(chunks_[at].base);
            chunks_[at] = Chunk{static_cast<uint8_t*>(base), capacity, 0, kNoBlock};
        } else {
            chunks_.push_back(Chunk{static_cast<uint8_t*>(base), capacity, 0, kNoBlock});
        }
    } catch (const std::bad_alloc&) {
        std::free(base);
        return false;
    }
    return true;
}

// Under AddressSanitizer every block is a heap block of its own, so that the sanitizer sees its
// bounds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kOwnBlocks = true;
#else
constexpr bool kOwnBlocks = false;
#endif

void* algScratchTake(size_t bytes, bool zero)
{
    if (kOwnBlocks) return std::calloc(bytes != 0 ? bytes : 1, 1);
    void* p = tStack.take(bytes);
    if (p != nullptr && zero) std::memset(p, 0, bytes);
    return p;
}

void algScratchGive(void* block, size_t bytes)
{
    if (block == nullptr) return;
    explicit_bzero(block, bytes);
    if (kOwnBlocks)
        std::free(block);
    else
        tStack.give(block);
}
