// The simulated device through the active routine, driven directly by a test subscriber:
// the order of an exchange's events, the statuses met, deletions, what is sent back, and
// exactly one end event per exchange whatever is scripted.
#include <condition_variable>
#include <thread>

#include "TransferTestSupport.h"
#include "platform/Win32.h"

namespace ktransfertest {
namespace {

constexpr LONG kProgress = TRANSFER_EVENT_TYPE_PROGRESS;
constexpr LONG kSent = TRANSFER_EVENT_TYPE_ITEMSENT;
constexpr LONG kReceived = TRANSFER_EVENT_TYPE_ITEMRECEIVED;
constexpr LONG kDeleted = TRANSFER_EVENT_TYPE_ITEMDELETED;
constexpr LONG kCompleted = TRANSFER_EVENT_TYPE_COMPLETED;
constexpr LONG kError = TRANSFER_EVENT_TYPE_ERROR;
constexpr LONG kAborted = TRANSFER_EVENT_TYPE_ABORTED;

// Adds up all three ways an exchange can end, over the whole life of the subscriber. A subscriber
// that watched one exchange should therefore give 1.
size_t EndEvents(TestSubscriber* s) {
    return s->CountOf(kCompleted) + s->CountOf(kError) + s->CountOf(kAborted);
}

// Filters a copy of the recorded events and keeps their order of delivery, so index 0 is the first
// event of that type.
std::vector<SeenEvent> OfType(TestSubscriber* s, LONG type) {
    std::vector<SeenEvent> events;
    for (const SeenEvent& e : s->Events())
        if (e.type == type) events.push_back(e);
    return events;
}

// The title is what the tests vary to make a change: the same GUID with the same title is ignored
// by the device, with another title it counts as an update.
CComPtr<IKItem> TitledItem(const std::wstring& guid, const wchar_t* title) {
    CComPtr<IKItem> item = NewItem(guid);
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, title);
    return item;
}

// A one-shot gate a handler can wait on.
class Gate {
public:
    // The flag is set under the mutex so that a waiter cannot miss it between its test and its
    // sleep. Notifying after the unlock lets the woken thread take the mutex at once.
    void Open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // The predicate makes an Open that came first count too. The wait has a limit and answers
    // false when it runs out, so a failed test does not leave the event thread blocked for good.
    bool Wait(DWORD ms = kWait) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Never set back to false: once the gate is open, a handler that waits at every event runs
    // straight through.
    bool m_open = false;
};

// One device with one transfer, and the control interface obtained from that transfer, which
// scripts the device and inspects it. Most tests script first, run an exchange, and then compare
// the recorded events with the items left on the device.
class ActiveRoutineTest : public TransferTest {
protected:
    // The base class goes first because the device is made with its help. The client id decides
    // what counts as seen when the device sends items back; setting it also leaves a
    // "Configuration" entry in the call log.
    void SetUp() override {
        TransferTest::SetUp();
        MakeDevice(L"SN-A", {2, 5});
        transfer = GetTransfer(L"SN-A");
        ASSERT_TRUE(transfer);
        control = Control(transfer);
        SetClientId(transfer, L"pc-1");
    }
    // Runs one exchange with a new subscriber and waits until the device is idle.
    CComPtr<TestSubscriber> Exchange(IKEnum* piItems,
                                     std::function<void(const SeenEvent&)> handler = {}) {
        // Subscribing and setting the handler both come before Send, because events may start
        // before Send returns. The subscriber is taken off only once the device is idle, so
        // nothing of this exchange is lost and nothing of the next one is added.
        CComPtr<TestSubscriber> subscriber = Subscribe(transfer);
        if (handler) subscriber->SetHandler(std::move(handler));
        EXPECT_EQ(S_OK, transfer->Send(piItems, CComVariant(0)));
        EXPECT_EQ(S_OK, control->WaitForIdle(kWait));
        Unsubscribe(subscriber);
        return subscriber;
    }
    // No cookie is kept from Subscribe, so the connection is found by walking all of them and
    // comparing the sink.
    void Unsubscribe(TestSubscriber* subscriber) {
        CComPtr<IConnectionPointContainer> container;
        transfer->QueryInterface(IID_IConnectionPointContainer,
                                 reinterpret_cast<void**>(&container));
        CComPtr<IConnectionPoint> point;
        container->FindConnectionPoint(IID_IKEventSink, &point);
        CComPtr<IEnumConnections> connections;
        point->EnumConnections(&connections);
        CONNECTDATA data;
        ULONG fetched = 0;
        while (connections->Next(1, &data, &fetched) == S_OK) {
            // The connection may hold the sink through either of its IUnknown pointers, so both
            // are compared.
            bool mine = data.pUnk == subscriber->GetUnknown() ||
                        static_cast<IUnknown*>(static_cast<IKEventSink*>(subscriber)) == data.pUnk;
            // Next adds a reference to each pointer it returns, and the caller has to give it
            // back. The comparison is made first; afterwards only the cookie is needed.
            data.pUnk->Release();
            if (mine) point->Unadvise(data.dwCookie);
        }
    }
    // Removed items are listed only on request; that is how the tests tell a soft deletion from a
    // hard one. Without a list the result is empty.
    std::vector<std::wstring> DeviceGuids(bool bIncludeRemoved = false) {
        CComPtr<IKEnum> items;
        EXPECT_EQ(S_OK,
                  control->GetDeviceItems(bIncludeRemoved ? VARIANT_TRUE : VARIANT_FALSE, &items));
        std::vector<std::wstring> guids;
        for (LONG i = 0; items && i < Count(items); ++i) guids.push_back(GuidOf(At(items, i)));
        return guids;
    }

