// The logon-state watcher (which session events reach the callback, one thread, a thread that
// cannot be made) and the sign-in options read from the system's keys in the hive.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "driver/Common/Galloc.h"
#include "driver/DIRO/SessionDetect.h"
#include "driver/DIRO/signinopt.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using diro::test::DebugCapture;

// The session values the watcher reads, one a poll; after the last it keeps reading the last and
// says so.
struct Script {
    // Held for each access to the script while a watcher may be running, since ScriptedRead is
    // called on the watcher's thread.
    std::mutex lock;
    std::vector<UINT32> values;
    size_t next = 0;
    HANDLE done = nullptr; // set at the first read past the script
    // More than one id after a run means that more than one thread was polling.
    std::set<std::thread::id> readers;
};
Script gScript;

// Takes the place of the registry read. A watcher handles one value before it polls again, so the
// first read past the end also tells that the last scripted value has been dealt with.
UINT32 ScriptedRead()
{
    std::lock_guard guard(gScript.lock);
    gScript.readers.insert(std::this_thread::get_id());
    if (gScript.next < gScript.values.size()) return gScript.values[gScript.next++];
    SetEvent(gScript.done);
    // Repeating the last value adds no event, because an unchanged state is not reported. An empty
    // script reads as 0, an absent value.
    return gScript.values.empty() ? 0 : gScript.values.back();
}

// What the callback has been told. Report writes it on the watcher's thread, so the tests take the
// lock or stop the watcher before they read it.
struct Reported {
    std::mutex lock;
    std::vector<UINT32> events;
    HANDLE any = nullptr;
};

void Report(UINT32 event, PVOID context)
{
    auto* reported = static_cast<Reported*>(context);
    std::lock_guard guard(reported->lock);
    reported->events.push_back(event);
    SetEvent(reported->any);
}

class SessionDetectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::ClockSetScale(100); // the 100 ms poll lasts a millisecond
        platform::RegistryForgetForTest();
        // Manual reset, so the event stays set and a wait that begins late still returns. Run has
        // to reset it for the next script.
        gScript.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        reported_.any = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_EQ(SessionDetectInit(&watcher_), 0u);
        ASSERT_EQ(SessionDetectSetCallback(watcher_, Report, &reported_), 0u);
    }
    void TearDown() override
    {
        // Comes first because it ends the thread that may still use the read hook and the two
        // events closed below. The handle is already NULL when the test freed the watcher itself.
        if (watcher_ != nullptr) SessionDetectDeinit(&watcher_);
        SessionDetectSetReadForTest(nullptr);
        CloseHandle(gScript.done);
        CloseHandle(reported_.any);
        platform::ClockSetScale(1);
        platform::RegistryForgetForTest();
    }
    // Runs the watcher over the script until it has read it all; the events it reported.
    std::vector<UINT32> Run(std::vector<UINT32> values)
    {
        {
            std::lock_guard guard(gScript.lock);
            gScript.values = std::move(values);
            gScript.next = 0;
            gScript.readers.clear();
        }
        // Still set from an earlier run; without the reset the wait below would return before the
        // new script was read.
        ResetEvent(gScript.done);
        SessionDetectSetReadForTest(ScriptedRead);
        EXPECT_EQ(SessionDetectStart(watcher_), 0u);
        EXPECT_EQ(WaitForSingleObject(gScript.done, 10000), WAIT_OBJECT_0);
        // After the stop no further report arrives, so the list taken below is complete.
        EXPECT_EQ(SessionDetectStop(watcher_), 0u);
        std::lock_guard guard(reported_.lock);
        std::vector<UINT32> events;
        // Leaves the list empty, so that the next run returns only its own events.
        events.swap(reported_.events);
        return events;
    }

    diro::test::TempRoot root_;
    SessionDetect watcher_ = nullptr;
    Reported reported_;
};

