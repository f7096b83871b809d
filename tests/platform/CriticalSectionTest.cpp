/*
 * Exercises mutual exclusion, nested ownership and the initialisers of CRITICAL_SECTION with real
 * threads. The fixture sets up one section before a test body and deletes it afterwards, so a body
 * has to join its threads and leave the section before it ends. Whether the section is held gets
 * probed from a second thread, because the owner could enter again at any time. The last test
 * works without the fixture, since it initialises its sections in other ways.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ThreadHelpers.h"
#include "platform/Win32.h"

namespace {

using kerneltest::JoinThread;
using kerneltest::ScopedHandle;
using kerneltest::StartThread;

class CriticalSection : public ::testing::Test {
protected:
    CriticalSection() { InitializeCriticalSection(&m_section); }
    ~CriticalSection() override { DeleteCriticalSection(&m_section); }

    // Whether another thread could enter the section now (it leaves again at once).
    bool OthersMayEnter() {
        // The answer comes back as the thread's exit value, so it can be read only after the join.
        ScopedHandle thread(StartThread([this] {
            if (!TryEnterCriticalSection(&m_section)) return DWORD(0);
            LeaveCriticalSection(&m_section);
            return DWORD(1);
        }));
        return JoinThread(thread.get()) == 1;
    }

    CRITICAL_SECTION m_section{};
};

TEST_F(CriticalSection, KeepsACounterExactUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;  // deliberately plain: only the section protects it
    // Manual reset: a single SetEvent releases all eight threads, even those that start waiting
    // later.
    ScopedHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<ScopedHandle> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run; the rest may be
        // references, as every thread is joined before they go out of scope.
        threads.emplace_back(StartThread([&, t] {
            WaitForSingleObject(go.get(), kerneltest::kLongWait);
            for (int i = 0; i < kRounds; ++i) {
                EnterCriticalSection(&m_section);
                if (t % 2) EnterCriticalSection(&m_section);  // nested entries count too
                ++counter;
                if (t % 2) LeaveCriticalSection(&m_section);
                LeaveCriticalSection(&m_section);
            }
            return DWORD(0);
        }));
    }
    SetEvent(go.get());
    // The counter may be read without the section only after all writers have ended.
    for (auto& thread : threads) JoinThread(thread.get());
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST_F(CriticalSection, OwnerMayEnterAgainAndMustLeaveAsOften) {
    EnterCriticalSection(&m_section);
    EXPECT_TRUE(TryEnterCriticalSection(&m_section));
    EnterCriticalSection(&m_section);
    // Enter, TryEnter and Enter make three entries, so others stay shut out with 3, 2 and 1 left.
    for (int left = 3; left > 0; --left) {
        EXPECT_FALSE(OthersMayEnter()) << left << " entries left";
        LeaveCriticalSection(&m_section);
    }
    EXPECT_TRUE(OthersMayEnter());
}

TEST_F(CriticalSection, LeaveByAThreadThatDoesNotOwnItIsIgnored) {
    EnterCriticalSection(&m_section);
    ScopedHandle intruder(StartThread([this] {
        LeaveCriticalSection(&m_section);
        return DWORD(0);
    }));
    JoinThread(intruder.get());
    EXPECT_FALSE(OthersMayEnter());
    // One leave by the owner opens the section, so the foreign leave changed neither owner nor
    // count.
    LeaveCriticalSection(&m_section);
    EXPECT_TRUE(OthersMayEnter());
}

TEST(CriticalSectionSetup, EveryInitialiserGivesAWorkingSectionAndKeepsTheSpinCount) {
    CRITICAL_SECTION spun{}, extended{};
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&spun, 4000));
    ASSERT_TRUE(InitializeCriticalSectionEx(&extended, 100, CRITICAL_SECTION_NO_DEBUG_INFO));
    // The setter returns the previous spin count, which reveals what the initialiser stored.
    EXPECT_EQ(SetCriticalSectionSpinCount(&spun, 10), 4000u);
    EXPECT_EQ(SetCriticalSectionSpinCount(&extended, 10), 100u);
    for (CRITICAL_SECTION* section : {&spun, &extended}) {
        EnterCriticalSection(section);
        EXPECT_TRUE(TryEnterCriticalSection(section));
        LeaveCriticalSection(section);
        LeaveCriticalSection(section);
        DeleteCriticalSection(section);
    }
}

}  // namespace