    CComPtr<IKTransfer> transfer;
    CComPtr<IKTransferTestControl> control;
};

TEST_F(ActiveRoutineTest, SendReturnsAtOnceAndTheEventsFollowOnTheTransfersThread) {
    Gate release;
    CComPtr<TestSubscriber> subscriber = Subscribe(transfer);
    subscriber->SetHandler([&](const SeenEvent&) { release.Wait(); });
    CComPtr<IKEnum> items = NewEnum({TitledItem(L"{A1}", L"one"), TitledItem(L"{A2}", L"two")});
    // The handler blocks every event until the gate opens: Send cannot be waiting for it.
    ASSERT_EQ(S_OK, transfer->Send(items, CComVariant(0)));
    release.Open();
    ASSERT_TRUE(subscriber->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));

    // One progress event opens the exchange and one follows each item, so events[0] reports 0 of 2
    // done and events[4], after the second item, 2.
    EXPECT_EQ((std::vector<LONG>{kProgress, kSent, kProgress, kSent, kProgress, kCompleted}),
              subscriber->Types());
    std::vector<SeenEvent> events = subscriber->Events();
    // Delivery must be on a thread other than the caller's, and on the same one throughout.
    EXPECT_NE(GetCurrentThreadId(), events[0].threadId);
    for (const SeenEvent& e : events) EXPECT_EQ(events[0].threadId, e.threadId);
    // Only the opening progress event carries the start mark; the later ones must not.
    EXPECT_TRUE(Has(events[0].event, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS));
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_FALSE(Has(events[i].event, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS));
    EXPECT_EQ(2, Get(events[0].event, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS).lVal);
    EXPECT_EQ(0, Get(events[0].event, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS).lVal);
    EXPECT_EQ(2, Get(events[4].event, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS).lVal);
    EXPECT_EQ(L"{A1}", GuidOf(ItemOf(events[1])));
    EXPECT_EQ(L"{A2}", GuidOf(ItemOf(events[3])));
    EXPECT_EQ((std::vector<std::wstring>{L"{A1}", L"{A2}"}), DeviceGuids());
}

