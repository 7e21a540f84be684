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
