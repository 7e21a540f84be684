// The buffered log file: lines collect in the context's 3 MiB buffer and a writer thread writes
// them in batches, about three seconds after new lines arrive. The file is rotated by size into a
// backup copy before the write that would reach the limit; encrypted contexts store one Base64
// record per line.
#include <atomic>
#include <cstring>

#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/clock.h"
#include "platform/etw.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/text.h"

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

// Copies the file to its backup name (replacing an older backup) and deletes it, so that the next
// write starts a new file. A backup name that does not fit, or a failed copy, leaves the file as
// it is: the log then grows past its limit rather than lose its lines.
void LogRotateFile(LogContext* context)
{
    if (context->stream != nullptr) {
        std::fclose(context->stream);
        context->stream = nullptr;
    }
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
    if (length < 0) return;
    if (CopyFileW(context->path, backup, FALSE)) DeleteFileW(context->path);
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
    if ((context->flags & LOG_FLAG_FILE) != 0 && bytes != nullptr && length != 0) {
        UINT32 sizeLow = 0;
        UINT32 sizeHigh = 0;
        if (context->path[0] != 0 && _GetFileSizeW(context->path, &sizeLow, &sizeHigh)) {
            const UINT64 size = (static_cast<UINT64>(sizeHigh) << 32) | sizeLow;
            const UINT64 limit = encrypted ? kRotationLimitEncrypted : kRotationLimitPlain;
            if (size + length >= limit) LogRotateFile(context);
        }

        bool ready = true;
        if (context->stream == nullptr) {
            ready = false;
            if (context->path[0] != 0) {
                context->stream = _wfsopen(context->path, u"a+b", _SH_DENYNO);
                if (context->stream != nullptr) {
                    ready = true;
                    if (_fseeki64(context->stream, 0, SEEK_END) == 0 && _ftelli64(context->stream) == 0 &&
                        !encrypted &&
                        std::fwrite(kByteOrderMark, 1, sizeof(kByteOrderMark), context->stream) !=
                            sizeof(kByteOrderMark)) {
                        std::fclose(context->stream);
                        context->stream = nullptr;
                        ready = false;
                    }
                }
            }
        }
        if (ready) {
            if (_fseeki64(context->stream, 0, SEEK_END) != 0 ||
                std::fwrite(bytes, 1, length, context->stream) != length) {
                // The next write opens the file again.
                std::fclose(context->stream);
                context->stream = nullptr;
            }
        }
    }
    if (flush != 0 && context->stream != nullptr) std::fflush(context->stream);
    if ((context->flags & LOG_FLAG_CLOSE_AFTER_WRITE) != 0 && context->stream != nullptr) {
        std::fclose(context->stream);
        context->stream = nullptr;
    }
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
    LogContext* context = gLogContext;
    if (context == nullptr || context->lock == nullptr) return;
    LogWriteBuffered(context);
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
    if (gLogContext == context) std::atomic_ref(gLogContext).store(&gDefaultLogContext);

    if (context->lock != nullptr) LogWriteBuffered(context);
    if (context->stopEvent != nullptr) SetEvent(context->stopEvent);
    if (context->writerThread != nullptr) WaitForSingleObject(context->writerThread, INFINITE);

    if (context->stream != nullptr) {
        std::fclose(context->stream);
        context->stream = nullptr;
    }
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
