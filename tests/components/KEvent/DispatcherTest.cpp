// The event dispatcher: what a sender relies on when it hands its events over, and what
// the sinks it registered receive, on which thread and in which order.
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "EventTestSupport.h"

namespace keventtest {
namespace {

using DispatcherTest = KEventTest;

// Drives the dispatcher through its COM interface, with sinks that record the number and thread of
// each delivery. A test registers its sinks under cookies of its own choice, raises numbered
// items, waits for the sinks and then compares their records. Deliveries arrive on another thread,
// so the waits are what orders the two sides; a Signal holds a sink inside a delivery where events
// have to pile up. The sinks are local objects, so a test must see the last foreign reference to
// them gone before it returns.
TEST_F(DispatcherTest, DeliversEventsInRaisedOrderNeverOnTheRaisingThread) {
    Items items(200);
    RecordingSink sink;
    {
        // The inner block gives up the test's dispatcher before the wait that follows it. A
        // dispatcher keeps hold of its registered sinks, so with the pointer still alive that wait
        // could not succeed.
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        ASSERT_EQ(S_OK, dispatcher->AddListener(&sink, 1));
        for (auto& item : items) ASSERT_EQ(S_OK, Raise(dispatcher, *item));
        ASSERT_TRUE(sink.WaitForDeliveries(items.size()));
    }
    ASSERT_TRUE(sink.WaitUntilOnlyTheTestHoldsIt());

    std::vector<Delivery> deliveries = sink.Deliveries();
    // Compared after the last reference is gone, so a surplus delivery would be counted too. A
    // wrong size stops the test before the loop.
    ASSERT_EQ(items.size(), deliveries.size());
    for (size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i), deliveries[i].number);
        EXPECT_NE(std::this_thread::get_id(), deliveries[i].thread);
    }
}

TEST_F(DispatcherTest, KeepsEachRaisingThreadsOrderAndGivesEverySinkTheSameSequence) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // Thread t raises the numbers t * 1000 + i, so 2037 is event 37 of thread 2; this works while
    // kPerThread is at most 1000. The list is filled thread by thread, which puts that item at
    // index 2 * 50 + 37 = 137.
    std::vector<int> numbers;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) numbers.push_back(t * 1000 + i);
    Items items(numbers);
    RecordingSink first, second;
    std::vector<std::thread::id> raisers(kThreads);
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        ASSERT_EQ(S_OK, dispatcher->AddListener(&first, 1));
        ASSERT_EQ(S_OK, dispatcher->AddListener(&second, 2));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread writes only its own slot of a vector that already has its full size,
                // so no lock is needed, and the ids are read after the joins. t is captured by
                // value because the loop changes it while the threads run.
                raisers[t] = std::this_thread::get_id();
                for (int i = 0; i < kPerThread; ++i)
                    EXPECT_EQ(S_OK, Raise(dispatcher, *items[t * kPerThread + i]));
            });
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(first.WaitForDeliveries(items.size()));
        ASSERT_TRUE(second.WaitForDeliveries(items.size()));
    }
    ASSERT_TRUE(first.WaitUntilOnlyTheTestHoldsIt());
    ASSERT_TRUE(second.WaitUntilOnlyTheTestHoldsIt());

    // The threads may interleave in any way, so no fixed sequence can be expected, only the same
    // one at both sinks.
    EXPECT_EQ(first.Numbers(), second.Numbers());
    std::map<int, int> nextOfThread;
    for (const Delivery& d : first.Deliveries()) {
        int thread = d.number / 1000;
        // A new map entry starts at 0 and moves on by one with each delivery. After 2000 and 2001
        // the next number from thread 2 has to be 2002; a gap, a repeat or a swap within a thread
        // fails here.
        EXPECT_EQ(nextOfThread[thread]++, d.number % 1000) << "raised by thread " << thread;
        for (const std::thread::id& raiser : raisers) EXPECT_NE(raiser, d.thread);
    }
    EXPECT_EQ(static_cast<size_t>(kThreads), nextOfThread.size());
}

