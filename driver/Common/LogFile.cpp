// The buffered log file: lines collect in the context's 3 MiB buffer and a writer thread writes
// them in batches, about three seconds after new lines arrive. The file is rotated by size into a
// backup copy before the write that would reach the limit; encrypted contexts store one Base64
// record per line.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/LogPath.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/etw.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace {

constexpr UINT64 kRotationLimitPlain = 0x500000;     // 5 MiB
constexpr UINT64 kRotationLimitEncrypted = 0xA00000; // 10 MiB
constexpr DWORD kBatchDelayMs = 3000;                // a batch is written this long after its first line
constexpr DWORD kWaitRetryMs = 200;                  // pause after a failed wait
constexpr UINT64 kEncryptedBytesPerChar = 10;
// A record carries a fixed part of a few hundred bytes besides the line, which 10 bytes a
// character cover only from about 50 characters on; the reserve keeps short lines from failing.
constexpr UINT64 kEncryptedReserve = 512;
constexpr BYTE kByteOrderMark[2] = {0xFF, 0xFE};

UINT32 PauseFlag(const LogContext* context)
{
    return std::atomic_ref(context->pause).load();
}

// Moves the file to its backup name (replacing an older backup) in one step, so that the next
// write starts a new file; writers of other processes still holding the old file see the rename
// and reopen the path. A backup name that does not fit, or a failed move, leaves the file as it
// is: the log then grows past its limit rather than lose its lines. TRUE when the file was moved.
bool LogRotateFile(LogContext* context)
{
    WCHAR backup[LOG_PATH_LEN];
    int length;
    if ((context->flags & LOG_FLAG_TIMED_BACKUP) != 0) {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        length = swprintf_s(backup, u"%s.%02d-%02d_%02d-%02d-%02d.bak", context->path, now.wMonth, now.wDay,
                            now.wHour, now.wMinute, now.wSecond);
    } else {
        length = swprintf_s(backup, u"%s.bak", context->path);
    }
    if (length < 0) return false;
    return MoveFileExW(context->path, backup, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void LogCloseStream(LogContext* context)
{
    if (context->stream != nullptr) {
        std::fclose(context->stream);
        context->stream = nullptr;
    }
}

// Appends one batch of whole lines to the file that is at the context's path now. Several
// processes may write one log: each batch goes to the file in one append under the file's lock,
// so no line is torn; a file rotated by another writer is reopened; the rotation decision and
// the write are taken under the same lock.
bool LogAppendShared(LogContext* context, const void* bytes, UINT32 length, bool encrypted, int* error)
{
    const UINT64 limit = encrypted ? kRotationLimitEncrypted : kRotationLimitPlain;
    // Rotating, or finding the file rotated under us, takes another round; a few are enough.
    for (int round = 0; round < 4; ++round) {
        if (context->stream == nullptr) {
            if (context->path[0] == 0) return false;
            context->stream = _wfsopen(context->path, u"a+b", _SH_DENYNO);
            if (context->stream == nullptr) return *error = errno, false;
            // Unbuffered: each batch reaches the file as one write.
            std::setvbuf(context->stream, nullptr, _IONBF, 0);
        }
        // Closing the stream gives the lock back as well.
        const bool locked = StreamLockExclusive(context->stream) != FALSE;
        if (!StreamIsAtPath(context->stream, context->path)) {
            LogCloseStream(context);
            continue;
        }
        const LONGLONG size = _fseeki64(context->stream, 0, SEEK_END) == 0 ? _ftelli64(context->stream) : -1;
        if (size < 0) {
            *error = errno;
            LogCloseStream(context);
            return false;
        }
        if (size > 0 && static_cast<UINT64>(size) + length >= limit && LogRotateFile(context)) {
            LogCloseStream(context);
            continue;
        }
        bool written;
        if (size == 0 && !encrypted) {
            // A new plain file starts with the byte order mark, in the same write as its first lines.
            BYTE* first = static_cast<BYTE*>(galloc(static_cast<size_t>(length) + sizeof(kByteOrderMark)));
            written = first != nullptr;
            if (!written) *error = ENOMEM;
            if (written) {
                std::memcpy(first, kByteOrderMark, sizeof(kByteOrderMark));
                std::memcpy(first + sizeof(kByteOrderMark), bytes, length);
                const size_t total = static_cast<size_t>(length) + sizeof(kByteOrderMark);
                written = std::fwrite(first, 1, total, context->stream) == total;
                if (!written) *error = errno;
                gfree(first);
            }
        } else {
            written = std::fwrite(bytes, 1, length, context->stream) == length;
            if (!written) *error = errno;
        }
        // A write that only partly reached the file (a full disk) is cut back off, under the lock,
        // so that no torn line stays; the next write opens the file again.
        if (!written) {
            if (locked) StreamTruncate(context->stream, size);
            LogCloseStream(context);
        } else if (locked) {
            StreamUnlock(context->stream);
        }
        return written;
    }
    return false;
}

// A trouble of the log itself, on the debugger output and on the process's error stream: the log
// cannot carry it.
void LogTellOutside(const std::string& line)
{
    OutputDebugStringA(line.c_str());
    std::fputs(line.c_str(), stderr);
}

std::string LogPathText(LPCWSTR path)
{
    return platform::ToUtf8(std::u16string_view(path, platform::U16Len(path)));
}

// The first write that does not reach the file is told, with why; later ones are only counted.
void LogReportLost(LogContext* context, int error)
{
    if (context->lostWrites++ != 0) return;
    LogTellOutside("log: lines could not be written to \"" + LogPathText(context->path) + "\"" +
                   (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) +
                   "; later failures are counted\n");
}

// Writes the buffered lines with flush (only flushes when there are none) and empties the buffer,
// unless a file operation of this context already runs on this thread.
void LogWriteBuffered(LogContext* context)
{
    EnterCriticalSection(context->lock);
    if (context->busy == 0) {
        context->busy = 1;
        LogWriteToFile(context, context->buffer, context->fill, 1);
        context->fill = 0;
        context->busy = 0;
    }
    LeaveCriticalSection(context->lock);
}

} // namespace

BOOL LogPrepareFile(LPCWSTR path)
{
    const char* problem = LogPathProblem(path);
    std::string why = problem != nullptr ? problem : "";
    if (problem == nullptr && !CreateMultiDirectoryW(path))
        why = std::string("its folder cannot be made: ") + std::strerror(errno);
    if (why.empty()) return TRUE;
    LogTellOutside("log: not writing \"" + LogPathText(path) + "\": " + why + "\n");
    return FALSE;
}

void LogAppendToFile(LogContext* context, LPCWSTR line)
{
    if (context == nullptr || line == nullptr || context->lock == nullptr) return;
    const UINT64 chars = wcslen(line);
    UINT64 length = chars * sizeof(WCHAR);
    if (length > 0xFFFFFFFFull) return;

    EnterCriticalSection(context->lock);
    if (context->busy != 0) {
        // A line produced by this context's own file operation on this thread.
        LeaveCriticalSection(context->lock);
        return;
    }
    context->busy = 1;

    const BYTE* data = reinterpret_cast<const BYTE*>(line);
    BYTE* encrypted = nullptr;
    bool keep = true;
    if ((context->flags & LOG_FLAG_ENCRYPT) != 0) {
        const UINT64 size = chars * kEncryptedBytesPerChar + kEncryptedReserve;
        encrypted = static_cast<BYTE*>(galloc0(size));
        if (encrypted == nullptr) {
            keep = false; // never store the plain text in an encrypted log
        } else {
            UINT64 produced = size;
            if (LogCryptEncryptLine(context->encoder, line, length, encrypted, &produced) != 0) produced = 0;
            // A failed encryption leaves the line feed alone.
            if (produced + 1 < size) encrypted[produced++] = 0x0A;
            data = encrypted;
            length = produced;
        }
    }

    if (keep && length > 0) {
        const auto bytes = static_cast<UINT32>(length);
        if ((context->flags & LOG_FLAG_DIRECT_WRITE) != 0) {
            LogWriteToFile(context, data, bytes, 1);
        } else if (static_cast<UINT64>(context->fill) + length > context->capacity) {
            // The buffered lines go first, so the file keeps the call order.
            if (context->fill > 0) {
                LogWriteToFile(context, context->buffer, context->fill, 0);
                context->fill = 0;
            }
            LogWriteToFile(context, data, bytes, 1);
            SetEvent(context->flushedEvent);
        } else {
            std::memcpy(context->buffer + context->fill, data, bytes);
            context->fill += bytes;
            SetEvent(context->dataEvent);
        }
    }

    gfree(encrypted);
    context->busy = 0;
    LeaveCriticalSection(context->lock);
}

void LogWriteToFile(LogContext* context, const void* bytes, UINT32 length, UINT32 flush)
{
    if (context == nullptr) return;
    const bool encrypted = (context->flags & LOG_FLAG_ENCRYPT) != 0;
    int error = 0;
    if ((context->flags & LOG_FLAG_FILE) != 0 && bytes != nullptr && length != 0 &&
        !LogAppendShared(context, bytes, length, encrypted, &error))
        LogReportLost(context, error);
    if (flush != 0 && context->stream != nullptr) std::fflush(context->stream);
    if ((context->flags & LOG_FLAG_CLOSE_AFTER_WRITE) != 0) LogCloseStream(context);
}

DWORD LogWriterThread(LPVOID parameter)
{
    auto* context = static_cast<LogContext*>(parameter);
    if (context == nullptr || context->lock == nullptr) return 1;
    const HANDLE dataWait[2] = {context->stopEvent, context->dataEvent};
    const HANDLE batchWait[2] = {context->stopEvent, context->flushedEvent};
    for (;;) {
        DWORD result = WaitForMultipleObjects(2, dataWait, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) break;
        if (result != WAIT_OBJECT_0 + 1) {
            Sleep(kWaitRetryMs);
            continue;
        }
        // An overflow signalled before this batch began has written only what came before it; the
        // batch that starts now still needs its timed write.
        ResetEvent(context->flushedEvent);
        result = WaitForMultipleObjects(2, batchWait, FALSE, kBatchDelayMs);
        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) continue; // an overflowing line has just written the batch
        if (PauseFlag(context) == 0) LogWriteBuffered(context);
    }
    LogWriteBuffered(context);
    return 0;
}

