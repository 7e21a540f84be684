#include "platform/process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

class ThreadObject final : public WaitableObject {
public:
    ThreadObject(LPTHREAD_START_ROUTINE routine, LPVOID parameter) : routine_(routine), parameter_(parameter)
    {
    }

    bool IsSignalled() const override { return finished_; }

    // The thread's body. `self` is the thread's own reference, dropped only after the end is
    // signalled, so the object outlives a handle closed early.
    static void* Run(void* arg)
    {
        std::shared_ptr<ThreadObject> self(std::move(*static_cast<std::shared_ptr<ThreadObject>*>(arg)));
        delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
        {
            std::lock_guard<std::mutex> guard(self->startLock_);
            self->id_ = GetCurrentThreadId();
            self->started_ = true;
        }
        self->startCv_.notify_all();

        self->routine_(self->parameter_);
        {
            std::lock_guard<std::mutex> guard(SyncMutex());
            self->finished_ = true;
        }
        SyncWakeAll();
        return nullptr;
    }

    // Waits until the new thread has reported its id.
    DWORD WaitStarted()
    {
        std::unique_lock<std::mutex> guard(startLock_);
        startCv_.wait(guard, [this] { return started_; });
        return id_;
    }

private:
    const LPTHREAD_START_ROUTINE routine_;
    const LPVOID parameter_;
    std::mutex startLock_;
    std::condition_variable startCv_;
    bool started_ = false;
    DWORD id_ = 0;
    bool finished_ = false; // under SyncMutex()
};

} // namespace
} // namespace platform

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

namespace {

// The kernel thread id, cached per thread. A forked child's only thread inherits the cache of the
// forking thread, so the child clears it.
thread_local DWORD tThreadId = 0;

void ClearThreadIdAfterFork()
{
    tThreadId = 0;
}

const int gThreadIdForkHook = pthread_atfork(nullptr, nullptr, ClearThreadIdAfterFork);

} // namespace

DWORD GetCurrentThreadId()
{
    (void)gThreadIdForkHook;
    if (tThreadId == 0) tThreadId = static_cast<DWORD>(syscall(SYS_gettid));
    return tThreadId;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId)
{
    if (routine == nullptr || creationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<platform::ThreadObject>(routine, parameter);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    size_t defaultStack = 0;
    pthread_attr_getstacksize(&attr, &defaultStack);
    if (stackSize > defaultStack && pthread_attr_setstacksize(&attr, stackSize) != 0) {
        pthread_attr_destroy(&attr);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* ref = new std::shared_ptr<platform::ThreadObject>(object);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &platform::ThreadObject::Run, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ref;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD id = object->WaitStarted();
    if (threadId != nullptr) *threadId = id;
    SetLastError(ERROR_SUCCESS);
    return platform::HandleInsert(std::move(object));
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    // Sleep until the process clock has advanced by the full span, whatever the scale.
    const ULONGLONG target = platform::ClockNowMs() + milliseconds;
    for (ULONGLONG now = platform::ClockNowMs(); now < target; now = platform::ClockNowMs())
        std::this_thread::sleep_for(platform::ClockRealDuration(target - now));
}