TEST_F(DispatcherTest, BlockedSinkHoldsUpOnlyItsOwnDispatcher) {
    Items items(3);
    Signal unblock;
    RecordingSink blocked, other;
    // Runs on the delivery thread. Only event 0 blocks, so the later events pass straight through
    // once the signal is set.
    blocked.OnDelivery = [&](int number) {
        if (number == 0) {
            EXPECT_TRUE(unblock.Wait());
        }
    };
    {
        CComPtr<IKEventDispatcher> stuck = NewDispatcher();
        CComPtr<IKEventDispatcher> running = NewDispatcher();
        ASSERT_EQ(S_OK, stuck->AddListener(&blocked, 1));
        ASSERT_EQ(S_OK, running->AddListener(&other, 1));
        ASSERT_EQ(S_OK, Raise(stuck, *items[0]));
        // A delivery is recorded before OnDelivery has finished, so this wait succeeds while the
        // sink is still held in event 0. From here on the delivery thread is known to be occupied.
        ASSERT_TRUE(blocked.WaitForDeliveries(1));

        // The raiser never waits for a busy sink, and the other dispatcher carries on.
        for (int i = 1; i < 3; ++i) ASSERT_EQ(S_OK, Raise(stuck, *items[i]));
        for (auto& item : items) ASSERT_EQ(S_OK, Raise(running, *item));
        EXPECT_TRUE(other.WaitForDeliveries(3));
        // Events 1 and 2 are still queued behind the one in progress, although the other
        // dispatcher has delivered the same three items.
        EXPECT_EQ(1u, blocked.Deliveries().size());

        // Has to come before the wait for three deliveries, since nothing else lets event 0
        // finish.
        unblock.Set();
        ASSERT_TRUE(blocked.WaitForDeliveries(3));
    }
    ASSERT_TRUE(blocked.WaitUntilOnlyTheTestHoldsIt());
    ASSERT_TRUE(other.WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), blocked.Numbers());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), other.Numbers());
}

// The first sink holds the delivery thread inside event 0 while the test changes the
// registrations: an event goes to the sinks registered when it was raised that are still
// registered when its turn comes.
TEST_F(DispatcherTest, DeliversToTheSinksRegisteredWhenRaisedAndNotYetRemoved) {
    Items items(3);
    Signal unblock;
    RecordingSink gate, removed, addedBetween, addedLast;
    gate.OnDelivery = [&](int number) {
        if (number == 0) {
            EXPECT_TRUE(unblock.Wait());
        }
    };
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        ASSERT_EQ(S_OK, dispatcher->AddListener(&gate, 1));
        ASSERT_EQ(S_OK, dispatcher->AddListener(&removed, 2));
        ASSERT_EQ(S_OK, Raise(dispatcher, *items[0]));
        // Without this wait the registrations could change before event 0 is being delivered, and
        // the outcome would depend on timing.
        ASSERT_TRUE(gate.WaitForDeliveries(1));

        // Registered after event 0 was raised and before event 1, so this sink gets 1 and 2. The
        // one added last, after event 1, gets only 2.
        ASSERT_EQ(S_OK, dispatcher->AddListener(&addedBetween, 3));
        ASSERT_EQ(S_OK, Raise(dispatcher, *items[1]));
        // Returns while gate is still inside event 0: a removal does not wait for the delivery in
        // progress.
        ASSERT_EQ(S_OK, dispatcher->RemoveListener(2));
        ASSERT_EQ(S_OK, dispatcher->AddListener(&addedLast, 4));
        ASSERT_EQ(S_OK, Raise(dispatcher, *items[2]));
        unblock.Set();
        // Event 2 reaches the last sink after everything else.
        ASSERT_TRUE(addedLast.WaitForDeliveries(1));
    }
    for (RecordingSink* sink : {&gate, &removed, &addedBetween, &addedLast})
        ASSERT_TRUE(sink->WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), gate.Numbers());
    // This sink was registered when events 0 and 1 were raised, but its turn comes after gate's,
    // and the registration ended while gate still held event 0. So it misses both.
    EXPECT_EQ((std::vector<int>{}), removed.Numbers());
    EXPECT_EQ((std::vector<int>{1, 2}), addedBetween.Numbers());
    EXPECT_EQ((std::vector<int>{2}), addedLast.Numbers());
}

TEST_F(DispatcherTest, RemoveListenerToleratesCookiesItDoesNotKnow) {
    Items items(1);
    RecordingSink kept, gone;
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        ASSERT_EQ(S_OK, dispatcher->AddListener(&kept, 1));
        ASSERT_EQ(S_OK, dispatcher->AddListener(&gone, 2));
        ASSERT_EQ(S_OK, dispatcher->RemoveListener(2));
        // Never registered, out of range, and removed already.
        for (LONG cookie : {7, 0, -1, INT32_MIN, INT32_MAX, 2})
            EXPECT_EQ(S_OK, dispatcher->RemoveListener(cookie)) << "cookie " << cookie;
        // Checked while the dispatcher is alive, so it must be the removal that gives up the sink,
        // not the end of the dispatcher.
        EXPECT_TRUE(gone.WaitUntilOnlyTheTestHoldsIt());

        // Raised after the unknown cookies to show that none of them disturbed the registration
        // under cookie 1.
        ASSERT_EQ(S_OK, Raise(dispatcher, *items[0]));
        ASSERT_TRUE(kept.WaitForDeliveries(1));
    }
    ASSERT_TRUE(kept.WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{0}), kept.Numbers());
    EXPECT_EQ((std::vector<int>{}), gone.Numbers());
}

