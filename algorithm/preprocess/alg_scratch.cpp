// The per-thread scratch stack.
#include "algorithm/preprocess/alg_scratch.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Hands out scratch blocks by advancing an offset in large chunks, each block behind a header that
// links it to the one below. Giving a block back marks its header, and the stack then pops marked
// blocks off its top. The outermost AlgScratchScope marks the level on opening and wipes what was
// reached above it on closing; without a scope, each block is wiped as it is given back. The stack
// and the scope depth belong to one thread, so a block must be given back on the thread that took
// it.
constexpr size_t kChunkBytes = size_t{512} << 10;
constexpr size_t kNoBlock = ~size_t{0};

// In front of every block, AlgScratchStack::kAlign bytes.
struct BlockHeader {
    size_t span;     // header and data, a multiple of kAlign
    size_t previous; // offset of the block below in the chunk, or kNoBlock
    bool given;
};
// The header has to fit in one alignment unit, as the data starts exactly kAlign bytes behind it.
static_assert(sizeof(BlockHeader) <= AlgScratchStack::kAlign);

thread_local AlgScratchStack tStack;
thread_local uint32_t tScopeDepth = 0;

} // namespace

// Inside a scope a chunk may hold given-back blocks not yet wiped: a chunk is wiped over what it
// reached before its memory goes back.
static void releaseChunk(uint8_t* base, size_t reached)
{
    explicit_bzero(base, reached);
    std::free(base);
}

AlgScratchStack::~AlgScratchStack()
{
    // A mark sets reached to 0 in the chunks below it though they may still hold blocks, so the
    // larger of the two is wiped.
    for (Chunk& c : chunks_)
        releaseChunk(c.base, c.reached > c.used ? c.reached : c.used);
}

void* AlgScratchStack::take(size_t bytes)
{
    // Keeps the rounding below from overflowing. A request for 100 bytes then spans 64 + 128 =
    // 192.
    if (bytes > ~size_t{0} / 2) return nullptr;
    const size_t span = kAlign + (bytes + kAlign - 1) / kAlign * kAlign;
    if (chunks_.empty() && !addChunk(0, span)) return nullptr;
    if (chunks_[top_].capacity - chunks_[top_].used < span) {
        // An empty top chunk that is too small is replaced where it stands; one in use is left,
        // and the next chunk is tried.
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
    if (c.used > c.reached) c.reached = c.used;
    return reinterpret_cast<uint8_t*>(h) + kAlign;
}

void AlgScratchStack::give(void* block)
{
    if (block == nullptr) return;
    reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - kAlign)->given = true;
    for (;;) {
        Chunk& c = chunks_[top_];
        // Tested before the header is read: an empty chunk's last is kNoBlock, which is no offset.
        // The search then goes on in the chunk below.
        if (c.used == 0) {
            if (top_ == 0) return;
            --top_;
            continue;
        }
        const auto* h = reinterpret_cast<const BlockHeader*>(c.base + c.last);
        // With A, B and C taken in turn, giving B stops here because C is still held; giving C
        // later pops both C and B.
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

void AlgScratchStack::mark()
{
    markChunk_ = top_;
    markUsed_ = chunks_.empty() ? 0 : chunks_[top_].used;
    for (size_t k = 0; k < chunks_.size(); ++k)
        chunks_[k].reached = k == markChunk_ ? markUsed_ : 0;
}

void AlgScratchStack::wipeReached()
{
    // Blocks taken since the mark must have been given back by now, because their headers and
    // contents are zeroed too.
    for (size_t k = markChunk_; k < chunks_.size(); ++k) {
        Chunk& c = chunks_[k];
        const size_t from = k == markChunk_ ? markUsed_ : 0;
        if (c.reached > from) explicit_bzero(c.base + from, c.reached - from);
        c.reached = from;
    }
}

bool AlgScratchStack::addChunk(size_t at, size_t span)
{
    // Both sizes are multiples of kAlign, as aligned_alloc expects.
    const size_t capacity = span > kChunkBytes ? span : kChunkBytes;
    void* base = std::aligned_alloc(kAlign, capacity);
    if (base == nullptr) return false;
    try {
        if (at < chunks_.size()) {
            releaseChunk(chunks_[at].base, chunks_[at].reached);
            chunks_[at] = Chunk{static_cast<uint8_t*>(base), capacity, 0, kNoBlock, 0};
        } else {
            chunks_.push_back(Chunk{static_cast<uint8_t*>(base), capacity, 0, kNoBlock, 0});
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
    // A request for no bytes still asks for one, since malloc(0) may return null, which callers
    // read as out of memory.
    if (kOwnBlocks)
        return zero ? std::calloc(bytes != 0 ? bytes : 1, 1) : std::malloc(bytes != 0 ? bytes : 1);
    void* p = tStack.take(bytes);
    if (p != nullptr && zero) std::memset(p, 0, bytes);
    return p;
}

void algScratchGive(void* block, size_t bytes)
{
    if (block == nullptr) return;
    if (kOwnBlocks) {
        explicit_bzero(block, bytes);
        std::free(block);
        return;
    }
    if (tScopeDepth == 0) explicit_bzero(block, bytes);
    tStack.give(block);
}

AlgScratchScope::AlgScratchScope()
{
    if (tScopeDepth++ == 0 && !kOwnBlocks) tStack.mark();
}

AlgScratchScope::~AlgScratchScope()
{
    if (--tScopeDepth == 0 && !kOwnBlocks) tStack.wipeReached();
}
