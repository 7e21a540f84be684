// Scratch arrays of the algorithm library. They hold image-derived data, so each is wiped when it
// is given back. They come from a per-thread stack of memory that the stages of one call share:
// taking an array costs a pointer bump rather than an allocation, the memory stays with the
// thread for its next call, and an array is wiped over its own size only.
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

private:
    struct Chunk {
        uint8_t* base;
        size_t capacity;
        size_t used;
        size_t last; // offset of the top block
    };
    // A chunk of at least `span` bytes at index `at`, replacing an empty, smaller one there.
    bool addChunk(size_t at, size_t span);
    std::vector<Chunk> chunks_;
    size_t top_ = 0; // chunks above it are empty
};

// Bytes of `bytes` from the calling thread's scratch stack, 64-byte aligned and zero-filled when
// `zero`; null when out of memory. Blocks are given back in any order; the stack shrinks back
// over every block at its top that was given back.
void* algScratchTake(size_t bytes, bool zero);
// Wipes the block (its `bytes`) and gives it back; null is ignored.
void algScratchGive(void* block, size_t bytes);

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
