// Stand-ins for the buffered log file until its writer exists. Lines of a file context stay in
// the context's buffer (which grows rather than lose a line); nothing is written to disk. Each
// operation that would touch the file logs "not implemented".
#include <algorithm>
#include <cstring>

#include "platform/etw.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "platform/process.h"
#include "platform/text.h"

#define LOG_NOT_IMPLEMENTED()                                                                                \
    LogPrint(gLogContext, LOG_LEVEL_ERROR, __FILE__, __func__, __LINE__, 0, "not implemented")

// Appends the line's UTF-16 bytes to the context's buffer under its lock, without a terminator. A
// null context or line, or a context without a lock, is ignored.
void LogAppendToFile(LogContext* context, LPCWSTR line)
{
    if (context == nullptr || line == nullptr || context->lock == nullptr) return;
    const UINT64 length = static_cast<UINT64>(wcslen(line)) * sizeof(WCHAR);
    EnterCriticalSection(context->lock);
    // A critical section lets the thread that owns it enter again, so the lock alone would not
    // stop a line logged from inside this context's own operation. The busy flag does, and such a
    // line is dropped.
    if (context->busy != 0) {
        LeaveCriticalSection(context->lock);
        return;
    }
    context->busy = 1;
    if (context->buffer != nullptr && length > 0) {
        const UINT64 needed = static_cast<UINT64>(context->fill) + length;
        // The buffer grows to double its capacity, or to the needed size if that is larger, within
        // 32 bits because fill and capacity are UINT32. With capacity 1000 and fill 990, a line of
        // 20 characters needs 1030 bytes and gives 2000; a need of 5000 gives 5000.
        if (needed > context->capacity && needed <= 0xFFFFFFFFull) {
            const UINT64 grown =
                std::max<UINT64>(needed, std::min<UINT64>(context->capacity * 2ull, 0xFFFFFFFFull));
            if (auto* buffer = static_cast<BYTE*>(grealloc(context->buffer, grown))) {
                context->buffer = buffer;
                context->capacity = static_cast<UINT32>(grown);
            }
        }
        // When the buffer could not grow, capacity is unchanged and this test drops the new line,
        // so the copy stays within bounds.
        if (needed <= context->capacity) {
            std::memcpy(context->buffer + context->fill, line, length);
            context->fill = static_cast<UINT32>(needed);
            SetEvent(context->dataEvent);
        }
    }
    context->busy = 0;
    LeaveCriticalSection(context->lock);
}

void LogWriteToFile(LogContext* context, const void* bytes, UINT32 length, UINT32 flush)
{
    (void)context;
    (void)bytes;
    (void)length;
    (void)flush;
    LOG_NOT_IMPLEMENTED();
}

DWORD LogWriterThread(LPVOID context)
{
    (void)context;
    LOG_NOT_IMPLEMENTED();
    return 1;
}

void LogFlush()
{
    LOG_NOT_IMPLEMENTED();
}

void LogPauseFlush(LogContext* context)
{
    if (context != nullptr) context->pause = 1;
}

void LogResumeFlush(LogContext* context)
{
    if (context != nullptr) context->pause = 0;
}

// Takes a context apart in a fixed order: detach it, empty the buffer, end the writer thread, then
// release what that thread could use. The default context is left alone.
void LogDestroy(LogContext* context)
{
    if (context == nullptr || context == &gDefaultLogContext) return;
    // Nobody may reach the context through the main pointer while it is taken apart.
    if (gLogContext == context) gLogContext = &gDefaultLogContext;

    if (context->lock != nullptr) {
        EnterCriticalSection(context->lock);
        if (context->busy == 0 && context->fill > 0) {
            // Busy stays set during the write so that a line logged by it cannot enter this buffer
            // again on the same thread.
            context->busy = 1;
            LogWriteToFile(context, context->buffer, context->fill, 1);
            context->fill = 0;
            context->busy = 0;
        }
        LeaveCriticalSection(context->lock);
    }
    // The stop event must be set before the wait, which has no timeout. The lock, buffer and
    // events are released only after the thread has ended.
    if (context->stopEvent != nullptr) SetEvent(context->stopEvent);
    if (context->writerThread != nullptr) WaitForSingleObject(context->writerThread, INFINITE);
    if (context->stream != nullptr) std::fclose(context->stream);
    if (context->lock != nullptr) {
        DeleteCriticalSection(context->lock);
        gfree(context->lock);
    }
    gfree(context->buffer);
    if (context->dataEvent != nullptr) CloseHandle(context->dataEvent);
    if (context->flushedEvent != nullptr) CloseHandle(context->flushedEvent);
    if (context->writerThread != nullptr) CloseHandle(context->writerThread);
    // The ETW registration is global, not part of the context. Its handle is zeroed so that
    // destroying another context with the same flag does not unregister it twice.
    if ((context->flags & LOG_FLAG_ETW) != 0 && gLogEtwRegHandle != 0) {
        EventUnregister(gLogEtwRegHandle);
        gLogEtwRegHandle = 0;
        InterlockedExchange(&gLogEtwEnabled, 0);
    }
    if (context->encoder != nullptr) LogCryptDestroy(&context->encoder);
    if (context->stopEvent != nullptr) CloseHandle(context->stopEvent);
    gfree(context);
}
