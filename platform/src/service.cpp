/*
 * Keeps an in-process table of services and tells subscribers, by callback, when a service enters
 * a state they asked about. NotifyServiceStatusChangeW stores a one-shot registration;
 * ServiceSetState, or the registering call itself when the state already matches, turns it into a
 * queued delivery, and one background thread runs the callbacks in turn. Table, registrations,
 * queue and flags share one mutex, which is released while a callback runs. ServiceDeclare must
 * have added a service before OpenServiceW can find it.
 */
#include "platform/service.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/utf.h"

namespace platform {
namespace {

struct ServiceRecord {
    std::u16string name;
    DWORD state = SERVICE_STOPPED;
};

class ScManagerObject : public KernelObject {};

class ScServiceObject : public KernelObject {
public:
    ScServiceObject(std::shared_ptr<ServiceRecord> r, DWORD a) : record(std::move(r)), access(a) {}
    // However the handle goes (CloseServiceHandle, or CloseHandle by mistake), its pending and
    // queued notifications go with it.
    ~ScServiceObject() override;
    std::shared_ptr<ServiceRecord> record;
    DWORD access;
};

// A pending one-shot request. The owner pointer is only compared, never dereferenced, so it adds
// no reference to the handle's object. The block belongs to the caller and must stay valid until
// the registration fires or is dropped.
struct Registration {
    const ScServiceObject* owner;
    std::shared_ptr<ServiceRecord> record;
    DWORD mask;
    SERVICE_NOTIFYW* block;
};

// Holds its own copy of the block, so the callback reads the state as it was when the notification
// fired, even if the caller reuses the block or the service moves on.
struct Delivery {
    const ScServiceObject* owner;
    PFN_SC_NOTIFY_CALLBACK callback;
    SERVICE_NOTIFYW snapshot;
};

struct ServiceManager {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::u16string, std::shared_ptr<ServiceRecord>> services; // key: lower-cased name
    std::vector<Registration> registrations;
    std::deque<Delivery> queue;
    // True from the moment an entry leaves the queue until its callback returns; an empty queue
    // alone does not mean that all callbacks are done.
    bool delivering = false;
    bool dispatcherStarted = false;
};

// Lives for the whole process: the dispatcher thread may still wait on it at exit.
ServiceManager& Manager()
{
    static ServiceManager* manager = new ServiceManager;
    return *manager;
}

// Folds ASCII A to Z only; other characters must match exactly.
std::u16string FoldCase(std::u16string_view name)
{
    std::u16string key(name);
    for (auto& c : key)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return key;
}

bool EqualsIgnoreCase(LPCWSTR a, std::u16string_view b)
{
    std::size_t n = U16Len(a);
    return n == b.size() && FoldCase(std::u16string_view(a, n)) == FoldCase(b);
}

// Maps a state to its notification bit: SERVICE_RUNNING is 4, so 1 << 3 gives 8, which is
// SERVICE_NOTIFY_RUNNING. The state must be at least 1, or the shift count wraps around.
DWORD StateBit(DWORD state)
{
    return 1u << (state - 1);
}

void DispatcherLoop()
{
    auto& m = Manager();
    std::unique_lock<std::mutex> guard(m.lock);
    for (;;) {
        m.changed.wait(guard, [&] { return !m.queue.empty(); });
        Delivery d = m.queue.front();
        m.queue.pop_front();
        // Set before the lock is released, so ServiceWaitDelivered cannot see an empty queue and
        // return while this callback is still to run.
        m.delivering = true;
        // The callback may register again or close a handle, and both take this non-recursive
        // mutex.
        guard.unlock();
        d.callback(&d.snapshot);
        guard.lock();
        m.delivering = false;
        m.changed.notify_all();
    }
}

// Caller holds the lock. Fills the caller's block, queues a snapshot and drops the registration.
void Fire(ServiceManager& m, std::size_t index)
{
    // Copied because the erase on the next line destroys the element.
    Registration r = m.registrations[index];
    m.registrations.erase(m.registrations.begin() + static_cast<std::ptrdiff_t>(index));
    SERVICE_NOTIFYW* b = r.block;
    b->dwNotificationStatus = ERROR_SUCCESS;
    b->ServiceStatus = SERVICE_STATUS_PROCESS{};
    b->ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    b->ServiceStatus.dwCurrentState = r.record->state;
    b->ServiceStatus.dwControlsAccepted = r.record->state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    b->dwNotificationTriggered = StateBit(r.record->state);
    b->pszServiceNames = nullptr;
    m.queue.push_back(Delivery{r.owner, b->pfnNotifyCallback, *b});
    // The thread starts with the first notification. It blocks on the mutex until the caller of
    // Fire lets go, then finds the queued entry.
    if (!m.dispatcherStarted) {
        m.dispatcherStarted = true;
        std::thread(DispatcherLoop).detach();
    }
    // Dispatcher and ServiceWaitDelivered callers share this condition variable, so waking just
    // one thread could miss the dispatcher.
    m.changed.notify_all();
}

} // namespace

// Takes the manager's mutex, so the last reference to a service object must not be dropped while
// that mutex is held. A callback already taken off the queue still runs to its end.
ScServiceObject::~ScServiceObject()
{
    auto& m = Manager();
    std::lock_guard<std::mutex> guard(m.lock);
    std::erase_if(m.registrations, [&](const Registration& r) { return r.owner == this; });
    std::erase_if(m.queue, [&](const Delivery& d) { return d.owner == this; });
}

// Returns false for an empty name, a state outside SERVICE_STOPPED to SERVICE_PAUSED, or a name
// that differs from a declared one only in ASCII case.
bool ServiceDeclare(std::u16string_view name, DWORD state)
{
    if (name.empty() || state < SERVICE_STOPPED || state > SERVICE_PAUSED) return false;
    auto& m = Manager();
    std::lock_guard<std::mutex> guard(m.lock);
    auto key = FoldCase(name);
    if (m.services.count(key)) return false;
    auto record = std::make_shared<ServiceRecord>();
    record->name = std::u16string(name);
    record->state = state;
    m.services.emplace(std::move(key), std::move(record));
    return true;
}

// Fires matching registrations even when the new state equals the old one, since the two are not
// compared.
bool ServiceSetState(std::u16string_view name, DWORD state)
{
    if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) return false;
    auto& m = Manager();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.services.find(FoldCase(name));
    if (it == m.services.end()) return false;
    it->second->state = state;
    // Fire erases element i and the next one slides into its place, so the index advances only
    // when nothing fired.
    for (std::size_t i = 0; i < m.registrations.size();) {
        const auto& r = m.registrations[i];
        if (r.record == it->second && (r.mask & StateBit(state)))
            Fire(m, i);
        else
            ++i;
    }
    return true;
}

