// Win32 threads over pthreads. The thread object is the waitable half: it holds the exit
// code and is signalled once the routine has returned and the thread has given up its
// mutexes (so a waiter that then waits on such a mutex sees it abandoned). The new thread
// keeps a reference of its own, so the handle may be closed at any time.
// CreateThread waits until the thread has reported its kernel id, so that the id is
// known when the call returns.
//
// A signalled thread still has its teardown to run (thread_local destructors, which may
// release objects of other modules, then the runtime's own), so the pthreads stay
// joinable and are joined once ended: without blocking whenever a thread starts or ends,
// and at process exit with a short wait, so that the exit's own work (static
// destructors, a leak checker stopping the world) never meets a thread half torn down.
// A thread whose routine still runs at exit cannot be joined; it is detached and left
// to the exit.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Module.h"

#include "KernelObjects.h"

namespace platform::kernel {
namespace {

class Thread final : public Waitable {
public:
    Thread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, bool suspended)
        : m_routine(routine), m_parameter(parameter), m_suspendCount(suspended ? 1 : 0) {}

    bool IsSignaledFor(const ThreadState&) const override { return m_ended; }
    bool Acquire(ThreadState&) override { return false; }

    // On the new thread.
    void Run(ThreadState& self) {
        {
            std::unique_lock lock(StateLock());
            m_id = self.id;
            m_started = true;
            m_startChanged.notify_all();
            m_startChanged.wait(lock, [&] { return m_suspendCount == 0; });
        }
        DWORD exitCode = m_routine(m_parameter);
        std::vector<std::shared_ptr<Mutex>> abandoned;
        {
            std::lock_guard lock(StateLock());
            abandoned = AbandonOwnedMutexes(self);
            m_exitCode = exitCode;
            m_ended = true;
            WakeWaiters(*this);
        }
    }

    // On the creating thread, once the thread runs.
    DWORD AwaitStart() {
        std::unique_lock lock(StateLock());
        m_startChanged.wait(lock, [&] { return m_started; });
        return m_id;
    }

    DWORD Resume() {
        std::lock_guard lock(StateLock());
        DWORD previous = m_suspendCount;
        if (m_suspendCount > 0 && --m_suspendCount == 0) m_startChanged.notify_all();
        return previous;
    }

    DWORD ExitCode() const {
        std::lock_guard lock(StateLock());
        return m_ended ? m_exitCode : DWORD(STILL_ACTIVE);
    }
    // The routine has returned; only the thread's teardown is left.
    bool Ended() const {
        std::lock_guard lock(StateLock());
        return m_ended;
    }
    DWORD Id() const {
        std::lock_guard lock(StateLock());
        return m_id;
    }

    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

private:
    const LPTHREAD_START_ROUTINE m_routine;
    const LPVOID m_parameter;
    std::condition_variable m_startChanged;  // with StateLock(): started, resumed
    DWORD m_suspendCount;                    // these five are guarded by StateLock()
    bool m_started = false;
    bool m_ended = false;
    DWORD m_id = 0;
    DWORD m_exitCode = STILL_ACTIVE;
};

struct Injection {
    std::atomic<DWORD> count{0};
    std::atomic<DWORD> error{ERROR_NOT_ENOUGH_MEMORY};
};
Injection& InjectedFailures() {
    static Injection injection;
    return injection;
}

bool TakeInjectedFailure() {
    auto& count = InjectedFailures().count;
    DWORD left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// The process's joinable threads, each until it is joined.
class JoinableThreads {
public:
    // Starts a thread and lists it (detached when the exit has already joined the rest).
    // Under the lock, so that the exit cannot pass between the start and the listing.
    int Start(pthread_attr_t& attributes, void* (*run)(void*), void* start,
              std::shared_ptr<Thread> thread) {
        std::call_once(m_exitHooked, [] {
            // The platform's exit runner joins them before any module's statics go;
            // atexit covers a process that never loads a module, and runs before the
            // sanitizers' exit-time checks, which were registered before main.
            platform::AddProcessExitHandler(&JoinAtExit);
            std::atexit(&JoinAtExit);
        });
        std::lock_guard lock(m_lock);
        if (m_exited) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t handle;
        int err = pthread_create(&handle, &attributes, run, start);
        if (err == 0 && !m_exited) {
            try {
                m_threads.push_back({handle, std::move(thread), ::getpid()});
            } catch (const std::bad_alloc&) {
                pthread_detach(handle);  // unlisted, it must reap itself
            }
        }
        return err;
    }

    // Joins the listed threads that have ended and whose teardown is over; never blocks.
    void JoinEnded() {
        std::vector<std::shared_ptr<Thread>> joined;  // destroyed unlocked
        std::lock_guard lock(m_lock);
        const pthread_t self = pthread_self();
        const pid_t process = ::getpid();
        std::erase_if(m_threads, [&](Entry& entry) {
            // A forked child inherits the list, not the threads: it only forgets them.
            if (entry.process == process) {
                if (pthread_equal(entry.handle, self) || !entry.thread->Ended()) return false;
                if (pthread_tryjoin_np(entry.handle, nullptr) != 0) return false;
            }
            joined.push_back(std::move(entry.thread));
            return true;
        });
    }

    // At exit: joins every ended thread, waiting a little for each teardown, and lets go
    // of the rest. Threads started from here on are detached.
    void JoinAll() {
        std::vector<Entry> threads;
        {
            std::lock_guard lock(m_lock);
            m_exited = true;
            threads.swap(m_threads);
        }
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kExitWaitSeconds;
        const pthread_t self = pthread_self();
        const pid_t process = ::getpid();
        for (Entry& entry : threads) {
            if (entry.process != process) continue;
            if (!pthread_equal(entry.handle, self) && entry.thread->Ended() &&
                pthread_timedjoin_np(entry.handle, nullptr, &deadline) == 0)
                continue;
            pthread_detach(entry.handle);
        }
    }

private:
    static constexpr time_t kExitWaitSeconds = 3;

    static void JoinAtExit();

    struct Entry {
        pthread_t handle;
        std::shared_ptr<Thread> thread;
        pid_t process;  // the process that started it: a forked child has none of them
    };
    std::once_flag m_exitHooked;
    // Guards m_threads and m_exited. Taken before StateLock() (to see whether a thread
    // has ended), never under it; no kernel object is destroyed under it.
    std::mutex m_lock;
    std::vector<Entry> m_threads;
    bool m_exited = false;
};

JoinableThreads& Joinable() {
    static auto* threads = new JoinableThreads;  // never destroyed: used while statics go
    return *threads;
}

void JoinableThreads::JoinAtExit() {
    Joinable().JoinAll();
}

void* RunThread(void* start) {
    // Takes over the reference that CreateThread made for this thread.
    std::shared_ptr<Thread> thread(std::move(*static_cast<std::shared_ptr<Thread>*>(start)));
    delete static_cast<std::shared_ptr<Thread>*>(start);
    thread->Run(CurrentThread());
    Joinable().JoinEnded();
    return nullptr;
}

DWORD ThreadCreationError(int err) {
    return err == EAGAIN || err == ENOMEM ? DWORD(ERROR_NOT_ENOUGH_MEMORY)
                                          : Win32ErrorFromErrno(err);
}

bool IsValidPriority(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            return true;
        default:
            return false;
    }
}

}  // namespace
}  // namespace platform::kernel

