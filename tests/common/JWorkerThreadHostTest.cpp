/*
 * Drives a worker thread through start, wake, failure and stop, using small subclasses whose
 * WorkerProc runs on that thread. The tests meet the worker through events rather than sleeps,
 * with timeouts of ten seconds so that a hang becomes a failure. Each subclass stops its thread in
 * its own destructor.
 */
#include "common/JWorkerThreadHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PlatformFolder.h"
#include "common/JEvent.h"

namespace {

// A body that counts its wake-ups until it is told to stop.
class LoopingWorker : public CJWorkerThreadHost {
public:
    // The stop belongs in the derived destructor: by the time the base destructor runs, the
    // members that WorkerProc uses are already gone.
    ~LoopingWorker() override { StopWorkerThread(); }
    std::atomic<int> pieces{0};
    std::atomic<LONG> param{-1};
    CJEvent started;
    DWORD timeout = INFINITE;

protected:
    void WorkerProc(LONG p) override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Stored before the event is set, so a test that has waited for started is sure to read
        // the new value.
        param = p;
        started.Set();
        while (ContinueWorking(timeout)) ++pieces;
    }
};

class ThrowingWorker : public CJWorkerThreadHost {
public:
    ~ThrowingWorker() override { StopWorkerThread(); }
    int kind = 0;
    // Copies the stored error while holding its lock, because the worker thread writes the same
    // object.
    CJException Error() {
        CJLockHolder hold(m_ErrorLock);
        return m_WorkerError;
    }

protected:
    // Kind 0 lets a standard exception escape; any other kind throws a CJException that collects
    // an entry on its way out.
    void WorkerProc(LONG) override {
        if (kind == 0) throw std::runtime_error("bad");
        JTRY { JTHROW_CODE(ERR_UNDEFINED, L"ThrowingWorker::Body"); }
        JCATCH(L"ThrowingWorker::WorkerProc")
    }
};

// The worker's failures go to the event log, which lives in the platform folder.
class CJWorkerThreadHostTest : public testsupport::PlatformTest {};

TEST_F(CJWorkerThreadHostTest, StopWithoutAThreadDoesNothing) {
    LoopingWorker host;
    host.StopWorkerThread();
    EXPECT_FALSE(host.IsStopRequested());
    EXPECT_FALSE(host.IsWorkerRunning());
}

TEST_F(CJWorkerThreadHostTest, WakesRunPiecesAndStopEndsTheBody) {
    LoopingWorker host;
    // The event must be ready before the thread starts, since the body sets it almost at once.
    host.started.Init(false, false, nullptr);
    host.StartWorkerThread(7);
    EXPECT_TRUE(host.IsWorkerRunning());
    ASSERT_TRUE(host.started.WaitForEvent(10000));
    EXPECT_EQ(host.param, 7);
    host.StopWorkerThread();
    EXPECT_FALSE(host.IsWorkerRunning());
    // Stopping also clears the stop request and the wake event, which leaves the host ready for
    // another start.
    EXPECT_FALSE(host.IsStopRequested());
    EXPECT_EQ(host.GetWakeEvent(), nullptr);
}

TEST_F(CJWorkerThreadHostTest, ContinueWorkingTimesOutTrueAndTwoWakesReleaseOneWait) {
    struct Probe : CJWorkerThreadHost {
        ~Probe() override { StopWorkerThread(); }
        bool timedOut = false, woken = false, secondSignalLeft = true;
        CJEvent ready, go, done;
        void WorkerProc(LONG) override {
            timedOut = ContinueWorking(0);  // nothing pending: the time-out answers true
            ready.Set();
            // Holding the body here ensures that both wakes are pending before the next wait
            // begins.
            go.WaitForEvent(INFINITE);      // two wakes arrive meanwhile
            woken = ContinueWorking(INFINITE);
            // A zero timeout only probes the wake event: it must no longer be signalled, as the
            // single wait above used up both wakes.
            secondSignalLeft = WaitForSingleObject(GetWakeEvent(), 0) == WAIT_OBJECT_0;
            done.Set();
        }
    } probe;
    probe.ready.Init(false, false, nullptr);
    probe.go.Init(false, false, nullptr);
    probe.done.Init(false, false, nullptr);
    probe.StartWorkerThread(0);
    ASSERT_TRUE(probe.ready.WaitForEvent(10000));
    probe.WakeWorkerThread();
    probe.WakeWorkerThread();
    probe.go.Set();
    // The body must be past its infinite wait before the stop below, because a stop request could
    // make that wait answer false and spoil woken. The plain bool members are read only once the
    // thread has ended.
    ASSERT_TRUE(probe.done.WaitForEvent(10000));
    probe.StopWorkerThread();
    EXPECT_TRUE(probe.timedOut);
    EXPECT_TRUE(probe.woken);
    EXPECT_FALSE(probe.secondSignalLeft);
}

TEST_F(CJWorkerThreadHostTest, BodyFailuresAreKeptAsTheWorkerError) {
    ThrowingWorker host;
    host.StartWorkerThread(0);
    // The body never looks at the stop request, so stopping straight after the start does not keep
    // it from throwing. Once the stop returns, the error is complete.
    host.StopWorkerThread();
    CJException error = host.Error();
    auto entries = error.Root().FindChildren(L"errorentry");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(CJException::GetErrorCode(entries[0]), ERR_STD_EXCEPTION);
    EXPECT_EQ(entries[0]->FindChildren(L"sourcefunction")[0]->value, L"CJWorkerThreadHost::WorkerThreadRunner");
    EXPECT_FALSE(host.IsWorkerRunning());

    host.kind = 1;
    host.StartWorkerThread(0);  // a new run starts with an empty error
    host.StopWorkerThread();
    error = host.Error();
    entries = error.Root().FindChildren(L"errorentry");
    // One entry comes from the throw, one from the catch in WorkerProc and one from the runner. A
    // leftover from the first run would make it four.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(CJException::GetErrorCode(entries[0]), ERR_UNDEFINED);
    EXPECT_EQ(entries[2]->FindChildren(L"sourcefunction")[0]->value, L"CJWorkerThreadHost::WorkerThreadRunner");
}

TEST_F(CJWorkerThreadHostTest, StartWhileRunningStopsTheOldBodyFirst) {
    LoopingWorker host;
    host.started.Init(false, false, nullptr);
    host.StartWorkerThread(1);
    ASSERT_TRUE(host.started.WaitForEvent(10000));
    host.StartWorkerThread(2);
    // The event has been used by the first body, so this wait is for the second body, and param
    // must then be 2.
    ASSERT_TRUE(host.started.WaitForEvent(10000));
    EXPECT_EQ(host.param, 2);
}

TEST_F(CJWorkerThreadHostTest, ConcurrentStopsAllReturnAfterTheThreadEnded) {
    // Repeated rounds give the four stopping threads a chance to interleave in different ways.
    for (int round = 0; round < 20; ++round) {
        LoopingWorker host;
        host.started.Init(false, false, nullptr);
        host.StartWorkerThread(0);
        ASSERT_TRUE(host.started.WaitForEvent(10000));
        std::vector<std::thread> stoppers;
        std::atomic<int> returned{0};
        for (int i = 0; i < 4; ++i)
            stoppers.emplace_back([&] {
                host.StopWorkerThread();
                // Checked inside every thread right after its own stop, so a call that returned
                // early because another stop was under way would be caught.
                EXPECT_FALSE(host.IsWorkerRunning());
                ++returned;
            });
        for (auto& t : stoppers) t.join();
        EXPECT_EQ(returned, 4);
    }
}

}  // namespace
