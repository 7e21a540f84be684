/*
 * Exercises the byte FIFO and the linked list through their public functions, and through the
 * FIFO's own counters and storage. The FIFO tests own the buffer they pass in, so they can look at
 * the raw bytes and see where a write wrapped. The list tests run once for each creation
 * parameter, 0 and 1, on a new list from SetUp that TearDown destroys. Data popped from a list
 * belongs to the test, which releases it with gfree.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "driver/Common/Fifo.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/List.h"

namespace {

TEST(Fifo, SizeMustBePowerOfTwo)
{
    BYTE buffer[16];
    // Zero needs a check of its own: the usual test size & (size - 1) gives 0 for it, as for a
    // real power of two, while 12 & 11 gives 8.
    for (UINT32 size : {0u, 3u, 6u, 12u}) {
        EXPECT_EQ(FifoCreate(buffer, size), nullptr) << size;
    }
    // The size 8 is valid, so the null buffer alone causes the refusal.
    EXPECT_EQ(FifoCreate(nullptr, 8), nullptr);
    for (UINT32 size : {1u, 8u, 16u}) {
        Fifo* fifo = FifoCreate(buffer, size);
        ASSERT_NE(fifo, nullptr) << size;
        FifoDestroy(fifo);
    }
}

TEST(Fifo, WrapsAroundAndResetsWhenEmpty)
{
    std::array<BYTE, 8> buffer{};
    Fifo* fifo = FifoCreate(buffer.data(), 8);
    ASSERT_NE(fifo, nullptr);
    const BYTE first[6] = {1, 2, 3, 4, 5, 6};
    BYTE out[10] = {};
    ASSERT_EQ(FifoPut(fifo, first, 6), 6u);
    // Leaves two bytes stored at indexes 4 and 5, so the next write starts at index 6, two short
    // of the end.
    ASSERT_EQ(FifoGet(fifo, out, 4), 4u);
    EXPECT_EQ(FifoUsed(fifo), 2u);

    const BYTE second[5] = {7, 8, 9, 10, 11};
    ASSERT_EQ(FifoPut(fifo, second, 5), 5u);
    // Two bytes at the end of the buffer, three wrapped to its start.
    EXPECT_EQ(buffer[6], 7);
    EXPECT_EQ(buffer[7], 8);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(buffer[1], 10);
    EXPECT_EQ(buffer[2], 11);

    // Asks for more than is stored and gets the 7 bytes there are: four from indexes 4 to 7, then
    // three from 0 to 2.
    ASSERT_EQ(FifoGet(fifo, out, 10), 7u);
    const BYTE expected[7] = {5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(0, std::memcmp(out, expected, 7));
    // Without the reset on empty both counters would stand at 11, the number of bytes that went
    // through.
    EXPECT_EQ(fifo->in, 0u);
    EXPECT_EQ(fifo->out, 0u);
    FifoDestroy(fifo);
}

TEST(Fifo, FullAndEmptyRefuse)
{
    std::array<BYTE, 4> buffer{};
    Fifo* fifo = FifoCreate(buffer.data(), 4);
    ASSERT_NE(fifo, nullptr);
    const BYTE data[6] = {1, 2, 3, 4, 5, 6};
    BYTE out[6] = {};
    EXPECT_EQ(FifoGet(fifo, out, 6), 0u);
    EXPECT_EQ(FifoPut(fifo, data, 6), 4u); // only what fits
    EXPECT_EQ(FifoPut(fifo, data, 1), 0u);
    // A null destination is refused without consuming anything, which the unchanged count of 4
    // confirms.
    EXPECT_EQ(FifoGet(fifo, nullptr, 4), 0u);
    EXPECT_EQ(FifoUsed(fifo), 4u);
    EXPECT_EQ(FifoGet(fifo, out, 6), 4u);
    EXPECT_EQ(0, std::memcmp(out, data, 4));
    FifoDestroy(fifo);
}

TEST(Fifo, CountersWrapModulo32Bits)
{
    std::array<BYTE, 8> buffer{};
    Fifo* fifo = FifoCreate(buffer.data(), 8);
    ASSERT_NE(fifo, nullptr);
    // Equal counters mean empty at any value. Five bytes carry in past zero to 3, and 3 -
    // 0xFFFFFFFE is 5 in unsigned 32-bit arithmetic. The buffer index stays continuous across the
    // wrap because 2^32 is a multiple of the size 8.
    fifo->in = fifo->out = 0xFFFFFFFEu; // as after a long run without ever emptying
    const BYTE data[5] = {1, 2, 3, 4, 5};
    BYTE out[5] = {};
    ASSERT_EQ(FifoPut(fifo, data, 5), 5u);
    EXPECT_EQ(FifoUsed(fifo), 5u);
    ASSERT_EQ(FifoGet(fifo, out, 5), 5u);
    EXPECT_EQ(0, std::memcmp(out, data, 5));
    FifoDestroy(fifo);
}

struct Record {
    UINT32 id;
    UINT32 value;
};

// Ignores the length it is given, so both pointers must refer to whole Records.
BOOL SameId(const void* data, const void* key, UINT32)
{
    return static_cast<const Record*>(data)->id == static_cast<const Record*>(key)->id;
}

class ListTest : public ::testing::TestWithParam<INT32> {
protected:
    // The result is not checked here, so each test begins by asserting that list_ is not null.
    void SetUp() override { list_ = ListCreate(GetParam()); }
    void TearDown() override { ListDestroy(list_); }
    List* list_ = nullptr;
};

TEST_P(ListTest, PopsInPushOrderWithCopies)
{
    ASSERT_NE(list_, nullptr);
    Record r{1, 10};
    for (UINT32 i = 1; i <= 3; ++i) {
        // One variable serves all pushes: a list that kept the pointer would show the same record
        // three times.
        r = {i, i * 10};
        ASSERT_TRUE(ListPushBack(list_, &r, sizeof(r)));
    }
    r = {99, 99}; // the list keeps its own copies
    EXPECT_EQ(ListCount(list_), 3);
    for (UINT32 i = 1; i <= 3; ++i) {
        PVOID data = nullptr;
        UINT32 length = 0;
        ASSERT_TRUE(ListPopFront(list_, &data, &length));
        ASSERT_EQ(length, sizeof(Record));
        EXPECT_EQ(static_cast<Record*>(data)->id, i);
        EXPECT_EQ(static_cast<Record*>(data)->value, i * 10);
        gfree(data);
    }
    PVOID data = nullptr;
    EXPECT_FALSE(ListPopFront(list_, &data, nullptr));
    EXPECT_TRUE(ListIsEmpty(list_));
}

TEST_P(ListTest, FindAndRemoveWithComparer)
{
    ASSERT_NE(list_, nullptr);
    // Two records share id 2 but differ in value, so the value tells which of them a search found.
    const Record records[] = {{1, 10}, {2, 20}, {3, 30}, {2, 21}};
    for (const auto& r : records)
        ASSERT_TRUE(ListPushBack(list_, &r, sizeof(r)));

    // The comparer matches by id only: the first record with id 2 is found, whatever its value.
    Record key{2, 0};
    Record found{};
    ASSERT_TRUE(ListFind(list_, &key, sizeof(key), SameId, &found));
    EXPECT_EQ(found.value, 20u);
    // The default comparer needs the whole record to match.
    EXPECT_FALSE(ListFind(list_, &key, sizeof(key), nullptr, &found));
    // Equals the fourth record byte for byte, so the default comparer has to pass over {2, 20}.
    key = {2, 21};
    ASSERT_TRUE(ListFind(list_, &key, sizeof(key), nullptr, &found));
    EXPECT_EQ(found.value, 21u);

    key = {2, 0};
    ASSERT_TRUE(ListRemove(list_, &key, sizeof(key), SameId));
    ASSERT_TRUE(ListFind(list_, &key, sizeof(key), SameId, &found));
    EXPECT_EQ(found.value, 21u); // the second one is now the first
    ASSERT_TRUE(ListRemove(list_, &key, sizeof(key), SameId));
    EXPECT_FALSE(ListRemove(list_, &key, sizeof(key), SameId));

    // The remaining order is intact at both ends.
    std::vector<UINT32> ids;
    PVOID data = nullptr;
    // The removed records were the second and the last, so this walk crosses a link joined in the
    // middle and ends at a tail that was replaced.
    while (ListPopFront(list_, &data, nullptr)) {
        ids.push_back(static_cast<Record*>(data)->id);
        gfree(data);
    }
    EXPECT_EQ(ids, (std::vector<UINT32>{1, 3}));
}

TEST_P(ListTest, LengthIsPartOfTheMatch)
{
    ASSERT_NE(list_, nullptr);
    const char text[] = "abcdef";
    // Stores six bytes without the terminator; the zeroed out buffer supplies the one EXPECT_STREQ
    // needs.
    ASSERT_TRUE(ListPushBack(list_, text, 6));
    char out[8] = {};
    // Here the key is a prefix of the stored data, and in the removal below the stored data is a
    // prefix of the key. Comparing just the shorter length would accept both.
    EXPECT_FALSE(ListFind(list_, "abc", 3, nullptr, out));
    EXPECT_FALSE(ListRemove(list_, "abcdefg", 7, nullptr));
    EXPECT_TRUE(ListFind(list_, "abcdef", 6, nullptr, out));
    EXPECT_STREQ(out, "abcdef");
}

TEST_P(ListTest, RefusesBadArgumentsAndKeepsStateWhenMemoryRunsOut)
{
    ASSERT_NE(list_, nullptr);
    const UINT32 value = 5;
    EXPECT_FALSE(ListPushBack(nullptr, &value, 4));
    EXPECT_FALSE(ListPushBack(list_, nullptr, 4));
    EXPECT_FALSE(ListPushBack(list_, &value, 0));
    EXPECT_FALSE(ListPopFront(list_, nullptr, nullptr));

    // The node can be allocated but not the copy: nothing is linked and nothing leaks.
    GallocInjectFailures(1, 1);
    EXPECT_FALSE(ListPushBack(list_, &value, 4));
    // The arguments are how many allocations to let through and how many to fail after that, so
    // this time the first allocation of the push fails.
    GallocInjectFailures(0, 1);
    EXPECT_FALSE(ListPushBack(list_, &value, 4));
    // Turns the injection off, or the push below could fail too.
    GallocInjectFailures(0, 0);
    EXPECT_EQ(ListCount(list_), 0);
    EXPECT_TRUE(ListPushBack(list_, &value, 4));
    EXPECT_EQ(ListCount(list_), 1);
}

INSTANTIATE_TEST_SUITE_P(LockedAndUnlocked, ListTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Locked" : "Unlocked"; });

} // namespace
