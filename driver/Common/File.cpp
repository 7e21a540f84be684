/*
 * Wraps the wide-character run-time file calls for making folders, moving whole files, measuring
 * them and dumping pixels as BMP. Each function opens and closes its own stream, so nothing is
 * shared between calls except errno, which is saved where a later call could change it before it
 * is logged. The narrow folder call converts its path and hands over to the wide one, and the
 * bitmap writer builds the complete file in memory before passing it to SaveToFileW2. Paths are
 * turned into UTF-8 only for log lines.
 */
#include "driver/Common/File.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/endian.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/utf.h"

static std::string Narrow(LPCWSTR text)
{
    return platform::ToUtf8(std::u16string_view(text, platform::U16Len(text)));
}

BOOL CreateMultiDirectoryW(LPCWSTR path)
{
    if (!path || !path[0]) return FALSE;
    WCHAR copy[MAX_PATH] = {};
    size_t n = platform::U16Len(path);
    // Cutting at 259 characters keeps the zeroed last element as the terminator.
    if (n > MAX_PATH - 1) n = MAX_PATH - 1;
    std::memcpy(copy, path, n * sizeof(WCHAR));
    if (n < 2 || copy[1] != u':') return FALSE;
    // Starts behind "C:\". For "C:\a\b\f.bin" the separators at 4 and 6 create "C:\a" and then
    // "C:\a\b"; no separator follows f.bin, so it is left out.
    for (size_t i = 3; i < n; ++i) {
        if (copy[i] != u'\\' && copy[i] != u'/') continue;
        // Ending the string here makes copy the path of just this folder; the separator is put
        // back afterwards so that the next round sees the longer path.
        copy[i] = 0;
        if (_wmkdir(copy) != 0 && errno != EEXIST) {
            const int error = errno; // the caller may tell why
            LOG_PRINT(4, "mkdir failed(%s), errno: %d", Narrow(copy).c_str(), error);
            errno = error;
            return FALSE;
        }
        copy[i] = u'\\';
    }
    return TRUE;
}

BOOL CreateMultiDirectoryA(LPCSTR path)
{
    if (!path || !path[0]) return FALSE;
    WCHAR wide[MAX_PATH] = {};
    // The length of -1 converts the terminator too, so a result of 0 also covers a path that does
    // not fit in MAX_PATH characters with its NUL.
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) == 0) {
        LOG_PRINT(4, "%s failed, error: %d", "MultiByteToWideChar", GetLastError());
        return FALSE;
    }
    return CreateMultiDirectoryW(wide);
}

BOOL FileExistsW(LPCWSTR path)
{
    return path && _waccess(path, 0) == 0;
}

BOOL ReadFromFileW(LPCWSTR path, PVOID buffer, UINT32 size)
{
    if (!path || !buffer) {
        LOG_PRINT(4, "invalid param");
        return FALSE;
    }
    FILE* file = _wfsopen(path, u"rb", _SH_DENYNO);
    if (!file) {
        LOG_PRINT(4, "open file failed(%s), errno: %d", Narrow(path).c_str(), errno);
        return FALSE;
    }
    size_t got = fread(buffer, 1, size, file);
    int error = errno;
    fclose(file);
    // Only a short read fails; a file longer than size passes with its first size bytes.
    if (got != size) {
        LOG_PRINT(4, "read file failed, errno: %d", error);
        return FALSE;
    }
    return TRUE;
}

BOOL SaveToFileW2(LPCWSTR path, const void* buffer, UINT32 size)
{
    if (!path || !buffer) {
        LOG_PRINT(4, "invalid param");
        return FALSE;
    }
    FILE* file = _wfsopen(path, u"wb", _SH_DENYWR);
    if (!file) {
        LOG_PRINT(4, "open file failed(%s), errno: %d", Narrow(path).c_str(), errno);
        return FALSE;
    }
    // Written as one element of size bytes, so the result is 1 or 0. With size 0 the call fails,
    // but the open has already created or emptied the file.
    bool ok = size != 0 && fwrite(buffer, size, 1, file) == 1;
    int error = errno;
    // Closing flushes the buffered bytes, so a full disk may show up only here. An earlier write
    // error keeps its own errno.
    if (fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        LOG_PRINT(4, "write file failed, errno: %d", error);
        return FALSE;
    }
    return TRUE;
}