// The cases build on each other and must run in this order: the first stores the item, the second
// finds it unchanged, and the third changes it.
TEST_F(ActiveRoutineTest, ReportsTheStatusTheDeviceMet) {
    CComPtr<IKItem> unstorable = NewItem(L"{B9}");
    // An object as a property value is what the device cannot store; this makes it meet a real
    // failure without a script.
    Put(unstorable, L"Object", kTestNs, CComVariant(static_cast<IUnknown*>(NewItem().p)));
    struct Case {
        const char* what;
        CComPtr<IKItem> item;
        LONG status;
    } cases[] = {
        {"new", TitledItem(L"{B1}", L"first"), ITEM_STATUS_ADDED},
        {"same again", TitledItem(L"{B1}", L"first"), ITEM_STATUS_IGNORED},
        {"changed, GUID in other case", TitledItem(L"{b1}", L"second"), ITEM_STATUS_UPDATED},
        {"not storable", unstorable, ITEM_STATUS_ERROR},
    };
    for (const Case& c : cases) {
        CComPtr<TestSubscriber> s = Exchange(NewEnum({c.item}));
        std::vector<SeenEvent> sent = OfType(s, kSent);
        ASSERT_EQ(1u, sent.size()) << c.what;
        EXPECT_EQ(c.status, StatusOf(sent[0])) << c.what;
        // The error text must be there exactly when the status is an error, and absent otherwise.
        EXPECT_EQ(c.status == ITEM_STATUS_ERROR,
                  Has(sent[0].event, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS))
            << c.what;
        // An item that fails does not fail the exchange, which still completes.
        EXPECT_EQ(1u, s->CountOf(kCompleted)) << c.what;
    }
    CComPtr<IKEnum> items;
    ASSERT_EQ(S_OK, control->GetDeviceItems(VARIANT_FALSE, &items));
    // One item is left: {B1} and {b1} are the same to the device, and the item that could not be
    // stored was not kept.
    ASSERT_EQ(1, Count(items));
    EXPECT_EQ(L"second",
              std::wstring(Get(At(items, 0), METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
}

// Each item sent uses up one scripted status. With three statuses for four items, the last item
// reports what the device really met. The omit value removes the property from the event, and 7 is
// passed on unchanged.
TEST_F(ActiveRoutineTest, ScriptedStatusesReplaceTheStatusMetInOrder) {
    ASSERT_EQ(S_OK,
              control->ScriptItemStatuses(I4Array({ITEM_STATUS_ERROR, KTRANSFER_STATUS_OMIT, 7})));
    CComPtr<TestSubscriber> s =
        Exchange(NewEnum({TitledItem(L"{C1}", L"a"), TitledItem(L"{C2}", L"b"),
                          TitledItem(L"{C3}", L"c"), TitledItem(L"{C4}", L"d")}));
    std::vector<SeenEvent> sent = OfType(s, kSent);
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(ITEM_STATUS_ERROR, StatusOf(sent[0]));
    EXPECT_TRUE(Has(sent[0].event, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS));
    EXPECT_FALSE(Has(sent[1].event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS));
    EXPECT_EQ(7, StatusOf(sent[2]));
    EXPECT_EQ(ITEM_STATUS_ADDED, StatusOf(sent[3]));
    // A scripted failure to store leaves the item off the device.
    EXPECT_EQ((std::vector<std::wstring>{L"{C2}", L"{C3}", L"{C4}"}), DeviceGuids());
}

// The first exchange puts three items on the device. In the second, marked items give a deleted
// event in place of a sent one, each again followed by progress.
TEST_F(ActiveRoutineTest, DeletesMarkedItemsHardOrSoft) {
    Exchange(
        NewEnum({TitledItem(L"{D1}", L"a"), TitledItem(L"{D2}", L"b"), TitledItem(L"{D3}", L"c")}));
    CComPtr<TestSubscriber> s = Exchange(
        NewEnum({TitledItem(L"{D4}", L"d"), DeleteMarker(L"{D1}", EKTransferDeleteMode_Hard),
                 DeleteMarker(L"{D2}", EKTransferDeleteMode_Soft)}));
    EXPECT_EQ((std::vector<LONG>{kProgress, kSent, kProgress, kDeleted, kProgress, kDeleted,
                                 kProgress, kCompleted}),
              s->Types());
    std::vector<SeenEvent> deleted = OfType(s, kDeleted);
    EXPECT_EQ(L"{D1}", GuidOf(ItemOf(deleted[0])));
    EXPECT_EQ(L"{D2}", GuidOf(ItemOf(deleted[1])));
    EXPECT_EQ((std::vector<std::wstring>{L"{D3}", L"{D4}"}), DeviceGuids());
    // The soft deletion keeps the item aside, the hard one forgets it.
    EXPECT_EQ((std::vector<std::wstring>{L"{D2}", L"{D3}", L"{D4}"}), DeviceGuids(true));
}

TEST_F(ActiveRoutineTest, SendsBackWhatTheClientHasNotSeenWhenReceivingIsAllowed) {
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{E1}", L"on device")));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{E2}", L"on device too")));
    // Takes a plain pointer so that it can be given the result of Exchange directly; that
    // temporary lives until the whole statement ends.
    auto receivedGuids = [&](TestSubscriber* s) {
        std::vector<std::wstring> guids;
        for (const SeenEvent& e : OfType(s, kReceived)) guids.push_back(GuidOf(ItemOf(e)));
        return guids;
    };

    // Not allowed: nothing comes, and nothing counts as seen.
    EXPECT_TRUE(receivedGuids(Exchange(NewEnum())).empty());
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    CComPtr<TestSubscriber> first = Exchange(NewEnum({TitledItem(L"{E3}", L"from pc-1")}));
    // {E3} is not echoed: what a client has just sent counts as seen by that client.
    EXPECT_EQ((std::vector<std::wstring>{L"{E1}", L"{E2}"}), receivedGuids(first));
    EXPECT_EQ(kCompleted, first->Types().back());
    CComPtr<IKItem> received = ItemOf(OfType(first, kReceived)[0]);
    EXPECT_EQ(L"on device",
              std::wstring(Get(received, METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));

    EXPECT_TRUE(receivedGuids(Exchange(NewEnum())).empty());
    // After an exchange in which nothing came, one item is changed and one removed. The change
    // brings {E2} again, and the removal arrives as a deleted event for {E1}.
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{E2}", L"changed on device")));
    ASSERT_EQ(S_OK, control->RemoveDeviceItem(CComBSTR(L"{E1}")));
    CComPtr<TestSubscriber> third = Exchange(NewEnum());
    EXPECT_EQ((std::vector<std::wstring>{L"{E2}"}), receivedGuids(third));
    std::vector<SeenEvent> deleted = OfType(third, kDeleted);
    ASSERT_EQ(1u, deleted.size());
    EXPECT_EQ(L"{E1}", GuidOf(ItemOf(deleted[0])));

    // Another client gets everything there is, also what pc-1 sent.
    SetClientId(transfer, L"pc-2");
    // {E2} comes after {E3} because it was changed later, and {E1} is gone. What has been seen is
    // kept for each client, so pc-2 starts from nothing.
    EXPECT_EQ((std::vector<std::wstring>{L"{E3}", L"{E2}"}), receivedGuids(Exchange(NewEnum())));
}

// A null list is accepted and means there is nothing to send. Received items are not followed by a
// progress event of their own, unlike sent ones.
TEST_F(ActiveRoutineTest, SendWithoutAnEnumerationOnlyReceives) {
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{N1}", L"on device")));
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    CComPtr<TestSubscriber> s = Exchange(nullptr);
    EXPECT_EQ((std::vector<LONG>{kProgress, kReceived, kCompleted}), s->Types());
    EXPECT_EQ(L"{N1}", GuidOf(ItemOf(OfType(s, kReceived)[0])));
    EXPECT_EQ((std::vector<std::wstring>{L"{N1}"}), DeviceGuids());
}

// A client can refuse an item in two ways: by writing a status into the event while handling it,
// or by calling SetItemStatus. Both must keep the item unseen, so that the next exchange offers it
// again; {F3} is reported as taken and stays away.
TEST_F(ActiveRoutineTest, AnItemTheClientFailedToTakeComesAgain) {
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{F1}", L"by event status")));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{F2}", L"by SetItemStatus")));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{F3}", L"taken")));
    CComPtr<IKTransfer> t = transfer;
    CComPtr<TestSubscriber> first = Exchange(NewEnum(), [t](const SeenEvent& e) {
        if (e.type != kReceived) return;
        CComPtr<IKItem> item = ItemOf(e);
        std::wstring guid = GuidOf(item);
        if (guid == L"{F1}")
            Put(e.event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS, CComVariant(2));
        LONG status = guid == L"{F3}" ? ITEM_STATUS_ADDED : ITEM_STATUS_ERROR;
        if (guid != L"{F1}") {
            EXPECT_EQ(S_OK, t->SetItemStatus(NewEnum({item}), I4Array({status})));
        }
    });
    EXPECT_EQ(3u, first->CountOf(kReceived));
    std::vector<std::wstring> again;
    for (const SeenEvent& e : OfType(Exchange(NewEnum()), kReceived))
        again.push_back(GuidOf(ItemOf(e)));
    EXPECT_EQ((std::vector<std::wstring>{L"{F1}", L"{F2}"}), again);
}