TEST_F(SessionDetectTest, ReportsEachChangeAmongLogonLogoffLockAndUnlock)
{
    // In {7, 3, 7} the 3 is remembered without a report, so the second 7 counts as a change. In
    // {5, 0, 5, 0, 6} the zeros leave the remembered 5 in place, and only 5 and 6 are reported.
    const struct {
        const char* what;
        std::vector<UINT32> values;
        std::vector<UINT32> reported;
    } cases[] = {
        {"logon, lock, unlock", {5, 7, 8}, {5, 7, 8}},
        {"lock held", {7, 7, 7, 7, 7, 7}, {7}},
        {"another state between two locks", {7, 3, 7}, {7, 7}},
        {"an absent value is no state", {5, 0, 5, 0, 6}, {5, 6}},
        {"other codes are remembered, never reported", {6, 9, 6, 1}, {6, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run is a fresh start that forgets the last state: the third case begins with 7
        // right after the second ended on 7, and still expects it reported.
        EXPECT_EQ(Run(c.values), c.reported);
    }
}

TEST_F(SessionDetectTest, RunsOneThreadAndStartsAgainAfterAStop)
{
    // Twenty polls of one value give a second thread, if there were one, time to show up among the
    // readers, while a single event is expected.
    std::vector<UINT32> values(20, 5);
    {
        std::lock_guard guard(gScript.lock);
        gScript.values = values;
        gScript.next = 0;
    }
    SessionDetectSetReadForTest(ScriptedRead);
    ASSERT_EQ(SessionDetectStart(watcher_), 0u);
    // Starting a running watcher succeeds and leaves the first thread to carry on.
    ASSERT_EQ(SessionDetectStart(watcher_), 0u);
    ASSERT_EQ(WaitForSingleObject(gScript.done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(SessionDetectStop(watcher_), 0u);
    EXPECT_EQ(SessionDetectStop(watcher_), 0u) << "a stopped watcher stops at once";
    {
        std::lock_guard guard(gScript.lock);
        EXPECT_EQ(gScript.readers.size(), 1u) << "no second thread";
    }
    // Read without the lock because the watcher has been stopped. The exchange also empties the
    // list for the run below.
    EXPECT_EQ(std::exchange(reported_.events, {}), std::vector<UINT32>{5});
    // A new start begins from no state: the same value is reported again.
    EXPECT_EQ(Run({5}), std::vector<UINT32>{5});
}

TEST_F(SessionDetectTest, StartReportsAThreadThatCouldNotBeMade)
{
    // The allocation of the thread's record fails (the start's log lines may allocate first).
    SessionDetectSetReadForTest(ScriptedRead);
    bool refused = false;
    // Which allocation belongs to the thread is not known, so the failure is moved along one
    // allocation at a time, up to 16 tries, until a start is refused.
    for (UINT32 skip = 0; skip < 16 && !refused; ++skip) {
        GallocInjectFailures(skip, 1);
        const UINT32 result = SessionDetectStart(watcher_);
        // Ended before the checks, so that only the start can meet the failure.
        GallocInjectFailures(0, 0);
        refused = result == SYSDEPEND_NO_MEMORY;
        if (!refused) {
            EXPECT_EQ(result, 0u);
        }
        // Needed after every try: a start that worked left a thread running, and a stop after a
        // refused start returns 0 as well.
        EXPECT_EQ(SessionDetectStop(watcher_), 0u);
    }
    EXPECT_TRUE(refused);
    reported_.events.clear(); // of the starts that worked
    EXPECT_EQ(Run({8}), std::vector<UINT32>{8}) << "a later start works";
}

TEST_F(SessionDetectTest, ReadsTheSessionValueOfTheHive)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(
        u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\SessionDetection", u"SessionDetection", 7));
    ASSERT_EQ(SessionDetectStart(watcher_), 0u);
    // No script is set here, so gScript.done would never be signalled; the first report is waited
    // for instead.
    ASSERT_EQ(WaitForSingleObject(reported_.any, 10000), WAIT_OBJECT_0);
    // Freeing a running watcher stops it first.
    EXPECT_EQ(SessionDetectDeinit(&watcher_), 0u);
    EXPECT_EQ(watcher_, nullptr);
    EXPECT_EQ(reported_.events, std::vector<UINT32>{7});
}

TEST(SessionDetectHandle, RefusesMissingHandles)
{
    EXPECT_EQ(SessionDetectInit(nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(SessionDetectSetCallback(nullptr, Report, nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(SessionDetectStart(nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(SessionDetectStop(nullptr), SYSDEPEND_INVALID_PARAM);
    EXPECT_EQ(SessionDetectDeinit(nullptr), SYSDEPEND_INVALID_PARAM);
    // Deinit takes the address of a handle, so both a NULL address and a NULL handle behind a
    // valid address must be refused.
    SessionDetect none = nullptr;
    EXPECT_EQ(SessionDetectDeinit(&none), SYSDEPEND_INVALID_PARAM);
}

// --- sign-in options ----------------------------------------------------------------------------

constexpr char16_t kSchemes[] =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
// The first GUID in this path must equal the ActivePowerScheme string that the test writes, or the
// values set here would not be found.
constexpr char16_t kSigninKey[] = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\"
                                  u"PowerSchemes\\381b4222-f694-41f0-9685-ff5bb260df2e\\"
                                  u"0e796bdb-100d-47d6-a2d5-f7d2daa51f51";
constexpr char16_t kSessionPower[] =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";

// Each test has its own temporary root, and what the registry holds in memory is dropped before
// and after it.
class SigninOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::RegistryForgetForTest(); }
    void TearDown() override { platform::RegistryForgetForTest(); }
    diro::test::TempRoot root_;
    DebugCapture log_;
};

// A value of the given bytes (a DWORD when four).
void SetValue(const char16_t* key, const char16_t* name, std::vector<BYTE> bytes)
{
    // The ASSERT leaves only this helper, so the calling test goes on after a failed write.
    ASSERT_TRUE(platform::RegistrySetForTest(key, name, bytes.size() == 4 ? REG_DWORD : REG_BINARY, bytes));
}

TEST_F(SigninOptionsTest, RequireSignInFollowsTheActiveSchemesIndexes)
{
    using Bytes = std::vector<BYTE>;
    // The bytes are in little-endian order, so {1, 0, 0, 0} reads as 1.
    const Bytes zero = {0, 0, 0, 0}, one = {1, 0, 0, 0}, shortValue = {0, 0};
    // Sign-in counts as required unless both indexes can be read and both are 0. A missing scheme,
    // a missing or short index, or two that differ all give TRUE.
    const struct {
        const char* what;
        bool scheme;
        const Bytes* ac; // NULL: absent
        const Bytes* dc;
        BOOL required;
        const char* line;
    } cases[] = {
        {"no active scheme", false, &zero, &zero, TRUE, "!!!!Fail to get active power scheme"},
        {"no AC index", true, nullptr, &zero, TRUE, "ACSettingIndex fail"},
        {"no DC index", true, &zero, nullptr, TRUE, "DCSettingIndex fail"},
        {"AC 1, DC 0", true, &one, &zero, TRUE, "ACSetingIndex != DCSettingIndex"},
        {"both 0", true, &zero, &zero, FALSE, "RequireSignin: false"},
        {"both 1", true, &one, &one, TRUE, "RequireSignin: true"},
        {"AC of two bytes", true, &shortValue, &zero, TRUE, "ACSettingIndex fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new root the values of earlier rows would remain: "no AC index" follows rows
        // that may have written one, and it needs the value to be absent.
        diro::test::TempRoot root; // a hive of its own
        platform::RegistryForgetForTest();
        if (c.scheme) {
            ASSERT_TRUE(platform::RegistrySetStringForTest(kSchemes, u"ActivePowerScheme",
                                                           u"381b4222-f694-41f0-9685-ff5bb260df2e"));
        }
        if (c.ac != nullptr) SetValue(kSigninKey, u"ACSettingIndex", *c.ac);
        if (c.dc != nullptr) SetValue(kSigninKey, u"DCSettingIndex", *c.dc);
        log_.Clear();
        EXPECT_EQ(GetRequireSignIn(), c.required);
        EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
        // The path is logged only once a scheme is known, and without the HKEY_LOCAL_MACHINE
        // prefix that the test's own keys carry.
        if (c.scheme) {
            EXPECT_TRUE(
                log_.Contains("got active power scheme: SYSTEM\\CurrentControlSet\\Control\\Power\\User\\"
                              "PowerSchemes\\381b4222-f694-41f0-9685-ff5bb260df2e\\0e796bdb-100d-47d6-"
                              "a2d5-f7d2daa51f51"));
        }
    }
}

TEST_F(SigninOptionsTest, FastStartupCountsAsEnabledUnlessItReadsZero)
{
    // Nothing has been written to this hive yet, so the read fails and the answer falls back to
    // TRUE.
    EXPECT_EQ(GetFastStartupEnabled(), TRUE) << "absent";
    EXPECT_TRUE(log_.Contains("fail"));
    const struct {
        std::vector<BYTE> value;
        BOOL enabled;
    } cases[] = {
        {{0, 0, 0, 0}, FALSE}, {{1, 0, 0, 0}, TRUE}, {{0, 0}, TRUE}, {{0, 0, 0, 0, 0, 0, 0, 0}, FALSE}};
    // Each row overwrites the value of the row before. Two zero bytes are too short for a DWORD
    // and give TRUE like an absent value, while eight zero bytes are accepted and read as 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        SetValue(kSessionPower, u"HiberbootEnabled", c.value);
        EXPECT_EQ(GetFastStartupEnabled(), c.enabled);
    }
    // The log is not cleared between rows, so the line may come from either of the rows that read
    // as zero.
    EXPECT_TRUE(log_.Contains("exit, FastStartupEnabled: 0"));
}

} // namespace
