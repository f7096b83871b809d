// The worker and the active routine: the routine's choice, the send flags and the one
// resend, how the transfer's end, error or abort ends the run, and that no Send reaches
// the transfer after an abort.
#include <future>

#include "SyncServiceTestSupport.h"
#include "common/JVariant.h"

namespace synctest {
namespace {

// The tests mostly use a scripted transfer whose onSend hook plays the device. A synchronous
// Synchronize waits until the exchange is ended by a completed event, an error or an abort, so
// each hook has to bring about one of these or the call does not return.
class ActiveRoutineTest : public InitializedServiceTest {
protected:
    // Ends the exchange with its last Send (the second one when it asks for a resend).
    static void EndOnLastSend(CScriptedTransfer& t, const SendCall&) {
        // The transfer records a Send before it runs this hook. With a resend wanted, the first
        // call sees a size of 1 and stays silent, and the second sees 2 and completes the
        // exchange.
        if (!t.bNeedsResend || t.Sends().size() == 2) t.RaiseType(TRANSFER_EVENT_TYPE_COMPLETED);
    }
};

// The table shows how the flags are built: capability 5 gives 1, the new-captured flag gives 2,
// and a resend ORs 0x16 into the first value. As 0x16 already contains the 2, first flags of 1 and
// 3 both become 0x17, while 0 and 2 both become 0x16.
TEST_F(ActiveRoutineTest, SendFlagsFollowItemStatusAndNewCapturedAndAResendAddsItsBits) {
    struct Case {
        bool bItemStatus;
        bool bNewCaptured;
        bool bResend;
        std::vector<LONG> flags;
    };
    const Case cases[] = {
        {false, false, false, {0}},    {false, false, true, {0, 0x16}},
        {true, true, false, {3}},      {true, true, true, {3, 0x17}},
        {false, true, false, {2}},     {false, true, true, {2, 0x16}},
        {true, false, false, {1}},     {true, false, true, {1, 0x17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bItemStatus << c.bNewCaptured << c.bResend);
        // A new service and a new transfer for each case, so that the recorded Sends belong to
        // this case alone.
        CComPtr<IKSynchronization> s = NewSyncService();
        InitService(s, store);
        CComPtr<CScriptedTransfer> t =
            NewScriptedTransfer(c.bItemStatus ? Caps({2, 5}) : Caps({2}));
        t->bNeedsResend = c.bResend;
        t->onSend = EndOnLastSend;
        CComPtr<IKItem> a = Store(store, PCItem());
        ASSERT_EQ(S_OK, s->Synchronize(t, NewEnum({a}),
                                       I4(c.bNewCaptured ? EKSynchronizeFlags_NewCaptured : 0)));
        // The asynchronous flag is not given, so the exchange is over when Synchronize returns and
        // the record can be read without waiting.
        std::vector<SendCall> sends = t->Sends();
        std::vector<LONG> flags;
        for (const SendCall& send : sends) {
            flags.push_back(send.flags);
            // The same items both times.
            EXPECT_EQ(std::vector<std::wstring>{Canon(GuidOf(a))}, send.guids);
        }
        EXPECT_EQ(c.flags, flags);
    }
}

TEST_F(ActiveRoutineTest, EveryRunAsksForTheActiveThenThePassiveCapabilityAndActiveWins) {
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2, 3}));
    t->onSend = EndOnLastSend;
    // The second run shows that the capabilities are asked for again each time and not remembered
    // from the first run.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum(), MissingArg()));
        std::vector<std::wstring> calls = t->Calls();
        // The worker's questions come after the allow-receive hand-over of its run.
        auto from = std::find(calls.rbegin(), calls.rend(), L"AllowReceive 0").base();
        // base() of a reverse iterator points just behind the element it found. The tail therefore
        // starts after the last "AllowReceive 0" and holds only this run's calls, although Calls()
        // keeps growing over both runs.
        std::vector<std::wstring> tail(from, calls.end());
        std::vector<std::wstring> expected{L"QueryCapability 2", L"QueryCapability 3", L"Send",
                                           L"NeedsResend"};
        EXPECT_EQ(expected, tail);
    }
    // Nothing to send and nothing to delete still makes one Send of an empty enumeration.
    for (const SendCall& send : t->Sends()) EXPECT_TRUE(send.guids.empty());
}

