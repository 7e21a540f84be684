/*
 * Exercises service status notifications end to end: a test declares a service by name, opens it
 * through the manager handle from SetUp, registers a notification block, and moves the service to
 * a new state with ServiceSetState. Delivery happens on another thread, so ServiceWaitDelivered
 * has to come between a state change and the checks; without it, a count of zero would prove
 * nothing. The block carries a pointer to a record on the test's stack, which the callback fills
 * in, so both must stay alive until delivery is over.
 */
#include "platform/service.h"

#include "platform/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The callback thread writes these fields and the test thread reads them. `thread` is not atomic:
// it is written before the increment of `calls`, and the test reads `calls` first, which orders
// the two accesses.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<DWORD> lastState{0};
    std::atomic<DWORD> lastTriggered{0};
    std::thread::id thread;
};

void CountingCallback(PVOID parameter)
{
    auto* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
    auto* counter = static_cast<Counter*>(notify->pContext);
    counter->lastState = notify->ServiceStatus.dwCurrentState;
    counter->lastTriggered = notify->dwNotificationTriggered;
    counter->thread = std::this_thread::get_id();
    ++counter->calls;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests declare the same name "Svc" and expect success, while a duplicate declaration is
        // refused, so earlier declarations must be gone before the test body runs.
        platform::ServiceResetForTest();
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override
    {
        // `service` stays null in tests that never open one or that close their own handle.
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        // Drains outstanding deliveries so that a late callback cannot run into the next test.
        platform::ServiceWaitDelivered();
    }
    // Returns a zeroed block by value. The caller must register the address of its own copy and
    // keep that copy and the counter in place until delivery is done.
    SERVICE_NOTIFYW Block(Counter* counter)
    {
        SERVICE_NOTIFYW block{};
        block.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
        block.pfnNotifyCallback = CountingCallback;
        block.pContext = counter;
        return block;
    }
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

TEST_F(ServiceTest, OpenRefusals)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"Known"));
    EXPECT_FALSE(platform::ServiceDeclare(u"KNOWN")) << "names ignore case";

    // Clears the error so that the code read below can only come from the failed open.
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(manager, u"Missing", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // A third spelling still finds the service, so lookup ignores case just as the declaration
    // does.
    SC_HANDLE known = OpenServiceW(manager, u"kNoWn", SERVICE_QUERY_STATUS);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(OpenServiceW(known, u"Known", SERVICE_QUERY_STATUS), nullptr) << "a service is no manager";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseServiceHandle(known));
    // Nothing is opened between the two closes, so the second one meets a handle value that is no
    // longer in use.
    EXPECT_FALSE(CloseServiceHandle(known));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(OpenSCManagerW(nullptr, u"Elsewhere", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, NotifyRefusals)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"Svc"));
    // Has the start right only, so the handle is good and just the missing query right can cause
    // the refusal.
    SC_HANDLE noQuery = OpenServiceW(manager, u"Svc", SERVICE_START);
    service = OpenServiceW(manager, u"Svc", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    Counter counter;
    SERVICE_NOTIFYW good = Block(&counter);
    SERVICE_NOTIFYW badVersion = good;
    badVersion.dwVersion = 1;
    SERVICE_NOTIFYW noCallback = good;
    noCallback.pfnNotifyCallback = nullptr;

    // A row spoils one argument and keeps the others valid, which ties the expected code to a
    // single cause. The code is the function's return value, not the thread's last error.
    struct Case {
        const char* what;
        SC_HANDLE handle;
        DWORD mask;
        SERVICE_NOTIFYW* block;
        DWORD expected;
    } cases[] = {
        {"manager handle", manager, SERVICE_NOTIFY_RUNNING, &good, ERROR_INVALID_HANDLE},
        {"no query access", noQuery, SERVICE_NOTIFY_RUNNING, &good, ERROR_ACCESS_DENIED},
        {"null block", service, SERVICE_NOTIFY_RUNNING, nullptr, ERROR_INVALID_PARAMETER},
        {"version 1", service, SERVICE_NOTIFY_RUNNING, &badVersion, ERROR_INVALID_PARAMETER},
        {"no callback", service, SERVICE_NOTIFY_RUNNING, &noCallback, ERROR_INVALID_PARAMETER},
        {"empty mask", service, 0, &good, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotifyServiceStatusChangeW(c.handle, c.mask, c.block), c.expected) << c.what;
    // Enters the very state that the refused rows with a mask asked for; a registration kept by
    // mistake would show up in the counter.
    ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_RUNNING));
    platform::ServiceWaitDelivered();
    EXPECT_EQ(counter.calls, 0) << "a refused registration must never fire";
    CloseServiceHandle(noQuery);
}