// The first argument of ScriptEnd is the number of items after which the exchange ends: 1 of 3
// gives one sent event. A number past the last item, such as 99, lets all three through and then
// still ends as scripted.
TEST_F(ActiveRoutineTest, EndsEveryExchangeWithExactlyOneEndEvent) {
    struct Case {
        const char* what;
        std::function<void()> script;
        LONG end;
        size_t itemEvents;
    } cases[] = {
        {"nothing scripted", [] {}, kCompleted, 3},
        {"error after one item", [&] { control->ScriptEnd(1, kError, nullptr); }, kError, 1},
        {"abort after two items", [&] { control->ScriptEnd(2, kAborted, nullptr); }, kAborted, 2},
        {"error past the last item", [&] { control->ScriptEnd(99, kError, CComBSTR(L"<error/>")); },
         kError, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        c.script();
        // The counter gives each case its own GUIDs, such as {G1-2} in the second, so that items
        // stored by an earlier case are not met again.
        ++n;
        CComPtr<TestSubscriber> s =
            Exchange(NewEnum({TitledItem(L"{G1-" + std::to_wstring(n) + L"}", L"a"),
                              TitledItem(L"{G2-" + std::to_wstring(n) + L"}", L"b"),
                              TitledItem(L"{G3-" + std::to_wstring(n) + L"}", L"c")}));
        EXPECT_EQ(1u, EndEvents(s)) << c.what;
        EXPECT_EQ(c.end, s->Types().back()) << c.what;
        EXPECT_EQ(c.itemEvents, s->CountOf(kSent)) << c.what;
        // Error text is expected even where the script passed null for it.
        if (c.end == kError) {
            EXPECT_TRUE(Has(OfType(s, kError)[0].event, TRANSFER_EVENT_PROPERTY_ERRORXML,
                            TRANSFER_EVENT_NS));
        }
    }
}

// Abort is called on the event thread itself, so it must not wait for that thread. The item in
// hand still gets its progress event, then the exchange ends and the other two items are not sent.
// The second abort adds no event.
TEST_F(ActiveRoutineTest, AbortFromInsideAHandlerEndsTheExchangeWithOneAbortedEvent) {
    CComPtr<IKTransfer> t = transfer;
    CComPtr<TestSubscriber> s = Exchange(
        NewEnum({TitledItem(L"{H1}", L"a"), TitledItem(L"{H2}", L"b"), TitledItem(L"{H3}", L"c")}),
        [t](const SeenEvent& e) {
            if (e.type != kSent) return;
            EXPECT_EQ(S_OK, t->Abort(Int(EKTransferAbortReason_Requested)));
            EXPECT_EQ(S_OK, t->Abort(Int(EKTransferAbortReason_StoreFailed)));
        });
    EXPECT_EQ((std::vector<LONG>{kProgress, kSent, kProgress, kAborted}), s->Types());
    // Once ended, an abort changes nothing.
    CComPtr<TestSubscriber> late = Subscribe(transfer);
    EXPECT_EQ(S_OK, transfer->Abort(Int(0)));
    EXPECT_EQ(S_OK, control->WaitForIdle(kWait));
    EXPECT_TRUE(late->Events().empty());
    std::vector<CComPtr<IKItem>> aborts = Calls(control, L"Abort");
    // The log counts calls, not effects: two from the handler and the late one. Entry 1 is
    // therefore the second call from the handler, with its own reason.
    ASSERT_EQ(3u, aborts.size());
    CComVariant reason = Get(aborts[1], KTRANSFER_CALLLOG_REASON, KTRANSFER_CALLLOG_NS);
    EXPECT_EQ(VT_INT, reason.vt);
    EXPECT_EQ(EKTransferAbortReason_StoreFailed, reason.intVal);
}

// Blocks the event thread inside a handler and then makes calls from the test's thread. A call
// that waited for the handler would hang here, because the gate opens only after them.
TEST_F(ActiveRoutineTest, CallsFromOtherThreadsReturnWhileAHandlerBlocks) {
    Exchange(NewEnum({TitledItem(L"{I9}", L"to delete")}));
    Gate entered, release;
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    s->SetHandler([&](const SeenEvent& e) {
        if (e.type != kSent) return;
        // Tells the test that the handler is really running before the calls are made.
        entered.Open();
        release.Wait();
    });
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({TitledItem(L"{I1}", L"a"), TitledItem(L"{I2}", L"b")}),
                                   CComVariant(0)));
    ASSERT_TRUE(entered.Wait());
    // The event thread sits in the handler; none of these may wait for it.
    CComPtr<IKItem> marker = DeleteMarker(L"{I9}", EKTransferDeleteMode_Hard);
    EXPECT_EQ(S_OK, transfer->Delete(NewEnum({marker}), Missing()));
    EXPECT_EQ(S_OK, transfer->SetItemStatus(NewEnum({TitledItem(L"{I9}", L"x")}), I4Array({1})));
    EXPECT_EQ(S_OK, transfer->Abort(Int(0)));
    // A limit of 0 only asks for the state: S_FALSE shows that the exchange is still in progress.
    EXPECT_EQ(S_FALSE, control->WaitForIdle(0));
    release.Open();
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    EXPECT_EQ((std::vector<LONG>{kProgress, kSent, kProgress, kAborted}), s->Types());
    // The deletion took effect although an abort followed it, {I1} was stored before the abort,
    // and {I2} was never sent.
    EXPECT_EQ((std::vector<std::wstring>{L"{I1}"}), DeviceGuids());
}