TEST_F(ActiveRoutineTest, TheItemsToSendComeBeforeTheDeletionsInOneEnumeration) {
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
    t->onSend = EndOnLastSend;
    CComPtr<IKItem> record;
    ASSERT_EQ(S_OK, sync->GetTransferItem(t, &record));
    CComPtr<IKItem> gone1 = Store(store, PCItem()), gone2 = Store(store, PCItem());
    CComPtr<IKItem> a = Store(store, PCItem()), b = Store(store, PCItem());
    // Both items get a sync state for this transfer but are left out of the enumeration below.
    // That makes the run send them as deletions, which the record shows with a leading "-".
    for (IKItem* g : {gone1.p, gone2.p})
        ASSERT_EQ(S_OK, sync->SetItemSyncState(record, g, 40000.0, MissingArg()));
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum({a, b}), MissingArg()));
    std::vector<SendCall> sends = t->Sends();
    ASSERT_EQ(1u, sends.size());
    std::vector<std::wstring> expected{Canon(GuidOf(a)), Canon(GuidOf(b)), L"-" + Canon(GuidOf(gone1)),
                                       L"-" + Canon(GuidOf(gone2))};
    std::vector<std::wstring> sent = sends[0].guids;
    // The deletions' order is the sync table's; both follow the items.
    std::sort(sent.begin() + 2, sent.end());
    // Sorting starts behind the first two entries on both sides, so the order of a and b is still
    // checked.
    std::sort(expected.begin() + 2, expected.end());
    EXPECT_EQ(expected, sent);
}

TEST_F(ActiveRoutineTest, ATransferErrorEndsTheRunWithErrorCarryingTheTransfersChain) {
    CJException deviceError(L"the device's disk is full", 4242, L".\\Device.cpp", 7, L"Device::Store");
    struct Case {
        std::wstring errorXml;
        LONG expectedCode;
    };
    for (const Case& c : {Case{deviceError.ToXML(), 4242}, Case{L"", E_FAIL}}) {
        for (bool bAsync : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.expectedCode << " async " << bAsync);
            CComPtr<IKSynchronization> s = NewSyncService();
            // The sink is connected before the run starts; events raised earlier would not reach
            // it.
            CComPtr<CEventSink> events = AdviseSink(s);
            InitService(s, store);
            CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
            std::wstring xml = c.errorXml;
            // The hook holds its own copy of the text, because in an asynchronous run it can be
            // called after Synchronize has returned.
            t->onSend = [xml](CScriptedTransfer& self, const SendCall&) {
                CComPtr<IKItem> e = NewItem();
                Put(e, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS,
                    CComVariant(static_cast<LONG>(TRANSFER_EVENT_TYPE_ERROR)));
                // Without this property the error event carries no chain, and the run has to
                // report E_FAIL instead.
                if (!xml.empty())
                    Put(e, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS, CComVariant(xml.c_str()));
                self.Raise(e);
            };
            HRESULT hr = s->Synchronize(t, NewEnum(), I4(bAsync ? EKSynchronizeFlags_Asyncronous : 0));
            if (bAsync) {
                // An asynchronous call has already returned when the transfer fails, so only the
                // Error event can carry the failure.
                EXPECT_EQ(S_OK, hr);
            } else {
                EXPECT_EQ(E_EXCEPTION_XML, hr);
                CJException e = LastError();
                EXPECT_TRUE(HasCode(e, c.expectedCode));
                EXPECT_EQ(L"CKSynchronizationService::Synchronize",
                          EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
            }
            ASSERT_TRUE(WaitForSyncType(events, EKSyncEventType_Error));
            EXPECT_TRUE(HasCode(ErrorOf(EventsOf(events, EKSyncEventType_Error)[0]), c.expectedCode));
            // The transfer's own error event reaches the subscribers too, as itself; the
            // run's end is the Error, never Completed.
            AwaitEarlierEvents(s, events);
            // A count of zero proves something only because the events raised earlier have been
            // waited for; a late Completed would otherwise be missed.
            EXPECT_EQ(0u, CountOf(events, EKSyncEventType_Completed));
            EXPECT_EQ(1u, CountOf(events, EKSyncEventType_Error));
        }
    }
}

