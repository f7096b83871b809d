/*
 * Checks the Win32 wait calls against events, mutexes and threads: which object ends a wait, what
 * the wait consumes, and how timeouts, abandoned mutexes, bad arguments and closed handles are
 * reported. Tests with a blocked waiter share one pattern: StartThread begins the wait,
 * platform::WaitForWaiters holds the main thread until the waiter is registered on a chosen
 * object, then the objects change and JoinThread hands back the wait's result as the thread's
 * return value. Waits with a zero timeout just probe the current state. A last test covers the
 * tick counts and the performance counter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ThreadHelpers.h"
#include "platform/Win32.h"

namespace {

using kerneltest::JoinThread;
using kerneltest::kLongWait;
using kerneltest::ScopedHandle;
using kerneltest::StartThread;

// The events start unsignalled. With manual FALSE a successful wait resets the event; with TRUE it
// stays set.
std::vector<ScopedHandle> MakeEvents(int count, BOOL manual) {
    std::vector<ScopedHandle> events;
    for (int i = 0; i < count; ++i)
        events.emplace_back(CreateEventW(nullptr, manual, FALSE, nullptr));
    return events;
}

// The result borrows the handles, so the ScopedHandle vector must outlive it and every wait that
// uses it.
std::vector<HANDLE> Raw(const std::vector<ScopedHandle>& handles) {
    std::vector<HANDLE> raw;
    for (const auto& handle : handles) raw.push_back(handle.get());
    return raw;
}

// The cast rounds down: 39.9 ms counts as 39, so a check for at least 40 passes only after the
// full time.
long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

TEST(Wait, AnyReturnsTheLowestSignalledIndexAndConsumesOnlyThatObject) {
    auto events = MakeEvents(3, FALSE);
    auto raw = Raw(events);
    SetEvent(raw[1]);
    SetEvent(raw[2]);
    // Events 1 and 2 are both set. The first wait takes index 1 and resets it, the second finds
    // index 2, and the third finds nothing left.
    EXPECT_EQ(WaitForMultipleObjects(3, raw.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, raw.data(), FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, raw.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(Wait, AnyOfTheMostObjectsSeesTheLast) {
    auto events = MakeEvents(MAXIMUM_WAIT_OBJECTS, TRUE);
    auto raw = Raw(events);
    ScopedHandle waiter(StartThread([&] {
        return WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, raw.data(), FALSE, kLongWait);
    }));
    // Setting the event before the waiter has blocked would test an immediate return instead of a
    // wake-up.
    ASSERT_TRUE(platform::WaitForWaiters(raw.back(), 1, kLongWait));
    SetEvent(raw.back());
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
}

TEST(Wait, TimeOutIsHonouredForOneAndForSeveralObjects) {
    auto events = MakeEvents(2, FALSE);
    auto raw = Raw(events);
    // A wait for any and a wait for all must both last the full 40 ms, since neither event is ever
    // set.
    for (BOOL all : {FALSE, TRUE}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForMultipleObjects(2, raw.data(), all, 40), WAIT_TIMEOUT);
        EXPECT_GE(MillisecondsSince(start), 40);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(raw[0], 40), WAIT_TIMEOUT);
    EXPECT_GE(MillisecondsSince(start), 40);
    // Nobody waits once the time has passed.
    EXPECT_EQ(platform::WaitersOn(raw[0]), 0u);
}

TEST(Wait, AllTakesNothingUntilEveryObjectIsSignalled) {
    auto events = MakeEvents(2, FALSE);
    auto raw = Raw(events);
    SetEvent(raw[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, raw.data(), TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(raw[0], 0), WAIT_OBJECT_0);  // the failed wait left it set

    // The single wait above reset this auto-reset event, so it has to be set again.
    SetEvent(raw[0]);
    SetEvent(raw[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, raw.data(), TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, raw.data(), FALSE, 0), WAIT_TIMEOUT);  // both consumed
}

// A wait for all must take its objects together or not at all. If the waiter kept the free mutex
// while the event was missing, this thread's attempt to take the mutex would time out.
TEST(Wait, BlockedWaitAllHoldsNoMutexWhileAnEventIsMissing) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {mutex.get(), event.get()};
    ScopedHandle waiter(StartThread([&] {
        DWORD result = WaitForMultipleObjects(2, both, TRUE, kLongWait);
        // A mutex belongs to the thread that acquired it, so the waiter has to release it itself;
        // ending first would leave it abandoned.
        if (result == WAIT_OBJECT_0) ReleaseMutex(mutex.get());
        return result;
    }));
    ASSERT_TRUE(platform::WaitForWaiters(event.get(), 1, kLongWait));

    // The waiter holds neither object: this thread can take the mutex meanwhile.
    ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    // The event is now set but this thread owns the mutex, so the wait still cannot complete and
    // the waiter stays counted on the mutex.
    SetEvent(event.get());
    EXPECT_EQ(platform::WaitersOn(mutex.get()), 1u);
    ReleaseMutex(mutex.get());

    EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0);
    // The completed wait for all also reset the auto-reset event.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Wait, AllIsReleasedByTheLastOfItsObjects) {
    auto events = MakeEvents(3, TRUE);
    auto raw = Raw(events);
    ScopedHandle waiter(
        StartThread([&] { return WaitForMultipleObjects(3, raw.data(), TRUE, kLongWait); }));
    ASSERT_TRUE(platform::WaitForWaiters(raw[0], 1, kLongWait));
    // Events are set in the order 2, 0, 1, so completion depends neither on the array order nor on
    // the first object. After two of three, the waiter must still be counted on event 1.
    SetEvent(raw[2]);
    SetEvent(raw[0]);
    EXPECT_EQ(platform::WaitersOn(raw[1]), 1u);
    SetEvent(raw[1]);
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0);
}

TEST(Wait, AbandonedMutexIsReportedAtItsIndex) {
    ScopedHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    // This thread acquires the mutex and ends without releasing it, which makes the mutex
    // abandoned. Joining it first ensures that has happened before the wait below.
    ScopedHandle owner(StartThread([&] { return WaitForSingleObject(mutex.get(), 0); }));
    ASSERT_EQ(JoinThread(owner.get()), WAIT_OBJECT_0);

    HANDLE handles[] = {event.get(), mutex.get()};
    // The mutex is at index 1, hence WAIT_ABANDONED_0 + 1. The wait still grants ownership, so the
    // mutex must be released, and the next wait reports plain success because abandonment is
    // reported once.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_ABANDONED_0 + 1);
    ReleaseMutex(mutex.get());
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex.get());
}

TEST(Wait, BadArgumentsFailTheWait) {
    ScopedHandle a(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    // A valid handle to a kernel object that offers nothing to wait on, as opposed to a handle
    // that refers to nothing.
    struct NotWaitable : platform::KernelObject {};
    ScopedHandle foreign(platform::InsertHandle(std::make_shared<NotWaitable>()));
    // One entry over the limit. The repeated handle is no error in a wait for any, so the count
    // alone makes this case fail.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, a.get());

    struct Case {
        const char* what;
        std::vector<HANDLE> handles;
        DWORD count;
        BOOL all;
        DWORD error;
    } cases[] = {
        {"no handle", {a.get()}, 0, FALSE, ERROR_INVALID_PARAMETER},
        {"too many handles", many, MAXIMUM_WAIT_OBJECTS + 1, FALSE, ERROR_INVALID_PARAMETER},
        {"closed handle", {a.get(), closed}, 2, FALSE, ERROR_INVALID_HANDLE},
        {"null handle", {nullptr}, 1, FALSE, ERROR_INVALID_HANDLE},
        {"object that cannot be waited on", {foreign.get()}, 1, FALSE, ERROR_INVALID_HANDLE},
        {"one handle twice in a wait-all", {a.get(), a.get()}, 2, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clearing the last error keeps a code left by the previous case from satisfying this one.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.all, 0), WAIT_FAILED)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Duplicates are refused only when waiting for all; a wait for any accepts them and reports
    // the lowest index.
    HANDLE twice[] = {a.get(), a.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Wait, WaiterReturnsWhenTheObjectIsSetThroughAnotherHandleAfterItsHandleWasClosed) {
    HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, L"ClosedWhileWaiting");
    // Opening by name gives a second handle to the same event, which keeps a way to signal it
    // after the first handle is closed.
    ScopedHandle other(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"ClosedWhileWaiting"));
    ScopedHandle waiter(StartThread([mine] { return WaitForSingleObject(mine, kLongWait); }));
    // The waiter must already be blocked, because a wait begun after CloseHandle would be given a
    // dead handle.
    ASSERT_TRUE(platform::WaitForWaiters(other.get(), 1, kLongWait));
    ASSERT_TRUE(CloseHandle(mine));
    SetEvent(other.get());
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0);
}

TEST(Wait, WaiterTimesOutWhenItsOnlyHandlesWereClosed) {
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ScopedHandle waiter(StartThread([first, second] {
        HANDLE both[] = {first, second};
        // With both handles closed nobody can set these events, so the finite timeout is what ends
        // this wait.
        return WaitForMultipleObjects(2, both, FALSE, 200);
    }));
    ASSERT_TRUE(platform::WaitForWaiters(second, 1, kLongWait));
    ASSERT_TRUE(CloseHandle(first));
    ASSERT_TRUE(CloseHandle(second));
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_TIMEOUT);
}

// The worker blocks on the gate so that it is still running when its handle is closed. Opening the
// gate ends the worker, and the watcher must see that although the handle it waited on is gone.
TEST(Wait, WaiterOnAThreadWhoseHandleWasClosedSeesItEnd) {
    ScopedHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE worker = StartThread([&] { return WaitForSingleObject(gate.get(), kLongWait); });
    ScopedHandle watcher(StartThread([worker] { return WaitForSingleObject(worker, kLongWait); }));
    ASSERT_TRUE(platform::WaitForWaiters(worker, 1, kLongWait));
    ASSERT_TRUE(CloseHandle(worker));
    SetEvent(gate.get());
    EXPECT_EQ(JoinThread(watcher.get()), WAIT_OBJECT_0);
}

TEST(Clock, TickCountsAndPerformanceCounterAdvanceAcrossASleep) {
    LARGE_INTEGER frequency{}, before{}, after{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    ULONGLONG ticks = GetTickCount64();
    DWORD ticks32 = GetTickCount();
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(30);
    // An alertable sleep returns 0 when its time runs out rather than being cut short by a queued
    // call.
    EXPECT_EQ(SleepEx(1, TRUE), 0u);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_GE(GetTickCount64() - ticks, 30u);
    // Subtracting in 32 bits stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    EXPECT_GE(DWORD(GetTickCount() - ticks32), 30u);
    // Multiplying before dividing keeps the milliseconds: 310000 counts at 10000000 per second
    // give 31, while dividing first would give 0.
    EXPECT_GE((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart, 30);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

}  // namespace
