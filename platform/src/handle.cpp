/*
 * Maps numeric handle values to shared kernel objects for the whole process. Inserting stores an
 * object under a fresh value, lookup hands back a shared owner, and removal drops the table's own
 * reference. One mutex guards the map and the counter.
 */
#include "platform/handle.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> objects;
    ULONG_PTR next = 0x100; // handle values are multiples of 4, as on Windows
};

HandleTable& Table()
{
    static HandleTable* table = new HandleTable; // outlives static destructors of other units
    return *table;
}

} // namespace

HANDLE HandleInsert(std::shared_ptr<KernelObject> object)
{
    auto& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    // Values grow 0x100, 0x104 and so on, and removal does not give them back, so a stale handle
    // misses instead of finding a newer object.
    ULONG_PTR value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> HandleGet(HANDLE handle)
{
    auto& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    // The copied shared_ptr keeps the object alive even if another thread closes the handle right
    // afterwards.
    return it == t.objects.end() ? nullptr : it->second;
}

bool HandleRemove(HANDLE handle)
{
    // Declared before the guard, so it is destroyed after the mutex is unlocked; an object's
    // destructor can then use the table without deadlock.
    std::shared_ptr<KernelObject> dropped; // released outside the lock
    auto& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end()) return false;
    dropped = std::move(it->second);
    t.objects.erase(it);
    return true;
}

} // namespace platform

BOOL CloseHandle(HANDLE handle)
{
    if (!platform::HandleRemove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
