#include "algorithm/preprocess/alg_crc32.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

const char kCheck[] = "123456789";

TEST(AlgCrc32, CheckValuesOfBothForms)
{
    EXPECT_EQ(algCrc32(kCheck, 9), 0xCBF43926u);
    // The calibration planes' form is the same register without the final inversion.
    EXPECT_EQ(preprocess_crc32(0xFFFFFFFF, kCheck, 9), 0x340BC6D9u);
    EXPECT_EQ(preprocess_crc32(0xFFFFFFFF, kCheck, 9), ~algCrc32(kCheck, 9));
    // Continuing from an intermediate value equals one run over the whole text.
    EXPECT_EQ(preprocess_crc32(preprocess_crc32(0xFFFFFFFF, kCheck, 4), kCheck + 4, 5), 0x340BC6D9u);
}

TEST(AlgCrc32, EmptyInput)
{
    EXPECT_EQ(algCrc32(kCheck, 0), 0u);
    EXPECT_EQ(preprocess_crc32(0x12345678, kCheck, 0), 0x12345678u);
    EXPECT_EQ(preprocess_crc32(0x12345678, kCheck, -5), 0x12345678u);
}

TEST(AlgCrc32, TableIsTheStandardReflectedOne)
{
    uint32_t table[256];
    buildCrc32Table(table);
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[128], 0xEDB88320u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
}

} // namespace