// Must not be called from a notification callback: delivering stays true until that callback
// returns, so the wait would never end.
void ServiceWaitDelivered()
{
    auto& m = Manager();
    std::unique_lock<std::mutex> guard(m.lock);
    m.changed.wait(guard, [&] { return m.queue.empty() && !m.delivering; });
}

void ServiceResetForTest()
{
    auto& m = Manager();
    std::lock_guard<std::mutex> guard(m.lock);
    // Open service handles keep their records through their shared pointers, but new opens no
    // longer find them.
    m.services.clear();
}

} // namespace platform

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD /*desiredAccess*/)
{
    if (machineName && machineName[0]) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (databaseName && !platform::EqualsIgnoreCase(databaseName, u"ServicesActive")) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    return platform::HandleInsert(std::make_shared<platform::ScManagerObject>());
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    if (!platform::HandleGetAs<platform::ScManagerObject>(manager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<platform::ServiceRecord> record;
    {
        auto& m = platform::Manager();
        std::lock_guard<std::mutex> guard(m.lock);
        auto it = m.services.find(platform::FoldCase(serviceName));
        if (it != m.services.end()) record = it->second;
    }
    if (!record) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return platform::HandleInsert(
        std::make_shared<platform::ScServiceObject>(std::move(record), desiredAccess));
}

DWORD NotifyServiceStatusChangeW(SC_HANDLE service, DWORD notifyMask, PSERVICE_NOTIFYW notifyBuffer)
{
    auto object = platform::HandleGetAs<platform::ScServiceObject>(service);
    if (!object) return ERROR_INVALID_HANDLE;
    // The access mask is stored unchecked by OpenServiceW and tested here.
    if (!(object->access & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
    constexpr DWORD kStateBits = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_START_PENDING |
                                 SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_RUNNING |
                                 SERVICE_NOTIFY_CONTINUE_PENDING | SERVICE_NOTIFY_PAUSE_PENDING |
                                 SERVICE_NOTIFY_PAUSED;
    if (!notifyBuffer || !notifyBuffer->pfnNotifyCallback ||
        notifyBuffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE || !(notifyMask & kStateBits))
        return ERROR_INVALID_PARAMETER;

    auto& m = platform::Manager();
    // The guard is declared after object and so is released first. If another thread closes the
    // handle meanwhile, object may be the last reference, and its destructor needs this mutex.
    std::lock_guard<std::mutex> guard(m.lock);
    // A handle has at most one pending registration; a new call replaces the old one.
    std::erase_if(m.registrations, [&](const platform::Registration& r) { return r.owner == object.get(); });
    m.registrations.push_back(
        platform::Registration{object.get(), object->record, notifyMask & kStateBits, notifyBuffer});
    // A service already in a requested state notifies at once. The index is that of the
    // registration just appended.
    if (notifyMask & platform::StateBit(object->record->state)) platform::Fire(m, m.registrations.size() - 1);
    return ERROR_SUCCESS;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    // Handles of other kinds are refused here and stay open.
    if (!platform::HandleGetAs<platform::ScManagerObject>(handle) &&
        !platform::HandleGetAs<platform::ScServiceObject>(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    platform::HandleRemove(handle);
    return TRUE;
}
