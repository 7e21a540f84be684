// Runtime choice of instruction sets: the library runs on any x86-64 processor, and a function
// marked here also gets a clone for processors with the instructions named, which the loader
// picks on the first call (through an indirect function).
#pragma once

// GCC only: clang (the fuzzing build) does not clone function templates. Not under
// ThreadSanitizer: the loader runs the clones' resolvers before its run-time is set up. Not with
// DIRO_NO_CLONES, the build that tests the code every x86-64 processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(DIRO_NO_CLONES)
// For the bit counts of the code distances: POPCNT.
#define DIRO_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
// For loops over arrays that vector units run much wider with AVX2 (x86-64-v3).
#define DIRO_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define DIRO_POPCOUNT_CLONES
#define DIRO_VECTOR_CLONES
#endif
