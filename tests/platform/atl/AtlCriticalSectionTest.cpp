/*
 * Checks the class library's critical sections, their scoped lock and the counting of its thread
 * models, using four competing threads where exclusion or atomicity matters.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "atl/Com.h"
#include "atl/CriticalSection.h"

TEST(AtlCriticalSectionTest, IsReentrantAndExcludesOtherThreads) {
    CComAutoCriticalSection cs;
    long counter = 0;  // guarded by cs
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Without reentrancy the inner lock would deadlock here. Without exclusion,
                // increments could be lost and the total fall short of 4 * 1000.
                CComCritSecLock<CComAutoCriticalSection> outer(cs);
                CComCritSecLock<CComAutoCriticalSection> inner(cs);  // the same thread again
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(4000, counter);
}

TEST(AtlCriticalSectionTest, ScopedLockUnlocksOnlyWhatItLocked) {
    CComCriticalSection cs;
    ASSERT_EQ(S_OK, cs.Init());
    {
        // Passing false builds the guard without locking. It tracks each Lock and Unlock, so its
        // destructor does not unlock a second time.
        CComCritSecLock<CComCriticalSection> lock(cs, false);
        EXPECT_EQ(S_OK, lock.Lock());
        lock.Unlock();
    }  // nothing left to unlock
    CComSafeDeleteCriticalSection safe;
    EXPECT_EQ(S_OK, safe.Init());
    EXPECT_TRUE(safe.IsInitialized());
    EXPECT_EQ(S_OK, safe.Term());
    EXPECT_EQ(S_OK, safe.Term());  // a second Term is harmless
    EXPECT_FALSE(safe.IsInitialized());
}

TEST(AtlCriticalSectionTest, ThreadModelsCountAtomicallyInTheMultithreadedModel) {
    LONG count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) CComMultiThreadModel::Increment(&count);
            for (int i = 0; i < 500; ++i) CComMultiThreadModel::Decrement(&count);
        });
    for (auto& t : threads) t.join();
    // Each thread adds 1000 and takes away 500, so four leave 4 * 500 = 2000; a lost update would
    // change that.
    EXPECT_EQ(2000, count);
    LONG single = 1;
    // The single-threaded model is called from one thread here, and each call returns the new
    // count.
    EXPECT_EQ(2u, CComSingleThreadModel::Increment(&single));
    EXPECT_EQ(1u, CComSingleThreadModel::Decrement(&single));
}