TEST_F(DispatcherTest, CookieGivenOutAgainReachesOnlyTheNewSink) {
    Items items(1);
    RecordingSink before, after;
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        ASSERT_EQ(S_OK, dispatcher->AddListener(&before, 1));
        ASSERT_EQ(S_OK, dispatcher->RemoveListener(1));
        // The caller chooses the cookies, so 1 is free for another sink once its registration has
        // been removed.
        ASSERT_EQ(S_OK, dispatcher->AddListener(&after, 1));
        ASSERT_EQ(S_OK, Raise(dispatcher, *items[0]));
        ASSERT_TRUE(after.WaitForDeliveries(1));
        // A second removal of the cookie ends the new sink's registration too.
        ASSERT_EQ(S_OK, dispatcher->RemoveListener(1));
        // Again the dispatcher still exists, so the reference must have gone with the second
        // removal.
        EXPECT_TRUE(after.WaitUntilOnlyTheTestHoldsIt());
    }
    ASSERT_TRUE(before.WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{}), before.Numbers());
    EXPECT_EQ((std::vector<int>{0}), after.Numbers());
}

TEST_F(DispatcherTest, AddListenerRefusesWhatIsNoEventSink) {
    FakeItem notASink(0);  // answers IDispatch, not IKEventSink
    struct Case {
        const char* name;
        IUnknown* sink;
        HRESULT expected;
    } cases[] = {
        {"null", nullptr, E_POINTER},
        {"no IKEventSink", &notASink, E_NOINTERFACE},
    };
    CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
    for (const Case& c : cases) EXPECT_EQ(c.expected, dispatcher->AddListener(c.sink, 1)) << c.name;
    // A count of 1 is the test's own reference: the refused call left none behind.
    EXPECT_EQ(1u, notASink.Refs());
}

TEST_F(DispatcherTest, FailingSinkDoesNotKeepTheEventFromTheOthers) {
    Items items(2);
    RecordingSink failing, healthy;
    failing.FailEveryCall(E_FAIL);
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        // The failing sink is registered first, so in each event its error comes before the
        // healthy sink's turn.
        ASSERT_EQ(S_OK, dispatcher->AddListener(&failing, 1));
        ASSERT_EQ(S_OK, dispatcher->AddListener(&healthy, 2));
        for (auto& item : items) ASSERT_EQ(S_OK, Raise(dispatcher, *item));
        ASSERT_TRUE(healthy.WaitForDeliveries(2));
    }
    ASSERT_TRUE(failing.WaitUntilOnlyTheTestHoldsIt());
    ASSERT_TRUE(healthy.WaitUntilOnlyTheTestHoldsIt());
    // The failing sink gets event 1 as well: an error does not end its registration.
    EXPECT_EQ((std::vector<int>{0, 1}), failing.Numbers());
    EXPECT_EQ((std::vector<int>{0, 1}), healthy.Numbers());
}

// The sink holds the only reference to the dispatcher and drops it inside the first
// delivery, on the dispatcher's own thread; the events raised before still arrive.
TEST_F(DispatcherTest, LastReleaseInsideADeliveryStillDeliversWhatWasRaised) {
    Items items(3);
    RecordingSink sink;
    Signal allRaised, released;
    // Detach passes the reference to the raw pointer without releasing it. The Release inside the
    // sink is the one that balances it, so the test must not release again.
    IKEventDispatcher* dispatcher = NewDispatcher().Detach();
    ASSERT_NE(nullptr, dispatcher);
    sink.OnDelivery = [&](int number) {
        if (number != 0) return;
        // The test's thread uses the raw pointer until the last event is raised, so the release
        // has to wait for that. It also means that events 1 and 2 are already raised when the last
        // reference goes.
        EXPECT_TRUE(allRaised.Wait());
        dispatcher->Release();
        released.Set();
    };
    ASSERT_EQ(S_OK, dispatcher->AddListener(&sink, 1));
    for (auto& item : items) ASSERT_EQ(S_OK, Raise(dispatcher, *item));
    allRaised.Set();

    // Set only after Release has returned. A release that waited for the delivery thread to end
    // would be waiting for its own thread and never get here.
    ASSERT_TRUE(released.Wait());
    ASSERT_TRUE(sink.WaitForDeliveries(3));
    ASSERT_TRUE(sink.WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), sink.Numbers());
}

