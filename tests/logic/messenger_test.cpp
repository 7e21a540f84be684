// The messenger registry and the factory-test handler chain.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/DIRO/MessengerHandler.h"
#include "support/debug_capture.h"

namespace {

// Also serves as the write position in gOrder, so the two must be reset together, as SetUp does.
int gCalls = 0;
// Entry n tells which callback ran as number n: 1 for CountingCallback, 2 for SecondCallback, 0
// for none. The modulo in the callbacks keeps writes in bounds, but a fifth call would overwrite
// entry 0.
int gOrder[4] = {};

void CountingCallback(void*)
{
    gOrder[gCalls % 4] = 1;
    ++gCalls;
}

void SecondCallback(void*)
{
    gOrder[gCalls % 4] = 2;
    ++gCalls;
}

void DestroyingCallback(void*)
{
    ++gCalls;
    MessengerDestroy();
}

// The registry, the chain and the log context are global, so each test has to leave them as it
// found them. Some tests end with the registry or chain already gone, so TearDown relies on both
// destroy calls accepting that.
class MessengerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCalls = 0;
        std::memset(gOrder, 0, sizeof(gOrder));
        saved_ = gLogContext;
        gLogContext = &gDefaultLogContext;
    }
    void TearDown() override
    {
        MessengerDestroy();
        ChainDestroy();
        gLogContext = saved_;
    }
    LogContext* saved_ = nullptr;
};

TEST_F(MessengerTest, PostWithoutRegistryDoesNothingAndCreatesNone)
{
    ASSERT_FALSE(MessengerExists());
    MessengerPost(MESSENGER_ID_PERFORMANCE_CAPTURE, nullptr);
    EXPECT_FALSE(MessengerExists());
}

TEST_F(MessengerTest, CallbacksRunInRegistrationOrderAndDuplicatesTwice)
{
    MessengerRegistry* registry = MessengerGetInstance();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(MessengerGetInstance(), registry);
    MessengerRegister(registry, 7, CountingCallback);
    MessengerRegister(registry, 7, SecondCallback);
    MessengerRegister(registry, 7, CountingCallback);
    MessengerPost(8, nullptr); // no list: ignored
    EXPECT_EQ(gCalls, 0);
    MessengerPost(7, nullptr);
    EXPECT_EQ(gCalls, 3);
    EXPECT_EQ(gOrder[0], 1);
    EXPECT_EQ(gOrder[1], 2);
    EXPECT_EQ(gOrder[2], 1);
}

TEST_F(MessengerTest, CallbackThatDestroysTheRegistryEndsTheDispatch)
{
    MessengerRegistry* registry = MessengerGetInstance();
    MessengerRegister(registry, 5, DestroyingCallback);
    MessengerRegister(registry, 5, CountingCallback);
    // DestroyingCallback was registered first and so runs first. Once it returns, the dispatch
    // must not touch the list it was walking.
    MessengerPost(5, nullptr);
    EXPECT_EQ(gCalls, 1); // the callback behind it never ran
    EXPECT_FALSE(MessengerExists());
    // A later post finds nothing; a new registry starts empty.
    MessengerPost(5, nullptr);
    EXPECT_EQ(gCalls, 1);
    MessengerGetInstance();
    MessengerPost(5, nullptr);
    EXPECT_EQ(gCalls, 1);
}

TEST_F(MessengerTest, GlobalRegistrationHappensOnce)
{
    diro::test::DebugCapture capture;
    EXPECT_EQ(GlobalMessengerRegister(), 0u);
    EXPECT_EQ(GlobalMessengerRegister(), 0u);
    EXPECT_TRUE(capture.Contains("init already"));
    // The factory-test callback is there once: one post reaches it once.
    capture.Clear();
    // The null argument makes the callback log one line per call, so the number of matching lines
    // is the number of registrations.
    MessengerPost(MESSENGER_ID_IO_CONTROL, nullptr);
    EXPECT_EQ(capture.Matching("message argument is NULL").size(), 1u);
    // The cleanup message ends the chain and the registry.
    gChainHead = new ChainBase();
    MessengerPost(MESSENGER_ID_DRIVER_CLEANUP, nullptr);
    EXPECT_FALSE(MessengerExists());
    EXPECT_FALSE(ChainExists());
}

UINT32 gHandled = 0;
// Leaves the result alone, which the dispatch reports as TRUE; gHandled shows that the input
// reached the handler.
void OkHandler(WDFREQUEST, UINT32, void* input, void*, size_t*, UINT32*, UINT32)
{
    std::memcpy(&gHandled, input, 4);
}
void FailingHandler(WDFREQUEST, UINT32, void*, void*, size_t*, UINT32* result, UINT32)
{
    *result = 0;
}

TEST_F(MessengerTest, ChainAddsUniqueIdsAndDispatchesByTheInputId)
{
    EXPECT_FALSE(ChainAddHandler("early", OkHandler, 1)); // no head yet
    gChainHead = new ChainBase();
    EXPECT_TRUE(ChainAddHandler("ok", OkHandler, 0x10));
    EXPECT_TRUE(ChainAddHandler("fail", FailingHandler, 0x11));
    // A null handler is accepted here, yet dispatching 0x12 below returns FALSE.
    EXPECT_TRUE(ChainAddHandler("plain", nullptr, 0x12));
    EXPECT_TRUE(ChainAddHandler("a-name-that-is-longer-than-thirty-two-bytes", OkHandler, 0x13));
    EXPECT_FALSE(ChainAddHandler("again", OkHandler, 0x10));
    EXPECT_FALSE(ChainAddHandler("head", OkHandler, 0xFFFFFFFFu)); // the head carries -1

    struct Case {
        UINT32 id;
        BOOL result;
    } const cases[] = {{0x10, TRUE}, {0x11, FALSE}, {0x12, FALSE}, {0x99, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        UINT32 input = c.id;
        gHandled = 0;
        // The id is read from the input buffer: 0x10 reaches OkHandler, 0x11 fails through its
        // cleared result, and 0x99 matches no node.
        EXPECT_EQ(ChainDispatchGlobal(nullptr, 0, &input, nullptr, nullptr, 0), c.result);
        EXPECT_EQ(gHandled, c.id == 0x10 ? 0x10u : 0u);
    }
    // New nodes go to the tail and refused ones are not linked, so the last node is the one added
    // as 0x13.
    ChainBase* last = gChainHead;
    while (last->next != nullptr)
        last = last->next;
    // The name is cut to 32 bytes; the comparison covers exactly those and says nothing about a
    // terminator.
    EXPECT_EQ(std::memcmp(last->name, "a-name-that-is-longer-than-thirt", 32), 0);
    ChainDestroy(); // the sanitizer reports any node left behind
    EXPECT_FALSE(ChainExists());
}

} // namespace
