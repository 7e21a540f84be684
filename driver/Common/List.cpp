// Doubly linked list of copied records.
#include "driver/Common/List.h"

#include <cstring>

#include "driver/Common/Galloc.h"

namespace {

// Holds the list's own lock, when it has one, for one scope.
class ListGuard {
public:
    // Dereferences the list before any check, so callers reject NULL first. The pointer is kept,
    // so the destructor leaves the same section that was entered here.
    explicit ListGuard(List* list) : lock_(list->lock)
    {
        if (lock_ != nullptr) EnterCriticalSection(lock_);
    }
    ~ListGuard()
    {
        if (lock_ != nullptr) LeaveCriticalSection(lock_);
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

// The caller holds the list's lock and the node must belong to this list. Nothing is freed and the
// node's own links stay as they were. For a sole node both neighbours are null, so head and tail
// become null and count drops from 1 to 0.
void Unlink(List* list, ListNode* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    list->count--;
}

// The returned node stays valid only while the caller holds the lock, since ListRemove or
// ListPopFront could otherwise free it.
ListNode* FindNode(List* list, const void* key, UINT32 length, ListCompare compare)
{
    if (compare == nullptr) compare = ListDefaultCompare;
    for (ListNode* node = list->head; node != nullptr; node = node->next) {
        // The length is tested first, so a comparer never sees a record of another size and may
        // read length bytes from both sides.
        if (node->length == length && compare(node->data, key, length)) return node;
    }
    return nullptr;
}

} // namespace

BOOL ListDefaultCompare(const void* data, const void* key, UINT32 length)
{
    return std::memcmp(data, key, length) == 0 ? TRUE : FALSE;
}

List* ListCreate(INT32 locked)
{
    auto* list = static_cast<List*>(galloc0(sizeof(List)));
    if (list == nullptr) return nullptr;
    if (locked != 0) {
        list->lock = static_cast<CRITICAL_SECTION*>(galloc0(sizeof(CRITICAL_SECTION)));
        // A caller that asked for a lock gets no list at all rather than one without its lock.
        if (list->lock == nullptr) {
            gfree(list);
            return nullptr;
        }
        InitializeCriticalSection(list->lock);
    }
    return list;
}

BOOL ListPushBack(List* list, const void* data, UINT32 length)
{
    if (list == nullptr || data == nullptr || length == 0) return FALSE;
    auto* node = static_cast<ListNode*>(galloc0(sizeof(ListNode)));
    if (node == nullptr) return FALSE;
    node->data = galloc(length);
    if (node->data == nullptr) {
        gfree(node);
        return FALSE;
    }
    std::memcpy(node->data, data, length);
    node->length = length;

    // The node and its copy are complete before the lock is taken, so only the linking runs under
    // it.
    ListGuard guard(list);
    node->prev = list->tail;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
    return TRUE;
}

BOOL ListPopFront(List* list, PVOID* data, UINT32* length)
{
    if (list == nullptr || data == nullptr) return FALSE;
    ListNode* node;
    {
        // The inner scope drops the lock early: once unlinked, the node can no longer be reached
        // by other threads through the list.
        ListGuard guard(list);
        node = list->head;
        if (node == nullptr) return FALSE;
        Unlink(list, node);
    }
    *data = node->data;
    if (length != nullptr) *length = node->length;
    // Only the node is freed; the record's memory now belongs to the caller.
    gfree(node);
    return TRUE;
}

BOOL ListFind(List* list, const void* key, UINT32 length, ListCompare compare, PVOID output)
{
    if (list == nullptr || key == nullptr || length == 0 || output == nullptr) return FALSE;
    ListGuard guard(list);
    ListNode* node = FindNode(list, key, length, compare);
    if (node == nullptr) return FALSE;
    // Copied under the lock so the record cannot be freed midway. FindNode matched the size, so
    // output needs room for exactly length bytes.
    std::memcpy(output, node->data, node->length);
    return TRUE;
}

BOOL ListRemove(List* list, const void* key, UINT32 length, ListCompare compare)
{
    if (list == nullptr || key == nullptr || length == 0) return FALSE;
    ListNode* node;
    {
        ListGuard guard(list);
        node = FindNode(list, key, length, compare);
        if (node == nullptr) return FALSE;
        Unlink(list, node);
    }
    gfree(node->data);
    gfree(node);
    return TRUE;
}

INT32 ListCount(List* list)
{
    ListGuard guard(list);
    return list->count;
}

// The answer may be outdated as soon as the lock is released; a consumer relies on the result of
// ListPopFront instead.
BOOL ListIsEmpty(List* list)
{
    return ListCount(list) == 0 ? TRUE : FALSE;
}

// Takes no lock, so no other thread may still be using the list.
void ListDestroy(List* list)
{
    if (list == nullptr) return;
    ListNode* node = list->head;
    while (node != nullptr) {
        // The link is read before its node is freed.
        ListNode* next = node->next;
        gfree(node->data);
        gfree(node);
        node = next;
    }
    if (list->lock != nullptr) {
        DeleteCriticalSection(list->lock);
        gfree(list->lock);
    }
    gfree(list);
}
