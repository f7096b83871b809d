/*
 * Exercises the Win32 thread calls: creation, exit codes, ids, suspension, priorities and their
 * errors. Many tests hold a thread at an event, look at it while it is surely alive, then set the
 * event and join it. The thread bodies capture the test's locals by reference, so a test has to
 * see its threads finish with those locals before it returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <vector>

#include "ThreadHelpers.h"
#include "platform/Win32.h"

namespace {

using kerneltest::JoinThread;
using kerneltest::kLongWait;
using kerneltest::ScopedHandle;
using kerneltest::StartThread;

TEST(Thread, HandleIsSignalledWhenTheRoutineReturnsWithItsExitCode) {
    // A manual-reset event that starts unset. It holds the thread back, so the checks for a
    // running thread cannot race with its end.
    ScopedHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle thread(StartThread([&] {
        WaitForSingleObject(gate.get(), kLongWait);
        return DWORD(42);
    }));
    ASSERT_TRUE(thread);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    // A time-out of 0 polls the handle without blocking.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);

    SetEvent(gate.get());
    EXPECT_EQ(JoinThread(thread.get()), 42u);
    // Stays signalled: every later wait succeeds at once.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
}

TEST(Thread, ReportsTheIdTheThreadRunsUnder) {
    // Written by the new thread, while reported is filled in by the creating call; the two must
    // agree.
    std::atomic<DWORD> inside{0};
    DWORD reported = 0;
    ScopedHandle thread(StartThread(
        [&] {
            inside = GetCurrentThreadId();
            return DWORD(0);
        },
        0, &reported));
    ASSERT_TRUE(thread);
    JoinThread(thread.get());
    EXPECT_NE(reported, 0u);
    EXPECT_EQ(reported, inside.load());
    EXPECT_EQ(GetThreadId(thread.get()), reported);
    EXPECT_NE(reported, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentProcessId(), DWORD(::getpid()));
}

TEST(Thread, IdsAreDistinctAmongLiveThreads) {
    constexpr int kThreads = 8;
    // Keeps all the threads alive together, since an id may be used again once its thread has
    // ended.
    ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<ScopedHandle> threads;
    // Starts with the main thread's id, so eight new threads must bring the set to nine entries.
    std::set<DWORD> ids{GetCurrentThreadId()};
    for (int i = 0; i < kThreads; ++i) {
        DWORD id = 0;
        threads.emplace_back(
            StartThread([&] { return WaitForSingleObject(release.get(), kLongWait); }, 0, &id));
        ASSERT_TRUE(threads.back());
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size_t(kThreads + 1));
    EXPECT_EQ(ids.count(0), 0u);
    SetEvent(release.get());
    // Each thread returns the result of its own wait, so this exit code also shows that it was
    // released and did not time out.
    for (auto& thread : threads) EXPECT_EQ(JoinThread(thread.get()), WAIT_OBJECT_0);
}

TEST(Thread, SuspendedThreadRunsOnlyOnceResumed) {
    std::atomic<bool> ran{false};
    ScopedHandle thread(StartThread(
        [&] {
            ran = true;
            return DWORD(7);
        },
        CREATE_SUSPENDED));
    ASSERT_TRUE(thread);
    // Gives a thread that wrongly started 20 ms to show itself.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 20), WAIT_TIMEOUT);
    EXPECT_FALSE(ran);
    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended, and 0 below, once it has ended.
    EXPECT_EQ(ResumeThread(thread.get()), 1u);
    EXPECT_EQ(JoinThread(thread.get()), 7u);
    EXPECT_TRUE(ran);
    EXPECT_EQ(ResumeThread(thread.get()), 0u);
}

TEST(Thread, HandleMayBeClosedWhileTheThreadRuns) {
    ScopedHandle gate(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ScopedHandle done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // A bare handle, because the test closes it itself while the thread is still held at the gate.
    HANDLE thread = StartThread([&] {
        WaitForSingleObject(gate.get(), kLongWait);
        SetEvent(done.get());
        return DWORD(0);
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(gate.get());
    // Without a handle the thread cannot be joined, so the event it sets is the proof that it went
    // on running.
    EXPECT_EQ(WaitForSingleObject(done.get(), kLongWait), WAIT_OBJECT_0);
}

TEST(Thread, CreationFailureReturnsNullWithTheError) {
    auto routine = [](LPVOID) -> DWORD { return 0; };
    // Each row spoils one argument and leaves the others valid, so the error can be traced to it.
    struct Case {
        const char* what;
        SIZE_T stack;
        LPTHREAD_START_ROUTINE routine;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"no routine", 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"unknown flag", 0, routine, 0x80, ERROR_INVALID_PARAMETER},
        {"stack beyond the address space", SIZE_T(1) << 50, routine, 0, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        // Cleared first, so that the code left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, c.stack, c.routine, nullptr, c.flags, nullptr), nullptr)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(Thread, InjectedCreationFailuresFailThatManyCreations) {
    // The loop below uses up both failures, and the third creation works. Failures left over would
    // hit later creations in the same process.
    platform::InjectThreadCreationFailures(2, ERROR_NOT_ENOUGH_MEMORY);
    auto routine = [](LPVOID) -> DWORD { return 5; };
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, 0, routine, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    ScopedHandle thread(CreateThread(nullptr, 0, routine, nullptr, 0, nullptr));
    ASSERT_TRUE(thread);
    EXPECT_EQ(JoinThread(thread.get()), 5u);
}

TEST(Thread, PriorityIsKeptAndValidated) {
    ScopedHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle thread(StartThread([&] { return WaitForSingleObject(gate.get(), kLongWait); }));
    ASSERT_TRUE(thread);
    EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_NORMAL);
    for (int priority : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST,
                         THREAD_PRIORITY_TIME_CRITICAL}) {
        EXPECT_TRUE(SetThreadPriority(thread.get(), priority));
        EXPECT_EQ(GetThreadPriority(thread.get()), priority);
    }
    SetLastError(0);
    // 3 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is not
    // a level of its own.
    EXPECT_FALSE(SetThreadPriority(thread.get(), 3));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    SetLastError(0);
    // The gate is a live handle, but to an event, so the thread calls must check the kind of
    // object and not just that the handle exists.
    EXPECT_EQ(GetThreadPriority(gate.get()), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetThreadPriority(gate.get(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(ResumeThread(gate.get()), DWORD(-1));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(gate.get(), &code));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    SetEvent(gate.get());
    JoinThread(thread.get());
}

}  // namespace
