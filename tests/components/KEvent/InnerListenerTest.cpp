// The inner listener: the sink a subscriber advises on its sources, which turns each
// delivered event into a call of the subscriber's OnEvent and lets the subscriber detach
// safely while deliveries run.
#include <atomic>
#include <thread>
#include <vector>

#include "EventTestSupport.h"

namespace keventtest {
namespace {

using InnerListenerTest = KEventTest;

// Makes the call a source would make, with exactly one positional argument. The VARIANT comes in
// by value and params points at that copy, so it lives until Invoke returns. Nothing here takes or
// releases a reference: the caller must keep the object inside vEvent alive for the whole call.
HRESULT InvokeOnEvent(IDispatch* pSink, VARIANT vEvent) {
    DISPPARAMS params{&vEvent, nullptr, 1, 0};
    return pSink->Invoke(DISPID_IKEventSink_OnEvent, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr);
}

// Wraps a borrowed pointer: there is no AddRef, so the result must not go to VariantClear, which
// would release a reference it never had. This is unlike Raise, whose VARIANT owns one. It also
// lets the tests below expect a count of exactly 1 after a call.
VARIANT ObjectArgument(IUnknown* punk) {
    VARIANT v;
    v.vt = VT_UNKNOWN;
    v.punkVal = punk;
    return v;
}

// Asks for IID_IKEventSink but keeps the answer as an IDispatch, the base through which a source
// delivers. The returned CComPtr owns the reference the query added.
CComPtr<IDispatch> SinkOf(IKInnerEventListener* pInner) {
    CComPtr<IDispatch> sink;
    EXPECT_EQ(S_OK, pInner->QueryInterface(IID_IKEventSink, reinterpret_cast<void**>(&sink)));
    return sink;
}

TEST_F(InnerListenerTest, AnswersTheEventSinkInterfacesWithOneIdentity) {
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    CComPtr<IUnknown> identity;
    // COM promises the same pointer on every query only for IID_IUnknown. Other interface pointers
    // of one object may differ, so each answer below is first turned into its IUnknown and only
    // then compared.
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    for (const IID* iid : {&IID_IKEventSink, &IID_IDispatch, &IID_IKInnerEventListener}) {
        // Declared inside the loop so that each turn starts with empty pointers; a query writes
        // over the raw pointer without releasing what it held.
        CComPtr<IUnknown> answer, answersIdentity;
        ASSERT_EQ(S_OK, inner->QueryInterface(*iid, reinterpret_cast<void**>(&answer)));
        ASSERT_EQ(S_OK,
                  answer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&answersIdentity)));
        EXPECT_EQ(identity.p, answersIdentity.p);
    }
    CComPtr<IDispatch> sink = SinkOf(inner);
    LPOLESTR name = const_cast<LPOLESTR>(L"OnEvent");
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(S_OK, sink->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    EXPECT_EQ(DISPID_IKEventSink_OnEvent, id);
}

TEST_F(InnerListenerTest, PassesEachFormOfTheEventItemToTheListenerOnTheCallingThread) {
    FakeItem item(7);
    // The by-reference form carries the address of an interface pointer, so the pointer needs a
    // variable of its own.
    IUnknown* asUnknown = &item;
    IDispatch* asDispatch = &item;
    VARIANT byUnknown = ObjectArgument(&item);
    VARIANT byDispatch;
    byDispatch.vt = VT_DISPATCH;
    byDispatch.pdispVal = asDispatch;
    // The two VT_BYREF arguments point at byUnknown and asUnknown. Copying them into the table
    // copies only those addresses, so both locals must live until the loop has ended.
    VARIANT refVariant;
    refVariant.vt = VT_BYREF | VT_VARIANT;
    refVariant.pvarVal = &byUnknown;
    VARIANT refUnknown;
    refUnknown.vt = VT_BYREF | VT_UNKNOWN;
    refUnknown.ppunkVal = &asUnknown;
    struct Case {
        const char* name;
        VARIANT arg;
    } cases[] = {{"VT_UNKNOWN", byUnknown},
                 {"VT_DISPATCH", byDispatch},
                 {"VT_BYREF|VT_VARIANT", refVariant},
                 {"VT_BYREF|VT_UNKNOWN", refUnknown}};

    RecordingListener listener;
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    ASSERT_EQ(S_OK, inner->SetListener(&listener));
    CComPtr<IDispatch> sink = SinkOf(inner);
    for (const Case& c : cases) {
        // Taken anew for each form, so that each must add exactly one delivery. No wait is needed:
        // the listener has to run on this thread, before Invoke returns.
        size_t before = listener.Deliveries().size();
        EXPECT_EQ(S_OK, InvokeOnEvent(sink, c.arg)) << c.name;
        std::vector<Delivery> deliveries = listener.Deliveries();
        ASSERT_EQ(before + 1, deliveries.size()) << c.name;
        EXPECT_EQ(7, deliveries.back().number) << c.name;
        EXPECT_EQ(std::this_thread::get_id(), deliveries.back().thread) << c.name;
    }
    // The arguments brought no references of their own, so a count of 1 shows that whatever the
    // four calls added while converting the argument was released again.
    EXPECT_EQ(1u, item.Refs());
}

// Each row departs from a valid call in one respect, so the expected code belongs to that one
// check. A row that broke two rules would also test the order of the checks.
TEST_F(InnerListenerTest, RefusesCallsThatAreNoOnEventWithAnItem) {
    FakeItem item(0);
    // A live COM object that answers IUnknown but returns E_NOINTERFACE for IID_IKItem, which gets
    // past the null check and fails only at the query.
    RecordingSink notAnItem;
    VARIANT itemArg = ObjectArgument(&item);
    VARIANT number;
    number.vt = VT_I4;
    number.lVal = 1;
    VARIANT empty;
    VariantInit(&empty);
    VARIANT nullObject = ObjectArgument(nullptr);
    VARIANT otherObject = ObjectArgument(&notAnItem);
    VARIANT twoItems[2] = {itemArg, itemArg};
    // cArgs counts named arguments too, so the row that uses this id still has one argument in
    // total and cannot fail on the count.
    DISPID namedArg = 0;
    struct Case {
        const char* name;
        DISPID dispid;
        const IID* riid;
        WORD flags;
        DISPPARAMS params;
        HRESULT expected;
    } cases[] = {
        {"another dispatch id",
         2,
         &IID_NULL,
         DISPATCH_METHOD,
         {&itemArg, nullptr, 1, 0},
         DISP_E_MEMBERNOTFOUND},
        {"a property get",
         1,
         &IID_NULL,
         DISPATCH_PROPERTYGET,
         {&itemArg, nullptr, 1, 0},
         DISP_E_MEMBERNOTFOUND},
        {"an interface id",
         1,
         &IID_IKEventSink,
         DISPATCH_METHOD,
         {&itemArg, nullptr, 1, 0},
         DISP_E_UNKNOWNINTERFACE},
        {"no argument",
         1,
         &IID_NULL,
         DISPATCH_METHOD,
         {nullptr, nullptr, 0, 0},
         DISP_E_BADPARAMCOUNT},
        {"two arguments",
         1,
         &IID_NULL,
         DISPATCH_METHOD,
         {twoItems, nullptr, 2, 0},
         DISP_E_BADPARAMCOUNT},
        {"a named argument",
         1,
         &IID_NULL,
         DISPATCH_METHOD,
         {&itemArg, &namedArg, 1, 1},
         DISP_E_NONAMEDARGS},
        {"a number", 1, &IID_NULL, DISPATCH_METHOD, {&number, nullptr, 1, 0}, DISP_E_TYPEMISMATCH},
        {"nothing", 1, &IID_NULL, DISPATCH_METHOD, {&empty, nullptr, 1, 0}, DISP_E_TYPEMISMATCH},
        {"a null object",
         1,
         &IID_NULL,
         DISPATCH_METHOD,
         {&nullObject, nullptr, 1, 0},
         DISP_E_TYPEMISMATCH},
        {"an object that is no item",
         1,
         &IID_NULL,
         DISPATCH_METHOD,
         {&otherObject, nullptr, 1, 0},
         DISP_E_TYPEMISMATCH},
    };

    RecordingListener listener;
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    ASSERT_EQ(S_OK, inner->SetListener(&listener));
    CComPtr<IDispatch> sink = SinkOf(inner);
    for (Case& c : cases)
        EXPECT_EQ(c.expected,
                  sink->Invoke(c.dispid, *c.riid, 0, c.flags, &c.params, nullptr, nullptr, nullptr))
            << c.name;
    // A refused call must stop before the listener is reached, hence not one recording after all
    // the rows.
    EXPECT_TRUE(listener.Deliveries().empty());
    EXPECT_EQ(1u, item.Refs());
    // With a zero time-out the condition is checked just once. That is enough, since every call
    // has already returned.
    EXPECT_TRUE(notAnItem.WaitUntilOnlyTheTestHoldsIt(std::chrono::milliseconds(0)));
}

TEST_F(InnerListenerTest, DeliversToTheListenerLastSetAndToNoneAfterNull) {
    // The numbers tell the deliveries apart: a must end up with 1 only, b with 2 only, and 3 must
    // reach nobody.
    FakeItem first(1), second(2), third(3);
    RecordingListener a, b;
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    CComPtr<IDispatch> sink = SinkOf(inner);
    // Having no listener is no error: the event is dropped and the source still gets S_OK.
    EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&first)));  // none set yet
    ASSERT_EQ(S_OK, inner->SetListener(&a));
    EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&first)));
    ASSERT_EQ(S_OK, inner->SetListener(&b));
    EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&second)));
    ASSERT_EQ(S_OK, inner->SetListener(nullptr));
    EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&third)));

    ASSERT_EQ(1u, a.Deliveries().size());
    EXPECT_EQ(1, a.Deliveries()[0].number);
    ASSERT_EQ(1u, b.Deliveries().size());
    EXPECT_EQ(2, b.Deliveries()[0].number);
}