void LogFlush()
{
    LogContextUse(gLogContext, [](LogContext* context) {
        if (context->lock != nullptr) LogWriteBuffered(context);
    });
}

void LogPauseFlush(LogContext* context)
{
    if (context != nullptr) std::atomic_ref(context->pause).store(1u);
}

void LogResumeFlush(LogContext* context)
{
    if (context != nullptr) std::atomic_ref(context->pause).store(0u);
}

void LogDestroy(LogContext* context)
{
    if (context == nullptr || context == &gDefaultLogContext) return;
    // New lines go to the default context before anything of this one is released.
    LogContextRetire(context);

    if (context->lock != nullptr) LogWriteBuffered(context);
    if (context->stopEvent != nullptr) SetEvent(context->stopEvent);
    if (context->writerThread != nullptr) WaitForSingleObject(context->writerThread, INFINITE);

    LogCloseStream(context);
    if (context->lock != nullptr) {
        DeleteCriticalSection(context->lock);
        gfree(context->lock);
        context->lock = nullptr;
    }
    gfree(context->buffer);
    context->buffer = nullptr;
    if (context->dataEvent != nullptr) CloseHandle(context->dataEvent);
    if (context->flushedEvent != nullptr) CloseHandle(context->flushedEvent);
    if (context->writerThread != nullptr) CloseHandle(context->writerThread);
    if ((context->flags & LOG_FLAG_ETW) != 0 && gLogEtwRegHandle != 0) {
        EventUnregister(gLogEtwRegHandle);
        gLogEtwRegHandle = 0;
        InterlockedExchange(&gLogEtwEnabled, 0);
    }
    if (context->encoder != nullptr) LogCryptDestroy(&context->encoder);
    if (context->stopEvent != nullptr) CloseHandle(context->stopEvent);
    gfree(context);
}
