// The hand-over events of the service base: set and wait as with any automatic-reset
// event, and re-creation (ClearTransfer) that never leaves a waiter behind.
#include <atomic>
#include <thread>

#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

// Waits until the event counts n threads inside their wait (they then hold the event
// they wait on), yielding in between; false after the time limit.
bool WaitForWaiters(const CKServiceEvent& event, LONG n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (event.GetWaiterCount() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Threads that each wait once on an event and record whether they were released.
class Waiters {
public:
    Waiters(CKServiceEvent& event, int n) {
        for (int i = 0; i < n; ++i)
            m_threads.emplace_back([this, &event] {
                if (event.WaitForEvent(kWaitMs)) ++m_released;
                ++m_returned;
            });
    }
    ~Waiters() { Join(); }
    void Join() {
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }
    int Released() const { return m_released; }
    int Returned() const { return m_returned; }

private:
    std::atomic<int> m_released{0};
    std::atomic<int> m_returned{0};
    std::vector<std::thread> m_threads;
};

TEST(ServiceEventTest, SetReleasesOneWaiterAtATime) {
    CKServiceEvent event;
    EXPECT_FALSE(event.HasHandle());
    event.Init(false, false, nullptr);
    EXPECT_TRUE(event.HasHandle());
    EXPECT_FALSE(event.WaitForEvent(0));

    Waiters waiters(event, 2);
    ASSERT_TRUE(WaitForWaiters(event, 2));
    event.Set();
    // The one released leaves; the other stays until the second set.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (waiters.Returned() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(1, waiters.Returned());
    EXPECT_EQ(1, event.GetWaiterCount());
    event.Set();
    waiters.Join();
    EXPECT_EQ(2, waiters.Released());
    EXPECT_FALSE(event.WaitForEvent(0));  // automatic reset: both sets were consumed
}

TEST(ServiceEventTest, WaitBeforeAnyInitFindsItSignalledOnce) {
    CKServiceEvent event;
    EXPECT_TRUE(event.WaitForEvent(0));
    EXPECT_TRUE(event.HasHandle());
    EXPECT_FALSE(event.WaitForEvent(0));
}

TEST(ServiceEventTest, ReplacingOrClosingReleasesEveryWaiterAndStartsClean) {
    struct Case {
        const char* what;
        std::function<void(CKServiceEvent&)> retire;
        bool hasHandleAfter;
    };
    const Case cases[] = {
        {"Init", [](CKServiceEvent& e) { e.Init(false, false, nullptr); }, true},
        {"Close", [](CKServiceEvent& e) { e.Close(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKServiceEvent event;
        event.Init(false, false, nullptr);
        Waiters waiters(event, 3);
        ASSERT_TRUE(WaitForWaiters(event, 3));

        c.retire(event);

        waiters.Join();
        EXPECT_EQ(3, waiters.Released());
        EXPECT_EQ(c.hasHandleAfter, event.HasHandle());
        if (c.hasHandleAfter) {
            EXPECT_FALSE(event.WaitForEvent(0));
        }
    }
}

class ClearTransferWaitersTest : public ServiceTest {};

TEST_F(ClearTransferWaitersTest, ClearTransferReleasesEveryWaiterOfEachEvent) {
    CTestService* raw = nullptr;
    CComPtr<IUnknown> service = NewService(&raw);
    CKServiceEvent* events[] = {&raw->m_SyncDoneEvent, &raw->m_TransferDoneEvent,
                                &raw->m_RemoteDeleteFlushEvent};
    for (CKServiceEvent* event : events) {
        Waiters waiters(*event, 3);
        ASSERT_TRUE(WaitForWaiters(*event, 3));

        raw->ClearTransfer();

        waiters.Join();
        EXPECT_EQ(3, waiters.Released());
        // The next run begins unsignalled on the new event, which works as before.
        EXPECT_FALSE(event->WaitForEvent(0));
        event->Set();
        EXPECT_TRUE(event->WaitForEvent(0));
    }
}

}  // namespace
}  // namespace servicetest