TEST_F(InnerListenerTest, SetListenerNullWaitsForADeliveryInFlightOnAnotherThread) {
    FakeItem item(0);
    RecordingListener listener;
    Signal entered, unblock, detached;
    std::atomic<bool> detachReturned{false};
    // Starts as true so that the last check also fails if the callback never gets far enough to
    // overwrite it.
    std::atomic<bool> returnedDuringTheCall{true};
    listener.OnDelivery = [&](IKItem*) {
        // Holds the delivery inside OnEvent until the test lets go, then notes whether the detach
        // had already returned. The flag is read before the callback ends, so true would mean that
        // a subscriber could have been destroyed while still in use.
        entered.Set();
        EXPECT_TRUE(unblock.Wait());
        returnedDuringTheCall = detachReturned.load();
    };
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    ASSERT_EQ(S_OK, inner->SetListener(&listener));
    CComPtr<IDispatch> sink = SinkOf(inner);

    std::thread delivering([&] { EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&item))); });
    // The detach may start only once the delivery is inside the listener. Otherwise SetListener
    // could win the race, and there would be nothing in flight to wait for.
    ASSERT_TRUE(entered.Wait());
    std::thread detaching([&] {
        EXPECT_EQ(S_OK, inner->SetListener(nullptr));
        detachReturned = true;
        detached.Set();
    });
    // The detach must still be blocked after the quiet time of 200 ms. Only then is the delivery
    // released, and the detach has to finish within the normal time-out.
    EXPECT_FALSE(detached.Wait(kQuietTime));
    unblock.Set();
    EXPECT_TRUE(detached.Wait());
    // Both threads use the locals by reference, so they must end before the result is read and the
    // locals go.
    delivering.join();
    detaching.join();
    EXPECT_FALSE(returnedDuringTheCall);
}

