/*
 * Checks locks and events through their visible behaviour. A counting stub shows when CJLockHolder
 * unlocks, and real threads compete for one CJMutexLock. Events and mutexes are used both without
 * Init and, under one name, through two objects that must act as one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/JEvent.h"
#include "common/JException.h"
#include "common/JLock.h"

namespace {

struct CountingLock : CJLock {
    bool result = true;
    int locks = 0, unlocks = 0;
    bool Lock() override {
        ++locks;
        return result;
    }
    void Unlock() override { ++unlocks; }
};

TEST(CJLockHolder, UnlocksOnlyWhatItObtained) {
    CountingLock lock;
    { CJLockHolder hold(lock); }
    EXPECT_EQ(lock.unlocks, 1);
    // A refused Lock must not be followed by Unlock: locks rises to 2 while unlocks stays at 1.
    lock.result = false;
    { CJLockHolder hold(lock); }
    EXPECT_EQ(lock.locks, 2);
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(CJMutexLock, NeverInitialisedMutexIsSharedByConcurrentFirstLockers) {
    CJMutexLock mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    // Deliberately not atomic, since only the mutex protects it; a lost update would leave it
    // below 4000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                CJLockHolder hold(mutex);
                // fetch_add returns the earlier count, so anything but 0 means another thread is
                // inside.
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 8 * 500);
}

TEST(CJMutexLock, AbandonedMutexIsAcquiredAndNamedMutexesAreShared) {
    CJMutexLock first, second;
    first.Init(L"c:\\logs\\shared.log", false);
    second.Init(L"c:\\logs\\shared.log", false);
    std::thread owner([&] { EXPECT_TRUE(first.Lock()); });  // ends holding it
    owner.join();
    // The owner thread has ended without unlocking, which must count as acquired, not as failure.
    EXPECT_TRUE(second.Lock());
    second.Unlock();
    CJCOMLock com;
    EXPECT_TRUE(com.Lock());
    EXPECT_TRUE(com.Lock());  // re-entrant
    com.Unlock();
    com.Unlock();
}

TEST(CJEvent, WaitOnANeverInitialisedEventReturnsOnceAtOnce) {
    CJEvent event;
    EXPECT_TRUE(event.WaitForEvent(INFINITE));
    EXPECT_FALSE(event.WaitForEvent(0));
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.WaitForEvent(0));
    CJEvent unset;
    // Set fails here because neither Init nor a wait has come first.
    EXPECT_FALSE(unset.Set());
}

TEST(CJEvent, SetFromAnotherThreadReleasesTheWaiter) {
    CJEvent event;
    event.Init(false, false, nullptr);
    std::thread setter([&] { event.Set(); });
    // The event may be set before this wait starts, so the signal has to last until then.
    EXPECT_TRUE(event.WaitForEvent(10000));
    setter.join();
    CJEvent named1, named2;
    named1.Init(true, false, L"sync done");
    named2.Init(true, false, L"sync done");
    named1.Set();
    EXPECT_TRUE(named2.WaitForEvent(0));
}

}  // namespace