TEST_F(ServiceTest, FiresOnceWhenServiceStartsOnAnotherThread)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"Svc", SERVICE_STOPPED));
    service = OpenServiceW(manager, u"Svc", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    Counter counter;
    SERVICE_NOTIFYW block = Block(&counter);
    ASSERT_EQ(NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, &block), ERROR_SUCCESS);

    // The registration has to survive this change without firing and still be armed for the
    // RUNNING change below.
    ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_START_PENDING));
    platform::ServiceWaitDelivered();
    EXPECT_EQ(counter.calls, 0) << "a state outside the mask";

    ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_RUNNING));
    platform::ServiceWaitDelivered();
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(counter.lastState, SERVICE_RUNNING);
    EXPECT_EQ(counter.lastTriggered, SERVICE_NOTIFY_RUNNING);
    EXPECT_NE(counter.thread, std::this_thread::get_id());
    EXPECT_EQ(block.ServiceStatus.dwCurrentState, SERVICE_RUNNING) << "the caller's block is filled too";
    EXPECT_EQ(block.dwNotificationStatus, ERROR_SUCCESS);

    // One-shot: a later restart needs a new registration.
    ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_STOPPED));
    // Having stopped first, this is a fresh change to RUNNING, so a count still at 1 means that
    // the registration was used up.
    ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_RUNNING));
    platform::ServiceWaitDelivered();
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(ServiceTest, AlreadyRunningFiresAtOnce)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"Svc", SERVICE_RUNNING));
    service = OpenServiceW(manager, u"Svc", SERVICE_QUERY_STATUS);
    Counter counter;
    SERVICE_NOTIFYW block = Block(&counter);
    // No state change follows, so the state held at registration must itself satisfy the mask.
    ASSERT_EQ(NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, &block), ERROR_SUCCESS);
    platform::ServiceWaitDelivered();
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(ServiceTest, ClosedHandleNeverFires)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"Svc"));
    // Both close functions have to cancel a pending registration.
    for (auto close : {CloseServiceHandle, CloseHandle}) {
        // The previous round leaves the service RUNNING, and registering in that state would fire
        // at once, before the close.
        ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_STOPPED));
        SC_HANDLE handle = OpenServiceW(manager, u"Svc", SERVICE_QUERY_STATUS);
        Counter counter;
        SERVICE_NOTIFYW block = Block(&counter);
        ASSERT_EQ(NotifyServiceStatusChangeW(handle, SERVICE_NOTIFY_RUNNING, &block), ERROR_SUCCESS);
        EXPECT_TRUE(close(handle));
        ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_RUNNING));
        platform::ServiceWaitDelivered();
        EXPECT_EQ(counter.calls, 0);
    }
}

// The callback closes its handle and frees the caller's block, then still reads its argument:
// it must stay valid (the sanitizer build catches a dangling pointer).
struct SelfClosing {
    SC_HANDLE service;
    SERVICE_NOTIFYW* block;
    std::atomic<void*> context{nullptr};
};

void SelfClosingCallback(PVOID parameter)
{
    auto* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
    auto* self = static_cast<SelfClosing*>(notify->pContext);
    // After this close and the delete, `notify` is still read below. That works only if it points
    // to storage apart from both the handle and the caller's block.
    CloseServiceHandle(self->service);
    delete self->block;
    self->block = nullptr;
    self->context = notify->pContext;
}

TEST_F(ServiceTest, CallbackMayCloseItsHandleAndFreeItsBlock)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"Svc"));
    SelfClosing self;
    // Kept out of the fixture's `service` member because the callback closes it; TearDown would
    // otherwise close it a second time.
    self.service = OpenServiceW(manager, u"Svc", SERVICE_QUERY_STATUS);
    self.block = new SERVICE_NOTIFYW{};
    self.block->dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    self.block->pfnNotifyCallback = SelfClosingCallback;
    self.block->pContext = &self;
    ASSERT_EQ(NotifyServiceStatusChangeW(self.service, SERVICE_NOTIFY_RUNNING, self.block), ERROR_SUCCESS);
    ASSERT_TRUE(platform::ServiceSetState(u"Svc", SERVICE_RUNNING));
    platform::ServiceWaitDelivered();
    // The value was read after the block was deleted, so a match shows that the callback's
    // argument outlived the block.
    EXPECT_EQ(self.context.load(), &self);
    EXPECT_EQ(self.block, nullptr);
}

} // namespace