TEST_F(InnerListenerTest, SetListenerNullFromInsideADeliveryReturnsAtOnce) {
    FakeItem first(1), second(2);
    RecordingListener listener;
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    // The detach runs on the thread that is delivering. Waiting for all deliveries here would mean
    // waiting for itself, so its own call has to be left out of the wait.
    listener.OnDelivery = [&](IKItem*) { EXPECT_EQ(S_OK, inner->SetListener(nullptr)); };
    ASSERT_EQ(S_OK, inner->SetListener(&listener));
    CComPtr<IDispatch> sink = SinkOf(inner);

    Signal done;
    // Runs on a thread of its own so that the test can wait with a time-out and record a detach
    // that blocks as a failure.
    std::thread delivering([&] {
        EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&first)));
        done.Set();
    });
    EXPECT_TRUE(done.Wait());
    delivering.join();
    // The detach made inside the first delivery must hold afterwards: the second event is accepted
    // but not recorded, which leaves one delivery with number 1.
    EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&second)));
    ASSERT_EQ(1u, listener.Deliveries().size());
    EXPECT_EQ(1, listener.Deliveries()[0].number);
}

// Two deliveries on two threads, each detaching from inside its own call: neither may
// wait for the other.
TEST_F(InnerListenerTest, ThreadsDetachingFromInsideTheirDeliveriesDoNotWaitForEachOther) {
    FakeItem item(0);
    RecordingListener listener;
    CComPtr<IKInnerEventListener> inner = NewInnerListener();
    std::atomic<int> inside{0};
    Signal bothInside;
    // A meeting point: the first delivery counts to 1 and waits, the second counts to 2 and sets
    // the signal, which stays set, so both go on. Each thread therefore detaches while the other's
    // delivery is still under way, the case where two detaches could block each other.
    listener.OnDelivery = [&](IKItem*) {
        if (++inside == 2) bothInside.Set();
        EXPECT_TRUE(bothInside.Wait());
        EXPECT_EQ(S_OK, inner->SetListener(nullptr));
    };
    ASSERT_EQ(S_OK, inner->SetListener(&listener));
    CComPtr<IDispatch> sink = SinkOf(inner);

    Signal done[2];
    std::vector<std::thread> threads;
    // The loop variable is a reference, so each lambda captures the array element itself, which
    // outlives the loop turn.
    for (Signal& signal : done)
        threads.emplace_back([&] {
            EXPECT_EQ(S_OK, InvokeOnEvent(sink, ObjectArgument(&item)));
            signal.Set();
        });
    for (Signal& signal : done) EXPECT_TRUE(signal.Wait());
    for (auto& thread : threads) thread.join();
    // Both count, because a delivery is recorded before OnDelivery runs and neither thread
    // detaches until both are inside.
    EXPECT_EQ(2u, listener.Deliveries().size());
}

}  // namespace
}  // namespace keventtest