BOOL _GetFileSizeW(LPCWSTR path, UINT32* sizeLow, UINT32* sizeHigh)
{
    if (!path || !sizeLow) {
        LOG_PRINT(4, "invalid param");
        return FALSE;
    }
    FILE* file = _wfsopen(path, u"r", _SH_DENYNO);
    if (!file) {
        LOG_PRINT(4, "open file failed(%s), errno: %d", Narrow(path).c_str(), errno);
        return FALSE;
    }
    // The 64-bit seek and tell are needed for files of 2 GB and more.
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        LOG_PRINT(4, "fseek failed, errno: %d", errno);
        fclose(file);
        return FALSE;
    }
    LONGLONG size = _ftelli64(file);
    if (size < 0) {
        LOG_PRINT(4, "ftell failed, errno: %d", errno);
        fclose(file);
        return FALSE;
    }
    fclose(file);
    *sizeLow = static_cast<UINT32>(static_cast<ULONGLONG>(size) & 0xFFFFFFFFu);
    if (sizeHigh) *sizeHigh = static_cast<UINT32>(static_cast<ULONGLONG>(size) >> 32);
    return TRUE;
}

static void PutU16(BYTE* p, UINT16 v)
{
    platform::StoreLe16(p, v);
}

static void PutU32(BYTE* p, UINT32 v)
{
    platform::StoreLe32(p, v);
}

BOOL SaveAsBitmap(LPCWSTR path, UINT32 width, UINT32 height, UINT16 bitsPerPixel, const void* pixels,
                  UINT32 pixelBytes)
{
    if (!pixels) {
        LOG_PRINT(4, "invalid param");
        return FALSE;
    }
    // 14 bytes of file header and 40 of info header make 54; a palette of 256 four-byte entries
    // adds 1,024, giving 1,078.
    const UINT32 headerSize = bitsPerPixel == 8 ? 1078 : 54;
    // For width 5 at 24 bits a row has 15 bytes and a stride of 16, so 10 rows passed as 150 bytes
    // are written as 160.
    const ULONGLONG rowBytes = (static_cast<ULONGLONG>(width) * bitsPerPixel + 7) / 8;
    const ULONGLONG stride = (rowBytes + 3) & ~3ull;
    const bool padRows = rowBytes != stride && rowBytes * height == pixelBytes;
    const ULONGLONG dataBytes = padRows ? stride * height : pixelBytes;
    // The size field in the header has 32 bits, and the casts below rely on this limit.
    if (headerSize + dataBytes > 0xFFFFFFFFull) {
        LOG_PRINT(4, "invalid param");
        return FALSE;
    }
    const UINT32 fileSize = static_cast<UINT32>(headerSize + dataBytes);
    // Zeroed memory supplies the row padding, the fourth byte of each palette entry and the header
    // fields not set below.
    auto* file = static_cast<BYTE*>(galloc0(fileSize));
    if (!file) return FALSE;

    file[0] = 'B';
    file[1] = 'M';
    PutU32(file + 2, fileSize);
    PutU32(file + 10, headerSize);
    PutU32(file + 14, 40);
    PutU32(file + 18, width);
    PutU32(file + 22, height);
    PutU16(file + 26, 1);
    PutU16(file + 28, bitsPerPixel);
    if (bitsPerPixel == 8) {
        for (UINT32 i = 0; i < 256; ++i) {
            BYTE* entry = file + 54 + 4 * i;
            entry[0] = entry[1] = entry[2] = static_cast<BYTE>(i);
        }
    }
    const auto* src = static_cast<const BYTE*>(pixels);
    if (padRows) {
        for (UINT32 row = 0; row < height; ++row)
            std::memcpy(file + headerSize + row * stride, src + row * rowBytes, rowBytes);
    } else {
        std::memcpy(file + headerSize, src, pixelBytes);
    }

    BOOL ok = SaveToFileW2(path, file, fileSize);
    if (!ok) LOG_PRINT(4, " -->failed");
    gfree(file);
    return ok;
}