using platform::kernel::Thread;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress ||
        (dwCreationFlags & ~DWORD(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (platform::kernel::TakeInjectedFailure()) {
        SetLastError(platform::kernel::InjectedFailures().error.load());
        return nullptr;
    }
    std::shared_ptr<Thread> thread;
    std::shared_ptr<Thread>* start = nullptr;
    try {
        thread = std::make_shared<Thread>(lpStartAddress, lpParameter,
                                          (dwCreationFlags & CREATE_SUSPENDED) != 0);
        start = new std::shared_ptr<Thread>(thread);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    platform::kernel::Joinable().JoinEnded();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int err = 0;
    if (dwStackSize != 0) {
        SIZE_T page = static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE));
        SIZE_T size =
            dwStackSize < SIZE_T(PTHREAD_STACK_MIN) ? SIZE_T(PTHREAD_STACK_MIN) : dwStackSize;
        size = size > SIZE_MAX - page ? size : (size + page - 1) / page * page;
        err = pthread_attr_setstacksize(&attributes, size);
    }
    if (err == 0)
        err = platform::kernel::Joinable().Start(attributes, platform::kernel::RunThread, start,
                                                 thread);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        delete start;
        SetLastError(platform::kernel::ThreadCreationError(err));
        return nullptr;
    }

    DWORD id = thread->AwaitStart();
    if (lpThreadId) *lpThreadId = id;
    HANDLE handle = platform::InsertHandle(std::move(thread));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

DWORD ResumeThread(HANDLE hThread) {
    auto thread = platform::LookupHandleAs<Thread>(hThread);
    return thread ? thread->Resume() : DWORD(-1);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = platform::LookupHandleAs<Thread>(hThread);
    if (!thread) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

DWORD GetCurrentThreadId() {
    return platform::kernel::CurrentThread().id;
}

DWORD GetThreadId(HANDLE hThread) {
    auto thread = platform::LookupHandleAs<Thread>(hThread);
    return thread ? thread->Id() : 0;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    auto thread = platform::LookupHandleAs<Thread>(hThread);
    if (!thread) return FALSE;
    if (nPriority == THREAD_MODE_BACKGROUND_BEGIN || nPriority == THREAD_MODE_BACKGROUND_END)
        return TRUE;
    if (!platform::kernel::IsValidPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    thread->priority.store(nPriority);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    auto thread = platform::LookupHandleAs<Thread>(hThread);
    return thread ? thread->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL SwitchToThread() {
    return ::sched_yield() == 0 ? TRUE : FALSE;
}

namespace platform {

void InjectThreadCreationFailures(DWORD count, DWORD error) {
    kernel::InjectedFailures().error.store(error);
    kernel::InjectedFailures().count.store(count);
}

}  // namespace platform