// The handler acts on the transfer that is calling it. It answers only for {J1}, so one report and
// one deletion are expected in the log. Whether {J2} was still delivered is left open; only its
// absence from the device is checked.
TEST_F(ActiveRoutineTest, SetItemStatusAndDeleteWorkFromInsideAHandler) {
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{J1}", L"received")));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{J2}", L"deleted from the handler")));
    CComPtr<IKTransfer> t = transfer;
    DWORD handlerThread = 0;
    CComPtr<TestSubscriber> s = Exchange(NewEnum(), [&, t](const SeenEvent& e) {
        if (e.type != kReceived || GuidOf(ItemOf(e)) != L"{J1}") return;
        // Written on the event thread and read by the test only after Exchange has waited for the
        // device to be idle.
        handlerThread = e.threadId;
        EXPECT_EQ(S_OK, t->SetItemStatus(NewEnum({ItemOf(e)}), I4Array({ITEM_STATUS_ADDED})));
        EXPECT_EQ(S_OK, t->Delete(NewEnum({DeleteMarker(L"{J2}", EKTransferDeleteMode_Hard)}),
                                  Missing()));
    });
    EXPECT_EQ(1u, s->CountOf(kCompleted));
    EXPECT_TRUE(DeviceGuids() == std::vector<std::wstring>{L"{J1}"});
    std::vector<CComPtr<IKItem>> reports = Calls(control, L"SetItemStatus");
    ASSERT_EQ(1u, reports.size());
    // The logged thread is the handler's own, which shows that the call was entered there
    // directly.
    EXPECT_EQ(handlerThread,
              Get(reports[0], KTRANSFER_CALLLOG_THREADID, KTRANSFER_CALLLOG_NS).ulVal);
    EXPECT_EQ((std::vector<std::wstring>{L"{J1}"}),
              Strings(Get(reports[0], KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS)));
    EXPECT_EQ(1u, Calls(control, L"Delete").size());
}

