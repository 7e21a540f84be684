// The random-number source: what it draws from the platform's provider, the key container it
// creates once, and the line and result of each failing provider call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/DIRO/genrandom.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

// A provider with one key container that may not exist yet, and calls that fail on request.
struct FakeProvider {
    bool containerExists = false;
    DWORD acquireError = 0;   // the first acquire fails with it (unless 0)
    bool createFails = false; // an acquire with CRYPT_NEWKEYSET fails
    bool generateFails = false;
    bool releaseFails = false;
    std::vector<DWORD> acquireFlags;
    std::u16string container;
    std::vector<DWORD> generateLengths;
    int open = 0; // handles acquired and not released
};
FakeProvider* gFake = nullptr;

BOOL FakeAcquire(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags)
{
    gFake->acquireFlags.push_back(flags);
    gFake->container = container != nullptr ? container : u"";
    if (providerName != nullptr || type != PROV_RSA_FULL) {
        SetLastError(NTE_BAD_PROV_TYPE);
        return FALSE;
    }
    if (gFake->acquireFlags.size() == 1 && gFake->acquireError != 0) {
        SetLastError(gFake->acquireError);
        return FALSE;
    }
    if (flags == CRYPT_NEWKEYSET) {
        if (gFake->createFails) {
            SetLastError(NTE_BAD_FLAGS);
            return FALSE;
        }
        gFake->containerExists = true;
    } else if (!gFake->containerExists) {
        SetLastError(NTE_BAD_KEYSET);
        return FALSE;
    }
    *provider = 0x5151;
    ++gFake->open;
    return TRUE;
}

BOOL FakeGenerate(HCRYPTPROV provider, DWORD length, BYTE* buffer)
{
    gFake->generateLengths.push_back(length);
    if (provider != 0x5151 || gFake->generateFails) return FALSE;
    std::fill(buffer, buffer + length, 0x3C);
    return TRUE;
}

BOOL FakeRelease(HCRYPTPROV provider, DWORD flags)
{
    if (provider != 0x5151 || flags != 0 || gFake->releaseFails) return FALSE;
    --gFake->open;
    return TRUE;
}

class GenRandomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gGenRandomProvider;
        gFake = &fake;
    }
    void TearDown() override
    {
        gGenRandomProvider = saved_;
        gFake = nullptr;
    }
    void UseFake() { gGenRandomProvider = {FakeAcquire, FakeGenerate, FakeRelease}; }

    FakeProvider fake;

private:
    GenRandomProvider saved_{};
};

// The platform's provider fills exactly the bytes asked for.
TEST_F(GenRandomTest, FillsExactlyTheAskedBytes)
{
    for (UINT32 length : {2u, 33u}) {
        SCOPED_TRACE(length);
        std::vector<BYTE> buffer(length + 16, 0xA5);
        DebugCapture log;
        ASSERT_EQ(generate_random(buffer.data(), length), 0);
        EXPECT_TRUE(log.Contains("exit with ret:0"));
        EXPECT_TRUE(std::all_of(buffer.begin() + length, buffer.end(), [](BYTE b) { return b == 0xA5; }))
            << "nothing past the asked bytes is written";
        if (length > 32) { // 33 bytes all left as they were would be a 2^-264 chance
            EXPECT_FALSE(
                std::all_of(buffer.begin(), buffer.begin() + length, [](BYTE b) { return b == 0xA5; }));
        }
    }
}

// The first call on a machine without the container creates it; later calls find it.
TEST_F(GenRandomTest, CreatesTheKeyContainerOnce)
{
    UseFake();
    BYTE bytes[2] = {};
    ASSERT_EQ(generate_random(bytes, 2), 0);
    EXPECT_EQ(fake.acquireFlags, (std::vector<DWORD>{0, CRYPT_NEWKEYSET}));
    EXPECT_EQ(fake.container, u"NXKeyContainer");
    EXPECT_EQ(fake.generateLengths, std::vector<DWORD>{2});
    EXPECT_EQ(bytes[0], 0x3C);
    EXPECT_EQ(bytes[1], 0x3C);
    ASSERT_EQ(generate_random(bytes, 2), 0);
    EXPECT_EQ(fake.acquireFlags, (std::vector<DWORD>{0, CRYPT_NEWKEYSET, 0}));
    EXPECT_EQ(fake.open, 0) << "every handle is released";
}

TEST_F(GenRandomTest, EachFailingCallHasItsLine)
{
    const struct {
        const char* line;
        DWORD acquireError;
        bool createFails, generateFails, releaseFails;
        std::vector<DWORD> acquires;
        size_t generates;
    } cases[] = {
        {"Could not create a new key container.",
         NTE_BAD_KEYSET,
         true,
         false,
         false,
         {0, CRYPT_NEWKEYSET},
         0},
        {"A cryptographic service handle could not be acquired.",
         NTE_BAD_PROV_TYPE,
         false,
         false,
         false,
         {0},
         0},
        {"Error during CryptGenRandom.", 0, false, true, false, {0}, 1},
        {"The handle could not be released.", 0, false, false, true, {0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake = {};
        fake.containerExists = c.acquireError == 0;
        fake.acquireError = c.acquireError;
        fake.createFails = c.createFails;
        fake.generateFails = c.generateFails;
        fake.releaseFails = c.releaseFails;
        UseFake();
        BYTE bytes[2] = {};
        DebugCapture log;
        EXPECT_EQ(generate_random(bytes, 2), -1);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_EQ(fake.acquireFlags, c.acquires);
        EXPECT_EQ(fake.generateLengths.size(), c.generates);
        // A failed generation still releases the handle it had.
        if (c.generateFails) {
            EXPECT_EQ(fake.open, 0);
        }
        if (c.generates != 0) {
            EXPECT_TRUE(log.Contains("exit with ret:-1"));
        }
    }
}

} // namespace
