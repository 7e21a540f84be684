/*
 * Registers callbacks for service state changes and checks when they fire, on which thread, and
 * which requests are refused. A simulated service manager stands behind the calls: tests declare a
 * service, change its state, and wait until pending deliveries are done. The callback finds its
 * Watcher through the context pointer and records what it saw there. A count is meaningful only
 * after ServiceWaitDelivered, as delivery happens on another thread.
 */
#include "driver/Common/SvcChangeNotification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/debug.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "support/debug_capture.h"

namespace {

using LogCapture = diro::test::DebugCapture;

struct Watcher {
    std::atomic<int> calls{0};
    std::atomic<DWORD> state{0};
    // Not atomic: it is written before the event is set and read only after waiting on that event,
    // which orders the two accesses.
    std::thread::id thread;
    // Manual-reset, so it stays set once the callback has run, even if that happens before the
    // test starts to wait.
    HANDLE fired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Watcher() { CloseHandle(fired); }
};

void OnServiceChange(PVOID parameter)
{
    auto* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
    auto* watcher = static_cast<Watcher*>(notify->pContext);
    watcher->state = notify->ServiceStatus.dwCurrentState;
    watcher->thread = std::this_thread::get_id();
    ++watcher->calls;
    // Comes last, so a test woken by the event finds all the other fields filled in.
    SetEvent(watcher->fired);
}

class SvcNotificationTest : public ::testing::Test {
protected:
    // Declared services live outside the fixture; the reset keeps one test's services out of the
    // next.
    void SetUp() override { platform::ServiceResetForTest(); }
    void TearDown() override { platform::ServiceWaitDelivered(); }
};

TEST_F(SvcNotificationTest, FiresOnceWhenTheServiceStarts)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"AESMService", SERVICE_STOPPED));
    Watcher watcher;
    SvcChangeNotification* n =
        RegisterServiceChangeNotification(u"AESMService", SERVICE_NOTIFY_RUNNING, OnServiceChange, &watcher);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->notify.dwVersion, SERVICE_NOTIFY_STATUS_CHANGE);
    EXPECT_EQ(n->notify.pContext, &watcher);

    ASSERT_TRUE(platform::ServiceSetState(u"AESMService", SERVICE_START_PENDING));
    // Without this wait a count of 0 could just mean that the callback had not run yet. The
    // pending state is outside the requested mask.
    platform::ServiceWaitDelivered();
    EXPECT_EQ(watcher.calls, 0);

    ASSERT_TRUE(platform::ServiceSetState(u"AESMService", SERVICE_RUNNING));
    ASSERT_EQ(WaitForSingleObject(watcher.fired, INFINITE), WAIT_OBJECT_0);
    // The event shows at least one call; waiting again gives a second, unwanted one the chance to
    // be counted.
    platform::ServiceWaitDelivered();
    EXPECT_EQ(watcher.calls, 1);
    EXPECT_EQ(watcher.state, SERVICE_RUNNING);
    EXPECT_NE(watcher.thread, std::this_thread::get_id()) << "delivered on a thread of the service manager";
    UnregisterServiceChangeNotification(n);
}

TEST_F(SvcNotificationTest, UnregisteredNeverFires)
{
    ASSERT_TRUE(platform::ServiceDeclare(u"AESMService", SERVICE_STOPPED));
    Watcher watcher;
    SvcChangeNotification* n =
        RegisterServiceChangeNotification(u"AESMService", SERVICE_NOTIFY_RUNNING, OnServiceChange, &watcher);
    ASSERT_NE(n, nullptr);
    // Unregistering comes before the state change that would have matched the mask.
    UnregisterServiceChangeNotification(n);
    ASSERT_TRUE(platform::ServiceSetState(u"AESMService", SERVICE_RUNNING));
    platform::ServiceWaitDelivered();
    EXPECT_EQ(watcher.calls, 0);
}

TEST_F(SvcNotificationTest, Refusals)
{
    // Each block has its own log capture, so a message from one refusal cannot satisfy the check
    // of another.
    Watcher watcher;
    {
        LogCapture log;
        EXPECT_EQ(
            RegisterServiceChangeNotification(u"AESMService", SERVICE_NOTIFY_RUNNING, nullptr, &watcher),
            nullptr);
        EXPECT_TRUE(log.Contains(" -->failed"));
        EXPECT_FALSE(log.Contains("OpenSCManager")) << "the service manager is not touched";
    }
    {
        LogCapture log;
        EXPECT_EQ(RegisterServiceChangeNotification(u"NoSuchService", SERVICE_NOTIFY_RUNNING, OnServiceChange,
                                                    &watcher),
                  nullptr);
        EXPECT_TRUE(log.Contains("OpenService failed, error: 1060"));
    }
    {
        // The service must exist here, so that opening it succeeds and the empty mask is refused
        // only by the later notify call.
        ASSERT_TRUE(platform::ServiceDeclare(u"AESMService"));
        LogCapture log;
        EXPECT_EQ(RegisterServiceChangeNotification(u"AESMService", 0, OnServiceChange, &watcher), nullptr);
        EXPECT_TRUE(log.Contains("NotifyServiceStatusChange failed, error: 87"));
    }
    {
        LogCapture log;
        UnregisterServiceChangeNotification(nullptr);
        EXPECT_TRUE(log.Contains(" -->failed"));
    }
}

} // namespace