// A scripted resend splits one exchange over two Send calls. NeedsResend is false before the
// first, true as soon as it has returned and false again after the second.
TEST_F(ActiveRoutineTest, AScriptedResendKeepsTheExchangeOpenForTheSecondSend) {
    ASSERT_EQ(S_OK, control->ScriptResend());
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    CComPtr<IKEnum> items = NewEnum({TitledItem(L"{K1}", L"a")});
    VARIANT_BOOL resend = VARIANT_FALSE;
    ASSERT_EQ(S_OK, transfer->NeedsResend(&resend));
    EXPECT_EQ(VARIANT_FALSE, resend);
    ASSERT_EQ(S_OK, transfer->Send(items, CComVariant(1)));
    ASSERT_EQ(S_OK, transfer->NeedsResend(&resend));
    EXPECT_EQ(VARIANT_TRUE, resend);
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    EXPECT_EQ(0u, EndEvents(s));  // waiting for the second send
    // The second call passes other flags, and the log must show this value unchanged.
    ASSERT_EQ(S_OK, transfer->Send(items, CComVariant(0x17)));
    ASSERT_EQ(S_OK, transfer->NeedsResend(&resend));
    EXPECT_EQ(VARIANT_FALSE, resend);
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    // Each round has an opening progress event, one item and its progress event. The end event
    // comes only after the second round.
    EXPECT_EQ(
        (std::vector<LONG>{kProgress, kSent, kProgress, kProgress, kSent, kProgress, kCompleted}),
        s->Types());
    std::vector<SeenEvent> events = s->Events();
    EXPECT_TRUE(Has(events[0].event, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS));
    // The second round continues the same exchange, so its first progress event carries no start
    // mark.
    EXPECT_FALSE(Has(events[3].event, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS));
    // The item was stored in the first round, so the second finds it unchanged.
    EXPECT_EQ(ITEM_STATUS_IGNORED, StatusOf(events[4]));
    std::vector<CComPtr<IKItem>> sends = Calls(control, L"Send");
    ASSERT_EQ(2u, sends.size());
    CComVariant flags = Get(sends[1], KTRANSFER_CALLLOG_FLAGS, KTRANSFER_CALLLOG_NS);
    EXPECT_EQ(VT_I4, flags.vt);
    EXPECT_EQ(0x17, flags.lVal);
}