TEST_F(ActiveRoutineTest, AnAbortDuringTheExchangeStopsTheResendAndEndsAbortedThenCompleted) {
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
    // Without the abort this would cause a second Send, so the single Send below is the proof that
    // the resend was stopped.
    t->bNeedsResend = true;
    // The client aborts while the transfer takes the first Send.
    t->onSend = [&](CScriptedTransfer&, const SendCall&) { EXPECT_EQ(S_OK, sync->Abort()); };
    // An abort is not a failure to the caller: the call returns S_OK and only the events tell that
    // the run was cut short.
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum({Store(store, PCItem())}), MissingArg()));
    EXPECT_EQ(1u, t->Sends().size());
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}), SyncTypes(sink));
}

TEST_F(ActiveRoutineTest, AnAbortBeforeTheFirstSendSendsNothingAndEndsAbortedThenCompleted) {
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
    t->bAbortRaisesEvent = false;  // no exchange is open to report it
    // This is the last question before the first Send, so the abort falls between the choice of
    // the routine and the exchange.
    t->onCall = [&](const std::wstring& call) {
        if (call == L"QueryCapability 3") sync->Abort();
    };
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum({Store(store, PCItem())}), MissingArg()));
    EXPECT_TRUE(t->Sends().empty());
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}), SyncTypes(sink));
}

TEST_F(ActiveRoutineTest, ASecondEndReportOfAnEarlierExchangeDoesNotEndTheNextRun) {
    CComPtr<IKTransfer> device = MakeDevice(L"SN-END", {2});
    CComPtr<IKTransferTestControl> control = Control(device);
    ASSERT_EQ(S_OK, control->ScriptEndMode(EKTransferEndMode_Double));
    ASSERT_EQ(S_OK, sync->Synchronize(device, NewEnum(), MissingArg()));
    // The device must be done with the first run, its repeated end report included, before the
    // second run starts.
    ASSERT_EQ(S_OK, control->WaitForIdle(kWaitMs));

    ASSERT_EQ(S_OK, control->ScriptEndMode(EKTransferEndMode_HoldBack));
    size_t itemsSent = CountOfTransfer(sink, TRANSFER_EVENT_TYPE_ITEMSENT);
    // The call blocks until this thread releases the end event, so it needs a thread of its own,
    // with its own COM initialisation. The lambda uses locals by reference; that holds because a
    // future from std::async waits for its thread when it is destroyed.
    auto run = std::async(std::launch::async, [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = sync->Synchronize(device, NewEnum({Store(store, PCItem())}), MissingArg());
        CoUninitialize();
        return hr;
    });
    // The device has done all it will do until its end is released.
    ASSERT_TRUE(WaitForTransferCount(sink, TRANSFER_EVENT_TYPE_ITEMSENT, itemsSent + 1));
    ASSERT_EQ(S_OK, control->WaitForIdle(kWaitMs));
    // A wait of zero only polls. A timeout means the run is still waiting, so the earlier end
    // report has not finished it.
    EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(0)));
    ASSERT_EQ(S_OK, control->ReleaseEndEvent());
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(S_OK, run.get());
}

TEST_F(ActiveRoutineTest, TheDevicesErrorInTheMiddleOfTheExchangeFailsTheSynchronousCall) {
    CComPtr<IKTransfer> device = MakeDevice(L"SN-ERR", {2, 5});
    CComPtr<IKTransferTestControl> control = Control(device);
    CJException deviceError(L"the device gave up", 5151, L".\\Device.cpp", 9, L"Device::Run");
    // The error is scripted to come after one item, so the device takes a and never gets to b.
    ASSERT_EQ(S_OK, control->ScriptEnd(1, TRANSFER_EVENT_TYPE_ERROR, CComBSTR(deviceError.ToXML().c_str())));
    CComPtr<IKItem> a = Store(store, PCItem()), b = Store(store, PCItem());
    EXPECT_EQ(E_EXCEPTION_XML, sync->Synchronize(device, NewEnum({a, b}), MissingArg()));
    EXPECT_TRUE(HasCode(LastError(), 5151));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Error));
    // Only the item the device took before it failed counts as synchronized.
    EXPECT_EQ(std::set<std::wstring>{Canon(GuidOf(a))}, SyncedGuids(store));
}

}  // namespace
}  // namespace synctest
