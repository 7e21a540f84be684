// A doubly linked list of copied records of any length, with an optional lock of its own and a
// caller-supplied comparer. A list without its own lock is guarded by its owner.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

struct ListNode {
    PVOID data; // the list's own copy of the record
    UINT32 length;
    ListNode* next;
    ListNode* prev;
};

struct List {
    ListNode* head;
    ListNode* tail;
    INT32 count;
    CRITICAL_SECTION* lock; // NULL for a list guarded by its owner
};

// Returns nonzero when the record data matches the key over length bytes.
using ListCompare = BOOL (*)(const void* data, const void* key, UINT32 length);

// TRUE when the first length bytes of both are equal.
BOOL ListDefaultCompare(const void* data, const void* key, UINT32 length);

// An empty list, with a lock of its own when locked is nonzero; NULL when memory runs out.
List* ListCreate(INT32 locked);
// Appends a copy of the record. FALSE for a NULL list or data, a length of 0, or when memory for
// the node or the copy runs out (the list is then unchanged).
BOOL ListPushBack(List* list, const void* data, UINT32 length);
// Detaches the first record and hands its data (to be released with gfree) and its length over.
// FALSE when the list is empty or list or data is NULL; *data is then untouched.
BOOL ListPopFront(List* list, PVOID* data, UINT32* length);
// Copies the whole first record of exactly length bytes that the comparer (NULL: the default)
// matches against key into output. FALSE when none matches or an argument is NULL or 0.
BOOL ListFind(List* list, const void* key, UINT32 length, ListCompare compare, PVOID output);
// Unlinks and frees the first such record. FALSE when none matches.
BOOL ListRemove(List* list, const void* key, UINT32 length, ListCompare compare);
INT32 ListCount(List* list);
BOOL ListIsEmpty(List* list);
// Frees every record, the lock and the list; NULL is ignored.
void ListDestroy(List* list);