// The device counts as idle while it waits for the second send, although the exchange is open.
// Abort must therefore deliver the end event itself, since no running work is left to notice it.
TEST_F(ActiveRoutineTest, AnAbortWhileWaitingForTheResendEndsTheExchange) {
    ASSERT_EQ(S_OK, control->ScriptResend());
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum(), CComVariant(0)));
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    ASSERT_EQ(S_OK, transfer->Abort(Int(0)));
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    EXPECT_EQ((std::vector<LONG>{kProgress, kAborted}), s->Types());
}

// With the end held back, Exchange still returns, because the device goes idle without an end
// event.
TEST_F(ActiveRoutineTest, EndEventsCanBeHeldBackOrDoubled) {
    ASSERT_EQ(S_OK, control->ScriptEndMode(EKTransferEndMode_HoldBack));
    CComPtr<TestSubscriber> held = Exchange(NewEnum());
    EXPECT_EQ(0u, EndEvents(held));
    // Exchange has already removed its own subscriber, so a new one is needed to see the end
    // event. It sees nothing else of that exchange.
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    ASSERT_EQ(S_OK, control->ReleaseEndEvent());
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    EXPECT_EQ((std::vector<LONG>{kCompleted}), s->Types());

    ASSERT_EQ(S_OK, control->ScriptEndMode(EKTransferEndMode_Double));
    EXPECT_EQ(2u, Exchange(NewEnum())->CountOf(kCompleted));
    // The script was for one exchange only.
    EXPECT_EQ(1u, Exchange(NewEnum())->CountOf(kCompleted));
}

// Each of the three ways to end has to be delivered before Send returns. The count of 0 in the
// last case ends the exchange before any item.
TEST_F(ActiveRoutineTest, SendCanBeMadeToReturnOnlyAfterTheEndEvent) {
    struct Case {
        const char* what;
        std::function<void()> script;
        LONG end;
    };
    const Case cases[] = {
        {"completed", [] {}, kCompleted},
        {"error", [&] { control->ScriptEnd(1, kError, nullptr); }, kError},
        {"aborted", [&] { control->ScriptEnd(0, kAborted, nullptr); }, kAborted},
    };
    for (const Case& c : cases) {
        c.script();
        // The mode lasts for one exchange, so it is set again in every pass.
        ASSERT_EQ(S_OK, control->ScriptEndMode(EKTransferEndMode_BeforeSendReturns));
        CComPtr<TestSubscriber> s = Subscribe(transfer);
        ASSERT_EQ(S_OK,
                  transfer->Send(NewEnum({TitledItem(L"{E1}", L"a"), TitledItem(L"{E2}", L"b")}),
                                 CComVariant(0)));
        // No wait: the end event was delivered before Send returned.
        EXPECT_EQ(1u, s->CountOf(c.end)) << c.what;
        EXPECT_EQ(1u, EndEvents(s)) << c.what;
        ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
        // Without this the subscriber would stay connected through the following passes.
        Unsubscribe(s);
    }
    // The mode was for one exchange only: the next Send returns while its handler blocks.
    Gate release;
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    s->SetHandler([&](const SeenEvent&) { release.Wait(); });
    ASSERT_EQ(S_OK, transfer->Send(NewEnum(), CComVariant(0)));
    release.Open();
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
}

// The position is the number of items already done. Position 0 falls between the opening progress
// event and the first item; the two events at position 1 follow the first item's progress in the
// order scripted. Position 50 is past both items, so that event comes just before the end.
TEST_F(ActiveRoutineTest, ScriptedEventsComeWhereTheyWereScripted) {
    ASSERT_EQ(S_OK, control->ScriptEvent(0, TRANSFER_EVENT_TYPE_CONNECTIONBUSY));
    ASSERT_EQ(S_OK, control->ScriptEvent(1, TRANSFER_EVENT_TYPE_USERINTERACTIONNEEDED));
    ASSERT_EQ(S_OK, control->ScriptEvent(1, 42));
    ASSERT_EQ(S_OK, control->ScriptEvent(50, 0));
    CComPtr<TestSubscriber> s =
        Exchange(NewEnum({TitledItem(L"{L1}", L"a"), TitledItem(L"{L2}", L"b")}));
    EXPECT_EQ(
        (std::vector<LONG>{kProgress, 8, kSent, kProgress, 9, 42, kSent, kProgress, 0, kCompleted}),
        s->Types());
}

