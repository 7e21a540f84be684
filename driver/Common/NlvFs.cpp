/*
 * Keeps named binary records in one file: a 4-byte magic, then records appended one after another,
 * each a header with name, length and checksum followed by its data. There is no index, so a
 * lookup walks the headers from the start and checks the checksum only when the data is read. A
 * handle from NlvFsOpen carries the stream, whose position reads and adds share, and must end in
 * NlvFsClose. In rewrite mode the records go to a staging file, and only the close moves it over
 * the target, so an interrupted or failed save leaves the previous file in place.
 */
#include "driver/Common/NlvFs.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "driver/Common/Crc.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/file.h"
#include "platform/utf.h"

static_assert(std::endian::native == std::endian::little, "records are stored in the machine's byte order");

static constexpr UINT32 kMagicSize = 4;

static std::string Narrow(LPCWSTR text)
{
    return platform::ToUtf8(std::u16string_view(text, platform::U16Len(text)));
}

// Allocates one unit more than the text, left zero as the terminator, since a view need not have
// one. The caller owns the copy; null means the allocation failed.
static WCHAR* CopyWide(std::u16string_view text)
{
    auto* copy = static_cast<WCHAR*>(galloc0((text.size() + 1) * sizeof(WCHAR)));
    if (copy) std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    return copy;
}

// Also serves handles that are only partly built, so the file may still be null here.
static void FreeHandle(NlvFsHandle* handle)
{
    if (handle->file) fclose(handle->file);
    gfree(handle->targetPath);
    gfree(handle->stagingPath);
    gfree(handle);
}

// Folds only A to Z; other letters must match exactly.
static WCHAR FoldAscii(WCHAR c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c;
}

// Compares a stored name field (64 units, terminator not trusted) with the wanted name.
static bool NameMatches(const WCHAR (&field)[NLVFS_NAME_LEN], LPCWSTR name)
{
    for (UINT32 i = 0; i < NLVFS_NAME_LEN; ++i) {
        if (FoldAscii(field[i]) != FoldAscii(name[i])) return false;
        // Both units are equal here, so a zero ends both names. Stopping at it also keeps the loop
        // from reading past the end of a short wanted name.
        if (name[i] == 0) return true;
    }
    return false; // a field without terminator matches no name of at most 63 characters
}

static bool WriteAll(FILE* file, const void* data, size_t size)
{
    return fwrite(data, 1, size, file) == size;
}

