/*
 * Exercises Win32 event objects through the platform layer: how a set reaches blocked threads,
 * what signal is left for a later wait, and how names are shared, opened and refused. The threaded
 * tests start with StartWaiters, so that SetEvent meets a known number of blocked threads. Waits
 * with a zero timeout serve as polls. On an auto-reset event a successful poll also consumes the
 * signal, so the order of the polls is part of what is checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ThreadHelpers.h"
#include "platform/Win32.h"

namespace {

using kerneltest::JoinThread;
using kerneltest::kLongWait;
using kerneltest::ScopedHandle;
using kerneltest::StartThread;

// Starts count threads that each wait once on the event and exit with the wait's result,
// and returns once all of them are blocked in that wait.
std::vector<ScopedHandle> StartWaiters(HANDLE event, int count) {
    std::vector<ScopedHandle> waiters;
    // The wait's result becomes the thread's exit code, which the tests later get back from
    // JoinThread.
    for (int i = 0; i < count; ++i)
        waiters.emplace_back(
            StartThread([event] { return WaitForSingleObject(event, kLongWait); }));
    // Without this a SetEvent could run before some thread has reached its wait, and the counts
    // checked by the callers would depend on timing. It is an EXPECT because a fatal assertion
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(platform::WaitForWaiters(event, DWORD(count), kLongWait));
    return waiters;
}

// With four waiters, the first set must leave three blocked, the second two, and the fourth none.
// Each round then joins the one thread that ended.
TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
    constexpr int kWaiters = 4;
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::vector<ScopedHandle> waiters = StartWaiters(event.get(), kWaiters);
    std::vector<HANDLE> running;
    // Plain copies in one array, as WaitForMultipleObjects needs. The handles stay owned by
    // waiters, so erasing an entry here closes nothing.
    for (auto& waiter : waiters) running.push_back(waiter.get());

    for (int set = 1; set <= kWaiters; ++set) {
        ASSERT_TRUE(SetEvent(event.get()));
        // The set hands the event to one waiter and leaves it unsignalled.
        EXPECT_EQ(platform::WaitersOn(event.get()), DWORD(kWaiters - set));
        // With FALSE the wait returns when one handle is signalled, and WAIT_OBJECT_0 is 0, so the
        // result is directly the index of the thread that ended.
        DWORD ended =
            WaitForMultipleObjects(DWORD(running.size()), running.data(), FALSE, kLongWait);
        // A timeout or a failed wait gives a value above any index, and must stop the test before
        // it is used as one.
        ASSERT_LT(ended, running.size());
        EXPECT_EQ(JoinThread(running[ended]), WAIT_OBJECT_0);
        running.erase(running.begin() + ended);
        // The poll shows that no second thread ended on the same set. The last round skips it
        // because a wait on zero handles is an error.
        if (!running.empty()) {
            EXPECT_EQ(WaitForMultipleObjects(DWORD(running.size()), running.data(), FALSE, 0),
                      WAIT_TIMEOUT);
        }
    }
    // The fourth waiter consumed the fourth signal, so none is left over.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// The event is a flag and not a counter: two sets without a waiter leave one signal, which the
// first poll takes.
TEST(Event, AutoResetKeepsOneSignalForTheNextWaitWhenNobodyWaits) {
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SetEvent(event.get());
    SetEvent(event.get());
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSetUntilReset) {
    constexpr int kWaiters = 5;
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<ScopedHandle> waiters = StartWaiters(event.get(), kWaiters);

    ASSERT_TRUE(SetEvent(event.get()));
    // Read before any join, so the waiters must be off the event by the time SetEvent returns.
    EXPECT_EQ(platform::WaitersOn(event.get()), 0u);
    for (auto& waiter : waiters) EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);

    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// Each row is created through both functions and polled twice. An auto-reset event that starts set
// gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, because the first poll consumes the signal; a
// manual-reset one succeeds twice.
TEST(Event, InitialStateAndResetModeDecideWhatTwoPollsSee) {
    struct Case {
        BOOL manual;
        BOOL initial;
        // The same mode and initial state as the two BOOLs, expressed as flags for CreateEventExW.
        DWORD exFlags;
        DWORD first, second;
    } cases[] = {
        {FALSE, FALSE, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, TRUE, CREATE_EVENT_INITIAL_SET, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {TRUE, FALSE, CREATE_EVENT_MANUAL_RESET, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {TRUE, TRUE, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, WAIT_OBJECT_0,
         WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
        ScopedHandle plain(CreateEventW(nullptr, c.manual, c.initial, nullptr));
        ScopedHandle ex(CreateEventExW(nullptr, nullptr, c.exFlags, EVENT_ALL_ACCESS));
        for (HANDLE event : {plain.get(), ex.get()}) {
            ASSERT_NE(event, nullptr);
            EXPECT_EQ(WaitForSingleObject(event, 0), c.first);
            EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
        }
    }
    // Cleared so that the error read below must come from the refused flag bit, which is neither
    // of the two used above.
    SetLastError(0);
    EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x10, EVENT_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Event, NamesAreSharedCaseSensitivelyWithLocalMeaningNoPrefix) {
    ScopedHandle first(CreateEventW(nullptr, TRUE, FALSE, L"Sync.Event"));
    ASSERT_TRUE(first);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    // The names that must differ from the first vary in case, in prefix or by a trailing space.
    struct Case {
        const wchar_t* name;
        bool same;
    } cases[] = {
        {L"Sync.Event", true},          {L"Local\\Sync.Event", true}, {L"sync.event", false},
        {L"Global\\Sync.Event", false}, {L"Sync.Event ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name);
        ScopedHandle other(CreateEventW(nullptr, TRUE, FALSE, c.name));
        ASSERT_TRUE(other);
        EXPECT_NE(other.get(), first.get());
        // A valid handle together with ERROR_ALREADY_EXISTS is how CreateEventW tells that it
        // opened the object instead of making one.
        EXPECT_EQ(GetLastError(), DWORD(c.same ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS));
        // Setting through one handle and polling through the other proves whether both reach the
        // same object, independently of the reported error.
        SetEvent(other.get());
        EXPECT_EQ(WaitForSingleObject(first.get(), 0), c.same ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // The event is manual-reset, so without this a signal from a matching name would carry
        // over into the next case.
        ResetEvent(first.get());
    }
}

TEST(Event, OpeningAnExistingNameIgnoresTheCreationArguments) {
    ScopedHandle first(CreateEventW(nullptr, FALSE, FALSE, L"Auto"));
    ScopedHandle second(CreateEventW(nullptr, TRUE, TRUE, L"Auto"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The second call asked for a set, manual-reset event. Had its initial state been applied,
    // this poll would succeed.
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_TIMEOUT);
    SetEvent(second.get());
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);  // still automatic

    // EVENT_MODIFY_STATE is the right that SetEvent needs, SYNCHRONIZE the one for waits.
    ScopedHandle opened(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"Auto"));
    ASSERT_TRUE(opened);
    SetEvent(opened.get());
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
}

TEST(Event, NameLivesAsLongAsItsLastHandle) {
    ScopedHandle first(CreateEventW(nullptr, TRUE, TRUE, L"Transient"));
    ScopedHandle second(OpenEventW(SYNCHRONIZE, FALSE, L"Transient"));
    // Closes the creator's handle; the object and its set state must survive through the second
    // one.
    first.Close();
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
    second.Close();

    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Transient"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Created unset, whereas the earlier event was set, so the timeout below shows that this is a
    // new object.
    ScopedHandle again(CreateEventW(nullptr, TRUE, FALSE, L"Transient"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_TIMEOUT);
}

TEST(Event, NameHeldByAnotherKindOrWithAFolderFails) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, L"Taken"));
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, L"EventName"));
    // The mutex and the event above stay open during the loop, so their names are taken. In the
    // backslash case the prefix is legal and the second backslash is what causes the refusal.
    struct Case {
        const char* what;
        HANDLE (*call)();
        DWORD error;
    } cases[] = {
        {"create event over a mutex", [] { return CreateEventW(nullptr, FALSE, FALSE, L"Taken"); },
         ERROR_INVALID_HANDLE},
        {"open event over a mutex", [] { return OpenEventW(SYNCHRONIZE, FALSE, L"Taken"); },
         ERROR_INVALID_HANDLE},
        {"create mutex over an event", [] { return CreateMutexW(nullptr, FALSE, L"EventName"); },
         ERROR_INVALID_HANDLE},
        {"open mutex over an event", [] { return OpenMutexW(SYNCHRONIZE, FALSE, L"EventName"); },
         ERROR_INVALID_HANDLE},
        {"backslash in the name",
         [] { return CreateEventW(nullptr, FALSE, FALSE, L"Local\\a\\b"); }, ERROR_PATH_NOT_FOUND},
        {"open without a name", [] { return OpenEventW(SYNCHRONIZE, FALSE, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"open a name nobody made", [] { return OpenEventW(SYNCHRONIZE, FALSE, L"Nobody"); },
         ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(Event, SetAndResetFailOnHandlesThatAreNoEvents) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    // Held as a plain HANDLE so that its value can still be passed on after the close. The test
    // creates no handle after that, which could otherwise be given the same value.
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    for (HANDLE handle : {mutex.get(), closed, static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

}  // namespace