TEST_F(ActiveRoutineTest, LogsEveryCallWithItsArguments) {
    VARIANT_BOOL answer;
    ASSERT_EQ(S_OK, transfer->QueryCapability(5, &answer));
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    // This item stands for the start of the exchange, not for an item of data. The log is expected
    // to name it "StartSend" where other items show their GUID.
    CComPtr<IKItem> ack = NewItem();
    Put(ack, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS, CComVariant(true));
    ASSERT_EQ(S_OK, transfer->SetItemStatus(NewEnum({ack}), I4Array({ITEM_STATUS_ADDED})));
    CComVariant flags(3);
    Exchange(
        NewEnum({TitledItem(L"{M1}", L"a"), DeleteMarker(L"{M2}", EKTransferDeleteMode_Soft)}));

    CComPtr<IKEnum> log;
    ASSERT_EQ(S_OK, control->get_CallLog(&log));
    std::vector<std::wstring> methods;
    for (LONG i = 0; i < Count(log); ++i) {
        CComPtr<IKItem> call = At(log, i);
        // Sequence numbers start at 1 while the list index starts at 0.
        EXPECT_EQ(i + 1, Get(call, KTRANSFER_CALLLOG_SEQUENCE, KTRANSFER_CALLLOG_NS).lVal);
        methods.push_back(Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS).bstrVal);
    }
    // SetClientId in the fixture read the configuration first.
    EXPECT_EQ((std::vector<std::wstring>{L"Configuration", L"QueryCapability", L"AllowReceive",
                                         L"SetItemStatus", L"Send"}),
              methods);
    CComPtr<IKItem> query = Calls(control, L"QueryCapability")[0];
    EXPECT_EQ(5, Get(query, KTRANSFER_CALLLOG_CAPABILITY, KTRANSFER_CALLLOG_NS).lVal);
    CComPtr<IKItem> report = Calls(control, L"SetItemStatus")[0];
    EXPECT_EQ((std::vector<std::wstring>{L"StartSend"}),
              Strings(Get(report, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS)));
    CComPtr<IKItem> send = Calls(control, L"Send")[0];
    // The deletion marker counts as an item of the call, and its GUID is logged in the order
    // given.
    EXPECT_EQ(2, Get(send, KTRANSFER_CALLLOG_COUNT, KTRANSFER_CALLLOG_NS).lVal);
    EXPECT_EQ((std::vector<std::wstring>{L"{M1}", L"{M2}"}),
              Strings(Get(send, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS)));
    ASSERT_EQ(S_OK, control->ClearCallLog());
    // CComPtr expects to be empty when its address is taken for an out parameter. The list fetched
    // next must be empty after the clearing.
    log.Release();
    ASSERT_EQ(S_OK, control->get_CallLog(&log));
    EXPECT_EQ(0, Count(log));
}

// A client may drop the transfer while one of its events is being delivered. The event thread must
// survive this, and neither progress nor an end event may follow.
TEST_F(ActiveRoutineTest, ReleasingTheLastReferenceInsideAHandlerStopsTheEvents) {
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    // Detach hands the reference over without releasing it. With the control interface released as
    // well, raw holds the test's last reference, and the handler can give it up.
    IKTransfer* raw = transfer.Detach();
    control.Release();
    Gate released;
    s->SetHandler([&](const SeenEvent& e) {
        if (e.type != kSent || raw == nullptr) return;
        // The pointer is set to null before the release, so a later sent event would leave at the
        // check above and not release twice.
        std::exchange(raw, nullptr)->Release();
        released.Open();
    });
    ASSERT_EQ(S_OK, raw->Send(NewEnum({TitledItem(L"{N1}", L"a"), TitledItem(L"{N2}", L"b")}),
                              CComVariant(0)));
    // Waits for the release itself, because the transfer can no longer be asked whether it is
    // idle.
    ASSERT_TRUE(released.Wait());
    // The transfer is gone: the device's other transfer sees the exchange's work drop.
    CComPtr<IKTransfer> other = GetTransfer(L"SN-A");
    ASSERT_EQ(S_OK, Control(other)->WaitForIdle(kWait));
    EXPECT_EQ((std::vector<LONG>{kProgress, kSent}), s->Types());
}

}  // namespace
}  // namespace ktransfertest