// Returns a handle whose file begins with the magic, or null with everything released. A missing
// file is refused only for NLVFS_OPEN_EXISTING; the other modes create it.
NlvFsHandle* NlvFsOpen(LPCWSTR path, INT32 create)
{
    if (!path || !path[0]) {
        LOG_PRINT(4, "invalid param");
        return nullptr;
    }
    std::u16string_view target(path, platform::U16Len(path));
    std::u16string staging;
    if (create == NLVFS_REWRITE) {
        // The staging file has the target's path plus ".new", so it lies in the same folder and
        // the final move is a rename there.
        staging = std::u16string(target) + u".new";
        _wremove(staging.c_str()); // a stale copy of an interrupted save
    } else if (create == NLVFS_OPEN_EXISTING && _waccess(path, 0) != 0) {
        LOG_PRINT(5, "file not exists(%s)", Narrow(path).c_str());
        return nullptr;
    }

    auto* handle = static_cast<NlvFsHandle*>(galloc0(sizeof(NlvFsHandle)));
    if (!handle) return nullptr;
    if (create == NLVFS_REWRITE) {
        handle->targetPath = CopyWide(target);
        handle->stagingPath = CopyWide(staging);
        if (!handle->targetPath || !handle->stagingPath) {
            FreeHandle(handle);
            return nullptr;
        }
    }
    LPCWSTR openPath = handle->stagingPath ? handle->stagingPath : path;
    // Append mode creates a missing file, keeps existing content and puts each write at the end. A
    // leftover staging file would therefore be added to, which is why it is removed first.
    handle->file = _wfsopen(openPath, u"a+b", _SH_DENYNO);
    if (!handle->file) {
        LOG_PRINT(4, "open file failed(%s), errno: %d", Narrow(openPath).c_str(), errno);
        FreeHandle(handle);
        return nullptr;
    }

    LONGLONG size = -1;
    if (_fseeki64(handle->file, 0, SEEK_END) != 0 || (size = _ftelli64(handle->file)) < 0) {
        LOG_PRINT(4, "get file size failed, errno: %d", errno);
        FreeHandle(handle);
        return nullptr;
    }
    if (size == 0) {
        // A new or empty file gets its magic at once, and the flush makes a write error show up
        // here instead of at the first record.
        if (!WriteAll(handle->file, NLVFS_MAGIC, kMagicSize) || fflush(handle->file) != 0) {
            LOG_PRINT(4, "write file failed, errno: %d", errno);
            FreeHandle(handle);
            return nullptr;
        }
        return handle;
    }
    if (size < kMagicSize) {
        LOG_PRINT(4, "bad file");
        FreeHandle(handle);
        return nullptr;
    }
    char magic[kMagicSize];
    if (_fseeki64(handle->file, 0, SEEK_SET) != 0 ||
        fread(magic, 1, kMagicSize, handle->file) != kMagicSize) {
        LOG_PRINT(4, "read file failed, errno: %d", errno);
        FreeHandle(handle);
        return nullptr;
    }
    if (std::memcmp(magic, NLVFS_MAGIC, kMagicSize) != 0) {
        LOG_PRINT(4, "bad file, magic mismatch");
        FreeHandle(handle);
        return nullptr;
    }
    return handle;
}

// Appends one record without looking for an earlier one of the same name. NlvFsRead stops at the
// first match, so with duplicates the oldest record is the one returned.
BOOL NlvFsAdd(NlvFsHandle* handle, LPCWSTR name, const void* data, UINT32 length)
{
    // Lengths beyond INT32_MAX cannot be checksummed (Crc32 counts in INT32).
    if (!handle || !name || !data || length == 0 || length > 0x7FFFFFFFu ||
        platform::U16Len(name) >= NLVFS_NAME_LEN) {
        LOG_PRINT(4, "invalid param");
        // A refused record also marks the handle, so that a rewrite missing one of its records
        // does not replace the previous file.
        if (handle) handle->writeFailed = TRUE;
        return FALSE;
    }
    if (!handle->file) {
        LOG_PRINT(4, "FileHandle is NULL");
        return FALSE;
    }
    // The header starts zeroed, so a name of at most 63 units is followed by its terminator and
    // zero padding.
    NlvFsRecordHeader header{};
    std::memcpy(header.name, name, platform::U16Len(name) * sizeof(WCHAR));
    header.length = length;
    header.crc = Crc32(data, static_cast<INT32>(length));
    // Every write lands at the end anyway; the seek separates it from an earlier read.
    if (_fseeki64(handle->file, 0, SEEK_END) != 0 || !WriteAll(handle->file, &header, sizeof(header)) ||
        !WriteAll(handle->file, data, length) || fflush(handle->file) != 0) {
        LOG_PRINT(4, "write file failed, errno: %d", errno);
        handle->writeFailed = TRUE;
        return FALSE;
    }
    return TRUE;
}

