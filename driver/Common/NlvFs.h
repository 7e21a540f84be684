// A small file of named, checksummed records appended one after another.
//
// Layout (little-endian): the magic "NLVF", then records back to back to the end of the file, each
// an NlvFsRecordHeader (name of 64 UTF-16 units, NUL-terminated and zero-filled; data length;
// Crc32 of the data) followed by the data. There is no index: a record is found by walking the
// headers from offset 4, and the first record of a name (compared ignoring case) wins.
//
// A file is never read past its end: a header that claims more data than the file holds ends the
// search ("bad data"), and a record whose data fails its checksum is not handed out.
//
// Opening with NLVFS_REWRITE starts a new file without touching the current one: the records are
// written to "<path>.new", and NlvFsClose replaces the file with it in one step only when every
// write succeeded. An interrupted or failed save therefore leaves the previous file as it was.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/types.h"

#define NLVFS_MAGIC "NLVF"
#define NLVFS_NAME_LEN 64

// Values of NlvFsOpen's create argument.
#define NLVFS_OPEN_EXISTING 0 // the file must exist
#define NLVFS_OPEN_CREATE 1   // create a missing file; records are appended to an existing one
#define NLVFS_REWRITE 2       // write a new file that replaces the current one at NlvFsClose

struct NlvFsRecordHeader {
    WCHAR name[NLVFS_NAME_LEN];
    UINT32 length;
    UINT32 crc;
};
static_assert(sizeof(NlvFsRecordHeader) == 136);
static_assert(offsetof(NlvFsRecordHeader, length) == 128);
static_assert(offsetof(NlvFsRecordHeader, crc) == 132);

struct NlvFsHandle {
    FILE* file;
    // Set for NLVFS_REWRITE: the file to replace, the staged new one, and whether a write failed.
    WCHAR* targetPath;
    WCHAR* stagingPath;
    BOOL writeFailed;
};

NlvFsHandle* NlvFsOpen(LPCWSTR path, INT32 create);

// Appends a record; names have at most 63 characters.
BOOL NlvFsAdd(NlvFsHandle* handle, LPCWSTR name, const void* data, UINT32 length);

// Reads the first record of the name into the buffer (NULL: only its length). FALSE when it is
// missing, damaged, or larger than the buffer.
BOOL NlvFsRead(NlvFsHandle* handle, LPCWSTR name, void* buffer, UINT32 bufferSize, UINT32* length);
BOOL NlvFsGetSize(NlvFsHandle* handle, LPCWSTR name, UINT32* length);

// Closes the file and frees the handle; NULL is ignored. For a rewrite, the new file replaces the
// old one here: FALSE (and the old file kept) when a write failed or the replacement failed.
BOOL NlvFsClose(NlvFsHandle* handle);
