// The allocator of the driver code. Every failure is logged once, at level 1, by the allocator
// itself ("malloc failed, size: %d, errno: %d" and its calloc/realloc twins), so callers only test
// for NULL. A failure met while such a line is being built is not reported again: the allocator
// never recurses into the logger.
#pragma once

#include "platform/types.h"

// New uninitialised memory, or NULL.
PVOID galloc(UINT64 size);
// New zeroed memory (one element of size bytes), or NULL.
PVOID galloc0(UINT64 size);
// Resizes as the run-time reallocation does. On failure NULL is returned and the old memory is
// untouched and still the caller's. A size of 0 releases the memory and returns NULL.
PVOID grealloc(PVOID memory, UINT64 size);
// Releases memory of this family; NULL is ignored.
void gfree(PVOID memory);

// Test seam: after `skip` more successful calls of galloc, galloc0 or grealloc (process-wide),
// the following `count` calls fail as an exhausted heap would (errno ENOMEM). Calls with
// count 0 switch injection off.
void GallocInjectFailures(UINT32 skip, UINT32 count);