// Walks the records from the start until the name matches, then copies and verifies the data.
// Every call begins again at the first record, so the order of calls does not matter.
BOOL NlvFsRead(NlvFsHandle* handle, LPCWSTR name, void* buffer, UINT32 bufferSize, UINT32* length)
{
    if (!handle || !name) {
        LOG_PRINT(4, "invalid param");
        return FALSE;
    }
    FILE* file = handle->file;
    if (!file) {
        LOG_PRINT(4, "FileHandle is NULL");
        return FALSE;
    }
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        LOG_PRINT(4, "fseek failed, errno: %d", errno);
        return FALSE;
    }
    LONGLONG fileSize = _ftelli64(file);
    if (fileSize < 0) {
        LOG_PRINT(4, "ftell failed, errno: %d", errno);
        return FALSE;
    }
    if (_fseeki64(file, kMagicSize, SEEK_SET) != 0) {
        LOG_PRINT(4, "fseek failed, errno: %d", errno);
        return FALSE;
    }
    NlvFsRecordHeader header;
    LONGLONG position = kMagicSize;
    for (;;) {
        // There is no end marker: a name that is not in the file also ends here, when the header
        // read at the end of the file comes up short.
        if (fread(&header, 1, sizeof(header), file) != sizeof(header)) {
            LOG_PRINT(4, "read file failed, errno: %d", errno);
            return FALSE;
        }
        position += sizeof(header);
        // A seek past the end of a file can succeed, so the stored length is checked first. With a
        // file of 1000 bytes and position 900, a length of 100 passes and 101 is refused.
        if (position + static_cast<LONGLONG>(header.length) > fileSize) {
            LOG_PRINT(4, "bad data");
            return FALSE;
        }
        if (NameMatches(header.name, name)) break;
        if (_fseeki64(file, header.length, SEEK_CUR) != 0) {
            LOG_PRINT(4, "fseek failed, errno: %d", errno);
            return FALSE;
        }
        position += header.length;
    }

    // The length is stored before the buffer is looked at, so a caller whose buffer is too small
    // still learns the size needed. Without a buffer the call ends here and the data is not
    // verified.
    if (length) *length = header.length;
    if (!buffer) return TRUE;
    if (bufferSize < header.length) {
        LOG_PRINT(4, "buffer too small");
        return FALSE;
    }
    if (header.length > 0x7FFFFFFFu) {
        LOG_PRINT(4, "bad data");
        return FALSE;
    }
    if (fread(buffer, 1, header.length, file) != header.length) {
        LOG_PRINT(4, "read file failed, errno: %d", errno);
        // Clears what a short read may have left, so the caller does not see part of a record; a
        // checksum mismatch does the same.
        std::memset(buffer, 0, header.length);
        return FALSE;
    }
    if (Crc32(buffer, static_cast<INT32>(header.length)) != header.crc) {
        LOG_PRINT(4, "Crc check failed");
        std::memset(buffer, 0, header.length);
        return FALSE;
    }
    return TRUE;
}

BOOL NlvFsGetSize(NlvFsHandle* handle, LPCWSTR name, UINT32* length)
{
    return NlvFsRead(handle, name, nullptr, 0, length);
}

// Finishes a rewrite and frees the handle whatever the outcome, so it must not be used again. A
// null handle counts as success.
BOOL NlvFsClose(NlvFsHandle* handle)
{
    if (!handle) return TRUE;
    BOOL ok = TRUE;
    // Closing writes out what is still buffered and can fail, so it must come before the decision
    // to move the staging file.
    if (handle->file && fclose(handle->file) != 0) {
        LOG_PRINT(4, "write file failed, errno: %d", errno);
        handle->writeFailed = TRUE;
    }
    // Cleared so that FreeHandle does not close the stream a second time.
    handle->file = nullptr;
    if (handle->stagingPath) {
        if (handle->writeFailed) {
            LOG_PRINT(4, "save incomplete, previous file kept");
            _wremove(handle->stagingPath);
            ok = FALSE;
        } else if (!MoveFileExW(handle->stagingPath, handle->targetPath, MOVEFILE_REPLACE_EXISTING)) {
            // The target is still the previous file when the move fails; the staging copy is
            // removed and the save reported as failed.
            LOG_PRINT(4, "%s failed, error: %d", "MoveFileEx", GetLastError());
            _wremove(handle->stagingPath);
            ok = FALSE;
        }
    }
    FreeHandle(handle);
    return ok;
}
