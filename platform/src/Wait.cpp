// Waits on one or several kernel objects, and the per-thread state they need. A waiter
// first tries to satisfy its wait at once; otherwise it puts a wait block on every object
// and sleeps on its own condition variable. Whoever signals an object walks the object's
// waiters in order of arrival and, for each whose wait is now satisfied, acquires the
// objects on the waiter's behalf and tells it the result; so a wait-all takes all of its
// objects in one step under StateLock() or none of them, and a signal is never lost
// between a waiter's test and its sleep. Waits on objects that can be signalled from
// another process (system-wide mutexes) also look again at growing intervals.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "KernelObjects.h"

namespace platform::kernel {

struct WaitBlock {
    ThreadState* thread;
    const std::vector<std::shared_ptr<Waitable>>* objects;
    bool waitAll;
    DWORD result;
};

namespace {

constexpr DWORD kPending = 0xFFFFFFFEu;
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(25);

// Tells WaitForWaiters that a waiter arrived; guarded by StateLock().
std::condition_variable& WaiterArrived() {
    static auto* arrived = new std::condition_variable;
    return *arrived;
}

thread_local ThreadState* t_thread = nullptr;

// Ends a thread's kernel state when the thread ends: after its thread_local destructors,
// so that a mutex released by one of them is not taken for abandoned.
void EndThreadState(void* state) {
    auto* thread = static_cast<ThreadState*>(state);
    std::vector<std::shared_ptr<Mutex>> abandoned;
    {
        std::lock_guard lock(StateLock());
        abandoned = AbandonOwnedMutexes(*thread);
    }
    abandoned.clear();
    t_thread = nullptr;
    delete thread;
}

pthread_key_t ThreadStateKey() {
    static pthread_key_t key = [] {
        pthread_key_t made;
        if (pthread_key_create(&made, EndThreadState) != 0) std::abort();
        return made;
    }();
    return key;
}

// Under StateLock(): the wait's result if it can be satisfied now, after acquiring.
std::optional<DWORD> TrySatisfy(WaitBlock& block) {
    const auto& objects = *block.objects;
    ThreadState& thread = *block.thread;
    if (block.waitAll) {
        for (const auto& object : objects)
            if (!object->IsSignaledFor(thread)) return std::nullopt;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]->TryAcquireOutside(thread)) {
                while (i-- > 0) objects[i]->UndoAcquireOutside(thread);
                return std::nullopt;
            }
        }
        std::optional<DWORD> abandoned;
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->Acquire(thread) && !abandoned) abandoned = DWORD(i);
        return abandoned ? WAIT_ABANDONED_0 + *abandoned : WAIT_OBJECT_0;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignaledFor(thread) && objects[i]->TryAcquireOutside(thread))
            return (objects[i]->Acquire(thread) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(i);
    }
    return std::nullopt;
}

void Enlist(WaitBlock& block) {
    for (const auto& object : *block.objects) object->waiters.push_back(&block);
    WaiterArrived().notify_all();
}

void Withdraw(WaitBlock& block) {
    for (const auto& object : *block.objects) {
        auto& list = object->waiters;
        // A handle given twice enlists the block twice; one pass removes both.
        list.erase(std::remove(list.begin(), list.end(), &block), list.end());
    }
}

DWORD WaitOn(std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    ThreadState& self = CurrentThread();
    WaitBlock block{&self, &objects, waitAll, kPending};
    std::optional<Clock::time_point> deadline;
    if (milliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    bool polling = std::any_of(objects.begin(), objects.end(),
                               [](const auto& object) { return object->NeedsPolling(); });
    auto poll = std::chrono::duration_cast<Clock::duration>(kFirstPoll);

    std::unique_lock lock(StateLock());
    if (auto result = TrySatisfy(block)) return *result;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    Enlist(block);
    while (block.result == kPending) {
        if (polling) {
            Clock::time_point next = Clock::now() + poll;
            if (deadline && *deadline < next) next = *deadline;
            self.wake.wait_until(lock, next);
            poll = std::min(poll * 2, std::chrono::duration_cast<Clock::duration>(kLongestPoll));
            if (block.result != kPending) break;
            if (auto result = TrySatisfy(block)) {
                Withdraw(block);
                return *result;
            }
        } else if (deadline) {
            self.wake.wait_until(lock, *deadline);
        } else {
            self.wake.wait(lock);
        }
        if (block.result == kPending && deadline && Clock::now() >= *deadline) {
            Withdraw(block);
            return WAIT_TIMEOUT;
        }
    }
    return block.result;
}

// The waitable objects behind the handles, or null with the wait's error set.
bool ResolveHandles(DWORD count, const HANDLE* handles, bool waitAll,
                    std::vector<std::shared_ptr<Waitable>>& objects) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandleAs<Waitable>(handles[i]);
        if (!object) return false;
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        objects.push_back(std::move(object));
    }
    return true;
}

}  // namespace

std::mutex& StateLock() {
    static auto* lock = new std::mutex;  // never destroyed: threads may outlive statics
    return *lock;
}

ThreadState& CurrentThread() {
    if (!t_thread) {
        auto* made = new ThreadState;
        made->id = static_cast<DWORD>(::syscall(SYS_gettid));
        pthread_setspecific(ThreadStateKey(), made);
        t_thread = made;
    }
    return *t_thread;
}

void WakeWaiters(Waitable& object) {
    auto& list = object.waiters;
    for (std::size_t i = 0; i < list.size();) {
        WaitBlock* block = list[i];
        if (auto result = TrySatisfy(*block)) {
            block->result = *result;
            Withdraw(*block);  // removes it from this list too
            block->thread->wake.notify_one();
        } else {
            ++i;
        }
    }
}

}  // namespace platform::kernel

namespace platform {

DWORD WaitersOn(HANDLE handle) {
    auto object = LookupHandleAs<kernel::Waitable>(handle);
    if (!object) return 0;
    std::lock_guard lock(kernel::StateLock());
    return static_cast<DWORD>(object->waiters.size());
}

bool WaitForWaiters(HANDLE handle, DWORD count, DWORD milliseconds) {
    auto object = LookupHandleAs<kernel::Waitable>(handle);
    if (!object) return false;
    std::unique_lock lock(kernel::StateLock());
    auto enough = [&] { return object->waiters.size() >= count; };
    if (milliseconds == INFINITE) {
        kernel::WaiterArrived().wait(lock, enough);
        return true;
    }
    return kernel::WaiterArrived().wait_for(lock, std::chrono::milliseconds(milliseconds), enough);
}

}  // namespace platform

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    return WaitForSingleObject(hHandle, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    // Declared before the wait takes StateLock(), so the references are dropped after it
    // is released.
    std::vector<std::shared_ptr<platform::kernel::Waitable>> objects;
    if (!platform::kernel::ResolveHandles(nCount, lpHandles, bWaitAll, objects)) return WAIT_FAILED;
    return platform::kernel::WaitOn(objects, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL) {
    return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}