// Released on the test's thread while its sink is busy: the release does not wait, the
// module refuses to unload under the delivery thread, and the queued events still arrive.
TEST_F(DispatcherTest, ReleaseWhileASinkIsBusyNeitherWaitsNorLetsTheModuleUnload) {
    Items items(3);
    RecordingSink sink;
    Signal unblock;
    // Atomic because the delivery thread writes it and the test's thread reads it.
    std::atomic<bool> firstDeliveryOver{false};
    sink.OnDelivery = [&](int number) {
        if (number != 0) return;
        EXPECT_TRUE(unblock.Wait());
        firstDeliveryOver = true;
    };
    CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
    ASSERT_EQ(S_OK, dispatcher->AddListener(&sink, 1));
    ASSERT_EQ(S_OK, Raise(dispatcher, *items[0]));
    ASSERT_TRUE(sink.WaitForDeliveries(1));
    for (int i = 1; i < 3; ++i) ASSERT_EQ(S_OK, Raise(dispatcher, *items[i]));
    // The smart pointer's own Release, which drops the reference and also empties the pointer, so
    // nothing is released twice at the end of the test.
    dispatcher.Release();
    // Had the release waited for the delivery, it could have returned only with this flag set.
    EXPECT_FALSE(firstDeliveryOver);

    // Must be asked before the signal is set: the delivery thread is then certain to be still at
    // work, though the test no longer holds the dispatcher.
    EXPECT_EQ(S_FALSE, CanUnloadNow());

    unblock.Set();
    ASSERT_TRUE(sink.WaitForDeliveries(3));
    ASSERT_TRUE(sink.WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), sink.Numbers());
}

TEST_F(DispatcherTest, ReleaseWithNothingQueuedLetsTheSinksGoAtOnce) {
    RecordingSink sink;
    CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
    ASSERT_EQ(S_OK, dispatcher->AddListener(&sink, 1));
    dispatcher.Release();
    // A wait of zero leaves no time for a late release: the reference has to be gone when Release
    // returns.
    EXPECT_TRUE(sink.WaitUntilOnlyTheTestHoldsIt(std::chrono::milliseconds(0)));
}

TEST_F(DispatcherTest, EventRaisedWithNobodyListeningIsNotKept) {
    FakeItem item(0);
    CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
    ASSERT_EQ(S_OK, Raise(dispatcher, item));
    // Read straight after the raise and with the dispatcher alive, so a queued event would still
    // show as a second reference to the item.
    EXPECT_EQ(1u, item.Refs());
}

// The dispatcher's dual interface also works late-bound, as a script would call it.
TEST_F(DispatcherTest, AnswersThroughIDispatchByName) {
    Items items(1);
    RecordingSink sink;
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        CComQIPtr<IDispatch> late(dispatcher);
        ASSERT_TRUE(late);
        // The ids belong to the interface's contract; the Invoke calls below use 1 and 3 directly.
        struct Name {
            const wchar_t* name;
            DISPID id;
        } names[] = {{L"AddListener", 1}, {L"RemoveListener", 2}, {L"DispatchEvent", 3}};
        for (const Name& n : names) {
            LPOLESTR name = const_cast<LPOLESTR>(n.name);
            // Starts with a value that matches none of the expected ids, so a lookup that leaves
            // it untouched cannot pass.
            DISPID id = DISPID_UNKNOWN;
            EXPECT_EQ(S_OK, late->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
            EXPECT_EQ(n.id, id);
        }

        VARIANT args[2];  // in reverse order: the cookie, then the sink
        // The VARIANTs are filled by hand and only lend their pointers, with no reference added.
        // Clearing them would release the sink once too often; the same holds for the event below.
        args[0].vt = VT_I4;
        args[0].lVal = 5;
        args[1].vt = VT_UNKNOWN;
        args[1].punkVal = &sink;
        DISPPARAMS addParams{args, nullptr, 2, 0};
        ASSERT_EQ(S_OK, late->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &addParams, nullptr, nullptr,
                                     nullptr));
        VARIANT event;
        event.vt = VT_UNKNOWN;
        event.punkVal = items[0].get();
        // One argument and no named ones; the item travels as a plain IUnknown.
        DISPPARAMS raiseParams{&event, nullptr, 1, 0};
        ASSERT_EQ(S_OK, late->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &raiseParams, nullptr,
                                     nullptr, nullptr));
        ASSERT_TRUE(sink.WaitForDeliveries(1));
    }
    ASSERT_TRUE(sink.WaitUntilOnlyTheTestHoldsIt());
    EXPECT_EQ((std::vector<int>{0}), sink.Numbers());
}

}  // namespace
}  // namespace keventtest
