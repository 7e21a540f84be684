#include "algorithm/preprocess/alg_scratch.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Taken {
    uint8_t* p;
    size_t bytes;
    uint8_t fill;
};

// Blocks of mixed sizes (one larger than a chunk), written through, given back in an order
// other than the reverse one: none overlaps another, and the stack is empty at the end.
TEST(AlgScratchStack, BlocksStayApartAndAreGivenBackInAnyOrder)
{
    AlgScratchStack stack;
    const size_t sizes[] = {1, 63, 64, 65, 19600, 0, 39200, 1u << 20, 7, 300000, 300000, 12};
    std::vector<Taken> taken;
    uint8_t fill = 1;
    for (const size_t n : sizes) {
        auto* p = static_cast<uint8_t*>(stack.take(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % AlgScratchStack::kAlign, 0u) << n;
        std::fill(p, p + n, fill);
        taken.push_back({p, n, fill++});
    }
    for (const Taken& t : taken)
        EXPECT_EQ(std::count(t.p, t.p + t.bytes, t.fill), static_cast<std::ptrdiff_t>(t.bytes)) << t.bytes;
    EXPECT_GT(stack.bytesInUse(), 0u);
    for (const size_t k : {3u, 0u, 11u, 5u, 9u, 1u, 10u, 2u, 7u, 4u, 8u, 6u})
        stack.give(taken[k].p);
    EXPECT_EQ(stack.bytesInUse(), 0u);
}

TEST(AlgScratchStack, GivenTopIsTakenAgain)
{
    AlgScratchStack stack;
    void* a = stack.take(1000);
    void* b = stack.take(1000);
    stack.give(b);
    EXPECT_EQ(stack.take(900), b);
    // A block below the top is only marked: the top keeps its place until it goes too.
    stack.give(a);
    EXPECT_NE(stack.take(10), a);
}

// What blocks taken after a mark held is zero after wipeReached, over every chunk they reached;
// a block taken before the mark keeps its bytes.
TEST(AlgScratchStack, WipeReachedZeroesWhatTheMarkedCallTook)
{
    AlgScratchStack stack;
    auto* before = static_cast<uint8_t*>(stack.take(100));
    std::fill(before, before + 100, 0x11);
    stack.mark();
    std::vector<std::pair<uint8_t*, size_t>> blocks;
    for (const size_t n : {size_t{300}, size_t{400000}, size_t{700000}, size_t{64}}) {
        auto* p = static_cast<uint8_t*>(stack.take(n));
        ASSERT_NE(p, nullptr);
        std::fill(p, p + n, 0xEE);
        blocks.push_back({p, n});
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        stack.give(it->first);
    stack.wipeReached();
    for (const auto& [p, n] : blocks)
        EXPECT_EQ(std::count(p, p + n, 0), static_cast<std::ptrdiff_t>(n)) << n;
    EXPECT_EQ(std::count(before, before + 100, 0x11), 100);
    stack.give(before);
    EXPECT_EQ(stack.bytesInUse(), 0u);
}

// Inside a scope, arrays are given back unwiped and the scope's end wipes them; either way a
// later zero-filled array starts at zero.
TEST(AlgScratch, ScopesNestAndWipeAtTheOutermostEnd)
{
    {
        const AlgScratchScope outer;
        {
            const AlgScratchScope inner;
            AlgScratch<uint8_t> s(5000, kAlgUninitialised);
            ASSERT_TRUE(s);
            std::fill(s.get(), s.get() + 5000, 0x77);
        }
        AlgScratch<uint8_t> z(5000);
        ASSERT_TRUE(z);
        EXPECT_EQ(std::count(z.get(), z.get() + 5000, 0), 5000);
    }
}

TEST(AlgScratch, ZeroFilledUnlessAskedOtherwise)
{
    {
        AlgScratch<uint32_t> s(100);
        ASSERT_TRUE(s);
        for (size_t i = 0; i < 100; ++i)
            s[i] = 0xDEADBEEF;
    }
    AlgScratch<uint32_t> again(100);
    ASSERT_TRUE(again);
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(again[i], 0u) << i;
    AlgScratch<uint16_t> raw(50, kAlgUninitialised);
    EXPECT_TRUE(raw);
}

} // namespace
