/*
 * Checks the life of a named key container, random bytes drawn through a provider handle, and the
 * wiping of memory. A container has to be created before it can be opened and outlives the handle
 * that created it, so the steps of the first test depend on their order. Guard bytes beside the
 * buffers show writes outside the requested range.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/memory.h"

namespace {

TEST(Crypto, ANamedContainerIsCreatedOnceAndFoundLater)
{
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextW(&provider, u"NXKeyContainer", nullptr, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    ASSERT_TRUE(CryptAcquireContextW(&provider, u"NXKeyContainer", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    ASSERT_TRUE(CryptAcquireContextW(&provider, u"NXKeyContainer", nullptr, PROV_RSA_FULL, 0));
    // The failed call must leave the handle from the line above in place, because the release
    // below still needs it.
    EXPECT_FALSE(CryptAcquireContextW(&provider, u"NXKeyContainer", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    BYTE byte = 0;
    EXPECT_FALSE(CryptGenRandom(provider, 1, &byte)); // released
}

TEST(Crypto, RandomBytesFillTheBufferAndDiffer)
{
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    std::array<BYTE, 256> a;
    std::array<BYTE, 256> b;
    a.fill(0xAA);
    b.fill(0xAA);
    // The last byte is left out of the request as a guard. Of the 255 random bytes about one is
    // 0xAA by chance, so a count of 16 or more means part of the buffer was not filled.
    ASSERT_TRUE(CryptGenRandom(provider, static_cast<DWORD>(a.size() - 1), a.data()));
    ASSERT_TRUE(CryptGenRandom(provider, static_cast<DWORD>(b.size() - 1), b.data()));
    EXPECT_NE(a, b);
    // Filled to the length, and not one byte further.
    EXPECT_LT(std::count(a.begin(), a.end() - 1, 0xAA), 16);
    EXPECT_EQ(a.back(), 0xAA);
    BYTE two[3] = {0, 0, 0x5A};
    ASSERT_TRUE(CryptGenRandom(provider, 2, two));
    EXPECT_EQ(two[2], 0x5A);
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
}

TEST(Memory, SecureZeroWipesExactlyTheRange)
{
    std::array<BYTE, 8> data;
    data.fill(0x77);
    EXPECT_EQ(SecureZeroMemory(data.data() + 1, 6), data.data() + 1);
    EXPECT_EQ(data, (std::array<BYTE, 8>{0x77, 0, 0, 0, 0, 0, 0, 0x77}));
    platform::SecureZero(nullptr, 4); // nothing to wipe, no crash
}

} // namespace
