// Zero-filled scratch arrays of the algorithm library that are wiped when released (they hold
// image-derived data).
#pragma once

#include <cstddef>
#include <cstdlib>

#include "algorithm/preprocess/alg_image.h"

template <typename T> class AlgScratch {
public:
    explicit AlgScratch(size_t count) : ptr_(static_cast<T*>(std::calloc(count != 0 ? count : 1, sizeof(T))))
    {
    }
    ~AlgScratch() { algWipeFree(ptr_); }
    AlgScratch(const AlgScratch&) = delete;
    AlgScratch& operator=(const AlgScratch&) = delete;

    explicit operator bool() const { return ptr_ != nullptr; }
    T* get() const { return ptr_; }
    T& operator[](size_t i) const { return ptr_[i]; }

private:
    T* ptr_;
};
