// Scratch arrays of the algorithm library. They come from a per-thread stack of memory that the
// stages of one call share: taking an array costs a pointer bump rather than an allocation, and
// the memory stays with the thread for its next call. They hold image-derived data, so the memory
// is wiped: each array when it is given back, or, inside an AlgScratchScope (which the library's
// entry points open), everything the call took at once when its scope closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithm/preprocess/alg_image.h"

// A stack of scratch blocks in chunks of memory that it keeps until it is destroyed. Blocks are
// kAlign-aligned and may be given back in any order; the stack shrinks back over every given
// block at its top. Neither zero-fills nor wipes (the functions below do).
class AlgScratchStack {
public:
    static constexpr size_t kAlign = 64;
    AlgScratchStack() = default;
    ~AlgScratchStack();
    AlgScratchStack(const AlgScratchStack&) = delete;
    AlgScratchStack& operator=(const AlgScratchStack&) = delete;
    // Null when out of memory.
    void* take(size_t bytes);
    void give(void* block);
    // Bytes of the blocks not yet popped off the stack, headers included; 0 once all were given back.
    size_t bytesInUse() const;
    // From a mark on, the stack records how far it reached; wipeReached zeroes every byte above the
    // mark that it reached since then (blocks below the mark stay as they are).
    void mark();
    void wipeReached();

private:
    struct Chunk {
        uint8_t* base;
        size_t capacity;
        size_t used;
        size_t last;    // offset of the top block
        size_t reached; // highest used since the mark
    };
    // A chunk of at least `span` bytes at index `at`, replacing an empty, smaller one there.
    bool addChunk(size_t at, size_t span);
    std::vector<Chunk> chunks_;
    size_t top_ = 0; // chunks above it are empty
    size_t markChunk_ = 0, markUsed_ = 0;
};

// Bytes of `bytes` from the calling thread's scratch stack, 64-byte aligned and zero-filled when
// `zero`; null when out of memory. Blocks are given back in any order; the stack shrinks back
// over every block at its top that was given back.
void* algScratchTake(size_t bytes, bool zero);
// Gives the block (of `bytes`) back, wiping it unless a scope is open; null is ignored.
void algScratchGive(void* block, size_t bytes);

// While one is open on the thread, given-back scratch is not wiped block by block; the outermost
// scope wipes all the memory its call took when it closes, once.
class AlgScratchScope {
public:
    AlgScratchScope();
    ~AlgScratchScope();
    AlgScratchScope(const AlgScratchScope&) = delete;
    AlgScratchScope& operator=(const AlgScratchScope&) = delete;
};

// Marks an array whose every element the caller writes before reading: it is not zero-filled.
struct AlgUninitialised {};
inline constexpr AlgUninitialised kAlgUninitialised{};

template <typename T> class AlgScratch {
public:
    // Zero-filled.
    explicit AlgScratch(size_t count) : bytes_((count != 0 ? count : 1) * sizeof(T))
    {
        ptr_ = static_cast<T*>(algScratchTake(bytes_, true));
    }
    AlgScratch(size_t count, AlgUninitialised) : bytes_((count != 0 ? count : 1) * sizeof(T))
    {
        ptr_ = static_cast<T*>(algScratchTake(bytes_, false));
    }
    ~AlgScratch() { algScratchGive(ptr_, bytes_); }
    AlgScratch(const AlgScratch&) = delete;
    AlgScratch& operator=(const AlgScratch&) = delete;

    explicit operator bool() const { return ptr_ != nullptr; }
    T* get() const { return ptr_; }
    T& operator[](size_t i) const { return ptr_[i]; }

private:
    size_t bytes_;
    T* ptr_;
};

// A working image whose pixels are scratch: its header is the object's own. It is never handed to
// destroyImage, nor to a call that may re-create it (callers keep its size and type).
class AlgScratchImage {
public:
    // Types kAlgType8, kAlgType16 and kAlgType32.
    AlgScratchImage(uint32_t cols, uint32_t rows, uint32_t type)
        : pixels_(static_cast<size_t>(cols) * rows * type, kAlgUninitialised),
          header_{cols, rows, cols * type, cols * rows * type, type, pixels_.get()}
    {
    }
    AlgScratchImage(const AlgScratchImage&) = delete;
    AlgScratchImage& operator=(const AlgScratchImage&) = delete;
    explicit operator bool() const { return static_cast<bool>(pixels_); }
    AlgImage* get() { return pixels_ ? &header_ : nullptr; }

private:
    AlgScratch<uint8_t> pixels_;
    AlgImage header_;
};
